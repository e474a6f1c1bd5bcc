// The statement fetch path: SQLFetch of rowsets of 1,000 rows into column-wise bound arrays
// (int, varchar(40), float, datetime, numeric) from the test server's benchmark table, the
// driver called in-process. The peer in the same run reads the same result through the ASE
// record set alone (rows into the store, no conversion to application buffers), so the
// ratio is the cost the ODBC layer adds. StatementFetchPath compares, per rowset size, the
// fetch as it is (direct fetch where the rowset and bindings allow it) with the store path
// (bookmarks on, every row through the store and the transfer plan).
// Also SQLFetch of one row at a time and SQLGetData of each column: every column as SQL_C_CHAR
// (bench/fetch.sh's getdata variant), and with pyodbc's C types (int, wide text, double,
// timestamp structure, the numeric as wide text): a call per cell through the frame.
// KeysetScroll scrolls a copy of the table with a primary key in rowsets of 100, as a static
// cursor (arg 0) and as a keyset-driven one (arg 1: the keys read at execution, the rows by one
// data statement per rowset).
// MergeDataRows is the keyset cursor's merge alone: the rows of one data statement of 100 or
// 5,000 rows (read once) merged into the cursor's rows again and again, with the time and the
// allocations per row; the peer in the same run merges through variants, as the merge did
// before its typed copy.

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/AllocationCounter.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/access/CRSmartFetch.h"
#include "dataaccess/access/DASQLGenerator.h"
#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tds/ASEConnection.h"
#include "tds/ASESQLGenerator.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

constexpr int Rows = 100000;
constexpr SQLULEN Rowset = 1000;
constexpr char ShapeQuery[] = "select id, name, value, ts, amount from bench_rows";

bool ExecuteShape(SQLHSTMT stmt) {
    return SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(ShapeQuery)), SQL_NTS));
}

test::TestServer& Server() {
    static test::TestServer server([] {
        test::TestServerOptions options;
        options.Auth = "plain";
        options.Password = "";
        options.ExtraArgs = {"--bench-rows", std::to_string(Rows)};
        return options;
    }());
    return server;
}

// A statement on a connection to the test server, freed with the object; Stmt is null when
// the server or the connect failed (Error says why).
struct TConnectedStatement {
    SQLHENV Env = nullptr;
    SQLHDBC Dbc = nullptr;
    SQLHSTMT Stmt = nullptr;
    std::string Error;

    TConnectedStatement() {
        test::TestServer& server = Server();
        if (!server.IsRunning()) {
            Error = server.StartError();
            return;
        }
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc);
        std::string text = "Server=" + server.Host() + ";Port=" + std::to_string(server.Port()) +
                           ";UID=" + server.User() + ";PWD=;";
        if (!SQL_SUCCEEDED(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            Error = "connect failed";
            return;
        }
        SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt);
    }
    ~TConnectedStatement() {
        if (Stmt != nullptr) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            SQLDisconnect(Dbc);
        }
        if (Dbc != nullptr) {
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        }
        if (Env != nullptr) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
        }
    }
    TConnectedStatement(const TConnectedStatement&) = delete;
    TConnectedStatement& operator=(const TConnectedStatement&) = delete;
};

// Column-wise buffers for a rowset of the benchmark shape (id, name, value, ts, amount), bound
// to a statement.
struct TBoundShape {
    explicit TBoundShape(size_t rowset)
        : Rowset(rowset), Ids(rowset), Names(rowset * 41), Values(rowset), Stamps(rowset), Amounts(rowset * 32),
          Ind(rowset * 5) {}
    void Bind(SQLHSTMT stmt) {
        SQLBindCol(stmt, 1, SQL_C_SLONG, Ids.data(), 0, &Ind[0]);
        SQLBindCol(stmt, 2, SQL_C_CHAR, Names.data(), 41, &Ind[Rowset]);
        SQLBindCol(stmt, 3, SQL_C_DOUBLE, Values.data(), 0, &Ind[2 * Rowset]);
        SQLBindCol(stmt, 4, SQL_C_TYPE_TIMESTAMP, Stamps.data(), 0, &Ind[3 * Rowset]);
        SQLBindCol(stmt, 5, SQL_C_CHAR, Amounts.data(), 32, &Ind[4 * Rowset]);
    }
    size_t Rowset;
    std::vector<SQLINTEGER> Ids;
    std::vector<char> Names;
    std::vector<double> Values;
    std::vector<SQL_TIMESTAMP_STRUCT> Stamps;
    std::vector<char> Amounts;
    std::vector<SQLLEN> Ind;
};

// Args (StatementFetchPath): rows per rowset, 1 for the store path.
void FetchBound(benchmark::State& state, SQLULEN rowset, bool storePath) {
    TConnectedStatement connected;
    if (connected.Stmt == nullptr) {
        state.SkipWithError(connected.Error.c_str());
        return;
    }
    SQLHSTMT stmt = connected.Stmt;
    TBoundShape bound(rowset);
    SQLSetStmtAttr(stmt, SQL_ATTR_USE_BOOKMARKS,
                   reinterpret_cast<SQLPOINTER>(storePath ? SQL_UB_VARIABLE : SQL_UB_OFF), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0);
    bound.Bind(stmt);
    int64_t rows = 0;
    for (auto _ : state) {
        if (!ExecuteShape(stmt)) {
            state.SkipWithError("the query failed");
            return;
        }
        SQLULEN fetched = 0;
        SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            rows += static_cast<int64_t>(fetched);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    if (rows != static_cast<int64_t>(state.iterations()) * Rows) {
        state.SkipWithError("not every row was fetched");
    }
    state.SetItemsProcessed(rows);
}

// One row per SQLFetch, then SQLGetData of each column into a buffer of 4096 bytes (pyodbc's).
// Arg 0: every column as SQL_C_CHAR; arg 1: pyodbc's C types.
void StatementGetData(benchmark::State& state) {
    TConnectedStatement connected;
    if (connected.Stmt == nullptr) {
        state.SkipWithError(connected.Error.c_str());
        return;
    }
    SQLHSTMT stmt = connected.Stmt;
    const std::vector<SQLSMALLINT> cTypes =
        state.range(0) == 0
            ? std::vector<SQLSMALLINT>{SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR}
            : std::vector<SQLSMALLINT>{SQL_C_SLONG, SQL_C_WCHAR, SQL_C_DOUBLE, SQL_C_TYPE_TIMESTAMP,
                                       SQL_C_WCHAR};
    std::vector<uint8_t> buffer(4096);
    int64_t rows = 0;
    bool failed = false;
    for (auto _ : state) {
        if (!ExecuteShape(stmt)) {
            state.SkipWithError("the query failed");
            return;
        }
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            for (size_t c = 0; c < cTypes.size(); ++c) {
                SQLLEN length = 0;
                failed |= !SQL_SUCCEEDED(SQLGetData(stmt, static_cast<SQLUSMALLINT>(c + 1), cTypes[c],
                                                    buffer.data(), static_cast<SQLLEN>(buffer.size()), &length));
                benchmark::DoNotOptimize(length);
            }
            ++rows;
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    if (failed) {
        state.SkipWithError("a value could not be read");
    } else if (rows != static_cast<int64_t>(state.iterations()) * Rows) {
        state.SkipWithError("not every row was fetched");
    }
    state.SetItemsProcessed(rows);
}

void StatementFetch(benchmark::State& state) {
    FetchBound(state, Rowset, false);
}

void StatementFetchPath(benchmark::State& state) {
    FetchBound(state, static_cast<SQLULEN>(state.range(0)), state.range(1) != 0);
}

// A data-access connection to the test server, with the settings the driver's connections use.
void ConnectDirect(TASEConnection& connection, test::TestServer& server) {
    connection.SetProp(propDirect, true);
    connection.SetProp(propServer, server.Host());
    connection.SetProp(propPort, static_cast<int32_t>(server.Port()));
    connection.SetProp(propUsername, server.User());
    connection.SetProp(propPassword, std::string());
    connection.SetProp(propNumericAsFullBCD, true);
    connection.Connect("");
}

void RecordSetFetch(benchmark::State& state) {
    test::TestServer& server = Server();
    if (!server.IsRunning()) {
        state.SkipWithError(server.StartError().c_str());
        return;
    }
    TASEConnection connection;
    ConnectDirect(connection, server);
    std::unique_ptr<TCRRecordSet> recordSet = connection.CreateRecordSet();
    recordSet->SetProp(propFetchAll, false);
    recordSet->SetProp(propUniDirectional, true);
    recordSet->SetSQL(ShapeQuery);
    int64_t rows = 0;
    for (auto _ : state) {
        recordSet->Open();
        TRecBuf buffer = recordSet->AllocRecBuf();
        recordSet->SetToBegin();
        for (;;) {
            recordSet->GetNextRecord(buffer.get());
            if (recordSet->GetEOF()) {
                break;
            }
            ++rows;
        }
        recordSet->Close();
    }
    state.SetItemsProcessed(rows);
}

// The keyed copy of the benchmark table, made once per process.
bool MakeKeyedCopy(SQLHSTMT stmt) {
    static const bool made = [stmt] {
        const auto run = [stmt](const char* sql) {
            const bool ok = SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS));
            SQLFreeStmt(stmt, SQL_CLOSE);
            return ok;
        };
        return run("create table bench_keyed (id int primary key, name varchar(40), value float, ts datetime, "
                   "amount numeric(18,4))") &&
               run("insert into bench_keyed select id, name, value, ts, amount from bench_rows");
    }();
    return made;
}

void KeysetScroll(benchmark::State& state) {
    constexpr SQLULEN rowset = 100;
    TConnectedStatement connected;
    if (connected.Stmt == nullptr) {
        state.SkipWithError(connected.Error.c_str());
        return;
    }
    SQLHSTMT stmt = connected.Stmt;
    if (!MakeKeyedCopy(stmt)) {
        state.SkipWithError("the keyed copy of the table could not be made");
        return;
    }
    const SQLULEN cursor = state.range(0) == 0 ? SQL_CURSOR_STATIC : SQL_CURSOR_KEYSET_DRIVEN;
    SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0);
    TBoundShape bound(rowset);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0);
    bound.Bind(stmt);
    const char* query = "select id, name, value, ts, amount from bench_keyed order by id";
    int64_t rows = 0;
    for (auto _ : state) {
        const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query)), SQL_NTS);
        if (rc != SQL_SUCCESS) {
            state.SkipWithError("the query failed or changed the cursor type");
            return;
        }
        SQLULEN fetched = 0;
        SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        while (SQL_SUCCEEDED(SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0))) {
            rows += static_cast<int64_t>(fetched);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    if (rows != static_cast<int64_t>(state.iterations()) * Rows) {
        state.SkipWithError("not every row was fetched");
    }
    state.SetItemsProcessed(rows);
}

// The merge as it was before the typed copy, the peer in the same run: each row's key as text
// through a variant into a hash map of strings, every value through a variant.
void MergeThroughVariants(TCRRecordSet& store, const std::vector<TItemHeader*>& items, TCRRecordSet& dataRows) {
    const auto keyText = [](TCRRecordSet& rs, uint8_t* row, TVariant& value) {
        rs.GetFieldAsVariant(*rs.FieldDescs()[0], row, value);
        return value.IsEmptyOrNull() ? std::string(1, '\0') : '\1' + value.AsString() + '\2';
    };
    std::unordered_map<std::string, std::vector<TItemHeader*>> found;
    TRecBuf dataRow = dataRows.AllocRecBuf();
    TVariant value;
    dataRows.SetToBegin();
    while (true) {
        dataRows.GetNextRecord(dataRow.get());
        if (dataRows.GetEOF()) {
            break;
        }
        found[keyText(dataRows, dataRow.get(), value)].push_back(dataRows.CurrentItem());
    }
    const TFieldDescs& fields = store.FieldDescs();
    for (TItemHeader* item : items) {
        store.GotoItem(item);
        TRecBuf row = store.AllocRecBuf();
        store.GetRecord(row.get());
        const auto match = found.find(keyText(store, row.get(), value));
        if (match == found.end() || match->second.empty()) {
            continue;
        }
        dataRows.GotoItem(match->second.front());
        match->second.erase(match->second.begin());
        dataRows.GetRecord(dataRow.get());
        for (size_t f = 0; f < fields.Count(); ++f) {
            dataRows.GetFieldAsVariant(*dataRows.FieldDescs()[f], dataRow.get(), value);
            store.PutFieldAsVariant(*fields[f], row.get(), value.IsEmptyOrNull() ? TVariant::Null() : value);
        }
        store.UpdateRecord(row.get());
    }
}

// arg 0: rows per data statement; arg 1: 0 the merge, 1 its peer through variants.
void MergeDataRows(benchmark::State& state) {
    constexpr int keys = 5000;
    const bool throughVariants = state.range(1) == 1;
    const auto rows = static_cast<size_t>(state.range(0));
    TConnectedStatement connected;
    if (connected.Stmt == nullptr) {
        state.SkipWithError(connected.Error.c_str());
        return;
    }
    if (!MakeKeyedCopy(connected.Stmt)) {
        state.SkipWithError("the keyed copy of the table could not be made");
        return;
    }
    test::TestServer& server = Server();
    TASEConnection connection;
    ConnectDirect(connection, server);
    const std::string columns = "select id, name, value, ts, amount from bench_keyed where id <= ";
    const std::string query = columns + std::to_string(keys) + " order by id";
    std::unique_ptr<TCRRecordSet> recordSet = connection.CreateRecordSet();
    recordSet->SetProp(propKeyFields, std::string("id"));
    TCustomASESQLGenerator generator(std::make_unique<TQuerySQLService>(query));
    generator.SetRecordSet(recordSet.get());
    TCRSmartFetch smartFetch(*recordSet, generator, connection);
    if (!smartFetch.Open(query) || smartFetch.RowCount() != static_cast<size_t>(keys)) {
        state.SkipWithError("the keyset could not be read");
        return;
    }
    // What one data statement over the first rows returns, read once.
    std::unique_ptr<TCRRecordSet> dataRows = connection.CreateRecordSet();
    dataRows->SetProp(propUniDirectional, false);
    dataRows->SetProp(propFetchAll, true);
    dataRows->SetSQL(columns + std::to_string(rows) + " order by id");
    dataRows->Open();
    std::vector<size_t> range(rows);
    std::iota(range.begin(), range.end(), size_t{0});
    smartFetch.MergeDataRows(*dataRows, range);  // the plan's and the table's vectors take their size
    std::vector<TItemHeader*> items;
    for (size_t r = 0; r < rows; ++r) {
        items.push_back(smartFetch.Item(r));
    }
    const uint64_t before = halvik::bench::AllocationCount();
    for (auto _ : state) {
        smartFetch.Release(0, rows);
        if (throughVariants) {
            MergeThroughVariants(*recordSet, items, *dataRows);
        } else {
            smartFetch.MergeDataRows(*dataRows, range);
        }
    }
    const auto merged = static_cast<double>(state.iterations()) * static_cast<double>(rows);
    state.counters["allocs_per_row"] = static_cast<double>(halvik::bench::AllocationCount() - before) / merged;
    state.counters["per_row"] = benchmark::Counter(merged, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // (the peer leaves the statuses alone: they are the merge's own)
    const bool exact = smartFetch.Status(rows - 1) == TFetchedStatus::fsFetched &&
                       (rows == smartFetch.RowCount() || smartFetch.Status(rows) == TFetchedStatus::fsNotFetched);
    if (!throughVariants && !exact) {
        state.SkipWithError("the merge did not fetch exactly the range");
    }
    state.SetItemsProcessed(static_cast<int64_t>(merged));
    dataRows->Close();
    recordSet->Close();
}

BENCHMARK(StatementFetch)->Unit(benchmark::kMillisecond);
BENCHMARK(KeysetScroll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StatementFetchPath)
    ->ArgsProduct({{1, 2, 4, 8, 16, 64, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StatementGetData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordSetFetch)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeDataRows)->ArgsProduct({{100, 5000}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvik
