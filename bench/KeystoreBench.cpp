// Opening a PKCS#12 container: openssl's default (PBES2 with PBKDF2-HMAC-SHA-256 and
// AES-256-CBC, SHA-256 MAC) and -legacy (PKCS#12 PBE: RC2-40 certificates, Triple DES key,
// SHA-1 MAC) forms of a P-256 key with its certificate and CA, 2048 iterations, as every
// TLS connection with a wallet opens it. bench/pkcs12-ratio.sh sets this beside
// python3-cryptography's pkcs12.load_key_and_certificates on the same files.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "security/keystore/ScPKCS12Processor.h"

using namespace halvik;

namespace {

std::vector<uint8_t> Container(const char* name) {
    std::ifstream in(std::string(HALVIK_SOURCE_DIR) + "/tests/data/pkcs12/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Open(benchmark::State& state, const char* name) {
    const std::vector<uint8_t> data = Container(name);
    if (data.empty()) {
        state.SkipWithError("container not found");
        return;
    }
    for (auto _ : state) {
        TScPKCS12Processor processor;
        processor.ImportFromBytes(data, "pw");
        benchmark::DoNotOptimize(processor.KeyBags().data());
    }
}

void BM_PKCS12_OpenDefault(benchmark::State& state) { Open(state, "default.p12"); }
BENCHMARK(BM_PKCS12_OpenDefault)->Unit(benchmark::kMillisecond);

void BM_PKCS12_OpenLegacy(benchmark::State& state) { Open(state, "legacy.p12"); }
BENCHMARK(BM_PKCS12_OpenLegacy)->Unit(benchmark::kMillisecond);

}  // namespace
