// Handles used, freed and read from several threads at once. Built also with
// ThreadSanitizer; under AddressSanitizer a use after free shows as a report.

#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_DSN.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Statement.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

using test::ReadDiagnostics;
using test::THandleTree;

// A one-shot gate between two threads.
class TGate {
public:
    void Open() {
        std::scoped_lock lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    void Wait() {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
};

std::atomic<int> LiveStatements{0};

// A statement whose cancel waits, in the middle of the call, until the test lets it go.
class TSlowCancelStatement : public TODBCStatement {
public:
    static inline TGate* Entered = nullptr;
    static inline TGate* Release = nullptr;

    explicit TSlowCancelStatement(std::shared_ptr<TODBCConnection> owner) : TODBCStatement(std::move(owner)) {
        ++LiveStatements;
    }
    ~TSlowCancelStatement() override {
        FCanary.assign(64, 'x');
        --LiveStatements;
    }
    void Cancel() override {
        Entered->Open();
        Release->Wait();
        // Members, owner chain (for the message prefix) and diagnostics are all still used.
        FCanary += " still here";
        PostError(TSQLState::ssHY018, FCanary);
    }

private:
    std::string FCanary = "statement";
};

class TSlowConnection : public test::TTestConnection {
public:
    using TTestConnection::TTestConnection;

protected:
    std::shared_ptr<TODBCStatement> MakeStatement() override {
        return std::make_shared<TSlowCancelStatement>(
            std::static_pointer_cast<TODBCConnection>(shared_from_this()));
    }
};

class TSlowEnvironment : public test::TTestEnvironment {
public:
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TSlowEnvironment>(); }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override {
        return std::make_shared<TSlowConnection>(
            std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
    }
};

struct FreeDuringCallCase {
    const char* name;
    SQLSMALLINT freedType;  // which handle the other thread frees while SQLCancel runs
};

void PrintTo(const FreeDuringCallCase& c, std::ostream* os) {
    *os << c.name;
}

class FreeDuringCall : public testing::TestWithParam<FreeDuringCallCase> {};

TEST_P(FreeDuringCall, KeepsTheObjectAliveUntilTheCallReturns) {
    RegisterDriverClasses(&TSlowEnvironment::Make);
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT stmt = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    SQLCHAR text[] = "Server=x";
    ASSERT_EQ(SQLDriverConnect(dbc, nullptr, text, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    ASSERT_EQ(LiveStatements.load(), 1);

    TGate entered;
    TGate release;
    TSlowCancelStatement::Entered = &entered;
    TSlowCancelStatement::Release = &release;
    SQLRETURN cancelResult = SQL_SUCCESS;
    std::thread canceller([&] { cancelResult = SQLCancel(stmt); });
    entered.Wait();

    const SQLHANDLE freed = GetParam().freedType == SQL_HANDLE_ENV   ? env
                            : GetParam().freedType == SQL_HANDLE_DBC ? dbc
                                                                     : stmt;
    EXPECT_EQ(SQLFreeHandle(GetParam().freedType, freed), SQL_SUCCESS);
    // Gone for every new call at once, alive for the call already inside.
    EXPECT_EQ(SQLFetch(stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLCancel(stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(LiveStatements.load(), 1);

    release.Open();
    canceller.join();
    EXPECT_EQ(cancelResult, SQL_ERROR);
    EXPECT_EQ(LiveStatements.load(), 0) << "destroyed once the last call returned";
    if (GetParam().freedType != SQL_HANDLE_ENV) {
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    }
}

const FreeDuringCallCase kFreeDuringCallCases[] = {
    {"Statement", SQL_HANDLE_STMT},
    {"Connection", SQL_HANDLE_DBC},
    {"Environment", SQL_HANDLE_ENV},
};

INSTANTIATE_TEST_SUITE_P(Handles, FreeDuringCall, testing::ValuesIn(kFreeDuringCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandleRegistryThreads, TwoThreadsFreeingOneHandleFreeItOnce) {
    THandleTree tree;
    for (int round = 0; round < 100; ++round) {
        SQLHSTMT stmt = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt), SQL_SUCCESS);
        std::atomic<int> successes{0};
        std::atomic<int> invalid{0};
        auto free = [&] {
            const SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            (rc == SQL_SUCCESS ? successes : invalid)++;
        };
        std::thread a(free);
        std::thread b(free);
        a.join();
        b.join();
        EXPECT_EQ(successes.load(), 1);
        EXPECT_EQ(invalid.load(), 1);
    }
}

TEST(HandleRegistryThreads, AllocatingWhileTheOwnerIsFreedLeavesNoOrphan) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    const size_t baseline = THandleRegistry::Count();
    for (int round = 0; round < 50; ++round) {
        SQLHENV env = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        std::atomic<bool> go{false};
        std::vector<std::thread> allocators;
        for (int t = 0; t < 3; ++t) {
            allocators.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < 20; ++i) {
                    SQLHDBC dbc = nullptr;
                    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
                    // Before the free: a connection; during it: refused; after: no handle.
                    EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) << rc;
                }
            });
        }
        go = true;
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
        for (auto& t : allocators) {
            t.join();
        }
        EXPECT_EQ(THandleRegistry::Count(), baseline) << "a connection outlived its environment";
    }
}

// A statement becomes a handle only with its automatic descriptors in place: a disconnect or
// a free of the connection racing the allocation frees whole statements.
TEST(HandleRegistryThreads, StatementAllocationRacingDisconnectAndFree) {
    const size_t baseline = THandleRegistry::Count();
    for (int round = 0; round < 30; ++round) {
        test::THandleTree tree;
        std::atomic<bool> go{false};
        std::vector<std::thread> allocators;
        for (int t = 0; t < 2; ++t) {
            allocators.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < 20; ++i) {
                    SQLHSTMT stmt = nullptr;
                    const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt);
                    EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) << rc;
                }
            });
        }
        go = true;
        if (round % 2 == 0) {
            EXPECT_EQ(SQLDisconnect(tree.Dbc), SQL_SUCCESS);
        } else {
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, tree.Dbc), SQL_SUCCESS);
        }
        for (auto& t : allocators) {
            t.join();
        }
        SQLFreeHandle(SQL_HANDLE_DBC, tree.Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, tree.Env);
        tree.Env = nullptr;
        EXPECT_EQ(THandleRegistry::Count(), baseline) << "a statement or descriptor outlived its connection";
    }
}

TEST(HandleRegistryThreads, CallsAllocationsAndDiagnosticReadsInParallel) {
    RegisterDriverClasses(&test::TTestEnvironment::Make);
    const size_t baseline = THandleRegistry::Count();
    THandleTree shared;
    std::atomic<bool> stop{false};
    // One thread keeps reading the shared statement's diagnostics while others post them.
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& record : ReadDiagnostics(SQL_HANDLE_STMT, shared.Stmt)) {
                // A fetch without a result: a sequence error.
                EXPECT_EQ(record.State, "HY010");
                EXPECT_EQ(record.Message, "[Halvik][ODBC]Function sequence error");
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 17u);
            for (int i = 0; i < 60; ++i) {
                THandleTree own;
                EXPECT_EQ(SQLFetch(own.Stmt), SQL_ERROR);
                EXPECT_EQ(SQLFetch(shared.Stmt), SQL_ERROR);
                SQLHSTMT extra = nullptr;
                EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, shared.Dbc, &extra), SQL_SUCCESS);
                if (random() % 2 == 0) {
                    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, extra), SQL_SUCCESS);
                    EXPECT_EQ(SQLFetch(extra), SQL_INVALID_HANDLE);
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, shared.Env), SQL_SUCCESS);
    shared.Env = nullptr;
    EXPECT_EQ(THandleRegistry::Count(), baseline);
}

// Calls on handles that another thread frees, while their slots are handed out again: a
// call either finds the very object its handle named, alive for the whole call, or gets
// SQL_INVALID_HANDLE; never the object that took the slot over.
// A statement's busy calls on one thread park its handle with that thread (no locked
// instruction per call). Another thread sees a parked call inside, frees the handle while the
// call runs (the object lives until the call returns) and while no call runs (the hold is
// given up at once); the parking thread's next call on the freed handle is an invalid handle.
TEST(HandleRegistryThreads, ParkedHandleFreedByAnotherThread) {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0) <= 0) {
        GTEST_SKIP() << "no membarrier: handles are never parked";
    }
    THandleTree tree;
    for (const bool callInside : {true, false}) {
        SCOPED_TRACE(callInside ? "freed during a call" : "freed between calls");
        SQLHSTMT stmt = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt), SQL_SUCCESS);
        std::weak_ptr<TODBCStatement> object = FindHandle<TODBCStatement>(stmt);
        { const THandlePin first(stmt, THandleKind::hkStatement, true); }
        auto pin = std::make_unique<THandlePin>(stmt, THandleKind::hkStatement, true);
        EXPECT_TRUE(pin->IsExclusive()) << "the second busy call goes through the parked entry";
        if (!callInside) {
            pin.reset();
        }
        bool sawCall = false;
        std::thread other([&] {
            sawCall = THandleExclusion(stmt).ParkedCallInside();
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
        });
        other.join();
        EXPECT_EQ(sawCall, callInside);
        EXPECT_EQ(object.expired(), !callInside);
        if (pin) {
            EXPECT_EQ(pin->Get()->Handle(), stmt) << "the call's object is still whole";
            pin.reset();
        }
        EXPECT_TRUE(object.expired());
        EXPECT_EQ(THandlePin(stmt, THandleKind::hkStatement, true).Get(), nullptr);
        EXPECT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_INVALID_HANDLE);
    }
}

// A thread's next busy call on the handle it last parked goes straight to its entry. That way
// must check what it enters: the handle's kind, and the hold, which is gone once the thread's
// few entries went to other handles or another thread freed the handle; a call must then hold
// the object by the locked way, so that a free by another thread during it waits for its end.
TEST(HandleRegistryThreads, LastParkedHandleIsEnteredOnlyWhileItsHoldIsThere) {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0) <= 0) {
        GTEST_SKIP() << "no membarrier: handles are never parked";
    }
    THandleTree tree;
    std::vector<SQLHSTMT> stmts(6);
    for (SQLHSTMT& stmt : stmts) {
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt), SQL_SUCCESS);
    }
    // Each handle parked, then entered through its entry; the first's entry goes to a later one.
    for (SQLHSTMT stmt : stmts) {
        { const THandlePin parks(stmt, THandleKind::hkStatement, true); }
        const THandlePin entered(stmt, THandleKind::hkStatement, true);
        EXPECT_TRUE(entered.IsExclusive());
    }
    // The last parked handle asked for as another kind: no object, and its own kind still enters.
    EXPECT_EQ(THandlePin(stmts.back(), THandleKind::hkConnection, true).Get(), nullptr);
    EXPECT_NE(THandlePin(stmts.back(), THandleKind::hkStatement, true).Get(), nullptr);
    for (SQLHSTMT stmt : {stmts.front(), stmts.back()}) {
        std::weak_ptr<TODBCStatement> object = FindHandle<TODBCStatement>(stmt);
        auto call = std::make_unique<THandlePin>(stmt, THandleKind::hkStatement, true);
        ASSERT_NE(call->Get(), nullptr);
        std::thread other([&] { EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS); });
        other.join();
        EXPECT_FALSE(object.expired()) << "the call holds its statement";
        EXPECT_EQ(call->Get()->Handle(), stmt);
        call.reset();
        EXPECT_TRUE(object.expired());
        EXPECT_EQ(THandlePin(stmt, THandleKind::hkStatement, true).Get(), nullptr) << "a freed handle";
    }
    for (size_t i = 1; i + 1 < stmts.size(); ++i) {
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmts[i]), SQL_SUCCESS);
    }
}

// Threads calling on handles that another thread frees and allocates again, with plain calls
// and with busy calls (which park a handle with their thread, and take it back from another
// thread's parking when two threads use one handle).
TEST(HandleRegistryThreads, CallsOnHandlesFreedAndReusedMeanwhile) {
    THandleTree tree;
    constexpr size_t Slots = 4;
    std::vector<std::atomic<SQLHSTMT>> handles(Slots);
    for (auto& handle : handles) {
        SQLHSTMT stmt = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &stmt), SQL_SUCCESS);
        handle.store(stmt);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            size_t i = static_cast<size_t>(t);
            while (!stop.load()) {
                const SQLHSTMT handle = handles[i++ % Slots].load();
                const auto body = [&](TODBCStatement& statement) {
                    if (statement.Handle() != handle) {
                        ++wrong;
                    }
                    std::this_thread::yield();
                    statement.ClearErrors();
                };
                const SQLRETURN rc = (t + i) % 3 == 0 ? RunInFrame<TODBCStatement>(handle, body)
                                                      : RunBusyInFrame<TODBCStatement>(handle, body);
                if (rc != SQL_SUCCESS && rc != SQL_INVALID_HANDLE) {
                    ++wrong;
                }
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        auto& slot = handles[static_cast<size_t>(round) % Slots];
        const SQLHSTMT old = slot.load();
        ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, old), SQL_SUCCESS);
        SQLHSTMT fresh = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &fresh), SQL_SUCCESS);
        ASSERT_NE(fresh, old);
        // The callers go on with the stale handle for a moment before they see the new one.
        std::this_thread::yield();
        slot.store(fresh);
    }
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Two threads making busy calls on one statement take its parking from each other at every
// turn while its handle is freed and allocated again: two busy calls are never inside one
// statement at once, and a call finds its own object or SQL_INVALID_HANDLE. A hold given up by
// the other thread while the parking thread was on its way in must send that thread the locked
// way, not into the statement beside the other thread's call.
TEST(HandleRegistryThreads, BusyCallsOfTwoThreadsOnOneHandleStayApart) {
    THandleTree tree;
    SQLHSTMT first = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &first), SQL_SUCCESS);
    std::atomic<SQLHSTMT> current{first};
    std::atomic<const TODBCStatement*> occupant{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                const SQLHSTMT handle = current.load();
                const SQLRETURN rc = RunBusyInFrame<TODBCStatement>(handle, [&](TODBCStatement& statement) {
                    if (statement.Handle() != handle) {
                        ++wrong;
                    }
                    const TODBCStatement* expected = nullptr;
                    if (!occupant.compare_exchange_strong(expected, &statement)) {
                        // Another busy call is inside: of an older statement that took its
                        // time to leave, never of this one.
                        if (expected == &statement) {
                            ++overlaps;
                        }
                        return;
                    }
                    std::this_thread::yield();
                    occupant.store(nullptr);
                });
                if (rc != SQL_SUCCESS && rc != SQL_INVALID_HANDLE) {
                    ++wrong;
                }
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        const SQLHSTMT old = current.load();
        ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, old), SQL_SUCCESS);
        SQLHSTMT fresh = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, tree.Dbc, &fresh), SQL_SUCCESS);
        std::this_thread::yield();
        current.store(fresh);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, current.load()), SQL_SUCCESS);
}

// The stand-in installer library; two spellings of its path make two library names.
class TFakeInstallerDSN : public TODBCDSN {
public:
    static constexpr const char* Path = HALVIK_FAKE_INSTALLER;

protected:
    std::string_view DefaultLibraryName() const override { return Path; }
    // Really unmapped when let go, so a reader still inside it would crash.
    bool KeepMapped() const override { return false; }
};

std::string OtherSpelling(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash) + "/." + path.substr(slash);
}

// Switching the installer library while other threads read through it must not unmap
// the code they are running: a reader keeps the library it started with.
TEST(InstallerLibraryThreads, SwitchingLibrariesWhileReading) {
    const TSettingKey keys[] = {{"Server", {}}, {"UID", {}}};
    TFakeInstallerDSN dsn;
    const std::string names[] = {TFakeInstallerDSN::Path, OtherSpelling(TFakeInstallerDSN::Path)};
    ASSERT_TRUE(dsn.IsLoaded()) << TFakeInstallerDSN::Path;
    std::atomic<bool> stop{false};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        for (int i = 0; !stop.load(); ++i) {
            dsn.SetLibraryName(names[i % 2]);
            ++switches;
            std::this_thread::yield();
        }
    });
    // Readers go on until the library was switched many times under them, however the
    // threads happen to be scheduled.
    constexpr int Switches = 100;
    constexpr int MinReads = 100;
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < MinReads || switches.load() < Switches; ++i) {
                const auto settings = dsn.ReadDSNSettings("Demo", keys);
                ASSERT_TRUE(settings);
                EXPECT_EQ(*settings, "Server=127.0.0.1;UID=sa;");
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    stop = true;
    switcher.join();
    EXPECT_GE(switches.load(), Switches);
}

}  // namespace
}  // namespace halvik
