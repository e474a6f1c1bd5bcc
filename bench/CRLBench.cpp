// Revocation checks against one 200,000-entry CRL: leaf -> CA with the CRL from a source,
// the leaf decoded from DER each time, the CRL shared (its index built by the first check).
// bench/crl-ratio.sh makes the CA, the leaf and the CRL with openssl and compares with
// `openssl verify -crl_check -CRLfile big.crl` over 2,000 leaves.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCertificateChain.h"

namespace halvik {
namespace {

std::string Dir() {
    const char* dir = std::getenv("HALVIK_CRL_BENCH_DIR");
    return dir != nullptr ? dir : "";
}

void BM_CheckRevocationBigCRL(benchmark::State& state) {
    if (Dir().empty()) {
        state.SkipWithError("HALVIK_CRL_BENCH_DIR is not set (run bench/crl-ratio.sh)");
        return;
    }
    TScFixedClock clock(1907668800);
    auto ca = TScCertificate::Create();
    ca->ImportFromFile(Dir() + "/ca.pem");
    auto leafFile = TScCertificate::Create();
    leafFile->ImportFromFile(Dir() + "/leaf.pem");
    const std::vector<uint8_t> leafDer = leafFile->GetRawData();
    auto crl = TScCRL::Create();
    crl->ImportFromFile(Dir() + "/big.crl");
    const TScObtainCRLEvent source = [&crl](const TScCertificate&, const TScCertificate&,
                                            const TScGeneralNames&, bool,
                                            std::shared_ptr<TScCRL>& out) { out = crl; };
    std::vector<std::shared_ptr<TScCertificate>> chain = {leafFile, ca};
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source, chain, status);  // builds the index
    if (status != 0) {
        state.SkipWithError("the chain does not verify");
        return;
    }
    for (auto _ : state) {
        auto leaf = TScCertificate::Create();
        leaf->SetRawData(leafDer);
        chain[0] = leaf;
        status = 0;
        TScCertificateChain::VerifyChain(source, chain, status);
        if (status != 0) {
            state.SkipWithError("the chain does not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRevocationBigCRL)->Unit(benchmark::kMicrosecond);

// The first look-up: import and index of the 200,000 entries.
void BM_IndexBigCRL(benchmark::State& state) {
    if (Dir().empty()) {
        state.SkipWithError("HALVIK_CRL_BENCH_DIR is not set (run bench/crl-ratio.sh)");
        return;
    }
    auto leaf = TScCertificate::Create();
    leaf->ImportFromFile(Dir() + "/leaf.pem");
    for (auto _ : state) {
        auto crl = TScCRL::Create();
        crl->ImportFromFile(Dir() + "/big.crl");
        TScCRLReason reason = crUnspecified;
        benchmark::DoNotOptimize(crl->IsRevoked(*leaf, reason));
    }
}
BENCHMARK(BM_IndexBigCRL)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace halvik
