// Benchmarks of the record storage: reading fields on the fetch path, appending rows,
// sorting, and tokenizing SQL.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRParser.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/MemData.h"

namespace {

using halvik::TDataType;
using halvik::TMemData;

// A store of rows (INT32 id, INT32 key, STRING(20) name).
class BenchStore : public TMemData {
public:
    // The setup runs in this constructor, not a base one, because virtual calls made while
    // TMemData is being constructed would not reach the DescribeFields override below.
    BenchStore() {
        InitFields();
        Open();
    }

protected:
    void DescribeFields() override {
        // The second number is the field's length: 0 for the integers, 20 for the string.
        const std::pair<TDataType, uint16_t> specs[] = {
            {TDataType::dtInt32, 0}, {TDataType::dtInt32, 0}, {TDataType::dtString, 20}};
        uint16_t number = 0;
        for (const auto& [type, length] : specs) {
            auto field = CreateFieldDesc();
            field->SetDataType(type);
            field->FLength = length;
            // Names count from 0 and field numbers from 1: the three columns are F0, F1 and F2
            // with FFieldNo 1, 2 and 3. BM_SortRows picks its column by such a name.
            field->FName = "F" + std::to_string(number);
            field->FFieldNo = ++number;
            // The move gives the descriptor away, so every property has to be set before this
            // line.
            FieldDescs().Add(std::move(field));
        }
    }
};

// Appends rows through one record buffer, initialised again for each row: F0 counts up from 0, F1
// is a pseudo-random key and F2 a constant text.
void Fill(BenchStore& store, int rows) {
    halvik::TRecBuf rec = store.AllocRecBuf();
    // The fixed seed gives every store the same keys in the same order, so runs and iterations
    // work on equal data.
    std::mt19937 rng(7);
    for (int32_t i = 0; i < rows; ++i) {
        store.InitRecord(rec.get());
        // Keys lie between 0 and 99999 and can repeat.
        const int32_t key = static_cast<int32_t>(rng() % 100000);
        store.PutField(*store.FieldDescs()[0], rec.get(), &i, 4, false, false);
        store.PutField(*store.FieldDescs()[1], rec.get(), &key, 4, false, false);
        // 8 is the length of "row name" without its terminating zero.
        store.PutField(*store.FieldDescs()[2], rec.get(), "row name", 8, false, false);
        store.AppendRecord(rec.get());
    }
}

void BM_ReadInt32Field(benchmark::State& state) {
    BenchStore store;
    Fill(store, static_cast<int>(state.range(0)));
    const halvik::TFieldDesc& field = *store.FieldDescs()[1];
    for (auto _ : state) {
        // 64 bits wide because 100,000 keys of about 50,000 each add up to some 5,000,000,000,
        // more than an int32_t holds.
        int64_t sum = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next) {
            const uint8_t* row = store.ItemRow(item);
            if (!store.IsNullFlag(field, row)) {
                int32_t value;
                // Copied with memcpy because a field's address inside a row need not be aligned
                // for int32_t.
                std::memcpy(&value, halvik::TData::FieldData(field, row), sizeof(value));
                sum += value;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadInt32Field)->Arg(1000)->Arg(100000);

// The timing covers the store's whole life: field setup, key generation, the appends and the
// destruction at the end of each iteration.
void BM_AppendRows(benchmark::State& state) {
    for (auto _ : state) {
        BenchStore store;
        Fill(store, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(store.GetRecordCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendRows)->Arg(1000)->Arg(100000);

void BM_SortRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration needs a freshly filled store, since one already sorted would give the
        // next iteration no comparable work. Filling it stays outside the timing.
        BenchStore store;
        Fill(store, static_cast<int>(state.range(0)));
        state.ResumeTiming();
        // F1 holds the random keys; F0 was filled in ascending order and would be sorted already.
        store.SetIndexFieldNames("F1");
        benchmark::DoNotOptimize(store.FirstItem());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortRows)->Arg(1000)->Arg(100000);

void BM_TokenizeSQL(benchmark::State& state) {
    // The newline after "-- note" ends the comment, so ORDER BY is still tokenized as SQL.
    const std::string sql =
        "SELECT a.id, b.name, 'text literal' FROM orders a JOIN items b ON a.id = b.order_id "
        "WHERE a.total > :minimum AND b.kind IN (?, ?, @p3) -- note\nORDER BY a.id DESC";
    for (auto _ : state) {
        // GetNextCode moves the parser through the text up to lkEnd, so each pass starts with a
        // new one.
        halvik::TSQLParser parser(sql);
        int count = 0;
        while (parser.GetNextCode() != halvik::lkEnd) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_TokenizeSQL);

// A 16 MB text or image value appended and read back in 512-byte chunks, as a server reader
// and chunked SQLGetData do. The goal: each direction well under 50 ms.
constexpr uint32_t BlobTotal = 16u << 20;
// BlobTotal is an exact multiple of this: 16,777,216 / 512 = 32,768 calls per pass, with no short
// last chunk.
constexpr uint32_t BlobChunk = 512;

// Each write starts where the last one ended. chunk must hold at least BlobChunk bytes, because
// the length passed to Write is the constant and not the vector's size.
halvik::RefPtr<halvik::TBlob> AppendInChunks(const std::vector<uint8_t>& chunk) {
    auto blob = halvik::RefPtr<halvik::TBlob>::Adopt(new halvik::TBlob(false));
    for (uint32_t written = 0; written < BlobTotal; written += BlobChunk) {
        blob->Write(written, BlobChunk, chunk.data());
    }
    return blob;
}

void BM_BlobAppend16MBIn512ByteChunks(benchmark::State& state) {
    const std::vector<uint8_t> chunk(BlobChunk, 0x5A);
    for (auto _ : state) {
        auto blob = AppendInChunks(chunk);
        benchmark::DoNotOptimize(blob.Get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{BlobTotal});
}
BENCHMARK(BM_BlobAppend16MBIn512ByteChunks)->Unit(benchmark::kMillisecond);

// The floor: the same bytes appended to a std::vector that grows geometrically (fresh pages
// are touched either way), for the ratio of the blob append against it.
void BM_VectorAppend16MBIn512ByteChunks(benchmark::State& state) {
    const std::vector<uint8_t> chunk(BlobChunk, 0x5A);
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts without capacity; a cleared and reused
        // vector would keep its memory and skip the growth.
        std::vector<uint8_t> value;
        for (uint32_t written = 0; written < BlobTotal; written += BlobChunk) {
            value.insert(value.end(), chunk.begin(), chunk.end());
        }
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{BlobTotal});
}
BENCHMARK(BM_VectorAppend16MBIn512ByteChunks)->Unit(benchmark::kMillisecond);

void BM_BlobRead16MBIn512ByteChunks(benchmark::State& state) {
    const std::vector<uint8_t> chunk(BlobChunk, 0x5A);
    // Built once before the loop, so only the reads are timed.
    auto blob = AppendInChunks(chunk);
    std::vector<uint8_t> out(BlobChunk);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t read = 0; read < BlobTotal; read += BlobChunk) {
            sum += blob->Read(read, BlobChunk, out.data());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{BlobTotal});
}
BENCHMARK(BM_BlobRead16MBIn512ByteChunks)->Unit(benchmark::kMillisecond);

// The same read over a chain of 4,096 pieces of 4 KB: each read goes on from the piece where
// the one before ended, so the time stays that of the 1 MB pieces above instead of growing
// with the chain's length.
void BM_BlobRead16MBOf4KBPiecesIn512ByteChunks(benchmark::State& state) {
    const std::vector<uint8_t> chunk(BlobChunk, 0x5A);
    auto blob = halvik::RefPtr<halvik::TBlob>::Adopt(new halvik::TBlob(false));
    // Both sizes are set before the first Write so that they hold for the whole chain; a 4096-byte
    // piece takes eight chunks.
    blob->GetData()->PieceSize = 4096;
    blob->GetData()->LargePieceSize = 4096;
    for (uint32_t written = 0; written < BlobTotal; written += BlobChunk) {
        blob->Write(written, BlobChunk, chunk.data());
    }
    std::vector<uint8_t> out(BlobChunk);
    for (auto _ : state) {
        uint64_t sum = 0;
        // Going back to offset 0 is the one step in each pass that doesn't follow on from the read
        // before.
        for (uint32_t read = 0; read < BlobTotal; read += BlobChunk) {
            sum += blob->Read(read, BlobChunk, out.data());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{BlobTotal});
}
BENCHMARK(BM_BlobRead16MBOf4KBPiecesIn512ByteChunks)->Unit(benchmark::kMillisecond);

}  // namespace
