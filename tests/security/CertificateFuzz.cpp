// libFuzzer target: certificate import and everything read from it (names, extensions,
// key, signature algorithm, self-signature). Whatever the input, each call either answers
// or raises an EScError; a certificate whose extensions fail raises the same on a second call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/Exceptions.h"
#include "security/x509/ScCertificateChain.h"

using namespace halvik;

namespace {

template <class F>
int CodeOf(F&& call) {
    try {
        call();
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (const Exception&) {
        return -2;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto certificate = TScCertificate::Create();
    if (CodeOf([&] { certificate->ImportFrom(std::span<const uint8_t>(data, size)); }) != -1) {
        if (certificate->GetReady()) {
            std::abort();  // a failed import leaves the certificate empty
        }
        return 0;
    }
    CodeOf([&] { certificate->GetSubjectName().ToString(); });
    CodeOf([&] { certificate->GetIssuerName().Equals(certificate->GetSubjectName()); });
    const int first = CodeOf([&] { certificate->GetExtensions(); });
    if (CodeOf([&] { certificate->GetExtensions(); }) != first) {
        std::abort();
    }
    CodeOf([&] { certificate->GetSignatureAlgorithm(); });
    CodeOf([&] { certificate->GetKey(); });
    certificate->GetIsSelfSigned();
    CodeOf([&] {
        TScCertificateStatusSet status = 0;
        TScCertificateChain::VerifyCertificate(*certificate, nullptr, certificate.get(), status);
    });
    return 0;
}
