// Direct fetch through the unixODBC driver manager against the test server: the same queries
// fetched twice, forward-only as is (bound columns whose C type is the stored form go straight
// from the record set into the buffers) and with bookmarks on (every row through the store and
// the transfer plan), must leave every byte of the bound buffers, lengths, indicators, row
// statuses, rows-fetched counts, return codes, diagnostics and SQLGetData results the same.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

constexpr int TableRows = 700;

// A datetime whose day runs over many rows (a day of 90 rows), with the edges of a day's ticks
// (the first, the last, the ones rounded up or down to the millisecond), every eighth row a
// time whose milliseconds step by 3 (a different 1/300 s tick in its second each), and the
// first and last days a datetime holds between them.
std::string RunStamp(int i) {
    static const char* const Clocks[] = {"00:00:00.000", "23:59:59.997", "23:59:59.993", "12:00:00.003",
                                         "00:00:00.007", "13:14:15.680", "06:30:00.500"};
    if (i % 45 == 17) {
        return "'9999-12-31 23:59:59.997'";
    }
    if (i % 45 == 31) {
        return "'1753-01-01 00:00:00.000'";
    }
    char stamp[40];
    if (i % 8 == 7) {
        std::snprintf(stamp, sizeof stamp, "'2024-02-%02d %02d:%02d:%02d.%03d'", i / 90 + 22, i % 24,
                      i * 7 % 60, i * 13 % 60, i * 3 % 1000);
    } else {
        std::snprintf(stamp, sizeof stamp, "'2024-02-%02d %s'", i / 90 + 22, Clocks[i % 7]);
    }
    return stamp;
}

// Row i's exact numbers of other precisions and scales as literals: numeric(9,0) of up to nine
// digits, numeric(19,18) of up to 19 (one 64-bit magnitude), decimal(38,4) small, past 2^64 and
// at its limit; negatives, zeros and NULLs among them.
std::string ExactLiterals(int i) {
    const auto value = [](bool null, const std::string& text) { return null ? std::string("null") : text; };
    const std::string n9 = (i % 3 == 1 ? "-" : "") + std::to_string(i * 104729LL % 1000000000LL);
    const unsigned long long units19 =
        static_cast<unsigned long long>(i) * 12345678901234567ULL % 10000000000000000000ULL;
    std::string digits19 = std::to_string(units19);
    digits19.insert(0, 19 - digits19.size(), '0');
    const std::string n19 = (i % 4 == 2 ? "-" : "") + digits19.substr(0, 1) + "." + digits19.substr(1);
    std::string d38;
    switch (i % 4) {
        case 0:
            d38 = std::to_string(i * 7919 % 100000) + "." + std::to_string(1000 + i % 9000);
            break;
        case 1:
            d38 = "-" + std::to_string(i) + "123456789012345678901." + std::to_string(1000 + i % 9000);
            break;
        case 2:
            d38 = std::to_string(i * 31337LL) + "0000000." + std::to_string(1000 + i % 9000);
            break;
        default:
            d38 = i % 8 == 3 ? "-9999999999999999999999999999999999.9999" : "0.0000";
            break;
    }
    return value(i % 8 == 5, n9) + ", " + value(i % 10 == 6, n19) + ", " + value(i % 11 == 2, d38);
}

// Row i of t_direct as an INSERT; NULLs at different strides per column.
std::string InsertRow(int i) {
    const auto value = [](bool null, const std::string& text) { return null ? std::string("null") : text; };
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "'2024-%02d-%02d %02d:%02d:%02d.%03d'", i % 12 + 1, i % 28 + 1, i % 24,
                  i * 7 % 60, i * 13 % 60, i * 37 % 1000);
    char day[16];
    std::snprintf(day, sizeof day, "'2023-%02d-%02d'", i % 12 + 1, i % 27 + 1);
    char clock[16];
    std::snprintf(clock, sizeof clock, "'%02d:%02d:%02d'", i % 24, i * 11 % 60, i * 17 % 60);
    std::string bytes = "0x";
    for (int k = 0; k <= i % 10; ++k) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", (i * 31 + k * 7) % 256);
        bytes += hex;
    }
    const int numeric = i * 7919 % 1000000;
    return "insert into t_direct values (" + std::to_string(i) + ", " +
           value(i % 11 == 5, std::to_string(i * 37 % 1000 - 300)) + ", " +
           value(i % 7 == 3, "'v" + std::to_string(i) + std::string(static_cast<size_t>(i % 30), 'y') + "'") +
           ", " + value(i % 13 == 0, std::to_string(i * 1.5 - 17.25)) + ", " + value(i % 9 == 4, stamp) +
           ", " +
           value(i % 6 == 1, (i % 4 == 0 ? "-" : "") + std::to_string(numeric / 10000) + "." +
                                 std::to_string(10000 + numeric % 10000).substr(1)) +
           ", " + value(i % 10 == 9, std::to_string(i * 3 - 500)) + ", " + value(i % 8 == 2, bytes) + ", " +
           value(i % 12 == 7, std::to_string(static_cast<long long>(i) * 123456789012LL)) + ", " +
           std::to_string(i % 2) + ", " + value(i % 15 == 3, day) + ", " + value(i % 14 == 5, clock) + ", " +
           value(i % 4 == 0, "'text " + std::to_string(i) + "'") + ", " +
           value(i % 5 == 1, "'c" + std::to_string(i) + "'") + ", " +
           value(i % 9 == 8, bytes.substr(0, 2 + 2 * static_cast<size_t>(i % 6 + 1))) + ", " +
           value(i % 16 == 9, RunStamp(i)) + ", " + ExactLiterals(i) + ")";
}

constexpr const char* Select =
    "select id, i, s, f, d, n, h, b, big, bt, dt, tm, tx, ch, fb, ds, n9, n19, d38 from t_direct order by id";
// Column numbers of the select list.
enum : SQLUSMALLINT {
    cId = 1,
    cI,
    cS,
    cF,
    cD,
    cN,
    cH,
    cB,
    cBig,
    cBt,
    cDt,
    cTm,
    cTx,
    cCh,
    cFb,
    cDs,
    cN9,
    cN19,
    cD38
};

struct TBinding {
    SQLUSMALLINT Column;
    SQLSMALLINT CType;
    SQLLEN BufferLength;  // also the element's size for the variable-length C types
    bool NoIndicator = false;  // bound without a length/indicator buffer
    bool NoData = false;       // bound with a length/indicator buffer only
};

// Bytes of one element of a column-wise bound array.
size_t ElementBytes(const TBinding& b) {
    switch (b.CType) {
        case SQL_C_SLONG:
            return 4;
        case SQL_C_DOUBLE:
        case SQL_C_SBIGINT:
            return 8;
        case SQL_C_TYPE_TIMESTAMP:
            return sizeof(SQL_TIMESTAMP_STRUCT);
        case SQL_C_TYPE_DATE:
            return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TYPE_TIME:
            return sizeof(SQL_TIME_STRUCT);
        case SQL_C_SSHORT:
            return 2;
        case SQL_C_BIT:
        case SQL_C_STINYINT:
            return 1;
        default:
            return static_cast<size_t>(b.BufferLength);
    }
}

struct TFetchCase {
    const char* Name = "";
    std::vector<TBinding> Bindings = {};
    SQLULEN RowsetSize = 1;
    bool RowWise = false;
    SQLLEN BindOffset = 0;  // bytes added to every bound address
    SQLULEN MaxRows = 0;
    bool RetrieveOff = false;
    std::vector<SQLUSMALLINT> GetData = {};  // columns read with SQLGetData (SQL_C_CHAR) after each fetch
};

// What one fetch left behind.
struct TSnapshot {
    SQLRETURN Rc = 0;
    SQLULEN Fetched = 0;
    std::vector<SQLUSMALLINT> Statuses;
    std::vector<uint8_t> Buffers;          // every bound byte (values, lengths, slack)
    std::vector<std::string> Diagnostics;  // state, row and column of each record
    std::vector<std::string> GetData;
    bool operator==(const TSnapshot&) const = default;
};

std::vector<std::string> DiagnosticsOf(SQLHSTMT stmt) {
    std::vector<std::string> out;
    for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, stmt)) {
        out.push_back(record.State + " row " + std::to_string(record.Row) + " column " +
                      std::to_string(record.Column));
    }
    return out;
}

class DirectFetch : public test::ServerSuite<DirectFetch> {
public:
    static test::TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Auth = "negotiate";
        return options;
    }

protected:
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        TableMade = false;  // a new server has a database of its own
    }

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // The driver by name: the driver manager keeps a data source's entries for the process,
        // and each suite has a server of its own.
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(
            Env, Dbc, std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};" + Server->ConnectionKeys()));
        if (!TableMade) {
            MakeTable();
            TableMade = true;
        }
    }

    void TearDown() override { DisconnectDriver(Env, Dbc); }

    SQLHSTMT NewStatement() {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        return stmt;
    }

    // Rowsets of `rowset` rows counted into `fetched`; bookmarks on send the rows through the
    // record set's store, off let them go the direct way.
    static void SetRowset(SQLHSTMT stmt, bool store, SQLULEN rowset, SQLULEN* fetched) {
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_USE_BOOKMARKS,
                                 reinterpret_cast<SQLPOINTER>(store ? SQL_UB_VARIABLE : SQL_UB_OFF), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0), SQL_SUCCESS);
    }

    static SQLRETURN Exec(SQLHSTMT stmt, const std::string& sql) {
        return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }

    void MakeTable() {
        SQLHSTMT stmt = NewStatement();
        ASSERT_TRUE(
            SQL_SUCCEEDED(Exec(stmt,
                               "create table t_direct (id int, i int null, s varchar(40) null, "
                               "f float null, d datetime null, n numeric(18,4) null, h smallint null, "
                               "b varbinary(10) null, big bigint null, bt bit, dt date null, "
                               "tm time null, tx text null, ch char(10) null, fb binary(6) null, "
                               "ds datetime null, n9 numeric(9,0) null, n19 numeric(19,18) null, "
                               "d38 decimal(38,4) null)")))
            << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        std::string batch;
        for (int i = 0; i < TableRows; ++i) {
            batch += InsertRow(i) + "\n";
            if (i % 100 == 99 || i + 1 == TableRows) {
                SQLFreeStmt(stmt, SQL_CLOSE);
                ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt, batch)))
                    << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                batch.clear();
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }

    // Runs the case to its end; `store` switches bookmarks on, which keeps every row on the
    // store path.
    std::vector<TSnapshot> Run(const TFetchCase& c, bool store) {
        SQLHSTMT stmt = NewStatement();
        const SQLULEN rowset = c.RowsetSize;
        std::vector<size_t> at(c.Bindings.size());     // value offsets (in the row, or arrays)
        std::vector<size_t> indAt(c.Bindings.size());  // indicator offsets
        size_t rowSize = 0;
        size_t total = 0;
        for (size_t k = 0; k < c.Bindings.size(); ++k) {
            const size_t element = ElementBytes(c.Bindings[k]);
            if (c.RowWise) {
                at[k] = rowSize;
                indAt[k] = (rowSize + element + 3 + 7) / 8 * 8;  // 3 bytes of slack, then aligned
                rowSize = indAt[k] + sizeof(SQLLEN);
            } else {
                at[k] = total;
                total += element * rowset + 16;
                indAt[k] = total;
                total += sizeof(SQLLEN) * rowset + 16;
            }
        }
        if (c.RowWise) {
            total = rowSize * rowset;
        }
        std::vector<uint8_t> area(total + static_cast<size_t>(c.BindOffset) + 64, 0xAB);
        std::vector<SQLUSMALLINT> statuses(rowset + 1, 0xABAB);
        SQLULEN fetched = 0xABAB;
        SQLLEN offset = c.BindOffset;
        const auto set = [&](SQLINTEGER attribute, SQLPOINTER value) {
            EXPECT_EQ(SQLSetStmtAttr(stmt, attribute, value, 0), SQL_SUCCESS) << attribute;
        };
        set(SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(store ? SQL_UB_VARIABLE : SQL_UB_OFF));
        set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset));
        set(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(c.RowWise ? rowSize : SQL_BIND_BY_COLUMN));
        set(SQL_ATTR_ROW_STATUS_PTR, statuses.data());
        set(SQL_ATTR_ROWS_FETCHED_PTR, &fetched);
        set(SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset);
        set(SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(c.MaxRows));
        set(SQL_ATTR_RETRIEVE_DATA, reinterpret_cast<SQLPOINTER>(c.RetrieveOff ? SQL_RD_OFF : SQL_RD_ON));
        for (size_t k = 0; k < c.Bindings.size(); ++k) {
            const TBinding& b = c.Bindings[k];
            EXPECT_EQ(
                SQLBindCol(stmt, b.Column, b.CType, b.NoData ? nullptr : area.data() + at[k], b.BufferLength,
                           b.NoIndicator ? nullptr : reinterpret_cast<SQLLEN*>(area.data() + indAt[k])),
                SQL_SUCCESS);
        }
        EXPECT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select)))
            << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        std::vector<TSnapshot> snapshots;
        for (int n = 0; n < TableRows + 2; ++n) {
            TSnapshot snapshot;
            snapshot.Rc = SQLFetch(stmt);
            snapshot.Fetched = fetched;
            snapshot.Statuses = statuses;
            snapshot.Buffers = area;
            snapshot.Diagnostics = DiagnosticsOf(stmt);
            for (const SQLUSMALLINT column : c.GetData) {
                char text[64] = {};
                SQLLEN length = 0;
                const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, text, sizeof text, &length);
                snapshot.GetData.push_back(std::to_string(rc) + " " + std::to_string(length) + " " + text);
            }
            const bool end = snapshot.Rc == SQL_NO_DATA || snapshot.Rc == SQL_ERROR;
            snapshots.push_back(std::move(snapshot));
            if (end) {
                break;
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return snapshots;
    }

    void ExpectSameBothWays(const TFetchCase& c) {
        const std::vector<TSnapshot> store = Run(c, true);
        const std::vector<TSnapshot> direct = Run(c, false);
        ASSERT_EQ(direct.size(), store.size());
        ASSERT_GE(store.size(), 2u);
        EXPECT_EQ(store.back().Rc, SQL_NO_DATA);
        for (size_t n = 0; n < store.size(); ++n) {
            SCOPED_TRACE("fetch " + std::to_string(n));
            EXPECT_EQ(direct[n].Rc, store[n].Rc);
            EXPECT_EQ(direct[n].Fetched, store[n].Fetched);
            EXPECT_EQ(direct[n].Statuses, store[n].Statuses);
            EXPECT_EQ(direct[n].Diagnostics, store[n].Diagnostics);
            EXPECT_EQ(direct[n].GetData, store[n].GetData);
            ASSERT_EQ(direct[n].Buffers.size(), store[n].Buffers.size());
            for (size_t b = 0; b < store[n].Buffers.size(); ++b) {
                ASSERT_EQ(direct[n].Buffers[b], store[n].Buffers[b]) << "buffer byte " << b;
            }
        }
    }

    static bool TableMade;
    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
};
bool DirectFetch::TableMade = false;

// Every column kind in its stored form, and numeric and text through the transfer plan.
const std::vector<TBinding> EveryKind = {
    {cId, SQL_C_SLONG, 0}, {cI, SQL_C_SLONG, 0},          {cS, SQL_C_CHAR, 41},
    {cF, SQL_C_DOUBLE, 0}, {cD, SQL_C_TYPE_TIMESTAMP, 0}, {cN, SQL_C_CHAR, 24},
    {cH, SQL_C_SSHORT, 0}, {cB, SQL_C_BINARY, 10},        {cBig, SQL_C_SBIGINT, 0},
    {cBt, SQL_C_BIT, 0},   {cDt, SQL_C_TYPE_DATE, 0},     {cTm, SQL_C_TYPE_TIME, 0},
    {cTx, SQL_C_CHAR, 20}, {cCh, SQL_C_CHAR, 11},         {cFb, SQL_C_BINARY, 6},
};

class DirectFetchCases : public DirectFetch, public testing::WithParamInterface<TFetchCase> {};

TEST_P(DirectFetchCases, LeaveTheSameBytesAsTheStorePath) {
    ExpectSameBothWays(GetParam());
}

const TFetchCase kFetchCases[] = {
    {.Name = "ColumnWiseEveryKind", .Bindings = EveryKind, .RowsetSize = 100},
    {.Name = "RowWiseEveryKindWithABindOffset",
     .Bindings = EveryKind,
     .RowsetSize = 50,
     .RowWise = true,
     .BindOffset = 3 * 1024},
    {.Name = "ColumnWiseWithABindOffset", .Bindings = EveryKind, .RowsetSize = 64, .BindOffset = 40},
    // Text into a buffer shorter than the column (01004 in some rows), an int into a tinyint
    // (22003 in some rows): those columns take the transfer plan, the others go direct.
    {.Name = "BufferSmallerThanTheColumnAndOutOfRange",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cS, SQL_C_CHAR, 8},
                  {cI, SQL_C_STINYINT, 0},
                  {cF, SQL_C_DOUBLE, 0},
                  {cB, SQL_C_BINARY, 4}},
     .RowsetSize = 64},
    // Every column beside the stored forms has a routine of its own, so the rowset is written
    // column by column; buffers too short for some rows' texts (01004; 22003 for a numeric's
    // whole part) and a NULL into a column bound without an indicator (22002) mark those rows,
    // whose diagnostics, statuses and bytes must still come out as row by row.
    {.Name = "TextsTooLongForSomeRows",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cS, SQL_C_CHAR, 8},
                  {cN, SQL_C_CHAR, 6},
                  {cD, SQL_C_CHAR, 14},
                  {cF, SQL_C_CHAR, 6},
                  {cH, SQL_C_CHAR, 4}},
     .RowsetSize = 64},
    {.Name = "TextsTooLongForSomeRowsRowWiseWithABindOffset",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cS, SQL_C_CHAR, 8}, {cN, SQL_C_CHAR, 6}, {cF, SQL_C_CHAR, 6}},
     .RowsetSize = 50,
     .RowWise = true,
     .BindOffset = 24},
    {.Name = "NullIntoAColumnWithoutAnIndicator",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cI, SQL_C_CHAR, 12, true}, {cF, SQL_C_CHAR, 32}},
     .RowsetSize = 100},
    // Numbers whose received cell is their stored form are converted straight from the cells
    // (no record copy): NULLs in each column, and SQLGetData of those columns after the fetch
    // reads the rowset's last row from them.
    {.Name = "NumbersFromTheReceivedCells",
     .Bindings = {{cI, SQL_C_CHAR, 12},
                  {cH, SQL_C_CHAR, 7},
                  {cBig, SQL_C_CHAR, 21},
                  {cF, SQL_C_CHAR, 32},
                  {cS, SQL_C_CHAR, 41}},
     .RowsetSize = 100,
     .GetData = {cI, cH, cBig, cF, cId}},
    // Text buffers one byte short for the int's negative hundreds (22003 in those rows, each
    // written again on its own) and exactly long enough for the longest smallint and bigint,
    // row-wise behind a bind offset.
    {.Name = "NumbersFromTheCellsOneByteShort",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cI, SQL_C_CHAR, 4},
                  {cH, SQL_C_CHAR, 5},
                  {cBig, SQL_C_CHAR, 15},
                  {cF, SQL_C_CHAR, 6}},
     .RowsetSize = 64,
     .RowWise = true,
     .BindOffset = 8,
     .GetData = {cI, cBig}},
    // Into other fixed C types: a double into SQL_C_SSHORT drops its fraction (01S07).
    {.Name = "NumbersFromTheCellsIntoOtherCTypes",
     .Bindings = {{cI, SQL_C_DOUBLE, 0},
                  {cH, SQL_C_SLONG, 0},
                  {cBig, SQL_C_DOUBLE, 0},
                  {cF, SQL_C_SSHORT, 0},
                  {cId, SQL_C_CHAR, 4},
                  {cN, SQL_C_CHAR, 24}},
     .RowsetSize = 100,
     .GetData = {cF, cH}},
    // Datetimes as text converted straight from their received days and ticks (a bound int
    // takes the rowsets the direct way): days that run
    // over many rows and days of their own, the edges of a day's ticks, the first and last days,
    // NULLs; SQLGetData of them after the fetch reads the rowset's last row.
    {.Name = "DatetimesFromTheReceivedCells",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cDs, SQL_C_CHAR, 24}, {cD, SQL_C_CHAR, 30}, {cI, SQL_C_CHAR, 12}},
     .RowsetSize = 100,
     .GetData = {cDs, cD}},
    // One byte short for the text (01004 in every row, each written again on its own), and
    // rows after a row an int into a tinyint refused (22003), row-wise behind a bind offset.
    {.Name = "DatetimesFromTheCellsOneByteShortAndAfterARefusedRow",
     .Bindings =
         {{cId, SQL_C_SLONG, 0}, {cDs, SQL_C_CHAR, 23}, {cI, SQL_C_STINYINT, 0}, {cD, SQL_C_CHAR, 24}},
     .RowsetSize = 64,
     .RowWise = true,
     .BindOffset = 8,
     .GetData = {cDs}},
    // A NULL into a datetime bound without an indicator (22002 in those rows).
    {.Name = "DatetimesFromTheCellsWithoutAnIndicator",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cDs, SQL_C_CHAR, 24, true}, {cD, SQL_C_CHAR, 24}},
     .RowsetSize = 50},
    // Text buffers exactly as long as the longest value with its terminator (the varchar's 33
    // characters, the int's "-300", a negative numeric's "-99.9999", a datetime's 23), so that
    // no value is cut and none has a byte to spare, column-wise and row-wise behind an offset.
    {.Name = "TextsExactlyAsLongAsTheBuffer",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cS, SQL_C_CHAR, 34},
                  {cI, SQL_C_CHAR, 5},
                  {cN, SQL_C_CHAR, 9},
                  {cDs, SQL_C_CHAR, 24},
                  {cF, SQL_C_CHAR, 32}},
     .RowsetSize = 100},
    {.Name = "TextsExactlyAsLongAsTheBufferRowWiseWithABindOffset",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cS, SQL_C_CHAR, 34},
                  {cI, SQL_C_CHAR, 5},
                  {cN, SQL_C_CHAR, 9},
                  {cDs, SQL_C_CHAR, 24}},
     .RowsetSize = 64,
     .RowWise = true,
     .BindOffset = 5},
    // Columns bound with an indicator and no buffer take only their lengths (SQL_NULL_DATA for a
    // NULL), beside a column with both and one with a buffer and no indicator (22002 for a NULL).
    {.Name = "IndicatorsWithoutBuffers",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cI, SQL_C_CHAR, 12, false, true},
                  {cS, SQL_C_CHAR, 20, false, true},
                  {cN, SQL_C_CHAR, 24, false, true},
                  {cDs, SQL_C_CHAR, 24, false, true},
                  {cF, SQL_C_CHAR, 32},
                  {cH, SQL_C_CHAR, 8, true}},
     .RowsetSize = 100},
    // Numerics as text converted straight from their received cells (sign and big-endian
    // magnitude): magnitudes of 4, 8 and 16 bytes, scales 0, 4 and 18, precisions 9, 18, 19
    // and 38, values past 2^64 and at the precision's limit, negatives, zeros and NULLs; SQLGetData
    // of them after the fetch reads the rowset's last row.
    {.Name = "NumericsFromTheReceivedCells",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cN, SQL_C_CHAR, 24},
                  {cN9, SQL_C_CHAR, 12},
                  {cN19, SQL_C_CHAR, 24},
                  {cD38, SQL_C_CHAR, 48}},
     .RowsetSize = 100,
     .GetData = {cN, cN9, cN19, cD38}},
    // Buffers one byte short for the longest texts (01004 for a lost fraction digit, 22003 for a
    // whole part that does not fit, each such row written again on its own), and rows after a
    // row an int into a tinyint refused (22003), row-wise behind a bind offset.
    {.Name = "NumericsFromTheCellsOneByteShortAndAfterARefusedRow",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cN9, SQL_C_CHAR, 10},
                  {cI, SQL_C_STINYINT, 0},
                  {cN19, SQL_C_CHAR, 21},
                  {cN, SQL_C_CHAR, 8},
                  {cD38, SQL_C_CHAR, 40}},
     .RowsetSize = 64,
     .RowWise = true,
     .BindOffset = 8,
     .GetData = {cN19, cD38}},
    // A NULL into a numeric bound without an indicator (22002 in those rows); the wide text and
    // other C types stay on the record path and still match.
    {.Name = "NumericsFromTheCellsWithoutAnIndicatorAndOtherCTypes",
     .Bindings = {{cId, SQL_C_SLONG, 0},
                  {cN9, SQL_C_CHAR, 12, true},
                  {cN, SQL_C_WCHAR, 48},
                  {cN19, SQL_C_DOUBLE, 0},
                  {cD38, SQL_C_CHAR, 48}},
     .RowsetSize = 50},
    // 300 rows a rowset over 700: the last rowset holds 100, its other statuses SQL_ROW_NOROW.
    {.Name = "RowArrayLargerThanTheRowsLeft",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cS, SQL_C_CHAR, 41}, {cD, SQL_C_TYPE_TIMESTAMP, 0}},
     .RowsetSize = 300},
    {.Name = "DefaultCTypes",
     .Bindings = {{cId, SQL_C_DEFAULT, 48},
                  {cI, SQL_C_DEFAULT, 48},
                  {cF, SQL_C_DEFAULT, 48},
                  {cD, SQL_C_DEFAULT, 48},
                  {cH, SQL_C_DEFAULT, 48},
                  {cS, SQL_C_DEFAULT, 48}},
     .RowsetSize = 40,
     .RowWise = true},
    {.Name = "MaxRowsInTheMiddleOfARowset",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cS, SQL_C_CHAR, 41}},
     .RowsetSize = 100,
     .MaxRows = 333},
    {.Name = "RetrieveDataOff",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cF, SQL_C_DOUBLE, 0}},
     .RowsetSize = 32,
     .RetrieveOff = true,
     .GetData = {cI, cS}},
    // SQLGetData of unbound columns (and of a bound one) reads the rowset's last row.
    {.Name = "GetDataOfTheCurrentRow",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cF, SQL_C_DOUBLE, 0}},
     .RowsetSize = 40,
     .GetData = {cI, cS, cN, cTx, cCh, cD, cId}},
    // One row a rowset does not repay a read of its own: the store path either way.
    {.Name = "OneRowARowset",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cS, SQL_C_CHAR, 41}},
     .RowsetSize = 1,
     .GetData = {cTx}},
    {.Name = "TwoRowsARowset",
     .Bindings = {{cId, SQL_C_SLONG, 0}, {cS, SQL_C_CHAR, 41}},
     .RowsetSize = 2,
     .GetData = {cTx}},
};
INSTANTIATE_TEST_SUITE_P(Fetches, DirectFetchCases, testing::ValuesIn(kFetchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Bindings changed between fetches of one result take effect at the next fetch, the same on
// both paths: a column bound again with another C type and buffer, a column unbound, the bind
// offset moved, every column unbound (SQLGetData only), a text column bound into a buffer too
// small for it, then large enough again.
TEST_F(DirectFetch, BindingsSwitchedBetweenFetches) {
    constexpr SQLULEN Rowset = 30;
    struct TStep {
        SQLRETURN Rc;
        SQLULEN Fetched;
        std::vector<uint8_t> Area;
        std::vector<std::string> Diagnostics;
        std::string GetData;
        bool operator==(const TStep&) const = default;
    };
    const auto run = [&](bool store) {
        SQLHSTMT stmt = NewStatement();
        // Column arrays in one area: ids, ints, doubles, texts, stamps, then the indicators.
        std::vector<uint8_t> area(16 * 1024, 0xAB);
        uint8_t* ids = area.data();
        uint8_t* ints = ids + 4 * Rowset + 64;
        uint8_t* doubles = ints + 4 * Rowset + 64;
        uint8_t* texts = doubles + 8 * Rowset + 64;
        uint8_t* stamps = texts + 41 * Rowset + 64;
        auto* indicators = reinterpret_cast<SQLLEN*>(stamps + 16 * Rowset + 64);
        SQLLEN* ind[5];
        for (size_t k = 0; k < 5; ++k) {
            ind[k] = indicators + k * (Rowset + 8);
        }
        SQLULEN fetched = 0;
        SQLLEN offset = 0;
        SetRowset(stmt, store, Rowset, &fetched);
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0);
        EXPECT_EQ(SQLBindCol(stmt, cId, SQL_C_SLONG, ids, 0, ind[0]), SQL_SUCCESS);
        EXPECT_EQ(SQLBindCol(stmt, cI, SQL_C_SLONG, ints, 0, ind[1]), SQL_SUCCESS);
        EXPECT_EQ(SQLBindCol(stmt, cS, SQL_C_CHAR, texts, 41, ind[2]), SQL_SUCCESS);
        EXPECT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select)));
        std::vector<TStep> steps;
        for (int n = 0; n < 40; ++n) {
            switch (n) {
                case 1:
                    EXPECT_EQ(SQLBindCol(stmt, cI, SQL_C_DOUBLE, doubles, 0, ind[1]), SQL_SUCCESS);
                    EXPECT_EQ(SQLBindCol(stmt, cS, SQL_C_CHAR, nullptr, 0, nullptr), SQL_SUCCESS);
                    break;
                case 2:
                    offset = 24;
                    break;
                case 3:
                    EXPECT_EQ(SQLFreeStmt(stmt, SQL_UNBIND), SQL_SUCCESS);
                    break;
                case 4:
                    EXPECT_EQ(SQLBindCol(stmt, cS, SQL_C_CHAR, texts, 5, ind[2]), SQL_SUCCESS);
                    EXPECT_EQ(SQLBindCol(stmt, cD, SQL_C_TYPE_TIMESTAMP, stamps, 0, ind[3]), SQL_SUCCESS);
                    break;
                case 5:
                    offset = 0;
                    EXPECT_EQ(SQLBindCol(stmt, cS, SQL_C_CHAR, texts, 41, ind[2]), SQL_SUCCESS);
                    EXPECT_EQ(SQLBindCol(stmt, cId, SQL_C_SLONG, ids, 0, ind[0]), SQL_SUCCESS);
                    break;
                default:
                    break;
            }
            TStep step;
            step.Rc = SQLFetch(stmt);
            step.Fetched = fetched;
            step.Area = area;
            step.Diagnostics = DiagnosticsOf(stmt);
            char text[64] = {};
            SQLLEN length = 0;
            const SQLRETURN rc = SQLGetData(stmt, cS, SQL_C_CHAR, text, sizeof text, &length);
            step.GetData = std::to_string(rc) + " " + std::to_string(length) + " " + text;
            const bool end = step.Rc == SQL_NO_DATA || step.Rc == SQL_ERROR;
            steps.push_back(std::move(step));
            if (end) {
                break;
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return steps;
    };
    const std::vector<TStep> store = run(true);
    const std::vector<TStep> direct = run(false);
    ASSERT_EQ(store.size(), static_cast<size_t>(TableRows / Rowset + 2));
    ASSERT_EQ(direct.size(), store.size());
    for (size_t n = 0; n < store.size(); ++n) {
        SCOPED_TRACE("fetch " + std::to_string(n));
        EXPECT_EQ(direct[n].Rc, store[n].Rc);
        EXPECT_EQ(direct[n].Fetched, store[n].Fetched);
        EXPECT_EQ(direct[n].Diagnostics, store[n].Diagnostics);
        EXPECT_EQ(direct[n].GetData, store[n].GetData);
        EXPECT_TRUE(direct[n].Area == store[n].Area);
    }
    // The text bound into 5 bytes warned on the fetch that had it so.
    EXPECT_EQ(store[4].Rc, SQL_SUCCESS_WITH_INFO);
}

// The last rowset, cut short by the end of the result, keeps its last row as the current row:
// SQLGetData reads it, its text column too (the store path answered 24000 before).
TEST_F(DirectFetch, GetDataAfterAShortLastRowsetReadsItsLastRow) {
    for (const bool store : {true, false}) {
        SCOPED_TRACE(store ? "store path" : "direct");
        SQLHSTMT stmt = NewStatement();
        constexpr SQLULEN Rowset = 40;  // 700 rows: 17 full rowsets and one of 20
        SQLINTEGER ids[Rowset];
        SQLLEN ind[Rowset];
        SQLULEN fetched = 0;
        SetRowset(stmt, store, Rowset, &fetched);
        ASSERT_EQ(SQLBindCol(stmt, cId, SQL_C_SLONG, ids, 0, ind), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select)));
        for (int n = 0; n < 17; ++n) {
            ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        }
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        ASSERT_EQ(fetched, 20u);
        EXPECT_EQ(ids[19], TableRows - 1);
        SQLINTEGER id = 0;
        ASSERT_EQ(SQLGetData(stmt, cId, SQL_C_SLONG, &id, 0, nullptr), SQL_SUCCESS)
            << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        EXPECT_EQ(id, TableRows - 1);
        char text[32] = {};
        SQLLEN length = 0;
        ASSERT_EQ(SQLGetData(stmt, cTx, SQL_C_CHAR, text, sizeof text, &length), SQL_SUCCESS);
        EXPECT_STREQ(text, ("text " + std::to_string(TableRows - 1)).c_str());
        EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
        EXPECT_EQ(SQLGetData(stmt, cId, SQL_C_SLONG, &id, 0, nullptr), SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"24000"});
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

// Text read the direct way, by bound arrays and by SQLGetData, is what FreeTDS's driver writes
// on the same rows:
// ints, smallints and bigints, numerics of every shape in the table (past 2^64, at the
// precision's limit, scale 18), datetimes (the edges of a day's ticks, the first and last days),
// doubles, and varchar; NULLs as SQL_NULL_DATA.
TEST_F(DirectFetch, TextsAsFreeTdsWritesThem) {
    SQLHENV theirEnv = SQL_NULL_HENV;
    SQLHDBC theirDbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(theirEnv, theirDbc, Server->Host(), Server->Port(), Server->User(), Server->Password()));
    if (theirDbc == SQL_NULL_HDBC) {
        GTEST_SKIP() << "FreeTDS's ODBC driver (package tdsodbc) is not installed";
    }
    const SQLUSMALLINT columns[] = {cId, cI, cS, cF, cD, cN, cH, cBig, cDs, cN9, cN19, cD38};
    constexpr SQLULEN Rowset = 100;
    constexpr SQLLEN Width = 64;
    // Every row's texts ("NULL" for SQL_NULL_DATA), a column after another, through one driver:
    // bound arrays, or one row a fetch read with SQLGetData.
    const auto texts = [&](SQLHDBC dbc, bool getData) {
        std::vector<std::string> out;
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        if (getData) {
            EXPECT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select)))
                << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
            while (SQLFetch(stmt) == SQL_SUCCESS) {
                for (const SQLUSMALLINT column : columns) {
                    char text[Width] = {};
                    SQLLEN length = 0;
                    EXPECT_EQ(SQLGetData(stmt, column, SQL_C_CHAR, text, Width, &length), SQL_SUCCESS);
                    out.push_back(length == SQL_NULL_DATA ? std::string("NULL") : std::string(text));
                }
            }
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            return out;
        }
        SQLULEN fetched = 0;
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(Rowset), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        std::vector<std::vector<char>> values(std::size(columns), std::vector<char>(Rowset * Width));
        std::vector<std::vector<SQLLEN>> lengths(std::size(columns), std::vector<SQLLEN>(Rowset));
        for (size_t k = 0; k < std::size(columns); ++k) {
            EXPECT_EQ(SQLBindCol(stmt, columns[k], SQL_C_CHAR, values[k].data(), Width, lengths[k].data()),
                      SQL_SUCCESS);
        }
        EXPECT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select))) << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        SQLRETURN rc = SQL_SUCCESS;
        while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
            for (SQLULEN r = 0; r < fetched; ++r) {
                for (size_t k = 0; k < std::size(columns); ++k) {
                    const SQLLEN length = lengths[k][r];
                    out.push_back(length == SQL_NULL_DATA ? std::string("NULL")
                                                          : std::string(&values[k][r * Width],
                                                                        static_cast<size_t>(length)));
                }
            }
        }
        EXPECT_EQ(rc, SQL_NO_DATA) << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return out;
    };
    for (const bool getData : {false, true}) {
        SCOPED_TRACE(getData ? "SQLGetData" : "bound arrays");
        const std::vector<std::string> ours = texts(Dbc, getData);
        const std::vector<std::string> theirs = texts(theirDbc, getData);
        ASSERT_EQ(ours.size(), TableRows * std::size(columns));
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t v = 0; v < ours.size(); ++v) {
            EXPECT_EQ(ours[v], theirs[v]) << "row " << v / std::size(columns) << " column "
                                          << columns[v % std::size(columns)];
        }
    }
    DisconnectDriver(theirEnv, theirDbc);
}

// Another statement's request on the same connection makes the first statement's pending rows
// go into its record set's store; the first statement then delivers every row once, in order.
// One row per SQLFetch, the rows already in the store are fetched under the fetch lock alone:
// the request comes while such rows are left, and again after the first ones ran out.
TEST_F(DirectFetch, AnotherStatementsRequestLeavesNoRowBehind) {
    struct TCase {
        bool Store;
        SQLULEN Rowset;
        std::vector<int> RequestAt;  // the fetches before which the other statement runs
    };
    const TCase cases[] = {{true, 50, {2}}, {false, 50, {2}}, {true, 1, {2, 3, 150, 151}}, {false, 1, {5, 400}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Store ? "store path" : "direct") + ", rowset " + std::to_string(c.Rowset));
        SQLHSTMT first = NewStatement();
        SQLHSTMT second = NewStatement();
        SQLINTEGER ids[50];
        SQLLEN ind[50];
        SQLULEN fetched = 0;
        SetRowset(first, c.Store, c.Rowset, &fetched);
        ASSERT_EQ(SQLBindCol(first, cId, SQL_C_SLONG, ids, 0, ind), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(Exec(first, Select)));
        std::vector<int> seen;
        for (int n = 0; n < TableRows + 10; ++n) {
            if (std::find(c.RequestAt.begin(), c.RequestAt.end(), n) != c.RequestAt.end()) {
                ASSERT_TRUE(SQL_SUCCEEDED(Exec(second, "select count(*) from t_direct")))
                    << testing::PrintToString(States(SQL_HANDLE_STMT, second));
                SQLINTEGER count = 0;
                ASSERT_EQ(SQLFetch(second), SQL_SUCCESS);
                ASSERT_EQ(SQLGetData(second, 1, SQL_C_SLONG, &count, 0, nullptr), SQL_SUCCESS);
                EXPECT_EQ(count, TableRows);
                SQLFreeStmt(second, SQL_CLOSE);
            }
            const SQLRETURN rc = SQLFetch(first);
            if (rc == SQL_NO_DATA) {
                break;
            }
            ASSERT_EQ(rc, SQL_SUCCESS) << testing::PrintToString(States(SQL_HANDLE_STMT, first));
            seen.insert(seen.end(), ids, ids + fetched);
        }
        ASSERT_EQ(seen.size(), static_cast<size_t>(TableRows));
        for (int i = 0; i < TableRows; ++i) {
            ASSERT_EQ(seen[static_cast<size_t>(i)], i);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, second);
        SQLFreeHandle(SQL_HANDLE_STMT, first);
    }
}

// One row per SQLFetch, the rows after the first of a block lie in the store already and are
// stepped to under the fetch lock alone: every row once and in order up to the row limit, the
// bound text's truncation on its own row (01004, row 1 of the rowset), the bound buffers left
// alone with retrieval off, SQLGetData reading the row just fetched, and SQL_NO_DATA at the end,
// again on the next call.
TEST_F(DirectFetch, OneRowFetchesOfStagedRows) {
    struct TCase {
        const char* Name;
        bool Store;
        SQLULEN MaxRows;
        bool RetrieveOff;
    };
    const TCase cases[] = {
        {"direct", false, 0, false},
        {"store path", true, 0, false},
        {"row limit inside a block", false, 333, false},
        {"row limit at a block's last row", true, 128, false},
        {"retrieval off", false, 0, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SQLHSTMT stmt = NewStatement();
        SQLULEN fetched = 0;
        SetRowset(stmt, c.Store, 1, &fetched);
        SQLUSMALLINT status = 0xABAB;
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, &status, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(c.MaxRows), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_RETRIEVE_DATA,
                                 reinterpret_cast<SQLPOINTER>(c.RetrieveOff ? SQL_RD_OFF : SQL_RD_ON), 0),
                  SQL_SUCCESS);
        SQLINTEGER id = -1;
        SQLLEN idInd = 0;
        char text[9];
        SQLLEN textInd = 0;
        ASSERT_EQ(SQLBindCol(stmt, cId, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt, cS, SQL_C_CHAR, text, sizeof text, &textInd), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt, Select))) << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        const int rows = c.MaxRows != 0 ? static_cast<int>(c.MaxRows) : TableRows;
        for (int i = 0; i < rows; ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            id = -1;
            std::memset(text, 'z', sizeof text);
            const SQLRETURN rc = SQLFetch(stmt);
            EXPECT_EQ(fetched, 1u);
            const std::string value = "v" + std::to_string(i) + std::string(static_cast<size_t>(i % 30), 'y');
            const bool null = i % 7 == 3;
            const bool cut = !null && value.size() >= sizeof text && !c.RetrieveOff;
            ASSERT_EQ(rc, cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
            EXPECT_EQ(status, cut ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS);
            if (cut) {
                EXPECT_EQ(DiagnosticsOf(stmt), std::vector<std::string>{"01004 row 1 column 3"});
            }
            if (c.RetrieveOff) {
                EXPECT_EQ(id, -1);
                EXPECT_EQ(text[0], 'z');
            } else {
                ASSERT_EQ(id, i);
                if (null) {
                    EXPECT_EQ(textInd, SQL_NULL_DATA);
                } else {
                    EXPECT_EQ(textInd, static_cast<SQLLEN>(value.size()));
                    EXPECT_EQ(std::string(text), value.substr(0, sizeof text - 1));
                }
            }
            // SQLGetData reads the row just fetched.
            SQLINTEGER current = -1;
            ASSERT_EQ(SQLGetData(stmt, cId, SQL_C_SLONG, &current, 0, nullptr), SQL_SUCCESS);
            ASSERT_EQ(current, i);
        }
        EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
        EXPECT_EQ(fetched, 0u);
        EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
        EXPECT_EQ(SQLCloseCursor(stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLFetch(stmt), SQL_ERROR);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
}

}  // namespace
}  // namespace halvik::test
