// Loading 100,000 rows of the benchmark shape (int, varchar(40), float, datetime, numeric(18,4))
// into a table of the test server, three ways:
//   Loader             the ASE bulk loader (TTDS5Loader), batches of 1,000 rows;
//   OursRowByRow       this driver through unixODBC: a prepared INSERT executed once per row;
//   FreeTdsRowByRow    FreeTDS's ODBC driver (TDS 5.0) the same way;
//   FreeTdsArray       FreeTDS with a 1,000-row parameter array (SQL_ATTR_PARAMSET_SIZE);
//   OursArray          this driver with the same parameter array, for comparison.
// Each run empties the table first (not timed) and checks afterwards that the server holds
// every row with its values (count and sums); a run that does not skips with an error.
// Counters: rows/s (wall time, the Python server's pace included), cpu_us_per_row, the client
// process's CPU time per row, and server_cpu_us_per_row, the test server's (a process of its
// own).

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dataaccess/access/CRLoader.h"
#include "dataaccess/access/CRProps.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Loader.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

constexpr int32_t Rows = 100000;
constexpr int32_t BatchRows = 1000;
constexpr char FreeTdsDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
constexpr char CreateTable[] =
    "create table bench_load (id int not null, name varchar(40) not null, value float not null, "
    "ts datetime not null, amount numeric(18,4) not null)";
constexpr char InsertText[] = "insert into bench_load (id, name, value, ts, amount) values (?, ?, ?, ?, ?)";
// 2026-01-01 as days since 1899-12-30.
constexpr double BaseDay = 46023;

// The server's default login: our driver uses the encrypted-password exchange, FreeTDS sends
// the password in the login record.
test::TestServer& Server() {
    static test::TestServer server;
    return server;
}

// The data-access connection that makes and empties the table and checks what arrived; null
// when the server or the connect failed (SetupError says why).
std::string SetupError;
TASEConnection* AdminConnection() {
    static std::unique_ptr<TASEConnection> connection = []() -> std::unique_ptr<TASEConnection> {
        if (!Server().IsRunning()) {
            SetupError = Server().StartError();
            return nullptr;
        }
        try {
            auto c = test::MakeAseConnection(Server());
            c->Connect("");
            c->ExecuteSQL(CreateTable);
            return c;
        } catch (const std::exception& e) {
            SetupError = e.what();
            return nullptr;
        }
    }();
    return connection.get();
}

// Row i's values.
std::string NameOf(int32_t i) { return "name-" + std::to_string(i * 7919 % 1000003); }
double ValueOf(int32_t i) { return i * 0.5; }
double AmountOf(int32_t i) { return i * 1.25; }
int32_t SecondOf(int32_t i) { return i % 86400; }

// What the table must hold after a run: row count and the sums of id, value and amount.
std::string Expected() {
    int64_t ids = 0;
    double values = 0;
    double amounts = 0;
    for (int32_t i = 1; i <= Rows; ++i) {
        ids += i;
        values += ValueOf(i);
        amounts += AmountOf(i);
    }
    char text[128];
    std::snprintf(text, sizeof(text), "%d %lld %.2f %.2f", Rows, static_cast<long long>(ids), values, amounts);
    return text;
}

std::string Arrived() {
    auto rows = test::Query(*AdminConnection(), "select count(*), sum(convert(bigint, id)), sum(value), sum(amount) from bench_load");
    char text[128];
    std::snprintf(text, sizeof(text), "%d %lld %.2f %.2f", rows[0][0].AsInt32(),
                  static_cast<long long>(rows[0][1].AsInt64()), rows[0][2].AsDouble(), rows[0][3].AsDouble());
    return text;
}

// CPU seconds (user and system) the test server's process has used so far; 0 when unknown.
double ServerCpuSeconds() {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(Server().Pid()) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char line[1024] = {};
    const size_t length = std::fread(line, 1, sizeof(line) - 1, file);
    std::fclose(file);
    // Fields 14 and 15 (utime, stime) follow the command name, which closes with the last ')'.
    const char* rest = std::strrchr(line, ')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (length == 0 || rest == nullptr ||
        std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Runs load() once per iteration on an empty table, times it, and checks the table afterwards.
template <class TLoad>
void RunLoads(benchmark::State& state, TLoad load) {
    if (AdminConnection() == nullptr) {
        state.SkipWithError(SetupError.c_str());
        return;
    }
    const std::string expected = Expected();
    double cpu = 0;
    double serverCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        try {
            AdminConnection()->ExecuteSQL("delete from bench_load");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.ResumeTiming();
        const double start = ProcessCpuSeconds();
        const double serverStart = ServerCpuSeconds();
        const std::string error = load();
        cpu += ProcessCpuSeconds() - start;
        serverCpu += ServerCpuSeconds() - serverStart;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.PauseTiming();
        std::string arrived;
        try {
            arrived = Arrived();
        } catch (const std::exception& e) {
            arrived = e.what();
        }
        state.ResumeTiming();
        if (arrived != expected) {
            state.SkipWithError(("the table holds " + arrived + ", expected " + expected).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * Rows);
    const double rows = static_cast<double>(state.iterations()) * Rows;
    state.counters["cpu_us_per_row"] = cpu * 1e6 / rows;
    state.counters["server_cpu_us_per_row"] = serverCpu * 1e6 / rows;
}

void Loader(benchmark::State& state) {
    RunLoads(state, []() -> std::string {
        std::unique_ptr<TCRLoader> loader = AdminConnection()->CreateLoader();
        loader->SetTableName("bench_load");
        // The columns take their types from the table.
        for (const char* name : {"id", "name", "value", "ts", "amount"}) {
            loader->AddColumn(name);
        }
        loader->SetProp(propLoaderBatchSize, BatchRows);
        try {
            loader->Prepare();
            for (int32_t i = 1; i <= Rows; ++i) {
                loader->PutColumnData(0, i, i);
                loader->PutColumnData(1, i, NameOf(i));
                loader->PutColumnData(2, i, ValueOf(i));
                loader->PutColumnData(3, i, TVariant::Date(BaseDay + SecondOf(i) / 86400.0));
                loader->PutColumnData(4, i, AmountOf(i));
            }
            loader->DoLoad();
            loader->Finish();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    });
}
BENCHMARK(Loader)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One ODBC connection through the driver manager; Error says why when it failed.
struct TOdbc {
    SQLHENV Env = nullptr;
    SQLHDBC Dbc = nullptr;
    SQLHSTMT Stmt = nullptr;
    std::string Error;

    explicit TOdbc(const std::string& connectionString) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc);
        std::string text = connectionString;
        if (!SQL_SUCCEEDED(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr,
                                            0, nullptr, SQL_DRIVER_NOPROMPT))) {
            Error = "connect: " + Diagnostic(SQL_HANDLE_DBC, Dbc);
            return;
        }
        SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt);
    }
    ~TOdbc() {
        if (Stmt != nullptr) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            SQLDisconnect(Dbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
    TOdbc(const TOdbc&) = delete;
    TOdbc& operator=(const TOdbc&) = delete;

    static std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof(message), &length))) {
            return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
        }
        return "no diagnostic";
    }
    std::string StatementError(const char* step) const { return std::string(step) + ": " + Diagnostic(SQL_HANDLE_STMT, Stmt); }
};

std::string OursConnection() {
    const test::TestServer& server = Server();
    return "Driver=" + test::DriverLibrary() + ";Server=" + server.Host() + ";Port=" + std::to_string(server.Port()) +
           ";UID=" + server.User() + ";PWD=" + server.Password() + ";";
}

std::string FreeTdsConnection() {
    const test::TestServer& server = Server();
    return std::string("Driver=") + FreeTdsDriver + ";Server=" + server.Host() + ";Port=" +
           std::to_string(server.Port()) + ";TDS_Version=5.0;UID=" + server.User() + ";PWD=" + server.Password() +
           ";ClientCharset=UTF-8;";
}

// Column-wise parameter arrays of `size` rows, bound to the INSERT's five markers.
struct TParamRows {
    explicit TParamRows(size_t size)
        : Ids(size), Names(size * 41), NameLengths(size), Values(size), Stamps(size), Amounts(size * 24),
          AmountLengths(size) {}

    // Row i of the table into position `at`.
    void Fill(size_t at, int32_t i) {
        Ids[at] = i;
        const std::string name = NameOf(i);
        std::snprintf(&Names[at * 41], 41, "%s", name.c_str());
        NameLengths[at] = static_cast<SQLLEN>(name.size());
        Values[at] = ValueOf(i);
        const int32_t second = SecondOf(i);
        Stamps[at] = SQL_TIMESTAMP_STRUCT{2026, 1, 1, static_cast<SQLUSMALLINT>(second / 3600),
                                          static_cast<SQLUSMALLINT>(second / 60 % 60),
                                          static_cast<SQLUSMALLINT>(second % 60), 0};
        AmountLengths[at] = std::snprintf(&Amounts[at * 24], 24, "%.4f", AmountOf(i));
    }

    bool Bind(SQLHSTMT stmt) {
        return SQL_SUCCEEDED(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, Ids.data(), 0,
                                              nullptr)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, Names.data(),
                                              41, NameLengths.data())) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, Values.data(),
                                              0, nullptr)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23,
                                              3, Stamps.data(), 0, nullptr)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 18, 4,
                                              Amounts.data(), 24, AmountLengths.data()));
    }

    std::vector<SQLINTEGER> Ids;
    std::vector<char> Names;
    std::vector<SQLLEN> NameLengths;
    std::vector<double> Values;
    std::vector<SQL_TIMESTAMP_STRUCT> Stamps;
    std::vector<char> Amounts;
    std::vector<SQLLEN> AmountLengths;
};

// A prepared INSERT executed for arrays of `arrayRows` rows (1: once per row).
std::string LoadThroughOdbc(const std::string& connectionString, size_t arrayRows) {
    TOdbc odbc(connectionString);
    if (!odbc.Error.empty()) {
        return odbc.Error;
    }
    TParamRows params(arrayRows);
    std::vector<SQLUSMALLINT> statuses(arrayRows);
    SQLULEN processed = 0;
    if (arrayRows > 1) {
        SQLSetStmtAttr(odbc.Stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
        SQLSetStmtAttr(odbc.Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses.data(), 0);
        SQLSetStmtAttr(odbc.Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    }
    if (!SQL_SUCCEEDED(SQLPrepare(odbc.Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(InsertText)), SQL_NTS))) {
        return odbc.StatementError("prepare");
    }
    if (!params.Bind(odbc.Stmt)) {
        return odbc.StatementError("bind");
    }
    for (int32_t first = 1; first <= Rows; first += static_cast<int32_t>(arrayRows)) {
        const size_t count = std::min<size_t>(arrayRows, static_cast<size_t>(Rows - first + 1));
        for (size_t at = 0; at < count; ++at) {
            params.Fill(at, first + static_cast<int32_t>(at));
        }
        if (arrayRows > 1) {
            SQLSetStmtAttr(odbc.Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(count), 0);
        }
        const SQLRETURN rc = SQLExecute(odbc.Stmt);
        if (!SQL_SUCCEEDED(rc)) {
            return odbc.StatementError("execute");
        }
        if (arrayRows > 1 && processed != count) {
            return "execute: " + std::to_string(processed) + " of " + std::to_string(count) +
                   " parameter rows processed (return code " + std::to_string(rc) + ", status of the last " +
                   std::to_string(processed > 0 ? statuses[processed - 1] : 0) + "; " + odbc.StatementError("diagnostic") + ")";
        }
        SQLFreeStmt(odbc.Stmt, SQL_CLOSE);
    }
    return {};
}

void OursRowByRow(benchmark::State& state) {
    RunLoads(state, [] { return LoadThroughOdbc(OursConnection(), 1); });
}
BENCHMARK(OursRowByRow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void FreeTdsRowByRow(benchmark::State& state) {
    RunLoads(state, [] { return LoadThroughOdbc(FreeTdsConnection(), 1); });
}
BENCHMARK(FreeTdsRowByRow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void FreeTdsArray(benchmark::State& state) {
    RunLoads(state, [] { return LoadThroughOdbc(FreeTdsConnection(), BatchRows); });
}
BENCHMARK(FreeTdsArray)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void OursArray(benchmark::State& state) {
    RunLoads(state, [] { return LoadThroughOdbc(OursConnection(), BatchRows); });
}
BENCHMARK(OursArray)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace halvik
