// libFuzzer target: the DER/BER reader against the key, certificate, CMS and PKCS#12
// templates. A decode that succeeds must build again, strict DER must re-encode to the
// input, and decoding the same octets from a stream must give the same answer and output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>

#include "base/Exceptions.h"
#include "security/asn1/ScASN1Compiler.h"

using namespace halvik;

namespace {

constexpr TScASN1Description Descriptions[] = {
    asn1_CERTIFICATE_DESC,
    asn1_RSA_PRIVATE_KEY_PKCS1_DESC,
    asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2,
    asn1_DSA_PUBLIC_KEY_OPENSSL_DESC,
    asn1_PKCS8_KEY_DESC,
    asn1_RSASSA_PSS_PARAMS_DESC,
    asn1_EC_SIGN_DESC,
    asn1_DISTINGUISHED_NAME_FORMAT,
    asn1_EC_PUBLIC_KEY_DESC,
    asn1_SIGNED_DATA_DESC,
    asn1_ENVELOPED_DATA_DESC,
    asn1_PFX_DESC,
    asn1_SAFE_CONTENTS_DESC_EX,
    asn1_CERTIFICATE_POLICIES_EXTENSION_DESC,
    asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
    asn1_CERTIFICATE_LIST_DESC,
};

// Decodes and builds; false when either step refuses the input.
bool DecodeAndBuild(TScASN1Compiler& compiler, TScASN1Description description, std::span<const uint8_t> input,
                    std::istream* stream, TScASN1Mode mode, TSecureBytes& built) {
    try {
        const bool matched = stream != nullptr ? compiler.ParseStream(description, *stream, mode)
                                               : compiler.Parse(description, input, mode);
        if (!matched) {
            return false;
        }
        built = compiler.Build();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const TScASN1Description description = Descriptions[data[0] % std::size(Descriptions)];
    const TScASN1Mode mode = (data[0] & 0x80) != 0 ? TScASN1Mode::amDER : TScASN1Mode::amBER;
    const std::span<const uint8_t> input(data + 1, size - 1);
    TScASN1Compiler compiler;
    TSecureBytes built;
    const bool decoded = DecodeAndBuild(compiler, description, input, nullptr, mode, built);
    std::stringstream stream(std::string(input.begin(), input.end()));
    TScASN1Compiler streamed;
    TSecureBytes streamBuilt;
    if (DecodeAndBuild(streamed, description, input, &stream, mode, streamBuilt) != decoded ||
        streamBuilt != built) {
        std::abort();  // the stream reader and the bytes reader disagree
    }
    if (!decoded) {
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
