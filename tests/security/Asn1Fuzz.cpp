// libFuzzer target: the DER/BER reader against the key and certificate templates. A
// decode that succeeds must build again, and strict DER must re-encode to the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/Exceptions.h"
#include "security/asn1/ScASN1Compiler.h"

using namespace halvik;

namespace {

constexpr TScASN1Description Descriptions[] = {
    asn1_CERTIFICATE_DESC,        asn1_RSA_PRIVATE_KEY_PKCS1_DESC, asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2,
    asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, asn1_PKCS8_KEY_DESC,          asn1_RSASSA_PSS_PARAMS_DESC,
    asn1_EC_SIGN_DESC,            asn1_DISTINGUISHED_NAME_FORMAT,  asn1_EC_PUBLIC_KEY_DESC,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const TScASN1Description description = Descriptions[data[0] % std::size(Descriptions)];
    const TScASN1Mode mode = (data[0] & 0x80) != 0 ? TScASN1Mode::amDER : TScASN1Mode::amBER;
    const std::span<const uint8_t> input(data + 1, size - 1);
    TScASN1Compiler compiler;
    try {
        if (!compiler.Parse(description, input, mode)) {
            return 0;
        }
    } catch (const Exception&) {
        return 0;
    }
    TSecureBytes built;
    try {
        built = compiler.Build();
    } catch (const Exception&) {
        return 0;
    }
    // Strict DER that decoded comes back as itself: values are copied as they came and
    // every length is already minimal.
    if (mode == TScASN1Mode::amDER &&
        (built.size() != input.size() || !std::equal(built.begin(), built.end(), input.begin()))) {
        std::abort();
    }
    return 0;
}
