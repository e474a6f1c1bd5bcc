// Decoding a large buffered response: the rows of a canned response are read from the
// response stream through the command context's token loop, the path every fetch takes.

#include <benchmark/benchmark.h>

#include "tds/Tds5CommandContext.h"
#include "tds/Tds5Protocol.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::AddDone;
using test::IntRowsResponse;
using test::MakePackets;
using test::TMemoryVio;
using test::TTestContext;
using test::TTestProtocol;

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
void Restart(TMemoryVio& memory, TTDSCommandContext& context, TTDSProtocol& protocol) {
    memory.Rewind();
    context.ReadStream().Clear();
    context.SetResponseComplete(false);
    protocol.SetResponseComplete(false);
}

// Args: rows, packet size. The response is buffered whole before the timed decoding.
void BM_DecodeBufferedRows(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto response = IntRowsResponse(rows, packetSize);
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

// The shape of the speed goal through the TDS 5.0 dispatch and value reader: int,
// varchar(40), float, datetime and numeric(18,4), nullable, as the server sends them.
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

// Connects a TDS 5.0 protocol over an in-memory transport that replays response, with
// packets of packetSize bytes; returns the transport.
TMemoryVio* ConnectTds5OverMemory(TTDS5Protocol& protocol, const std::vector<uint8_t>& response,
                                  size_t packetSize) {
    auto vio = std::make_unique<TMemoryVio>(response);
    TMemoryVio* memory = vio.get();
    protocol.SetVio(std::move(vio));
    protocol.TTDSProtocol::Connect(
        TTDSConnectionSettings{}, [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); },
        [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
    protocol.SetMaxPacketSize(static_cast<uint16_t>(packetSize));
    return memory;
}

// Args: rows, packet size. Rows fetched into cells through FetchRow (one lock per row).
void BM_Tds5DecodeShape(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto response = MakePackets(ShapeTokens(rows), packetSize);
    TTDS5Protocol protocol;
    TMemoryVio* memory = ConnectTds5OverMemory(protocol, response, packetSize);
    TTDS5CommandContext context(&protocol);
    TTDSCellValues cells(5);
    int64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        context.InitCommand();
        Restart(*memory, context, protocol);
        context.ReadResponse();
        state.ResumeTiming();
        while (context.FetchRow(cells, false)) {
            sum += cells[0].Value[0];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.size()));
}
BENCHMARK(BM_Tds5DecodeShape)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

// The same rows through the fast path: decoded straight into record buffers of 1024 rows,
// variable-length values into the block's arena, one lock per block.
void BM_Tds5DecodeShapeBlocks(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto response = MakePackets(ShapeTokens(rows), packetSize);
    TTDS5Protocol protocol;
    TMemoryVio* memory = ConnectTds5OverMemory(protocol, response, packetSize);
    TTDS5CommandContext context(&protocol);
    std::vector<uint8_t> records;
    std::vector<uint8_t> arena;
    int64_t sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        context.InitCommand();
        Restart(*memory, context, protocol);
        context.ReadResponse();
        records.resize(context.RowLayout().RecordSize * 1024);
        state.ResumeTiming();
        size_t n;
        while ((n = context.FetchBlock(records, arena)) > 0) {
            sum += records[context.RowLayout().Slots[0].Offset] + static_cast<int64_t>(n);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.size()));
}
BENCHMARK(BM_Tds5DecodeShapeBlocks)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

// The stream's own plain parse of the same bytes: every value read with the inline stream
// reads and dropped, the bound the decoders are measured against.
void BM_Tds5ParseShapePlain(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto tokens = ShapeTokens(rows);
    const auto response = MakePackets(tokens, packetSize);
    TTDS5Protocol protocol;
    TMemoryVio* memory = ConnectTds5OverMemory(protocol, response, packetSize);
    TTDS5CommandContext context(&protocol);
    const size_t formatBytes = 3 + (static_cast<size_t>(tokens[1]) | (static_cast<size_t>(tokens[2]) << 8));
    uint64_t sum = 0;
    uint8_t buffer[64];
    for (auto _ : state) {
        state.PauseTiming();
        Restart(*memory, context, protocol);
        context.ReadAllPackets();
        auto& s = context.ReadStream();
        s.Skip(static_cast<int64_t>(formatBytes));
        state.ResumeTiming();
        for (int32_t i = 0; i < rows; ++i) {
            sum += s.ReadByte();                    // ROW
            sum += s.ReadByte() + s.ReadInteger();  // int
            const uint8_t n = s.ReadByte();         // varchar
            s.Read(std::span<uint8_t>(buffer, n));
            sum += s.ReadByte() + s.ReadInt64();    // float
            sum += s.ReadByte() + s.ReadInt64();    // datetime
            const uint8_t m = s.ReadByte();         // numeric
            s.Read(std::span<uint8_t>(buffer, m));
            sum += buffer[0];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.size()));
}
BENCHMARK(BM_Tds5ParseShapePlain)->Args({1000000, 65535})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik
