/*
 * Checks that a cancellation token calls its registered callbacks, wakes its waiters and raises
 * the right exceptions, and that copying an exception picks the class of the copy by exact type.
 * Callbacks are plain functions with a data pointer, so the tests pass small records or counters
 * through that pointer and read them after Cancel. The threaded tests count how many threads have
 * started, pause, and then cancel or destroy the token while the threads wait. The last test runs
 * a table of exceptions through copying and raising and compares the dynamic types.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/CancellationToken.h"

namespace halvik {
namespace {

struct Recorder {
    std::vector<int> calls;
    int id = 0;
};

// The data pointer is the callback's only context, so the recorder must still exist whenever the
// token may call back. The length of calls tells how often that happened.
void Record(void* data) {
    auto* r = static_cast<Recorder*>(data);
    r->calls.push_back(r->id);
}

// The data pointer carries the message itself, which must be a zero-terminated string.
void Fail(void* data) {
    throw InvalidDataException(static_cast<const char*>(data));
}

TEST(CancellationToken, RegistersOncePerPairAndCallsInOrder) {
    TScCancellationToken token;
    Recorder a{{}, 1};
    Recorder b{{}, 2};
    token.Register(Record, &a);
    token.Register(Record, &b);
    token.Register(Record, &a);  // equal pair: stored once
    // A null callback has to be ignored: a still ends with one call, and Cancel does not try to
    // call through the null pointer.
    token.Register(nullptr, &a);
    std::vector<int> order;
    struct Shared {
        std::vector<int>* order;
        int id;
    };
    Shared s1{&order, 1}, s2{&order, 2}, s3{&order, 3};
    // A lambda without captures converts to one plain function pointer, so the three pairs below
    // differ only in their data. Unregister can therefore remove the pair of s2 and leave s1 and
    // s3.
    auto push = [](void* d) {
        auto* s = static_cast<Shared*>(d);
        s->order->push_back(s->id);
    };
    token.Register(push, &s1);
    token.Register(push, &s2);
    token.Register(push, &s3);
    token.Unregister(push, &s2);
    EXPECT_FALSE(token.IsCancellationRequested());
    token.Cancel();
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls.size(), 1u);
    // The removed pair leaves no gap, and the others keep their order of registration.
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(token.State(), TScCancellationTokenState::ctsCanceled);
    token.Cancel();  // a second cancel does nothing
    EXPECT_EQ(a.calls.size(), 1u);

    // On a cancelled token a registration runs at once and stores nothing.
    Recorder late{{}, 9};
    token.Register(Record, &late);
    EXPECT_EQ(late.calls, (std::vector<int>{9}));
    // Reset makes the token usable again. The next Cancel would call late a second time if the
    // registration on the cancelled token had been stored, so a count of 1 shows that it was not.
    token.Reset();
    EXPECT_FALSE(token.IsCancellationRequested());
    token.Cancel();
    EXPECT_EQ(late.calls.size(), 1u);
}

TEST(CancellationToken, FailingCallbacksAggregateAfterTheStateIsFinal) {
    TScCancellationToken token;
    Recorder after{{}, 5};
    // Writable arrays are used because a string literal is const and does not convert to the void
    // pointer that Register takes.
    char first[] = "first failure";
    char second[] = "second failure";
    token.Register(Fail, first);
    token.Register(Record, &after);
    token.Register(Fail, second);
    // A try block is used instead of EXPECT_THROW because the message and the inner exceptions are
    // examined too.
    try {
        token.Cancel();
        FAIL() << "no AggregateException";
    } catch (const AggregateException& e) {
        // The messages are joined in order of registration with a carriage return and line feed
        // between them.
        EXPECT_EQ(e.Message(), "first failure\r\nsecond failure");
        ASSERT_EQ(e.InnerExceptions().size(), 2u);
        EXPECT_NE(dynamic_cast<const InvalidDataException*>(e.InnerExceptions()[0].get()), nullptr);
    }
    // This recorder stands between the two failing callbacks, so its single call shows that one
    // failure does not stop the rest of the list.
    EXPECT_EQ(after.calls.size(), 1u);
    EXPECT_EQ(token.State(), TScCancellationTokenState::ctsCanceled);
}

TEST(CancellationToken, WaitOrCancelRaisesOnACancelledTokenBeforeWaiting) {
    TScCancellationToken token;
    token.WaitOrCancel(5);  // time-out: returns
    token.Cancel();
    const auto start = std::chrono::steady_clock::now();
    try {
        // Nothing else would end a wait of -1 here, so the token has to notice the earlier Cancel
        // before it blocks. The elapsed time is checked below for the same reason.
        token.WaitOrCancel(-1);
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_EQ(e.Message(), "Operation canceled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_THROW(token.ThrowIfCancellationRequested(), OperationCanceledException);
}

TEST(CancellationToken, CancelWakesEveryWaiter) {
    TScCancellationToken token;
    std::atomic<int> canceled{0};
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&] {
            ++started;
            try {
                token.WaitOrCancel(-1);
            } catch (const OperationCanceledException&) {
                ++canceled;
            }
        });
    }
    while (started < 6) {
        std::this_thread::yield();
    }
    // The started counter rises before the wait begins, so the pause gives the threads time to
    // block. A thread that comes later still passes, because waiting on a cancelled token raises
    // the same exception.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.Cancel();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(canceled, 6);
}

TEST(CancellationToken, DestroyingTheTokenReleasesWaitersSafely) {
    auto token = std::make_unique<TScCancellationToken>();
    std::atomic<int> returned{0};
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    // The threads copy this raw pointer. Reading the unique_ptr from them would race with the
    // reset below, which changes it.
    TScCancellationToken* raw = token.get();
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, raw] {
            ++started;
            // Destruction must end the wait with a normal return, not an exception: one that
            // escaped the thread function would terminate the process.
            raw->WaitOrCancel(-1);  // must not touch the token's memory after waking
            ++returned;
        });
    }
    while (started < 4) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.reset();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(returned, 4);
}

TEST(CancellationToken, ConcurrentRegistrationAndCancelRunEachCallbackOnce) {
    for (int round = 0; round < 20; ++round) {
        TScCancellationToken token;
        constexpr int Threads = 4;
        std::atomic<int> calls[Threads] = {};
        auto bump = [](void* d) { ++*static_cast<std::atomic<int>*>(d); };
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread passes its own counter, so the pairs differ and none is dropped as a
                // duplicate. Cancel runs in a further thread and may come before, between or after
                // the registrations.
                token.Register(bump, &calls[i]);
                token.IsCancellationRequested();
            });
        }
        threads.emplace_back([&] { token.Cancel(); });
        for (auto& t : threads) {
            t.join();
        }
        for (auto& c : calls) {
            EXPECT_EQ(c.load(), 1);  // either in the cancelled list or run at once
        }
    }
}

struct CopyCase {
    const char* name;
    std::shared_ptr<std::exception> original;
    // The type is held by pointer because type_info objects cannot be copied.
    const std::type_info* expected;
};

// A listed class keeps its type, while a subclass or a class that is not listed becomes a plain
// Exception with the same text. EShortInputError, for example, comes back as Exception with the
// message "g".
TEST(CopyException, ChoosesTheClassByTheExactType) {
    const CopyCase cases[] = {
        {"Argument", std::make_shared<ArgumentException>("a"), &typeid(ArgumentException)},
        {"InvalidData", std::make_shared<InvalidDataException>("b"), &typeid(InvalidDataException)},
        {"InvalidOperation", std::make_shared<InvalidOperationException>("c"),
         &typeid(InvalidOperationException)},
        {"Json", std::make_shared<JSONException>("d"), &typeid(JSONException)},
        {"Canceled", std::make_shared<OperationCanceledException>("e"), &typeid(OperationCanceledException)},
        {"NotSupportedBecomesPlain", std::make_shared<NotSupportedException>("f"), &typeid(Exception)},
        {"SubclassBecomesPlain", std::make_shared<EShortInputError>("g"), &typeid(Exception)},
        {"CodeIsNotKept", std::make_shared<ECRError>(7, "h"), &typeid(Exception)},
        {"StandardException", std::make_shared<std::runtime_error>("i"), &typeid(Exception)},
    };
    for (const auto& c : cases) {
        const auto copy = CopyException(c.original.get());
        ASSERT_NE(copy, nullptr) << c.name;
        // On a reference to a polymorphic class typeid gives the dynamic type, which is what the
        // table names.
        const Exception& copied = *copy;
        EXPECT_EQ(typeid(copied), *c.expected) << c.name;
        EXPECT_STREQ(copy->what(), c.original->what()) << c.name;
        try {
            // The raised object must keep the dynamic class of the copy. A plain throw of the
            // dereferenced Exception would slice it to the base, and the type check in the handler
            // would fail.
            RaiseCopiedException(*copy);
        } catch (const Exception& e) {
            EXPECT_EQ(typeid(e), *c.expected) << c.name;
        }
    }
    EXPECT_EQ(CopyException(nullptr), nullptr);
}

}  // namespace
}  // namespace halvik
