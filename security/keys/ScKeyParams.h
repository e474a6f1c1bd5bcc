#pragma once

// RSASSA-PSS and RSAES-OAEP parameters of RFC 8017 as RFC 4055 encodes them. A key holds
// one of each as its default; sign, verify, encrypt and decrypt may be given their own,
// and no operation changes the key's. Plain values: copy them freely; one thread at a time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "security/keys/ScKeyTypes.h"

namespace halvik {

class TScPSSParams {
public:
    TScPSSParams() { SetDefaults(); }
    // SHA-1, MGF1 with SHA-1, salt 20, no trailer field.
    void SetDefaults();

    // Reads RSASSA-PSS-params DER (absent fields keep RFC 8017's defaults). A salt length
    // that is negative or beyond 32 bits, or data that does not match, raise
    // seWrongDataFormat; an unknown mask function seUnknownMGFId; an unknown digest
    // seUnknownHashAlgorithm. The object is unchanged when it raises.
    void Decode(std::span<const uint8_t> der);
    std::vector<uint8_t> Encode() const;

    TScHashAlgorithm HashAlgorithm = haSHA1;
    std::string MGFAlgorithm;
    TScHashAlgorithm MGFHashAlgorithm = haSHA1;
    int32_t SaltLength = 20;
    int32_t TrailerField = 0;  // 0: absent
};

class TScOAEPParams {
public:
    TScOAEPParams() { SetDefaults(); }
    void SetDefaults();
    // RSAES-OAEP-params; a pSourceAlgorithm with a non-empty label is refused
    // (seWrongDataFormat): the label is always empty here.
    void Decode(std::span<const uint8_t> der);
    std::vector<uint8_t> Encode() const;
    // The digest of the empty label under HashAlgorithm.
    std::vector<uint8_t> GetLabelHash() const;

    TScHashAlgorithm HashAlgorithm = haSHA1;
    std::string MGFAlgorithm;
    TScHashAlgorithm MGFHashAlgorithm = haSHA1;
};

}  // namespace halvik
