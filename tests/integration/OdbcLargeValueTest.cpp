// Large values through the unixODBC driver manager and the real driver against the project's
// TDS 5.0 test server: what reading one costs in memory, that its pieces are its bytes, and how
// a unitext value cut at an odd byte reads.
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

#include "base/Encoding.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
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

// A unitext value that `set textsize` cuts at an odd byte, as the server sends it: its last
// byte is half a UTF-16 unit.
struct TCutUnitext {
    const char* Name;
    int Textsize;          // bytes; odd
    std::u16string Value;  // the stored value, whole
    int Id;                // rows Id and Id + 1 of t_cut hold it
};

std::u16string Repeated(std::u16string_view head, std::u16string_view body, size_t times) {
    std::u16string value(head);
    for (size_t i = 0; i < times; ++i) {
        value += body;
    }
    return value;
}

const TCutUnitext CutUnitexts[] = {
    // "xaé" and the low byte of "€".
    {"Seven", 7, Repeated(u"x", u"a\u00e9\u20ac\U0001F600\u65e5", 3), 1},
    // 32,767 units and the low byte of "€" (0xAC) of a 70,005-character value.
    {"LargestOdd", 65535, Repeated(u"", u"a\u00e9\u20ac\u65e5x", 14001), 3},
};

// What the server sends of c: its bytes, and the characters they hold whole.
struct TCutForms {
    std::string Bytes;  // UTF-16LE, `Textsize` bytes
    std::string Wide;   // the whole units (host order, as SQL_C_WCHAR)
    std::string Narrow;
};

TCutForms FormsOf(const TCutUnitext& c) {
    TCutForms forms;
    for (const char16_t unit : c.Value) {
        forms.Bytes += static_cast<char>(unit & 0xFF);
        forms.Bytes += static_cast<char>(unit >> 8);
    }
    forms.Bytes.resize(static_cast<size_t>(c.Textsize));
    const std::u16string units = c.Value.substr(0, static_cast<size_t>(c.Textsize) / 2);
    forms.Wide.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    forms.Narrow = UTF8Encode(units);
    return forms;
}

// Reads column 1 with SQLGetData as cType into a buffer of bufferLength bytes until SQL_SUCCESS,
// checking each piece: 01004 while more remains, the indicator at what remains, and SQL_NO_DATA
// after the last piece. Returns the pieces joined, terminators left out; the first piece that
// breaks a rule ends the read with a failure.
std::string ReadCheckingPieces(SQLHSTMT stmt, SQLSMALLINT cType, SQLLEN bufferLength, size_t expectedBytes) {
    const size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
    const size_t room = static_cast<size_t>(bufferLength) - terminator;
    const size_t step = cType == SQL_C_WCHAR ? room & ~size_t{1} : room;
    std::vector<char> buffer(static_cast<size_t>(bufferLength));
    std::string value;
    // A piece more than the value needs turns a read that never ends into a failure.
    for (size_t call = 0; call <= expectedBytes / step + 1; ++call) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt, 1, cType, buffer.data(), bufferLength, &indicator);
        const size_t remaining = expectedBytes - std::min(value.size(), expectedBytes);
        const SQLRETURN expected = remaining > room ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, stmt);
        if (rc != expected || indicator != static_cast<SQLLEN>(remaining) ||
            states != std::vector<std::string>(rc == SQL_SUCCESS_WITH_INFO ? 1 : 0, "01004")) {
            ADD_FAILURE() << "piece " << call << " at byte " << value.size() << ": return code " << rc << " ("
                          << expected << " expected), indicator " << indicator << " (" << remaining
                          << " expected), states " << ::testing::PrintToString(states);
            return value;
        }
        value.append(buffer.data(), std::min(remaining, step));
        if (rc == SQL_SUCCESS) {
            EXPECT_EQ(SQLGetData(stmt, 1, cType, buffer.data(), bufferLength, &indicator), SQL_NO_DATA);
            return value;
        }
    }
    ADD_FAILURE() << "no last piece";
    return value;
}

// A unitext value cut at an odd byte by `set textsize`: every character C type drops the
// dangling byte once, on every path (SQLGetData in pieces, bound columns, row arrays), with
// indicators that agree with what was written; SQL_C_BINARY gives the server's bytes.
TEST_F(LargeValues, UnitextCutAtAnOddByteEndsOnEveryPath) {
    TConnection c;
    ASSERT_TRUE(c.Open(FText));
    ASSERT_TRUE(c.Exec("create table t_cut (id int, u unitext null)"));
    for (const TCutUnitext& cut : CutUnitexts) {
        const std::string literal = "'" + UTF8Encode(cut.Value) + "'";
        for (int id : {cut.Id, cut.Id + 1}) {
            ASSERT_TRUE(c.Exec("insert into t_cut values (" + std::to_string(id) + ", " + literal + ")"));
        }
    }
    struct TForm {
        SQLSMALLINT CType;
        std::string TCutForms::*Expected;
        std::vector<SQLLEN> Pieces;  // buffer lengths for SQLGetData
    };
    const TForm forms[] = {
        {SQL_C_WCHAR, &TCutForms::Wide, {4, 7, 8, 4098}},  // 2, 4 (odd buffer), 6 and 4,096 bytes a piece
        {SQL_C_CHAR, &TCutForms::Narrow, {5, 4097}},
        {SQL_C_BINARY, &TCutForms::Bytes, {3, 4096}},
    };
    for (const TCutUnitext& cut : CutUnitexts) {
        SCOPED_TRACE(cut.Name);
        const TCutForms expected = FormsOf(cut);
        SQLFreeStmt(c.Stmt, SQL_CLOSE);
        ASSERT_TRUE(c.Exec("set textsize " + std::to_string(cut.Textsize)));
        const std::string select = "select u from t_cut where id in (" + std::to_string(cut.Id) + ", " +
                                   std::to_string(cut.Id + 1) + ") order by id";
        for (const TForm& form : forms) {
            SCOPED_TRACE(form.CType);
            const std::string& want = expected.*form.Expected;
            for (const SQLLEN piece : form.Pieces) {
                SCOPED_TRACE("SQLGetData, buffer " + std::to_string(piece));
                SQLFreeStmt(c.Stmt, SQL_CLOSE);
                ASSERT_TRUE(c.Exec(select));
                ASSERT_EQ(SQLFetch(c.Stmt), SQL_SUCCESS);
                EXPECT_TRUE(ReadCheckingPieces(c.Stmt, form.CType, piece, want.size()) == want);
            }
            // Bound, one row and a row array of two, with a buffer that holds the value and
            // with one that does not.
            const SQLLEN terminator = form.CType == SQL_C_WCHAR ? 2 : form.CType == SQL_C_CHAR ? 1 : 0;
            const SQLLEN whole = static_cast<SQLLEN>(want.size()) + terminator;
            for (const SQLULEN rows : {SQLULEN{1}, SQLULEN{2}}) {
                for (const SQLLEN length : {whole, SQLLEN{4} + terminator}) {
                    SCOPED_TRACE(std::to_string(rows) + " bound row(s) of " + std::to_string(length) +
                                 " bytes");
                    SQLFreeStmt(c.Stmt, SQL_CLOSE);
                    SQLFreeStmt(c.Stmt, SQL_UNBIND);
                    ASSERT_EQ(SQLSetStmtAttr(c.Stmt, SQL_ATTR_ROW_ARRAY_SIZE,
                                             reinterpret_cast<SQLPOINTER>(rows), 0),
                              SQL_SUCCESS);
                    std::vector<char> buffer(static_cast<size_t>(length) * rows, '\x7f');
                    std::vector<SQLLEN> indicators(rows, 0);
                    ASSERT_EQ(SQLBindCol(c.Stmt, 1, form.CType, buffer.data(), length, indicators.data()),
                              SQL_SUCCESS);
                    ASSERT_TRUE(c.Exec(select));
                    const bool cut = length < whole;
                    EXPECT_EQ(SQLFetch(c.Stmt), cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
                    EXPECT_EQ(States(SQL_HANDLE_STMT, c.Stmt),
                              std::vector<std::string>(cut ? rows : 0, "01004"));
                    const size_t written = static_cast<size_t>(length - terminator);
                    for (size_t row = 0; row < rows; ++row) {
                        EXPECT_EQ(indicators[row], static_cast<SQLLEN>(want.size())) << "row " << row;
                        const std::string got(buffer.data() + row * static_cast<size_t>(length),
                                              cut ? written : want.size());
                        EXPECT_TRUE(got == want.substr(0, got.size())) << "row " << row;
                    }
                    SQLFreeStmt(c.Stmt, SQL_UNBIND);
                    ASSERT_EQ(
                        SQLSetStmtAttr(c.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0),
                        SQL_SUCCESS);
                }
            }
        }
    }
    SQLFreeStmt(c.Stmt, SQL_CLOSE);
    ASSERT_TRUE(c.Exec("drop table t_cut"));
}

// pyodbc reads a SQL_WLONGVARCHAR column with SQLGetData as SQL_C_WCHAR until SQL_SUCCESS: both
// cut values arrive as the characters the server sent whole (it crashed on them before).
TEST_F(LargeValues, PyodbcReadsUnitextCutAtAnOddByte) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    TConnection c;
    ASSERT_TRUE(c.Open(FText));
    ASSERT_TRUE(c.Exec("create table t_cutpy (id int, u unitext null)"));
    // Each argument "textsize:id" prints the value's length in characters and its UTF-8 in hex
    // (the cut values hold no surrogate pair: a character a unit).
    const std::string script = FSetup.Folder() + "/cut_unitext.py";
    std::ofstream(script) << R"(import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
cur = c.cursor()
for case in sys.argv[2:]:
    size, key = case.split(':')
    cur.execute('set textsize ' + size)
    v = cur.execute('select u from t_cutpy where id = ' + key).fetchone()[0]
    print(size, len(v), v.encode('utf-8').hex().upper())
)";
    std::string command = FSetup.ChildEnvironment() + " " + Python + " " + script + " '" + FText + "'";
    std::string expected;
    for (const TCutUnitext& cut : CutUnitexts) {
        ASSERT_TRUE(c.Exec("insert into t_cutpy values (" + std::to_string(cut.Id) + ", '" +
                           UTF8Encode(cut.Value) + "')"));
        command += " " + std::to_string(cut.Textsize) + ":" + std::to_string(cut.Id);
        const std::string narrow = FormsOf(cut).Narrow;
        expected +=
            std::to_string(cut.Textsize) + " " + std::to_string(cut.Textsize / 2) + " " + Hex(narrow) + "\n";
    }
    const auto [status, output] = RunCommand(command + " 2>&1");
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(output == expected) << output.substr(0, 400);
    ASSERT_TRUE(c.Exec("drop table t_cutpy"));
}

}  // namespace
}  // namespace halvik::test
