// Throughput of the primitives that run on every byte of a TLS or SSH session, at 16 B,
// 1 KiB and 16 KiB (a full TLS record). Each benchmark runs on the CPU's kernels; the
// "Portable" variants switch the accelerated kernels off for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/ScCpuFeatures.h"
#include "crypto/ScCurve25519.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHash.h"

using namespace halvik;

namespace {

class ScopedKernels {
public:
    explicit ScopedKernels(bool portable) {
        if (portable) {
            OverrideCpuFeatures(TCpuFeatures{});
        }
    }
    ~ScopedKernels() { OverrideCpuFeatures(DetectedCpuFeatures()); }
};

template <typename H, bool Portable>
void BM_Hash(benchmark::State& state) {
    ScopedKernels scope(Portable);
    std::vector<uint8_t> input(static_cast<size_t>(state.range(0)), 0x5a);
    H hash;
    std::vector<uint8_t> digest(hash.GetDigestLength());
    for (auto _ : state) {
        hash.Initialize();
        hash.TransformBlock(input);
        hash.Final(digest);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One AEAD seal per iteration, as a record layer does: new nonce (a record counter: the
// cipher refuses a nonce used before), additional data of a TLS 1.2 record header,
// encrypt in place, read the tag.
template <typename C, size_t KeyLength, bool Portable>
void BM_Seal(benchmark::State& state) {
    ScopedKernels scope(Portable);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x11);
    const std::vector<uint8_t> key(KeyLength, 0x22), aad(13, 0x44);
    std::vector<uint8_t> nonce(12, 0x33);
    C cipher;
    cipher.SetMode(cmGCM);
    cipher.SetKey(key);
    cipher.SetAdditionalData(aad);
    uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        std::memcpy(nonce.data() + 4, &sequence, sizeof(sequence));
        cipher.SetIV(nonce);
        cipher.EncodeInPlace(data);
        auto tag = cipher.GetTag();
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One CBC pass per iteration in either direction; the IV is reset each time so every
// iteration does the same work.
template <bool Portable, bool Decrypt>
void BM_Aes256Cbc(benchmark::State& state) {
    ScopedKernels scope(Portable);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x11);
    const std::vector<uint8_t> key(32, 0x22), iv(16, 0x33);
    TCipher_Rijndael cipher;
    cipher.SetMode(cmCBC);
    cipher.SetKey(key);
    for (auto _ : state) {
        cipher.SetIV(iv);
        if constexpr (Decrypt) {
            cipher.DecodeInPlace(data);
        } else {
            cipher.EncodeInPlace(data);
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One X25519 scalar multiplication (a key exchange's shared secret).
void BM_X25519(benchmark::State& state) {
    T32Bytes scalar{}, point{};
    for (size_t i = 0; i < 32; ++i) {
        scalar[i] = static_cast<uint8_t>(3 * i + 1);
        point[i] = static_cast<uint8_t>(7 * i + 5);
    }
    point[31] &= 0x7f;
    for (auto _ : state) {
        point = X25519ScalarMult(scalar, point);
        benchmark::DoNotOptimize(point.data());
    }
}

// Ed25519 signing and verification of a 64-byte message (an SSH or TLS transcript hash).
template <bool Verify>
void BM_Ed25519(benchmark::State& state) {
    T32Bytes seed{};
    for (size_t i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(11 * i + 3);
    }
    const T32Bytes publicKey = Ed25519GetPublicKey(seed);
    const std::vector<uint8_t> message(64, 0x5c);
    const auto signature = Ed25519Sign(message, seed, publicKey);
    for (auto _ : state) {
        if constexpr (Verify) {
            benchmark::DoNotOptimize(Ed25519Verify(message, signature, publicKey));
        } else {
            auto s = Ed25519Sign(message, seed, publicKey);
            benchmark::DoNotOptimize(s.data());
        }
    }
}

#define HALVIK_SIZES ->Arg(16)->Arg(1024)->Arg(16384)

BENCHMARK(BM_Hash<THash_SHA1, false>)->Name("SHA1") HALVIK_SIZES;
BENCHMARK(BM_Hash<THash_SHA1, true>)->Name("SHA1/Portable") HALVIK_SIZES;
BENCHMARK(BM_Hash<THash_SHA2_256, false>)->Name("SHA256") HALVIK_SIZES;
BENCHMARK(BM_Hash<THash_SHA2_256, true>)->Name("SHA256/Portable") HALVIK_SIZES;
BENCHMARK(BM_Hash<THash_SHA2_512, false>)->Name("SHA512") HALVIK_SIZES;
BENCHMARK(BM_Hash<THash_SHA2_512, true>)->Name("SHA512/Portable") HALVIK_SIZES;
BENCHMARK(BM_Seal<TCipher_Rijndael, 16, false>)->Name("AES128GCM") HALVIK_SIZES;
BENCHMARK(BM_Seal<TCipher_Rijndael, 16, true>)->Name("AES128GCM/Portable") HALVIK_SIZES;
BENCHMARK(BM_Aes256Cbc<false, false>)->Name("AES256CBC") HALVIK_SIZES;
BENCHMARK(BM_Aes256Cbc<false, true>)->Name("AES256CBCDecrypt") HALVIK_SIZES;
BENCHMARK(BM_Aes256Cbc<true, false>)->Name("AES256CBC/Portable") HALVIK_SIZES;
BENCHMARK(BM_Seal<TCipher_Chacha20Poly1305, 32, false>)->Name("ChaCha20Poly1305") HALVIK_SIZES;
BENCHMARK(BM_Seal<TCipher_Chacha20Poly1305, 32, true>)->Name("ChaCha20Poly1305/Portable") HALVIK_SIZES;
BENCHMARK(BM_X25519)->Name("X25519");
BENCHMARK(BM_Ed25519<false>)->Name("Ed25519Sign");
BENCHMARK(BM_Ed25519<true>)->Name("Ed25519Verify");

}  // namespace
