// libFuzzer target: the TLS-encoded list of signed certificate timestamps. Each SCT is
// bounded by its declared length: a parsed list never holds more signature octets than
// the input has.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/ScError.h"
#include "security/x509/ScCertificateExts.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto list =
            TScCertSignedCertificateTimestampListExtension::ParseList(std::span<const uint8_t>(data, size));
        size_t octets = 0;
        for (const auto& sct : list) {
            octets += sct.Signature.size() + sct.LogID.size();
        }
        if (octets > size) {
            std::abort();
        }
    } catch (const EScError& e) {
        if (e.ErrorCode() != seWrongExtensionData) {
            std::abort();
        }
    }
    return 0;
}
