/*
 * Supplies one shared encryptor, built on the first request under C++'s thread-safe static
 * initialisation, which passes key and plaintext unchanged to the RSA-OAEP routine.
 */
#include "tds/Tds5ServerKey.h"

#include "security/keys/ScKey.h"

namespace halvik {

TBytes TRSAPasswordEncryptor::Encrypt(std::span<const uint8_t> serverKey, std::span<const uint8_t> plaintext) {
    return ScRSAEncryptOAEPWithServerKey(serverKey, plaintext);
}

std::shared_ptr<TPasswordEncryptor> DefaultPasswordEncryptor() {
    static const std::shared_ptr<TPasswordEncryptor> encryptor = std::make_shared<TRSAPasswordEncryptor>();
    return encryptor;
}

}  // namespace halvik
