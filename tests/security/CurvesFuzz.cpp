// libFuzzer target of the curve code's readers. The first byte picks the reader, the rest
// is its input:
//   0 ECParameters (named or explicit), 1 SEC 1 ECPrivateKey, 2 SubjectPublicKeyInfo of an
//   EC key, 3 PKCS#8 of an EC key (each with P-256 parameters from outside where the
//   structure may leave them out), 4 point decoding on P-256 (as a peer value), 5 and 6
//   ECDSA signatures in DER and SSH form, 7 point decoding on sect283k1.
// The corpus (tests/data/curves-fuzz) holds seeds of the char-2 forms: explicit
// characteristic-two parameters, sect keys and points.
// No reader may crash or leak; what one accepts must hold up: a key read is on its curve
// and its public part exports and reads back, a point accepted gives a secret, a
// signature decoded encodes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/Exceptions.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"

using namespace halvik;

namespace {

const std::vector<uint8_t> P256Params = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

void CheckKey(const TScECData& key) {
    ec::CheckPublicValue(key, key.Public);  // raises (and so aborts below) when it is not
    TScKey again;
    again.ImportFrom(ec::WritePublicKeyInfo(key));
    if (again.GetECData().Public != key.Public) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> input(data + 1, size - 1);
    TScECData key;
    bool accepted = false;
    try {
        switch (data[0] % 8) {
            case 0:
                ec::ReadParameters(key, input);
                (void)ec::WriteParameters(key);
                return 0;
            case 1:
                key = ec::ReadSEC1(input, P256Params);
                accepted = true;
                break;
            case 2:
                accepted = ec::ReadPublicKeyInfo(key, "1.2.840.10045.2.1", P256Params, input);
                break;
            case 3:
                accepted = ec::ReadPKCS8(key, "1.2.840.10045.2.1", P256Params, input);
                break;
            case 4:
            case 7: {
                const TScECName curve = data[0] % 8 == 4 ? secp256r1 : sect283k1;
                TScKey ours;
                ours.GenerateEC(curve);
                if (ours.DeriveSecret(input).size() != (curve == secp256r1 ? 32u : 36u)) {
                    std::abort();
                }
                return 0;
            }
            default: {
                const bool ssh = data[0] % 8 == 6;
                ec::TECSignature signature;
                if (ec::DecodeSignature(input, ssh, signature)) {
                    const std::vector<uint8_t> again = ec::EncodeSignature(signature, ssh);
                    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
                        std::abort();
                    }
                }
                return 0;
            }
        }
    } catch (const Exception&) {
        return 0;
    }
    if (accepted) {
        try {
            CheckKey(key);
        } catch (const Exception&) {
            std::abort();
        }
    }
    return 0;
}
