// libFuzzer target: CRL import, then everything the revocation check reads from it
// (extensions, entries, the index behind IsRevoked, the issuing distribution point match).
// Whatever the input, each call answers or raises an EScError, and the same error again on
// a second call; a failed import leaves the CRL empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <span>

#include "base/Exceptions.h"
#include "security/x509/ScCRL.h"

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

// A leaf with a distribution point and its issuer, from the fixtures.
std::shared_ptr<TScCertificate> Fixture(const char* name) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(std::string(HALVIK_CERTS_DIR) + "/crl/" + name + ".pem");
    return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto leaf = Fixture("crl-leaf");
    static const auto issuer = Fixture("crl-inter");
    auto crl = TScCRL::Create();
    if (CodeOf([&] { crl->ImportFrom(std::span<const uint8_t>(data, size)); }) != -1) {
        if (crl->GetReady()) {
            std::abort();
        }
        return 0;
    }
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { crl->GetExtensions(); }, [&] { crl->GetRevokedCertificates(); },
             [&] {
                 TScCRLReason reason = crUnspecified;
                 crl->IsRevoked(*leaf, reason);
             },
             [&] {
                 const auto* points =
                     leaf->GetExtensions().FindExtension<TScCertCRLDistributionPointsExtension>();
                 crl->MatchesDistributionPoint(*leaf, points->Points()[0]);
             }}) {
        if (CodeOf(call) != CodeOf(call)) {
            std::abort();
        }
    }
    CodeOf([&] {
        TScCertificateStatusSet status = 0;
        crl->CheckIssuer(*issuer, status);
    });
    CodeOf([&] { crl->IsDeltaFor(*crl); });
    return 0;
}
