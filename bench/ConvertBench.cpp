// The conversions the fetch path runs once per column per row: integers, doubles,
// numerics, date-times and varchar text into the forms an application binds (8-bit text,
// 64-bit integers, doubles, timestamps). The converter is looked up once, outside the loop.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace {

using namespace halvik;
using namespace halvik::typecodes;

// Built on first use and then shared by all cases. The language makes this initialisation
// thread-safe, which the cases on four threads need, and the const reference stays valid until the
// program ends.
const TConverterManager& Manager() {
    static const TConverterManager manager;
    return manager;
}

// Times one converter on one constant value. The source belongs to the caller and must live
// through the call, and TDest must be large enough for destLen plus any terminator. The manager is
// asked for the converter before the loop, so only the call through the procedure pointer is
// timed.
template <class TSource, class TDest>
void RunConversion(benchmark::State& state, uint16_t sourceType, uint16_t destType, const TSource& source,
                   int32_t destLen, int32_t sourceLen = 0) {
    const TConvertProcedure convert = Manager().GetOnDemandConverter(sourceType, destType)->ForwardConverter;
    TDest dest{};
    TConvertInfo info;
    for (auto _ : state) {
        // All fields are set again before each call because a converter may write back into info:
        // the large object cases below read DestLen afterwards as the length delivered.
        info.Source = &source;
        info.SourceLen = sourceLen;
        info.Dest = &dest;
        info.DestLen = destLen;
        info.IgnoreConvertErrors = true;
        // Both the return value and the destination are passed to DoNotOptimize, so the compiler
        // cannot drop the conversion as unused.
        benchmark::DoNotOptimize(convert(info));
        benchmark::DoNotOptimize(dest);
    }
    state.SetItemsProcessed(state.iterations());
}

// Text cases pass a destLen of 63, which leaves the last of the 64 bytes for a terminating zero.
// The same struct holds the source text where text is converted to a number.
struct TText {
    char Chars[64];
};

void BM_Int32ToString(benchmark::State& state) {
    RunConversion<int32_t, TText>(state, dtInt32, dtString, -1234567, 63);
}
BENCHMARK(BM_Int32ToString);

void BM_Int32ToInt64(benchmark::State& state) { RunConversion<int32_t, int64_t>(state, dtInt32, dtInt64, 1234567, 0); }
BENCHMARK(BM_Int32ToInt64);

void BM_DoubleToString(benchmark::State& state) {
    RunConversion<double, TText>(state, dtFloat, dtString, 12345.678901234, 63);
}
BENCHMARK(BM_DoubleToString);

// The value is whole, so no fraction has to be rounded or cut on the way to an integer.
void BM_DoubleToInt32(benchmark::State& state) { RunConversion<double, int32_t>(state, dtFloat, dtInt32, 1234.0, 0); }
BENCHMARK(BM_DoubleToInt32);

// Parses the text with '.' as the decimal separator and packs the digits. Callers evaluate it as
// an argument, before the loop, so parsing and packing are not timed.
TBcd Numeric(const char* text) {
    TDecimalDigits d;
    DecimalFromText(text, '.', d);
    return PackBcd(d);
}

void BM_NumericToString(benchmark::State& state) {
    RunConversion<TBcd, TText>(state, dtFMTBCD, dtString, Numeric("-12345678.9012"), 63);
}
BENCHMARK(BM_NumericToString);

void BM_NumericToDouble(benchmark::State& state) {
    RunConversion<TBcd, double>(state, dtFMTBCD, dtFloat, Numeric("-12345678.9012"), 0);
}
BENCHMARK(BM_NumericToDouble);

void BM_NumericToCurrency(benchmark::State& state) {
    RunConversion<TBcd, int64_t>(state, dtFMTBCD, dtBCD, Numeric("-12345678.9012"), 0);
}
BENCHMARK(BM_NumericToCurrency);

void BM_DateTimeToTimeStamp(benchmark::State& state) {
    // The source counts milliseconds in a double: 739,000 days of 86,400,000 ms plus 45,296,789
    // ms, which is 12:34:56.789 within the day. The sum is about 6.4e13, well below 2^53, so the
    // double holds it exactly.
    RunConversion<double, TSQLTimeStamp>(state, dtDateTime, dtSQLTimeStamp, 739000.0 * 86400000 + 45296789, 0);
}
BENCHMARK(BM_DateTimeToTimeStamp);

void BM_TimeStampToString(benchmark::State& state) {
    RunConversion<TSQLTimeStamp, TText>(state, dtSQLTimeStamp, dtString, TSQLTimeStamp{2024, 5, 17, 12, 34, 56, 789000000},
                                        63);
}
BENCHMARK(BM_TimeStampToString);

void BM_VarcharToString(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'v');
    const char* p = text.c_str();
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtString, dtString)->ForwardConverter;
    // One byte more than DestLen, which counts the text alone. At range 4000 the buffer has 4001
    // bytes and the converter is told 4000.
    std::string dest(text.size() + 1, '\0');
    TConvertInfo info;
    for (auto _ : state) {
        info.Source = p;
        info.SourceLen = static_cast<int32_t>(text.size());
        info.Dest = dest.data();
        info.DestLen = static_cast<int32_t>(text.size());
        benchmark::DoNotOptimize(convert(info));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_VarcharToString)->Arg(16)->Arg(255)->Arg(4000);

void BM_VarcharToWide(benchmark::State& state) {
    const std::string text(64, 'w');
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtString, dtWideString)->ForwardConverter;
    // The 64 characters need 64 UTF-16 units, and the 65th leaves room for a terminator.
    char16_t dest[65];
    TConvertInfo info;
    for (auto _ : state) {
        info.Source = text.c_str();
        info.SourceLen = 64;
        info.Dest = dest;
        info.DestLen = 64;
        benchmark::DoNotOptimize(convert(info));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarcharToWide);

void BM_VarcharToInt32(benchmark::State& state) {
    // The source length is passed explicitly as 6, the digits of "123456" without the rest of the
    // 64-byte struct.
    RunConversion<TText, int32_t>(state, dtString, dtInt32, TText{"123456"}, 0, 6);
}
BENCHMARK(BM_VarcharToInt32);

void BM_VarcharToDouble(benchmark::State& state) {
    RunConversion<TText, double>(state, dtString, dtFloat, TText{"12345.6789"}, 0, 10);
}
BENCHMARK(BM_VarcharToDouble);

}  // namespace

// ---- random inputs: the same conversions against the standard library's own ------------------
//
// Constant inputs let the branch predictor learn the one path; these cycle through 4096
// random values of varied length and magnitude.

namespace {

using namespace halvik;
using namespace halvik::typecodes;

// Every input vector must hold exactly this many values, because the loops index with i %
// kRandomCount and no other bounds check. As a power of two it lets the compiler turn the
// remainder into a bit mask, which keeps the loop overhead small.
constexpr size_t kRandomCount = 4096;

template <class T, class TMake>
std::vector<T> RandomValues(TMake make) {
    // The fixed seed makes every run, and both members of each pair of compared cases, see the
    // same values in the same order.
    std::mt19937_64 random(42);
    std::vector<T> values;
    values.reserve(kRandomCount);
    for (size_t i = 0; i < kRandomCount; ++i) {
        values.push_back(make(random));
    }
    return values;
}

// Spreads the values over all lengths instead of making nearly all of them long. With bits = 32,
// the top 32 bits are kept and then shifted by a further 0 to 31 places, so a shift of 28 leaves a
// value from 0 to 15. bits must be from 1 to 63: that keeps v non-negative and its negation within
// int64_t.
int64_t RandomInteger(std::mt19937_64& random, int bits) {
    const auto shift = static_cast<int>(random() % static_cast<uint64_t>(bits));
    const auto v = static_cast<int64_t>(random() >> (64 - bits) >> shift);
    return random() % 2 == 0 ? v : -v;
}

double RandomDouble(std::mt19937_64& random) {
    // Magnitudes from 1e-8 to 1e12 with full mantissas, and a share of short decimals.
    const double mantissa = std::ldexp(static_cast<double>(random() >> 11), -53);
    // Gives exponents from -8 to 12. The mantissa is a 53-bit integer scaled into [0, 1), so a
    // mantissa of 0.5 with exponent 3 yields 500.
    const int exponent = static_cast<int>(random() % 21) - 8;
    double v = mantissa * std::pow(10.0, exponent);
    // About a quarter of the values are rounded to two decimals: 12.3456 becomes 1234.56, then
    // 1235, then 12.35. Values below 0.005 become 0, and the sign step may then turn them into
    // -0.0.
    if (random() % 4 == 0) {
        v = std::round(v * 100) / 100;
    }
    return random() % 2 == 0 ? v : -v;
}

// Like RunConversion, but with a different source in each pass and one raw buffer for every
// destination type. sources must hold kRandomCount values.
template <class TSource>
void RunRandom(benchmark::State& state, uint16_t sourceType, uint16_t destType, const std::vector<TSource>& sources,
               int32_t destLen, bool textSource = false) {
    const TConvertProcedure convert = Manager().GetOnDemandConverter(sourceType, destType)->ForwardConverter;
    // Sixteen-byte alignment lets the same buffer receive integers and doubles as well as text.
    // The text cases pass 63 and so leave a byte for the terminator.
    alignas(16) char dest[64] = {};
    TConvertInfo info;
    size_t i = 0;
    for (auto _ : state) {
        const TSource& source = sources[i++ % kRandomCount];
        // A text source is handed over as its characters and length. For the other types Source is
        // the address of the value itself and the length is 0, as their size follows from the type
        // code.
        if constexpr (std::is_same_v<TSource, std::string>) {
            info.Source = source.data();
            info.SourceLen = static_cast<int32_t>(source.size());
        } else {
            info.Source = &source;
            info.SourceLen = 0;
        }
        (void)textSource;
        info.Dest = dest;
        info.DestLen = destLen;
        info.SourceScale = 3;
        info.IgnoreConvertErrors = true;
        benchmark::DoNotOptimize(convert(info));
        benchmark::DoNotOptimize(dest);
    }
    state.SetItemsProcessed(state.iterations());
}

const std::vector<int32_t>& RandomInt32() {
    static const auto values =
        RandomValues<int32_t>([](std::mt19937_64& r) { return static_cast<int32_t>(RandomInteger(r, 32)); });
    return values;
}
const std::vector<int64_t>& RandomInt64() {
    static const auto values = RandomValues<int64_t>([](std::mt19937_64& r) { return RandomInteger(r, 63); });
    return values;
}
const std::vector<double>& RandomDoubles() {
    static const auto values = RandomValues<double>([](std::mt19937_64& r) { return RandomDouble(r); });
    return values;
}
// Keeps order and count, so the texts can be indexed with kRandomCount like the values. to_chars
// writes no terminator, hence the string is built from the start and r.ptr. A double gets the
// shortest text that reads back to the same value, possibly with an exponent: 0.00001 becomes
// 1e-05.
template <class T>
std::vector<std::string> AsTexts(const std::vector<T>& values) {
    std::vector<std::string> texts;
    for (const T v : values) {
        char b[64];
        const auto r = std::to_chars(b, b + sizeof b, v);
        texts.emplace_back(b, r.ptr);
    }
    return texts;
}
const std::vector<TSQLTimeStamp>& RandomStamps() {
    static const auto values = RandomValues<TSQLTimeStamp>([](std::mt19937_64& r) {
        // Days stop at 28, so every year and month drawn gives a valid date. The years run from
        // 1900 to 2099, and the last field is a whole multiple of 1,000,000 up to 999,000,000. A
        // braced list is evaluated left to right, so the draws always go to the same fields.
        return TSQLTimeStamp{static_cast<uint16_t>(1900 + r() % 200), static_cast<uint16_t>(1 + r() % 12),
                             static_cast<uint16_t>(1 + r() % 28),  static_cast<uint16_t>(r() % 24),
                             static_cast<uint16_t>(r() % 60),      static_cast<uint16_t>(r() % 60),
                             static_cast<uint32_t>(r() % 1000) * 1000000u};
    });
    return values;
}

void BM_Random_Int32ToText(benchmark::State& state) { RunRandom(state, dtInt32, dtString, RandomInt32(), 63); }
BENCHMARK(BM_Random_Int32ToText);
void BM_Random_Int32ToChars(benchmark::State& state) {
    char b[64];
    size_t i = 0;
    for (auto _ : state) {
        // The end is b + 63 so that the zero written next always fits. Storing it puts this
        // baseline on the same footing as a converter producing C strings.
        const auto r = std::to_chars(b, b + 63, RandomInt32()[i++ % kRandomCount]);
        *r.ptr = 0;
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_Random_Int32ToChars);

void BM_Random_Int64ToText(benchmark::State& state) { RunRandom(state, dtInt64, dtString, RandomInt64(), 63); }
BENCHMARK(BM_Random_Int64ToText);
void BM_Random_Int64ToChars(benchmark::State& state) {
    char b[64];
    size_t i = 0;
    for (auto _ : state) {
        const auto r = std::to_chars(b, b + 63, RandomInt64()[i++ % kRandomCount]);
        *r.ptr = 0;
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_Random_Int64ToChars);

void BM_Random_TextToInt64(benchmark::State& state) {
    // Built once, before the loop, from the same numbers that BM_Random_FromCharsInt64 uses, so
    // the two timings can be compared directly.
    static const auto texts = AsTexts(RandomInt64());
    RunRandom(state, dtString, dtInt64, texts, 0);
}
BENCHMARK(BM_Random_TextToInt64);
void BM_Random_FromCharsInt64(benchmark::State& state) {
    static const auto texts = AsTexts(RandomInt64());
    size_t i = 0;
    int64_t v = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % kRandomCount];
        // Both the returned pointer and error code and the parsed value are kept alive, otherwise
        // the parse could be optimised away.
        benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Random_FromCharsInt64);

void BM_Random_DoubleToText(benchmark::State& state) { RunRandom(state, dtFloat, dtString, RandomDoubles(), 63); }
BENCHMARK(BM_Random_DoubleToText);
void BM_Random_DoubleToChars(benchmark::State& state) {
    char b[64];
    size_t i = 0;
    for (auto _ : state) {
        const auto r = std::to_chars(b, b + 63, RandomDoubles()[i++ % kRandomCount]);
        *r.ptr = 0;
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_Random_DoubleToChars);

void BM_Random_TextToDouble(benchmark::State& state) {
    // Holds the shortest round-trip texts of the random doubles, so lengths vary and some have an
    // exponent. BM_Random_FromCharsDouble reads the same set.
    static const auto texts = AsTexts(RandomDoubles());
    RunRandom(state, dtString, dtFloat, texts, 0);
}
BENCHMARK(BM_Random_TextToDouble);
void BM_Random_FromCharsDouble(benchmark::State& state) {
    static const auto texts = AsTexts(RandomDoubles());
    size_t i = 0;
    double v = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % kRandomCount];
        benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Random_FromCharsDouble);

void BM_Random_TimeStampToText(benchmark::State& state) {
    RunRandom(state, dtSQLTimeStamp, dtString, RandomStamps(), 63);
}
BENCHMARK(BM_Random_TimeStampToText);

// Zoned values moved to the local zone, and full-date texts read as dates, on 1 and 4
// threads: a conversion that takes a process-wide lock runs no faster on 4.
void BM_Random_ZonedToLocal(benchmark::State& state) {
    // The vector is built once by whichever thread arrives first, while the others wait at the
    // static. After that the threads only read it.
    static const auto zoned = [] {
        std::vector<TSQLTimeStampOffset> values;
        for (const TSQLTimeStamp& ts : RandomStamps()) {
            TSQLTimeStampOffset z{};
            // Copies the date and time fields in one go, which requires TSQLTimeStampOffset to
            // begin with the same layout as TSQLTimeStamp. The zone fields behind them keep the
            // zeros from z{}.
            std::memcpy(&z, &ts, sizeof ts);
            // Derives an offset from -6 to 6 hours from the minute: 34 % 13 is 8, which gives +2.
            z.TimeZoneHour = static_cast<int16_t>(ts.Minute % 13 - 6);
            values.push_back(z);
        }
        return values;
    }();
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtSQLTimeStampOffset, dtSQLTimeStamp)->ForwardConverter;
    TSQLTimeStamp dest{};
    TConvertInfo info;
    // Threads 0 to 3 start at 0, 977, 1954 and 2931, so they do not convert the same value in
    // step.
    size_t i = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        info.Source = &zoned[i++ % kRandomCount];
        info.Dest = &dest;
        benchmark::DoNotOptimize(convert(info));
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is what shows scaling here: a thread waiting for a lock uses little CPU time, so
// CPU time could hide the wait.
BENCHMARK(BM_Random_ZonedToLocal)->Threads(1)->Threads(4)->UseRealTime();

void BM_Random_TextToDateTime(benchmark::State& state) {
    static const auto texts = [] {
        std::vector<std::string> values;
        for (const TSQLTimeStamp& ts : RandomStamps()) {
            char b[40];
            // Every text has the 19-character form 1987-03-09 04:05:06; the fraction of the stamp
            // is left out.
            std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute,
                          ts.Second);
            values.emplace_back(b);
        }
        return values;
    }();
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtString, dtDateTime)->ForwardConverter;
    double dest = 0;
    TConvertInfo info;
    size_t i = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        const std::string& t = texts[i++ % kRandomCount];
        info.Source = t.data();
        info.SourceLen = static_cast<int32_t>(t.size());
        info.Dest = &dest;
        benchmark::DoNotOptimize(convert(info));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Random_TextToDateTime)->Threads(1)->Threads(4)->UseRealTime();

// A 1 MB text large object read into 8-bit text in 4 KB pieces, as SQLGetData does.
void BM_LobChunkedRead(benchmark::State& state) {
    auto blob = RefPtr<TBlob>::Adopt(new TBlob(false));
    const std::string content(static_cast<size_t>(state.range(0)), 'q');
    blob->Write(0, static_cast<uint32_t>(content.size()), content.data());
    // For large objects Source is the address of a pointer to the blob, not of the blob itself.
    // Both slot and blob must therefore outlive the loop.
    TBlob* slot = blob.Get();
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtMemo, dtString)->ForwardConverter;
    // A 4096-byte piece plus one byte for a terminator.
    std::vector<char> chunk(4097);
    for (auto _ : state) {
        // The loop ends once the offset reaches the object's size, so every call has to deliver at
        // least one byte. For the 1 MiB object, full pieces of 4096 bytes make 256 calls.
        for (int32_t offset = 0; offset < static_cast<int32_t>(content.size());) {
            TConvertInfo info;
            info.Source = &slot;
            info.SourceOffset = offset;
            info.Dest = chunk.data();
            info.DestLen = 4096;
            info.IgnoreConvertErrors = true;
            convert(info);
            // DestLen goes in as the room available and comes out as the length delivered, so it
            // is also the step to the next piece.
            offset += info.DestLen;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LobChunkedRead)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A 1 MB UTF-16 text object (512 K characters, some of them beyond ASCII) read into 8-bit
// text in 4 KB pieces, with a cursor for the read (range 1) or without one (range 0: every
// piece converts the object from its start).
void BM_LobChunkedReadAcross(benchmark::State& state) {
    auto blob = RefPtr<TBlob>::Adopt(new TBlob(true));
    std::u16string content;
    // The range is in bytes and each unit takes two, so 1 << 20 gives 524,288 units. Every seventh
    // one, starting with the first, is é and the others are lower-case letters, so the converter
    // cannot treat the whole object as ASCII.
    for (size_t i = 0; content.size() < static_cast<size_t>(state.range(0)) / 2; ++i) {
        content += i % 7 == 0 ? u'\u00e9' : static_cast<char16_t>('a' + i % 26);
    }
    blob->Write(0, static_cast<uint32_t>(content.size() * 2), content.data());
    TBlob* slot = blob.Get();
    const TConvertProcedure convert = Manager().GetOnDemandConverter(dtWideMemo, dtString)->ForwardConverter;
    std::vector<char> chunk(4097);
    int64_t bytes = 0;
    for (auto _ : state) {
        // The cursor lives across the pieces of one read and is made anew for the next, in step
        // with offset going back to 0. A cursor left from a finished read would not match that
        // offset.
        TLobCursor cursor;
        int32_t offset = 0;
        for (;;) {
            TConvertInfo info;
            info.Source = &slot;
            info.SourceOffset = offset;
            info.Dest = chunk.data();
            info.DestLen = 4096;
            info.IgnoreConvertErrors = true;
            info.LobCursor = state.range(1) != 0 ? &cursor : nullptr;
            convert(info);
            offset += info.DestLen;
            // SourceLen, read after the call, is taken as the length still left at this offset,
            // the current piece included. With 5000 left and 4096 delivered the loop goes on; with
            // 904 left and 904 delivered it stops. The check for 0 ends a read that delivers
            // nothing. The size of the 8-bit text is not worked out beforehand, so the end has to
            // come from the converter.
            if (info.DestLen == 0 || info.SourceLen <= info.DestLen) {
                break;
            }
        }
        // Counts the 8-bit bytes delivered rather than the size of the UTF-16 object, so the
        // reported rate is that of the output.
        bytes += offset;
    }
    state.SetBytesProcessed(bytes);
}
// The arguments are the object size in bytes and whether a cursor is used. With a cursor, the 1
// MiB and 4 MiB rates should be close if the cost per piece is constant. Without one, the work
// grows with the square of the size, so only 1 MiB is run that way.
BENCHMARK(BM_LobChunkedReadAcross)->Args({1 << 20, 1})->Args({4 << 20, 1})->Args({1 << 20, 0})->Unit(benchmark::kMillisecond);

}  // namespace
