// Base helpers on the fetch path: character conversion of server text, UTF-8 decoding,
// packed-decimal rescaling and Base64.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/Base64.h"
#include "base/Bcd.h"
#include "base/Encoding.h"
#include "base/RunTimeValues.h"

using namespace halvik;

static void BM_CodePageToUtf8(benchmark::State& state) {
    std::vector<uint8_t> input(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < input.size(); ++i) {
        // The bytes cycle through 0x20 to 0xEF: i = 207 gives 0xEF and i = 208 starts again at
        // 0x20. The 16-byte run therefore holds only ASCII (0x20 to 0x2F), while the longer ones
        // mix in bytes above 0x7F.
        input[i] = static_cast<uint8_t>(0x20 + i % 0xD0);
    }
    const Encoding& cp1252 = Encoding::GetEncoding(1252);
    for (auto _ : state) {
        std::string text = cp1252.GetAnsiString(input);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_CodePageToUtf8)->Arg(16)->Arg(256)->Arg(8192);

static void BM_Utf8Decode(benchmark::State& state) {
    std::string input;
    // Whole groups of 8 bytes are appended (three one-byte characters, one of two bytes, one of
    // three), so no sequence is cut. Two groups give exactly 16 bytes; a size that is not a
    // multiple of 8 would be overshot.
    while (input.size() < static_cast<size_t>(state.range(0))) {
        input += "abc\xC3\xA9\xE2\x82\xAC";
    }
    for (auto _ : state) {
        std::u16string wide = UTF8Decode(input);
        benchmark::DoNotOptimize(wide);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Utf8Decode)->Arg(16)->Arg(256)->Arg(8192);

static void BM_NormalizeBcd(benchmark::State& state) {
    const TBcd in = StrToBcd("12345678901234567890.123456789");
    TBcd out;
    for (auto _ : state) {
        // Both the return value and out are kept alive, so neither can be dropped as unused.
        benchmark::DoNotOptimize(NormalizeBcd(in, out, 38, 10));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_NormalizeBcd);

static void BM_Base64Encode(benchmark::State& state) {
    std::vector<uint8_t> input(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        auto encoded = TBase64::Encode(input);
        benchmark::DoNotOptimize(encoded);
    }
    // The rate counts input bytes, not the longer encoded text.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(256)->Arg(8192);
