// The conversions the fetch path runs once per column per row: integers, doubles,
// numerics, date-times and varchar text into the forms an application binds (8-bit text,
// 64-bit integers, doubles, timestamps). The converter is looked up once, outside the loop.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "dataaccess/CRDataTypeMap.h"
#include "dataaccess/CRDecimal.h"
#include "dataaccess/CRTimeStamp.h"
#include "dataaccess/CRTypeCodes.h"

namespace {

using namespace halvik;
using namespace halvik::typecodes;

const TConverterManager& Manager() {
    static const TConverterManager manager;
    return manager;
}

template <class TSource, class TDest>
void RunConversion(benchmark::State& state, uint16_t sourceType, uint16_t destType, const TSource& source,
                   int32_t destLen, int32_t sourceLen = 0) {
    const TConvertProcedure convert = Manager().GetOnDemandConverter(sourceType, destType)->ForwardConverter;
    TDest dest{};
    TConvertInfo info;
    for (auto _ : state) {
        info.Source = &source;
        info.SourceLen = sourceLen;
        info.Dest = &dest;
        info.DestLen = destLen;
        info.IgnoreConvertErrors = true;
        benchmark::DoNotOptimize(convert(info));
        benchmark::DoNotOptimize(dest);
    }
    state.SetItemsProcessed(state.iterations());
}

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

void BM_DoubleToInt32(benchmark::State& state) { RunConversion<double, int32_t>(state, dtFloat, dtInt32, 1234.0, 0); }
BENCHMARK(BM_DoubleToInt32);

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
    RunConversion<TText, int32_t>(state, dtString, dtInt32, TText{"123456"}, 0, 6);
}
BENCHMARK(BM_VarcharToInt32);

void BM_VarcharToDouble(benchmark::State& state) {
    RunConversion<TText, double>(state, dtString, dtFloat, TText{"12345.6789"}, 0, 10);
}
BENCHMARK(BM_VarcharToDouble);

}  // namespace
