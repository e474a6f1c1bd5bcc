// The fetch path of the ASE record set: a buffered response of the speed goal's shape (int,
// varchar(40), float, datetime, numeric(18,4), 1,000,000 rows), already in the command's
// stream, decoded by the engine's plan and stored into the record set's rows, block after
// block (forward-only, 1024 rows a block), or by direct fetch into application arrays.
// The peer in the same run is the engine's block decoding alone, which writes the engine's
// own records and stores nothing.

#include <benchmark/benchmark.h>

#include <vector>

#include "dataaccess/access/CRProps.h"
#include "tests/tds/AseReplay.h"

namespace halvik {
namespace {

using test::AddDone;
using test::TReplay;
using test::TReplayRecordSet;

std::vector<uint8_t> ShapeTokens(int32_t rows) {
    std::vector<uint8_t> tokens = {0xEE};
    const std::vector<uint8_t> format = {
        0x05, 0x00,                                           // five columns
        0x01, 'i', 0x20, 0, 0, 0, 0, 0x26, 0x04, 0x00,        // int null
        0x01, 's', 0x20, 2, 0, 0, 0, 0x27, 0x28, 0x00,        // varchar(40) null
        0x01, 'f', 0x20, 8, 0, 0, 0, 0x6D, 0x08, 0x00,        // float null
        0x01, 'd', 0x20, 12, 0, 0, 0, 0x6F, 0x08, 0x00,       // datetime null
        0x01, 'n', 0x20, 10, 0, 0, 0, 0x6C, 0x09, 18, 4, 0x00  // numeric(18,4) null
    };
    test::PutLE16(tokens, static_cast<uint16_t>(format.size()));
    tokens.insert(tokens.end(), format.begin(), format.end());
    tokens.reserve(tokens.size() + static_cast<size_t>(rows) * 52 + 9);
    for (int32_t i = 0; i < rows; ++i) {
        tokens.push_back(0xD1);
        tokens.push_back(4);
        test::PutLE32(tokens, static_cast<uint32_t>(i));
        const char text[] = "a row of some twenty-odd characters";
        tokens.push_back(sizeof(text) - 1);
        tokens.insert(tokens.end(), text, text + sizeof(text) - 1);
        tokens.push_back(8);
        for (int b = 0; b < 8; ++b) {
            tokens.push_back(b == 7 ? 0x3F : 0);
        }
        tokens.push_back(8);
        test::PutLE32(tokens, 45000);
        test::PutLE32(tokens, static_cast<uint32_t>(i % 25920000));
        tokens.push_back(9);
        tokens.push_back(0);
        for (int b = 0; b < 8; ++b) {
            tokens.push_back(static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * (7 - b))));
        }
    }
    AddDone(tokens, 0x10, rows);
    return tokens;
}

// Args: rows, packet size.
void BM_AseRecordSetFetchShape(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    TReplay replay(ShapeTokens(rows), static_cast<size_t>(state.range(1)));
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay, 1024);
    int64_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        replay.Start(recordSet.Command().Context());
        state.ResumeTiming();
        recordSet.Open();  // describes the columns and reads the first block
        int64_t n = recordSet.RowsFetched();
        while (recordSet.FetchNext(false)) {
            n += recordSet.RowsFetched();
        }
        fetched += n;
        state.PauseTiming();
        recordSet.Close();
        state.ResumeTiming();
    }
    if (fetched != static_cast<int64_t>(state.iterations()) * rows) {
        state.SkipWithError("not every row was stored");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(replay.Response.size()));
}
BENCHMARK(BM_AseRecordSetFetchShape)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

// Direct fetch of the same response: 1,024-row rowsets into column-wise application arrays
// (int, text of 41 bytes, double, timestamp, each with a 64-bit length), the numeric copied
// into the block's records, as the ODBC statement sets the fields up for a direct read.
void BM_AseRecordSetDirectShape(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    constexpr size_t Rowset = 1024;
    TReplay replay(ShapeTokens(rows), static_cast<size_t>(state.range(1)));
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay, static_cast<int32_t>(Rowset));
    const size_t sizes[] = {4, 41, 8, 16};
    std::vector<std::vector<uint8_t>> values;
    std::vector<std::vector<int64_t>> lengths;
    for (const size_t size : sizes) {
        values.emplace_back(size * Rowset);
        lengths.emplace_back(Rowset);
    }
    int64_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        replay.Start(recordSet.Command().Context());
        recordSet.DirectFetch = true;
        state.ResumeTiming();
        recordSet.Open();  // describes the columns; a direct open reads no rows
        for (size_t c = 0; c < 4; ++c) {
            auto& field = static_cast<TCRFieldDesc&>(*recordSet.FieldDescs()[c]);
            field.FAppValue = values[c].data();
            field.FAppValueStep = sizes[c];
            field.FAppLength = reinterpret_cast<uint8_t*>(lengths[c].data());
            field.FAppLengthStep = sizeof(int64_t);
        }
        static_cast<TCRFieldDesc&>(*recordSet.FieldDescs()[4]).FRecordCopy = true;
        int64_t n = 0;
        while (recordSet.FetchNext(false)) {
            n += recordSet.RowsFetched();
        }
        fetched += n;
        benchmark::DoNotOptimize(values.data());
        state.PauseTiming();
        recordSet.Close();
        state.ResumeTiming();
    }
    if (fetched != static_cast<int64_t>(state.iterations()) * rows) {
        state.SkipWithError("not every row was fetched");
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AseRecordSetDirectShape)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

// The peer: the engine's block decoding of the same response into its own records.
void BM_AseEngineBlocksShape(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    TReplay replay(ShapeTokens(rows), static_cast<size_t>(state.range(1)));
    TTDS5CommandContext context(&replay.Protocol);
    std::vector<uint8_t> records;
    std::vector<uint8_t> arena;
    int64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        replay.Start(context);
        records.resize(context.RowLayout().RecordSize * 1024);
        state.ResumeTiming();
        size_t n;
        while ((n = context.FetchBlock(records, arena)) > 0) {
            sum += static_cast<int64_t>(n);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AseEngineBlocksShape)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik
