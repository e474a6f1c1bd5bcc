// Threads that share connections, against the project's TDS 5.0 test server: 64 threads in
// groups of four, each group one connection with two statements, each statement used by a
// thread of its own (A reads 20,000 rows with SQLGetData, B 30,000 rows into bound row arrays,
// both checked row by row), and two threads that call SQLCancel on them at random moments of
// their executes, fetches and closes. Every round ends with the statements freed and the
// connection closed. Run through the unixODBC driver manager (`--mode dm`, its odbcinst.ini
// saying `Threading = 1`, as tools/run-main.sh and the README register the driver: the manager
// serialises only the calls on one statement, and the two statements of a connection still
// run at once) or with the driver's entry points loaded directly (`--mode direct`), so that a
// sanitizer report can only be the driver's. The two statements of a connection are allocated
// by two threads at once.
//
// Fails (exit 1) when a completed select lost or changed a row, when a call fails with anything
// but HY008 (cancelled), when a call gets HY008 that no SQLCancel overlapped (one that began
// after every SQLCancel on its statement so far had returned, and ended before the next one
// began), or when a watchdog finds the run hanging (exit 2). No GoogleTest: its
// assertions are not made for many threads.
//
//   odbc_thread_stress --mode dm|direct --driver LIB --server tds5server.py [--python PY]
//                      [--threads N] [--rounds N] [--budget SECONDS] [--seconds WATCHDOG] [--seed N]
//                      [--cancel on|off] [--free on|off] [--threading 0|1|2|3|unset]
//                      [--work rows|results]
//
// With `--budget S` every group keeps starting rounds until S seconds have passed since the
// start (at least `--rounds` rounds each): a fault that needs thousands of cancels and frees
// gets them in a fixed time on any machine, where a fixed number of rounds gave a fast
// machine two seconds.
//
// With `--work results` each group's connection walks the results of answers instead, on its
// statement A alone (statement B stays idle, and its canceller with it): two-result batches
// (`select id + K from bench_rows where id <= n order by id`, twice, n up to 1,500) read with
// SQLFetch and SQLGetData, the first result sometimes left with rows unread for SQLMoreResults
// to skip; a procedure of three such results; SQLTables and SQLColumns. Every value is checked,
// and a walk's statement is closed after it: a cancel met at a row, at the end of a result or
// between results must leave the close and the next walk exact.
//
// With `--free on` each worker, before each of its selects, runs a select on a statement of its
// own, reads a few rows and frees that statement with the answer pending, while the other
// statement of the connection reads through the background reader.
//
// The manager's run goes without cancels: unixODBC 2.3.11 passes SQLCancel from another thread
// to the driver without taking its own lock, and frees the statement's diagnostic records
// while the cancelled call's thread frees them too (a double free inside libodbc under
// AddressSanitizer, the driver not on either stack; with Threading = 0 in 1 of 22 runs of 64
// threads, with Threading = 1 within seconds; FreeTDS's driver aborts the same way). Cross-
// thread cancels are therefore stressed with the driver loaded directly (docs/ODBC.md).
//
// The selects (`select top N id, name from bench_rows`) are answered by the test server from
// rows it encoded once: through sqlite each row hands Python's interpreter lock over, and 32
// busy sessions made the server, not the driver, set the pace.

#include <dlfcn.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The ASan build's leak check: what the driver manager keeps for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libltdl.so\n";
}

namespace {

// The ODBC functions the run calls: the driver manager's, or the driver's own.
struct TApi {
    decltype(&SQLAllocHandle) AllocHandle = nullptr;
    decltype(&SQLFreeHandle) FreeHandle = nullptr;
    decltype(&SQLSetEnvAttr) SetEnvAttr = nullptr;
    decltype(&SQLSetStmtAttr) SetStmtAttr = nullptr;
    decltype(&SQLDriverConnect) DriverConnect = nullptr;
    decltype(&SQLDisconnect) Disconnect = nullptr;
    decltype(&SQLExecDirect) ExecDirect = nullptr;
    decltype(&SQLFetch) Fetch = nullptr;
    decltype(&SQLGetData) GetData = nullptr;
    decltype(&SQLBindCol) BindCol = nullptr;
    decltype(&SQLFreeStmt) FreeStmt = nullptr;
    decltype(&SQLCancel) Cancel = nullptr;
    decltype(&SQLGetDiagRec) GetDiagRec = nullptr;
    decltype(&SQLMoreResults) MoreResults = nullptr;
    decltype(&SQLTables) Tables = nullptr;
    decltype(&SQLColumns) Columns = nullptr;
};

TApi ManagerApi() {
    TApi api;
    api.AllocHandle = &SQLAllocHandle;
    api.FreeHandle = &SQLFreeHandle;
    api.SetEnvAttr = &SQLSetEnvAttr;
    api.SetStmtAttr = &SQLSetStmtAttr;
    api.DriverConnect = &SQLDriverConnect;
    api.Disconnect = &SQLDisconnect;
    api.ExecDirect = &SQLExecDirect;
    api.Fetch = &SQLFetch;
    api.GetData = &SQLGetData;
    api.BindCol = &SQLBindCol;
    api.FreeStmt = &SQLFreeStmt;
    api.Cancel = &SQLCancel;
    api.GetDiagRec = &SQLGetDiagRec;
    api.MoreResults = &SQLMoreResults;
    api.Tables = &SQLTables;
    api.Columns = &SQLColumns;
    return api;
}

template <class F>
bool Resolve(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(library, name));
    if (target == nullptr) {
        std::fprintf(stderr, "the driver has no %s\n", name);
    }
    return target != nullptr;
}

bool DriverApi(const std::string& path, TApi& api) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    return Resolve(library, "SQLAllocHandle", api.AllocHandle) &&
           Resolve(library, "SQLFreeHandle", api.FreeHandle) &&
           Resolve(library, "SQLSetEnvAttr", api.SetEnvAttr) &&
           Resolve(library, "SQLSetStmtAttr", api.SetStmtAttr) &&
           Resolve(library, "SQLDriverConnect", api.DriverConnect) &&
           Resolve(library, "SQLDisconnect", api.Disconnect) &&
           Resolve(library, "SQLExecDirect", api.ExecDirect) && Resolve(library, "SQLFetch", api.Fetch) &&
           Resolve(library, "SQLGetData", api.GetData) && Resolve(library, "SQLBindCol", api.BindCol) &&
           Resolve(library, "SQLFreeStmt", api.FreeStmt) && Resolve(library, "SQLCancel", api.Cancel) &&
           Resolve(library, "SQLGetDiagRec", api.GetDiagRec) &&
           Resolve(library, "SQLMoreResults", api.MoreResults) && Resolve(library, "SQLTables", api.Tables) &&
           Resolve(library, "SQLColumns", api.Columns);
}

TApi Api;
bool ThroughManager = false;
bool Cancels = true;
bool Frees = false;
std::string Threading = "1";  // the manager's Threading entry for the driver ("unset": none)
std::string ConnectText;
std::atomic<int> Failures{0};
std::atomic<long> SelectsCompleted{0}, SelectsCancelled{0}, CancelCalls{0}, RoundsRun{0};
std::atomic<long> Progress{0};  // grows with every fetched block; the watchdog reads it
std::mutex ReportLock;

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
    std::scoped_lock lock(ReportLock);
    va_list args;
    va_start(args, format);
    std::fputs("FAIL: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    ++Failures;
}

// The SQLCancel calls on one statement, begun and returned. A call on it that ends with HY008
// overlapped one of them exactly when more had begun by its end than had returned by its start.
struct TCancelCalls {
    SQLHSTMT Statement = SQL_NULL_HSTMT;
    std::atomic<long> Begun{0};
    std::atomic<long> Returned{0};
};
// The statement the calling worker reads (null: one no SQLCancel is called on), and the
// SQLCancels on it that had returned when the worker's current call began.
thread_local TCancelCalls* WorkerCancels = nullptr;
thread_local long ReturnedAtCallStart = 0;

// Before each call a worker makes: Check's view of the cancels that came before it.
void CallStarts() {
    if (WorkerCancels != nullptr) {
        ReturnedAtCallStart = WorkerCancels->Returned.load();
    }
}

// The first diagnostic of a handle: its state, and its text in message.
std::string FirstState(SQLSMALLINT type, SQLHANDLE handle, std::string* message = nullptr) {
    SQLCHAR state[6] = {};
    SQLCHAR text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(Api.GetDiagRec(type, handle, 1, state, &native, text, sizeof(text), &length))) {
        return "(none)";
    }
    if (message != nullptr) {
        *message = reinterpret_cast<char*>(text);
    }
    return reinterpret_cast<char*>(state);
}

// How a call ended: fine, cancelled (HY008), or failed (reported).
enum class TOutcome { ocOk, ocCancelled, ocFailed };

TOutcome Check(SQLRETURN rc, SQLHSTMT stmt, const char* what) {
    if (SQL_SUCCEEDED(rc)) {
        return TOutcome::ocOk;
    }
    std::string message;
    const std::string state = FirstState(SQL_HANDLE_STMT, stmt, &message);
    if (rc == SQL_ERROR && state == "HY008") {
        // A cancel reaches the call it came during, never one that began after it returned.
        if (!ThroughManager && (WorkerCancels == nullptr || WorkerCancels->Statement != stmt ||
                                WorkerCancels->Begun.load() <= ReturnedAtCallStart)) {
            Fail("%s got HY008, but no SQLCancel ran during the call", what);
            return TOutcome::ocFailed;
        }
        return TOutcome::ocCancelled;
    }
    // unixODBC closes the cursor in its own state table when SQLCancel succeeds between calls
    // (what ODBC 2 did), and answers the next fetch itself: the driver is not asked.
    if (rc == SQL_ERROR && state == "HY010" && message.rfind("[unixODBC][Driver Manager]", 0) == 0) {
        return TOutcome::ocCancelled;
    }
    // With Threading = 0 unixODBC's SQLCancel clears the statement's records on the cancelling
    // thread while the call it cancelled copies the driver's HY008 into them: the error comes
    // back without a record. Only through the manager; the direct run keeps the check strict.
    if (rc == SQL_ERROR && state == "(none)" && ThroughManager) {
        return TOutcome::ocCancelled;
    }
    Fail("%s returned %d, %s %s", what, static_cast<int>(rc), state.c_str(), message.c_str());
    return TOutcome::ocFailed;
}

// One SQLFetch of a select that has delivered rows so far: true when the select ended, with
// outcome saying how (at its end it must have delivered every one of its `expected` rows).
bool FetchEnds(SQLHSTMT stmt, const char* who, int rows, int expected, TOutcome& outcome) {
    CallStarts();
    const SQLRETURN rc = Api.Fetch(stmt);
    if (rc == SQL_NO_DATA) {
        if (rows != expected) {
            Fail("%s: the select ended after %d of %d rows", who, rows, expected);
            outcome = TOutcome::ocFailed;
        }
        return true;
    }
    outcome = Check(rc, stmt, (std::string(who) + ": SQLFetch").c_str());
    return outcome != TOutcome::ocOk;
}

constexpr int RowsA = 20000;
constexpr int RowsB = 30000;
constexpr SQLULEN ArrayB = 64;

// A: one row a fetch, two columns read with SQLGetData and checked. The rows end early only
// when cancelled.
TOutcome ReadA(SQLHSTMT stmt) {
    CallStarts();
    TOutcome outcome = Check(Api.ExecDirect(stmt, (SQLCHAR*)"select top 20000 id, name from bench_rows", SQL_NTS),
                             stmt, "A: SQLExecDirect");
    int rows = 0;
    while (outcome == TOutcome::ocOk) {
        if (FetchEnds(stmt, "A", rows, RowsA, outcome)) {
            break;
        }
        SQLINTEGER id = 0;
        char name[64] = {};
        SQLLEN idLength = 0, nameLength = 0;
        CallStarts();
        outcome = Check(Api.GetData(stmt, 1, SQL_C_SLONG, &id, 0, &idLength), stmt, "A: SQLGetData(id)");
        if (outcome == TOutcome::ocOk) {
            CallStarts();
            outcome = Check(Api.GetData(stmt, 2, SQL_C_CHAR, name, sizeof(name), &nameLength), stmt,
                            "A: SQLGetData(name)");
        }
        if (outcome != TOutcome::ocOk) {
            break;
        }
        ++rows;
        char expected[32];
        std::snprintf(expected, sizeof(expected), "name %07d ", rows);
        if (id != rows || std::strncmp(name, expected, std::strlen(expected)) != 0) {
            Fail("A: row %d reads id %d, name '%s'", rows, static_cast<int>(id), name);
            outcome = TOutcome::ocFailed;
        }
        if (rows % 1000 == 0) {
            ++Progress;
        }
    }
    return outcome;
}

// B: bound row arrays of two columns, checked.
TOutcome ReadB(SQLHSTMT stmt) {
    SQLINTEGER ids[ArrayB] = {};
    double values[ArrayB] = {};
    SQLLEN idLengths[ArrayB] = {}, valueLengths[ArrayB] = {};
    SQLULEN fetched = 0;
    Api.SetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(ArrayB), 0);
    Api.SetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    Api.BindCol(stmt, 1, SQL_C_SLONG, ids, 0, idLengths);
    Api.BindCol(stmt, 2, SQL_C_DOUBLE, values, 0, valueLengths);
    CallStarts();
    TOutcome outcome = Check(
        Api.ExecDirect(stmt, (SQLCHAR*)"select top 30000 id, value from bench_rows", SQL_NTS), stmt, "B: SQLExecDirect");
    int rows = 0;
    while (outcome == TOutcome::ocOk) {
        if (FetchEnds(stmt, "B", rows, RowsB, outcome)) {
            break;
        }
        for (SQLULEN i = 0; i < fetched && outcome == TOutcome::ocOk; ++i) {
            ++rows;
            if (ids[i] != rows || values[i] != rows / 8.0) {
                Fail("B: row %d reads id %d, value %g", rows, static_cast<int>(ids[i]), values[i]);
                outcome = TOutcome::ocFailed;
            }
        }
        ++Progress;
    }
    Api.FreeStmt(stmt, SQL_UNBIND);
    return outcome;
}

// --work results: calls that move between the results of one answer, every value checked: a
// batch of two selects read with SQLFetch and SQLGetData, a procedure of three selects, and the
// catalog functions SQLTables and SQLColumns. A cancel in the middle of such an answer meets it
// at a row, at the end of a result (its DONE with the more bit) or between results.
constexpr int MaxWalkRows = 1500;
bool Walks = false;

// One result of a walk, whose one int column reads offset + 1, offset + 2, ...: `expected` rows,
// read to the end, or only the first `read` of them (read < expected), the rest left to
// SQLMoreResults.
TOutcome ReadCounted(SQLHSTMT stmt, const char* who, int expected, int offset, int read) {
    TOutcome outcome = TOutcome::ocOk;
    for (int rows = 0; rows < read || read == expected;) {
        if (FetchEnds(stmt, who, rows, expected, outcome)) {
            return outcome;
        }
        SQLINTEGER value = 0;
        SQLLEN length = 0;
        CallStarts();
        outcome = Check(Api.GetData(stmt, 1, SQL_C_SLONG, &value, 0, &length), stmt, who);
        if (outcome != TOutcome::ocOk) {
            return outcome;
        }
        ++rows;
        if (rows > expected || value != rows + offset) {
            Fail("%s: row %d of %d reads %d, expected %d", who, rows, expected, static_cast<int>(value),
                 rows + offset);
            return TOutcome::ocFailed;
        }
        if (rows % 500 == 0) {
            ++Progress;
        }
    }
    return outcome;
}

// SQLMoreResults in a walk: another result must come when `more`, else the answer must end.
TOutcome NextResult(SQLHSTMT stmt, const char* who, bool more) {
    CallStarts();
    const SQLRETURN rc = Api.MoreResults(stmt);
    if (rc == SQL_NO_DATA && !more) {
        return TOutcome::ocOk;
    }
    if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && !more)) {
        Fail("%s: SQLMoreResults returned %d where %s", who, static_cast<int>(rc),
             more ? "a result was to come" : "the answer had ended");
        return TOutcome::ocFailed;
    }
    return Check(rc, stmt, who);
}

// A catalog function's rows: `expected` of them, column `column` reading `name`.
TOutcome ReadCatalog(SQLHSTMT stmt, const char* who, SQLRETURN rc, int expected, SQLUSMALLINT column,
                     const char* name) {
    TOutcome outcome = Check(rc, stmt, who);
    int rows = 0;
    while (outcome == TOutcome::ocOk) {
        if (FetchEnds(stmt, who, rows, expected, outcome)) {
            break;
        }
        char text[128] = {};
        SQLLEN length = 0;
        CallStarts();
        outcome = Check(Api.GetData(stmt, column, SQL_C_CHAR, text, sizeof(text), &length), stmt, who);
        if (outcome == TOutcome::ocOk && (++rows > expected || std::strcmp(text, name) != 0)) {
            Fail("%s: row %d of %d reads '%s', expected '%s'", who, rows, expected, text, name);
            outcome = TOutcome::ocFailed;
        }
    }
    return outcome;
}

// One walk, chosen by seed. How the call that ends it ended: fine, cancelled or failed.
TOutcome Walk(SQLHSTMT stmt, uint32_t seed) {
    std::mt19937 random(seed);
    const auto rows = [&random] { return 1 + static_cast<int>(random() % MaxWalkRows); };
    // All of a result's rows in two walks of three, else a part of them.
    const auto part = [&random](int all) {
        return random() % 3 == 0 ? static_cast<int>(random() % all) : all;
    };
    const auto run = [&](const std::string& text, const char* who) {
        CallStarts();
        return Check(Api.ExecDirect(stmt, (SQLCHAR*)text.c_str(), SQL_NTS), stmt, who);
    };
    switch (random() % 4) {
        case 0:
        case 1: {
            const int n1 = rows(), n2 = rows();
            const int k1 = static_cast<int>(random() % 100000), k2 = static_cast<int>(random() % 100000);
            const std::string text = "select id + " + std::to_string(k1) +
                                     " from bench_rows where id <= " + std::to_string(n1) +
                                     " order by id select id + " + std::to_string(k2) +
                                     " from bench_rows where id <= " + std::to_string(n2) + " order by id";
            TOutcome outcome = run(text, "batch: SQLExecDirect");
            if (outcome == TOutcome::ocOk) {
                outcome = ReadCounted(stmt, "batch, first result", n1, k1, part(n1));
            }
            if (outcome == TOutcome::ocOk) {
                outcome = NextResult(stmt, "batch: SQLMoreResults to the second result", true);
            }
            if (outcome == TOutcome::ocOk) {
                outcome = ReadCounted(stmt, "batch, second result", n2, k2, part(n2));
            }
            if (outcome == TOutcome::ocOk) {
                outcome = NextResult(stmt, "batch: SQLMoreResults after the second result", false);
            }
            return outcome;
        }
        case 2: {
            // stress_results @n, @k: three results, the i-th (from 0) of n + i rows reading k + 10 i on.
            const int n = rows(), k = static_cast<int>(random() % 100000);
            TOutcome outcome = run("exec stress_results " + std::to_string(n) + ", " + std::to_string(k),
                                   "procedure: SQLExecDirect");
            for (int i = 0; i < 3 && outcome == TOutcome::ocOk; ++i) {
                if (i > 0) {
                    outcome = NextResult(stmt, "procedure: SQLMoreResults", true);
                }
                if (outcome == TOutcome::ocOk) {
                    outcome = ReadCounted(stmt, "procedure", n + i, k + 10 * i, part(n + i));
                }
            }
            if (outcome == TOutcome::ocOk) {
                outcome = NextResult(stmt, "procedure: SQLMoreResults after the third result", false);
            }
            return outcome;
        }
        default:
            if (random() % 2 == 0) {
                CallStarts();
                const SQLRETURN rc =
                    Api.Tables(stmt, nullptr, 0, nullptr, 0, (SQLCHAR*)"bench_rows", SQL_NTS, nullptr, 0);
                return ReadCatalog(stmt, "SQLTables", rc, 1, 3, "bench_rows");
            }
            CallStarts();
            const SQLRETURN rc = Api.Columns(stmt, nullptr, 0, nullptr, 0, (SQLCHAR*)"bench_rows", SQL_NTS,
                                             (SQLCHAR*)"id", SQL_NTS);
            return ReadCatalog(stmt, "SQLColumns", rc, 1, 4, "id");
    }
}

struct TGroup {
    int Index = 0;
    SQLHENV Env = SQL_NULL_HENV;
};

// A statement of its own on the worker's connection: a select read for a few rows, then the
// statement freed with its answer pending, while the connection's other statement reads its
// rows on another thread (through the background reader).
void FreeDuringRead(SQLHDBC dbc, uint32_t seed) {
    // No SQLCancel reaches this statement: HY008 on it fails the run.
    SQLHSTMT extra = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_STMT, dbc, &extra))) {
        Fail("no statement handle for the free during a read");
        return;
    }
    const SQLRETURN rc = Api.ExecDirect(extra, (SQLCHAR*)"select top 20000 id, name from bench_rows", SQL_NTS);
    if (Check(rc, extra, "freed: SQLExecDirect") == TOutcome::ocOk) {
        const uint32_t rows = seed % 3000;
        for (uint32_t row = 0; row < rows && SQL_SUCCEEDED(Api.Fetch(extra)); ++row) {
        }
    }
    if (!SQL_SUCCEEDED(Api.FreeHandle(SQL_HANDLE_STMT, extra))) {
        Fail("SQLFreeHandle of a statement with its answer pending failed");
    }
    ++Progress;
}

// One statement's worker: its selects, each closed afterwards; the close may be cancelled too.
// With frees on, a statement of its own is freed during a read between the selects.
void Work(SQLHDBC dbc, SQLHSTMT stmt, bool isA, int selects, uint32_t seed, TCancelCalls& cancels,
          std::atomic<bool>& done) {
    WorkerCancels = &cancels;
    for (int i = 0; i < selects && Failures.load() == 0; ++i) {
        if (Frees) {
            FreeDuringRead(dbc, seed + static_cast<uint32_t>(i) * 7919);
        }
        TOutcome outcome;
        if (Walks) {
            outcome = Walk(stmt, seed + static_cast<uint32_t>(i) * 104729);
        } else {
            outcome = isA ? ReadA(stmt) : ReadB(stmt);
        }
        if (outcome == TOutcome::ocOk) {
            ++SelectsCompleted;
        } else if (outcome == TOutcome::ocCancelled) {
            ++SelectsCancelled;
        }
        CallStarts();
        const SQLRETURN rc = Api.FreeStmt(stmt, SQL_CLOSE);
        if (Check(rc, stmt, isA ? "A: SQLFreeStmt(SQL_CLOSE)" : "B: SQLFreeStmt(SQL_CLOSE)") == TOutcome::ocCancelled) {
            Fail("%s: SQLFreeStmt(SQL_CLOSE) was cancelled", isA ? "A" : "B");
        }
    }
    done.store(true);
}

// Cancels stmt at random moments until its worker is done: in some rounds not at all, so
// that selects also run to their end beside cancelled ones.
void Canceller(SQLHSTMT stmt, uint32_t seed, TCancelCalls& cancels, std::atomic<bool>& done) {
    std::mt19937 random(seed);
    const bool quiet = !Cancels || random() % 3 == 0;
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        if (done.load()) {
            break;
        }
        if (!quiet) {
            ++cancels.Begun;
            const SQLRETURN rc = Api.Cancel(stmt);
            ++cancels.Returned;
            ++CancelCalls;
            if (!SQL_SUCCEEDED(rc)) {
                Fail("SQLCancel returned %d, %s", static_cast<int>(rc), FirstState(SQL_HANDLE_STMT, stmt).c_str());
            }
        }
    }
}

// Rounds are started until this moment (--budget), beyond the rounds asked for.
std::chrono::steady_clock::time_point BudgetEnd;

void RunGroup(TGroup& group, int rounds, uint32_t seed) {
    for (int round = 0; (round < rounds || std::chrono::steady_clock::now() < BudgetEnd) && Failures.load() == 0;
         ++round) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_DBC, group.Env, &dbc))) {
            Fail("group %d: no connection handle", group.Index);
            return;
        }
        const SQLRETURN rc = Api.DriverConnect(dbc, nullptr, (SQLCHAR*)ConnectText.c_str(), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            Fail("group %d: connect returned %d, %s", group.Index, static_cast<int>(rc),
                 FirstState(SQL_HANDLE_DBC, dbc).c_str());
            Api.FreeHandle(SQL_HANDLE_DBC, dbc);
            return;
        }
        // The two statements are allocated by two threads at the same moment, right after the
        // connect left its messages on the connection: with Threading = 0 (or no entry)
        // unixODBC 2.3.11 clears those records in both calls at once, a double free inside
        // libodbc.
        SQLHSTMT a = SQL_NULL_HSTMT, b = SQL_NULL_HSTMT;
        {
            std::atomic<int> arrived{0};
            const auto allocate = [&](SQLHSTMT& stmt) {
                arrived.fetch_add(1);
                while (arrived.load() < 2) {
                }
                if (!SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
                    Fail("group %d: no statement handle", group.Index);
                }
            };
            std::thread first(allocate, std::ref(a));
            std::thread second(allocate, std::ref(b));
            first.join();
            second.join();
        }
        if (a == SQL_NULL_HSTMT || b == SQL_NULL_HSTMT) {
            Api.Disconnect(dbc);
            Api.FreeHandle(SQL_HANDLE_DBC, dbc);
            return;
        }
        std::atomic<bool> doneA{false}, doneB{false};
        TCancelCalls cancelsA, cancelsB;
        cancelsA.Statement = a;
        cancelsB.Statement = b;
        const uint32_t base = seed + static_cast<uint32_t>(group.Index * 1000 + round * 10);
        // A walk's further results hold the connection for its statement (another statement's
        // execution is refused meanwhile): walks run on statement A alone.
        std::thread workerA(Work, dbc, a, true, Walks ? 8 : 2, base + 3, std::ref(cancelsA), std::ref(doneA));
        std::thread workerB(Work, dbc, b, false, Walks ? 0 : 2, base + 4, std::ref(cancelsB),
                            std::ref(doneB));
        std::thread cancelA(Canceller, a, base + 1, std::ref(cancelsA), std::ref(doneA));
        std::thread cancelB(Canceller, b, base + 2, std::ref(cancelsB), std::ref(doneB));
        workerA.join();
        workerB.join();
        cancelA.join();
        cancelB.join();
        Api.FreeHandle(SQL_HANDLE_STMT, a);
        Api.FreeHandle(SQL_HANDLE_STMT, b);
        if (!SQL_SUCCEEDED(Api.Disconnect(dbc))) {
            Fail("group %d: disconnect failed, %s", group.Index, FirstState(SQL_HANDLE_DBC, dbc).c_str());
        }
        Api.FreeHandle(SQL_HANDLE_DBC, dbc);
        ++RoundsRun;
    }
}

// The walks' procedure of three results, made once on a connection of its own.
bool CreateWalkProcedure(SQLHENV env) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    bool made = SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_DBC, env, &dbc)) &&
                SQL_SUCCEEDED(Api.DriverConnect(dbc, nullptr, (SQLCHAR*)ConnectText.c_str(), SQL_NTS, nullptr,
                                                0, nullptr, SQL_DRIVER_NOPROMPT)) &&
                SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
    if (made) {
        const char* text =
            "create proc stress_results @n int, @k int as "
            "select id + @k from bench_rows where id <= @n order by id "
            "select id + @k + 10 from bench_rows where id <= @n + 1 order by id "
            "select id + @k + 20 from bench_rows where id <= @n + 2 order by id";
        made = SQL_SUCCEEDED(Api.ExecDirect(stmt, (SQLCHAR*)text, SQL_NTS));
        if (!made) {
            std::fprintf(stderr, "the walks' procedure was not made: %s\n",
                         FirstState(SQL_HANDLE_STMT, stmt).c_str());
        }
        Api.FreeHandle(SQL_HANDLE_STMT, stmt);
    }
    if (dbc != SQL_NULL_HDBC) {
        Api.Disconnect(dbc);
        Api.FreeHandle(SQL_HANDLE_DBC, dbc);
    }
    return made;
}

// The test server on a free loopback port; its process id, or -1.
pid_t StartServer(const std::string& python, const std::string& script, int& port) {
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(python.c_str(), python.c_str(), script.c_str(), "--port", "0", "--host", "127.0.0.1", "--user", "stress",
              "--password", "stresspw", "--bench-rows", "30000", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    port = 0;
    while (lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr) {
        if (const char* colon = std::strrchr(line, ':'); std::strncmp(line, "listening on", 12) == 0 && colon) {
            port = std::atoi(colon + 1);
            break;
        }
    }
    // The rest of its output is not read: the server writes nothing more to it.
    if (port == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The private unixODBC set-up: the driver registered with the Threading entry asked for.
bool WriteManagerSetup(const std::string& driver) {
    char folder[] = "/tmp/halvik-stress-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return false;
    }
    const std::string inst = std::string(folder) + "/odbcinst.ini";
    FILE* file = std::fopen(inst.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "[HalvikStress]\nDriver = %s\n", driver.c_str());
    if (Threading != "unset") {
        std::fprintf(file, "Threading = %s\n", Threading.c_str());
    }
    std::fclose(file);
    const std::string ini = std::string(folder) + "/odbc.ini";
    file = std::fopen(ini.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    setenv("ODBCSYSINI", folder, 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", ini.c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = "dm", driver, server, python = "/usr/bin/python3", work = "rows";
    int threads = 64, rounds = 2, seconds = 240, budget = 0;
    uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--mode") mode = value;
        else if (key == "--driver") driver = value;
        else if (key == "--server") server = value;
        else if (key == "--python") python = value;
        else if (key == "--threads") threads = std::atoi(value.c_str());
        else if (key == "--rounds") rounds = std::atoi(value.c_str());
        else if (key == "--budget") budget = std::atoi(value.c_str());
        else if (key == "--seconds") seconds = std::atoi(value.c_str());
        else if (key == "--cancel") Cancels = value != "off";
        else if (key == "--free") Frees = value == "on";
        else if (key == "--work")
            work = value;
        else if (key == "--threading") Threading = value;
        else if (key == "--seed") seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    Walks = work == "results";
    if (driver.empty() || server.empty() || (mode != "dm" && mode != "direct") || threads < 4 ||
        (work != "rows" && !Walks)) {
        std::fprintf(stderr, "usage: %s --mode dm|direct --driver LIB --server tds5server.py [--threads N >= 4]\n",
                     argv[0]);
        return 2;
    }
    std::printf("mode %s, %d threads, %d rounds, budget %d s, cancels %s, frees %s, work %s, seed %" PRIu32
                "\n",
                mode.c_str(), threads, rounds, budget, Cancels ? "on" : "off", Frees ? "on" : "off",
                Walks ? "results" : "rows", seed);
    int port = 0;
    const pid_t serverPid = StartServer(python, server, port);
    if (serverPid < 0) {
        std::fprintf(stderr, "the test server did not start\n");
        return 2;
    }
    const std::string keys = "Server=127.0.0.1;Port=" + std::to_string(port) + ";UID=stress;PWD=stresspw";
    bool ready = false;
    if (mode == "dm") {
        ready = WriteManagerSetup(driver);
        Api = ManagerApi();
        ThroughManager = true;
        ConnectText = "DRIVER={HalvikStress};" + keys;
    } else {
        ready = DriverApi(driver, Api);
        ConnectText = keys;
    }
    SQLHENV env = SQL_NULL_HENV;
    if (!ready || !SQL_SUCCEEDED(Api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        std::fprintf(stderr, "no environment\n");
        kill(serverPid, SIGTERM);
        waitpid(serverPid, nullptr, 0);
        return 2;
    }
    Api.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (Walks && !CreateWalkProcedure(env)) {
        Api.FreeHandle(SQL_HANDLE_ENV, env);
        kill(serverPid, SIGTERM);
        waitpid(serverPid, nullptr, 0);
        return 2;
    }

    // The watchdog: the run fails when no block was fetched for a while, or when it runs past
    // its time.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto start = std::chrono::steady_clock::now();
        long last = -1;
        auto lastChange = start;
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto now = std::chrono::steady_clock::now();
            const long progress = Progress.load();
            if (progress != last) {
                last = progress;
                lastChange = now;
            }
            if (now - lastChange > std::chrono::seconds(60) || now - start > std::chrono::seconds(seconds)) {
                std::fprintf(stderr, "FAIL: the run hangs (no progress for %lld s)\n",
                             static_cast<long long>(
                                 std::chrono::duration_cast<std::chrono::seconds>(now - lastChange).count()));
                kill(serverPid, SIGKILL);
                _exit(2);
            }
        }
    });

    const auto start = std::chrono::steady_clock::now();
    BudgetEnd = start + std::chrono::seconds(budget);
    std::vector<TGroup> groups(static_cast<size_t>(threads / 4));
    std::vector<std::thread> running;
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].Index = static_cast<int>(i);
        groups[i].Env = env;
        running.emplace_back(RunGroup, std::ref(groups[i]), rounds, seed);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    finished.store(true);
    watchdog.join();
    Api.FreeHandle(SQL_HANDLE_ENV, env);
    kill(serverPid, SIGTERM);
    waitpid(serverPid, nullptr, 0);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld selects read to their end, %ld cancelled, %ld SQLCancel calls, %ld rounds, %.1f s\n",
                SelectsCompleted.load(), SelectsCancelled.load(), CancelCalls.load(), RoundsRun.load(), elapsed);
    if (Failures.load() != 0) {
        return 1;
    }
    if (SelectsCompleted.load() == 0) {
        std::fprintf(stderr, "FAIL: no select ran to its end\n");
        return 1;
    }
    return 0;
}
