// Bound-column transfer: 1,000 rows of (int, varchar(40), float, smallint) from a record store
// into column-wise bound arrays. The transfer plan (one routine per column chosen once) runs
// beside the per-cell path it replaced in the same run: each value read as a variant,
// converted into its target form and written (`GetFieldAsVariant`, `ToTarget`, `WriteTarget`).
// The ratio of the two is the plan's gain; goal: the plan at least 5x the per-cell path.
// The same pair over the fetch benchmark's non-text columns (int, float, datetime,
// numeric(18,4)) with every column bound as SQL_C_CHAR: the direct text routines against the
// variant, snprintf and packed-decimal text of the per-cell path.
// Last, the rows of bench/fetch.sh's table through the plan, into the C types its C client and
// pyodbc ask for (no peer in the run: compare builds).

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/MemData.h"
#include "odbc/ODBC_StatementTransfer.h"

namespace {

using halvik::TColumnBinding;
using halvik::TDataType;

constexpr size_t Rows = 1000;

// A record store whose columns are named F0, F1, ... and numbered from 1.
class ShapeStore : public halvik::TMemData {
protected:
    struct Column {
        TDataType Type;
        uint16_t Length = 0;
        uint16_t Scale = 0;
    };

    void Describe(std::initializer_list<Column> columns) {
        uint16_t number = 0;
        for (const Column& column : columns) {
            auto field = CreateFieldDesc();
            field->SetDataType(column.Type);
            field->FLength = column.Length;
            field->FScale = column.Scale;
            field->FName = "F" + std::to_string(number);
            field->FFieldNo = ++number;
            FieldDescs().Add(std::move(field));
        }
    }
};

// A store of rows (INT32 id, STRING(40) name, FLOAT value, INT16 flag).
class RowStore : public ShapeStore {
public:
    RowStore() {
        InitFields();
        Open();
        halvik::TRecBuf rec = AllocRecBuf();
        for (size_t i = 0; i < Rows; ++i) {
            InitRecord(rec.get());
            const int32_t id = static_cast<int32_t>(i);
            const std::string name = "name of row " + std::to_string(i);
            const double value = static_cast<double>(i) * 1.25;
            const int16_t flag = static_cast<int16_t>(i % 7);
            PutField(*FieldDescs()[0], rec.get(), &id, 4, false, false);
            PutField(*FieldDescs()[1], rec.get(), name.data(), static_cast<uint16_t>(name.size()), false,
                     false);
            PutField(*FieldDescs()[2], rec.get(), &value, 8, false, false);
            PutField(*FieldDescs()[3], rec.get(), &flag, 2, false, false);
            AppendRecord(rec.get());
        }
    }

protected:
    void DescribeFields() override {
        Describe({{TDataType::dtInt32}, {TDataType::dtString, 40}, {TDataType::dtFloat}, {TDataType::dtInt16}});
    }
};

struct Buffers {
    std::vector<SQLINTEGER> Ids = std::vector<SQLINTEGER>(Rows);
    std::vector<char> Names = std::vector<char>(Rows * 41);
    std::vector<double> Values = std::vector<double>(Rows);
    std::vector<SQLINTEGER> Flags = std::vector<SQLINTEGER>(Rows);
    std::vector<SQLLEN> Ind = std::vector<SQLLEN>(Rows * 4);

    std::vector<TColumnBinding> Bindings() {
        return {TColumnBinding{}, TColumnBinding{SQL_C_SLONG, Ids.data(), 0, &Ind[0]},
                TColumnBinding{SQL_C_CHAR, Names.data(), 41, &Ind[Rows]},
                TColumnBinding{SQL_C_DOUBLE, Values.data(), 0, &Ind[2 * Rows]},
                TColumnBinding{SQL_C_SLONG, Flags.data(), 0, &Ind[3 * Rows]}};
    }
};

void BM_TransferPlan(benchmark::State& state) {
    RowStore store;
    Buffers buffers;
    const std::vector<TColumnBinding> bindings = buffers.Bindings();
    halvik::TTransferPlan plan;
    for (auto _ : state) {
        // Made once per result and binding, as a fetch does.
        plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
        size_t row = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next, ++row) {
            plan.WriteRow(store, store.ItemRow(item), row, 0);
        }
        benchmark::DoNotOptimize(buffers.Ids.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}
BENCHMARK(BM_TransferPlan);

// The per-cell path: a variant per value, a converted copy, then the write.
void BM_TransferPerCellVariant(benchmark::State& state) {
    RowStore store;
    Buffers buffers;
    const std::vector<TColumnBinding> bindings = buffers.Bindings();
    halvik::TVariant value;
    halvik::TTargetValue target;
    for (auto _ : state) {
        size_t row = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next, ++row) {
            uint8_t* rec = store.ItemRow(item);
            for (size_t c = 1; c < bindings.size(); ++c) {
                const TColumnBinding& binding = bindings[c];
                const halvik::TFieldDesc& field = *store.FieldDescs()[c - 1];
                store.GetFieldAsVariant(field, rec, value);
                halvik::ToTarget(value, field.DataType(), field.SubDataType(), 0, binding.CType, target);
                const SQLLEN step = halvik::ElementSize(binding.CType, binding.BufferLength);
                size_t taken = 0;
                halvik::WriteTarget(target, binding.CType, static_cast<uint8_t*>(binding.Data) + row * step,
                                    binding.BufferLength, nullptr, binding.Indicator + row, 0, taken);
            }
        }
        benchmark::DoNotOptimize(buffers.Ids.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}
BENCHMARK(BM_TransferPerCellVariant);

// A store of rows (INT32, FLOAT, SQL timestamp, ODBC numeric(18,4)).
class TextShapeStore : public ShapeStore {
public:
    TextShapeStore() {
        InitFields();
        Open();
        halvik::TRecBuf rec = AllocRecBuf();
        for (size_t i = 0; i < Rows; ++i) {
            InitRecord(rec.get());
            const int32_t id = static_cast<int32_t>(i * 7919);
            const double value = static_cast<double>(i) * 1.37 - 500.0;
            const halvik::TSQLTimeStamp stamp{static_cast<uint16_t>(1990 + i % 30),
                                              static_cast<uint16_t>(1 + i % 12),
                                              static_cast<uint16_t>(1 + i % 28),
                                              static_cast<uint16_t>(i % 24),
                                              static_cast<uint16_t>(i % 60),
                                              static_cast<uint16_t>(i % 60),
                                              static_cast<uint32_t>(i % 1000) * 1000000u};
            halvik::DB_NUMERIC num{};
            num.precision = 18;
            num.scale = 4;
            num.sign = i % 3 == 0 ? 0 : 1;
            halvik::SetDBNumericMagnitude(num, static_cast<unsigned __int128>(i) * 123457);
            PutField(*FieldDescs()[0], rec.get(), &id, 4, false, false);
            PutField(*FieldDescs()[1], rec.get(), &value, 8, false, false);
            PutField(*FieldDescs()[2], rec.get(), &stamp, sizeof stamp, false, false);
            PutField(*FieldDescs()[3], rec.get(), &num, sizeof num, false, false);
            AppendRecord(rec.get());
        }
    }

protected:
    void DescribeFields() override {
        Describe({{TDataType::dtInt32},
                  {TDataType::dtFloat},
                  {TDataType::dtSQLTimeStamp},
                  {TDataType::dtODBCNumeric, 18, 4}});
    }
};

constexpr SQLLEN TextWidth = 41;

struct TextBuffers {
    std::vector<char> Text = std::vector<char>(4 * Rows * TextWidth);
    std::vector<SQLLEN> Ind = std::vector<SQLLEN>(Rows * 4);

    std::vector<TColumnBinding> Bindings() {
        std::vector<TColumnBinding> bindings(1);
        for (size_t c = 0; c < 4; ++c) {
            bindings.push_back(
                TColumnBinding{SQL_C_CHAR, Text.data() + c * Rows * TextWidth, TextWidth, &Ind[c * Rows]});
        }
        return bindings;
    }
};

void BM_TransferPlanAsText(benchmark::State& state) {
    TextShapeStore store;
    TextBuffers buffers;
    const std::vector<TColumnBinding> bindings = buffers.Bindings();
    halvik::TTransferPlan plan;
    for (auto _ : state) {
        plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
        size_t row = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next, ++row) {
            plan.WriteRow(store, store.ItemRow(item), row, 0);
        }
        benchmark::DoNotOptimize(buffers.Text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}
BENCHMARK(BM_TransferPlanAsText);

void BM_TransferPerCellVariantAsText(benchmark::State& state) {
    TextShapeStore store;
    TextBuffers buffers;
    const std::vector<TColumnBinding> bindings = buffers.Bindings();
    halvik::TVariant value;
    halvik::TTargetValue target;
    for (auto _ : state) {
        size_t row = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next, ++row) {
            uint8_t* rec = store.ItemRow(item);
            for (size_t c = 1; c < bindings.size(); ++c) {
                const TColumnBinding& binding = bindings[c];
                const halvik::TFieldDesc& field = *store.FieldDescs()[c - 1];
                store.GetFieldAsVariant(field, rec, value);
                halvik::ToTarget(value, field.DataType(), field.SubDataType(),
                                 static_cast<int16_t>(field.FScale), binding.CType, target);
                size_t taken = 0;
                halvik::WriteTarget(target, binding.CType,
                                    static_cast<uint8_t*>(binding.Data) + row * TextWidth,
                                    binding.BufferLength, nullptr, binding.Indicator + row, 0, taken);
            }
        }
        benchmark::DoNotOptimize(buffers.Text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}
BENCHMARK(BM_TransferPerCellVariantAsText);

// The rows of the fetch benchmark's table bench_rows (tests/server/tds5/bench.py): INT32 id,
// STRING(40) name, FLOAT value (a short decimal: row / 8), SQL timestamp, numeric(18,4).
class FetchShapeStore : public ShapeStore {
public:
    FetchShapeStore() {
        InitFields();
        Open();
        halvik::TRecBuf rec = AllocRecBuf();
        const std::string suffix = "abcdefghijklmnopqrstuvwxyz0";
        for (size_t i = 0; i < Rows; ++i) {
            InitRecord(rec.get());
            const int32_t id = static_cast<int32_t>(i + 1);
            char name[48];
            const int nameLength =
                std::snprintf(name, sizeof name, "name %07d %s", id, suffix.substr(0, i % 28).c_str());
            const double value = static_cast<double>(i + 1) / 8;
            const size_t seconds = i % 86400;
            const halvik::TSQLTimeStamp stamp{2024,
                                              1,
                                              static_cast<uint16_t>(1 + i / 86400 % 28),
                                              static_cast<uint16_t>(seconds / 3600),
                                              static_cast<uint16_t>(seconds / 60 % 60),
                                              static_cast<uint16_t>(seconds % 60),
                                              static_cast<uint32_t>(i * 3 % 1000) * 1000000u};
            halvik::DB_NUMERIC num{};
            num.precision = 18;
            num.scale = 4;
            const uint64_t units = (static_cast<uint64_t>(i) * 7919) % 1000000000000ull;
            num.sign = i % 5 == 0 && units != 0 ? 0 : 1;
            halvik::SetDBNumericMagnitude(num, units);
            PutField(*FieldDescs()[0], rec.get(), &id, 4, false, false);
            PutField(*FieldDescs()[1], rec.get(), name, static_cast<uint16_t>(nameLength), false, false);
            PutField(*FieldDescs()[2], rec.get(), &value, 8, false, false);
            PutField(*FieldDescs()[3], rec.get(), &stamp, sizeof stamp, false, false);
            PutField(*FieldDescs()[4], rec.get(), &num, sizeof num, false, false);
            AppendRecord(rec.get());
        }
    }

protected:
    void DescribeFields() override {
        Describe({{TDataType::dtInt32},
                  {TDataType::dtString, 40},
                  {TDataType::dtFloat},
                  {TDataType::dtSQLTimeStamp},
                  {TDataType::dtODBCNumeric, 18, 4}});
    }
};

// Every row of the fetch shape through a plan for `cTypes` (one per column, buffers of
// `width` bytes), as a bound fetch or a SQLGetData per column writes it.
void RunFetchShape(benchmark::State& state, const std::vector<int16_t>& cTypes, SQLLEN width) {
    FetchShapeStore store;
    std::vector<uint8_t> cells(cTypes.size() * Rows * static_cast<size_t>(width));
    std::vector<SQLLEN> indicators(cTypes.size() * Rows);
    std::vector<TColumnBinding> bindings(1);
    for (size_t c = 0; c < cTypes.size(); ++c) {
        bindings.push_back(TColumnBinding{cTypes[c], cells.data() + c * Rows * static_cast<size_t>(width),
                                          width, &indicators[c * Rows]});
    }
    halvik::TTransferPlan plan;
    for (auto _ : state) {
        plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
        size_t row = 0;
        for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next, ++row) {
            plan.WriteRow(store, store.ItemRow(item), row, 0);
        }
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}

// bench/fetch.sh's C client: every column as SQL_C_CHAR.
void BM_FetchShapeAsText(benchmark::State& state) {
    RunFetchShape(state, {SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR}, 64);
}
BENCHMARK(BM_FetchShapeAsText);

// The same rows written column by column over one block of records lying one after another, as
// a direct read of 1,000-row arrays writes its bound columns (`WriteRows`): every column as
// SQL_C_CHAR (the varchar's 64-byte buffer takes the text routine here).
void BM_FetchShapeAsTextByColumn(benchmark::State& state) {
    FetchShapeStore store;
    constexpr SQLLEN Width = 64;
    constexpr size_t Columns = 5;
    std::vector<uint8_t> cells(Columns * Rows * static_cast<size_t>(Width));
    std::vector<SQLLEN> indicators(Columns * Rows);
    std::vector<TColumnBinding> bindings(1);
    for (size_t c = 0; c < Columns; ++c) {
        bindings.push_back(TColumnBinding{SQL_C_CHAR, cells.data() + c * Rows * static_cast<size_t>(Width),
                                          Width, &indicators[c * Rows]});
    }
    const auto recordSize = static_cast<size_t>(store.RecordSize());
    std::vector<uint8_t> records;
    records.reserve(Rows * recordSize);
    for (halvik::TItemHeader* item = store.FirstItem(); item != nullptr; item = item->Next) {
        const uint8_t* record = store.ItemRow(item);
        records.insert(records.end(), record, record + recordSize);
    }
    std::vector<uint8_t> redo(Rows);
    halvik::TTransferPlan plan;
    plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
    if (!plan.HasOnlyDirectSteps()) {
        state.SkipWithError("a column without a direct routine");
        return;
    }
    for (auto _ : state) {
        plan.WriteRows(records.data(), recordSize, nullptr, 0, Rows, 0, 0, redo);
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Rows));
}
BENCHMARK(BM_FetchShapeAsTextByColumn);

// pyodbc's SQLGetData C types for the same columns: int, wide text, double, timestamp
// structure, the numeric as wide text.
void BM_FetchShapeAsPyodbcTypes(benchmark::State& state) {
    RunFetchShape(state, {SQL_C_SLONG, SQL_C_WCHAR, SQL_C_DOUBLE, SQL_C_TYPE_TIMESTAMP, SQL_C_WCHAR}, 128);
}
BENCHMARK(BM_FetchShapeAsPyodbcTypes);

}  // namespace
