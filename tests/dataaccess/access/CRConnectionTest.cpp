// The connection: properties, the pool of internal objects and error dispatch.

#include <gtest/gtest.h>

#include <thread>

#include "dataaccess/access/CRProps.h"
#include "tests/dataaccess/access/DacTestSupport.h"

namespace halvik::test {
namespace {

// Drives a FakeConnection through property round trips, the pool of internal commands and record
// sets, and the reconnect and fail-over paths of DoError. The pool's Get calls hand out a
// unique_ptr; the matching Release call takes it by reference and leaves it null, so the caller
// holds nothing afterwards. The error tests install OnError, whose reference parameters carry the
// handler's decision back to DoError. They read the outcome from the connection's Log, its
// properties or the EFailOver it throws.
TEST(CRConnectionProps, TableOfIds) {
    FakeConnection connection;
    struct Case {
        int32_t Id;
        TVariant Value;
    };
    const Case cases[] = {
        {propUsername, TVariant("sa")},       {propServer, TVariant("host")},
        {propUseSSL, TVariant(true)},         {propSSLCipher, TVariant("AES")},
        {propProxyPort, TVariant(int32_t{1080})}, {propSSHHostname, TVariant("gw")},
        {propHttpUrl, TVariant("http://x")},  {propConnOption47, TVariant(false)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(connection.SetProp(c.Id, c.Value)) << c.Id;
        TVariant back;
        EXPECT_TRUE(connection.GetProp(c.Id, back)) << c.Id;
        // Both sides are compared as text, so one loop serves string, boolean and integer values;
        // the streamed id tells which case failed.
        EXPECT_EQ(back.AsString(), c.Value.AsString()) << c.Id;
    }
    EXPECT_EQ(connection.SSLOptions().Cipher, "AES");
    // 24 and 25 are accepted and ignored; their get and set-only ids assert.
    EXPECT_TRUE(connection.SetProp(propDatabase, TVariant("db")));
    EXPECT_TRUE(connection.SetProp(propPort, int32_t{5000}));
    TVariant value;
    EXPECT_THROW(connection.GetProp(propDatabase, value), EAssertionFailed);
    EXPECT_THROW(connection.GetProp(propConvertEOL, value), EAssertionFailed);
    // Property 59 stores the low byte.
    connection.SetProp(propProxySocksVersion, int64_t{0x102});
    connection.GetProp(propProxySocksVersion, value);
    // 0x102 is 258, whose low byte is 0x02, so 2 comes back and the 0x100 is lost.
    EXPECT_EQ(value.AsInt64(), 2);
}

TEST(CRConnectionPool, SecondCommandIsFreshAndSurplusIsFreed) {
    FakeConnection connection;
    auto first = connection.GetInternalCommand();
    auto second = connection.GetInternalCommand();
    // The first command is still lent out, so the pool must create another; two holders of one
    // command would disturb each other's statement.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(connection.CommandsCreated, 2);
    // The release nulls first, so its address is kept here to recognise the object later.
    TCRCommand* kept = first.get();
    // Order matters: this release fills the pool's spare place, so the next one finds it taken and
    // its command is surplus.
    connection.ReleaseInternalCommand(first);
    connection.ReleaseInternalCommand(second);  // freed (ASan checks nothing leaks or dangles)
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    auto again = connection.GetInternalCommand();
    EXPECT_EQ(again.get(), kept);
    std::unique_ptr<TCRCommand> none;
    // A null pointer must be accepted too.
    connection.ReleaseInternalCommand(none);
    connection.ReleaseInternalCommand(again);
}

TEST(CRConnectionPool, OpenSQLWithoutRowsLeavesTheSpareInThePool) {
    FakeConnection connection;
    connection.RowsOfNextRecordSet = 0;
    // Without rows the caller gets null and has nothing to give back; OpenSQL has returned the
    // record set to the pool itself.
    EXPECT_EQ(connection.OpenSQL("SELECT 1 WHERE 1 = 0"), nullptr);
    auto spare = connection.GetInternalRecordSet();
    // A spare has to be closed before it is pooled, or its next user would find it already open.
    EXPECT_FALSE(spare->Active());
    connection.ReleaseInternalRecordSet(spare);

    connection.RowsOfNextRecordSet = 3;
    auto fresh = connection.GetInternalRecordSet();  // the spare again, reading none
    connection.ReleaseInternalRecordSet(fresh);
    // A query with rows answers the open record set.
    FakeConnection other;
    other.RowsOfNextRecordSet = 3;
    auto rows = other.OpenSQL("SELECT a FROM t");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->GetRecordCount(), 3);
    // With rows the record set belongs to the caller, who must release it.
    other.ReleaseInternalRecordSet(rows);
}

TEST(CRConnectionPool, FailingOpenOrCloseFreesTheRecordSetOnce) {
    FakeConnection connection;
    auto recordSet = connection.GetInternalRecordSet();
    // The failure is armed before the record set goes into the pool, because OpenSQL takes the
    // spare by itself and gives no hold on it before opening.
    static_cast<FakeRecordSet&>(*recordSet).Command().FailExecutions = 1;
    connection.ReleaseInternalRecordSet(recordSet);
    // The spare fails to open: it is freed, not returned.
    EXPECT_THROW(connection.OpenSQL("SELECT a FROM t"), ECRError);
    auto next = connection.GetInternalRecordSet();
    static_cast<FakeRecordSet&>(*next).TotalRows = 2;
    next->SetSQL("SELECT a FROM t");
    next->Open();
    // Armed only after Open has succeeded, so the failure falls in the close that the release
    // performs.
    static_cast<FakeRecordSet&>(*next).FailClose = true;
    EXPECT_THROW(connection.ReleaseInternalRecordSet(next), ECRError);
    // The pointer is null although the release threw, so its owner cannot free the record set a
    // second time.
    EXPECT_EQ(next, nullptr);
}

TEST(CRConnectionPool, GiveBackFromTwoThreads) {
    FakeConnection connection;
    // Repeating the round gives the two releases many chances to interleave.
    for (int round = 0; round < 50; ++round) {
        auto a = connection.GetInternalCommand();
        auto b = connection.GetInternalCommand();
        // Each thread releases its own pointer, so the connection's pool is what they contend for.
        // The pointers are captured by reference and must outlive the joins below.
        std::thread t1([&] { connection.ReleaseInternalCommand(a); });
        std::thread t2([&] { connection.ReleaseInternalCommand(b); });
        t1.join();
        t2.join();
        auto r1 = connection.GetInternalRecordSet();
        auto r2 = connection.GetInternalRecordSet();
        std::thread t3([&] { connection.ReleaseInternalRecordSet(r1); });
        std::thread t4([&] { connection.ReleaseInternalRecordSet(r2); });
        t3.join();
        t4.join();
    }
}

TEST(CRConnectionError, WithoutHandlerNothingHappens) {
    FakeConnection connection;
    bool fail = true;
    connection.DoError(ECRError(1, "x"), fail);
    // An empty log shows that no disconnect was started.
    EXPECT_TRUE(connection.Log.empty());
}

TEST(CRConnectionError, ReconnectAttemptsCountUpAndTheBoundEndsTheLoop) {
    FakeConnection connection;
    // This number has to exceed MaxReconnectAttempts; otherwise a connect would succeed and end
    // the loop before the bound does.
    connection.FailConnects = 1000;
    std::vector<int32_t> attempts;
    connection.OnError = [&](const std::exception&, bool&, bool& reconnect, bool&, int32_t attempt,
                             TConnLostCause&) {
        attempts.push_back(attempt);
        reconnect = true;
    };
    bool failed = false;
    connection.OnReconnectFailed = [&] { failed = true; };
    bool fail = true;
    connection.DoError(ECRError(1, "lost"), fail);
    // The original error arrives as attempt 0 and each failed reconnect brings one more call. With
    // a bound of 10, say, the handler sees 0 to 10, which makes eleven calls.
    ASSERT_EQ(attempts.size(), static_cast<size_t>(TCRConnection::MaxReconnectAttempts) + 1);
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i], static_cast<int32_t>(i));
    }
    EXPECT_TRUE(failed);
    // The time-out is 1 only around the first disconnect, and restored afterwards.
    ASSERT_FALSE(connection.Log.empty());
    EXPECT_EQ(connection.Log[0], "disconnect timeout=1");
    EXPECT_EQ(std::count(connection.Log.begin(), connection.Log.end(), "disconnect timeout=1"), 1);
    TVariant timeout;
    connection.GetProp(propConnectionTimeout, timeout);
    // The test never sets the time-out, so 15 is the value that was in force before DoError
    // lowered it.
    EXPECT_EQ(timeout.AsInt32(), 15);
}

TEST(CRConnectionError, FailOverCarriesTheHandlersCause) {
    FakeConnection connection;
    int calls = 0;
    connection.OnError = [&](const std::exception&, bool&, bool& reconnect, bool& reexecute, int32_t,
                             TConnLostCause& cause) {
        ++calls;
        reconnect = true;
        // With reexecute set as well, a successful reconnect ends in EFailOver instead of a normal
        // return.
        reexecute = true;
        cause = TConnLostCause::clOpen;
        // A dispatch from inside the handler returns at once.
        bool innerFail = true;
        connection.DoError(ECRError(2, "inner"), innerFail);
    };
    bool fail = true;
    try {
        connection.DoError(ECRError(1, "lost"), fail);
        FAIL() << "no fail-over";
    } catch (const EFailOver& e) {
        EXPECT_EQ(e.ConnLostCause(), TConnLostCause::clOpen);
    }
    // DoError was entered twice, but the nested call did not reach the handler.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(connection.Reconnected());
}

}  // namespace
}  // namespace halvik::test
