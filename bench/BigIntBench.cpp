// Big-integer benchmarks. Compare ModPowPrivate/2048 with the private-key operation of
// `openssl speed rsa2048` (which uses CRT, so two 1024-bit exponentiations: compare it with
// twice ModPowPrivate/1024 as well) and ModPowPublic/2048 with its public-key operation.

#include "crypto/bigint/DHPrimes.h"
#include "crypto/bigint/ScBigInteger.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/ScRNG.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>

namespace {

using halvik::TBigInteger;

// Reproducible operands (xorshift64*), so every run measures the same values.
class TBenchRandom final : public halvik::IScRandom {
public:
    // Seeding is ignored, so the sequence depends on the initial FState alone.
    void Seed(std::span<const uint8_t>) override {}
    // Each output byte advances the state once and takes the top 8 bits of the 64-bit product, so
    // a request for 32 bytes makes 32 steps.
    void Random(std::span<uint8_t> buffer) override {
        for (auto& b : buffer) {
            FState ^= FState >> 12;
            FState ^= FState << 25;
            FState ^= FState >> 27;
            b = static_cast<uint8_t>((FState * 0x2545F4914F6CDD1Dull) >> 56);
        }
    }

private:
    // Must not be zero: the shifts and XORs map zero to itself, and every byte would come out as
    // 0. Each benchmark function builds its own generator, so its operands start from this same
    // state.
    uint64_t FState = 0x853C49E6748FEA9Bull;
};

// Supplies the moduli. Setting bit 0 makes the value odd, as an RSA modulus is, but nothing here
// makes it prime.
TBigInteger RandomOdd(TBenchRandom& rng, uint32_t bits) {
    TBigInteger v;
    v.GenerateRandomBits(bits, &rng);
    v.SetBit(0);
    return v;
}

TBigInteger RandomValue(TBenchRandom& rng, uint32_t bits) {
    TBigInteger v;
    v.GenerateRandomBits(bits, &rng);
    return v;
}

void BM_ModPowPrivate(benchmark::State& state) {
    TBenchRandom rng;
    const auto bits = static_cast<uint32_t>(state.range(0));
    // The three values come from one generator in turn, so reordering these lines changes the
    // operands and makes timings incomparable with earlier runs.
    const TBigInteger m = RandomOdd(rng, bits);
    const TBigInteger base = RandomValue(rng, bits - 1);
    const TBigInteger e = RandomValue(rng, bits);
    for (auto _ : state) {
        benchmark::DoNotOptimize(base.ModPow(e, m, halvik::TExponentPrivacy::epSecret));
    }
}
BENCHMARK(BM_ModPowPrivate)->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ModPowPublic(benchmark::State& state) {
    TBenchRandom rng;
    const auto bits = static_cast<uint32_t>(state.range(0));
    const TBigInteger m = RandomOdd(rng, bits);
    const TBigInteger base = RandomValue(rng, bits - 1);
    // 65537 is 2^16 + 1, with 17 bits of which two are set, so plain square-and-multiply needs 16
    // squarings and one multiplication whatever the modulus size.
    const TBigInteger e = TBigInteger::CreateFromInt64(65537);
    for (auto _ : state) {
        benchmark::DoNotOptimize(base.ModPow(e, m));
    }
}
BENCHMARK(BM_ModPowPublic)->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

// A Diffie-Hellman step with a 256-bit private value modulo a MODP prime.
void BM_ModPowDH(benchmark::State& state) {
    TBenchRandom rng;
    const TBigInteger* p = halvik::DHPrimeBySize(static_cast<size_t>(state.range(0)));
    // The exponent length stays at 256 bits for both arguments, so the two results differ through
    // the modulus, not the number of exponent bits.
    const TBigInteger x = RandomValue(rng, 256);
    const TBigInteger g = TBigInteger::CreateFromInt64(2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.ModPow(x, *p));
    }
}
BENCHMARK(BM_ModPowDH)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_Multiply(benchmark::State& state) {
    TBenchRandom rng;
    const auto bits = static_cast<uint32_t>(state.range(0));
    const TBigInteger a = RandomValue(rng, bits);
    const TBigInteger b = RandomValue(rng, bits);
    // The factors are made before the loop, so the timing covers the product and the lifetime of
    // its result.
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.Multiply(b));
    }
}
BENCHMARK(BM_Multiply)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192);

// A 2n-bit value divided by an n-bit one, as in a reduction.
void BM_Divide(benchmark::State& state) {
    TBenchRandom rng;
    const auto bits = static_cast<uint32_t>(state.range(0));
    // Arg(256) asks for a 512-bit dividend and a 256-bit divisor, which gives a quotient of
    // roughly 256 bits.
    const TBigInteger a = RandomValue(rng, 2 * bits);
    const TBigInteger b = RandomValue(rng, bits);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.Divide(b));
    }
}
BENCHMARK(BM_Divide)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_MultiplyModBarrett(benchmark::State& state) {
    TBenchRandom rng;
    const auto bits = static_cast<uint32_t>(state.range(0));
    const TBigInteger m = RandomOdd(rng, bits);
    // Done once before the loop, so the preparation for this modulus is not counted in the time
    // per multiplication.
    m.PrepareBarrett();
    const TBigInteger a = RandomValue(rng, bits - 1);
    const TBigInteger b = RandomValue(rng, bits - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.MultiplyMod(b, m));
    }
}
BENCHMARK(BM_MultiplyModBarrett)->Arg(256)->Arg(521)->Arg(2048);

// A field multiplication in GF(2^571) (the sect571 curves) and GF(2^163), with the
// carry-less multiply instruction and (Portable) without it.
template <bool Portable>
void BM_MultiplyModGF2(benchmark::State& state) {
    // The override has to be in place before the first field operation, so that the whole Portable
    // run works with the default-constructed feature set.
    if (Portable) {
        halvik::OverrideCpuFeatures(halvik::TCpuFeatures{});
    }
    TBenchRandom rng;
    const auto m = static_cast<uint32_t>(state.range(0));
    // Exponents of the nonzero terms: the first table is x^571 + x^10 + x^5 + x^2 + 1. Both tables
    // need the same length, because the conditional in the loop below must yield a single array
    // type.
    static constexpr uint32_t Terms571[] = {571, 10, 5, 2, 0};
    static constexpr uint32_t Terms163[] = {163, 7, 6, 3, 0};
    TBigInteger poly;
    // Any argument other than 571 selects the 163 table, so a new degree needs its own table and a
    // case here.
    for (uint32_t e : m == 571 ? Terms571 : Terms163) {
        poly.SetBit(e);
    }
    poly.PreparePolynomialBits();
    // A field element has degree below m, so m - 1 random bits are already reduced: for 163 that
    // is 162 bits, degree 161 at most.
    const TBigInteger a = RandomValue(rng, m - 1);
    const TBigInteger b = RandomValue(rng, m - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.MultiplyModGF2(b, poly));
    }
    // The override outlives this function, so the detected features are put back; otherwise
    // benchmarks run later would be measured without them.
    halvik::OverrideCpuFeatures(halvik::DetectedCpuFeatures());
}
// Name replaces the template's own name in reports and filters, and the argument is appended, as
// in BM_MultiplyModGF2/Portable/571.
BENCHMARK(BM_MultiplyModGF2<false>)->Name("BM_MultiplyModGF2")->Arg(163)->Arg(571);
BENCHMARK(BM_MultiplyModGF2<true>)->Name("BM_MultiplyModGF2/Portable")->Arg(163)->Arg(571);

}  // namespace
