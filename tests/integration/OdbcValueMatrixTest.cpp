// Every server type the test server holds read into every C type ODBC's conversion table allows
// (and a few it refuses), through the unixODBC driver manager and the driver: each cell is the
// return code, SQLSTATE, indicator and buffer of SQLGetData, and of SQLBindCol with SQLFetch,
// against a table of expected results. The values are the types' extremes where they matter.
//
// HALVIK_VALUE_MATRIX_DUMP=1 prints every cell as read, in the table's own syntax.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// A value of the server: a one-row table vm_<Name> whose column v has Type and holds Literal.
struct TSource {
    // Goes into the table's name and is what TCell::Source refers to, so it must be unique and
    // valid inside an SQL identifier.
    const char* Name;
    // Pasted after the column name in create table, so it may carry a null clause as well, as
    // varchar_empty does.
    const char* Type;
    // SQL text with its own quotes. A std::string, because the long values are put together from
    // LongText at run time.
    std::string Literal;
};

// Show writes this value as {x*16384}, or {78*16384} when read as binary, 0x78 being 'x'.
const std::string LongText(16384, 'x');

const std::vector<TSource>& Sources() {
    // Built on the first call, which comes from a running test, so LongText has been initialised
    // by then.
    static const std::vector<TSource> sources = {
        {"tinyint_max", "tinyint", "255"},
        {"smallint_min", "smallint", "-32768"},
        {"int_min", "int", "-2147483648"},
        {"int_one", "int", "1"},
        {"int_zero", "int", "0"},
        {"bigint_max", "bigint", "9223372036854775807"},
        {"usmallint_max", "unsigned smallint", "65535"},
        {"uint_big", "unsigned int", "4000000000"},
        {"ubigint_max", "unsigned bigint", "18446744073709551615"},
        {"num38_max", "numeric(38,0)", "99999999999999999999999999999999999999"},
        {"num38_min", "numeric(38,0)", "-99999999999999999999999999999999999999"},
        {"num3838_max", "numeric(38,38)", "0.99999999999999999999999999999999999999"},
        {"num3838_min", "numeric(38,38)", "-0.99999999999999999999999999999999999999"},
        {"dec_frac", "decimal(10,3)", "-1234.125"},
        {"money_max", "money", "922337203685477.5807"},
        {"money_min", "money", "-922337203685477.5808"},
        {"money_half", "money", "0.5"},
        {"smallmoney_max", "smallmoney", "214748.3647"},
        {"smallmoney_min", "smallmoney", "-214748.3648"},
        {"float_max", "float", "1.7976931348623157e308"},
        {"float_min", "float", "2.2250738585072014e-308"},
        {"float_sub", "float", "4.9406564584124654e-324"},
        {"float_frac", "float", "-2.5"},
        {"float_one", "float", "1"},
        {"real_max", "real", "3.4028234663852886e38"},
        {"real_frac", "real", "0.5"},
        {"bit_one", "bit", "1"},
        {"datetime_min", "datetime", "'1753-01-01 00:00:00'"},
        {"datetime_max", "datetime", "'9999-12-31 23:59:59.997'"},
        {"smalldatetime", "smalldatetime", "'2024-02-29 13:45:00'"},
        {"date_min", "date", "'0001-01-01'"},
        {"date_max", "date", "'9999-12-31'"},
        {"time_max", "time", "'23:59:59.997'"},
        {"time_whole", "time", "'13:45:00'"},
        {"bigdatetime_min", "bigdatetime", "'0001-01-01 00:00:00.000001'"},
        {"bigdatetime_max", "bigdatetime", "'9999-12-31 23:59:59.999999'"},
        {"bigtime_max", "bigtime", "'23:59:59.999999'"},
        {"bigdatetime_whole", "bigdatetime", "'2024-02-29 13:45:30'"},
        {"char", "char(6)", "'ab'"},
        {"varchar_empty", "varchar(10) null", "''"},
        {"varchar_number", "varchar(40)", "'-12.75'"},
        {"varchar_bit_frac", "varchar(10)", "'1.5'"},
        {"varchar_bit_one", "varchar(10)", "' 1 '"},
        {"varchar_bit_exp", "varchar(10)", "'5e-1'"},
        {"varchar_huge", "varchar(40)", "'1e400'"},
        {"varchar_dblmax", "varchar(40)", "'1.79769313486232E308'"},
        {"varchar_bignum", "varchar(60)", "'123456789012345678901234567890123456789'"},
        {"varchar_stamp", "varchar(40)", "'2024-02-29 13:45:30.25'"},
        {"varchar_time", "varchar(40)", "'13:45:30.25'"},
        {"varchar_date", "varchar(40)", "'2024-02-29'"},
        {"varchar_long", "varchar(16384)", "'" + LongText + "'"},
        {"varchar_utf8", "varchar(40)", "'Grüße €'"},
        {"text_long", "text", "'" + LongText + "'"},
        {"unichar", "unichar(4)", "'Grü'"},
        {"univarchar", "univarchar(20)", "'Grüße €'"},
        {"unitext", "unitext", "'Grüße €'"},
        {"binary", "binary(4)", "0x00ff10ab"},
        {"varbinary", "varbinary(10)", "0x0102"},
        {"image", "image", "0xcafe"},
    };
    return sources;
}

// One cell: the source read as CType into a buffer of Buffer bytes (0: the C type's own size,
// or 64 KB for the variable-length types).
struct TCell {
    // Must be the Name of a TSource; the test stops at a cell whose source it does not know.
    const char* Source;
    SQLSMALLINT CType;
    SQLLEN Buffer;
    SQLRETURN Rc;
    // Several diagnostic records appear in their order, joined by commas as Read does it, for
    // instance "01004,01S07".
    const char* State;  // "" for none
    SQLLEN Indicator;   // not compared after SQL_ERROR
    std::string Value;  // as Show writes it; not compared after SQL_ERROR
};

// Large enough for the longest text in its widest form: 16,384 characters take 32,768 bytes as
// SQL_C_WCHAR, plus 2 for the terminator. A cell that is meant to be cut has to give its own
// Buffer.
constexpr SQLLEN VariableBuffer = 65536;

// The dump prints these names as source text for the table, so a C type used in a new cell needs a
// case here; "?" would not compile.
const char* CTypeName(SQLSMALLINT cType) {
    switch (cType) {
        case SQL_C_CHAR: return "SQL_C_CHAR";
        case SQL_C_WCHAR: return "SQL_C_WCHAR";
        case SQL_C_BIT: return "SQL_C_BIT";
        case SQL_C_STINYINT: return "SQL_C_STINYINT";
        case SQL_C_UTINYINT: return "SQL_C_UTINYINT";
        case SQL_C_SSHORT: return "SQL_C_SSHORT";
        case SQL_C_USHORT: return "SQL_C_USHORT";
        case SQL_C_SLONG: return "SQL_C_SLONG";
        case SQL_C_ULONG: return "SQL_C_ULONG";
        case SQL_C_SBIGINT: return "SQL_C_SBIGINT";
        case SQL_C_UBIGINT: return "SQL_C_UBIGINT";
        case SQL_C_FLOAT: return "SQL_C_FLOAT";
        case SQL_C_DOUBLE: return "SQL_C_DOUBLE";
        case SQL_C_NUMERIC: return "SQL_C_NUMERIC";
        case SQL_C_BINARY: return "SQL_C_BINARY";
        case SQL_C_TYPE_DATE: return "SQL_C_TYPE_DATE";
        case SQL_C_TYPE_TIME: return "SQL_C_TYPE_TIME";
        case SQL_C_TYPE_TIMESTAMP: return "SQL_C_TYPE_TIMESTAMP";
        case SQL_C_TIMESTAMP: return "SQL_C_TIMESTAMP";
        default: return "?";
    }
}

const char* ReturnName(SQLRETURN rc) {
    switch (rc) {
        case SQL_SUCCESS: return "SQL_SUCCESS";
        case SQL_SUCCESS_WITH_INFO: return "SQL_SUCCESS_WITH_INFO";
        case SQL_ERROR: return "SQL_ERROR";
        case SQL_NO_DATA: return "SQL_NO_DATA";
        default: return "?";
    }
}

// The C type's own size, 0 for the variable-length ones.
SQLLEN FixedSize(SQLSMALLINT cType) {
    // Read uses this as the buffer size when a cell gives 0, and takes the 0 returned for
    // character and binary types as a request for VariableBuffer.
    switch (cType) {
        case SQL_C_BIT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT: return 1;
        case SQL_C_SSHORT:
        case SQL_C_USHORT: return 2;
        case SQL_C_SLONG:
        case SQL_C_ULONG:
        case SQL_C_FLOAT: return 4;
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
        case SQL_C_DOUBLE: return 8;
        case SQL_C_NUMERIC: return sizeof(SQL_NUMERIC_STRUCT);
        case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
        case SQL_C_TYPE_TIMESTAMP:
        // SQL_C_TIMESTAMP is the ODBC 2 code for the same structure, so both share a size here and
        // a format in Show.
        case SQL_C_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
        default: return 0;
    }
}

// Runs of more than 8 equal characters as {c*n}, so that 16 KB of text fits a table line.
std::string Squeezed(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] == text[i]) {
            ++j;
        }
        // Nine equal characters become {a*9}, while eight stay as they are. Runs are counted in
        // bytes, so a repeated character of several UTF-8 bytes is not shortened.
        if (j - i > 8) {
            out += "{" + std::string(1, text[i]) + "*" + std::to_string(j - i) + "}";
        } else {
            out.append(text, i, j - i);
        }
        i = j;
    }
    return out;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    std::string text;
    // Two digits and the NUL that snprintf writes; the byte 0x0A gives "0A", with its leading
    // zero.
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// UTF-16 to UTF-8 (the test's text is within the basic plane).
std::string Utf8(const char16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const char32_t c = units[i];
        // One, two or three bytes by size of the code: ü (U+00FC) becomes C3 BC, and € (U+20AC)
        // becomes E2 82 AC. A surrogate pair would come out as two separate three-byte sequences,
        // which is why the text must stay in the basic plane.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reads an integer of type T from the start of the buffer, which must hold sizeof(T) bytes. The
// copy avoids reading a byte array through a pointer of another type.
template <class T>
std::string Whole(const unsigned char* buffer) {
    T v;
    std::memcpy(&v, buffer, sizeof v);
    return std::to_string(v);
}

// The buffer as the table writes it.
std::string Show(SQLSMALLINT cType, const unsigned char* buffer, SQLLEN bufferLength, SQLLEN indicator) {
    // Comes before any look at the buffer: a NULL is reported through the indicator alone, and the
    // buffer would show only Read's fill pattern.
    if (indicator == SQL_NULL_DATA) {
        return "NULL";
    }
    char text[128];
    switch (cType) {
        case SQL_C_CHAR:
            // The length is bounded by the buffer, so text without a terminator is not read past
            // its end; the fill bytes then appear in the result.
            return Squeezed(std::string(reinterpret_cast<const char*>(buffer),
                                        strnlen(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufferLength))));
        case SQL_C_WCHAR: {
            std::u16string units;
            // Stops at a unit whose two bytes are both zero, or when fewer than two bytes are
            // left: of a 5-byte buffer at most two units are read. The low byte comes first, so 47
            // 00 is 'G'.
            for (const unsigned char* p = buffer; p + 1 < buffer + bufferLength && (p[0] != 0 || p[1] != 0); p += 2) {
                units += static_cast<char16_t>(p[0] | (p[1] << 8));
            }
            return Squeezed(Utf8(units.data(), units.size()));
        }
        case SQL_C_BINARY: {
            // Binary data has no terminator, so the indicator gives the length. After a cut it may
            // hold the full length, hence the clamp: indicator 2 with a 1-byte buffer shows one
            // byte. SQL_NO_TOTAL gives no length at all, so the whole buffer is shown.
            const SQLLEN shown = indicator == SQL_NO_TOTAL ? bufferLength : std::clamp<SQLLEN>(indicator, 0, bufferLength);
            const size_t count = static_cast<size_t>(shown);
            // Shortens only a value made of one repeated byte throughout, unlike Squeezed, which
            // shortens runs inside a text.
            if (count > 8 && std::all_of(buffer, buffer + count, [&](unsigned char b) { return b == buffer[0]; })) {
                return "{" + Hex(buffer, 1) + "*" + std::to_string(count) + "}";
            }
            return Hex(buffer, count);
        }
        case SQL_C_BIT:
        case SQL_C_UTINYINT:
            return std::to_string(buffer[0]);
        case SQL_C_STINYINT:
            // The cast makes the byte signed before it is printed: 0xFF is -1 here and 255 in the
            // case above.
            return std::to_string(static_cast<signed char>(buffer[0]));
        case SQL_C_SSHORT:
            return Whole<int16_t>(buffer);
        case SQL_C_USHORT:
            return Whole<uint16_t>(buffer);
        case SQL_C_SLONG:
            return Whole<int32_t>(buffer);
        case SQL_C_ULONG:
            return Whole<uint32_t>(buffer);
        case SQL_C_SBIGINT:
            return Whole<int64_t>(buffer);
        case SQL_C_UBIGINT:
            return Whole<uint64_t>(buffer);
        case SQL_C_FLOAT: {
            float v;
            std::memcpy(&v, buffer, sizeof v);
            // Nine significant digits tell any two float values apart, and the 17 in the next case
            // do the same for double, so an extreme that is off by one bit does not match the
            // table.
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
            return text;
        }
        case SQL_C_DOUBLE: {
            double v;
            std::memcpy(&v, buffer, sizeof v);
            std::snprintf(text, sizeof text, "%.17g", v);
            return text;
        }
        case SQL_C_NUMERIC: {
            // precision,scale,sign,magnitude in decimal
            SQL_NUMERIC_STRUCT n;
            std::memcpy(&n, buffer, sizeof n);
            unsigned __int128 magnitude = 0;
            // ODBC stores the magnitude with the lowest byte first, so the loop starts at the top:
            // val beginning 39 30 gives 0x3039, which is 12345. The 16 bytes fill the 128-bit
            // integer exactly.
            for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) {
                magnitude = (magnitude << 8) | n.val[i];
            }
            std::string digits;
            // std::to_string does not take a 128-bit integer, so the digits are split off from the
            // lowest up and put in front. The test comes at the end so that zero still gives "0".
            do {
                digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
                magnitude /= 10;
            } while (magnitude != 0);
            // The structure's sign is 1 for positive and 0 for negative. A value of -1234.125 held
            // with precision 10 and scale 3 reads "10,3,-1234125".
            return std::to_string(n.precision) + "," + std::to_string(n.scale) + "," + (n.sign == 1 ? "+" : "-") +
                   digits;
        }
        case SQL_C_TYPE_DATE: {
            SQL_DATE_STRUCT d;
            std::memcpy(&d, buffer, sizeof d);
            std::snprintf(text, sizeof text, "%04d-%02u-%02u", d.year, d.month, d.day);
            return text;
        }
        case SQL_C_TYPE_TIME: {
            SQL_TIME_STRUCT t;
            std::memcpy(&t, buffer, sizeof t);
            std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.hour, t.minute, t.second);
            return text;
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT t;
            std::memcpy(&t, buffer, sizeof t);
            // The fraction counts nanoseconds, so it takes nine digits: .997 s is 997000000.
            std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", t.year, t.month, t.day, t.hour,
                          t.minute, t.second, static_cast<unsigned>(t.fraction));
            return text;
        }
        default:
            return "?";
    }
}

// Today's date as a timestamp's text prefix ("2026-12-13 "): a time read as a timestamp takes it.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Local time, not UTC. The closing space is part of the result, so the time of day can follow
    // directly.
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d ", &local);
    return text;
}

// A literal of its own, joined to its neighbours by the compiler. Written into one literal, "\x01"
// followed by 13:45 would take the digits 1 and 3 into the hex escape.
#define TODAY "\x01"  // in an expected value: today's date, see Today()

const std::vector<TCell>& Cells() {
    // The included file supplies bare initialisers in the field order of TCell, the same form the
    // dump prints.
    static const std::vector<TCell> cells = {
#include "OdbcValueMatrixCells.inc"
    };
    return cells;
}

// Replaces the first marker only and returns a value without one unchanged. On 29 February 2024,
// TODAY "13:45:00" would become "2024-02-29 13:45:00".
std::string Expand(const std::string& value) {
    const size_t at = value.find('\x01');
    return at == std::string::npos ? value : value.substr(0, at) + Today() + value.substr(at + 1);
}

// Gives each test its own connection and statement, while the server and the vm_ tables are shared
// by the suite. Tests only read the tables, so their order does not matter.
class ValueMatrix : public ServerSuite<ValueMatrix> {
public:
    static TestServerOptions SuiteOptions() { return {}; }

protected:
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        // Set back for a suite that runs more than once in a process, as with --gtest_repeat, so
        // that SetUp creates the tables again.
        TablesMade = false;
    }

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // A fatal failure inside a helper returns only from that helper; this wrapper ends SetUp
        // as well, before a statement is allocated on a connection that was not made.
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(
            Env, Dbc, std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};" + Server->ConnectionKeys()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        // The first test to get here creates the tables, and later ones find them in place.
        if (!TablesMade) {
            for (const TSource& source : Sources()) {
                MustExec(std::string("create table vm_") + source.Name + " (v " + source.Type + ")");
                MustExec(std::string("insert into vm_") + source.Name + " values (" + source.Literal + ")");
            }
            TablesMade = true;
        }
    }

    void TearDown() override {
        // The statement belongs to the connection, so it is freed before the disconnect.
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }

    // Returns void because the ASSERT macros need that. ODBC takes text as a non-const SQLCHAR
    // pointer, hence the cast.
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        // The statement is cut to 200 characters because an insert of LongText would put 16 KB
        // into the message.
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << sql.substr(0, 200) << " "
                                       << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    struct TRead {
        SQLRETURN Rc = SQL_ERROR;
        std::string State;
        SQLLEN Indicator = 0;
        std::string Value;
    };

    // The cell's value read by SQLGetData (bound = false) or by a bound column and SQLFetch.
    TRead Read(const TCell& cell, bool bound) {
        // The size is the cell's own, else the C type's, else 64 KB. The driver is told this size
        // only; the 16 bytes added to the vector lie beyond what it may write.
        const SQLLEN size = cell.Buffer != 0 ? cell.Buffer
                            : FixedSize(cell.CType) != 0 ? FixedSize(cell.CType)
                                                         : VariableBuffer;
        // Filled with a pattern, so that an untouched or cut buffer shows.
        std::vector<unsigned char> buffer(static_cast<size_t>(size) + 16, 0xEE);
        TRead read;
        // A value no length or NULL indicator has, so an indicator the driver left alone is
        // recognisable.
        read.Indicator = -12345;
        const std::string sql = std::string("select v from vm_") + cell.Source;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                                SQL_NTS)))
            << sql;
        // With a bound column the conversion happens inside SQLFetch, so the cell's return code is
        // that of the fetch. Without one, the fetch itself must succeed plainly and SQLGetData
        // reports the conversion.
        if (bound) {
            EXPECT_EQ(SQLBindCol(Stmt, 1, cell.CType, buffer.data(), size, &read.Indicator), SQL_SUCCESS);
            read.Rc = SQLFetch(Stmt);
        } else {
            EXPECT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << sql;
            read.Rc = SQLGetData(Stmt, 1, cell.CType, buffer.data(), size, &read.Indicator);
        }
        // Has to follow the call directly: the next ODBC call on this statement, such as closing
        // the cursor, discards its diagnostics.
        for (const std::string& state : States(SQL_HANDLE_STMT, Stmt)) {
            read.State += (read.State.empty() ? "" : ",") + state;
        }
        if (SQL_SUCCEEDED(read.Rc)) {
            read.Value = Show(cell.CType, buffer.data(), size, read.Indicator);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        // The binding points into this function's buffer and indicator. Left in place, the next
        // fetch on the shared statement would write to memory that is gone.
        SQLFreeStmt(Stmt, SQL_UNBIND);
        return read;
    }

    // Makes a C++ string literal of a value for the dump, with a backslash before each quote and
    // backslash.
    static std::string Quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        }
        return out + "\"";
    }

    // Static because the fixture object is new for each test while the tables stay on the server.
    static inline bool TablesMade = false;
    // Constructed with the fixture, so it exists before SetUp connects and is destroyed after
    // TearDown has disconnected.
    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

TEST_F(ValueMatrix, EveryCellAsExpected) {
    // Dumping does not replace the checks; a run with the variable set prints the cells and still
    // compares them.
    const bool dump = std::getenv("HALVIK_VALUE_MATRIX_DUMP") != nullptr;
    std::map<std::string, bool> known;
    for (const TSource& source : Sources()) {
        known[source.Name] = true;
    }
    for (const TCell& cell : Cells()) {
        // Catches a misspelt source by its name, before it turns into a failed select on a table
        // that does not exist.
        ASSERT_TRUE(known.count(cell.Source)) << cell.Source;
        const std::string where = std::string(cell.Source) + " as " + CTypeName(cell.CType) + " in " +
                                  std::to_string(cell.Buffer) + " bytes";
        const TRead got = Read(cell, false);
        if (dump) {
            std::string value = Quoted(got.Value);
            const std::string today = Today();
            if (const size_t at = value.find(today); at != std::string::npos) {
                // Closes the literal, inserts the macro and opens a new literal, so the dump stays
                // right on another day: a value "2024-02-29 13:45:00" read on that date is printed
                // as "" TODAY "13:45:00". The outer quotes are already there from Quoted.
                value = value.substr(0, at) + "\" TODAY \"" + value.substr(at + today.size());
            }
            // Fields follow the order of TCell. After an error the indicator is printed as 0,
            // since the table does not compare it then.
            std::printf("        {\"%s\", %s, %ld, %s, \"%s\", %ld, %s},\n", cell.Source, CTypeName(cell.CType),
                        static_cast<long>(cell.Buffer), ReturnName(got.Rc), got.State.c_str(),
                        static_cast<long>(SQL_SUCCEEDED(got.Rc) ? got.Indicator : 0), value.c_str());
        }
        // Compares names rather than numbers, so a failure reads SQL_ERROR and not -1.
        EXPECT_EQ(ReturnName(got.Rc), std::string(ReturnName(cell.Rc))) << where;
        EXPECT_EQ(got.State, cell.State) << where;
        if (SQL_SUCCEEDED(cell.Rc)) {
            EXPECT_EQ(got.Indicator, cell.Indicator) << where;
            EXPECT_EQ(got.Value, Expand(cell.Value)) << where;
        }
        // A bound column delivers the same; a bound numeric structure takes the ARD's scale
        // (0 unless set), SQLGetData the column's.
        if (cell.CType == SQL_C_NUMERIC) {
            continue;
        }
        // Runs the query again and compares with the first read, not with the table, so this part
        // tests only that both ways of reading agree.
        const TRead fetched = Read(cell, true);
        EXPECT_EQ(ReturnName(fetched.Rc), std::string(ReturnName(got.Rc))) << where << " (bound)";
        EXPECT_EQ(fetched.State, got.State) << where << " (bound)";
        if (SQL_SUCCEEDED(got.Rc) && SQL_SUCCEEDED(fetched.Rc)) {
            EXPECT_EQ(fetched.Indicator, got.Indicator) << where << " (bound)";
            EXPECT_EQ(fetched.Value, got.Value) << where << " (bound)";
        }
    }
}

// The integer columns as SQLDescribeCol, SQLColAttribute and SQLColumns describe them, and the
// bytes SQL_C_DEFAULT writes (the described type's C type). Unsigned smallint and int go one
// type wider, so that an application reading the described type as signed gets the whole value.
TEST_F(ValueMatrix, IntegerDescriptionsAgree) {
    // Size counts the digits of the server's type, not of the wider type it is described as: 65535
    // has 5 digits although usmallint_max is an SQL_INTEGER of 4 bytes. For unsigned bigint there
    // is no wider integer type, so it stays SQL_BIGINT, with 20 digits and the unsigned flag.
    const struct {
        const char* Source;
        SQLSMALLINT Type;
        SQLULEN Size;
        SQLLEN Unsigned;
        SQLLEN DefaultBytes;
    } cases[] = {
        {"tinyint_max", SQL_TINYINT, 3, SQL_TRUE, 1},      {"smallint_min", SQL_SMALLINT, 5, SQL_FALSE, 2},
        {"int_min", SQL_INTEGER, 10, SQL_FALSE, 4},        {"bigint_max", SQL_BIGINT, 19, SQL_FALSE, 8},
        {"usmallint_max", SQL_INTEGER, 5, SQL_TRUE, 4},    {"uint_big", SQL_BIGINT, 10, SQL_TRUE, 8},
        {"ubigint_max", SQL_BIGINT, 20, SQL_TRUE, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        const std::string sql = std::string("select v from vm_") + c.Source;
        ASSERT_EQ(SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
                  SQL_SUCCESS);
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        ASSERT_EQ(SQLDescribeCol(Stmt, 1, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(size, c.Size);
        SQLLEN concise = 0;
        // Starts at -1, which is neither SQL_TRUE nor SQL_FALSE, so an attribute the driver did
        // not write fails for every case.
        SQLLEN isUnsigned = -1;
        SQLLEN precision = 0;
        ASSERT_EQ(SQLColAttribute(Stmt, 1, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &concise), SQL_SUCCESS);
        ASSERT_EQ(SQLColAttribute(Stmt, 1, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned), SQL_SUCCESS);
        ASSERT_EQ(SQLColAttribute(Stmt, 1, SQL_DESC_PRECISION, nullptr, 0, nullptr, &precision), SQL_SUCCESS);
        EXPECT_EQ(concise, c.Type);
        EXPECT_EQ(isUnsigned, c.Unsigned);
        EXPECT_EQ(precision, static_cast<SQLLEN>(c.Size));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        unsigned char buffer[16];
        SQLLEN indicator = 0;
        // Only the byte count is of interest here; the values are checked by the matrix. Sixteen
        // bytes are ample for the largest count expected, 8.
        ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_DEFAULT, buffer, sizeof buffer, &indicator), SQL_SUCCESS);
        EXPECT_EQ(indicator, c.DefaultBytes);
        // The same statement is used for SQLColumns next, which would fail while this cursor is
        // open.
        SQLFreeStmt(Stmt, SQL_CLOSE);

        const std::string table = std::string("vm_") + c.Source;
        // The table name is a search pattern in which an underscore matches any one character.
        // Among the vm_ tables these names still match only themselves, so the first row describes
        // column v of the right table.
        ASSERT_EQ(SQLColumns(Stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(const_cast<char*>(table.c_str())),
                             SQL_NTS, nullptr, 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        SQLSMALLINT dataType = 0;
        SQLINTEGER columnSize = 0;
        // Columns 5 and 7 of the SQLColumns result are DATA_TYPE and COLUMN_SIZE. The buffer
        // length may be 0 because ODBC ignores it for C types of fixed size.
        ASSERT_EQ(SQLGetData(Stmt, 5, SQL_C_SSHORT, &dataType, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(SQLGetData(Stmt, 7, SQL_C_SLONG, &columnSize, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(dataType, c.Type);
        EXPECT_EQ(static_cast<SQLULEN>(columnSize), c.Size);
        // Closed again so that the next case can execute its select on this statement.
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
}

}  // namespace
}  // namespace halvik::test
