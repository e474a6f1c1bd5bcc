// RSA-2048 private (sign) and public (verify) operations through the key class, to set
// beside `openssl speed rsa2048`; OAEP encryption as the login's password exchange does it;
// and ECDSA sign and verify and ECDH on P-256, P-384, P-521, secp256k1 and sect283k1, to set beside
// `openssl speed ecdsap256 ecdhp256` (and the others, ecdsak283 for sect283k1).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "crypto/ScCpuFeatures.h"
#include "security/keys/ScArgon2.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"

using namespace halvik;

namespace {

std::shared_ptr<TScKey> Key2048() {
    static const std::shared_ptr<TScKey> key = [] {
        auto k = TScKey::Create();
        k->Generate(aaRSA, 2048);
        return k;
    }();
    return key;
}

const std::vector<uint8_t> Digest(32, 0x5A);

// openssl speed signs a 36-byte value with PKCS#1 v1.5 padding: the same work.
void BM_RSA2048_Sign(benchmark::State& state) {
    auto key = Key2048();
    for (auto _ : state) {
        benchmark::DoNotOptimize(key->SignHash(Digest, haSHA2_256, pmPKCS1));
    }
}
BENCHMARK(BM_RSA2048_Sign)->Unit(benchmark::kMicrosecond);

void BM_RSA2048_Verify(benchmark::State& state) {
    auto key = Key2048();
    const auto signature = key->SignHash(Digest, haSHA2_256, pmPKCS1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key->VerifyHashSign(Digest, signature, haSHA2_256, pmPKCS1));
    }
}
BENCHMARK(BM_RSA2048_Verify)->Unit(benchmark::kMicrosecond);

void BM_RSA2048_EncryptOAEP(benchmark::State& state) {
    auto key = Key2048();
    const std::vector<uint8_t> password(16, 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(key->Encrypt(password, pmOAEP));
    }
}
BENCHMARK(BM_RSA2048_EncryptOAEP)->Unit(benchmark::kMicrosecond);

// One generated key per curve, and a peer public point for ECDH.
struct TECFixture {
    std::shared_ptr<TScKey> Key;
    std::vector<uint8_t> PeerPoint;
};

const TECFixture& ECFixture(TScECName curve) {
    static std::map<TScECName, TECFixture> fixtures;
    auto& f = fixtures[curve];
    if (!f.Key) {
        f.Key = TScKey::Create();
        f.Key->GenerateEC(curve);
        TScKey peer;
        peer.GenerateEC(curve);
        f.PeerPoint = peer.GetECData().Public;
    }
    return f;
}

// openssl speed ecdsa signs and verifies a 20-byte value; the work does not depend on it.
void BM_ECDSA_Sign(benchmark::State& state) {
    const auto& f = ECFixture(static_cast<TScECName>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.Key->SignHash(Digest, haSHA2_256));
    }
}

void BM_ECDSA_Verify(benchmark::State& state) {
    const auto& f = ECFixture(static_cast<TScECName>(state.range(0)));
    const auto signature = f.Key->SignHash(Digest, haSHA2_256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.Key->VerifyHashSign(Digest, signature, haSHA2_256));
    }
}

void BM_ECDH(benchmark::State& state) {
    const auto& f = ECFixture(static_cast<TScECName>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.Key->DeriveSecret(f.PeerPoint));
    }
}

void ECCurves(benchmark::internal::Benchmark* b) {
    for (const TScECName curve : {secp256r1, secp384r1, secp521r1, secp256k1, sect283k1}) {
        b->Arg(curve);
    }
}
BENCHMARK(BM_ECDSA_Sign)->Apply(ECCurves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ECDSA_Verify)->Apply(ECCurves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ECDH)->Apply(ECCurves)->Unit(benchmark::kMicrosecond);

}  // namespace

// Password derivations: compare with `openssl kdf -keylen 32 -kdfopt digest:SHA256
// -kdfopt pass:password -kdfopt salt:saltsaltsaltsalt -kdfopt iter:1000000 PBKDF2` and
// libsodium's crypto_pwhash (Argon2id, 64 MiB, t = 3, p = 1) through python3-nacl.
namespace {

void BM_PBKDF2_SHA256_1M(benchmark::State& state) {
    const std::vector<uint8_t> salt(16, 's');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TScKeyDerivationProcessor::PBKDF2(haSHA2_256, "password", salt, 32, 1000000));
    }
}
BENCHMARK(BM_PBKDF2_SHA256_1M)->Unit(benchmark::kMillisecond);

// One iteration of each derivation a PKCS#12 container can ask for, over each hash it can
// name: the PKCS#12 derivation of the MAC (20 bytes, one block), PBKDF2 for PBES2 (32 bytes:
// AES-256, one block over SHA-256 and above, two over SHA-1) and the bytes-to-key of PBES1
// (16 bytes). The time per iteration (items per second), divided by the hashes an iteration
// runs, is what the weights behind TScKeyDerivationProcessor::PBEWork stand for.
enum class TDerivation { PKCS12KDF, PBKDF2, BytesToKey };

void BM_DerivationIteration(benchmark::State& state, TDerivation derivation, TScHashAlgorithm hash) {
    const std::vector<uint8_t> salt(8, 's');
    const int iterations = hash == haMD2 ? 20'000 : 200'000;
    for (auto _ : state) {
        switch (derivation) {
            case TDerivation::PKCS12KDF:
                benchmark::DoNotOptimize(
                    TScKeyDerivationProcessor::PKCS12KDF(hash, "password", salt, kpMacKey, iterations, 20));
                break;
            case TDerivation::PBKDF2:
                benchmark::DoNotOptimize(
                    TScKeyDerivationProcessor::PBKDF2(hash, "password", salt, 32, iterations));
                break;
            case TDerivation::BytesToKey:
                benchmark::DoNotOptimize(
                    TScKeyDerivationProcessor::BytesToKey(hash, "password", salt, 16, iterations, false));
                break;
        }
    }
    state.SetItemsProcessed(state.iterations() * iterations);
}

const bool DerivationIterationsRegistered = [] {
    const struct {
        const char* Name;
        TScHashAlgorithm Hash;
    } hashes[] = {{"MD2", haMD2},         {"MD4", haMD4},         {"MD5", haMD5},
                  {"SHA1", haSHA1},       {"SHA224", haSHA2_224}, {"SHA256", haSHA2_256},
                  {"SHA384", haSHA2_384}, {"SHA512", haSHA2_512}};
    for (const auto& h : hashes) {
        const std::string hash = h.Name;
        benchmark::RegisterBenchmark(("BM_DerivationIteration/PKCS12KDF/" + hash).c_str(),
                                     BM_DerivationIteration, TDerivation::PKCS12KDF, h.Hash)
            ->Unit(benchmark::kMillisecond);
        if (h.Hash != haMD2 && h.Hash != haMD4) {
            benchmark::RegisterBenchmark(("BM_DerivationIteration/PBKDF2/" + hash).c_str(),
                                         BM_DerivationIteration, TDerivation::PBKDF2, h.Hash)
                ->Unit(benchmark::kMillisecond);
        }
        if (h.Hash == haMD2 || h.Hash == haMD5 || h.Hash == haSHA1) {
            benchmark::RegisterBenchmark(("BM_DerivationIteration/BytesToKey/" + hash).c_str(),
                                         BM_DerivationIteration, TDerivation::BytesToKey, h.Hash)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

// The compression kernel: the best this CPU has, or the SSSE3 or portable one beside it.
// The argument is the memory in KiB: 64 MiB is the goal's case; 1 MiB stays in the cache
// and so shows the kernels' own speed.
enum class TArgon2Kernel { Best, Ssse3, Portable };

template <TArgon2Kernel Kernel>
void BM_Argon2id_t3_p1(benchmark::State& state) {
    TCpuFeatures features = DetectedCpuFeatures();
    if (Kernel != TArgon2Kernel::Best) {
        features = TCpuFeatures{};
        features.HasSsse3 = Kernel == TArgon2Kernel::Ssse3;
    }
    OverrideCpuFeatures(features);
    TArgon2id argon(32);
    argon.DegreeOfParallelism = 1;
    argon.MemorySize = static_cast<int>(state.range(0));
    argon.Iterations = 3;
    argon.Salt.assign(16, 's');
    const std::vector<uint8_t> password(8, 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(argon.Hash(password));
    }
    OverrideCpuFeatures(DetectedCpuFeatures());
}

BENCHMARK(BM_Argon2id_t3_p1<TArgon2Kernel::Best>)
    ->Name("BM_Argon2id_t3_p1/Best")
    ->Arg(64 * 1024)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2id_t3_p1<TArgon2Kernel::Ssse3>)
    ->Name("BM_Argon2id_t3_p1/SSSE3")
    ->Arg(64 * 1024)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2id_t3_p1<TArgon2Kernel::Portable>)
    ->Name("BM_Argon2id_t3_p1/Portable")
    ->Arg(64 * 1024)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace
