// The asynchronous wait of the ASE command (property 92) against the project's test server:
// the request goes out and Execute returns, a worker reads the answer and ends the execution
// (output parameters, counts, the after-execute handler), an error met on the worker reaches
// the connection's error handler once, a cancel stops a running wait and the connection goes
// on, and a record set with the option reads under the command's lock. The record set's
// options that go to its command, and its fetch of all rows on a worker while the caller
// reads: cancelled, and ended by an error. Runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/RowsThenError.h"
#include "tests/support/ServerSuite.h"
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

class AseAsync : public test::ServerSuite<AseAsync> {
public:
    static test::TestServerOptions SuiteOptions() { return test::AsePlainOptions(); }

protected:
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
    std::unique_ptr<TASEConnection> C;
    std::unique_ptr<TTDS5Command> Command;
    AsyncProbe Probe;
};

TEST_F(AseAsync, ExecuteReturnsAndTheWorkerEndsTheExecution) {
    C->ExecuteSQL("create table t_async (a int)");
    // The server's delay is far longer than any Execute that does not wait for the answer.
    Command->SetSQL("waitfor delay '00:00:05' insert into t_async values (7)");
    const auto begin = std::chrono::steady_clock::now();
    Command->Execute();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << "Execute waited for the answer";
    EXPECT_TRUE(Command->AsyncWaitRunning());
    // A second Execute while the wait runs raises instead of sending.
    EXPECT_THROW(Command->Execute(), Exception);
    ASSERT_TRUE(Probe.WaitForEnd(1, 30s));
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
        Command->SetSQL("waitfor delay '00:00:30' select 1");
        const size_t attentions = CountTrace(*Server, "ATTENTION");
        Command->Execute();
        std::this_thread::sleep_for(delay);
        const auto begin = std::chrono::steady_clock::now();
        std::thread canceller([&] { Command->BreakExec(); });
        canceller.join();
        // BreakExec returns once the worker has ended the execution, long before the delay.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
        EXPECT_FALSE(Command->AsyncWaitRunning());
        EXPECT_EQ(probe.Ends(), std::vector<bool>{false});
        EXPECT_TRUE(probe.Errors().empty()) << "a cancel the caller asked for is no error";
        // The connection finishes the answer (its one attention) before the next statement.
        EXPECT_EQ(Query(*C, "select 11")[0][0].AsInt32(), 11);
        EXPECT_EQ(CountTrace(*Server, "ATTENTION"), attentions + 1);
        // The command itself runs again and reads its own answer.
        Command->SetSQL("select 12");
        Command->Execute();
        EXPECT_TRUE(probe.WaitForEnd(2));
        EXPECT_EQ(probe.Ends(), (std::vector<bool>{false, true}));
        EXPECT_TRUE(probe.Errors().empty());
    }
}

TEST_F(AseAsync, QueryTimeoutOnTheWorkerEndsTheAnswerAndIsReported) {
    Command->SetSQL("waitfor delay '00:00:30' select 99");
    Command->SetProp(propQueryTimeout, int32_t{1});
    const auto begin = std::chrono::steady_clock::now();
    Command->Execute();
    ASSERT_TRUE(Probe.WaitForEnd(1, 40s));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 15s);  // the server's delay is 30 s
    EXPECT_EQ(Probe.Ends(), std::vector<bool>{false});
    EXPECT_EQ(Probe.Errors(), std::vector<std::string>{"Query timeout expired"});
    EXPECT_EQ(Query(*C, "select 13")[0][0].AsInt32(), 13);
}

TEST_F(AseAsync, DestroyingTheCommandStopsARunningWait) {
    Command->SetSQL("waitfor delay '00:00:30' select 1");
    Command->Execute();
    const auto begin = std::chrono::steady_clock::now();
    Command.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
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

// ---------------------------------------------------------------- record-set options

TEST_F(AseAsync, RecordSetOptionsGoToTheCommand) {
    auto recordSet = C->CreateRecordSet();
    auto& rs = static_cast<TTDS5RecordSet&>(*recordSet);
    struct Option {
        int32_t Id;
        TVariant Value;
    };
    const Option options[] = {{propSqlOption31, true}, {propSqlOption40, true},
                              {propSqlOption43, true}, {propQueryTimeout, int32_t{7}},
                              {propSqlOption92, true}, {propRSOption45, false}};
    for (const Option& o : options) {
        SCOPED_TRACE(o.Id);
        EXPECT_TRUE(rs.SetProp(o.Id, o.Value));
        TVariant value;
        EXPECT_TRUE(rs.GetProp(o.Id, value));
        EXPECT_EQ(value.AsString(), o.Value.AsString());
    }
    TTDS5Command& command = rs.Command();
    TVariant value;
    command.GetProp(propSqlOption31, value);
    EXPECT_TRUE(value.AsBoolean());
    command.GetProp(propSqlOption40, value);
    EXPECT_TRUE(value.AsBoolean());
    EXPECT_TRUE(command.Option43);
    EXPECT_EQ(command.QueryTimeout(), 7);
    EXPECT_TRUE(command.IsAsync());

    // A procedure call or option 43 builds the fields anew at every open.
    rs.SetProp(propSqlOption92, false);
    rs.SetSQL("select 1 a");
    rs.Open();
    for (const bool procCall : {false, true}) {
        for (const bool option43 : {false, true}) {
            rs.SetProp(propSqlOption31, procCall);
            rs.SetProp(propSqlOption43, option43);
            EXPECT_EQ(rs.IsFullRefresh(), procCall || option43) << procCall << option43;
        }
    }
    rs.Close();
}

TEST_F(AseAsync, QueryTimeoutOfTheRecordSet) {
    auto recordSet = C->CreateRecordSet();
    recordSet->SetProp(propQueryTimeout, int32_t{1});
    recordSet->SetSQL("waitfor delay '00:00:40' select 1");
    const auto begin = std::chrono::steady_clock::now();
    try {
        recordSet->Open();
        FAIL() << "the time-out did not end the statement";
    } catch (const ETDSError& e) {
        EXPECT_STREQ(e.what(), "Query timeout expired");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);  // the wait is 40 s
    EXPECT_EQ(Query(*C, "select 21")[0][0].AsInt32(), 21);
}

// ---------------------------------------------------------------- fetch-all on a worker

// bench_rows holds Rows rows: id 1..Rows, name "name %07d " and a tail of up to 27 letters.
class AseFetchAll : public test::ServerSuite<AseFetchAll> {
public:
    static constexpr int32_t Rows = 60000;
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options = test::AsePlainOptions();
        options.ExtraArgs = {"--bench-rows", std::to_string(Rows)};
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = test::MakeAseConnection(*Server);
        C->Connect("");
        C->OnError = [this](const std::exception& error, bool&, bool&, bool&, int32_t, TConnLostCause&) {
            std::scoped_lock lock(FLock);
            Errors.emplace_back(error.what());
        };
        RecordSet.reset(static_cast<TTDS5RecordSet*>(C->CreateRecordSet().release()));
        RecordSet->SetProp(propSqlOption92, true);
        RecordSet->SetProp(propFetchAll, true);
        RecordSet->SetProp(propInlineStrings, false);  // names in the string heap
        RecordSet->OnAfterFetch = [this] {
            ++AfterFetch;
            if (std::this_thread::get_id() != Caller) {
                ++AfterFetchElsewhere;
            }
            if (SlowBlocks) {
                std::this_thread::sleep_for(1ms);
            }
            if (HoldAt > 0 && std::this_thread::get_id() != Caller &&
                RecordSet->GetRecordCount() >= HoldAt) {
                HoldUntilCanceled();
            }
        };
    }
    void TearDown() override {
        RecordSet.reset();
        C.reset();
    }
    // The worker, after the block that brought HoldAt rows in: stops there until the open is
    // cancelled, so that a cancel comes before the end of the answer however fast the worker
    // reads. It holds the record set's fetch lock meanwhile (the caller's reads wait too).
    void HoldUntilCanceled() {
        HoldAt = 0;
        {
            std::scoped_lock lock(FLock);
            Held = true;
        }
        HeldChanged.notify_all();
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!RecordSet->OpenCanceled()) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the worker waited in vain for the cancel";
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(FLock);
        return HeldChanged.wait_for(lock, 60s, [&] { return Held; });
    }
    std::vector<std::string> TakeErrors() {
        std::scoped_lock lock(FLock);
        return Errors;
    }
    // Reads on until the end; the rows read, checked against the table's values. Reached is
    // the last row read, also when a read raises.
    int32_t ReadChecked(TRecBuf& buffer, int32_t from) {
        int32_t n = from;
        for (;;) {
            Reached = n;
            RecordSet->GetNextRecord(buffer.get());
            if (RecordSet->GetEOF()) {
                return n;
            }
            ++n;
            TVariant id;
            TVariant name;
            RecordSet->GetFieldAsVariant(*RecordSet->FieldDescs()[0], buffer.get(), id);
            RecordSet->GetFieldAsVariant(*RecordSet->FieldDescs()[1], buffer.get(), name);
            if (id.AsInt32() != n || name.AsString().rfind("name " + Padded(n), 0) != 0) {
                ADD_FAILURE() << "row " << n << ": " << id.AsString() << " " << name.AsString();
                return n;
            }
        }
    }
    static std::string Padded(int32_t n) {
        std::string digits = std::to_string(n);
        return std::string(7 - digits.size(), '0') + digits;
    }

    std::unique_ptr<TASEConnection> C;
    std::unique_ptr<TTDS5RecordSet> RecordSet;
    const std::thread::id Caller = std::this_thread::get_id();
    std::atomic<int32_t> AfterFetch{0};
    std::atomic<int32_t> AfterFetchElsewhere{0};
    std::atomic<bool> SlowBlocks{false};
    std::atomic<int32_t> HoldAt{0};  // rows in when the worker holds (0: never)
    int32_t Reached = 0;
    std::mutex FLock;
    std::condition_variable HeldChanged;
    bool Held = false;
    std::vector<std::string> Errors;
};

TEST_F(AseFetchAll, TheWorkerFetchesEveryRowWhileTheCallerReads) {
    RecordSet->SetSQL("select * from bench_rows");
    RecordSet->Open();  // returns with the worker started
    TRecBuf buffer = RecordSet->AllocRecBuf();
    RecordSet->SetToBegin();
    EXPECT_EQ(ReadChecked(buffer, 0), Rows);
    EXPECT_EQ(RecordSet->GetRecordCount(), Rows);
    // The after-fetch handler ran for the blocks, posted on the worker.
    EXPECT_GE(AfterFetch.load(), Rows / 25);
    EXPECT_EQ(AfterFetchElsewhere.load(), AfterFetch.load());
    // The rows stay: a second pass reads them from the store.
    RecordSet->SetToBegin();
    EXPECT_EQ(ReadChecked(buffer, 0), Rows);
    RecordSet->FreeComplexFields(buffer.get(), true);
    RecordSet->Close();
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_EQ(Query(*C, "select 31")[0][0].AsInt32(), 31);
}

TEST_F(AseFetchAll, SortColumnsSetWhileTheWorkerReadsSortEveryRow) {
    SlowBlocks = true;
    RecordSet->SetSQL("select * from bench_rows where id <= 2000");
    RecordSet->Open();
    RecordSet->SetProp(propIndexFieldNames, TVariant("id DESC"));
    TRecBuf buffer = RecordSet->AllocRecBuf();
    RecordSet->SetToBegin();
    for (;;) {  // to the end: the worker has ended, and sorted the rows
        RecordSet->GetNextRecord(buffer.get());
        if (RecordSet->GetEOF()) {
            break;
        }
    }
    RecordSet->SetToBegin();
    int32_t expected = 2000;
    for (;; --expected) {
        RecordSet->GetNextRecord(buffer.get());
        if (RecordSet->GetEOF()) {
            break;
        }
        TVariant id;
        RecordSet->GetFieldAsVariant(*RecordSet->FieldDescs()[0], buffer.get(), id);
        ASSERT_EQ(id.AsInt32(), expected);
    }
    EXPECT_EQ(expected, 0);
    RecordSet->FreeComplexFields(buffer.get(), true);
    RecordSet->Close();
}

TEST_F(AseFetchAll, AnotherCommandReadsThePendingRowsIntoTheStoreFirst) {
    SlowBlocks = true;
    RecordSet->SetSQL("select * from bench_rows");
    RecordSet->Open();
    // The connection is needed while the worker still reads: the rest of the answer goes into
    // the store in this thread, and the worker ends finding the rows read.
    EXPECT_EQ(Query(*C, "select 32")[0][0].AsInt32(), 32);
    TRecBuf buffer = RecordSet->AllocRecBuf();
    RecordSet->SetToBegin();
    EXPECT_EQ(ReadChecked(buffer, 0), Rows);
    RecordSet->FreeComplexFields(buffer.get(), true);
    RecordSet->Close();
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(AseFetchAll, CancelStopsTheWorkerAndTheConnectionGoesOn) {
    // The caller reads while the worker fetches; another thread cancels once the worker holds
    // after 100 rows, whatever the caller has read by then.
    HoldAt = 100;
    RecordSet->SetSQL("select * from bench_rows");
    RecordSet->Open();
    std::thread canceller([&] {
        EXPECT_TRUE(WaitUntilHeld()) << "the worker never reached row 100";
        RecordSet->CancelOpen();
    });
    TRecBuf buffer = RecordSet->AllocRecBuf();
    RecordSet->SetToBegin();
    for (int32_t n = 1; n <= 100; ++n) {
        RecordSet->GetNextRecord(buffer.get());
        EXPECT_FALSE(RecordSet->GetEOF()) << n;
    }
    canceller.join();
    const int32_t fetched = RecordSet->GetRecordCount();
    EXPECT_GE(fetched, 100);
    EXPECT_LT(fetched, Rows);
    // The rows read before the cancel are there; past them the caller learns of the cancel.
    try {
        const int32_t n = ReadChecked(buffer, 100);
        ADD_FAILURE() << "read on past the cancel to row " << n;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Query opening was canceled during data fetching");
        EXPECT_EQ(Reached, fetched);
    }
    RecordSet->FreeComplexFields(buffer.get(), true);
    // Closing ends the answer (with one attention when the rest of it has not arrived yet).
    const size_t attentions = CountTrace(*Server, "ATTENTION");
    RecordSet->Close();
    EXPECT_LE(CountTrace(*Server, "ATTENTION"), attentions + 1);
    EXPECT_TRUE(TakeErrors().empty()) << "a cancel the caller asked for is no error";
    EXPECT_EQ(Query(*C, "select 33")[0][0].AsInt32(), 33);
}

TEST_F(AseFetchAll, Option43ClosesWithoutAnAttention) {
    for (const bool option43 : {false, true}) {
        SCOPED_TRACE(option43);
        auto recordSet = C->CreateRecordSet();
        recordSet->SetProp(propSqlOption43, option43);
        recordSet->SetSQL("select * from bench_rows");
        const size_t attentions = CountTrace(*Server, "ATTENTION");
        recordSet->Open();
        EXPECT_EQ(recordSet->GetRecordCount(), 25);
        recordSet->Close();
        // With the option the rows are read away, never an attention. Without it one attention
        // ends the answer, unless the packet reader had read the whole answer (60,000 rows fit
        // in its read-ahead) before the close: then there is nothing left to stop.
        const size_t sent = CountTrace(*Server, "ATTENTION") - attentions;
        if (option43) {
            EXPECT_EQ(sent, 0u);
        } else {
            EXPECT_LE(sent, 1u);
        }
        EXPECT_EQ(Query(*C, "select 35")[0][0].AsInt32(), 35);
    }
    // The further results stay pending: read away when the connection is needed, also after
    // the record set has gone.
    for (const bool keepRecordSet : {true, false}) {
        SCOPED_TRACE(keepRecordSet);
        auto recordSet = C->CreateRecordSet();
        recordSet->SetProp(propSqlOption43, true);
        recordSet->SetProp(propFetchRows, int32_t{1});
        recordSet->SetSQL("select top 40 * from bench_rows select * from bench_rows");
        recordSet->Open();
        recordSet->Close();
        if (!keepRecordSet) {
            recordSet.reset();
        }
        EXPECT_EQ(Query(*C, "select 36")[0][0].AsInt32(), 36);
    }
}

// Rows, then a server error in the same answer, read by the fetch-all worker while the caller
// reads: the caller gets every row in order, then the error once (the connection's error
// handler sees it once too), then the end of the rows; the connection goes on. Also when
// another statement needs the connection after the worker met the error and before the caller
// read that far (with rows after the error, the rest of the answer is still to be read then):
// that statement runs, and the error stays the reader's.
struct TFetchAllCase {
    test::TRowsThenError Answer;
    bool OtherStatementFirst;
};

class AseFetchAllScripted : public ::testing::TestWithParam<TFetchAllCase> {};

TEST_P(AseFetchAllScripted, AnErrorOnTheWorkerIsReportedOnceAndRaisedWhereTheRowsEnd) {
    const test::TRowsThenError& answer = GetParam().Answer;
    test::TestServerOptions options = test::AsePlainOptions(false);
    options.Script = test::RowsThenErrorRule(answer);
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto c = test::MakeAseConnection(server);
    c->Connect("");
    std::mutex lock;
    std::vector<std::string> errors;
    c->OnError = [&](const std::exception& error, bool&, bool&, bool&, int32_t, TConnLostCause&) {
        std::scoped_lock guard(lock);
        errors.emplace_back(error.what());
    };
    auto recordSet = c->CreateRecordSet();
    recordSet->SetProp(propSqlOption92, true);
    recordSet->SetProp(propFetchAll, true);
    recordSet->SetSQL(test::RowsThenErrorSql(answer));
    recordSet->Open();
    if (GetParam().OtherStatementFirst) {
        // The worker has met the error once the connection's handler saw it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto reported = [&] {
            std::scoped_lock guard(lock);
            return !errors.empty();
        };
        while (!reported() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(reported()) << "the worker did not meet the error";
        EXPECT_EQ(test::Query(*c, "select 43")[0][0].AsInt32(), 43);
    }
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->SetToBegin();
    int32_t n = 0;
    const std::string message = test::RowsThenErrorMessage(answer);
    try {
        for (;;) {
            recordSet->GetNextRecord(buffer.get());
            if (recordSet->GetEOF()) {
                break;
            }
            ++n;
            TVariant a;
            TVariant s;
            recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), a);
            recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[1], buffer.get(), s);
            EXPECT_EQ(a.AsInt32(), n);
            EXPECT_EQ(s.IsNull(), test::RowsThenErrorIsNull(n)) << n;
            if (!s.IsNull()) {
                EXPECT_EQ(s.AsString(), test::RowsThenErrorText(n));
            }
        }
        ADD_FAILURE() << "the rows ended without the error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), test::RowsThenErrorNumber);
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(n, answer.Rows);
    // Raised once: then the rows end.
    recordSet->GetNextRecord(buffer.get());
    EXPECT_TRUE(recordSet->GetEOF());
    {
        std::scoped_lock guard(lock);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find(message), std::string::npos) << errors[0];
    }
    recordSet->Close();
    EXPECT_EQ(test::Query(*c, "select 34")[0][0].AsInt32(), 34);
}

// Closing before reading up to the worker's error drops it with the result: the record set's
// next result, read without a worker, has its own rows and no stale error.
TEST(AseFetchAllClosed, TheWorkersErrorEndsWithItsResult) {
    const test::TRowsThenError answer{30, 0};
    test::TestServerOptions options = test::AsePlainOptions(false);
    options.Script = test::RowsThenErrorRule(answer);
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto c = test::MakeAseConnection(server);
    c->Connect("");
    std::atomic<int> reported{0};
    c->OnError = [&](const std::exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) { ++reported; };
    auto recordSet = c->CreateRecordSet();
    recordSet->SetProp(propSqlOption92, true);
    recordSet->SetProp(propFetchAll, true);
    recordSet->SetSQL(test::RowsThenErrorSql(answer));
    recordSet->Open();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reported.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(reported.load(), 1) << "the worker did not meet the error";
    recordSet->Close();

    recordSet->SetProp(propSqlOption92, false);
    recordSet->SetProp(propFetchAll, false);
    recordSet->SetSQL("select 42");
    recordSet->Open();
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->SetToBegin();
    recordSet->GetNextRecord(buffer.get());
    ASSERT_FALSE(recordSet->GetEOF());
    TVariant value;
    recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), value);
    EXPECT_EQ(value.AsInt32(), 42);
    recordSet->GetNextRecord(buffer.get());
    EXPECT_TRUE(recordSet->GetEOF());
    recordSet->Close();
}

std::vector<TFetchAllCase> FetchAllCases() {
    std::vector<TFetchAllCase> cases;
    for (const test::TRowsThenError& answer :
         {test::TRowsThenError{24, 0}, test::TRowsThenError{25, 0}, test::TRowsThenError{26, 0},
          test::TRowsThenError{300, 0}, test::TRowsThenError{1000, 0}, test::TRowsThenError{30, 4}}) {
        cases.push_back({answer, false});
    }
    // The answer's end held back, so that the connection is still busy with it.
    cases.push_back({{300, 0, 1000}, true});
    cases.push_back({{30, 4, 1000}, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Answers, AseFetchAllScripted, ::testing::ValuesIn(FetchAllCases()),
                         [](const auto& info) {
                             return "Rows" + std::to_string(info.param.Answer.Rows) + "After" +
                                    std::to_string(info.param.Answer.RowsAfter) +
                                    (info.param.OtherStatementFirst ? "OtherStatementFirst" : "");
                         });


// ---------------------------------------------------------------- time limits of answers that never end

// 300 rows of one int column, then a stall of a minute; with `acknowledged`, an attention ends
// the stall and the server acknowledges it.
std::string StalledRowsRule(const std::string& table, bool acknowledged) {
    std::string rule = "rule ^LANGUAGE select a from " + table + "$\n";
    if (acknowledged) {
        rule += "  attention\n";
    }
    rule += "  tokens ee 0b00 0100 01 61 00 00000000 38 00";
    for (int i = 1; i <= 300; ++i) {
        char row[16];
        std::snprintf(row, sizeof(row), " d1 %02x000000", i & 0xFF);
        rule += row;
    }
    return rule + "\n  delay 60000\n  tokens fd 1000 0000 2c010000\nend\n";
}

// Answers that never acknowledge an attention: DONE tokens with the MORE bit every 10 ms for
// 40 s, and rows followed by a long stall; and the rows again with a stall the attention ends.
// Each lasts far beyond the time limit and its grace (TimeLimitBound), so that a wait that
// ends at the limit and one that waits for the answer never come near each other.
std::string EndlessAnswersScript() {
    std::string script = "rule ^LANGUAGE select a from t_endless_more$\n";
    for (int i = 0; i < 4000; ++i) {
        script += "  tokens fd 0100 0000 00000000\n  delay 10\n";
    }
    script += "  tokens fd 0000 0000 00000000\nend\n";
    return script + StalledRowsRule("t_stall_mid_rows", false) + StalledRowsRule("t_stall_acknowledged", true);
}

// The time-out of a second and room for a loaded machine.
constexpr auto TimeLimitBound = 1s + 5s;

class AseEndlessAnswers : public test::ServerSuite<AseEndlessAnswers> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options = test::AsePlainOptions(false);
        options.Script = EndlessAnswersScript();
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = test::MakeAseConnection(*Server);
        C->Connect("");
    }

    // A record set that reads all rows in the background, with a query time-out of a second.
    std::unique_ptr<TCRRecordSet> FetchAllWithinASecond(const std::string& sql) {
        auto recordSet = C->CreateRecordSet();
        recordSet->SetProp(propSqlOption92, true);
        recordSet->SetProp(propFetchAll, true);
        recordSet->SetProp(propQueryTimeout, int32_t{1});
        recordSet->SetSQL(sql);
        return recordSet;
    }

    // Reads from the start until the end or an error: the rows read, and whether a query
    // time-out ended them.
    static std::pair<int32_t, bool> ReadUntilTimeOut(TCRRecordSet& recordSet, TRecBuf& buffer) {
        int32_t n = 0;
        try {
            while (n <= 300) {
                recordSet.GetNextRecord(buffer.get());
                if (recordSet.GetEOF()) {
                    break;
                }
                ++n;
            }
        } catch (const ETDSQueryTimeout&) {
            return {n, true};
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a query time-out: " << e.what();
        }
        return {n, false};
    }

    std::unique_ptr<TASEConnection> C;
};

// The asynchronous wait ends at the query time-out even while DONE tokens keep coming: the
// time-out is reported, and the connection goes on finishing that answer (nobody reads it as
// its own): the next statement waits for it within its own time-out, and the link is kept.
TEST_F(AseEndlessAnswers, TheAsynchronousWaitEndsAtTheTimeLimit) {
    std::unique_ptr<TTDS5Command> command(static_cast<TTDS5Command*>(C->CreateCommand().release()));
    command->SetProp(propSqlOption92, true);
    AsyncProbe probe;
    probe.Attach(*command, *C);
    command->SetSQL("select a from t_endless_more");
    command->SetProp(propQueryTimeout, int32_t{1});
    const auto begin = std::chrono::steady_clock::now();
    command->Execute();
    ASSERT_TRUE(probe.WaitForEnd(1, 60s)) << "the wait outlived the time-out and its grace";
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, TimeLimitBound);
    EXPECT_EQ(probe.Ends(), std::vector<bool>{false});
    const std::vector<std::string> errors = probe.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Query timeout expired");
    std::unique_ptr<TCRCommand> next = C->CreateCommand();
    next->SetSQL("select 1");
    next->SetProp(propQueryTimeout, int32_t{1});
    const auto waitedFrom = std::chrono::steady_clock::now();
    EXPECT_THROW(next->Execute(), ETDSQueryTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - waitedFrom, TimeLimitBound);
    EXPECT_FALSE(C->Connector()->LinkLost());
}

// A fetch-all worker that outlives the query time-out in the middle of the rows hands the
// caller a query time-out (not a plain error made of its copy), where the rows it read end.
TEST_F(AseEndlessAnswers, TheFetchAllWorkersTimeOutReachesTheCallerAsATimeOut) {
    auto recordSet = FetchAllWithinASecond("select a from t_stall_mid_rows");
    const auto begin = std::chrono::steady_clock::now();
    recordSet->Open();
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->SetToBegin();
    const auto [n, timedOut] = ReadUntilTimeOut(*recordSet, buffer);
    EXPECT_TRUE(timedOut);
    EXPECT_LT(n, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, TimeLimitBound);
}

// A caller that starts reading only after the fetch-all worker has failed still reads the rows
// the worker kept and then meets the time-out: the worker's failure does not mark the caller's
// position as past the end (which read as an empty result without an error).
TEST_F(AseEndlessAnswers, ACallerThatReadsAfterTheWorkerFailedStillMeetsTheTimeOut) {
    // The time-out fires after a second and the server acknowledges the attention at once; the
    // worker hands its failure to the connection's error handler as it ends.
    std::mutex lock;
    std::condition_variable changed;
    bool failed = false;
    C->OnError = [&](const std::exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) {
        std::scoped_lock guard(lock);
        failed = true;
        changed.notify_all();
    };
    struct Detach {
        TASEConnection& Connection;
        ~Detach() { Connection.OnError = nullptr; }
    } detach{*C};
    auto recordSet = FetchAllWithinASecond("select a from t_stall_acknowledged");
    recordSet->Open();
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->SetToBegin();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return failed; })) << "the worker never failed";
    }
    const auto [n, timedOut] = ReadUntilTimeOut(*recordSet, buffer);
    EXPECT_TRUE(timedOut) << n << " rows, then the end without an error";
    EXPECT_LT(n, 300);
}

}  // namespace
}  // namespace halvik
