// RSA-2048 chain verification: leaf -> intermediate -> anchor, the leaf decoded from DER
// each time, the intermediate and the anchor shared (as a TLS client holds its trusted
// storage). Compare with `openssl verify` over the same leaves (bench/certs-ratio.sh).

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "security/x509/ScCertificateChain.h"

namespace halvik {
namespace {

std::shared_ptr<TScCertificate> Load(const std::string& name) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(std::string(HALVIK_SOURCE_DIR) + "/tests/data/certs/" + name + ".pem");
    return certificate;
}

void BM_VerifyChainRSA2048(benchmark::State& state) {
    TScFixedClock clock(1907668800);  // inside the fixtures' validity
    const auto intermediate = Load("pathlen0");
    const auto anchor = Load("root");
    const std::vector<uint8_t> leafDer = Load("leaf-direct-pathlen0")->GetRawData();
    std::vector<std::shared_ptr<TScCertificate>> chain = {nullptr, intermediate, anchor};
    for (auto _ : state) {
        auto leaf = TScCertificate::Create();
        leaf->SetRawData(leafDer);
        chain[0] = leaf;
        TScCertificateStatusSet status = 0;
        TScCertificateChain::VerifyChain(nullptr, chain, status);
        if (status != 0) {
            state.SkipWithError("the chain does not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyChainRSA2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvik
