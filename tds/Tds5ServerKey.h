#pragma once

// The RSA step of the encrypted-password exchange, done with the driver's own keys: the
// server's key is taken only as an RSA public key (PKCS#1 or SubjectPublicKeyInfo, PEM or
// DER, bounded size) and the data is encrypted with RSA-OAEP, SHA-1.

#include <memory>

#include "tds/Tds5Protocol.h"

namespace halvik {

class TRSAPasswordEncryptor final : public TPasswordEncryptor {
public:
    TBytes Encrypt(std::span<const uint8_t> serverKey, std::span<const uint8_t> plaintext) override;
};

// The encryptor every TDS 5.0 connection starts with.
std::shared_ptr<TPasswordEncryptor> DefaultPasswordEncryptor();

}  // namespace halvik
