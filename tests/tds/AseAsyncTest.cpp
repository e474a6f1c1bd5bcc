// The asynchronous wait of the ASE command (property 92) against the project's test server:
// the request goes out and Execute returns, a worker reads the answer and ends the execution
// (output parameters, counts, the after-execute handler), an error met on the worker reaches
// the connection's error handler once, a cancel stops a running wait and the connection goes
// on, and a record set with the option reads under the command's lock. Runs under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using test::CountTrace;
using test::Query;

// What the after-execute handler and the connection's error handler saw, from any thread.
class AsyncProbe {
public:
    void Attach(TTDS5Command& command, TASEConnection& connection) {
        command.AfterExecute = [this](bool success) {
            std::scoped_lock lock(FLock);
            FEnds.push_back(success);
            FEndThread = std::this_thread::get_id();
            FChanged.notify_all();
        };
        connection.OnError = [this](const std::exception& error, bool&, bool&, bool&, int32_t, TConnLostCause&) {
            std::scoped_lock lock(FLock);
            FErrors.emplace_back(error.what());
        };
    }
    // Waits until `count` executions have ended; false after `limit`.
    bool WaitForEnd(size_t count = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, limit, [&] { return FEnds.size() >= count; });
    }
    std::vector<bool> Ends() {
        std::scoped_lock lock(FLock);
        return FEnds;
    }
    std::vector<std::string> Errors() {
        std::scoped_lock lock(FLock);
        return FErrors;
    }
    std::thread::id EndThread() {
        std::scoped_lock lock(FLock);
        return FEndThread;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<bool> FEnds;
    std::vector<std::string> FErrors;
    std::thread::id FEndThread;
};

class AseAsync : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Server = new test::TestServer(test::AsePlainOptions()); }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = test::MakeAseConnection(*Server);
        C->Connect("");
        Command.reset(static_cast<TTDS5Command*>(C->CreateCommand().release()));
        Command->SetProp(propSqlOption92, true);
        Probe.Attach(*Command, *C);
    }
    void TearDown() override {
        Command.reset();
        C.reset();
    }
    static test::TestServer* Server;
    std::unique_ptr<TASEConnection> C;
    std::unique_ptr<TTDS5Command> Command;
    AsyncProbe Probe;
};
test::TestServer* AseAsync::Server = nullptr;

TEST_F(AseAsync, ExecuteReturnsAndTheWorkerEndsTheExecution) {
    C->ExecuteSQL("create table t_async (a int)");
    Command->SetSQL("waitfor delay '00:00:01' insert into t_async values (7)");
    const auto begin = std::chrono::steady_clock::now();
    Command->Execute();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 700ms) << "Execute waited for the answer";
    EXPECT_TRUE(Command->AsyncWaitRunning());
    // A second Execute while the wait runs raises instead of sending.
    EXPECT_THROW(Command->Execute(), Exception);
    ASSERT_TRUE(Probe.WaitForEnd());
    EXPECT_EQ(Probe.Ends(), std::vector<bool>{true});
    EXPECT_NE(Probe.EndThread(), std::this_thread::get_id());
    EXPECT_EQ(Command->GetCursorState(), TCursorState::csInactive);
    TVariant rows;
    Command->GetProp(propRowsAffected, rows);
    EXPECT_EQ(rows.AsInt32(), 1);
    EXPECT_TRUE(Probe.Errors().empty());
    // The connection goes on, and the command runs again.
    EXPECT_EQ(Query(*C, "select a from t_async")[0][0].AsInt32(), 7);
    Command->SetSQL("insert into t_async values (8)");
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd(2));
    EXPECT_EQ(Query(*C, "select count(*) from t_async")[0][0].AsInt32(), 2);
}

TEST_F(AseAsync, RpcAndDynamicAnswersArriveThroughTheWorker) {
    // An RPC: the return status and the output parameter are set from the worker's read.
    Command->SetSQL("{?=call sp_halvik_double(?,?)}");
    Command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    Command->Params().GetItem(0)->SetValue(int32_t{21});
    Command->Params().GetItem(1)->SetParamType(TParamDirection::pdOutput);
    Command->Params().GetItem(1)->SetDataType(TDataType::dtInt32);
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd());
    EXPECT_EQ(Probe.Ends(), std::vector<bool>{true});
    EXPECT_EQ(Command->ReturnStatus(), 21);
    EXPECT_EQ(Command->Params().GetItem(1)->GetValue().AsInt32(), 42);
    // A prepared statement (prepare waits in the caller's thread, execute on the worker).
    C->ExecuteSQL("create table t_async_dyn (a int)");
    Command->SetSQL("insert into t_async_dyn values (?)");
    Command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    Command->Params().GetItem(0)->SetValue(int32_t{5});
    Command->Prepare();
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd(2));
    EXPECT_EQ(Probe.Ends(), (std::vector<bool>{true, true}));
    EXPECT_EQ(Command->GetCursorState(), TCursorState::csPrepared);
    TVariant rows;
    Command->GetProp(propRowsAffected, rows);
    EXPECT_EQ(rows.AsInt32(), 1);
    Command->Unprepare();
    EXPECT_EQ(Query(*C, "select a from t_async_dyn")[0][0].AsInt32(), 5);
    EXPECT_TRUE(Probe.Errors().empty());
}

TEST_F(AseAsync, ErrorOnTheWorkerReachesTheErrorHandlerOnceAndEndsTheExecution) {
    Command->SetSQL("select nosuchcolumn from nosuchtable_x");
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd());
    EXPECT_EQ(Probe.Ends(), std::vector<bool>{false});
    const auto errors = Probe.Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("nosuchtable_x"), std::string::npos) << errors[0];
    EXPECT_EQ(Command->GetCursorState(), TCursorState::csInactive);
    EXPECT_EQ(Query(*C, "select 5")[0][0].AsInt32(), 5);
}

TEST_F(AseAsync, BreakExecStopsARunningWaitAndTheConnectionGoesOn) {
    // Stopped at once (before the worker has read anything) and while the server waits.
    for (const auto delay : {0ms, 300ms}) {
        SCOPED_TRACE(delay.count());
        AsyncProbe probe;
        probe.Attach(*Command, *C);
        // The handlers go before the probe does.
        struct Detach {
            TTDS5Command& Command;
            TASEConnection& Connection;
            ~Detach() {
                Command.AfterExecute = nullptr;
                Connection.OnError = nullptr;
            }
        } detach{*Command, *C};
        Command->SetSQL("waitfor delay '00:00:05' select 1");
        const size_t attentions = CountTrace(*Server, "ATTENTION");
        Command->Execute();
        std::this_thread::sleep_for(delay);
        const auto begin = std::chrono::steady_clock::now();
        std::thread canceller([&] { Command->BreakExec(); });
        canceller.join();
        // BreakExec returns once the worker has ended the execution.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
        EXPECT_FALSE(Command->AsyncWaitRunning());
        EXPECT_EQ(probe.Ends(), std::vector<bool>{false});
        EXPECT_TRUE(probe.Errors().empty()) << "a cancel the caller asked for is no error";
        EXPECT_EQ(CountTrace(*Server, "ATTENTION"), attentions + 1);
        EXPECT_EQ(Query(*C, "select 11")[0][0].AsInt32(), 11);
        // The command itself runs again and reads its own answer.
        Command->SetSQL("select 12");
        Command->Execute();
        EXPECT_TRUE(probe.WaitForEnd(2));
        EXPECT_EQ(probe.Ends(), (std::vector<bool>{false, true}));
        EXPECT_TRUE(probe.Errors().empty());
    }
}

TEST_F(AseAsync, QueryTimeoutOnTheWorkerEndsTheAnswerAndIsReported) {
    Command->SetSQL("waitfor delay '00:00:05' select 99");
    Command->SetProp(propQueryTimeout, int32_t{1});
    const auto begin = std::chrono::steady_clock::now();
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd());
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(Probe.Ends(), std::vector<bool>{false});
    EXPECT_EQ(Probe.Errors(), std::vector<std::string>{"Query timeout expired"});
    EXPECT_EQ(Query(*C, "select 13")[0][0].AsInt32(), 13);
}

TEST_F(AseAsync, DestroyingTheCommandStopsARunningWait) {
    Command->SetSQL("waitfor delay '00:00:05' select 1");
    Command->Execute();
    const auto begin = std::chrono::steady_clock::now();
    Command.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_EQ(Query(*C, "select 14")[0][0].AsInt32(), 14);
}

TEST_F(AseAsync, RecordSetWithTheOptionFetchesUnderTheCommandLock) {
    auto recordSet = C->CreateRecordSet();
    TVariant value;
    ASSERT_TRUE(recordSet->GetProp(propRSOption45, value));
    EXPECT_TRUE(value.AsBoolean());
    recordSet->SetProp(propRSOption45, false);
    recordSet->GetProp(propRSOption45, value);
    EXPECT_FALSE(value.AsBoolean());
    recordSet->SetProp(propSqlOption92, true);
    recordSet->GetCommand().GetProp(propSqlOption92, value);
    EXPECT_TRUE(value.AsBoolean());
    recordSet->SetProp(propFetchRows, int32_t{2});
    recordSet->SetSQL("select 1 union all select 2 union all select 3 union all select 4 union all select 5");
    recordSet->Open();
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4][0].AsInt32(), 5);
    recordSet->Close();
}

}  // namespace
}  // namespace halvik
