// Parameters and the descriptors that hold them, through the unixODBC driver manager against
// the project's TDS 5.0 test server: SQLBindParameter fills the APD and IPD records; values
// bound only through SQLSetDescField and SQLSetDescRec execute, input and output alike; a copy
// of the descriptors runs another statement with the same values; SQL_RESET_PARAMS unbinds.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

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

// Checks how parameter values and their types reach a statement through its application and
// implementation parameter descriptors (APD and IPD). The fixture opens a fresh connection for
// each test with two statement handles: Stmt, where the bindings under test mostly live, and
// Other, which creates tables and reads rows back. A typical test fills descriptor records,
// executes, and then compares either the stored rows, the application's own buffers or the
// SQLSTATE. Descriptors hold addresses, not values, so the bound variables must stay alive and in
// place until the last execution that uses them.
class ParamDescriptors : public test::ServerSuite<ParamDescriptors> {
public:
    static test::TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Auth = "negotiate";
        return options;
    }

protected:
    // Order matters: the data source has to be registered before the connection string names it,
    // and the statements need an open connection. Any fatal failure here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // The data source carries the host, port and user; the password is not part of it and
        // travels in the connection string below.
        FSetup.AddDataSource("HalvikServer", {{"Server", Server->Host()},
                                              {"Port", std::to_string(Server->Port())},
                                              {"UID", Server->User()}});
        // A fatal assertion inside a helper returns from that helper alone, so this wrapper is
        // what stops SetUp from allocating statements on a connection that failed.
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, "DSN=HalvikServer;PWD=" + Server->Password() + ";"));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Other), SQL_SUCCESS);
    }

    // Runs after a partly failed SetUp too, hence the null checks. Statements go first because
    // they belong to the connection.
    void TearDown() override {
        // Iterates over addresses so that the null handle is written back to the members rather
        // than to copies.
        for (SQLHSTMT* stmt : {&Stmt, &Other}) {
            if (*stmt != SQL_NULL_HSTMT) {
                SQLFreeHandle(SQL_HANDLE_STMT, *stmt);
                *stmt = SQL_NULL_HSTMT;
            }
        }
        if (Dbc != SQL_NULL_HDBC) {
            DisconnectDriver(Env, Dbc);
        }
    }

    // The ODBC call takes a non-const pointer although it treats the text as input, which is why
    // the constness is cast away. SQL_NTS makes the terminator end the statement.
    static SQLRETURN Exec(SQLHSTMT stmt, const std::string& sql) {
        return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    // Runs setup statements on Other, leaving the bindings on Stmt alone. SQL_NO_DATA is accepted
    // because ODBC uses it for statements that succeed without affecting a row.
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(Other, sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Other));
        // Closes any open cursor so that the next statement can execute on the same handle; with
        // no cursor open this does nothing.
        SQLFreeStmt(Other, SQL_CLOSE);
    }
    // Unlike MustExec this demands plain SQL_SUCCESS, so a warning while preparing fails the check
    // as well.
    static void MustPrepare(SQLHSTMT stmt, const std::string& sql) {
        ASSERT_EQ(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
                  SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    }
    // Fetches the handle of the descriptor the statement currently uses. An implicit descriptor
    // belongs to its statement and must not be freed by the caller. The check is non-fatal since
    // the method returns a value, so a failure yields a null handle.
    static SQLHDESC Descriptor(SQLHSTMT stmt, SQLINTEGER attribute) {
        SQLHDESC desc = SQL_NULL_HDESC;
        EXPECT_EQ(SQLGetStmtAttr(stmt, attribute, &desc, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
        return desc;
    }
    // Reads a 16-bit field. The driver writes as many bytes as the field's type has and gets no
    // buffer size to limit it, so wider fields must go through Len or Pointer. Record 0 addresses
    // the header, where SQL_DESC_COUNT lives. A result of -999 means that nothing was written.
    static SQLSMALLINT Small(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field) {
        SQLSMALLINT value = -999;
        EXPECT_EQ(SQLGetDescField(desc, record, field, &value, 0, nullptr), SQL_SUCCESS) << field;
        return value;
    }
    // The same for fields of type SQLLEN or SQLULEN, such as the lengths; a 16-bit variable would
    // be overrun by them.
    static SQLLEN Len(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field) {
        SQLLEN value = -999;
        EXPECT_EQ(SQLGetDescField(desc, record, field, &value, 0, nullptr), SQL_SUCCESS) << field;
        return value;
    }
    static SQLPOINTER Pointer(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field) {
        SQLPOINTER value = nullptr;
        EXPECT_EQ(SQLGetDescField(desc, record, field, &value, 0, nullptr), SQL_SUCCESS) << field;
        return value;
    }
    // ODBC passes integer fields by value inside the pointer argument, so 20 for SQL_DESC_LENGTH
    // travels as a pointer whose value is 20. Real addresses are cast to intptr_t by the caller
    // and take the same path.
    static SQLRETURN SetField(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field, intptr_t value) {
        return SQLSetDescField(desc, record, field, reinterpret_cast<SQLPOINTER>(value), 0);
    }
    // The rows of `select a, b from <table> order by a` as "a:b" texts ("a:NULL" for a null b).
    std::vector<std::string> Rows(const std::string& table) {
        std::vector<std::string> rows;
        EXPECT_EQ(Exec(Other, "select a, b from " + table + " order by a"), SQL_SUCCESS);
        // The guard caps the loop at 100 rows, so a fetch that never reports the end cannot hang
        // the test.
        for (int guard = 0; guard < 100 && SQLFetch(Other) == SQL_SUCCESS; ++guard) {
            SQLINTEGER a = 0;
            char b[64] = {};
            SQLLEN bInd = 0;
            SQLGetData(Other, 1, SQL_C_SLONG, &a, 0, nullptr);
            SQLGetData(Other, 2, SQL_C_CHAR, b, sizeof b, &bInd);
            // A null leaves the buffer empty, so the indicator alone tells it from an empty
            // string: key 3 gives "3:NULL" for a null and "3:" for an empty text.
            rows.push_back(std::to_string(a) + ":" + (bInd == SQL_NULL_DATA ? std::string("NULL") : std::string(b)));
        }
        SQLFreeStmt(Other, SQL_CLOSE);
        return rows;
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    // Used by MustExec and Rows. The first test instead borrows it as a statement that has no
    // bindings yet.
    SQLHSTMT Other = SQL_NULL_HSTMT;
};

// What SQLBindParameter stored, read back field by field from the APD and the IPD.
TEST_F(ParamDescriptors, BindParameterFillsTheApdAndIpdRecords) {
    SQLINTEGER i = 0;
    // Room for 40 characters and the terminator, which is why the Varchar case expects an APD
    // octet length of 41 but an IPD length of 40.
    char s[41] = {};
    SQLLEN sLen = SQL_NTS;
    SQL_NUMERIC_STRUCT n{};
    SQL_TIMESTAMP_STRUCT ts{};
    SQLINTEGER out = 0;
    SQLLEN outInd = 0;
    struct Case {
        const char* name;
        SQLUSMALLINT number;
        SQLSMALLINT io;
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        SQLULEN size;
        SQLSMALLINT digits;
        void* data;
        SQLLEN bufferLength;
        SQLLEN* indicator;
        // Expected: APD octet length; IPD length, precision and scale.
        SQLLEN octetLength;
        // 0 means no expectation: the check below is skipped, as for Integer and Numeric.
        SQLULEN length;
        SQLSMALLINT precision;
        SQLSMALLINT scale;
    };
    // The size and digits arguments land in different IPD fields by type. Numeric (12, 3) becomes
    // precision 12 and scale 3, while Timestamp (23, 3) becomes length 23 and precision 3 with
    // scale 0. Fixed-size C types are given buffer length 0, yet their octet length reads back as
    // the size of the C type, 4 for SQL_C_SLONG.
    const Case cases[] = {
        {"Integer", 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, nullptr, 4, 0, 10, 0},
        {"Varchar", 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, s, sizeof s, &sLen, 41, 40, 0, 0},
        {"Numeric", 3, SQL_PARAM_INPUT, SQL_C_NUMERIC, SQL_NUMERIC, 12, 3, &n, 0, nullptr,
         static_cast<SQLLEN>(sizeof n), 0, 12, 3},
        {"Timestamp", 4, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &ts, 0, nullptr,
         static_cast<SQLLEN>(sizeof ts), 23, 3, 0},
        {"Output", 5, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &out, 0, &outInd, 4, 0, 10, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SQLBindParameter(Stmt, c.number, c.io, c.cType, c.sqlType, c.size, c.digits, c.data,
                                   c.bufferLength, c.indicator),
                  SQL_SUCCESS)
            << c.name;
    }
    SQLHDESC apd = Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC);
    SQLHDESC ipd = Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC);
    // The header's count is the highest record number in use, here 5 in both descriptors.
    EXPECT_EQ(Small(apd, 0, SQL_DESC_COUNT), 5);
    EXPECT_EQ(Small(ipd, 0, SQL_DESC_COUNT), 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = static_cast<SQLSMALLINT>(c.number);
        EXPECT_EQ(Small(apd, r, SQL_DESC_CONCISE_TYPE), c.cType);
        EXPECT_EQ(Len(apd, r, SQL_DESC_OCTET_LENGTH), c.octetLength);
        EXPECT_EQ(Pointer(apd, r, SQL_DESC_DATA_PTR), c.data);
        // SQLBindParameter has one argument for length and indicator, so both APD pointers must
        // hold that same address, or both be null.
        EXPECT_EQ(Pointer(apd, r, SQL_DESC_INDICATOR_PTR), c.indicator);
        EXPECT_EQ(Pointer(apd, r, SQL_DESC_OCTET_LENGTH_PTR), c.indicator);
        EXPECT_EQ(Small(ipd, r, SQL_DESC_CONCISE_TYPE), c.sqlType);
        EXPECT_EQ(Small(ipd, r, SQL_DESC_PARAMETER_TYPE), c.io);
        if (c.length != 0) {
            EXPECT_EQ(static_cast<SQLULEN>(Len(ipd, r, SQL_DESC_LENGTH)), c.length);
        }
        EXPECT_EQ(Small(ipd, r, SQL_DESC_PRECISION), c.precision);
        EXPECT_EQ(Small(ipd, r, SQL_DESC_SCALE), c.scale);
    }
    // The record form of the same: SQLGetDescRec on the IPD's numeric.
    SQLSMALLINT type = 0, subType = 0, precision = 0, scale = 0, nullable = 0;
    SQLLEN length = 0;
    // The name is not wanted, so its buffer and length pointer are null.
    ASSERT_EQ(SQLGetDescRec(ipd, 3, nullptr, 0, nullptr, &type, &subType, &length, &precision, &scale, &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(type, SQL_NUMERIC);
    EXPECT_EQ(precision, 12);
    EXPECT_EQ(scale, 3);
    // SQLDescribeParam answers what was bound.
    MustPrepare(Stmt, "select ?, ?, ?, ?, ?");
    SQLSMALLINT dataType = 0, digits = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeParam(Stmt, 3, &dataType, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_EQ(dataType, SQL_NUMERIC);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(digits, 3);
    ASSERT_EQ(SQLDescribeParam(Stmt, 2, &dataType, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_EQ(dataType, SQL_VARCHAR);
    EXPECT_EQ(size, 40u);

    // A parameter number beyond the count grows both descriptors; the records between stay
    // unbound.
    SQLHSTMT fresh = Other;
    ASSERT_EQ(SQLBindParameter(fresh, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i, 0, nullptr),
              SQL_SUCCESS);
    SQLHDESC freshIpd = Descriptor(fresh, SQL_ATTR_IMP_PARAM_DESC);
    EXPECT_EQ(Small(Descriptor(fresh, SQL_ATTR_APP_PARAM_DESC), 0, SQL_DESC_COUNT), 3);
    EXPECT_EQ(Small(freshIpd, 0, SQL_DESC_COUNT), 3);
    // Small requires SQL_SUCCESS, so record 1 must exist and be readable even though just
    // parameter 3 was bound.
    EXPECT_EQ(Small(freshIpd, 1, SQL_DESC_CONCISE_TYPE), SQL_UNKNOWN_TYPE);
    EXPECT_EQ(Small(freshIpd, 3, SQL_DESC_CONCISE_TYPE), SQL_INTEGER);
}

// An int and a varchar bound only through the descriptor functions run an insert: fields in
// ODBC's order (type, lengths, pointers, SQL_DESC_DATA_PTR last), or one record call each.
TEST_F(ParamDescriptors, ParametersBoundThroughDescriptorsExecute) {
    // Column b allows nulls because the third insert of each pass stores one.
    MustExec("create table t_pdesc (a int, b varchar(20) null)");
    struct Binder {
        const char* name;
        bool records;
    };
    // Keeps the keys of the two passes apart: 1 to 3 for fields, 11 to 13 for records.
    int base = 0;
    for (const Binder& binder : {Binder{"Fields", false}, Binder{"Records", true}}) {
        SCOPED_TRACE(binder.name);
        SQLINTEGER a = base + 1;
        char b[21] = "first";
        SQLLEN bLen = SQL_NTS;
        // Bound in the record pass alone. The field pass sets no indicator pointer, so there bLen
        // has to carry the null as well.
        SQLLEN bInd = 0;
        SQLLEN aInd = 0;
        SQLHDESC apd = Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC);
        SQLHDESC ipd = Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC);
        if (binder.records) {
            // After the type come subtype, length, precision and scale: the integer gets precision
            // 10, the varchar below length 20. The three null pointers are the data, length and
            // indicator addresses, which belong in the APD.
            ASSERT_EQ(SQLSetDescRec(ipd, 1, SQL_INTEGER, 0, 0, 10, 0, nullptr, nullptr, nullptr), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescRec(ipd, 2, SQL_VARCHAR, 0, 20, 0, 0, nullptr, nullptr, nullptr), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescRec(apd, 1, SQL_C_SLONG, 0, 4, 0, 0, &a, &aInd, &aInd), SQL_SUCCESS);
            // The length pointer comes before the indicator pointer. Here they are separate
            // variables, so a length of SQL_NTS and a null flag can be set independently.
            ASSERT_EQ(SQLSetDescRec(apd, 2, SQL_C_CHAR, 0, sizeof b, 0, 0, b, &bLen, &bInd), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_DESC, apd));
        } else {
            ASSERT_EQ(SetField(ipd, 1, SQL_DESC_CONCISE_TYPE, SQL_INTEGER), SQL_SUCCESS);
            // Record 2 gets no such call and relies on ODBC's default direction, SQL_PARAM_INPUT.
            ASSERT_EQ(SetField(ipd, 1, SQL_DESC_PARAMETER_TYPE, SQL_PARAM_INPUT), SQL_SUCCESS);
            ASSERT_EQ(SetField(ipd, 2, SQL_DESC_CONCISE_TYPE, SQL_VARCHAR), SQL_SUCCESS);
            ASSERT_EQ(SetField(ipd, 2, SQL_DESC_LENGTH, 20), SQL_SUCCESS);
            ASSERT_EQ(SetField(apd, 1, SQL_DESC_CONCISE_TYPE, SQL_C_SLONG), SQL_SUCCESS);
            // Setting the data pointer is what binds the record. It goes last because, by ODBC's
            // rules, changing a field such as the type or length afterwards unbinds the record
            // again.
            ASSERT_EQ(SetField(apd, 1, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(&a)), SQL_SUCCESS);
            ASSERT_EQ(SetField(apd, 2, SQL_DESC_CONCISE_TYPE, SQL_C_CHAR), SQL_SUCCESS);
            ASSERT_EQ(SetField(apd, 2, SQL_DESC_OCTET_LENGTH, sizeof b), SQL_SUCCESS);
            ASSERT_EQ(SetField(apd, 2, SQL_DESC_OCTET_LENGTH_PTR, reinterpret_cast<intptr_t>(&bLen)), SQL_SUCCESS);
            ASSERT_EQ(SetField(apd, 2, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(b)), SQL_SUCCESS);
        }
        // The binding is in place before the statement text is known; this one prepare then serves
        // all three executions.
        MustPrepare(Stmt, "insert into t_pdesc values (?, ?)");
        ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // The next execution sees the buffers' new contents and a changed descriptor field.
        a = base + 2;
        char other[21] = "second";
        // Moves the data address alone. The type, octet length and length pointer stay, and bLen
        // is still SQL_NTS, so the six characters of "second" are measured afresh.
        ASSERT_EQ(SetField(apd, 2, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(other)), SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // A null: through the indicator where it has its own pointer, else through the length.
        a = base + 3;
        (binder.records ? bInd : bLen) = SQL_NULL_DATA;
        ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // The APD still points at variables local to this pass, so it must be emptied before they
        // go out of scope.
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        base += 10;
    }
    EXPECT_EQ(Rows("t_pdesc"), (std::vector<std::string>{"1:first", "2:second", "3:NULL", "11:first", "12:second",
                                                          "13:NULL"}));
}

// A column-wise array of three parameter sets bound through the descriptors: the indicator
// array says NULL, the octet-length array gives lengths and asks for a value at execution,
// which SQLParamData names by that set's address.
TEST_F(ParamDescriptors, ArraysAndDataAtExecutionThroughDescriptors) {
    MustExec("create table t_parr (a int, b varchar(20) null)");
    SQLINTEGER a[3] = {1, 2, 3};
    // The middle entry is empty because its text arrives through SQLPutData; its address still
    // serves as the token.
    char b[3][8] = {"one", "", "three"};
    // The third entry says SQL_NTS, but the matching indicator in bInd is SQL_NULL_DATA and wins,
    // so "three" is not stored.
    SQLLEN bLen[3] = {SQL_NTS, SQL_DATA_AT_EXEC, SQL_NTS};
    SQLLEN bInd[3] = {0, 0, SQL_NULL_DATA};
    SQLHDESC apd = Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC);
    SQLHDESC ipd = Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC);
    // The array size is a header field, hence record 0, and applies to every parameter of the
    // statement.
    ASSERT_EQ(SetField(apd, 0, SQL_DESC_ARRAY_SIZE, 3), SQL_SUCCESS);
    ASSERT_EQ(SetField(ipd, 1, SQL_DESC_CONCISE_TYPE, SQL_INTEGER), SQL_SUCCESS);
    ASSERT_EQ(SetField(ipd, 2, SQL_DESC_CONCISE_TYPE, SQL_VARCHAR), SQL_SUCCESS);
    ASSERT_EQ(SetField(ipd, 2, SQL_DESC_LENGTH, 20), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 1, SQL_DESC_CONCISE_TYPE, SQL_C_SLONG), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 1, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(a)), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 2, SQL_DESC_CONCISE_TYPE, SQL_C_CHAR), SQL_SUCCESS);
    // In column-wise binding this is also the step from one set to the next: with 8 bytes, set 2
    // is read at b + 8, which is b[1].
    ASSERT_EQ(SetField(apd, 2, SQL_DESC_OCTET_LENGTH, sizeof b[0]), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 2, SQL_DESC_INDICATOR_PTR, reinterpret_cast<intptr_t>(bInd)), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 2, SQL_DESC_OCTET_LENGTH_PTR, reinterpret_cast<intptr_t>(bLen)), SQL_SUCCESS);
    ASSERT_EQ(SetField(apd, 2, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(b)), SQL_SUCCESS);
    // One set asking for its value at execution is enough to hold back the whole statement.
    ASSERT_EQ(Exec(Stmt, "insert into t_parr values (?, ?)"), SQL_NEED_DATA)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    SQLPOINTER named = nullptr;
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
    EXPECT_EQ(named, static_cast<SQLPOINTER>(b[1]));
    char two[] = "two";
    // The length is given explicitly as 3, which leaves out the terminator.
    ASSERT_EQ(SQLPutData(Stmt, two, 3), SQL_SUCCESS);
    // No further value is outstanding, so this call runs the insert and returns its result.
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(Rows("t_parr"), (std::vector<std::string>{"1:one", "2:two", "3:NULL"}));
}

// SQLCopyDesc of the APD and the IPD gives another statement the same parameters.
TEST_F(ParamDescriptors, CopiedDescriptorsRunAnotherStatement) {
    MustExec("create table t_pcopy (a int, b varchar(20))");
    SQLINTEGER a = 7;
    char b[21] = "copied";
    SQLLEN bLen = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b, sizeof b, &bLen),
              SQL_SUCCESS);
    SQLHSTMT copy = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &copy), SQL_SUCCESS);
    // The source comes first, the target second. The copy takes over the addresses of a, b and
    // bLen, not their contents, so both statements read the same variables.
    ASSERT_EQ(SQLCopyDesc(Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC), Descriptor(copy, SQL_ATTR_APP_PARAM_DESC)),
              SQL_SUCCESS);
    // The IPD has to be copied too, since the SQL types and the varchar size of 20 are stored
    // there.
    ASSERT_EQ(SQLCopyDesc(Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC), Descriptor(copy, SQL_ATTR_IMP_PARAM_DESC)),
              SQL_SUCCESS);
    const SQLRETURN rc = Exec(copy, "insert into t_pcopy values (?, ?)");
    // Non-fatal, so the extra statement is freed even when the insert fails.
    EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, copy));
    SQLFreeHandle(SQL_HANDLE_STMT, copy);
    EXPECT_EQ(Rows("t_pcopy"), (std::vector<std::string>{"7:copied"}));
}

// An allocated descriptor made the APD of two statements (SQL_ATTR_APP_PARAM_DESC) carries the
// values to both: one binding shared; a change through it is seen by the next execution of
// either; 0 gives a statement its implicit APD back, which binds nothing.
TEST_F(ParamDescriptors, AllocatedApdServesSeveralStatements) {
    MustExec("create table t_pshared (a int, b varchar(1) null)");
    SQLHDESC shared = SQL_NULL_HDESC;
    // Allocated on the connection rather than taken from a statement, which is what allows several
    // statements of that connection to use it.
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, Dbc, &shared), SQL_SUCCESS);
    SQLHSTMT second = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &second), SQL_SUCCESS);
    SQLINTEGER a = 11;
    ASSERT_EQ(SQLSetDescField(shared, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_SLONG), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(shared, 1, SQL_DESC_DATA_PTR, &a, 0), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_DESC, shared));
    for (SQLHSTMT stmt : {Stmt, second}) {
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_APP_PARAM_DESC, shared, 0), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        // Only the APD is shared. Each statement keeps its own IPD, so the SQL type must be set
        // once per statement.
        SQLHDESC ipd = Descriptor(stmt, SQL_ATTR_IMP_PARAM_DESC);
        ASSERT_EQ(SetField(ipd, 1, SQL_DESC_CONCISE_TYPE, SQL_INTEGER), SQL_SUCCESS);
    }
    EXPECT_EQ(Exec(Stmt, "insert into t_pshared (a) values (?)"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    // The descriptor holds the address of a, so this assignment alone makes the next execution
    // send 12.
    a = 12;
    EXPECT_EQ(Exec(second, "insert into t_pshared (a) values (?)"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, second));
    SQLINTEGER b = 13;
    ASSERT_EQ(SQLSetDescField(shared, 1, SQL_DESC_DATA_PTR, &b, 0), SQL_SUCCESS);
    EXPECT_EQ(Exec(Stmt, "insert into t_pshared (a) values (?)"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    ASSERT_EQ(SQLSetStmtAttr(second, SQL_ATTR_APP_PARAM_DESC, SQL_NULL_HDESC, 0), SQL_SUCCESS);
    EXPECT_EQ(Exec(second, "insert into t_pshared (a) values (?)"), SQL_ERROR);
    // 07002 is ODBC's state for a statement with more markers than bound parameters.
    EXPECT_EQ(States(SQL_HANDLE_STMT, second), std::vector<std::string>{"07002"});
    SQLFreeHandle(SQL_HANDLE_STMT, second);
    // Stmt still uses this descriptor; by ODBC's rules freeing it returns Stmt to its implicit
    // APD.
    SQLFreeHandle(SQL_HANDLE_DESC, shared);
    // There is no fourth row, as the refused insert stored nothing. Column b is never given a
    // value, so it reads as NULL.
    EXPECT_EQ(Rows("t_pshared"), (std::vector<std::string>{"11:NULL", "12:NULL", "13:NULL"}));
}

// SQL_RESET_PARAMS empties the APD: the count is 0 and the statement has no values to run with.
// The IPD keeps its records, but SQLDescribeParam no longer answers from that old binding (a
// client sizing its buffers by it would cut the next statement's values).
TEST_F(ParamDescriptors, ResetParamsEmptiesTheApd) {
    SQLINTEGER a = 1;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(Stmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    EXPECT_EQ(Small(Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC), 0, SQL_DESC_COUNT), 0);
    EXPECT_EQ(Small(Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC), 1, SQL_DESC_CONCISE_TYPE), SQL_INTEGER);
    // The integer type left in the IPD is not enough to execute: without an APD record there is no
    // address to read a value from.
    EXPECT_EQ(Exec(Stmt, "select ?"), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"07002"});
    SQLSMALLINT dataType = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    MustPrepare(Stmt, "select ?");
    ASSERT_EQ(SQLDescribeParam(Stmt, 1, &dataType, &size, &digits, &nullable), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    // With the old binding ignored, the answer is a varchar of 255 rather than the integer still
    // recorded in the IPD.
    EXPECT_EQ(dataType, SQL_VARCHAR);
    EXPECT_EQ(size, 255u);
}

// A procedure's return status and output parameter bound through the descriptor functions come
// back into the application's buffers.
TEST_F(ParamDescriptors, OutputParametersBoundThroughDescriptorsComeBack) {
    // The starting values differ from every expected result (21, 42 and length 4), so a buffer
    // that was never written shows up.
    SQLINTEGER status = -1, value = 21, doubled = -1;
    SQLLEN statusInd = -5, doubledInd = -5;
    SQLHDESC apd = Descriptor(Stmt, SQL_ATTR_APP_PARAM_DESC);
    SQLHDESC ipd = Descriptor(Stmt, SQL_ATTR_IMP_PARAM_DESC);
    struct Param {
        SQLSMALLINT io;
        SQLINTEGER* data;
        SQLLEN* indicator;
    };
    // The order follows the markers of the call: the return status first, then the procedure's
    // input and its output.
    const Param params[] = {{SQL_PARAM_OUTPUT, &status, &statusInd},
                            {SQL_PARAM_INPUT, &value, nullptr},
                            {SQL_PARAM_OUTPUT, &doubled, &doubledInd}};
    // Records count from 1 because 0 is the header, so record r takes params[r - 1].
    for (SQLSMALLINT r = 1; r <= 3; ++r) {
        const Param& p = params[r - 1];
        ASSERT_EQ(SetField(ipd, r, SQL_DESC_CONCISE_TYPE, SQL_INTEGER), SQL_SUCCESS);
        // Without this the two output records would keep the default direction, input, and nothing
        // would be written back.
        ASSERT_EQ(SetField(ipd, r, SQL_DESC_PARAMETER_TYPE, p.io), SQL_SUCCESS);
        ASSERT_EQ(SetField(apd, r, SQL_DESC_CONCISE_TYPE, SQL_C_SLONG), SQL_SUCCESS);
        // Indicator and length are separate fields, so both are pointed at the same variable. The
        // input has a null pointer for both, which declares its value not null.
        ASSERT_EQ(SetField(apd, r, SQL_DESC_INDICATOR_PTR, reinterpret_cast<intptr_t>(p.indicator)), SQL_SUCCESS);
        ASSERT_EQ(SetField(apd, r, SQL_DESC_OCTET_LENGTH_PTR, reinterpret_cast<intptr_t>(p.indicator)),
                  SQL_SUCCESS);
        ASSERT_EQ(SetField(apd, r, SQL_DESC_DATA_PTR, reinterpret_cast<intptr_t>(p.data)), SQL_SUCCESS);
    }
    const SQLRETURN rc = Exec(Stmt, "{? = call sp_halvik_double(?, ?)}");
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(doubled, 42);
    // The length written back is the size of the integer in bytes.
    EXPECT_EQ(doubledInd, 4);
    EXPECT_EQ(status, 21);
    EXPECT_EQ(statusInd, 4);
    // The same through SQLBindParameter reads back as output in the IPD.
    SQLFreeStmt(Stmt, SQL_CLOSE);
    // Empties the APD but leaves the IPD records, so record 2 still says input from the call
    // above. The ipd handle stays valid, as the implicit descriptor lives as long as the
    // statement.
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    doubled = -1;
    value = 5;
    // This call has no return-status marker, so the numbers move down by one: the input is now 1
    // and the output 2.
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &doubled, 0, &doubledInd),
              SQL_SUCCESS);
    // Record 2 was an input before, so this shows that SQLBindParameter overwrote the earlier
    // direction.
    EXPECT_EQ(Small(ipd, 2, SQL_DESC_PARAMETER_TYPE), SQL_PARAM_OUTPUT);
    const SQLRETURN again = Exec(Stmt, "{call sp_halvik_double(?, ?)}");
    ASSERT_TRUE(SQL_SUCCEEDED(again) || again == SQL_NO_DATA)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(doubled, 10);
}

}  // namespace
}  // namespace halvik::test
