// Decoding a large buffered response: the rows of a canned response are read from the
// response stream through the command context's token loop, the path every fetch takes.

#include <benchmark/benchmark.h>

#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::AddDone;
using test::AddRow;
using test::MakePackets;
using test::TMemoryVio;
using test::TTestContext;
using test::TTestProtocol;

std::vector<uint8_t> CannedResponse(int32_t rows, size_t packetSize) {
    std::vector<uint8_t> tokens;
    tokens.reserve(static_cast<size_t>(rows) * 17 + 9);
    for (int32_t i = 0; i < rows; ++i) {
        AddRow(tokens, {i, -i, i * 3, 42});
    }
    AddDone(tokens, 0x10, rows);
    return MakePackets(tokens, packetSize);
}

// Connects protocol over an in-memory transport that replays response; returns the transport.
TMemoryVio* ConnectOverMemory(TTestProtocol& protocol, const std::vector<uint8_t>& response,
                              uint16_t packetSize) {
    auto vio = std::make_unique<TMemoryVio>(response);
    TMemoryVio* memory = vio.get();
    protocol.SetVio(std::move(vio));
    protocol.ConnectForTest(packetSize);
    return memory;
}

// Rewinds the replayed response so the next iteration reads it from the start.
void Restart(TMemoryVio& memory, TTestContext& context, TTestProtocol& protocol) {
    memory.Rewind();
    context.ReadStream().Clear();
    context.SetResponseComplete(false);
    protocol.SetResponseComplete(false);
}

// Args: rows, packet size. The response is buffered whole before the timed decoding.
void BM_DecodeBufferedRows(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto response = CannedResponse(rows, packetSize);
    TTestProtocol protocol;
    TMemoryVio* memory = ConnectOverMemory(protocol, response, static_cast<uint16_t>(packetSize));
    TTestContext context(&protocol);
    context.SetIntColumns(4);
    TTDSCellValues cells(4);
    int64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Restart(*memory, context, protocol);
        context.ReadResponse();  // every packet into the stream, the first tokens decoded
        state.ResumeTiming();
        while (context.FetchRow(cells, false)) {
            sum += cells[2].Value[0];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.size()));
}
BENCHMARK(BM_DecodeBufferedRows)->Args({100000, 512})->Args({100000, 8192})->Args({100000, 65535});

// The stream's typed fast path alone: integers read inside pages.
void BM_StreamReadInteger(benchmark::State& state) {
    const size_t count = 1 << 18;
    std::vector<uint8_t> payload(count * 4, 0x5A);
    const auto response = MakePackets(payload, 65535);
    TTestProtocol protocol;
    TMemoryVio* memory = ConnectOverMemory(protocol, response, 65535);
    TTestContext context(&protocol);
    uint64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Restart(*memory, context, protocol);
        context.ReadAllPackets();
        state.ResumeTiming();
        auto& stream = context.ReadStream();
        for (size_t i = 0; i < count; ++i) {
            sum += stream.ReadInteger();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_StreamReadInteger);

}  // namespace
}  // namespace halvik
