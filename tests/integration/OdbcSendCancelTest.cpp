// SQLCancel while the call it reaches is still sending its request, the driver called in-process
// against the test server through a relay (tests/security/SshLinkProxy.h) that stops taking the
// request or takes it slowly: over TCP, TLS (the relay in front of the TLS terminator), the HTTP
// tunnel (tests/server/httptunnel.py, then the relay), the SSH tunnel (sshd, then the relay) and
// TLS inside either tunnel;
// SQLCancel once the transport took the whole request and has no room for the attention (the
// HTTP tunnel's relay stops; an SSH server, tests/security/asyncssh_server.py, that takes nothing
// after the request); a query time-out while the relay does not take the request; a TLS link
// that ends without close_notify.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/integration/CancelCalls.h"
#include "tests/integration/CancelConnection.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using std::chrono::milliseconds;
using test::KeptMessageBytes;
using test::MsBetween;
using test::PaddedSelect;
using test::SendClock;
using test::States;
using test::ThreadCount;
using test::TSendConnection;
using test::TSendPath;
using test::TSendRoute;
using test::TTimedCall;
using test::WaitFor;

// The acceptance sizes (HALVIK_SEND_CANCEL_FULL=1): a 200 KB statement through the 20 KB/s link.
// CI sends 100 KB, which the link still takes in packets slower than the driver's limit for a
// send that stopped.
bool SendCancelFullSize() {
    const char* value = std::getenv("HALVIK_SEND_CANCEL_FULL");
    return value != nullptr && *value != '\0' && *value != '0';
}

struct TSendRouteCase {
    const char* Name;
    TSendRoute Route;
};

// Packets of 64 KiB: a link of 20 KB/s takes one in more than 3 s, longer than a send may move
// nothing after a cancel; only what the link acknowledges shows that it still takes the request.
test::TestServerOptions SendCancelServer() {
    test::TestServerOptions options;
    options.Trace = true;
    options.ExtraArgs = {"--bench-rows", "100000", "--packet-size", "65535"};
    options.Script =
        "rule ^LANGUAGE select a from t_answer_then_close$\n"
        "  times always\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00 d1 07000000 fd 1000 0000 01000000\n"
        "  close\n"
        "end\n";
    return options;
}

// The suites over a route (the case's Route): the test server, the path to it, a connection
// through the path, and the calls a test starts on threads of their own, which a failed
// assertion lets go by ending the relay.
template <typename Suite, typename Case = TSendRouteCase>
class TSendSuite : public test::TRouteSuite<Suite, Case> {
public:
    static test::TestServerOptions SuiteOptions() { return SendCancelServer(); }

protected:
    using test::TRouteSuite<Suite, Case>::Path;
    using test::TRouteSuite<Suite, Case>::Connection;
    using test::TRouteSuite<Suite, Case>::Relay;
    // SQLExecDirect of sql (kept by the caller until the call returned), and SQLCancel.
    std::unique_ptr<TTimedCall> Execute(const std::string& sql) {
        return std::make_unique<TTimedCall>([this, &sql] { return test::ExecDirect(Connection.Stmt, sql); },
                                            Connection.Stmt, [this] { Path->EndRelay(); });
    }
    std::unique_ptr<TTimedCall> Cancel() {
        // The cancelling thread reads no records: SQLCancel leaves the call's to its thread.
        return std::make_unique<TTimedCall>([this] { return SQLCancel(Connection.Stmt); }, SQLHSTMT{},
                                            [this] { Path->EndRelay(); });
    }
    // Waits until the relay passed `bytes` more than `from` (its count before the call began),
    // or the call returned first (false then).
    bool WaitForRelay(uint64_t from, uint64_t bytes, TTimedCall& call) {
        return WaitFor([&] { return Relay().UpBytes() >= from + bytes || call.Done(); },
                       std::chrono::seconds(60)) &&
               !call.Done();
    }
};

// A case's name for its test's.
constexpr auto CaseName = [](const auto& info) { return std::string(info.param.Name); };

// ---- A request the server stops taking, over every transport ----

struct TStuckCase {
    const char* Name;
    TSendRoute Route;
    size_t RequestBytes;
    // What of the request the relay passes before it stops reading; 0: the SSH server of
    // srSshKeeping stops taking bytes by itself, once it has the request whole.
    uint64_t RelayPasses;
    // The rollback without a connection time-out is tried too (it waits for the driver's own
    // bound, TTDSProtocol::RollbackFinishMs, before it ends the link): on a few routes, for CI's
    // time.
    bool Rollback;
};

const TStuckCase kStuckCases[] = {
    // The driver is still writing the request when the cancel comes.
    {"Tcp", TSendRoute::srTcp, 8 << 20, 65536, true},
    {"Tls", TSendRoute::srTls, 8 << 20, 65536, false},
    {"HttpTunnel", TSendRoute::srHttpTunnel, 8 << 20, 65536, false},
    {"SshTunnel", TSendRoute::srSshTunnel, 8 << 20, 65536, false},
    // TLS inside a tunnel: the record the conversation's thread is writing is never cut.
    {"TlsInHttpTunnel", TSendRoute::srTlsInHttp, 8 << 20, 65536, false},
    {"TlsInSshTunnel", TSendRoute::srTlsInSsh, 8 << 20, 65536, true},
    // The transport took the whole request, and the attention finds no room: the tunnel holds
    // what is under one of its requests (2 MiB) until the driver reads, and the write that then
    // carries it waits for the script, which waits for the relay; the SSH server's window is
    // closed.
    {"HttpTunnelRequestOut", TSendRoute::srHttpTunnel, 1 << 20, 65536, false},
    {"SshTunnelRequestOut", TSendRoute::srSshKeeping, 2 * KeptMessageBytes, 0, false},
};

void PrintTo(const TStuckCase& c, std::ostream* out) {
    *out << c.Name;
}

class StuckSend : public TSendSuite<StuckSend, TStuckCase> {};

// A large statement in manual commit, no query time-out, and the link stops taking it once it
// is under way (a hostile road: nothing more ever passes). SQLCancel from another thread
// returns within 1 s and the statement within 5 s with HY008: the connection's conversation
// keeps the rest. No rule of the cancel ends the connection: it is alive (CONNECTION_DEAD
// false), and only the application's limits end the waits of the calls that need it: the next
// statement with a query time-out of 3 s gives HYT00 within 5 s, and so does SQLEndTran(COMMIT)
// with a connection time-out of 3 s; SQLEndTran(ROLLBACK) without one returns within the
// driver's bound with 08S01 (the link ended: a rollback too). SQLDisconnect returns within 1 s,
// never refused with 25000.
TEST_P(StuckSend, CancelFreesTheCallAndOnlyTheApplicationsLimitsEndTheWaits) {
    const TStuckCase& c = GetParam();
    ASSERT_EQ(Connection.SelectOne(), "1");
    ASSERT_NO_FATAL_FAILURE(Connection.BeginWorkWithAnInsert(1));
    const std::string sql = PaddedSelect(c.RequestBytes);
    const uint64_t before = Relay().UpBytes();
    const auto exec = Execute(sql);
    if (c.RelayPasses > 0) {
        // Held once the request is on its way: the rest of it waits in the buffers, then in the
        // driver or its transport.
        ASSERT_TRUE(WaitForRelay(before, c.RelayPasses, *exec))
            << "the request went through before the relay held it";
        Relay().HoldUp(true);
    } else {
        ASSERT_TRUE(Path->WaitForKeptMessage()) << "the SSH server did not get the request";
    }
    const auto cancel = Cancel();
    const bool cancelReturned = cancel->Wait(std::chrono::seconds(10));
    const bool execReturned = cancelReturned && exec->Wait(std::chrono::seconds(10));
    if (!cancelReturned || !execReturned) {
        ADD_FAILURE() << "SQLCancel " << (cancelReturned ? "returned" : "hangs") << ", the statement "
                      << (exec->Done() ? "returned" : "hangs") << ": the relay is ended to let them go";
        Path->EndRelay();
        ASSERT_TRUE(cancel->Wait(std::chrono::seconds(30)));
        ASSERT_TRUE(exec->Wait(std::chrono::seconds(30)));
        return;
    }
    const long long cancelMs = MsBetween(cancel->Start(), cancel->End());
    const long long endMs = MsBetween(cancel->Start(), exec->End());
    EXPECT_EQ(cancel->Rc(), SQL_SUCCESS);
    EXPECT_LT(cancelMs, 1000);
    EXPECT_LT(endMs, 5000);
    EXPECT_EQ(exec->Rc(), SQL_ERROR);
    EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HY008"});
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE)) << "the cancel ended the connection";
    const auto [next, nextMs] = Connection.SelectOneWithin(3);
    EXPECT_EQ(next, "HYT00");
    EXPECT_GE(nextMs, 2500);
    EXPECT_LT(nextMs, 5000);
    const auto [commit, commitMs] = Connection.EndTranWithin(SQL_COMMIT, 3);
    EXPECT_EQ(commit, "HYT00");
    EXPECT_LT(commitMs, 5000);
    long long rollbackMs = -1;
    if (c.Rollback) {
        std::string rollback;
        std::tie(rollback, rollbackMs) = Connection.EndTranWithin(SQL_ROLLBACK, 0);
        EXPECT_EQ(rollback, "08S01");
        EXPECT_LT(rollbackMs, TTDSProtocol::RollbackFinishMs + 2000);
    }
    const long long closeMs = std::chrono::duration_cast<milliseconds>(Connection.Close()).count();
    std::printf(
        "[ measured ] %s: SQLCancel %lld ms, the statement ended %lld ms after it (%s), select 1 within 3 s "
        "%lld ms, commit within 3 s %lld ms, rollback %lld ms, SQLDisconnect %lld ms\n",
        c.Name, cancelMs, endMs, ::testing::PrintToString(exec->StatesSeen()).c_str(), nextMs, commitMs,
        rollbackMs, closeMs);
    EXPECT_LT(closeMs, 1000);
}

INSTANTIATE_TEST_SUITE_P(Routes, StuckSend, ::testing::ValuesIn(kStuckCases), CaseName);

// ---- A pool's reset while the connection still finishes ----

class ResetWhileFinishing : public TSendSuite<ResetWhileFinishing> {};

// A cancelled statement the relay stopped taking: the connection is alive while it finishes
// (CONNECTION_DEAD false, a pool keeps it), but a pool's reset (SQL_ATTR_RESET_CONNECTION, which
// unixODBC sets when it takes a connection back) must not hand on a connection whose
// conversation may never end: the reset ends the link at once (08S01) and CONNECTION_DEAD then
// says dead, so the pool drops it.
TEST_P(ResetWhileFinishing, EndsTheLinkAndTheConnectionIsDead) {
    const std::string sql = PaddedSelect(8 << 20);
    const uint64_t before = Relay().UpBytes();
    const auto exec = Execute(sql);
    ASSERT_TRUE(WaitForRelay(before, 65536, *exec)) << "the request went through before the relay held it";
    Relay().HoldUp(true);
    const auto cancel = Cancel();
    ASSERT_TRUE(cancel->Wait(std::chrono::seconds(10))) << "SQLCancel hangs";
    ASSERT_TRUE(exec->Wait(std::chrono::seconds(10))) << "the statement outlived its cancel";
    EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HY008"});
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    const auto start = SendClock::now();
    const SQLRETURN rc = SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_RESET_CONNECTION,
                                           reinterpret_cast<SQLPOINTER>(SQL_RESET_CONNECTION_YES), 0);
    const long long resetMs = MsBetween(start, SendClock::now());
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, Connection.Dbc), std::vector<std::string>{"08S01"});
    EXPECT_LT(resetMs, 1000);
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_TRUE));
    Connection.Stmt = SQL_NULL_HSTMT;  // freed by the reset
}

const TSendRouteCase kResetRoutes[] = {{"Tcp", TSendRoute::srTcp}};
INSTANTIATE_TEST_SUITE_P(Routes, ResetWhileFinishing, ::testing::ValuesIn(kResetRoutes), CaseName);

// ---- A cancel at each moment of the call ----

// Where the call is held while SQLCancel comes: the busy call's begin (before the execution
// starts building its request), then the points of the send hook.
enum class TMoment : uint8_t { mBeforeBuild, mBuilding, mBuilt, mWriting, mWritten };

struct TMomentCase {
    const char* Name;
    TSendRoute Route;
    TMoment Moment;
    size_t RequestBytes;
    // The relay stops reading before the call (the request fits in the buffers and is written
    // whole); otherwise once the call is held.
    bool HoldFirst;
};

std::vector<TMomentCase> MomentCases(TSendRoute route) {
    return {
        {"BeforeTheRequestIsBuilt", route, TMoment::mBeforeBuild, 8 << 20, false},
        {"WhileItIsBuilt", route, TMoment::mBuilding, 8 << 20, false},
        {"BetweenBuildingAndNumbering", route, TMoment::mBuilt, 8 << 20, false},
        {"DuringTheWrite", route, TMoment::mWriting, 8 << 20, false},
        {"AfterTheWrite", route, TMoment::mWritten, 2048, true},
    };
}

void PrintTo(const TMomentCase& c, std::ostream* out) {
    *out << c.Name;
}

class CancelMoment : public TSendSuite<CancelMoment, TMomentCase> {
protected:
    // How many requests padded by PaddedSelect the server read.
    size_t PaddedRequests() {
        size_t seen = 0;
        for (const std::string& line : Server->TraceLines()) {
            seen += line.find("select 1 as a /* xxx") != std::string::npos ? 1 : 0;
        }
        return seen;
    }
};

// No query time-out, the relay stops reading, and SQLCancel comes while the call is held at one
// moment of its way: SQLCancel returns at once, and the call ends with HY008 within 5 s of it. A
// cancel before the request is numbered sends nothing: the connection goes on at once. From the
// numbering on, the connection's conversation finishes the request whole, its attention and its
// answer once the relay passes bytes again: `select 1` then gives 1, and the server read the
// request whole.
TEST_P(CancelMoment, EveryCallEnds) {
    const TMomentCase& c = GetParam();
    ASSERT_EQ(Connection.SelectOne(), "1");
    const size_t padded = PaddedRequests();
    const std::string sql = PaddedSelect(c.RequestBytes);
    if (c.HoldFirst) {
        Relay().HoldUp(true);
    }
    std::unique_ptr<TTimedCall> exec;  // after the holders: they let it go before it is joined
    std::optional<test::TCallHolder> callHeld;
    std::optional<test::TSendHolder> sendHeld;
    switch (c.Moment) {
        case TMoment::mBeforeBuild: callHeld.emplace(Connection.Stmt, TBusyCallPoint::bcBegin); break;
        case TMoment::mBuilding: sendHeld.emplace(TSendPoint::spBuilding); break;
        case TMoment::mBuilt: sendHeld.emplace(TSendPoint::spBuilt); break;
        case TMoment::mWriting: sendHeld.emplace(TSendPoint::spWriting); break;
        case TMoment::mWritten: sendHeld.emplace(TSendPoint::spWritten); break;
    }
    exec = Execute(sql);
    ASSERT_TRUE(callHeld ? callHeld->WaitReached() : sendHeld->WaitReached()) << "the call never got there";
    Relay().HoldUp(true);
    const auto cancel = Cancel();
    ASSERT_TRUE(cancel->Wait(std::chrono::seconds(10))) << "SQLCancel hangs";
    if (callHeld) {
        callHeld->Release();
    } else {
        sendHeld->Release();
    }
    if (!exec->Wait(std::chrono::seconds(10))) {
        ADD_FAILURE() << "the call outlived its cancel by 10 s: the relay is ended to let it go";
        Path->EndRelay();
        ASSERT_TRUE(exec->Wait(std::chrono::seconds(60)));
        return;
    }
    const long long endMs = MsBetween(cancel->Start(), exec->End());
    const std::vector<std::string> states = exec->StatesSeen();
    std::printf("[ measured ] %s: SQLCancel %lld ms, the call ended %lld ms after it: rc %d %s\n", c.Name,
                MsBetween(cancel->Start(), cancel->End()), endMs, exec->Rc(),
                ::testing::PrintToString(states).c_str());
    EXPECT_EQ(cancel->Rc(), SQL_SUCCESS);
    EXPECT_LT(MsBetween(cancel->Start(), cancel->End()), 1000);
    EXPECT_LT(endMs, 5000);
    EXPECT_EQ(exec->Rc(), SQL_ERROR);
    EXPECT_EQ(states, std::vector<std::string>{"HY008"});
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    Relay().HoldUp(false);
    EXPECT_EQ(Connection.SelectOne(), "1");
    const bool sent = c.Moment == TMoment::mWriting || c.Moment == TMoment::mWritten;
    EXPECT_EQ(PaddedRequests(), padded + (sent ? 1 : 0))
        << (sent ? "the request begun never reached the server" : "the cancelled request reached the server");
    for (const std::string& line : Server->TraceLines()) {
        if (line.find("select 1 as a /* xxx") != std::string::npos) {
            EXPECT_NE(line.find(" whole */"), std::string::npos)
                << "a request cut at " << line.size() << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tcp, CancelMoment, ::testing::ValuesIn(MomentCases(TSendRoute::srTcp)), CaseName);
INSTANTIATE_TEST_SUITE_P(Tls, CancelMoment, ::testing::ValuesIn(MomentCases(TSendRoute::srTls)), CaseName);

// ---- A sweep of cancel moments ----

// Tells which statements' busy calls began (the busy-call hook, for many statements at once).
class TBeganCalls {
public:
    TBeganCalls() { SetBusyCallHook(&Reached); }
    ~TBeganCalls() { SetBusyCallHook(nullptr); }
    TBeganCalls(const TBeganCalls&) = delete;
    TBeganCalls& operator=(const TBeganCalls&) = delete;

    // Waits (at most 60 s) until a busy call on `stmt` began since the last Forget.
    static bool Wait(SQLHSTMT stmt) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(60), [stmt] {
            return std::find(Began.begin(), Began.end(), stmt) != Began.end();
        });
    }
    static void Forget() {
        std::scoped_lock lock(Lock);
        Began.clear();
    }

private:
    static void Reached(SQLHSTMT stmt, TBusyCallPoint point) {
        if (point == TBusyCallPoint::bcBegin) {
            std::scoped_lock lock(Lock);
            Began.push_back(stmt);
            Changed.notify_all();
        }
    }
    static inline std::mutex Lock;
    static inline std::condition_variable Changed;
    static inline std::vector<SQLHSTMT> Began;
};

class CancelSweep : public TSendSuite<CancelSweep> {};

// 8 MB statements, no query time-out, a relay that stops reading from the start: SQLCancel
// 0, 20, 40 ... 800 ms after each call began ends every call with HY008 within 5 s of its
// cancel (each connection's conversation keeps what is left), and SQLDisconnect of each returns
// at once. Eleven calls at a time, each on its own connection and relay.
TEST_P(CancelSweep, NoCallOutlivesItsCancel) {
    struct TRun {
        int OffsetMs = 0;
        std::unique_ptr<TSendPath> Path;
        TSendConnection Connection;
        std::unique_ptr<TTimedCall> Exec;
        std::unique_ptr<TTimedCall> Cancel;
    };
    const std::string sql = PaddedSelect(8 << 20);
    TBeganCalls began;
    constexpr int Batch = 11;
    std::map<std::string, int> outcomes;
    for (int first = 0; first <= 800; first += 20 * Batch) {
        std::vector<std::unique_ptr<TRun>> runs;
        for (int offset = first; offset <= 800 && offset < first + 20 * Batch; offset += 20) {
            auto run = std::make_unique<TRun>();
            run->OffsetMs = offset;
            run->Path = std::make_unique<TSendPath>(GetParam().Route, *Server);
            if (!run->Path->SkipReason().empty()) {
                GTEST_SKIP() << run->Path->SkipReason();
            }
            ASSERT_NO_FATAL_FAILURE(run->Connection.Open(run->Path->Keys()));
            run->Path->Relay().HoldUp(true);
            runs.push_back(std::move(run));
        }
        TBeganCalls::Forget();
        for (auto& run : runs) {
            TRun* r = run.get();
            r->Exec = std::make_unique<TTimedCall>([r, &sql] { return test::ExecDirect(r->Connection.Stmt, sql); },
                                                   r->Connection.Stmt, [r] { r->Path->EndRelay(); });
            r->Cancel = std::make_unique<TTimedCall>(
                [r] {
                    if (!TBeganCalls::Wait(r->Connection.Stmt)) {
                        return SQLRETURN{SQL_INVALID_HANDLE};
                    }
                    std::this_thread::sleep_for(milliseconds(r->OffsetMs));
                    return SQLCancel(r->Connection.Stmt);
                },
                SQLHSTMT{}, [r] { r->Path->EndRelay(); });
        }
        for (auto& run : runs) {
            TRun& r = *run;
            SCOPED_TRACE("cancelled " + std::to_string(r.OffsetMs) + " ms after the call began");
            ASSERT_TRUE(r.Cancel->Wait(std::chrono::seconds(70))) << "SQLCancel hangs";
            EXPECT_EQ(r.Cancel->Rc(), SQL_SUCCESS);
            const bool ended = r.Exec->Wait(r.Cancel->End() + std::chrono::seconds(5) - SendClock::now());
            EXPECT_TRUE(ended) << "the call outlived its cancel by 5 s";
            if (!ended) {
                continue;  // its relay ends as the run goes
            }
            const std::vector<std::string> states = r.Exec->StatesSeen();
            const std::string outcome = states.empty() ? "none" : states[0];
            ++outcomes[outcome + " in " + (MsBetween(r.Cancel->End(), r.Exec->End()) < 1000 ? "<1 s" : ">=1 s")];
            EXPECT_EQ(r.Exec->Rc(), SQL_ERROR);
            EXPECT_EQ(outcome, "HY008") << ::testing::PrintToString(states);
            EXPECT_LT(std::chrono::duration_cast<milliseconds>(r.Connection.Close()).count(), 1000);
        }
    }
    std::printf("[ measured ] %s: %s\n", GetParam().Name, ::testing::PrintToString(outcomes).c_str());
}

const TSendRouteCase kSweepRoutes[] = {
    {"Tcp", TSendRoute::srTcp},
    {"Tls", TSendRoute::srTls},
};

INSTANTIATE_TEST_SUITE_P(Routes, CancelSweep, ::testing::ValuesIn(kSweepRoutes), CaseName);

// ---- A server that holds its answer back, over every transport ----

const TSendRouteCase kLateAnswerRoutes[] = {
    {"Tcp", TSendRoute::srTcp},
    {"Tls", TSendRoute::srTls},
    {"HttpTunnel", TSendRoute::srHttpTunnel},
    {"SshTunnel", TSendRoute::srSshTunnel},
};

class LateAnswer : public TSendSuite<LateAnswer> {};

// The statement is with the server, which holds its answer 20 s, and the link takes everything:
// SQLCancel returns at once, the statement ends with HY008 within 5 s of the cancel, the
// connection's conversation sends the attention, which ends the answer, and the connection goes
// on: `select 1` gives 1 long before the 20 s.
TEST_P(LateAnswer, CancelEndsTheCallAndTheConnectionGoesOn) {
    ASSERT_EQ(Connection.SelectOne(), "1");
    const bool countThreads = GetParam().Route == TSendRoute::srTcp || GetParam().Route == TSendRoute::srTls;
    // Twice: the first cancel may start the connection's packet reader, which lives with the
    // connection (it reads every longer answer); the second must leave no thread behind.
    for (const int round : {1, 2}) {
        SCOPED_TRACE("cancel " + std::to_string(round));
        const size_t threads = ThreadCount();
        const size_t traced = Server->TraceLines().size();
        const std::string sql = "waitfor delay '00:00:20' select 2";
        auto exec = Execute(sql);
        ASSERT_TRUE(WaitFor([&] { return Server->TraceLines().size() > traced || exec->Done(); },
                            std::chrono::seconds(30)) &&
                    !exec->Done())
            << "the server did not get the statement";
        auto cancel = Cancel();
        ASSERT_TRUE(cancel->Wait(std::chrono::seconds(10))) << "SQLCancel hangs";
        ASSERT_TRUE(exec->Wait(std::chrono::seconds(15))) << "the statement outlived the cancel by 15 s";
        const long long cancelMs = MsBetween(cancel->Start(), cancel->End());
        const long long endMs = MsBetween(cancel->Start(), exec->End());
        std::printf("[ measured ] %s: SQLCancel %lld ms, the statement ended %lld ms after it (%s)\n",
                    GetParam().Name, cancelMs, endMs, ::testing::PrintToString(exec->StatesSeen()).c_str());
        EXPECT_EQ(cancel->Rc(), SQL_SUCCESS);
        EXPECT_LT(cancelMs, 1000);
        EXPECT_LT(endMs, 5000);
        EXPECT_EQ(exec->Rc(), SQL_ERROR);
        EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HY008"});
        EXPECT_EQ(Connection.SelectOne(), "1");
        EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
        exec.reset();
        cancel.reset();
        if (countThreads) {
            // The conversation's thread ends with its work: the connection keeps no thread for
            // the cancels it once had (the first cancel may leave the packet reader).
            const size_t allowed = threads + (round == 1 ? 1 : 0);
            EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= allowed; }, std::chrono::seconds(10)))
                << ThreadCount() << " threads, " << threads << " before the cancel";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, LateAnswer, ::testing::ValuesIn(kLateAnswerRoutes), CaseName);

// ---- A slow but honest link ----

const TSendRouteCase kSlowRoutes[] = {
    {"Tcp", TSendRoute::srTcp},
    {"Tls", TSendRoute::srTlsPaced},
};

class SlowSend : public TSendSuite<SlowSend> {
protected:
    static constexpr uint64_t LinkRate = 20000;  // bytes a second
    static size_t StatementSize() { return SendCancelFullSize() ? 200000 : 100000; }

    // The statement answered with its one row, and the connection goes on.
    void ExpectAnswerAndUsableConnection() {
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLFetch(Connection.Stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLGetData(Connection.Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 1);
        ExpectUsableConnection();
    }
    // `select 1` gives 1 at full speed, the connection is alive, and every request the server
    // read with the padding of PaddedSelect was read whole.
    void ExpectUsableConnection() {
        Relay().PaceUp(0);
        EXPECT_EQ(Connection.SelectOne(), "1");
        EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
        size_t seen = 0;
        for (const std::string& line : Server->TraceLines()) {
            if (line.find("select 1 as a /* xxx") != std::string::npos) {
                ++seen;
                EXPECT_NE(line.find(" whole */"), std::string::npos)
                    << "a request cut at " << line.size() << " bytes";
            }
        }
        std::printf("[ measured ] the server read %zu padded requests, each whole\n", seen);
    }
    void PrintCancel(TTimedCall& cancel, TTimedCall& exec) {
        std::printf("[ measured ] %s: SQLCancel %lld ms, the statement ended %lld ms after it: rc %d %s\n",
                    GetParam().Name, MsBetween(cancel.Start(), cancel.End()),
                    MsBetween(cancel.Start(), exec.End()), exec.Rc(),
                    ::testing::PrintToString(exec.StatesSeen()).c_str());
    }
};

// Through a link that takes 20 KB/s, a statement larger than what the buffers hold goes whole
// and answers.
TEST_P(SlowSend, StatementCompletesWithoutACancel) {
    Relay().PaceUp(LinkRate);
    const auto start = SendClock::now();
    ASSERT_EQ(test::ExecDirect(Connection.Stmt, PaddedSelect(StatementSize())), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
    std::printf("[ measured ] %s: %zu bytes at %llu B/s answered in %lld ms\n", GetParam().Name,
                StatementSize(), static_cast<unsigned long long>(LinkRate),
                MsBetween(start, SendClock::now()));
    ExpectAnswerAndUsableConnection();
}

// The same statement cancelled once a third of it went: SQLCancel returns at once and so does
// the statement, with HY008; the connection's conversation still sends the request whole (a cut
// one would run truncated text), then the attention, at the link's pace, and the connection goes
// on: `select 1` (at full speed) gives 1, and the server read the request whole.
TEST_P(SlowSend, CancelLetsTheRequestFinishAndTheConnectionGoOn) {
    Relay().PaceUp(LinkRate);
    const std::string sql = PaddedSelect(StatementSize());
    const uint64_t before = Relay().UpBytes();
    const auto exec = Execute(sql);
    ASSERT_TRUE(WaitForRelay(before, sql.size() / 3, *exec))
        << "the statement answered before a third of it went";
    const auto cancel = Cancel();
    ASSERT_TRUE(cancel->Wait(std::chrono::seconds(30))) << "SQLCancel hangs";
    ASSERT_TRUE(exec->Wait(std::chrono::seconds(60))) << "the statement hangs";
    PrintCancel(*cancel, *exec);
    EXPECT_LT(MsBetween(cancel->Start(), cancel->End()), 1000);
    EXPECT_LT(MsBetween(cancel->Start(), exec->End()), 5000);
    EXPECT_EQ(exec->Rc(), SQL_ERROR);
    EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HY008"});
    ExpectUsableConnection();
}

// A cancel while the driver still writes a request larger than the buffers hold (8 MB), the
// link slowed to 20 KB/s from a megabyte on: the call returns HY008 at once, and the link goes
// on taking the request from the conversation (100 KB more at that pace). Then the link goes
// fast again: the request goes whole, its attention after it, and the connection goes on.
TEST_P(SlowSend, CancelWhileTheRequestIsWrittenWaitsForIt) {
    const std::string sql = PaddedSelect(8 << 20);
    const uint64_t before = Relay().UpBytes();
    const auto exec = Execute(sql);
    ASSERT_TRUE(WaitForRelay(before, 1 << 20, *exec)) << "the request went through before the link slowed";
    Relay().PaceUp(LinkRate);
    const auto cancel = Cancel();
    ASSERT_TRUE(cancel->Wait(std::chrono::seconds(30))) << "SQLCancel hangs";
    ASSERT_TRUE(exec->Wait(std::chrono::seconds(10))) << "the statement outlived its cancel";
    PrintCancel(*cancel, *exec);
    EXPECT_LT(MsBetween(cancel->Start(), cancel->End()), 1000);
    EXPECT_LT(MsBetween(cancel->Start(), exec->End()), 5000);
    EXPECT_EQ(exec->Rc(), SQL_ERROR);
    EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HY008"});
    const uint64_t at = Relay().UpBytes();
    EXPECT_TRUE(WaitFor([&] { return Relay().UpBytes() >= at + 100000; }, std::chrono::seconds(60)))
        << "the link took nothing more of the request after the call returned";
    Relay().PaceUp(0);
    ExpectUsableConnection();
}

INSTANTIATE_TEST_SUITE_P(Routes, SlowSend, ::testing::ValuesIn(kSlowRoutes), CaseName);

// ---- Honest slow links behind a local forwarder ----

// How the relay takes the driver's bytes.
enum class TPace : uint8_t { pa20KBs, pa30KBs, pa30KBThenPause };

struct TSlowLinkCase {
    std::string Name;
    TSendRoute Route;
    int ReceiveBuffer;  // the relay's SO_RCVBUF toward the driver (0: the system's)
    TPace Pace;
};

// Every route, buffer and pace: the system's buffers acknowledge a slow reader in steps of up to
// 64 KiB (3.3 s apart at 20 KB/s), the small ones in steps of 4 KiB.
std::vector<TSlowLinkCase> SlowLinkCases() {
    std::vector<TSlowLinkCase> cases;
    for (const auto& [route, routeName] : {std::pair{TSendRoute::srTcp, "Tcp"}, {TSendRoute::srTlsPaced, "Tls"}}) {
        for (const auto& [buffer, bufferName] : {std::pair{0, "SystemBuffers"}, {4096, "SmallBuffers"}}) {
            for (const auto& [pace, paceName] :
                 {std::pair{TPace::pa20KBs, "20KBs"}, {TPace::pa30KBs, "30KBs"}, {TPace::pa30KBThenPause, "30KBThenPause"}}) {
                cases.push_back({std::string(routeName) + bufferName + paceName, route, buffer, pace});
            }
        }
    }
    return cases;
}

// A suite on the cancel tests' server whose tests make their paths themselves.
template <typename Suite>
class TSendServerSuite : public test::ServerSuite<Suite> {
public:
    static test::TestServerOptions SuiteOptions() { return SendCancelServer(); }

protected:
    void SetUp() override { ASSERT_TRUE(Suite::Server->IsRunning()) << Suite::Server->StartError(); }
};

class SlowLinks : public TSendServerSuite<SlowLinks> {};

// A 200 KB statement through a relay that keeps reading slowly (20 KB/s, 30 KB/s, 30 KB then
// 1.5 s of nothing), cancelled 3 s after it began: SQLCancel and the call return at once (HY008),
// the connection's conversation sends the request whole, and `select 1` on the connection gives
// 1 once the link goes fast: nothing takes the slow link for stopped. Every case at once, each on
// its own relay, so that the suite takes the time of one.
TEST_F(SlowLinks, CancelledStatementEndsAndTheConnectionGoesOn) {
    struct TRun {
        TSlowLinkCase Case;
        std::unique_ptr<TSendPath> Path;
        TSendConnection Connection;
        std::unique_ptr<TTimedCall> Exec;
        std::unique_ptr<TTimedCall> Cancel;
    };
    const std::string sql = PaddedSelect(200000);
    std::vector<std::unique_ptr<TRun>> runs;
    for (const TSlowLinkCase& c : SlowLinkCases()) {
        auto run = std::make_unique<TRun>();
        run->Case = c;
        test::TLinkProxy::TOptions relay;
        relay.ClientReceiveBuffer = c.ReceiveBuffer;
        run->Path = std::make_unique<TSendPath>(c.Route, *Server, relay);
        if (!run->Path->SkipReason().empty()) {
            GTEST_SKIP() << c.Name << ": " << run->Path->SkipReason();
        }
        ASSERT_NO_FATAL_FAILURE(run->Connection.Open(run->Path->Keys()));
        ASSERT_EQ(run->Connection.SelectOne(), "1");
        test::TLinkProxy& link = run->Path->Relay();
        switch (c.Pace) {
            case TPace::pa20KBs: link.PaceUp(20000); break;
            case TPace::pa30KBs: link.PaceUp(30000); break;
            case TPace::pa30KBThenPause: link.BurstUp(30000, milliseconds(1500)); break;
        }
        runs.push_back(std::move(run));
    }
    const auto start = SendClock::now();
    for (auto& run : runs) {
        TRun* r = run.get();
        r->Exec = std::make_unique<TTimedCall>([r, &sql] { return test::ExecDirect(r->Connection.Stmt, sql); },
                                               r->Connection.Stmt, [r] { r->Path->EndRelay(); });
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(3));
    for (auto& run : runs) {
        TRun* r = run.get();
        r->Cancel = std::make_unique<TTimedCall>([r] { return SQLCancel(r->Connection.Stmt); }, SQLHSTMT{},
                                                 [r] { r->Path->EndRelay(); });
    }
    for (auto& run : runs) {
        TRun& r = *run;
        SCOPED_TRACE(r.Case.Name);
        ASSERT_TRUE(r.Cancel->Wait(std::chrono::seconds(10))) << "SQLCancel hangs";
        const bool ended = r.Exec->Wait(r.Cancel->Start() + std::chrono::seconds(10) - SendClock::now());
        EXPECT_TRUE(ended) << "the statement outlived its cancel by 10 s";
        if (!ended) {
            continue;  // its relay ends as the run goes
        }
        const std::vector<std::string> states = r.Exec->StatesSeen();
        std::printf("[ measured ] %s: SQLCancel %lld ms, the statement ended %lld ms after it: rc %d %s\n",
                    r.Case.Name.c_str(), MsBetween(r.Cancel->Start(), r.Cancel->End()),
                    MsBetween(r.Cancel->Start(), r.Exec->End()), r.Exec->Rc(),
                    ::testing::PrintToString(states).c_str());
        EXPECT_LT(MsBetween(r.Cancel->Start(), r.Cancel->End()), 1000);
        EXPECT_LT(MsBetween(r.Cancel->Start(), r.Exec->End()), 5000);
        EXPECT_EQ(r.Exec->Rc(), SQL_ERROR);
        EXPECT_EQ(states, std::vector<std::string>{"HY008"});
        r.Path->Relay().PaceUp(0);
        r.Path->Relay().BurstUp(0, milliseconds(0));
        EXPECT_EQ(r.Connection.SelectOne(), "1");
        EXPECT_EQ(r.Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    }
    for (const std::string& line : Server->TraceLines()) {
        if (line.find("select 1 as a /* xxx") != std::string::npos) {
            EXPECT_NE(line.find(" whole */"), std::string::npos) << "a request cut at " << line.size() << " bytes";
        }
    }
}

// ---- A query time-out while the request does not go ----

// The HTTP tunnel in CI; with HALVIK_SEND_CANCEL_FULL=1 also TCP and TLS, which answer alike.
const TSendRouteCase kTimeLimitRoutes[] = {
    {"HttpTunnel", TSendRoute::srHttpTunnel},
    {"Tcp", TSendRoute::srTcp},
    {"Tls", TSendRoute::srTls},
};

class SendTimeLimit : public TSendSuite<SendTimeLimit> {
protected:
    void SetUp() override {
        if (GetParam().Route != TSendRoute::srHttpTunnel && !SendCancelFullSize()) {
            GTEST_SKIP() << "answers as the README says already; run with HALVIK_SEND_CANCEL_FULL=1";
        }
        TSendSuite::SetUp();
    }
};

// A query time-out of 3 s, and the relay stops taking the statement once it is under way: the
// call ends with HYT00 ("Query timeout expired") at the time-out, and the connection is not given
// up: the conversation keeps the rest of the request, the next statement with a time-out waits
// within it (HYT00 again), and the connection counts as alive.
TEST_P(SendTimeLimit, StalledRequestEndsWithHYT00AndTheConnectionWaits) {
    ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(3), 0),
              SQL_SUCCESS);
    const std::string sql = PaddedSelect(8 << 20);
    const uint64_t before = Relay().UpBytes();
    const auto exec = Execute(sql);
    ASSERT_TRUE(WaitForRelay(before, 65536, *exec)) << "the request went through before the relay held it";
    Relay().HoldUp(true);
    if (!exec->Wait(std::chrono::seconds(10))) {
        ADD_FAILURE() << "the statement outlived its time-out by 7 s: the relay is ended to let it go";
        Path->EndRelay();
        ASSERT_TRUE(exec->Wait(std::chrono::seconds(60)));
        return;
    }
    const long long ms = MsBetween(exec->Start(), exec->End());
    std::printf("[ measured ] %s: ended after %lld ms: %s\n", GetParam().Name, ms,
                ::testing::PrintToString(exec->StatesSeen()).c_str());
    EXPECT_EQ(exec->Rc(), SQL_ERROR);
    EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"HYT00"});
    EXPECT_GE(ms, 3000) << "the statement ended before its time-out";
#if defined(HALVIK_UNDER_TSAN)
    // About 3.5 s on idle cores; ThreadSanitizer's run shares CI's cores with the 64-thread
    // stress and a build, which has cost it 2 s more: what it checks there is the threads.
    constexpr long long limitMs = 8000;
#else
    constexpr long long limitMs = 5000;
#endif
    EXPECT_LT(ms, limitMs);
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    EXPECT_EQ(Connection.SelectOneWithin(3).first, "HYT00");
}

INSTANTIATE_TEST_SUITE_P(Routes, SendTimeLimit, ::testing::ValuesIn(kTimeLimitRoutes), CaseName);

// ---- A TLS link that ends ----

class TlsLinkEnd : public TSendServerSuite<TlsLinkEnd> {};

// The relay before the TLS terminator ends both sides with a FIN (no close_notify) after the
// login, while the connection is idle and while a statement waits for its answer: the link is
// lost, as over TCP: 08S01, SQL_ATTR_CONNECTION_DEAD true, 08S01 again for the call after.
TEST_F(TlsLinkEnd, FinWithoutCloseNotifyIsALostLink) {
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "while a statement waits" : "while idle");
        TSendPath path(TSendRoute::srTls, *Server);
        if (!path.SkipReason().empty()) {
            GTEST_SKIP() << path.SkipReason();
        }
        TSendConnection connection;
        ASSERT_NO_FATAL_FAILURE(connection.Open(path.Keys()));
        ASSERT_EQ(connection.SelectOne(), "1");
        std::unique_ptr<TTimedCall> exec;
        if (waiting) {
            const size_t traced = Server->TraceLines().size();
            exec = std::make_unique<TTimedCall>(
                [&] { return test::ExecDirect(connection.Stmt, "waitfor delay '00:00:20' select 2"); },
                connection.Stmt, [&] { path.EndRelay(); });
            // The server has the statement: the driver waits for its answer.
            ASSERT_TRUE(
                WaitFor([&] { return Server->TraceLines().size() > traced; }, std::chrono::seconds(30)));
        }
        path.EndRelay();
        if (waiting) {
            ASSERT_TRUE(exec->Wait(std::chrono::seconds(15)));
            EXPECT_EQ(exec->Rc(), SQL_ERROR);
            EXPECT_EQ(exec->StatesSeen(), std::vector<std::string>{"08S01"});
            exec.reset();
        } else {
            EXPECT_EQ(connection.SelectOne(), "08S01");
        }
        EXPECT_EQ(connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_TRUE));
        EXPECT_EQ(connection.SelectOne(), "08S01");
    }
}

// A fetch of 100,000 rows whose link ends without close_notify in the middle of the answer
// fails (08S01); it never ends as a whole, shorter answer.
TEST_F(TlsLinkEnd, CutFetchFailsNeverShort) {
    test::TLinkProxy::TOptions paced;
    paced.DownRate = 400000;  // the answer takes several seconds: the cut lands inside it
    TSendPath path(TSendRoute::srTls, *Server, paced);
    if (!path.SkipReason().empty()) {
        GTEST_SKIP() << path.SkipReason();
    }
    TSendConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.Open(path.Keys()));
    ASSERT_EQ(test::ExecDirect(connection.Stmt, "select * from bench_rows"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, connection.Stmt));
    size_t rows = 0;
    while (rows < 1000 && SQLFetch(connection.Stmt) == SQL_SUCCESS) {
        ++rows;
    }
    ASSERT_EQ(rows, 1000u);
    path.EndRelay();
    SQLRETURN rc = SQL_SUCCESS;
    while ((rc = SQLFetch(connection.Stmt)) == SQL_SUCCESS) {
        ++rows;
    }
    std::printf("[ measured ] %zu rows, then %d %s\n", rows, rc,
                ::testing::PrintToString(States(SQL_HANDLE_STMT, connection.Stmt)).c_str());
    EXPECT_LT(rows, 100000u);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, connection.Stmt), std::vector<std::string>{"08S01"});
    EXPECT_EQ(connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_TRUE));
}

// A terminator that ends the session with close_notify (stunnel, when the server closes after an
// answer): the answer before it is read whole; the link is lost for the call after.
TEST_F(TlsLinkEnd, CloseNotifyKeepsTheAnswerBeforeIt) {
    TSendPath path(TSendRoute::srTls, *Server);
    if (!path.SkipReason().empty()) {
        GTEST_SKIP() << path.SkipReason();
    }
    TSendConnection connection;
    ASSERT_NO_FATAL_FAILURE(connection.Open(path.Keys()));
    ASSERT_EQ(test::ExecDirect(connection.Stmt, "select a from t_answer_then_close"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, connection.Stmt));
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLFetch(connection.Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(connection.Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(SQLFetch(connection.Stmt), SQL_NO_DATA);
    EXPECT_EQ(connection.SelectOne(), "08S01");
    EXPECT_EQ(connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_TRUE));
}

}  // namespace
}  // namespace halvik
