// The worker-thread wrapper: one OnTerminate and one OnException per run, a blocked work
// stopped through its token, and a wrapper freed from each of its threads exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "dataaccess/background/CRThread.h"
#include "net/ScThreads.h"
#include "tests/background/BackgroundTestSupport.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using test::ThreadCount;
using test::ThreadCountSettles;
using test::TWatchdog;
using test::WaitUntil;

// Counts wrappers alive, so that a double free (ASan) or a leak (the count) shows.
std::atomic<int> GAlive{0};

// The work is handed in as a callable, so a test decides what the worker does without a new
// subclass. The construction count and the protected destructor together let a test see whether
// Free really destroyed the wrapper.
class TTestWrapper : public TCRThreadWrapper {
public:
    // With no work given, DoExecute still counts the run and then returns at once.
    explicit TTestWrapper(std::function<void(TTestWrapper&, TScCancellationToken&)> work = {})
        : FWork(std::move(work)) {
        // Raised here and lowered in the destructor, so GAlive reads zero only when each wrapper
        // built so far has been destroyed.
        GAlive.fetch_add(1);
    }
    // Atomic, because the worker raises it while the test's thread may read it.
    std::atomic<int> Runs{0};
    // Holds the worker, once its exception is pending, until this says the event processing on
    // the timer thread has taken it (at most ten seconds: a timer that never comes shows as a
    // delivery on the worker).
    std::function<bool()> PendingUntil;

protected:
    // Being protected, it keeps a test from deleting a wrapper directly or placing one on the
    // stack. The tests end a wrapper through Free instead.
    ~TTestWrapper() override { GAlive.fetch_sub(1); }
    // The result of the wait is dropped, so after ten seconds the worker goes on and the test
    // judges who delivered the exception. PendingUntil must not throw, since the function is
    // noexcept.
    void ExceptionPending() noexcept override {
        if (PendingUntil) {
            WaitUntil(PendingUntil, 10000ms);
        }
    }
    // The run is counted before the work is called, so a work that throws has been counted too.
    void DoExecute(TScCancellationToken& token) override {
        Runs.fetch_add(1);
        if (FWork) {
            // The wrapper passes itself, so the callable can post events without capturing a
            // pointer that is not yet assigned when the lambda is built.
            FWork(*this, token);
        }
    }

private:
    std::function<void(TTestWrapper&, TScCancellationToken&)> FWork;
};

TEST(ThreadWrapper, RunsTheWorkOnceAndReportsTheEndOnce) {
    std::atomic<int> terminates{0};
    std::atomic<bool> onWorker{false};
    std::atomic<int> events{0};
    auto* wrapper = new TTestWrapper([](TTestWrapper& self, TScCancellationToken&) {
        // Two posts with the same null payload must arrive as two events, not merged into one.
        self.PostEvent(nullptr);
        self.PostEvent(nullptr);
    });
    wrapper->OnPostEvent = [&](TCRThreadWrapper&, void*) { events.fetch_add(1); };
    wrapper->OnTerminate = [&](TCRThreadWrapper& sender) {
        // Asked inside the handler, because the answer depends on the thread that makes the call.
        onWorker.store(sender.InWorkerThread());
        terminates.fetch_add(1);
    };
    wrapper->Start();
    // The second Start must not cause a second run; the check that Runs is 1 covers it.
    wrapper->Start();
    ASSERT_TRUE(WaitUntil([&] { return wrapper->State() == TCRThreadState::tsFinished; }));
    std::this_thread::sleep_for(50ms);  // several event-processing rounds after the end
    // Runs is a member of the wrapper, so it has to be read before Free.
    EXPECT_EQ(wrapper->Runs.load(), 1);
    EXPECT_EQ(events.load(), 2);
    wrapper->Free();
    // The state can read finished before OnTerminate has run, so this count is checked only after
    // Free has returned.
    EXPECT_EQ(terminates.load(), 1);
    EXPECT_TRUE(onWorker.load());
    // Checked without waiting: a Free from the test's thread must have destroyed the wrapper by
    // the time it returns.
    EXPECT_EQ(GAlive.load(), 0);
}

TEST(ThreadWrapper, NeverStartedEndsWithoutRunningTheWork) {
    std::atomic<int> terminates{0};
    auto* wrapper = new TTestWrapper();
    wrapper->OnTerminate = [&](TCRThreadWrapper&) { terminates.fetch_add(1); };
    // No worker was started, yet the one OnTerminate must have come by the time Free returns.
    wrapper->Free();
    EXPECT_EQ(terminates.load(), 1);
    EXPECT_EQ(GAlive.load(), 0);
}

TEST(ThreadWrapper, AnExceptionReachesOnExceptionAndIsKept) {
    std::atomic<int> exceptions{0};
    std::string message;
    std::shared_ptr<const Exception> kept;
    // The thrown type is more derived than the handler's parameter, which lets the end of the test
    // check that the type survives being stored.
    auto* wrapper =
        new TTestWrapper([](TTestWrapper&, TScCancellationToken&) { throw ArgumentException("bad value"); });
    wrapper->OnException = [&](TCRThreadWrapper&, const Exception& e, bool&) {
        // The text is copied out, as the handler has the exception only by reference. The string
        // itself is not atomic; the test reads it after it has seen terminated set.
        message = e.what();
        exceptions.fetch_add(1);
    };
    // The worker's state reads finished before OnTerminate runs: wait for the handler itself.
    std::atomic<bool> terminated{false};
    wrapper->OnTerminate = [&](TCRThreadWrapper& sender) {
        // The shared pointer gives the test its own hold on the exception, independent of the
        // wrapper's.
        kept = sender.FinalException();
        terminated.store(true);
    };
    wrapper->Start();
    ASSERT_TRUE(WaitUntil([&] { return terminated.load(); }));
    // Leaves time for a wrong second delivery to show in the count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(exceptions.load(), 1);
    EXPECT_EQ(message, "bad value");
    ASSERT_NE(kept, nullptr);
    // The cast succeeds only if the kept object is still an ArgumentException, so storing it as a
    // plain Exception copy would fail here.
    EXPECT_NE(dynamic_cast<const ArgumentException*>(kept.get()), nullptr);
    wrapper->Free();
}

TEST(ThreadWrapper, PostEventAfterTerminateDoesNothing) {
    std::atomic<int> events{0};
    std::atomic<bool> terminated{false};
    auto* wrapper = new TTestWrapper([&](TTestWrapper& self, TScCancellationToken& token) {
        try {
            token.WaitOrCancel(-1);  // until Terminate
        } catch (const OperationCanceledException&) {
            terminated.store(true);
            // Rethrown so that the wrapper meets the cancellation just as if the work had not
            // caught it.
            throw;
        }
    });
    wrapper->OnPostEvent = [&](TCRThreadWrapper&, void*) { events.fetch_add(1); };
    wrapper->Start();
    wrapper->Terminate();
    // Must hold as soon as Terminate returns, whether or not the worker has answered yet.
    EXPECT_TRUE(wrapper->IsStopped());
    wrapper->PostEvent(nullptr);
    EXPECT_EQ(events.load(), 0);
    wrapper->Free();
    // Read after Free, because until then the worker may still be on its way out of the wait.
    EXPECT_TRUE(terminated.load());
}

TEST(ThreadWrapper, FreeingAWorkBlockedOnItsTokenReturns) {
    const size_t before = test::BaselineThreadCount();
    std::atomic<int> exceptions{0};
    {
        // The inner scope ends the watchdog before the threads are counted, so that the count
        // compares like with like.
        TWatchdog watchdog("freeing a wrapper whose work is blocked", 5000ms);
        std::atomic<bool> blocked{false};
        auto* wrapper = new TTestWrapper([&](TTestWrapper&, TScCancellationToken& token) {
            blocked.store(true);
            token.WaitOrCancel(-1);  // throws OperationCanceledException when cancelled
        });
        wrapper->OnException = [&](TCRThreadWrapper&, const Exception&, bool&) { exceptions.fetch_add(1); };
        wrapper->Start();
        // Free must meet a work that has begun; without this wait it could come before the worker
        // reaches the callable.
        ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
        // No Terminate comes first: Free itself has to cancel the token, or the endless wait would
        // run into the watchdog.
        wrapper->Free();
    }
    EXPECT_EQ(exceptions.load(), 0);  // the work's answer to the stop is no error
    EXPECT_EQ(GAlive.load(), 0);
    // Ended threads are joined before the count, which is then expected to return to its value
    // from the start of the test.
    JoinReapedThreads();
    EXPECT_EQ(ThreadCountSettles(before), before);
}

TEST(ThreadWrapper, OnExceptionRunsExactlyOncePerRunWithEventProcessingOn) {
    constexpr int Runs = 1000;
    std::atomic<int> exceptions{0};
    std::atomic<int> onTimer{0};
    for (int i = 0; i < Runs; ++i) {
        std::atomic<int> mine{0};
        auto* wrapper = new TTestWrapper(
            [](TTestWrapper&, TScCancellationToken&) { throw std::runtime_error("work failed"); });
        // One run in ten, 100 of the 1000, holds the worker back until the handler has run. The
        // final check asks that more than 1000 / 20 = 50 deliveries came from outside the worker.
        if (i % 10 == 0) {
            wrapper->PendingUntil = [&] { return mine.load() > 0; };  // the timer thread delivers this one
        }
        wrapper->OnException = [&](TCRThreadWrapper& sender, const Exception&, bool&) {
            mine.fetch_add(1);
            exceptions.fetch_add(1);
            if (!sender.InWorkerThread()) {
                onTimer.fetch_add(1);
            }
        };
        wrapper->Start();
        ASSERT_TRUE(WaitUntil([&] { return wrapper->State() == TCRThreadState::tsFinished; }));
        wrapper->Free();
        // Checked for each run, because in the total alone a missed delivery could be hidden by a
        // double one elsewhere.
        ASSERT_EQ(mine.load(), 1) << "run " << i;
    }
    EXPECT_EQ(exceptions.load(), Runs);
    EXPECT_GT(onTimer.load(), Runs / 20) << "the timer thread delivered too few to count";
    EXPECT_EQ(GAlive.load(), 0);
}

// The worker reads finished while the timer thread is still inside OnException: a free from
// the test's thread must wait for the handler and free the wrapper before it returns, since
// the handler's captures end with the caller's scope.
TEST(ThreadWrapper, FreeFromAnotherThreadWaitsForAHandlerOnTheTimer) {
    TWatchdog watchdog("freeing a wrapper while its handler runs on the timer thread", 20000ms);
    int freedInHandler = 0;
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> handlerEnded{false};
        std::atomic<bool> onTimer{false};
        auto* wrapper = new TTestWrapper(
            [](TTestWrapper&, TScCancellationToken&) { throw std::runtime_error("work failed"); });
        std::atomic<bool> entered{false};
        std::atomic<bool> freeing{false};
        // The worker is held only until the handler has been entered, not until it ends. It can
        // then finish while the timer thread is still inside the handler, which is the state this
        // test needs.
        wrapper->PendingUntil = [&] { return entered.load(); };
        wrapper->OnException = [&](TCRThreadWrapper& sender, const Exception&, bool&) {
            // Stored before entered, so that onTimer is already set when the worker is released
            // and the state can turn finished.
            onTimer.store(!sender.InWorkerThread());
            entered.store(true);
            // The work ends meanwhile; the handler lasts until the free has begun (and a little
            // more, so that the free mostly finds it still running).
            WaitUntil([&] { return freeing.load(); }, 10000ms);
            std::this_thread::sleep_for(5ms);
            handlerEnded.store(true);
        };
        wrapper->Start();
        ASSERT_TRUE(WaitUntil([&] { return wrapper->State() == TCRThreadState::tsFinished; }));
        // Sampled before freeing is set. A handler on the timer thread is still waiting for that
        // flag, so the sample tells whether this Free comes while the handler runs.
        const bool inHandler = onTimer.load() && !handlerEnded.load();
        freedInHandler += inHandler ? 1 : 0;
        // Must come before Free: Free waits for the handler, and the handler waits for this flag.
        // In the other order the handler would sit out its ten seconds.
        freeing.store(true);
        wrapper->Free();
        EXPECT_TRUE(handlerEnded.load()) << "run " << i << (inHandler ? ", freed inside the handler" : "");
        ASSERT_EQ(GAlive.load(), 0) << "run " << i << (inHandler ? ", freed inside the handler" : "");
    }
    // Runs delivered on the worker do not count, so the test needs at least one Free that truly
    // met a running handler.
    EXPECT_GT(freedInHandler, 0) << "no free came while the handler ran on the timer thread";
}

// Names the place from which Free is called. The last two values also hold the worker back, so
// that the exception is delivered on the timer thread.
enum class TFreeFrom {
    OnPostEvent,
    OnException,
    OnTerminate,
    OtherThread,
    OnExceptionOnTimer,
    OtherThreadInEvents
};

struct TFreeCase {
    const char* Name;
    TFreeFrom From;
    int Runs;
};

class ThreadWrapperFreedFrom : public testing::TestWithParam<TFreeCase> {};

TEST_P(ThreadWrapperFreedFrom, IsFreedExactlyOnceAndLeavesNoThread) {
    TWatchdog watchdog("freeing wrappers from their callbacks", 200000ms);
    const size_t before = test::BaselineThreadCount();
    const TFreeFrom from = GetParam().From;
    // These three cases need OnException to run, so the work has to throw; in the others it ends
    // normally.
    const bool throws = from == TFreeFrom::OnException || from == TFreeFrom::OnExceptionOnTimer ||
                        from == TFreeFrom::OtherThreadInEvents;
    int onTimer = 0;
    for (int i = 0; i < GetParam().Runs; ++i) {
        std::atomic<bool> freed{false};
        std::atomic<bool> inEvents{false};
        std::atomic<bool> timerThread{false};
        auto* wrapper = new TTestWrapper([throws, i](TTestWrapper& self, TScCancellationToken&) {
            self.PostEvent(nullptr);
            if (throws) {
                throw std::runtime_error("work failed");
            }
            // The work lasts 0, 100, 200 or 300 microseconds by turns, so the posted event is
            // handled sometimes before and sometimes after the work ends.
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 4)));
        });
        if (from == TFreeFrom::OnExceptionOnTimer || from == TFreeFrom::OtherThreadInEvents) {
            // One condition serves both cases: freed is set when the handler itself frees,
            // inEvents when the handler only signals that it is running.
            wrapper->PendingUntil = [&] { return freed.load() || inEvents.load(); };
        }
        auto freeOnce = [&](TCRThreadWrapper& sender) {
            // The exchange returns false to one caller only, so Free is called once even if a
            // callback comes again. The flag is set first because nothing here may touch the
            // wrapper after Free.
            if (!freed.exchange(true)) {
                sender.Free();
            }
        };
        switch (from) {
            case TFreeFrom::OnPostEvent:
                wrapper->OnPostEvent = [&](TCRThreadWrapper& sender, void*) { freeOnce(sender); };
                break;
            case TFreeFrom::OnException:
            case TFreeFrom::OnExceptionOnTimer:
                wrapper->OnException = [&](TCRThreadWrapper& sender, const Exception&, bool&) {
                    // Asked before freeOnce, since sender may no longer be used afterwards.
                    timerThread.store(!sender.InWorkerThread());
                    freeOnce(sender);
                };
                break;
            case TFreeFrom::OnTerminate:
                wrapper->OnTerminate = [&](TCRThreadWrapper& sender) { freeOnce(sender); };
                break;
            case TFreeFrom::OtherThreadInEvents:
                // The event processing is inside OnException while another thread frees.
                wrapper->OnException = [&](TCRThreadWrapper& sender, const Exception&, bool&) {
                    timerThread.store(!sender.InWorkerThread());
                    inEvents.store(true);
                    // Keeps the handler running for a while so that the other thread's Free falls
                    // inside it.
                    std::this_thread::sleep_for(3ms);
                };
                break;
            case TFreeFrom::OtherThread:
                break;
        }
        wrapper->Start();
        if (from == TFreeFrom::OtherThread || from == TFreeFrom::OtherThreadInEvents) {
            if (from == TFreeFrom::OtherThreadInEvents) {
                // Without this wait the other thread could free before the exception was
                // delivered, and the case would test something else.
                ASSERT_TRUE(WaitUntil([&] { return inEvents.load(); }));
            }
            std::thread other([&] { freeOnce(*wrapper); });
            other.join();
        }
        // A wrapper freed from its own callback may be destroyed only after that callback returns,
        // so the test waits here. The wait also keeps the round's local flags alive while
        // callbacks that captured them can still run.
        ASSERT_TRUE(WaitUntil([&] { return GAlive.load() == 0; })) << "run " << i;
        onTimer += timerThread.load() ? 1 : 0;
    }
    if (from == TFreeFrom::OnExceptionOnTimer || from == TFreeFrom::OtherThreadInEvents) {
        // With 300 runs, more than 150 must have been delivered off the worker, or the case has
        // not tested what it is named for.
        EXPECT_GT(onTimer, GetParam().Runs / 2) << "the timer thread delivered too few";
    }
    JoinReapedThreads();
    EXPECT_EQ(ThreadCountSettles(before), before);
}

// The name becomes part of the test's name, so it has to be unique in the list and use only
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Callbacks, ThreadWrapperFreedFrom,
                         testing::Values(TFreeCase{"OnPostEvent", TFreeFrom::OnPostEvent, 1000},
                                         TFreeCase{"OnException", TFreeFrom::OnException, 1000},
                                         TFreeCase{"OnTerminate", TFreeFrom::OnTerminate, 1000},
                                         TFreeCase{"OtherThread", TFreeFrom::OtherThread, 1000},
                                         TFreeCase{"OnExceptionOnTimer", TFreeFrom::OnExceptionOnTimer, 300},
                                         TFreeCase{"OtherThreadInEvents", TFreeFrom::OtherThreadInEvents,
                                                   300}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
