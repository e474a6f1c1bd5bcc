// The time limits an application sets, measured through the unixODBC driver manager: the
// login time-out as a deadline for the whole connect (peers that never answer, stall after a
// packet header, or trickle a byte every half second), also for the statements the driver
// runs after the login; the query time-out while the first answer is awaited, while rows
// are read and while a server floods the connection with DONE tokens; the connection
// time-out kept apart from the login time-out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Describe(const std::vector<TDiagRecord>& records) {
    std::string text;
    for (const TDiagRecord& record : records) {
        text += record.State + " " + record.Text + "; ";
    }
    return text;
}

// A loopback peer written in Python (standard library only), one mode per run:
//   silent           accepts and never sends a byte;
//   header           answers the login with a packet header that promises 512 bytes, then stalls;
//   trickle          answers the login with one byte every 0.5 s;
//   forward PORT     forwards both ways to the server on PORT until the client's first
//                    statement after the login (the driver's set-up), which it swallows with
//                    everything after it;
//   cut PORT WHERE N [WORD]
//                    forwards both ways to the server on PORT; of the answer to the first
//                    request naming WORD (bench_rows by default, any case) it forwards N whole
//                    packets and then, by WHERE,
//                    nothing more (boundary), 3 bytes of the next header (header) or its header
//                    and 100 bytes of its body (body); from then on it swallows everything
//                    both ways (an attention is never acknowledged).
// Every mode ends by itself after 60 s; the destructor ends it sooner.
constexpr const char* kPeerScript = R"PY(
import socket, sys, threading, time
mode = sys.argv[1]
end = time.monotonic() + 60
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(0.2)
print(listener.getsockname()[1], flush=True)

def drain(conn):
    conn.settimeout(0.2)
    while time.monotonic() < end:
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            pass

class Swallow:
    """Passes the bytes on until the driver's set-up statement, then nothing more."""
    def __init__(self):
        self.stopped = False

    def __call__(self, data):
        if b"textsize" in data.lower():
            self.stopped = True
        return b"" if self.stopped else data

class Cut:
    def __init__(self, where, packets, word):
        self.where, self.packets, self.word = where, packets, word
        self.armed = False   # the request naming bench_rows went out
        self.done = False    # the cut was made: nothing more moves
        self.pending = b""   # bytes of the answer not yet forwarded

    def to_server(self, data):
        if self.word in data.lower():
            self.armed = True
        return b"" if self.done else data

    def to_client(self, data):
        if self.done or not self.armed:
            return b"" if self.done else data
        self.pending += data
        out = b""
        while len(self.pending) >= 8:
            length = int.from_bytes(self.pending[2:4], "big")
            if self.packets == 0:
                if self.where == "header":
                    out += self.pending[:3]
                elif self.where == "body" and len(self.pending) >= 108:
                    out += self.pending[:108]
                elif self.where == "body":
                    return out
                self.done = True
                return out
            if len(self.pending) < length:
                break
            out += self.pending[:length]
            self.pending = self.pending[length:]
            self.packets -= 1
        return out

def pump(source, target, filt):
    source.settimeout(0.2)
    while time.monotonic() < end:
        try:
            data = source.recv(65536)
        except socket.timeout:
            continue
        if not data:
            return
        data = filt(data)
        if data:
            target.sendall(data)

def serve(conn):
    try:
        if mode == "silent":
            drain(conn)
        elif mode == "header":
            conn.recv(65536)
            conn.sendall(bytes([4, 0, 2, 0, 0, 0, 0, 0]))
            drain(conn)
        elif mode == "trickle":
            conn.recv(65536)
            data = bytes([4, 0, 2, 0, 0, 0, 0, 0]) + bytes(504)
            for i in range(len(data)):
                if time.monotonic() > end:
                    break
                conn.sendall(data[i:i + 1])
                time.sleep(0.5)
        elif mode == "forward":
            upstream = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
            threading.Thread(target=pump, args=(upstream, conn, lambda data: data), daemon=True).start()
            pump(conn, upstream, Swallow())
        elif mode == "cut":
            upstream = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
            cut = Cut(sys.argv[3], int(sys.argv[4]), (sys.argv[5] if len(sys.argv) > 5 else "bench_rows").encode())
            threading.Thread(target=pump, args=(upstream, conn, cut.to_client), daemon=True).start()
            pump(conn, upstream, cut.to_server)
    except OSError:
        pass

while time.monotonic() < end:
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

class TTimeLimitPeer {
public:
    explicit TTimeLimitPeer(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        // Spawned, not forked by hand: a child forked from this threaded process could hang in
        // the allocator (another thread held its lock at the fork) before it reached exec.
        std::vector<std::string> all = {Python, "-c", kPeerScript};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&FPid, Python, &actions, nullptr, argv.data(), environ) != 0) {
            FPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // The port line. The limit only guards against a peer that never starts.
        std::string line;
        const auto until = Clock::now() + std::chrono::seconds(60);
        pollfd fd{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && Clock::now() < until) {
            if (poll(&fd, 1, 200) <= 0) {
                continue;
            }
            char buffer[64];
            const ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        FPort = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~TTimeLimitPeer() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    TTimeLimitPeer(const TTimeLimitPeer&) = delete;
    TTimeLimitPeer& operator=(const TTimeLimitPeer&) = delete;

    uint16_t Port() const { return FPort; }

private:
    pid_t FPid = -1;
    uint16_t FPort = 0;
};

constexpr const char* kPassword = "halvik-pw";

// Ends the run when a test outlives its bound, so that a hang shows as a failure with the
// test's name instead of a run that never ends.
class TWatchdog {
public:
    explicit TWatchdog(std::chrono::seconds bound) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        FName = info != nullptr ? info->name() : "?";
        FThread = std::thread([this, bound] {
            std::unique_lock lock(FLock);
            if (!FDone.wait_for(lock, bound, [this] { return FStopped; })) {
                std::fprintf(stderr, "[ watchdog ] %s ran past %lld s\n", FName.c_str(),
                             static_cast<long long>(bound.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~TWatchdog() {
        {
            std::scoped_lock lock(FLock);
            FStopped = true;
        }
        FDone.notify_all();
        FThread.join();
    }
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

private:
    std::string FName;
    std::mutex FLock;
    std::condition_variable FDone;
    bool FStopped = false;
    std::thread FThread;
};

// ROWFMT of one int column "a", then a row of `value`.
std::string TimeLimitRow(int value) {
    char text[16];
    std::snprintf(text, sizeof(text), " d1 %02x000000", value & 0xFF);
    return text;
}

// Answers that go silent or never end: none of them acknowledges an attention in time.
std::string StallingScript() {
    std::string script =
        "rule ^LANGUAGE select a from t_no_first_byte$\n"
        "  delay 30000\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00 d1 01000000 fd 1000 0000 01000000\n"
        "end\n"
        "rule ^LANGUAGE select a from t_stall_mid_rows$\n"
        "  times always\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00";
    for (int i = 0; i < 300; ++i) {
        script += TimeLimitRow(i);
    }
    script +=
        "\n  delay 30000\n"
        "  tokens d1 2c010000 fd 1000 0000 2d010000\n"
        "end\n"
        "rule ^LANGUAGE select a from t_endless_more$\n";
    // A DONE with the MORE bit every 10 ms, for longer than the time-out and its grace.
    for (int i = 0; i < 1500; ++i) {
        script += "  tokens fd 0100 0000 00000000\n  delay 10\n";
    }
    script += "  tokens fd 0000 0000 00000000\nend\n";
    // A batch whose second result never comes: the first ends with a DONE carrying MORE.
    script +=
        "rule ^LANGUAGE select a from t_first select a from t_second_stalls$\n"
        "  times always\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00" + TimeLimitRow(7) + " fd 1100 0000 01000000\n"
        "  delay 30000\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00" + TimeLimitRow(8) + " fd 1000 0000 01000000\n"
        "end\n";
    return script;
}

// The test server with the stalling answers (and `more` of them) and further arguments.
TestServerOptions StallingServer(const std::string& more = "", std::vector<std::string> args = {}) {
    TestServerOptions options;
    options.Password = kPassword;
    options.Script = StallingScript() + more;
    options.ExtraArgs = std::move(args);
    return options;
}

class TimeLimits : public test::ServerSuite<TimeLimits> {
public:
    static test::TestServerOptions SuiteOptions() { return StallingServer(); }

    // One driver set-up for the whole suite: unixODBC may read its odbcinst.ini again from
    // where it first found it at any later connect, so the folder outlives every test.
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        Setup = std::make_unique<TOdbcTestEnv>();
        // A connection held for the whole suite keeps the driver loaded, so that a timed
        // connect measures the driver's own deadline, not the driver manager loading the
        // library (most of a second for a sanitizer build on a loaded machine).
        if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &KeptEnv) == SQL_SUCCESS &&
            SQLSetEnvAttr(KeptEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) ==
                SQL_SUCCESS &&
            SQLAllocHandle(SQL_HANDLE_DBC, KeptEnv, &KeptDbc) == SQL_SUCCESS) {
            std::string in = StringFor(Server->Port());
            SQLDriverConnect(KeptDbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
        }
    }
    static void TearDownTestSuite() {
        if (KeptDbc != SQL_NULL_HDBC) {
            SQLDisconnect(KeptDbc);
            SQLFreeHandle(SQL_HANDLE_DBC, KeptDbc);
            KeptDbc = SQL_NULL_HDBC;
        }
        if (KeptEnv != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, KeptEnv);
            KeptEnv = SQL_NULL_HENV;
        }
        Setup.reset();
        ServerSuite::TearDownTestSuite();
    }

protected:
    void SetUp() override {
        FWatchdog = std::make_unique<TWatchdog>(std::chrono::seconds(120));
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    }
    void TearDown() override {
        if (FStmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
        }
        if (FDbc != SQL_NULL_HDBC) {
            SQLDisconnect(FDbc);
            SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
        }
        SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
        FWatchdog.reset();
    }

    static std::string StringFor(uint16_t port, const std::string& extra = "") {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=127.0.0.1;Port=" +
               std::to_string(port) + ";UID=" + Server->User() + ";PWD=" + kPassword + ";" + extra;
    }
    // SQLDriverConnect, timed.
    SQLRETURN TimedConnect(const std::string& text, Clock::duration& waited) {
        std::string in = text;
        const auto start = Clock::now();
        const SQLRETURN rc = SQLDriverConnect(FDbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        waited = Clock::now() - start;
        return rc;
    }
    // A connect that failed at a login time-out of `seconds`: within it and two seconds more
    // (room for a loaded machine), 08001 naming the expired time-out.
    void ExpectLoginTimedOut(const std::string& what, Clock::duration waited, int seconds) {
        std::printf("[ measured ] %s: %lld ms\n", what.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(waited).count()));
        EXPECT_GE(waited, milliseconds(seconds * 1000 - 100));
        EXPECT_LT(waited, milliseconds(seconds * 1000 + 2000));
        const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_DBC, FDbc);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "08001") << Describe(records);
        EXPECT_NE(records[0].Text.find("Login timeout expired"), std::string::npos) << Describe(records);
    }
    void ConnectToServer() {
        Clock::duration waited{};
        const SQLRETURN rc = TimedConnect(StringFor(Server->Port()), waited);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Describe(DiagRecords(SQL_HANDLE_DBC, FDbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
    }

    static inline std::unique_ptr<TOdbcTestEnv> Setup;
    static inline SQLHENV KeptEnv = SQL_NULL_HENV;
    static inline SQLHDBC KeptDbc = SQL_NULL_HDBC;
    std::unique_ptr<TWatchdog> FWatchdog;
    SQLHENV FEnv = SQL_NULL_HENV;
    SQLHDBC FDbc = SQL_NULL_HDBC;
    SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// Each stalling peer ends the connect at the login time-out (2 s), not later: 08001 naming
// the expired login time-out.
TEST_F(TimeLimits, LoginTimeOutIsADeadlineForTheWholeConnect) {
    for (const char* mode : {"silent", "header", "trickle"}) {
        SCOPED_TRACE(mode);
        TTimeLimitPeer peer({mode});
        ASSERT_NE(peer.Port(), 0);
        Clock::duration waited{};
        EXPECT_EQ(TimedConnect(StringFor(peer.Port(), "Connection Timeout=2"), waited), SQL_ERROR);
        ExpectLoginTimedOut(std::string("login stall '") + mode + "'", waited, 2);
    }
}

// The statements the driver runs after the login answer (options, database, isolation) run
// under the login time-out: a peer that stops forwarding then ends the connect at it.
TEST_F(TimeLimits, SetUpStatementsAfterTheLoginRunUnderTheLoginTimeOut) {
    TTimeLimitPeer peer({"forward", std::to_string(Server->Port())});
    ASSERT_NE(peer.Port(), 0);
    Clock::duration waited{};
    EXPECT_EQ(TimedConnect(StringFor(peer.Port(), "Connection Timeout=3"), waited), SQL_ERROR);
    ExpectLoginTimedOut("set-up statements stalled", waited, 3);
    // The same path through a server that answers logs in.
    ConnectToServer();
}

// SQL_ATTR_CONNECTION_TIMEOUT is stored and read back apart from SQL_ATTR_LOGIN_TIMEOUT; 0
// there leaves a login time-out of 3 s in force.
TEST_F(TimeLimits, ConnectionTimeOutIsKeptApartFromTheLoginTimeOut) {
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0),
              SQL_SUCCESS);
    TTimeLimitPeer silent({"silent"});
    ASSERT_NE(silent.Port(), 0);
    Clock::duration waited{};
    // No time-out in the string: the attribute is the login's.
    EXPECT_EQ(TimedConnect(StringFor(silent.Port()), waited), SQL_ERROR);
    ExpectLoginTimedOut("login time-out 3, connection time-out 0", waited, 3);

    // Connected (the driver manager answers for an unconnected handle itself), each reads
    // back what was set, and a change of one leaves the other.
    ConnectToServer();
    SQLUINTEGER login = 0;
    SQLUINTEGER connection = 99;
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, &login, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_TIMEOUT, &connection, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(login, 3u);
    EXPECT_EQ(connection, 0u);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(7), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_TIMEOUT, &connection, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, &login, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(connection, 7u);
    EXPECT_EQ(login, 3u);
}

// A query time-out of 1 s ends each stalled or endless answer with HYT00 within the time-out and
// a second: before the first byte, in the middle of the rows (the rows before the stall are
// read), and while DONE tokens with the MORE bit keep coming. The connection finishes what the
// call left (its one attention, the answer to the acknowledgement): none of those answers
// acknowledges the attention, so the next call, under the same time-out, waits for that within
// its time-out (HYT00) and the connection stays alive; a server that acknowledges it serves the
// next call at once.
TEST_F(TimeLimits, QueryTimeOutHoldsWhileAnAnswerIsAwaitedReadOrFlooded) {
    constexpr auto kBound = std::chrono::seconds(1 + 1);
    struct TCase {
        const char* Sql;
        bool StallsInFetch;  // the execution returns; a fetch meets the stall
        bool Acknowledged;   // the server ends the answer at the attention
    };
    constexpr TCase kCases[] = {
        {"select a from t_no_first_byte", false, false},
        {"select a from t_stall_mid_rows", true, false},
        {"select a from t_endless_more", false, false},
        {"waitfor delay '00:00:30'", false, true},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Sql);
        if (FDbc != SQL_NULL_HDBC) {
            if (FStmt != SQL_NULL_HSTMT) {
                SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
                FStmt = SQL_NULL_HSTMT;
            }
            SQLDisconnect(FDbc);
        }
        ConnectToServer();
        ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
        std::string sql = c.Sql;
        const auto start = Clock::now();
        SQLRETURN rc = SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
        int rows = 0;
        if (c.StallsInFetch) {
            ASSERT_EQ(rc, SQL_SUCCESS) << Describe(DiagRecords(SQL_HANDLE_STMT, FStmt));
            // Bounded: 300 rows come before the stall, none after it. The fetch that waits
            // for the block the stall cuts short fails; the blocks before it are delivered.
            while (rows <= 400 && (rc = SQLFetch(FStmt)) == SQL_SUCCESS) {
                ++rows;
            }
            EXPECT_GT(rows, 0);
            EXPECT_LT(rows, 300);
        }
        const auto waited = Clock::now() - start;
        std::printf("[ measured ] query time-out 1 s, %s: %lld ms\n", c.Sql,
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(waited).count()));
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_LT(waited, kBound);
        EXPECT_GE(waited, milliseconds(950));
        std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, FStmt);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "HYT00") << Describe(records);

        SQLFreeStmt(FStmt, SQL_CLOSE);
        std::string next = "select 1";
        const auto nextStart = Clock::now();
        rc = SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(next.data()), SQL_NTS);
        EXPECT_LT(Clock::now() - nextStart, kBound);
        if (c.Acknowledged) {
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Describe(DiagRecords(SQL_HANDLE_STMT, FStmt));
            SQLINTEGER value = 0;
            EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
            EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(value, 1);
        } else {
            EXPECT_EQ(rc, SQL_ERROR);
            records = DiagRecords(SQL_HANDLE_STMT, FStmt);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0].State, "HYT00") << Describe(records);
            SQLUINTEGER dead = 99;
            EXPECT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
        }
    }
}

// The calls after an execution are bounded too. SQLMoreResults waiting for a second result
// that never comes ends with HYT00 within the query time-out; closing a cursor whose answer
// stalls returns at once. Either way the connection finishes the answer left (it never does
// here: the server acknowledges nothing), so the next statement, with a time-out of 1 s, waits
// for it within that (HYT00) and the connection stays alive.
TEST_F(TimeLimits, MoreResultsAndCloseAreBoundedToo) {
    constexpr auto kBound = std::chrono::seconds(1 + 1);
    const auto expectNextWaits = [&] {
        SQLFreeStmt(FStmt, SQL_CLOSE);
        ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0),
                  SQL_SUCCESS);
        std::string next = "select 1";
        const auto start = Clock::now();
        EXPECT_EQ(SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(next.data()), SQL_NTS), SQL_ERROR);
        EXPECT_LT(Clock::now() - start, kBound);
        const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, FStmt);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "HYT00") << Describe(records);
        SQLUINTEGER dead = 99;
        EXPECT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    };
    {
        SCOPED_TRACE("SQLMoreResults");
        ConnectToServer();
        ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
        std::string sql = "select a from t_first select a from t_second_stalls";
        ASSERT_EQ(SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_SUCCESS)
            << Describe(DiagRecords(SQL_HANDLE_STMT, FStmt));
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 7);
        EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
        const auto start = Clock::now();
        EXPECT_EQ(SQLMoreResults(FStmt), SQL_ERROR);
        const auto waited = Clock::now() - start;
        std::printf("[ measured ] query time-out 1 s, SQLMoreResults: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(waited).count()));
        EXPECT_LT(waited, kBound);
        const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, FStmt);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "HYT00") << Describe(records);
        expectNextWaits();
    }
    SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
    FStmt = SQL_NULL_HSTMT;
    SQLDisconnect(FDbc);
    {
        SCOPED_TRACE("SQLFreeStmt(SQL_CLOSE)");
        ConnectToServer();
        std::string sql = "select a from t_stall_mid_rows";
        ASSERT_EQ(SQLExecDirect(FStmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
        const auto start = Clock::now();
        EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS)
            << Describe(DiagRecords(SQL_HANDLE_STMT, FStmt));
        const auto waited = Clock::now() - start;
        std::printf("[ measured ] close of a stalled answer: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(waited).count()));
        EXPECT_LT(waited, std::chrono::seconds(1));
        expectNextWaits();
    }
}

// SQL_ATTR_CONNECTION_DEAD, which a connection pool reads before it hands a connection out
// again: alive on a working connection, dead once a call met the killed server's lost link
// (08S01), for ODBC 2 and ODBC 3 applications alike.
TEST_F(TimeLimits, ConnectionDeadAfterTheServerWasKilled) {
    for (const SQLINTEGER version : {SQL_OV_ODBC2, SQL_OV_ODBC3}) {
        SCOPED_TRACE(version);
        TestServer doomed(StallingServer());
        ASSERT_TRUE(doomed.IsRunning()) << doomed.StartError();
        SQLHENV env = SQL_NULL_HENV;
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(version)), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        std::string in = StringFor(doomed.Port());
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS,
                                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
            << Describe(DiagRecords(SQL_HANDLE_DBC, dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        SQLUINTEGER dead = 99;
        EXPECT_EQ(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));

        doomed.Stop();
        std::string sql = "select 1";
        EXPECT_EQ(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_ERROR);
        const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, stmt);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "08S01") << Describe(records);
        dead = 99;
        EXPECT_EQ(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_TRUE));

        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
}

// ---- Stalls at every point of an answer, the calls after them, beside FreeTDS ----

// A batch whose first result is followed by counted results that keep coming (a DONE with the
// MORE and COUNT bits every 10 ms, for longer than the time-out and its grace).
std::string CountedFloodScript() {
    std::string script = "rule ^LANGUAGE select a from t_counted_flood$\n"
                         "  times always\n"
                         "  tokens ee 0b00 0100 01 61 00 00000000 38 00" +
                         TimeLimitRow(5) + " fd 1100 0000 01000000\n";
    for (int i = 0; i < 1500; ++i) {
        script += "  tokens fd 1100 0000 01000000\n  delay 10\n";
    }
    script += "  tokens fd 1000 0000 01000000\nend\n";
    return script;
}

// One run of tests/integration/OdbcStallClient.cpp: its printed fields, or Killed when the
// watchdog ended a call that never returned.
struct TStallOutcome {
    bool Killed = false;
    std::string Exec, Call, Next;
    long long CallMs = -1;
    long long NextMs = -1;
    std::string Output;
};

std::string FieldOf(const std::string& line, const std::string& name) {
    const size_t at = line.find(name + "=");
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + name.size() + 1;
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

TStallOutcome RunStallClient(const std::string& environment, const std::string& connection, const std::string& sql,
                             const std::string& call, int watchdogSeconds) {
    const auto [status, output] =
        RunCommand(environment + " timeout -s KILL " + std::to_string(watchdogSeconds) + " '" + HALVIK_STALL_CLIENT +
                   "' '" + connection + "' '" + sql + "' " + call + " 1");
    TStallOutcome outcome;
    outcome.Output = output;
    outcome.Killed = status == 137 || status == -1;
    const size_t line = output.find("exec=");
    if (line == std::string::npos) {
        return outcome;
    }
    const std::string text = output.substr(line);
    outcome.Exec = FieldOf(text, "exec");
    outcome.Call = FieldOf(text, "call");
    outcome.Next = FieldOf(text, "next");
    outcome.CallMs = std::atoll(FieldOf(text, "ms").c_str());
    outcome.NextMs = std::atoll(FieldOf(text, "next_ms").c_str());
    return outcome;
}

class Stalls : public test::ServerSuite<Stalls> {
public:
    static test::TestServerOptions SuiteOptions() {
        return StallingServer(CountedFloodScript(), {"--bench-rows", "20000"});
    }
};

// Each stall of the table ends every call made on it within the query time-out (1 s) and a
// second or two: SQLFetch, SQLMoreResults, SQLCloseCursor, SQLFreeHandle(SQL_HANDLE_STMT),
// SQLDisconnect. A call that reports the stall reports HYT00; the connection's conversation
// keeps what the call left, so the next call on the connection (with the same time-out) works,
// or waits for that conversation within its time-out (HYT00): no rule of the driver's own gives
// the link up. The stalls: the peer stops forwarding the answer of a large select at a packet
// boundary, inside a packet header or inside a packet body (the background reader is then
// inside that packet), the server goes silent between two results of a batch, or keeps sending
// counted results. FreeTDS's driver runs the same table (each run under a watchdog: it hangs on
// some stalls); its outcomes are printed beside ours, not asserted.
TEST_F(Stalls, EveryCallOnAStalledAnswerEndsWithinTheTimeOut) {
    TWatchdog watchdog(std::chrono::seconds(280));
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    constexpr long long kBoundMs = (1 + 2) * 1000;
    constexpr int kKillAfterSeconds = 40;
    struct TStall {
        const char* Name;
        const char* Where;  // the cutting peer's mode; nullptr: the server's own script
        const char* Sql;
        const char* FetchState;  // SQLFetch to the end of the first result
        const char* MoreState;   // SQLMoreResults with the first result unread
    };
    constexpr TStall kStalls[] = {
        {"packet boundary", "boundary", "select * from bench_rows", "HYT00", "HYT00"},
        {"inside a header", "header", "select * from bench_rows", "HYT00", "HYT00"},
        {"inside a body", "body", "select * from bench_rows", "HYT00", "HYT00"},
        {"between results", nullptr, "select a from t_first select a from t_second_stalls", "NO_DATA", "HYT00"},
        {"counted results", nullptr, "select a from t_counted_flood", "NO_DATA", "OK"},
    };
    constexpr const char* kCalls[] = {"fetch", "more", "close", "free", "disconnect"};

    TOdbcTestEnv own;
    const auto [found, library] = RunCommand("dpkg -L tdsodbc 2>/dev/null | grep '/libtdsodbc.so$'");
    const bool haveFreeTds = found == 0 && !library.empty();
    const std::string freeTdsFolder = own.Folder() + "/freetds";
    if (haveFreeTds) {
        RunCommand("mkdir -p '" + freeTdsFolder + "'");
        std::ofstream(freeTdsFolder + "/odbcinst.ini")
            << "[FreeTDS]\nDriver = " << library.substr(0, library.find('\n')) << "\n";
        std::ofstream(freeTdsFolder + "/odbc.ini") << "";
    }
    const std::string freeTdsEnvironment =
        "ODBCSYSINI='" + freeTdsFolder + "' ODBCINSTINI=odbcinst.ini ODBCINI='" + freeTdsFolder + "/odbc.ini'";

    for (const TStall& stall : kStalls) {
        // A cutting peer per run: each cuts the first answer that names bench_rows.
        std::vector<std::unique_ptr<TTimeLimitPeer>> peers;
        struct TRun {
            const char* Call;
            bool Theirs;
            uint16_t Port;
            TStallOutcome Outcome;
        };
        std::vector<TRun> runs;
        for (const char* call : kCalls) {
            for (const bool theirs : {false, true}) {
                if (theirs && !haveFreeTds) {
                    continue;
                }
                uint16_t port = Server->Port();
                if (stall.Where != nullptr) {
                    peers.push_back(std::make_unique<TTimeLimitPeer>(
                        std::vector<std::string>{"cut", std::to_string(Server->Port()), stall.Where, "40"}));
                    port = peers.back()->Port();
                    ASSERT_NE(port, 0);
                }
                runs.push_back({call, theirs, port, {}});
            }
        }
        std::vector<std::thread> threads;
        for (TRun& run : runs) {
            threads.emplace_back([&, &run = run] {
                const std::string keys = "Server=127.0.0.1;Port=" + std::to_string(run.Port) + ";UID=" + Server->User() +
                                         ";PWD=" + kPassword + ";";
                run.Outcome =
                    run.Theirs
                        ? RunStallClient(freeTdsEnvironment, "DRIVER={FreeTDS};" + keys + "TDS_Version=5.0", stall.Sql,
                                         run.Call, kKillAfterSeconds)
                        : RunStallClient(own.ChildEnvironment(),
                                         std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};" + keys, stall.Sql,
                                         run.Call, kKillAfterSeconds);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const TRun& run : runs) {
            const TStallOutcome& o = run.Outcome;
            std::printf("[ %-8s ] %-16s %-10s exec=%s call=%s %lld ms, next=%s %lld ms%s\n",
                        run.Theirs ? "FreeTDS" : "measured", stall.Name, run.Call, o.Exec.c_str(), o.Call.c_str(),
                        o.CallMs, o.Next.c_str(), o.NextMs, o.Killed ? " (killed: the call never returned)" : "");
            if (run.Theirs) {
                continue;
            }
            SCOPED_TRACE(std::string(stall.Name) + ", " + run.Call + ": " + o.Output);
            EXPECT_FALSE(o.Killed);
            EXPECT_EQ(o.Exec, "OK");
            if (o.Killed || o.Exec != "OK") {
                continue;
            }
            EXPECT_LT(o.CallMs, kBoundMs);
            const std::string call = run.Call;
            if (call == "fetch") {
                EXPECT_EQ(o.Call, stall.FetchState);
            } else if (call == "more") {
                EXPECT_EQ(o.Call, stall.MoreState);
            } else {
                // A close returns at once: the connection finishes what it left.
                EXPECT_EQ(o.Call, "OK");
            }
            EXPECT_TRUE(o.Next == "OK" || o.Next == "HYT00") << o.Next;
            EXPECT_LT(o.NextMs, kBoundMs);
        }
    }
}

// The requests a statement sends besides a plain execution wait under its query time-out too:
// describing a prepared statement before it runs (SQLNumResultCols), a catalog query
// (SQLColumns) and the prepare sent with the first SQLExecute, against a peer that forwards
// nothing of the answer to the request naming the word. HYT00 within the time-out and a second
// or two; the next call, under the same time-out, works or waits within it for the connection
// to finish the answer the call left (HYT00).
TEST_F(Stalls, EveryRequestOfAStatementRunsUnderTheQueryTimeOut) {
    TWatchdog watchdog(std::chrono::seconds(120));
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    TOdbcTestEnv own;
    // The positioned and bulk writes need a keyed table they may change (bench_rows is
    // read-only); it is made directly, past the cutting peers.
    {
        SQLHENV env = SQL_NULL_HENV;
        SQLHDBC dbc = SQL_NULL_HDBC;
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(env, dbc,
                                              std::string("DRIVER={") + TOdbcTestEnv::DriverName +
                                                  "};Server=127.0.0.1;Port=" + std::to_string(Server->Port()) +
                                                  ";UID=" + Server->User() + ";PWD=" + kPassword + ";"));
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "create table stall_writes (id int primary key, name varchar(40))"));
        ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "insert into stall_writes values (1, 'one')"));
        ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "insert into stall_writes values (2, 'two')"));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        DisconnectDriver(env, dbc);
    }
    struct TCall {
        const char* Call;
        const char* Sql;
        const char* Word;  // names the request whose answer the peer holds back
    };
    constexpr TCall kCalls[] = {
        {"describe", "select id, name from bench_rows where id = ?", "bench_rows"},
        {"columns", "bench_rows", "bench_rows"},
        {"execute", "select id, name from bench_rows where id = 1", "bench_rows"},
        // The UPDATE that SQLSetPos sends and the INSERT of SQLBulkOperations(SQL_ADD).
        {"setpos", "select id, name from stall_writes order by id", "update"},
        {"bulkadd", "select id, name from stall_writes order by id", "insert"},
    };
    std::vector<std::unique_ptr<TTimeLimitPeer>> peers;
    std::vector<TStallOutcome> outcomes(std::size(kCalls));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(kCalls); ++i) {
        peers.push_back(
            std::make_unique<TTimeLimitPeer>(std::vector<std::string>{"cut", std::to_string(Server->Port()), "boundary", "0",
                                                             kCalls[i].Word}));
        ASSERT_NE(peers.back()->Port(), 0);
        const std::string connection = std::string("DRIVER={") + TOdbcTestEnv::DriverName +
                                       "};Server=127.0.0.1;Port=" + std::to_string(peers.back()->Port()) +
                                       ";UID=" + Server->User() + ";PWD=" + kPassword + ";";
        threads.emplace_back([&, i, connection] {
            outcomes[i] = RunStallClient(own.ChildEnvironment(), connection, kCalls[i].Sql, kCalls[i].Call, 40);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < std::size(kCalls); ++i) {
        const TStallOutcome& o = outcomes[i];
        std::printf("[ measured ] %-10s exec=%s call=%s %lld ms, next=%s %lld ms%s\n", kCalls[i].Call, o.Exec.c_str(),
                    o.Call.c_str(), o.CallMs, o.Next.c_str(), o.NextMs, o.Killed ? " (killed)" : "");
        SCOPED_TRACE(std::string(kCalls[i].Call) + ": " + o.Output);
        EXPECT_FALSE(o.Killed);
        EXPECT_EQ(o.Exec, "OK");
        EXPECT_EQ(o.Call, "HYT00");
        EXPECT_LT(o.CallMs, (1 + 2) * 1000);
        EXPECT_TRUE(o.Next == "OK" || o.Next == "HYT00") << o.Next;
    }
}

}  // namespace
}  // namespace halvik::test
