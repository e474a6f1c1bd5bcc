// The record set's fetch path: rows read into store blocks by a synthetic reader, then read
// back by field, in forward-only mode (one block reused) and scrollable mode (blocks kept).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"

namespace halvik {
namespace {

// Runs no SQL: Execute only moves the state to csExecuted, and BenchRecordSet::ReadRows later sets
// csFetched through SetCursorState once its rows run out.
class BenchCommand : public TCRCommand {
public:
    TSQLParserClass GetParserClass() const override { return &MakeSQLParser; }
    bool GetPrepared() override { return false; }
    void Execute() override { FState = TCursorState::csExecuted; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }

private:
    TCursorState FState = TCursorState::csInactive;
};

// Rows of an int32, a float and a 20-character string, as a server reader writes them.
class BenchRecordSet : public TCRRecordSet {
public:
    std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<BenchCommand>(); }
    int64_t TotalRows = 0;

protected:
    void ExecuteCommand(int32_t iters, int32_t offset) override {
        // Restarts the ids at 0 for each execution, so every reopening yields the same rows.
        // Without it a second pass would find no rows left.
        FProduced = 0;
        TCRRecordSet::ExecuteCommand(iters, offset);
    }
    // ReadRows and FetchRows pick fields by index, so ID, PRICE and NAME must stay at 0, 1 and 2.
    void DescribeFields() override {
        Add("ID", TDataType::dtInt32, 0, 1);
        Add("PRICE", TDataType::dtFloat, 0, 2);
        Add("NAME", TDataType::dtString, 20, 3);
    }
    void ReadRows(TBlockHeader* block, bool, int32_t& count) override {
        const auto& fields = FieldDescs();
        const int64_t left = TotalRows - FProduced;
        count = static_cast<int32_t>(left < block->ItemCount ? left : block->ItemCount);
        for (int32_t i = 0; i < count; ++i) {
            uint8_t* row = ItemRow(BlockItem(block, static_cast<size_t>(i)));
            const auto id = static_cast<int32_t>(FProduced + i);
            const double price = id * 0.5;
            std::memcpy(FieldData(*fields[0], row), &id, sizeof(id));
            std::memcpy(FieldData(*fields[1], row), &price, sizeof(price));
            // Copies the 20 characters and their terminating zero; the length stored next leaves
            // the zero out.
            std::memcpy(FieldData(*fields[2], row), "abcdefghijklmnopqrst", 21);
            SetValueLength(*fields[2], row, 20);
            // One indicator byte for each of the three fields, cleared in a single write that
            // relies on them lying side by side from field 0 on. A fourth field would need a
            // larger count.
            std::memset(row + IndicatorOffset(*fields[0]), 0, 3);
        }
        FProduced += count;
        // Only a block left partly empty ends the cursor. With 10,000 rows and blocks of 1000, the
        // tenth call fills its block and leaves the state alone; an eleventh would return count 0
        // and set csFetched.
        if (count < block->ItemCount) {
            GetCommand().SetCursorState(TCursorState::csFetched);
        }
    }

private:
    void Add(const char* name, TDataType type, uint16_t length, uint16_t number) {
        auto field = CreateFieldDesc();
        field->SetDataType(type);
        field->FLength = length;
        field->FName = name;
        field->FFieldNo = number;
        FieldDescs().Add(std::move(field));
    }
    // Rows handed out since the last execute, which is also the id of the next row.
    int64_t FProduced = 0;
};

// Open and Close are inside the timed loop, so the reported rows per second include their cost as
// well as the reading.
void FetchRows(benchmark::State& state, bool uni) {
    const int64_t rows = state.range(0);
    BenchRecordSet rs;
    rs.TotalRows = rows;
    rs.SetProp(propFetchRows, int32_t{1000});
    rs.SetProp(propUniDirectional, uni);
    rs.SetSQL("SELECT * FROM t");
    for (auto _ : state) {
        rs.Open();
        const TFieldDesc& id = *rs.FieldDescs()[0];
        const TFieldDesc& name = *rs.FieldDescs()[2];
        int64_t sum = 0;
        // The first GetNextRecord moves onto the first row, and GetEOF is tested before any row is
        // touched, so an empty result skips the body.
        for (rs.GetNextRecord(nullptr); !rs.GetEOF(); rs.GetNextRecord(nullptr)) {
            uint8_t* row = rs.ItemRow(rs.CurrentItem());
            int32_t value;
            std::memcpy(&value, TData::FieldData(id, row), sizeof(value));
            // Each row adds its id plus 20: 10,000 rows give 49,995,000 + 200,000 = 50,195,000. A
            // million rows pass the int32 range, hence the 64-bit sum.
            sum += value + TData::ValueLength(name, row);
        }
        benchmark::DoNotOptimize(sum);
        rs.Close();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_FetchForwardOnly(benchmark::State& state) { FetchRows(state, true); }
void BM_FetchScrollable(benchmark::State& state) { FetchRows(state, false); }
// The row counts are 10 and 1000 times the fetch size set in FetchRows.
BENCHMARK(BM_FetchForwardOnly)->Arg(10'000)->Arg(1'000'000);
BENCHMARK(BM_FetchScrollable)->Arg(10'000)->Arg(1'000'000);

}  // namespace
}  // namespace halvik
