// The exports called directly, where a driver manager would hide the driver's own answers
// (invalid handles, ODBC 2 codes, record order).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "odbc/ODBC_Common.h"
#include "tests/odbc/OdbcTestClasses.h"

// Declared by hand, with C linkage. The linker compares the name alone, so a change to the
// parameters of the definition must be repeated here.
extern "C" int ConfigDSN(void* hwndParent, unsigned short fRequest, const char* lpszDriver,
                         const char* lpszAttributes);

namespace halvik {
namespace {

using test::ReadDiagnostics;
using test::TDiagRecord;
using test::THandleTree;

// ODBC passes integer attributes in the pointer argument itself, so the value is cast and no
// address is taken.
SQLPOINTER ExportIntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

TEST(AllocHandle, EnvironmentWithoutOutputPointerFailsSilently) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    // With no environment created there is no handle that could carry a record, so the return code
    // is the only answer.
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, nullptr), SQL_ERROR);
}

TEST(AllocHandle, ConnectionBeforeOdbcVersionIsASequenceError) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    SQLHENV env = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    // Starts at -1 so that the 0 read back proves the call wrote it. 0 is the state before any
    // version is chosen.
    SQLINTEGER version = -1;
    EXPECT_EQ(SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(version, 0);
    // A recognisable value that is not null, so that both a cleared and an overwritten output
    // would be noticed.
    SQLHDBC dbc = reinterpret_cast<SQLHDBC>(0x1234);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_ERROR);
    EXPECT_EQ(dbc, reinterpret_cast<SQLHDBC>(0x1234)) << "output must stay untouched";
    // Version never set: the record reads in ODBC 2 codes.
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_ENV, env),
              (std::vector<TDiagRecord>{{"S1010", "[Halvik][ODBC]Function sequence error"}}));
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// Two refusals are possible on an unconnected connection, and their order matters. A null output
// pointer is reported first as HY009, and only a call with a usable pointer gets as far as 08003.
TEST(AllocHandle, NullOutputAndUnconnectedConnection) {
    THandleTree tree(SQL_OV_ODBC3, /*connect=*/false);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, tree.Env, nullptr), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_ENV, tree.Env).at(0).State, "HY009");
    for (SQLSMALLINT type : {SQL_HANDLE_STMT, SQL_HANDLE_DESC}) {
        EXPECT_EQ(SQLAllocHandle(type, tree.Dbc, nullptr), SQL_ERROR);
        EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).at(0).State, "HY009");
        SQLHANDLE out = nullptr;
        EXPECT_EQ(SQLAllocHandle(type, tree.Dbc, &out), SQL_ERROR);
        // Comparing the whole list, not just its first entry, shows that the HY009 of the previous
        // call was cleared before 08003 was posted.
        EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc),
                  (std::vector<TDiagRecord>{{"08003", "[Halvik][ODBC]Connection not open"}}));
        EXPECT_EQ(out, nullptr);
    }
}

// An environment class whose connections cannot be made, and one that cannot be made itself.
class TBrokenEnvironment : public test::TTestEnvironment {
public:
    // Hides the Make of the base class, which would build an environment whose connections work.
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TBrokenEnvironment>(); }
    static std::shared_ptr<TODBCEnvironment> Refuse() { throw Exception("no environment today"); }

protected:
    // Throws inside SQLAllocHandle, where the exception has to become a return code and a record
    // because it must not cross the C interface.
    std::shared_ptr<TODBCConnection> MakeConnection() override { throw std::bad_alloc(); }
};

TEST(AllocHandle, AFailedCreationLeavesNothingRegistered) {
    // The registry is shared by the whole process, so the counts are compared with a starting
    // value and not with zero.
    const size_t before = THandleRegistry::Count();
    RegisterDriverClasses(&TBrokenEnvironment::Refuse);
    SQLHENV env = reinterpret_cast<SQLHENV>(0x1234);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_ERROR);
    // The factory threw before an object existed, so the caller's variable keeps its old value and
    // the registry its old count.
    EXPECT_EQ(env, reinterpret_cast<SQLHENV>(0x1234));
    EXPECT_EQ(THandleRegistry::Count(), before);

    // Registering again replaces the earlier factory: the next environment allocation succeeds
    // although the previous one was refused.
    RegisterDriverClasses(&TBrokenEnvironment::Make);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    // The version has to be set first. Without it the connection would be refused as a sequence
    // error and MakeConnection would never run.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, ExportIntAttr(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_ERROR);
    EXPECT_EQ(dbc, nullptr);
    // The std::bad_alloc arrives as HY013, posted on the environment because the connection that
    // failed has no handle of its own.
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_ENV, env),
              (std::vector<TDiagRecord>{{"HY013", "[Halvik][ODBC]Memory management error"}}));
    // The one extra entry is the environment itself; the failed connection has left none behind.
    EXPECT_EQ(THandleRegistry::Count(), before + 1);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    EXPECT_EQ(THandleRegistry::Count(), before);
}

TEST(AllocHandle, HandleTypesOutsideTheRangeFailWithoutRecords) {
    THandleTree tree;
    SQLHANDLE out = nullptr;
    // The ODBC handle types run from 1 to 4, so 0 and 5 are the nearest values outside and -1
    // covers the negative side.
    for (SQLSMALLINT type : {0, 5, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(SQLAllocHandle(type, tree.Dbc, &out), SQL_ERROR);
        // The handle is a live statement, but the type is judged first: the answer is SQL_ERROR
        // and not SQL_INVALID_HANDLE.
        EXPECT_EQ(SQLFreeHandle(type, tree.Stmt), SQL_ERROR);
        EXPECT_EQ(SQLEndTran(type, tree.Dbc, SQL_COMMIT), SQL_ERROR);
        SQLCHAR state[6];
        EXPECT_EQ(SQLGetDiagRec(type, tree.Dbc, 1, state, nullptr, nullptr, 0, nullptr), SQL_ERROR);
        SQLINTEGER number = 0;
        EXPECT_EQ(SQLGetDiagField(type, tree.Dbc, 0, SQL_DIAG_NUMBER, &number, 0, nullptr), SQL_ERROR);
    }
    // The valid connection handle was passed with the bad types several times, and still none of
    // those failures may be recorded on it.
    EXPECT_TRUE(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).empty());
}

// A handle is accepted only if it is registered and of the type the call expects. The test offers
// null, a freed statement, a live handle of another type, the address of a plain int and an object
// that was never registered. Each must give SQL_INVALID_HANDLE and leave the records of the live
// handles as they were.
TEST(Handles, FreedForeignAndMistypedHandlesTouchNoDiagnostics) {
    THandleTree tree;
    SQLHSTMT stale = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stale), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stale), SQL_SUCCESS);
    // Something to see whether a record is disturbed: a failing call on the live statement.
    ASSERT_EQ(SQLFetch(tree.Stmt), SQL_ERROR);
    // Taken before the bad calls and compared after them, so a lost record shows up as well as an
    // added one.
    const auto before = ReadDiagnostics(SQL_HANDLE_STMT, tree.Stmt);
    ASSERT_EQ(before.size(), 1u);

    auto stray = test::TTestEnvironment::Make();  // a real object, never handed out
    // Its address is a readable pointer to something that is no driver object, so the check must
    // not rely on reading through the handle.
    int notAnObject = 0;
    EXPECT_EQ(SQLFetch(nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(stale), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(tree.Dbc), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(&notAnObject), SQL_INVALID_HANDLE);
    // Being a real environment object is not enough: this one did not come from SQLAllocHandle, so
    // its handle is unknown.
    EXPECT_EQ(SQLSetEnvAttr(stray->Handle(), SQL_ATTR_ODBC_VERSION, ExportIntAttr(SQL_OV_ODBC3), 0),
              SQL_INVALID_HANDLE);
    // Freeing twice must be answered from the lookup, without touching the object that is gone.
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stale), SQL_INVALID_HANDLE);
    // The type argument has to match the object. The statement survives this call, as its records
    // are read again below.
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, tree.Stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Stmt, 1, nullptr, nullptr, nullptr, 0, nullptr),
              SQL_INVALID_HANDLE);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_STMT, tree.Stmt), before);
    EXPECT_TRUE(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).empty());
}

TEST(Handles, FreeingTheEnvironmentInvalidatesTheWholeTree) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    // Counted before the tree is built, so the difference is exactly what this test allocates: 1 +
    // 1 + 10 + 1 = 13 handles.
    const size_t before = THandleRegistry::Count();
    THandleTree tree;
    SQLHDESC desc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, tree.Dbc, &desc), SQL_SUCCESS);
    SQLHDESC ird = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &ird), SQL_SUCCESS);  // a second statement
    // Environment, connection, two statements with four descriptors each, one explicit.
    EXPECT_EQ(THandleRegistry::Count(), before + 1 + 1 + 2 * 5 + 1);
    // Freed from the top with the connection still open and its statements alive. The environment
    // has to take everything below it out of the registry.
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, tree.Env), SQL_SUCCESS);
    EXPECT_EQ(SQLDisconnect(tree.Dbc), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(tree.Stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(ird), SQL_INVALID_HANDLE);
    // The explicit descriptor belongs to the connection and not to a statement, so it checks a
    // separate branch of the tree.
    EXPECT_EQ(SQLGetDescField(desc, 0, SQL_DESC_COUNT, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(THandleRegistry::Count(), before);
    // The environment is already freed, so the tree must not go on holding its handle.
    tree.Env = nullptr;
}

// Every statement comes with four descriptors that share its lifetime. An application can get
// their handles but not free them; only descriptors it allocated on the connection itself can be
// freed that way. The allocation type tells the two kinds apart.
TEST(Handles, AutomaticDescriptorsCannotBeFreedButExplicitOnesCan) {
    THandleTree tree;
    const auto statement = FindHandle<TODBCStatement>(tree.Stmt);
    ASSERT_TRUE(statement);
    for (TODBCDescriptors* automatic :
         {statement->ARD(), statement->APD(), statement->IRD(), statement->IPD()}) {
        // The refusal is SQL_ERROR with a record on the descriptor, not SQL_INVALID_HANDLE,
        // because the handle is valid and stays so.
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, automatic->Handle()), SQL_ERROR);
        EXPECT_EQ(
            ReadDiagnostics(SQL_HANDLE_DESC, automatic->Handle()),
            (std::vector<TDiagRecord>{
                {"HY017", "[Halvik][ODBC]Invalid use of an automatically allocated descriptor handle"}}));
        EXPECT_TRUE(FindHandle<TODBCDescriptors>(automatic->Handle())) << "must stay usable";
    }
    // The IRD leads back to the statement that owns it.
    EXPECT_EQ(statement->IRD()->Statement(), statement.get());
    EXPECT_EQ(statement->ARD()->AllocType(), SQL_DESC_ALLOC_AUTO);

    SQLHDESC explicitDesc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, tree.Dbc, &explicitDesc), SQL_SUCCESS);
    EXPECT_EQ(FindHandle<TODBCDescriptors>(explicitDesc)->AllocType(), SQL_DESC_ALLOC_USER);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc), SQL_SUCCESS);

    // Freeing the statement takes its automatic descriptors with it.
    SQLHDESC ard = statement->ARD()->Handle();
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, tree.Stmt), SQL_SUCCESS);
    // The handle value was copied before the statement was freed; used afterwards it must be
    // unknown to the registry.
    EXPECT_EQ(SQLSetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, ExportIntAttr(1), 0), SQL_INVALID_HANDLE);
}

// Disconnecting ends the statements but not the connection handle, which can still be used and
// asked for diagnostics. A new statement is then refused with 08003, as on a connection that was
// never opened.
TEST(Handles, DisconnectFreesStatementsAndNeedsAConnection) {
    THandleTree tree;
    ASSERT_EQ(SQLDisconnect(tree.Dbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(tree.Stmt), SQL_INVALID_HANDLE);
    // A connection that is not open disconnects quietly.
    EXPECT_EQ(SQLDisconnect(tree.Dbc), SQL_SUCCESS);
    EXPECT_TRUE(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).empty());
    SQLHSTMT stmt = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).at(0).State, "08003");
}

TEST(EnvAttributes, VersionAndTheAcceptedAttributes) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    SQLHENV env = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    struct Case {
        SQLINTEGER attribute;
        intptr_t value;
        SQLRETURN rc;
        const char* state;  // expected record with the environment at version 3
    };
    // The version comes first because it decides how the later records read: without it the
    // unsupported attributes would give S1C00 instead of HYC00.
    const Case sets[] = {
        {SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3, SQL_SUCCESS, nullptr},
        {SQL_ATTR_CP_MATCH, SQL_CP_RELAXED_MATCH, SQL_SUCCESS, nullptr},
        {SQL_ATTR_OUTPUT_NTS, SQL_FALSE, SQL_SUCCESS, nullptr},
        {SQL_ATTR_CONNECTION_POOLING, SQL_CP_ONE_PER_DRIVER, SQL_ERROR, "HYC00"},
        {12345, 1, SQL_ERROR, "HYC00"},
    };
    for (const Case& c : sets) {
        SCOPED_TRACE(c.attribute);
        EXPECT_EQ(SQLSetEnvAttr(env, c.attribute, ExportIntAttr(c.value), 0), c.rc);
        const auto records = ReadDiagnostics(SQL_HANDLE_ENV, env);
        // A success must leave no records and a failure exactly one. The last two cases fail in a
        // row, so the second also shows that the first one's record was replaced.
        EXPECT_EQ(records.size(), c.state ? 1u : 0u);
        if (c.state) {
            EXPECT_EQ(records.at(0).State, c.state);
        }
    }
    struct Read {
        SQLINTEGER attribute;
        SQLINTEGER value;
    };
    // Accepting a value does not mean keeping it. SQL_ATTR_CP_MATCH was set to relaxed, which is
    // 1, and still reads 0; SQL_ATTR_OUTPUT_NTS was set to false and still reads 1. Only the
    // version returns what was set.
    for (const Read& r : {Read{SQL_ATTR_ODBC_VERSION, 3}, Read{SQL_ATTR_CP_MATCH, 0}, Read{1065, 1},
                          Read{SQL_ATTR_OUTPUT_NTS, 1}}) {
        SQLINTEGER value = -1;
        EXPECT_EQ(SQLGetEnvAttr(env, r.attribute, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, r.value) << r.attribute;
    }
    SQLINTEGER untouched = -1;
    EXPECT_EQ(SQLGetEnvAttr(env, SQL_ATTR_CONNECTION_POOLING, &untouched, 0, nullptr), SQL_ERROR);
    // A failed read must leave the caller's variable alone.
    EXPECT_EQ(untouched, -1);

    // An unsupported version is refused before it is stored: the previous one stays.
    EXPECT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, ExportIntAttr(5), 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_ENV, env).at(0).State, "HY024");
    // Starts at 0 so that reading version 3 back cannot be mistaken for a value left in the
    // variable.
    SQLINTEGER version = 0;
    SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr);
    EXPECT_EQ(version, SQL_OV_ODBC3);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// The same failure is posted on an environment and on a statement under each version. Both must
// use the code set of the version given to the environment, and 3.80 shares the codes of 3.
TEST(DiagExports, Odbc2AndOdbc3Codes) {
    struct Case {
        SQLINTEGER version;
        const char* state;
    };
    for (const Case& c :
         {Case{SQL_OV_ODBC2, "S1C00"}, Case{SQL_OV_ODBC3, "HYC00"}, Case{SQL_OV_ODBC3_80, "HYC00"}}) {
        THandleTree tree(c.version);
        EXPECT_EQ(SQLSetEnvAttr(tree.Env, SQL_ATTR_CONNECTION_POOLING, ExportIntAttr(0), 0), SQL_ERROR);
        EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_ENV, tree.Env).at(0).State, c.state);
        EXPECT_EQ(SQLSetStmtAttr(tree.Stmt, SQL_ATTR_ASYNC_ENABLE, ExportIntAttr(SQL_ASYNC_ENABLE_ON), 0), SQL_ERROR);
        EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_STMT, tree.Stmt).at(0).State, c.state);
    }
}

TEST(DiagExports, ConnectionOdbcBehaviorOverridesTheEnvironment) {
    THandleTree tree(SQL_OV_ODBC3);
    // Set on the connection object directly. The environment stays at version 3, so the S1C00
    // codes below can only come from this override, which reaches the statement as well as the
    // connection.
    FindHandle<TODBCConnection>(tree.Dbc)->SetOdbcBehavior(SQL_OV_ODBC2);
    EXPECT_EQ(SQLSetStmtAttr(tree.Stmt, SQL_ATTR_ASYNC_ENABLE, ExportIntAttr(SQL_ASYNC_ENABLE_ON), 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_STMT, tree.Stmt).at(0).State, "S1C00");
    EXPECT_EQ(SQLGetInfo(tree.Dbc, SQL_FETCH_DIRECTION, nullptr, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc).at(0).State, "S1C00");
    // This call does not pass through an exported function, so the exception reaches the test as
    // it is.
    EXPECT_THROW(FindHandle<TODBCConnection>(tree.Dbc)->SetOdbcBehavior(4), Exception);
}

// One record is posted on the connection and then read in many ways. The reads neither consume it
// nor add records of their own, even when they truncate or fail, so the order of calls matters
// only up to the last part, where a successful call on the environment leaves that handle without
// records.
TEST(DiagExports, RecordNumbersBuffersAndFields) {
    THandleTree tree;
    // A call that posts: the out connection string does not fit, a warning.
    SQLCHAR text[] = "Server=127.0.0.1";
    SQLCHAR out[4] = {};
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(
        SQLDriverConnect(tree.Dbc, nullptr, text, SQL_NTS, out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(outLength, 22);  // "Data Source=127.0.0.1;"
    // Four bytes hold three characters and the terminator, while outLength still reports all 22.
    EXPECT_STREQ(reinterpret_cast<char*>(out), "Dat");

    SQLCHAR state[6] = {};
    SQLCHAR message[64];
    SQLSMALLINT length = 0;
    SQLINTEGER native = -1;
    // Records are numbered from 1. With a single record posted, 0 and 2 lie just outside on either
    // side, and both give SQL_NO_DATA.
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Dbc, 0, state, &native, message, sizeof(message), &length),
              SQL_NO_DATA);
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Dbc, 2, state, &native, message, sizeof(message), &length),
              SQL_NO_DATA);
    // A zero-length buffer: nothing written, the full length reported.
    std::memset(message, '#', sizeof(message));
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Dbc, 1, state, &native, message, 0, &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(message[0], '#');
    const std::string full = "[Halvik][ODBC]String data, right-truncated";
    // The prefix counts 14 characters and the message 28, so 42 is reported even though nothing
    // was copied.
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(full.size()));
    EXPECT_STREQ(reinterpret_cast<char*>(state), "01004");
    EXPECT_EQ(native, 0);
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Dbc, 1, state, &native, message, 10, &length),
              SQL_SUCCESS_WITH_INFO);
    // A buffer of 10 takes nine characters and the terminator.
    EXPECT_STREQ(reinterpret_cast<char*>(message), "[Halvik][");
    // A negative size is an error and not a truncation, unlike the zero size above.
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, tree.Dbc, 1, state, &native, message, -1, &length), SQL_ERROR);

    // Fields: the same text twice, reading consumes nothing.
    for (int pass = 0; pass < 2; ++pass) {
        SQLCHAR field[128] = {};
        EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 1, SQL_DIAG_MESSAGE_TEXT, field, sizeof(field),
                                  &length),
                  SQL_SUCCESS);
        EXPECT_EQ(reinterpret_cast<char*>(field), full);
    }
    struct StringField {
        SQLSMALLINT id;
        const char* value;
    };
    for (const StringField& f :
         {StringField{SQL_DIAG_SQLSTATE, "01004"}, StringField{SQL_DIAG_CLASS_ORIGIN, "ODBC 3.0"},
          StringField{SQL_DIAG_SUBCLASS_ORIGIN, "ODBC 3.0"}, StringField{SQL_DIAG_CONNECTION_NAME, "FAKESRV"},
          StringField{SQL_DIAG_SERVER_NAME, ""}}) {
        // The first byte is set to '#' so that an empty value, as for the server name, passes only
        // if the terminator is really written.
        SQLCHAR field[32] = {'#'};
        EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 1, f.id, field, sizeof(field), &length),
                  SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(field), f.value) << f.id;
    }
    // The output types differ in width: the row number is written as SQLLEN and the column number
    // as SQLINTEGER. Passing the narrower type for the row could let the driver write past the
    // variable.
    SQLLEN row = 0;
    SQLINTEGER column = 0;
    SQLINTEGER number = -1;
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 1, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 1, SQL_DIAG_COLUMN_NUMBER, &column, 0, nullptr),
              SQL_SUCCESS);
    // -1 is ODBC's value for a record that belongs to no row or column, as with this connection
    // warning.
    EXPECT_EQ(row, -1);
    EXPECT_EQ(column, -1);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 0, SQL_DIAG_NUMBER, &number, 0, nullptr),
              SQL_SUCCESS);
    // Still one record after all the reads above, including those that returned an error or a
    // warning.
    EXPECT_EQ(number, 1);
    // Record 0 is the header, which has no SQLSTATE, so this is an error. The next call asks for a
    // valid field of a record that does not exist and gets SQL_NO_DATA.
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 0, SQL_DIAG_SQLSTATE, state, sizeof(state), nullptr),
              SQL_ERROR);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 2, SQL_DIAG_SQLSTATE, state, sizeof(state), nullptr),
              SQL_NO_DATA);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 1, 999, state, sizeof(state), nullptr), SQL_ERROR);
    // In ODBC the driver manager answers this field itself, so the driver called directly refuses
    // it.
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 0, SQL_DIAG_RETURNCODE, &number, 0, nullptr),
              SQL_ERROR);
    // Statement-only header fields.
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, tree.Dbc, 0, SQL_DIAG_ROW_COUNT, &row, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, tree.Stmt, 0, SQL_DIAG_ROW_COUNT, &row, 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(
        SQLGetDiagField(SQL_HANDLE_STMT, tree.Stmt, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &number, 0, nullptr),
        SQL_SUCCESS);
    EXPECT_EQ(number, 0);

    // A successful call clears: no records.
    EXPECT_EQ(SQLSetEnvAttr(tree.Env, SQL_ATTR_OUTPUT_NTS, ExportIntAttr(SQL_TRUE), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_ENV, tree.Env, 0, SQL_DIAG_NUMBER, &number, 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(number, 0);
}

// Every export whose behaviour is not offered yet, or that needs the server the tree's
// statement lacks, goes through the frame: -2 for a bad handle, and for a good one a failure
// with a record, never a silent success.
struct PendingExport {
    const char* name;
    SQLSMALLINT handleType;
    const char* state;
    // Takes only the handle, so one entry can be called in turn with null, with a handle of the
    // wrong type and with a good one.
    std::function<SQLRETURN(SQLHANDLE)> call;
};

SQLCHAR* Table() {
    // The ODBC functions take a pointer to non-const characters, so a literal will not do. The
    // static array outlives each call that gets its address.
    static SQLCHAR name[] = "t";
    return name;
}

std::vector<PendingExport> PendingExports() {
    return {
        {"SQLGetCursorName", SQL_HANDLE_STMT, "IM001",
         [](SQLHANDLE h) { return SQLGetCursorName(h, nullptr, 0, nullptr); }},
        {"SQLSetCursorName", SQL_HANDLE_STMT, "IM001",
         [](SQLHANDLE h) { return SQLSetCursorName(h, nullptr, 0); }},
        {"SQLExtendedFetch", SQL_HANDLE_STMT, "HY010",
         [](SQLHANDLE h) { return SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, nullptr, nullptr); }},
        // No value awaited: a sequence error, never a transfer into no parameter.
        {"SQLParamData", SQL_HANDLE_STMT, "HY010", [](SQLHANDLE h) { return SQLParamData(h, nullptr); }},
        {"SQLPutData", SQL_HANDLE_STMT, "HY010", [](SQLHANDLE h) { return SQLPutData(h, nullptr, 0); }},
        // No cursor: a sequence error.
        {"SQLSetPos", SQL_HANDLE_STMT, "HY010",
         [](SQLHANDLE h) { return SQLSetPos(h, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE); }},
        {"SQLBulkOperations", SQL_HANDLE_STMT, "HY010",
         [](SQLHANDLE h) { return SQLBulkOperations(h, SQL_ADD); }},
        // The catalog functions ask the server: this tree's statement has none (a required
        // table name is given, else HY009 comes first).
        {"SQLTables", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLTables(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"SQLColumns", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"SQLColumnPrivileges", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLColumnPrivileges(h, nullptr, 0, nullptr, 0, Table(), SQL_NTS, nullptr, 0); }},
        {"SQLTablePrivileges", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLTablePrivileges(h, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"SQLPrimaryKeys", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLPrimaryKeys(h, nullptr, 0, nullptr, 0, Table(), SQL_NTS); }},
        {"SQLForeignKeys", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) {
             // Only the primary key table is named. One of the two tables is enough to get past
             // the HY009 check and reach the missing server.
             return SQLForeignKeys(h, nullptr, 0, nullptr, 0, Table(), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0);
         }},
        {"SQLSpecialColumns", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) {
             return SQLSpecialColumns(h, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Table(), SQL_NTS, SQL_SCOPE_CURROW,
                                      SQL_NULLABLE);
         }},
        {"SQLStatistics", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Table(), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
         }},
        {"SQLProcedures", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLProcedures(h, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"SQLProcedureColumns", SQL_HANDLE_STMT, "HY000",
         [](SQLHANDLE h) { return SQLProcedureColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }},
    };
}

TEST(PendingExports, CheckTheHandleAndFailWithARecord) {
    THandleTree tree;
    SQLHDESC desc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, tree.Dbc, &desc), SQL_SUCCESS);
    for (const PendingExport& e : PendingExports()) {
        SCOPED_TRACE(e.name);
        // The handle is chosen by the entry's type, and a wrong one is always a live handle of
        // another type, so its refusal comes from the type check and not from a dead pointer.
        SQLHANDLE good = e.handleType == SQL_HANDLE_DBC    ? tree.Dbc
                         : e.handleType == SQL_HANDLE_STMT ? tree.Stmt
                                                           : desc;
        SQLHANDLE wrong = e.handleType == SQL_HANDLE_DBC ? tree.Stmt : tree.Dbc;
        EXPECT_EQ(e.call(nullptr), SQL_INVALID_HANDLE);
        EXPECT_EQ(e.call(wrong), SQL_INVALID_HANDLE);
        EXPECT_EQ(e.call(good), SQL_ERROR);
        const auto records = ReadDiagnostics(e.handleType, good);
        // Exactly one record per entry, although the same statement serves the entries one after
        // another: each call clears what the previous one posted.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].State, e.state);
    }
}

// SQLNativeSql carries the string rules of the boundary in both directions.
TEST(NativeSql, TextComesBackUnchangedWithTheStringRules) {
    THandleTree tree;
    struct Case {
        const char* name;
        const char* in;  // null: a null pointer
        SQLINTEGER inLength;
        SQLINTEGER bufferLength;
        SQLRETURN rc;
        const char* state;     // the record posted, if any
        const char* out;       // what the buffer holds afterwards
        SQLINTEGER outLength;  // -99: not written
    };
    // The output length tells how far a call got. A negative buffer size fails with HY090, yet the
    // length 8 is already written; a null text or a bad input length fails earlier and leaves -99.
    // In ByLength the first 8 characters of the input are the whole statement, and in
    // CutToTheBuffer 5 bytes keep "sele" while 8 is reported.
    const Case cases[] = {
        {"EscapeUntouched", "select {fn UCASE('a')}", SQL_NTS, 64, SQL_SUCCESS, nullptr,
         "select {fn UCASE('a')}", 22},
        {"ByLength", "select 1; garbage", 8, 64, SQL_SUCCESS, nullptr, "select 1", 8},
        {"CutToTheBuffer", "select 1", SQL_NTS, 5, SQL_SUCCESS_WITH_INFO, "01004", "sele", 8},
        {"ZeroBuffer", "select 1", SQL_NTS, 0, SQL_SUCCESS_WITH_INFO, "01004", "", 8},
        {"NegativeBuffer", "select 1", SQL_NTS, -1, SQL_ERROR, "HY090", "", 8},
        {"NullText", nullptr, SQL_NTS, 64, SQL_ERROR, "HY009", "", -99},
        {"NegativeLength", "select 1", -7, 64, SQL_ERROR, "HY090", "", -99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed so that the cases in which nothing is copied compare equal to an empty string.
        SQLCHAR out[64] = {};
        SQLINTEGER outLength = -99;
        EXPECT_EQ(SQLNativeSql(tree.Dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(c.in)), c.inLength, out,
                               c.bufferLength, &outLength),
                  c.rc);
        const auto records = ReadDiagnostics(SQL_HANDLE_DBC, tree.Dbc);
        EXPECT_EQ(records.size(), c.state ? 1u : 0u);
        if (c.state) {
            EXPECT_EQ(records.at(0).State, c.state);
        }
        EXPECT_STREQ(reinterpret_cast<char*>(out), c.out);
        EXPECT_EQ(outLength, c.outLength);
    }
}

TEST(ConfigDSN, AlwaysFalse) {
    for (unsigned short request : {1, 2, 3, 4}) {
        // The attribute list ends with an empty string, so the literal carries one explicit null
        // in addition to the one the compiler adds.
        EXPECT_EQ(ConfigDSN(nullptr, request, "Halvik ASE", "DSN=x\0"), 0);
    }
}

}  // namespace
}  // namespace halvik
