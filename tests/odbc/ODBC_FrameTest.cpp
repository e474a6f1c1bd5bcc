// The execution and deferred-prepare steps with their return-code rules.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/Exceptions.h"
#include "odbc/ODBC_Frame.h"
#include "tds/TdsClasses.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

// What one scripted execution does.
struct TScript {
    // The defaults describe a plain executed statement with no result set and no known row count.
    // A table row may therefore stop early, as OutputParameterData does after naming only the
    // state.
    TStatementState stateAfter = TStatementState::ssExecuted;
    bool hasResultSet = false;
    bool isDataModification = false;
    int64_t rowsAffected = -1;
    // ssSuccess stands for no record. The Raises case relies on this, since it posts ssSuccess and
    // still expects exactly one record, the one for the exception.
    TSQLState posted = TSQLState::ssSuccess;  // a record the execution posts
    bool raises = false;
    bool cancelled = false;  // the engine reports the command cancelled
};

// Replaces the virtual steps of a statement with scripted outcomes and remembers which steps ran,
// so the return-code rules can be tested without a server.
class TScriptedStatement : public TODBCStatement {
public:
    using TODBCStatement::TODBCStatement;

    TScript Script;
    bool AfterExecuteRan = false;
    bool PrepareRan = false;

    bool HasResultSet() const override { return Script.hasResultSet; }
    bool IsDataModification() const override { return Script.isDataModification; }

    void Execute() override {
        // State, row count and record are set before the throws below, so a raising script leaves
        // them behind as a half-finished execution would.
        SetState(Script.stateAfter);
        SetRowsAffected(Script.rowsAffected);
        AddState(Script.posted);
        // A script with both flags set raises the plain exception, because this test comes first.
        if (Script.raises) {
            throw Exception("execution failed");
        }
        if (Script.cancelled) {
            throw ETDSOperationCancelled();
        }
    }
    void AfterExecute() override { AfterExecuteRan = true; }
    void Prepare() override {
        // Noted before the possible throw, so the test can see that a failing prepare was really
        // attempted.
        PrepareRan = true;
        AddState(Script.posted);
        if (Script.raises) {
            throw Exception("prepare failed");
        }
    }
};

class TScriptedConnection : public test::TTestConnection {
public:
    using TTestConnection::TTestConnection;

protected:
    // This override is what makes the downcasts to TScriptedStatement in the tests valid.
    // shared_from_this needs the connection to be owned by a shared_ptr already.
    std::shared_ptr<TODBCStatement> MakeStatement() override {
        return std::make_shared<TScriptedStatement>(
            std::static_pointer_cast<TODBCConnection>(shared_from_this()));
    }
};

class TScriptedEnvironment : public test::TTestEnvironment {
public:
    // Passed to THandleTree as a factory. The environment makes scripted connections, which in
    // turn make scripted statements.
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TScriptedEnvironment>(); }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override {
        return std::make_shared<TScriptedConnection>(
            std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
    }
};

struct ExecuteCase {
    const char* name;
    // The version decides how a modification that touched no row is reported: SQL_NO_DATA for ODBC
    // 3, SQL_SUCCESS for ODBC 2.
    SQLINTEGER odbcVersion;
    TScript script;
    SQLRETURN expected;
    bool afterExecute;
};

// googletest finds this overload by argument-dependent lookup and shows the case name in failures
// instead of raw bytes.
void PrintTo(const ExecuteCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr TStatementState Executed = TStatementState::ssExecuted;

// The rows fix the precedence. An error record beats SQL_NEED_DATA and SQL_NO_DATA, and
// SQL_NO_DATA beats a warning: 01000 with 0 rows gives SQL_NO_DATA, not SQL_SUCCESS_WITH_INFO. A
// count of -1 is treated like 0, but only for data modifications. A posted 02000 counts as an
// error. AfterExecute still runs after a posted error, but not while parameter data is pending or
// after an exception.
const ExecuteCase kExecuteCases[] = {
    {"UpdateNoRowOdbc3", SQL_OV_ODBC3, {Executed, false, true, 0}, SQL_NO_DATA, true},
    {"UpdateNoRowOdbc2", SQL_OV_ODBC2, {Executed, false, true, 0}, SQL_SUCCESS, true},
    {"UpdateUnknownCountOdbc3", SQL_OV_ODBC3, {Executed, false, true, -1}, SQL_NO_DATA, true},
    {"UpdateOneRow", SQL_OV_ODBC3, {Executed, false, true, 1}, SQL_SUCCESS, true},
    {"SelectWithoutRows", SQL_OV_ODBC3, {Executed, true, false, 0}, SQL_SUCCESS, true},
    {"DdlTouchesNoRow", SQL_OV_ODBC3, {Executed, false, false, 0}, SQL_SUCCESS, true},
    {"NeedsData", SQL_OV_ODBC3, {TStatementState::ssNeedParamData, false, true, 0}, SQL_NEED_DATA, false},
    {"OutputParameterData",
     SQL_OV_ODBC3,
     {TStatementState::ssParamDataAvailable},
     SQL_PARAM_DATA_AVAILABLE,
     false},
    {"Warning", SQL_OV_ODBC3, {Executed, true, false, 0, TSQLState::ss01004}, SQL_SUCCESS_WITH_INFO, true},
    {"WarningAndNoRow", SQL_OV_ODBC3, {Executed, false, true, 0, TSQLState::ss01000}, SQL_NO_DATA, true},
    {"NoDataState", SQL_OV_ODBC3, {Executed, true, false, 0, TSQLState::ss02000}, SQL_ERROR, true},
    {"ErrorPosted", SQL_OV_ODBC3, {Executed, false, true, 0, TSQLState::ss22001}, SQL_ERROR, true},
    {"ErrorWhileNeedingData",
     SQL_OV_ODBC3,
     {TStatementState::ssNeedParamData, false, false, 0, TSQLState::ss07001},
     SQL_ERROR,
     false},
    {"Raises", SQL_OV_ODBC3, {Executed, false, false, 0, TSQLState::ssSuccess, true}, SQL_ERROR, false},
};

class ExecuteReturnCode : public testing::TestWithParam<ExecuteCase> {};

TEST_P(ExecuteReturnCode, FollowsStateAndRecords) {
    const ExecuteCase& c = GetParam();
    test::THandleTree tree(c.odbcVersion, true, &TScriptedEnvironment::Make);
    auto statement = std::static_pointer_cast<TScriptedStatement>(FindHandle<TODBCStatement>(tree.Stmt));
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_TRUE(statement);
    statement->Script = c.script;
    BeginCallDiagnostics();  // as the frame does when a call starts
    EXPECT_EQ(ExecuteWithReturnCode(*statement), c.expected);
    EXPECT_EQ(statement->AfterExecuteRan, c.afterExecute);
    if (c.script.raises) {
        // One record means that the exception was reported once; its text follows the driver's
        // prefix unchanged.
        ASSERT_EQ(statement->ErrorCount(), 1u);
        EXPECT_EQ(statement->GetErrorRecord(1)->State, TSQLState::ssHY000);
        EXPECT_EQ(statement->GetErrorRecord(1)->Message,
                  "[Halvik][ODBC][Adaptive Server Enterprise]execution failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ExecuteReturnCode, testing::ValuesIn(kExecuteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel can reach the engine after the call began without the statement's own mark (sent
// while the previous call ended): the application still learns of a cancel, not of an error.
TEST(ExecuteCancelled, ReportsHY008) {
    test::THandleTree tree(SQL_OV_ODBC3, true, &TScriptedEnvironment::Make);
    auto statement = std::static_pointer_cast<TScriptedStatement>(FindHandle<TODBCStatement>(tree.Stmt));
    // Only the cancel flag differs from the default script, so the HY008 below can come only from
    // the exception type.
    statement->Script.cancelled = true;
    BeginCallDiagnostics();
    EXPECT_EQ(ExecuteWithReturnCode(*statement), SQL_ERROR);
    // The count rules out a second, general record beside the one for the cancel.
    ASSERT_EQ(statement->ErrorCount(), 1u);
    EXPECT_EQ(statement->GetErrorRecord(1)->State, TSQLState::ssHY008);
}

TEST(DeferredPrepare, ClearsTheDeferralAndReportsTheOutcome) {
    test::THandleTree tree(SQL_OV_ODBC3, true, &TScriptedEnvironment::Make);
    auto statement = std::static_pointer_cast<TScriptedStatement>(FindHandle<TODBCStatement>(tree.Stmt));
    struct Case {
        TSQLState posted;
        bool raises;
        SQLRETURN expected;
    };
    // The raising case has to stay last, because the check after the loop reads the record it
    // leaves behind.
    for (const Case& c : {Case{TSQLState::ssSuccess, false, SQL_SUCCESS},
                          Case{TSQLState::ss01000, false, SQL_SUCCESS_WITH_INFO},
                          Case{TSQLState::ssSuccess, true, SQL_ERROR}}) {
        // One statement serves the three passes. Without this reset the 01000 record of the second
        // pass would still be there when the third looks for its error.
        statement->ClearErrors();
        statement->PrepareRan = false;
        statement->Script.posted = c.posted;
        statement->Script.raises = c.raises;
        statement->SetPrepareDeferred(true);
        BeginCallDiagnostics();
        EXPECT_EQ(PerformDeferredPrepare(*statement), c.expected);
        EXPECT_TRUE(statement->PrepareRan);
        EXPECT_FALSE(statement->IsPrepareDeferred()) << "a failed prepare is not retried on its own";
    }
    EXPECT_EQ(statement->GetErrorRecord(1)->Message,
              "[Halvik][ODBC][Adaptive Server Enterprise]prepare failed");
}

}  // namespace
}  // namespace halvik
