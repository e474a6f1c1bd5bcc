// Large values through the unixODBC driver manager and the real driver against the project's
// TDS 5.0 test server: what reading one costs in memory, and that its pieces are its bytes.
//
// The memory is measured in a child process, fresh from a fork, that connects, reads the value
// with SQLGetData in 1 MB pieces and reports its peak: in a sanitizer build the peak of the
// live heap (the sanitizer's own shadow and quarantine are not the driver's), otherwise the
// peak resident size above the size before the execute.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVIK_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVIK_HEAP_HOOKS 1
#endif
#endif
#ifdef HALVIK_HEAP_HOOKS
// The sanitizer run-time's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace halvik::test {
namespace {

constexpr int64_t ValueBytes = 100'000'000;
constexpr SQLLEN Piece = 1 << 20;
constexpr int64_t Allowance = 16 << 20;

// Peak memory of the code run between Start and Peak.
class TPeakMeter {
public:
    void Start() {
#ifdef HALVIK_HEAP_HOOKS
        FLive = 0;
        FPeak = 0;
        __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
#else
        FBase = StatusBytes("VmRSS");
#endif
    }
    int64_t Peak() const {
#ifdef HALVIK_HEAP_HOOKS
        return FPeak.load();
#else
        return StatusBytes("VmHWM") - FBase;
#endif
    }

private:
#ifdef HALVIK_HEAP_HOOKS
    static void OnMalloc(const volatile void*, size_t size) {
        const int64_t live = FLive.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        int64_t peak = FPeak.load();
        while (live > peak && !FPeak.compare_exchange_weak(peak, live)) {
        }
    }
    static void OnFree(const volatile void* p) {
        FLive.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
    }
    static inline std::atomic<int64_t> FLive{0};
    static inline std::atomic<int64_t> FPeak{0};
#else
    static int64_t StatusBytes(const char* name) {
        std::ifstream status("/proc/self/status");
        const std::string key = std::string(name) + ":";
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, key.size(), key) == 0) {
                return std::strtoll(line.c_str() + key.size(), nullptr, 10) * 1024;
            }
        }
        return 0;
    }
    int64_t FBase = 0;
#endif
};

struct TConnection {
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;

    bool Open(const std::string& text) {
        ConnectDriver(Env, Dbc, text);
        return !::testing::Test::HasFatalFailure() && SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt)) &&
               Exec("set textsize 2147483647");
    }
    bool Exec(const std::string& sql) {
        const SQLRETURN rc = SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    }
    ~TConnection() {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
        if (Env != SQL_NULL_HENV) {
            DisconnectDriver(Env, Dbc);
        }
    }
};

// What the child found: the bytes read, the peak, and the 64 bytes at Probe.
constexpr int64_t Probe = 50'000'000;
struct TReadResult {
    int64_t Bytes = -1;
    int64_t Peak = 0;
    int64_t Pieces = 0;
    bool LengthsRight = true;  // each piece's indicator was what remained of the value
    char Probed[64] = {};
};

class LargeValues : public ServerSuite<LargeValues> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.ExtraArgs = {"--packet-size", "16384"};
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource("HalvikLarge", {{"Server", Server->Host()},
                                             {"Port", std::to_string(Server->Port())},
                                             {"UID", Server->User()}});
        FText = "DSN=HalvikLarge;PWD=" + Server->Password() + ";";
    }

    // Reads `column` of `table` in a fresh child process as cType in 1 MB pieces.
    TReadResult ReadInChild(const std::string& table, SQLSMALLINT cType) {
        int pipeEnds[2];
        EXPECT_EQ(pipe(pipeEnds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            TReadResult result;
            {
                TConnection connection;
                std::vector<char> buffer(static_cast<size_t>(Piece));
                if (connection.Open(FText)) {
                    TPeakMeter meter;
                    meter.Start();
                    if (connection.Exec("select v from " + table + " where id = 1") &&
                        SQLFetch(connection.Stmt) == SQL_SUCCESS) {
                        const SQLLEN terminator = cType == SQL_C_BINARY ? 0 : 1;
                        int64_t total = 0;
                        for (;;) {
                            SQLLEN indicator = 0;
                            const SQLRETURN rc =
                                SQLGetData(connection.Stmt, 1, cType, buffer.data(), Piece, &indicator);
                            if (!SQL_SUCCEEDED(rc)) {
                                break;
                            }
                            const int64_t got = std::min<int64_t>(indicator, Piece - terminator);
                            result.LengthsRight = result.LengthsRight && indicator == ValueBytes - total;
                            if (total <= Probe && Probe + 64 <= total + got) {
                                std::memcpy(result.Probed, buffer.data() + (Probe - total), 64);
                            }
                            total += got;
                            ++result.Pieces;
                            if (rc == SQL_SUCCESS) {
                                result.Bytes = total;
                                break;
                            }
                        }
                    }
                    result.Peak = meter.Peak();
                }
            }
            const ssize_t written = write(pipeEnds[1], &result, sizeof result);
            _exit(written == sizeof result ? 0 : 1);
        }
        close(pipeEnds[1]);
        TReadResult result;
        const ssize_t got = read(pipeEnds[0], &result, sizeof result);
        close(pipeEnds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof result));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return result;
    }

    TOdbcTestEnv FSetup;
    std::string FText;
};

// A 100 MB IMAGE and a 100 MB TEXT value read with SQLGetData in 1 MB pieces cost at most their
// size and 16 MB: the value is held once (it took six times its size before), and its pieces
// are its bytes.
TEST_F(LargeValues, ReadInPiecesCostsItsSizeOnce) {
    struct TCase {
        const char* Type;
        const char* Value;  // SQL of the value, made by the server's storage engine
        SQLSMALLINT CType;
    };
    const std::string bytes = std::to_string(ValueBytes);
    const TCase cases[] = {
        {"image", "randomblob(100000000)", SQL_C_BINARY},
        {"text", "substr(hex(randomblob(50000000)), 1, 100000000)", SQL_C_CHAR},
    };
    TConnection setup;
    ASSERT_TRUE(setup.Open(FText));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Type);
        const std::string table = std::string("t_large_") + c.Type;
        ASSERT_TRUE(setup.Exec("create table " + table + " (id int, v " + c.Type + " null)"));
        ASSERT_TRUE(setup.Exec("insert into " + table + " values (1, " + c.Value + ")"));
        SQLFreeStmt(setup.Stmt, SQL_CLOSE);
        // The probe's bytes as the server reads them.
        ASSERT_TRUE(setup.Exec("select substring(v, " + std::to_string(Probe + 1) + ", 64) from " + table));
        ASSERT_EQ(SQLFetch(setup.Stmt), SQL_SUCCESS);
        char expected[65] = {};
        SQLLEN indicator = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(setup.Stmt, 1, c.CType, expected, sizeof expected, &indicator)));
        ASSERT_EQ(indicator, 64);
        SQLFreeStmt(setup.Stmt, SQL_CLOSE);

        const TReadResult result = ReadInChild(table, c.CType);
        EXPECT_EQ(result.Bytes, ValueBytes);
        EXPECT_TRUE(result.LengthsRight);
        EXPECT_GE(result.Pieces, ValueBytes / Piece);
        EXPECT_EQ(std::string(result.Probed, 64), std::string(expected, 64));
        EXPECT_LE(result.Peak, ValueBytes + Allowance) << "peak " << result.Peak / (1 << 20) << " MB";
        ASSERT_TRUE(setup.Exec("drop table " + table));
    }
}

// A whole value read with SQLGetData in pieces of `piece` bytes as cType, the terminators left
// out; "error" when a call fails.
std::string ReadWhole(SQLHSTMT stmt, SQLSMALLINT cType, SQLLEN piece) {
    const SQLLEN terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
    std::string value;
    std::vector<char> buffer(static_cast<size_t>(piece));
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, cType, buffer.data(), piece, &indicator);
        if (rc == SQL_NO_DATA) {
            return value;
        }
        if (!SQL_SUCCEEDED(rc) || indicator < 0) {
            return "error";
        }
        SQLLEN got = std::min(indicator, piece - terminator);
        if (cType == SQL_C_WCHAR) {
            got &= ~SQLLEN{1};
        }
        value.append(buffer.data(), static_cast<size_t>(got));
        if (rc == SQL_SUCCESS) {
            return value;
        }
    }
}

std::string Hex(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        out += "0123456789ABCDEF"[static_cast<uint8_t>(c) >> 4];
        out += "0123456789ABCDEF"[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// Values above the size the engine keeps out of its arena, read whole in pieces as their own
// bytes and through each conversion: the same value every way.
TEST_F(LargeValues, ValuesReadAsideConvertLikeSmallOnes) {
    TConnection c;
    ASSERT_TRUE(c.Open(FText));
    ASSERT_TRUE(c.Exec("create table t_aside (id int, b image null, t text null)"));
    ASSERT_TRUE(c.Exec("insert into t_aside values (1, randomblob(3000001), substr(hex(randomblob(1500000)), 1, 2999999))"));
    auto read = [&](const char* column, SQLSMALLINT cType, SQLLEN piece) {
        SQLFreeStmt(c.Stmt, SQL_CLOSE);
        EXPECT_TRUE(c.Exec(std::string("select ") + column + " from t_aside"));
        EXPECT_EQ(SQLFetch(c.Stmt), SQL_SUCCESS);
        return ReadWhole(c.Stmt, cType, piece);
    };
    const std::string image = read("b", SQL_C_BINARY, 1 << 20);
    ASSERT_EQ(image.size(), 3000001u);
    EXPECT_EQ(read("b", SQL_C_BINARY, 4097), image);
    EXPECT_EQ(read("b", SQL_C_CHAR, 1 << 20), Hex(image));
    const std::string text = read("t", SQL_C_CHAR, 1 << 20);
    ASSERT_EQ(text.size(), 2999999u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(read("t", SQL_C_CHAR, 333), text);
    EXPECT_EQ(read("t", SQL_C_BINARY, 1 << 20), text);
    const std::string wide = read("t", SQL_C_WCHAR, 1 << 20);
    ASSERT_EQ(wide.size(), 2 * text.size());
    for (size_t i = 0; i < text.size(); i += 99991) {
        EXPECT_EQ(wide[2 * i], text[i]);
        EXPECT_EQ(wide[2 * i + 1], 0);
    }
}

}  // namespace
}  // namespace halvik::test
