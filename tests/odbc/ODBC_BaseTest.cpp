#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "odbc/ODBC_Base.h"
#include "tds/TdsClasses.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

using test::TTestEnvironment;

// A registered environment of the test class, freed when the fixture goes.
class Diagnostics : public testing::Test {
protected:
    void SetUp() override {
        RegisterDriverClasses(&TTestEnvironment::Make);
        FEnv = CreateEnvironment();
    }
    void TearDown() override { THandleRegistry::Free(*FEnv); }

    std::vector<std::pair<TSQLState, std::string>> Records() const {
        std::vector<std::pair<TSQLState, std::string>> records;
        for (int64_t n = 1; n <= static_cast<int64_t>(FEnv->ErrorCount()); ++n) {
            const auto record = FEnv->GetErrorRecord(n);
            records.emplace_back(record->State, record->Message);
        }
        return records;
    }

    std::shared_ptr<TODBCEnvironment> FEnv;
};

TEST_F(Diagnostics, HigherStatesFirstAndOneStateInPostingOrder) {
    FEnv->PostError(TSQLState::ssHY000, "a");
    FEnv->AddState(TSQLState::ss01004);
    FEnv->PostError(TSQLState::ssHY000, "b");
    FEnv->PostError(TSQLState::ss08001, "c");
    const std::string prefix = "[Halvik][ODBC][Adaptive Server Enterprise]";
    const std::vector<std::pair<TSQLState, std::string>> expected = {
        {TSQLState::ssHY000, prefix + "a"},
        {TSQLState::ssHY000, prefix + "b"},
        {TSQLState::ss08001, prefix + "c"},
        {TSQLState::ss01004, "[Halvik][ODBC]String data, right-truncated"},
    };
    EXPECT_EQ(Records(), expected);
    EXPECT_EQ(FEnv->HighestState(), TSQLState::ssHY000);
    EXPECT_EQ(FEnv->ReturnCode(), SQL_ERROR);
}

TEST_F(Diagnostics, RecordTextsTakeThePrefixExactly) {
    FEnv->PostError(TSQLState::ss08001, "Connection refused");
    FEnv->PostError(TSQLState::ssHY010);
    EXPECT_EQ(FEnv->GetErrorRecord(1)->Message, "[Halvik][ODBC]Function sequence error");
    EXPECT_EQ(FEnv->GetErrorRecord(2)->Message,
              "[Halvik][ODBC][Adaptive Server Enterprise]Connection refused");
    // Reading never consumes a record.
    EXPECT_EQ(FEnv->GetErrorRecord(1)->Message, "[Halvik][ODBC]Function sequence error");
    EXPECT_FALSE(FEnv->GetErrorRecord(0));
    EXPECT_FALSE(FEnv->GetErrorRecord(3));
    EXPECT_FALSE(FEnv->GetErrorRecord(-1));
}

TEST_F(Diagnostics, RowAndColumnTravelWithTheRecord) {
    FEnv->AddError(7, 3, TSQLState::ss01004, {});
    FEnv->PostError(TSQLState::ss01000, "x");
    // A record of no row comes before the records of rows.
    const auto first = FEnv->GetErrorRecord(1);
    EXPECT_EQ(first->Row, -1);
    EXPECT_EQ(first->Column, -1);
    const auto second = FEnv->GetErrorRecord(2);
    EXPECT_EQ(second->Row, 7);
    EXPECT_EQ(second->Column, 3);
    EXPECT_EQ(FEnv->ReturnCode(), SQL_SUCCESS_WITH_INFO);
}

// Records come by row number (unknown row, then no row, then rows upward), within a row the
// highest state first, records of one row and state in posting order; reading between posts
// keeps the order.
TEST_F(Diagnostics, RecordsComeByRowThenHighestStateFirst) {
    FEnv->AddError(3, 1, TSQLState::ss01S07, "a");
    FEnv->AddError(1, 1, TSQLState::ss01004, "b");
    FEnv->AddError(2, 1, TSQLState::ss22018, "c");
    ASSERT_EQ(FEnv->GetErrorRecord(1)->Row, 1);
    FEnv->AddError(1, 2, TSQLState::ss22003, "d");
    FEnv->PostError(TSQLState::ssHY000, "e");
    FEnv->AddError(3, 2, TSQLState::ss01S07, "f");
    FEnv->AddError(-2, -1, TSQLState::ss01000, "g");
    FEnv->AddError(2, 2, TSQLState::ss22018, "h");
    std::string order;
    for (int64_t n = 1; n <= static_cast<int64_t>(FEnv->ErrorCount()); ++n) {
        const auto record = FEnv->GetErrorRecord(n);
        order += record->Message.back();
        order += std::to_string(record->Row) + " ";
    }
    EXPECT_EQ(order, "g-2 e-1 d1 b1 c2 h2 a3 f3 ");
    EXPECT_EQ(FEnv->ReturnCode(), SQL_ERROR);
}

TEST_F(Diagnostics, ClearingResetsTheHighestState) {
    FEnv->PostError(TSQLState::ssIM001);
    FEnv->ClearErrors();
    EXPECT_EQ(FEnv->ErrorCount(), 0u);
    EXPECT_EQ(FEnv->HighestState(), TSQLState::ssSuccess);
    EXPECT_EQ(FEnv->ReturnCode(), SQL_SUCCESS);
    FEnv->AddState(TSQLState::ssSuccess);  // posts nothing
    FEnv->PostError(TSQLState::ssSuccess, "not a diagnostic");
    EXPECT_EQ(FEnv->ErrorCount(), 0u);
}

// Per-row truncation warnings on a large rowset must not make posting quadratic: with a
// list searched from the front for every insertion this takes minutes, not milliseconds.
// The cheapest of a few runs of work(n), in seconds of this thread's CPU time: other processes
// on a loaded machine take wall time from the run, not CPU time, so the ratio below stays
// readable however busy the machine is.
double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class Work>
double BestTime(Work&& work, int64_t n) {
    double best = 1e9;
    for (int run = 0; run < 7; ++run) {
        const double start = ThreadCpuSeconds();
        work(n);
        best = std::min(best, ThreadCpuSeconds() - start);
    }
    return best;
}

// Linear work grows 4 times from n to 4n, quadratic work 16 times: the ratio tells them apart
// whatever the machine's speed.
constexpr double LinearRatioLimit = 9.0;

TEST_F(Diagnostics, ManyRecordsOfOneStateStayCheap) {
    constexpr int64_t Rows = 20000;
    for (int64_t row = 1; row <= Rows; ++row) {
        FEnv->AddError(row, 2, TSQLState::ss01004, {});
    }
    FEnv->PostError(TSQLState::ssHY000, "late error");
    for (int64_t row = 1; row <= Rows; ++row) {
        FEnv->AddError(row, 5, TSQLState::ss01S07, {});
    }
    ASSERT_EQ(FEnv->ErrorCount(), static_cast<size_t>(2 * Rows + 1));
    // The record of no row first, then each row's two, the higher state first.
    EXPECT_EQ(FEnv->GetErrorRecord(1)->State, TSQLState::ssHY000);
    EXPECT_EQ(FEnv->GetErrorRecord(2)->Row, 1);
    EXPECT_EQ(FEnv->GetErrorRecord(2)->State, TSQLState::ss01S07);
    EXPECT_EQ(FEnv->GetErrorRecord(3)->Row, 1);
    EXPECT_EQ(FEnv->GetErrorRecord(3)->State, TSQLState::ss01004);
    EXPECT_EQ(FEnv->GetErrorRecord(Rows + 1)->Row, Rows / 2);
    EXPECT_EQ(FEnv->GetErrorRecord(Rows + 1)->State, TSQLState::ss01004);
    EXPECT_EQ(FEnv->GetErrorRecord(2 * Rows + 1)->Row, Rows);
    EXPECT_EQ(FEnv->GetErrorRecord(2 * Rows + 1)->Column, 2);

    // Posting n records of one state and reading each back costs about n, not n squared.
    const auto postAndRead = [&](int64_t n) {
        FEnv->ClearErrors();
        for (int64_t row = 1; row <= n; ++row) {
            FEnv->AddError(row, 1, TSQLState::ss01S07, {});
        }
        for (int64_t number = 1; number <= n; number += 97) {
            ASSERT_EQ(FEnv->GetErrorRecord(number)->Row, number);
        }
    };
    // Sizes whose runs last tens of milliseconds: a few milliseconds of a loaded machine's
    // scheduling then cannot pass for growth.
    const double small = BestTime(postAndRead, 50000);
    const double large = BestTime(postAndRead, 200000);
    EXPECT_LT(large, LinearRatioLimit * small) << small << " s for 50000, " << large << " s for 200000";
}

// Freeing the children of one owner one by one costs about their number, not its square.
TEST(HandleRegistry, FreeingManySiblingsStaysLinear) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    auto env = CreateEnvironment();
    const auto makeAndFree = [&](int64_t n) {
        std::vector<std::shared_ptr<TODBCConnection>> connections;
        connections.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            connections.push_back(env->CreateConnection());
        }
        for (const auto& connection : connections) {
            THandleRegistry::Free(*connection);
        }
    };
    const double small = BestTime(makeAndFree, 5000);
    const double large = BestTime(makeAndFree, 20000);
    EXPECT_LT(large, LinearRatioLimit * small) << small << " s for 5000, " << large << " s for 20000";
    EXPECT_EQ(env->ChildCount(), 0u);
    THandleRegistry::Free(*env);
}

// A freed handle stays invalid: the handles of later objects are never the same value, even
// where their memory is the freed object's.
TEST(HandleRegistry, FreedHandlesStayInvalid) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    SQLHENV env = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC freed = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &freed), SQL_SUCCESS);
    const void* freedObject = FindHandle<TODBCConnection>(freed).get();
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, freed), SQL_SUCCESS);
    bool memoryReused = false;
    for (int i = 0; i < 200; ++i) {
        SQLHDBC dbc = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        memoryReused = memoryReused || FindHandle<TODBCConnection>(dbc).get() == freedObject;
        EXPECT_NE(dbc, freed);
        SQLCHAR dsn[] = "x";
        EXPECT_EQ(SQLConnect(freed, dsn, SQL_NTS, nullptr, 0, nullptr, 0), SQL_INVALID_HANDLE);
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, freed), SQL_INVALID_HANDLE);
        if (i % 2 == 0) {
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    if (!memoryReused) {
        GTEST_LOG_(INFO) << "the allocator never reused the freed object's memory in this run";
    }
}

TEST(HandleRegistry, ChildrenLeaveWithTheirOwner) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    const size_t before = THandleRegistry::Count();
    auto env = CreateEnvironment();
    auto connection = env->CreateConnection();
    auto second = env->CreateConnection();
    EXPECT_EQ(env->ChildCount(), 2u);
    EXPECT_EQ(env->GetChild(1), second);
    EXPECT_EQ(FindHandle<TODBCConnection>(connection->Handle()), connection);
    // A live handle of another kind is not a connection.
    EXPECT_EQ(FindHandle<TODBCConnection>(env->Handle()), nullptr);

    EXPECT_TRUE(THandleRegistry::Free(*second));
    EXPECT_EQ(env->ChildCount(), 1u);
    EXPECT_FALSE(THandleRegistry::Free(*second)) << "a second free finds nothing";
    EXPECT_TRUE(THandleRegistry::Free(*env));
    EXPECT_EQ(FindHandle<TODBCConnection>(connection->Handle()), nullptr);
    EXPECT_EQ(THandleRegistry::Count(), before);
    // The objects themselves live on while references remain, and a freed owner takes
    // no new children.
    EXPECT_THROW(env->CreateConnection(), Exception);
    EXPECT_EQ(THandleRegistry::Count(), before);
}

TEST(HandleRegistry, AnObjectNeverRegisteredIsNoHandle) {
    // An object of the right class in memory is still not a handle.
    auto stray = TTestEnvironment::Make();
    EXPECT_EQ(FindHandle<TODBCEnvironment>(stray->Handle()), nullptr);
    EXPECT_EQ(FindHandle<TODBCEnvironment>(nullptr), nullptr);
    int notAnObject = 0;
    EXPECT_EQ(FindHandle<TODBCEnvironment>(&notAnObject), nullptr);
}

TEST(HandleRegistry, AFreedHandleStaysInvalidWhenItsSlotIsReused) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    auto env = CreateEnvironment();
    // Freed handles' slots are handed out again: each later handle must differ from every
    // freed one, and no freed one may find the object that took its slot.
    std::vector<SQLHANDLE> freed;
    for (int round = 0; round < 50; ++round) {
        auto connection = env->CreateConnection();
        const SQLHANDLE handle = connection->Handle();
        EXPECT_EQ(std::count(freed.begin(), freed.end(), handle), 0) << "a freed handle was given again";
        EXPECT_EQ(FindHandle<TODBCConnection>(handle), connection);
        for (const SQLHANDLE old : freed) {
            ASSERT_EQ(FindHandle<TODBCConnection>(old), nullptr);
            ASSERT_EQ(RunInFrame<TODBCConnection>(old, [](TODBCConnection&) {}), SQL_INVALID_HANDLE);
        }
        ASSERT_TRUE(THandleRegistry::Free(*connection));
        freed.push_back(handle);
    }
    // Numbers that name no slot, or a slot with bits a handle never has, are refused.
    const auto live = reinterpret_cast<uintptr_t>(env->Handle());
    for (const uintptr_t bad : {live + 1, live + 8, live ^ (uintptr_t{1} << 40), uintptr_t{0x10},
                                ~uintptr_t{0} << 4, (uintptr_t{0xFFFFFFFF} << 4)}) {
        EXPECT_EQ(FindHandle<TODBCEnvironment>(reinterpret_cast<void*>(bad)), nullptr) << std::hex << bad;
    }
    EXPECT_EQ(FindHandle<TODBCEnvironment>(env->Handle()), env);
    THandleRegistry::Free(*env);
}

// A busy pin counts its call for SQLCancel's rule and holds the handle like any pin; a plain
// pin does not count, and the count leaves with the pin that brought it, also when the handle
// was freed in between (the slot is then given back by the last pin, not before).
TEST(HandleRegistry, BusyPinsCountTheCallsProcessingOnAHandle) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    auto env = CreateEnvironment();
    auto connection = env->CreateConnection();
    const SQLHANDLE handle = connection->Handle();
    const TODBCObject* const object = connection.get();
    EXPECT_EQ(THandleRegistry::BusyCalls(handle), 0u);
    {
        const THandlePin plain(handle, THandleKind::hkConnection);
        EXPECT_FALSE(plain.IsOnlyBusyCall());
        EXPECT_EQ(THandleRegistry::BusyCalls(handle), 0u);
        const THandlePin first(handle, THandleKind::hkConnection, true);
        EXPECT_TRUE(first.IsOnlyBusyCall());
        EXPECT_EQ(first.Get(), object);
        {
            const THandlePin second(handle, THandleKind::hkConnection, true);
            EXPECT_FALSE(second.IsOnlyBusyCall()) << "another busy call is inside";
            EXPECT_EQ(THandleRegistry::BusyCalls(handle), 2u);
            // Of another kind: no object, and the pin still gives its count back.
            const THandlePin wrongKind(handle, THandleKind::hkStatement, true);
            EXPECT_EQ(wrongKind.Get(), nullptr);
        }
        EXPECT_EQ(THandleRegistry::BusyCalls(handle), 1u);
        connection.reset();
        EXPECT_TRUE(THandleRegistry::Free(*first.Get()));
        EXPECT_EQ(THandleRegistry::BusyCalls(handle), 0u) << "a freed handle has no calls";
        EXPECT_EQ(first.Get(), object) << "the pins keep the object";
        const THandlePin late(handle, THandleKind::hkConnection, true);
        EXPECT_EQ(late.Get(), nullptr);
        EXPECT_FALSE(late.IsOnlyBusyCall());
    }
    // The slot went back when the last pin did; whichever slot a new handle takes, it starts
    // with no busy call.
    auto next = env->CreateConnection();
    EXPECT_NE(next->Handle(), handle);
    EXPECT_EQ(THandleRegistry::BusyCalls(next->Handle()), 0u);
    const THandlePin busy(next->Handle(), THandleKind::hkConnection, true);
    EXPECT_TRUE(busy.IsOnlyBusyCall());
    EXPECT_EQ(THandleRegistry::BusyCalls(next->Handle()), 1u);
    EXPECT_EQ(THandleRegistry::BusyCalls(nullptr), 0u);
    THandleRegistry::Free(*env);
}

ETDSError LinkLostError() {
    ETDSError error(0, "closed");
    error.LinkLost = true;
    return error;
}

TEST(Frame, ExceptionsBecomeRecordsByTheMapping) {
    RegisterDriverClasses(&TTestEnvironment::Make);
    auto env = CreateEnvironment();
    const std::string prefix = "[Halvik][ODBC][Adaptive Server Enterprise]";
    struct Case {
        const char* name;
        TErrorMapping mapping;
        void (*raise)();
        TSQLState state;
        std::string message;
    };
    const Case cases[] = {
        {"PlainException", DefaultErrorMapping, [] { throw Exception("X"); }, TSQLState::ssHY000,
         prefix + "X"},
        {"DataAccessError", DefaultErrorMapping, [] { throw ECRError(5, "refused"); }, TSQLState::ssHY000,
         prefix + "refused"},
        {"ConnectError", ConnectErrorMapping, [] { throw ECRError(5, "refused"); }, TSQLState::ss08001,
         prefix + "refused"},
        {"ConnectOther", ConnectErrorMapping, [] { throw Exception("bad"); }, TSQLState::ssHY000,
         prefix + "bad"},
        {"CancelError", CancelErrorMapping, [] { throw ECRError(1, "busy"); }, TSQLState::ssHY018,
         prefix + "busy"},
        {"EndTran", EndTranErrorMapping, [] { throw Exception("lost"); }, TSQLState::ss25S01,
         prefix + "lost"},
        // A lost link is 08S01 wherever it is met after the login, SQLEndTran and SQLCancel
        // included; during the connect it is a failed connect. A TDS error of a working link
        // keeps the function's own state.
        {"LinkLost", DefaultErrorMapping, [] { throw LinkLostError(); }, TSQLState::ss08S01, prefix + "closed"},
        {"LinkLostEndTran", EndTranErrorMapping, [] { throw LinkLostError(); }, TSQLState::ss08S01,
         prefix + "closed"},
        {"LinkLostCancel", CancelErrorMapping, [] { throw LinkLostError(); }, TSQLState::ss08S01,
         prefix + "closed"},
        {"LinkLostConnect", ConnectErrorMapping, [] { throw LinkLostError(); }, TSQLState::ss08001,
         prefix + "closed"},
        {"ServerError", DefaultErrorMapping, [] { throw ETDSError(50001, "boom"); }, TSQLState::ssHY000,
         prefix + "boom"},
        {"ServerErrorEndTran", EndTranErrorMapping, [] { throw ETDSError(50001, "boom"); },
         TSQLState::ss25S01, prefix + "boom"},
        {"AllocNoMessage", AllocErrorMapping, [] { throw Exception("oom"); }, TSQLState::ssHY013,
         "[Halvik][ODBC]Memory management error"},
        {"StdException", DefaultErrorMapping, [] { throw std::runtime_error("std"); }, TSQLState::ssHY000,
         prefix + "std"},
        {"OutOfMemory", DefaultErrorMapping, [] { throw std::bad_alloc(); }, TSQLState::ssHY001,
         "[Halvik][ODBC]Memory allocation error"},
        {"Unknown", DefaultErrorMapping, [] { throw 42; }, TSQLState::ssHY000,
         prefix + "Unexpected internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env->PostError(TSQLState::ss01000, "stale");  // the frame clears before the body
        const SQLRETURN rc = RunInFrame<TODBCEnvironment>(
            env->Handle(), [&](TODBCEnvironment&) { c.raise(); }, c.mapping);
        EXPECT_EQ(rc, SQL_ERROR);
        ASSERT_EQ(env->ErrorCount(), 1u);
        EXPECT_EQ(env->GetErrorRecord(1)->State, c.state);
        EXPECT_EQ(env->GetErrorRecord(1)->Message, c.message);
    }
    // A body may give its own code; a warning gives SUCCESS_WITH_INFO.
    EXPECT_EQ(RunInFrame<TODBCEnvironment>(env->Handle(), [](TODBCEnvironment&) { return SQL_NO_DATA; }),
              SQL_NO_DATA);
    EXPECT_EQ(RunInFrame<TODBCEnvironment>(env->Handle(),
                                           [](TODBCEnvironment& e) { e.AddState(TSQLState::ss01004); }),
              SQL_SUCCESS_WITH_INFO);
    THandleRegistry::Free(*env);
}

}  // namespace
}  // namespace halvik
