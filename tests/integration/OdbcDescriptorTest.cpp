// Column bindings through the descriptor functions, through the unixODBC driver manager against
// the project's TDS 5.0 test server: what SQLBindCol binds is read back from the ARD; columns
// bound only through SQLSetDescRec or SQLSetDescField are filled by SQLFetch; an allocated
// descriptor (a copy of an ARD, or bound field by field, its bookmark record included) serves
// another statement as its ARD; SQL_ARD_TYPE and the ARD's precision and scale rescale
// numerics; and fetch follows every change of the ARD between rowsets, on the direct path and
// on the store path alike.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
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

// SetUp inserts ids 1 to this number, and the rowset test walks the same range in blocks of 10,
// checking every slot of every block. Keep it a multiple of 10, or the last block would be checked
// for rows the table does not have.
constexpr int TableRows = 100;

// ODBC passes integer attributes and descriptor fields in a pointer argument. Going through
// intptr_t gives the integer the pointer's width before the cast.
SQLPOINTER IntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// The magnitude of a numeric structure's value (its low 8 bytes; the tests stay below 2^64).
uint64_t Magnitude(const SQL_NUMERIC_STRUCT& numeric) {
    // The structure stores the value unscaled with its least significant byte first, so on a
    // little-endian host the copy is the number itself: 12.3456 at scale 4 gives 123456. The sign
    // is a separate field and has to be checked on its own.
    uint64_t value = 0;
    std::memcpy(&value, numeric.val, sizeof value);
    return value;
}

// Each test gets its own environment, connection and Stmt, while t_desc is filled once and then
// shared. Tests therefore only read the table; one that changed its rows would alter what the
// later ones see.
class Descriptors : public test::ServerSuite<Descriptors> {
public:
    static test::TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override {
        // A failed assertion here skips the test body, but GoogleTest still runs TearDown, which
        // is why the handles start out null and TearDown checks Stmt.
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource("HalvikServer", {{"Server", Server->Host()},
                                              {"Port", std::to_string(Server->Port())},
                                              {"UID", Server->User()}});
        // A fatal assertion inside a helper only returns from that helper. The wrapper makes such
        // a failure end SetUp as well, so no statement is allocated on a connection that was not
        // made.
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, "DSN=HalvikServer;PWD=" + Server->Password() + ";"));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        // The flag is static and so outlives the fixture object, which is new for each test.
        // Without it the second test would try to create a table that already exists.
        if (!Filled) {
            // id 1..100; n = id + 0.3456 but for two rows that round in both directions;
            // s = 'r<id>'.
            MustExec("create table t_desc (id int, n numeric(18,4) null, s varchar(20) null)");
            for (int i = 1; i <= TableRows; ++i) {
                // Row 1 is 12.3456, which rounds up at scale 2 (12.35). Row 2 is -7.1250, an exact
                // half at scale 2 that must go away from zero (-7.13). The other rows follow the
                // pattern, such as 3.3456 for id 3, and the copied-descriptor test relies on that.
                const std::string n = i == 1 ? "12.3456" : i == 2 ? "-7.1250" : std::to_string(i) + ".3456";
                MustExec("insert into t_desc values (" + std::to_string(i) + ", " + n + ", 'r" +
                         std::to_string(i) + "')");
            }
            Filled = true;
        }
    }

    void TearDown() override {
        // The statement goes before the connection: disconnecting releases the connection's
        // statements, so the handle could not be freed afterwards.
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
        DisconnectDriver(Env, Dbc);
    }

    // Takes the statement as an argument because several tests run queries on a second one. The
    // cast is there because the ODBC prototype takes a non-const pointer, and SQL_NTS relies on
    // the terminator that c_str() supplies.
    static SQLRETURN Exec(SQLHSTMT stmt, const std::string& sql) {
        return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(Stmt, sql);
        // SQL_NO_DATA counts as success because ODBC 3 returns it for a searched update or delete
        // that touches no row. The diagnostics are read only when the assertion fails.
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // Closes any cursor the statement left open, so that Stmt can run the next one.
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // Asks for the descriptor currently in use, so a handle kept from an earlier call can be out
    // of date once SQL_ATTR_APP_ROW_DESC is set or an attached descriptor is freed. An implicit
    // descriptor belongs to its statement and is not the caller's to free.
    static SQLHDESC Ard(SQLHSTMT stmt) {
        SQLHDESC ard = SQL_NULL_HDESC;
        EXPECT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
        return ard;
    }
    // T must have exactly the width of the field, since the call writes through &value:
    // SQLSMALLINT for types and the count, SQLLEN for the octet length, SQLPOINTER for the
    // pointers. The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value; after a failure the caller normally gets zero.
    template <class T>
    static T Field(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field) {
        T value{};
        EXPECT_EQ(SQLGetDescField(desc, record, field, &value, sizeof value, nullptr), SQL_SUCCESS)
            << "record " << record << " field " << field << " "
            << ::testing::PrintToString(States(SQL_HANDLE_DESC, desc));
        return value;
    }

    static inline bool Filled = false;
    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// SQLBindCol writes the ARD record: type, octet length, the three pointers, and the count;
// unbinding the highest column lowers the count, SQLFreeStmt SQL_UNBIND empties it.
TEST_F(Descriptors, ArdReportsWhatSqlBindColBound) {
    SQLINTEGER id = 0;
    char text[21] = {};
    SQLLEN idInd = 0;
    SQLLEN textInd = 0;
    // The buffer length is 0 because a fixed-size C type ignores it; the record is still expected
    // to report 4 octets.
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
    // Column 2 is skipped on purpose. The count is the highest bound record number, not the number
    // of bindings, so two bindings give 3.
    ASSERT_EQ(SQLBindCol(Stmt, 3, SQL_C_CHAR, text, sizeof text, &textInd), SQL_SUCCESS);
    const SQLHDESC ard = Ard(Stmt);
    EXPECT_EQ(Field<SQLSMALLINT>(ard, 0, SQL_DESC_COUNT), 3);

    // What one SQLBindCol call should leave in its record. There is a single Indicator because
    // SQLBindCol takes one pointer and stores it as both the indicator pointer and the octet
    // length pointer.
    struct TCase {
        SQLSMALLINT Record;
        SQLSMALLINT Type;
        SQLLEN OctetLength;
        SQLPOINTER Data;
        SQLLEN* Indicator;
    };
    for (const TCase& c : {TCase{1, SQL_C_SLONG, 4, &id, &idInd}, TCase{3, SQL_C_CHAR, 21, text, &textInd}}) {
        SCOPED_TRACE("record " + std::to_string(c.Record));
        EXPECT_EQ(Field<SQLSMALLINT>(ard, c.Record, SQL_DESC_CONCISE_TYPE), c.Type);
        // The verbose and concise types differ only for datetime and interval types, so both equal
        // the bound type here, and the subtype read below is 0.
        EXPECT_EQ(Field<SQLSMALLINT>(ard, c.Record, SQL_DESC_TYPE), c.Type);
        EXPECT_EQ(Field<SQLLEN>(ard, c.Record, SQL_DESC_OCTET_LENGTH), c.OctetLength);
        EXPECT_EQ(Field<SQLPOINTER>(ard, c.Record, SQL_DESC_DATA_PTR), c.Data);
        EXPECT_EQ(Field<SQLPOINTER>(ard, c.Record, SQL_DESC_INDICATOR_PTR), c.Indicator);
        EXPECT_EQ(Field<SQLPOINTER>(ard, c.Record, SQL_DESC_OCTET_LENGTH_PTR), c.Indicator);
        SQLSMALLINT type = 0;
        // Starting from -1 makes the later check for 0 prove that the call wrote the subtype.
        SQLSMALLINT subType = -1;
        SQLLEN length = 0;
        SQLSMALLINT precision = -1;
        SQLSMALLINT scale = -1;
        SQLSMALLINT nullable = -1;
        SQLCHAR name[32];
        SQLSMALLINT nameLength = -1;
        EXPECT_EQ(SQLGetDescRec(ard, c.Record, name, sizeof name, &nameLength, &type, &subType, &length,
                                &precision, &scale, &nullable),
                  SQL_SUCCESS);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(subType, 0);
        EXPECT_EQ(length, c.OctetLength);
    }
    // Record 2 exists but binds nothing.
    EXPECT_EQ(Field<SQLPOINTER>(ard, 2, SQL_DESC_DATA_PTR), nullptr);

    // A null data pointer with a null indicator unbinds column 3. The count falls from 3 to 1, not
    // to 2, because record 2 binds nothing.
    ASSERT_EQ(SQLBindCol(Stmt, 3, SQL_C_CHAR, nullptr, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(Field<SQLSMALLINT>(ard, 0, SQL_DESC_COUNT), 1);
    ASSERT_EQ(SQLFreeStmt(Stmt, SQL_UNBIND), SQL_SUCCESS);
    EXPECT_EQ(Field<SQLSMALLINT>(ard, 0, SQL_DESC_COUNT), 0);
}

// A column bound only through the descriptor functions is filled by SQLFetch: SQLSetDescRec,
// or SQLSetDescField in the documented order (type, octet length, pointers, the data pointer
// last, which checks the record).
TEST_F(Descriptors, ColumnsBoundThroughDescriptorFunctionsAreFetched) {
    // Both ways fill the same two records and then share the fetch checks, so they must give
    // identical results.
    enum class TWay { SetDescRec, SetDescField };
    for (const TWay way : {TWay::SetDescRec, TWay::SetDescField}) {
        SCOPED_TRACE(way == TWay::SetDescRec ? "SQLSetDescRec" : "SQLSetDescField");
        SQLINTEGER id = -1;
        char text[21] = {};
        SQLLEN idInd = 0;
        SQLLEN textInd = 0;
        const SQLHDESC ard = Ard(Stmt);
        if (way == TWay::SetDescRec) {
            // One call sets type, length and pointers together. The last two arguments are the
            // octet length pointer and the indicator pointer; giving both the same variable
            // matches what SQLBindCol does.
            ASSERT_EQ(SQLSetDescRec(ard, 1, SQL_C_SLONG, 0, 4, 0, 0, &id, &idInd, &idInd), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescRec(ard, 3, SQL_C_CHAR, 0, sizeof text, 0, 0, text, &textInd, &textInd),
                      SQL_SUCCESS);
        } else {
            // Column 1 is typed through the concise type and column 3 through the verbose one,
            // which are interchangeable for these types. The integer needs no octet length because
            // its size is fixed.
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, IntAttr(SQL_C_SLONG), 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_INDICATOR_PTR, &idInd, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_OCTET_LENGTH_PTR, &idInd, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &id, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_TYPE, IntAttr(SQL_C_CHAR), 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_OCTET_LENGTH, IntAttr(sizeof text), 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_INDICATOR_PTR, &textInd, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_OCTET_LENGTH_PTR, &textInd, 0), SQL_SUCCESS);
            // The data pointer has to come last: setting a field such as the type or the length
            // afterwards would unbind the record again.
            ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_DATA_PTR, text, 0), SQL_SUCCESS);
        }
        ASSERT_EQ(Exec(Stmt, "select id, n, s from t_desc where id in (5, 6) order by id"), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        for (const int expected : {5, 6}) {
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            EXPECT_EQ(id, expected);
            EXPECT_EQ(idInd, 4);
            EXPECT_STREQ(text, ("r" + std::to_string(expected)).c_str());
            // The length leaves out the terminator: "r5" is 2. Column n is selected but not bound,
            // so the fetch passes over it.
            EXPECT_EQ(textInd, 2);
        }
        EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        // Empties the ARD for the next pass, which then cannot succeed on the bindings of this
        // one. It also drops pointers to id and text, which go out of scope here.
        SQLFreeStmt(Stmt, SQL_UNBIND);
    }
}

// SQLCopyDesc of a statement's ARD into an allocated descriptor, made the ARD of a second
// statement, fetches the same values into the same buffers; freeing the descriptor gives the
// second statement its implicit ARD back (which binds nothing).
TEST_F(Descriptors, CopiedArdServesAnotherStatement) {
    SQLINTEGER id = 0;
    SQL_NUMERIC_STRUCT number{};
    SQLLEN idInd = 0;
    SQLLEN numberInd = 0;
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_NUMERIC, &number, sizeof number, &numberInd), SQL_SUCCESS);
    // The numeric at scale 4, set on the ARD; the data pointer again after the scale.
    const SQLHDESC ard = Ard(Stmt);
    // Setting precision or scale unbinds the record, so the data pointer that SQLBindCol stored
    // has to be written again after them.
    ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_PRECISION, IntAttr(18), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_SCALE, IntAttr(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_DATA_PTR, &number, 0), SQL_SUCCESS);

    SQLHDESC copy = SQL_NULL_HDESC;
    // An allocated descriptor belongs to the connection rather than to a statement, so any
    // statement of Dbc can use it.
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, Dbc, &copy), SQL_SUCCESS);
    // The copy takes over the pointers, not the buffers behind them, so a fetch through it writes
    // into the same id and number.
    ASSERT_EQ(SQLCopyDesc(ard, copy), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_DESC, copy));
    SQLHSTMT second = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &second), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(second, SQL_ATTR_APP_ROW_DESC, copy, 0), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, second));
    EXPECT_EQ(Ard(second), copy);

    const std::string select = "select id, n from t_desc where id in (3, 4) order by id";
    std::vector<std::pair<SQLINTEGER, uint64_t>> seen[2];
    // Both statements write into the same variables, so the passes run one after the other and
    // each row is saved in seen before the next fetch overwrites it.
    for (int pass = 0; pass < 2; ++pass) {
        const SQLHSTMT stmt = pass == 0 ? Stmt : second;
        ASSERT_EQ(Exec(stmt, select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        // The loop ends only at SQL_NO_DATA; the assertion inside leaves the test on an error,
        // which would otherwise keep it looping.
        for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA;) {
            ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
            EXPECT_EQ(number.scale, 4);
            seen[pass].emplace_back(id, Magnitude(number));
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    // At scale 4 the value 3.3456 has the magnitude 33456. With no scale carried over by the copy,
    // the second pass would differ from the first.
    EXPECT_EQ(seen[0], (std::vector<std::pair<SQLINTEGER, uint64_t>>{{3, 33456}, {4, 43456}}));
    EXPECT_EQ(seen[1], seen[0]);

    // Freed while in use: the second statement's buffers are no longer written.
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, copy), SQL_SUCCESS);
    EXPECT_NE(Ard(second), copy);
    EXPECT_EQ(Field<SQLSMALLINT>(Ard(second), 0, SQL_DESC_COUNT), 0);
    // A value no row has: the fetch below succeeds, yet id must stay -1 because the implicit ARD
    // binds nothing.
    id = -1;
    ASSERT_EQ(Exec(second, select), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(second), SQL_SUCCESS);
    EXPECT_EQ(id, -1);
    SQLFreeHandle(SQL_HANDLE_STMT, second);
}

// SQL_ATTR_APP_ROW_DESC and SQL_ATTR_APP_PARAM_DESC take an allocated descriptor of the same
// connection, refuse another statement's implicit descriptor or an IRD (HY017) and a
// descriptor of another connection (HY024); a null handle takes the implicit one back.
TEST_F(Descriptors, AppDescriptorAttributesTakeAllocatedDescriptorsOnly) {
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &other), SQL_SUCCESS);
    SQLHDBC otherDbc = SQL_NULL_HDBC;
    // A second connection in the same environment, needed only to own a descriptor that Dbc's
    // statements must refuse.
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &otherDbc), SQL_SUCCESS);
    std::string text = "DSN=HalvikServer;PWD=" + Server->Password() + ";";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(otherDbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    SQLHDESC foreign = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, otherDbc, &foreign), SQL_SUCCESS);
    SQLHDESC own = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, Dbc, &own), SQL_SUCCESS);
    SQLINTEGER ownId = 0;
    SQLLEN ownInd = 0;
    // The descriptor binds column 1 to ownId, so a fetch shows whether it is the one in use: ownId
    // changes only then.
    ASSERT_EQ(SQLSetDescRec(own, 1, SQL_C_SLONG, 0, 4, 0, 0, &ownId, &ownInd, &ownInd), SQL_SUCCESS);

    for (const SQLINTEGER attribute : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC}) {
        SCOPED_TRACE("attribute " + std::to_string(attribute));
        // The implicit handle is read before the attribute is first set, since the later cases
        // need it both as a value to set and as the expected result.
        SQLHDESC implicit = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(Stmt, attribute, &implicit, 0, nullptr), SQL_SUCCESS);
        SQLHDESC otherImplicit = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(other, attribute, &otherImplicit, 0, nullptr), SQL_SUCCESS);
        SQLHDESC ird = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
        struct TCase {
            const char* Name;
            SQLHDESC Value;
            const char* State;  // nullptr: accepted
            SQLHDESC After;     // the descriptor in use afterwards
        };
        // The cases run in order on one statement and build on each other. The three refused
        // values must leave the descriptor from the first case in place, so their After is still
        // own. The last case puts the implicit descriptor back, so the next attribute starts with
        // the statement's ARD binding nothing.
        const TCase cases[] = {
            {"allocated", own, nullptr, own},
            {"another statement's implicit", otherImplicit, "HY017", own},
            {"the IRD", ird, "HY017", own},
            {"another connection's", foreign, "HY024", own},
            {"null", SQL_NULL_HDESC, nullptr, implicit},
            {"allocated again", own, nullptr, own},
            {"its own implicit", implicit, nullptr, implicit},
        };
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Name);
            const SQLRETURN rc = SQLSetStmtAttr(Stmt, attribute, c.Value, 0);
            if (c.State == nullptr) {
                EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            } else {
                EXPECT_EQ(rc, SQL_ERROR);
                EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{c.State});
            }
            // A fetch says nothing about the parameter descriptor, so for this attribute the
            // handle itself is compared.
            if (attribute == SQL_ATTR_APP_PARAM_DESC) {
                SQLHDESC now = SQL_NULL_HDESC;
                ASSERT_EQ(SQLGetStmtAttr(Stmt, attribute, &now, 0, nullptr), SQL_SUCCESS);
                EXPECT_EQ(now, c.After);
                continue;
            }
            // The driver manager answers SQLGetStmtAttr for the ARD from its own record of it,
            // which does not follow a return to the implicit ARD: the fetch shows which is used.
            ownId = -1;
            ASSERT_EQ(Exec(Stmt, "select id from t_desc where id = 7"), SQL_SUCCESS);
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            // Id 7 arrives only through own. After "another connection's" is refused the result is
            // still 7; after "null" it is -1.
            EXPECT_EQ(ownId, c.After == own ? 7 : -1);
            SQLFreeStmt(Stmt, SQL_CLOSE);
        }
    }
    // The foreign descriptor and its connection go in this order because a descriptor belongs to
    // the connection it was allocated on and must be freed before that connection is closed.
    SQLFreeHandle(SQL_HANDLE_DESC, own);
    SQLFreeHandle(SQL_HANDLE_DESC, foreign);
    SQLFreeHandle(SQL_HANDLE_STMT, other);
    SQLDisconnect(otherDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, otherDbc);
}

// The bookmark column of an allocated ARD, bound through record 0 with SQLSetDescField,
// receives each row's bookmark: the one SQLGetData gives for column 0.
TEST_F(Descriptors, BookmarkRecordOfAnAllocatedArd) {
    // Cursor type and bookmark use have to be set before the statement is executed; they cannot
    // change while a cursor is open.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, IntAttr(SQL_CURSOR_STATIC), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, IntAttr(SQL_UB_VARIABLE), 0), SQL_SUCCESS);
    SQLHDESC desc = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, Dbc, &desc), SQL_SUCCESS);
    uint8_t bookmark[4] = {};
    SQLLEN bookmarkInd = 0;
    SQLINTEGER id = 0;
    SQLLEN idInd = 0;
    // Record number 0 has two meanings: header fields such as SQL_DESC_COUNT ignore the record
    // number, while record fields such as the type address the bookmark column.
    ASSERT_EQ(SQLSetDescField(desc, 0, SQL_DESC_CONCISE_TYPE, IntAttr(SQL_C_VARBOOKMARK), 0), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_DESC, desc));
    ASSERT_EQ(SQLSetDescField(desc, 0, SQL_DESC_OCTET_LENGTH, IntAttr(sizeof bookmark), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(desc, 0, SQL_DESC_INDICATOR_PTR, &bookmarkInd, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(desc, 0, SQL_DESC_OCTET_LENGTH_PTR, &bookmarkInd, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(desc, 0, SQL_DESC_DATA_PTR, bookmark, 0), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_DESC, desc));
    ASSERT_EQ(SQLSetDescRec(desc, 1, SQL_C_SLONG, 0, 4, 0, 0, &id, &idInd, &idInd), SQL_SUCCESS);
    EXPECT_EQ(Field<SQLSMALLINT>(desc, 0, SQL_DESC_CONCISE_TYPE), SQL_C_VARBOOKMARK);
    // Attaching the descriptor replaces the ARD as a whole, so id has to be bound in desc too, not
    // on Stmt's implicit ARD.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_APP_ROW_DESC, desc, 0), SQL_SUCCESS);

    ASSERT_EQ(Exec(Stmt, "select id from t_desc where id <= 3 order by id"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    for (int row = 1; row <= 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        // The filler keeps a bookmark left over from the previous row from passing as this row's.
        std::memset(bookmark, 0xEE, sizeof bookmark);
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(id, row);
        EXPECT_EQ(bookmarkInd, 4);
        uint8_t expected[4] = {};
        SQLLEN expectedInd = 0;
        // The bookmark's content is the driver's own affair, so it is compared with what
        // SQLGetData returns rather than with fixed bytes.
        ASSERT_EQ(SQLGetData(Stmt, 0, SQL_C_VARBOOKMARK, expected, sizeof expected, &expectedInd), SQL_SUCCESS);
        EXPECT_EQ(std::memcmp(bookmark, expected, sizeof bookmark), 0);
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_DESC, desc);
}

// A numeric(18,4) read at the precision and scale of its ARD record: through SQL_ARD_TYPE, as
// SQL_C_NUMERIC in SQLGetData, and as a bound column. Fraction digits dropped round half away
// from zero with 01S07; a value beyond the precision is 22003.
TEST_F(Descriptors, NumericTakesTheArdPrecisionAndScale) {
    enum class TRead { ArdType, GetDataNumeric, Bound };
    // Magnitude is the unscaled absolute value and Sign is 1 for positive, 0 for negative. Neither
    // is checked for the SQL_ERROR cases, where they are just 0.
    struct TCase {
        const char* Name;
        TRead Read;
        int Id;
        SQLSMALLINT Precision;
        SQLSMALLINT Scale;
        SQLRETURN Rc;
        const char* State;  // nullptr: none
        uint64_t Magnitude;
        SQLCHAR Sign;
    };
    // At scale 2, 12.3456 is 1234.56 units and becomes 1235, and -7.1250 is 712.5 units and
    // becomes 713 with sign 0. At scale 0 the latter gives 7. Scale 6 only appends zeros,
    // 12345600, so there is no warning. With precision 3 the rounded 1235 has four digits and is
    // refused.
    const TCase cases[] = {
        {"SQL_ARD_TYPE, scale 2", TRead::ArdType, 1, 18, 2, SQL_SUCCESS_WITH_INFO, "01S07", 1235, 1},
        {"SQL_ARD_TYPE, negative half", TRead::ArdType, 2, 18, 2, SQL_SUCCESS_WITH_INFO, "01S07", 713, 0},
        {"SQL_ARD_TYPE, scale 6", TRead::ArdType, 1, 18, 6, SQL_SUCCESS, nullptr, 12345600, 1},
        {"SQL_ARD_TYPE, precision 3", TRead::ArdType, 1, 3, 2, SQL_ERROR, "22003", 0, 0},
        {"SQL_C_NUMERIC, scale 2", TRead::GetDataNumeric, 1, 18, 2, SQL_SUCCESS_WITH_INFO, "01S07", 1235, 1},
        {"SQL_C_NUMERIC, scale 0", TRead::GetDataNumeric, 2, 10, 0, SQL_SUCCESS_WITH_INFO, "01S07", 7, 0},
        {"bound, scale 2", TRead::Bound, 1, 18, 2, SQL_SUCCESS_WITH_INFO, "01S07", 1235, 1},
        {"bound, scale 4", TRead::Bound, 2, 18, 4, SQL_SUCCESS, nullptr, 71250, 0},
        {"bound, precision 3", TRead::Bound, 1, 3, 2, SQL_ERROR, "22003", 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SQL_NUMERIC_STRUCT number{};
        SQLLEN ind = 0;
        const SQLHDESC ard = Ard(Stmt);
        ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, IntAttr(SQL_C_NUMERIC), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, IntAttr(c.Precision), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, IntAttr(c.Scale), 0), SQL_SUCCESS);
        // Only the bound cases get a data pointer. In the others the record carries just type,
        // precision and scale, so the fetch converts nothing and the outcome comes from
        // SQLGetData.
        if (c.Read == TRead::Bound) {
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_INDICATOR_PTR, &ind, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_OCTET_LENGTH_PTR, &ind, 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &number, 0), SQL_SUCCESS);
        }
        ASSERT_EQ(Exec(Stmt, "select n from t_desc where id = " + std::to_string(c.Id)), SQL_SUCCESS);
        SQLRETURN rc = SQLFetch(Stmt);
        // For a bound column the conversion happens inside SQLFetch, so its return code is the one
        // to check. Otherwise the fetch must succeed plainly and rc is replaced by that of
        // SQLGetData.
        if (c.Read != TRead::Bound) {
            ASSERT_EQ(rc, SQL_SUCCESS);
            rc = SQLGetData(Stmt, 1, c.Read == TRead::ArdType ? SQL_ARD_TYPE : SQL_C_NUMERIC, &number,
                            sizeof number, &ind);
        }
        EXPECT_EQ(rc, c.Rc);
        // Read before the statement is used again, because the next ODBC call on the handle clears
        // its diagnostics.
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, Stmt);
        EXPECT_EQ(states, c.State ? std::vector<std::string>{c.State} : std::vector<std::string>{});
        if (c.Rc != SQL_ERROR) {
            EXPECT_EQ(ind, static_cast<SQLLEN>(sizeof number));
            EXPECT_EQ(number.precision, c.Precision);
            EXPECT_EQ(number.scale, c.Scale);
            EXPECT_EQ(number.sign, c.Sign);
            EXPECT_EQ(Magnitude(number), c.Magnitude);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        // number and ind are new in each iteration, so the record must not keep pointing at the
        // old ones. The check after the loop also depends on the ARD being empty.
        SQLFreeStmt(Stmt, SQL_UNBIND);
    }
    // SQL_ARD_TYPE for a column the ARD has no record of.
    ASSERT_EQ(Exec(Stmt, "select id, n from t_desc where id = 1"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQL_NUMERIC_STRUCT number{};
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_ARD_TYPE, &number, sizeof number, &ind), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"07009"});
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

// Fetch follows every change of the ARD between rowsets: a new data pointer, a new target
// type, another descriptor as ARD. Forward-only with rowsets of 10 reads directly into the
// buffers once the first block is delivered; a static cursor goes through the store.
TEST_F(Descriptors, FetchFollowsArdChangesBetweenRowsets) {
    constexpr SQLULEN Rowset = 10;
    // What is altered before the sixth fetch: where the values go, the C type they are converted
    // to, or the whole ARD.
    enum class TChange { DataPtr, TargetType, Descriptor };
    struct TPath {
        const char* Name;
        SQLULEN Cursor;
    };
    for (const TPath path : {TPath{"direct", SQL_CURSOR_FORWARD_ONLY}, TPath{"store", SQL_CURSOR_STATIC}}) {
        for (const TChange change : {TChange::DataPtr, TChange::TargetType, TChange::Descriptor}) {
            SCOPED_TRACE(std::string(path.Name) + " change " + std::to_string(static_cast<int>(change)));
            // Each combination gets a fresh statement, so no cursor type, binding or attached
            // descriptor carries over from the one before.
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
            ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, IntAttr(static_cast<intptr_t>(path.Cursor)), 0),
                      SQL_SUCCESS);
            ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, IntAttr(Rowset), 0), SQL_SUCCESS);
            SQLINTEGER first[Rowset] = {};
            SQLINTEGER second[Rowset] = {};
            // Twelve bytes hold any 32-bit integer as text: up to 11 characters and the
            // terminator.
            char texts[Rowset][12] = {};
            SQLLEN ind[Rowset] = {};
            SQLLEN otherInd[Rowset] = {};
            ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, first, 0, ind), SQL_SUCCESS);
            SQLHDESC other = SQL_NULL_HDESC;
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, Dbc, &other), SQL_SUCCESS);
            // The rowset size is a header field of the ARD, so the replacement needs its own.
            // Without it the fetch after the switch would return a single row instead of 10.
            ASSERT_EQ(SQLSetDescField(other, 0, SQL_DESC_ARRAY_SIZE, IntAttr(Rowset), 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetDescRec(other, 1, SQL_C_SLONG, 0, 4, 0, 0, second, otherInd, otherInd), SQL_SUCCESS);

            ASSERT_EQ(Exec(stmt, "select id from t_desc order by id"), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
            const SQLHDESC ard = Ard(stmt);
            for (int rowset = 0; rowset * static_cast<int>(Rowset) < TableRows; ++rowset) {
                SCOPED_TRACE("rowset " + std::to_string(rowset));
                // Rowsets 0 to 4 deliver ids 1 to 50 into first, and rowsets 5 to 9 deliver 51 to
                // 100 to the new target, so the change falls in the middle of an open cursor.
                const bool changed = rowset >= 5;
                if (rowset == 5) {
                    switch (change) {
                        case TChange::DataPtr:
                            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, second, 0), SQL_SUCCESS);
                            break;
                        case TChange::TargetType:
                            // The type and length come before the data pointer because setting
                            // them unbinds the record. The length of 12 is also the step from one
                            // row's text to the next, so it must equal the inner size of texts.
                            // The indicator array stays the one SQLBindCol set.
                            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, IntAttr(SQL_C_CHAR), 0),
                                      SQL_SUCCESS);
                            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_OCTET_LENGTH, IntAttr(12), 0), SQL_SUCCESS);
                            ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, texts, 0), SQL_SUCCESS);
                            break;
                        case TChange::Descriptor:
                            ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_APP_ROW_DESC, other, 0), SQL_SUCCESS);
                            break;
                    }
                }
                // Ids start at 1, so a zero after the fetch means the slot was not written.
                // Clearing before each fetch also keeps values of the previous rowset from passing
                // the checks.
                std::memset(first, 0, sizeof first);
                std::memset(second, 0, sizeof second);
                std::memset(texts, 0, sizeof texts);
                ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                for (SQLULEN k = 0; k < Rowset; ++k) {
                    // Row k of the block, counted from id 1: rowset 5 starts at 51, and k = 9 in
                    // rowset 9 is 100.
                    const int expected = rowset * static_cast<int>(Rowset) + static_cast<int>(k) + 1;
                    if (!changed) {
                        ASSERT_EQ(first[k], expected) << k;
                        continue;
                    }
                    EXPECT_EQ(first[k], 0) << k << ": the old buffer was written";
                    if (change == TChange::TargetType) {
                        ASSERT_STREQ(texts[k], std::to_string(expected).c_str()) << k;
                        // The length now counts characters, 2 for "51" and 3 for "100", instead of
                        // the fixed 4 of the integer binding.
                        ASSERT_EQ(ind[k], static_cast<SQLLEN>(std::to_string(expected).size())) << k;
                    } else {
                        ASSERT_EQ(second[k], expected) << k;
                    }
                    if (change == TChange::Descriptor) {
                        // The replacement descriptor has an indicator array of its own, so the
                        // lengths must move along with the data.
                        ASSERT_EQ(otherInd[k], 4) << k;
                    }
                }
            }
            EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
            // The statement goes first, so the descriptor is no longer attached to anything when
            // it is freed.
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            SQLFreeHandle(SQL_HANDLE_DESC, other);
        }
    }
}

}  // namespace
}  // namespace halvik::test
