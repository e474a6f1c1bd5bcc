// The interval thread and the asynchronous event processor: handlers stored as one unit,
// restart rules, destruction while busy, order, duplicates and RemoveAsyncEvent's wait.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/background/CRTimer.h"
#include "net/ScThreads.h"
#include "tests/background/BackgroundTestSupport.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using test::ThreadCount;
using test::ThreadCountSettles;
using test::TWatchdog;
using test::WaitUntil;

// Blocks whoever runs it until released; the owner learns when it has been entered.
struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Entered = false;
    bool Open = false;
    // The signature is that of an asynchronous event handler, so a gate can be posted directly.
    // Waiting drops the lock, which lets WaitEntered see Entered and Release set Open while the
    // handler stays blocked here.
    static void Run(void* data) {
        auto* self = static_cast<TGate*>(data);
        std::unique_lock lock(self->Lock);
        self->Entered = true;
        self->Changed.notify_all();
        self->Changed.wait(lock, [&] { return self->Open; });
    }
    void WaitEntered() {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Entered; });
    }
    void Release() {
        std::scoped_lock lock(Lock);
        Open = true;
        Changed.notify_all();
    }
};

// Counts the calls; on request, the next call stays inside the handler until Hold is released,
// so that a test knows for sure that a call is in flight (and which one).
struct TTickCounter {
    std::atomic<int> Ticks{0};
    std::atomic<int> Returned{0};
    std::atomic<void*> Sender{nullptr};
    std::atomic<bool> HoldNext{false};
    TGate Hold;
    static void Tick(void* data, void* sender) {
        auto* self = static_cast<TTickCounter*>(data);
        self->Sender.store(sender);
        self->Ticks.fetch_add(1);
        // The exchange takes the request and clears it in one step, so exactly one call is held
        // for each time HoldNext is set. Ticks has already been raised by then and therefore
        // includes the held call.
        if (self->HoldNext.exchange(false)) {
            TGate::Run(&self->Hold);
        }
        self->Returned.fetch_add(1);
    }
    // Looks without blocking, unlike WaitEntered, so a test can poll it against a deadline while
    // doing other work in the loop.
    bool Entered() {
        std::scoped_lock lock(Hold.Lock);
        return Hold.Entered;
    }
};

// ---- Interval thread

TEST(IntervalThread, CallsItsHandlerWithTheOwnerAsSender) {
    // The counter is declared before the timer, so it is destroyed after it and no late call can
    // reach a dead object. The other interval tests keep the same order.
    TTickCounter counter;
    TCRIntervalProcessor timer;
    timer.SetInterval(5);
    timer.SetOnTimer(&TTickCounter::Tick, &counter);
    // Waiting for three calls shows that the timer repeats and does not fire just once.
    ASSERT_TRUE(WaitUntil([&] { return counter.Ticks.load() >= 3; }));
    EXPECT_EQ(counter.Sender.load(), &timer);
}

TEST(IntervalThread, SameRoutineBoundToAnotherObjectReplacesTheHandler) {
    TTickCounter first;
    TTickCounter second;
    TScIntervalProcessor timer;
    timer.SetInterval(5);
    timer.SetOnInterval({&TTickCounter::Tick, &first});
    ASSERT_TRUE(WaitUntil([&] { return first.Ticks.load() >= 1; }));
    timer.SetOnInterval({&TTickCounter::Tick, &second});
    // A callback may be in flight on the old object; after it, only the new one is called. The
    // thread makes one call at a time: once the new object has been called, none is in flight.
    ASSERT_TRUE(WaitUntil([&] { return second.Ticks.load() >= 1; }));
    // Taken only once the second object has been called, so a last call to the first object is
    // already counted. Waiting on until the second has three calls leaves time for a wrong one to
    // show up.
    const int firstAfter = first.Ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return second.Ticks.load() >= 3; }));
    EXPECT_EQ(first.Ticks.load(), firstAfter);
}

// One way to stop the timer and the matching way to start it again. The counter is passed along
// because the empty-handler case has to bind it again on resuming.
struct TStopCase {
    const char* Name;
    std::function<void(TScIntervalProcessor&, TTickCounter&)> Stop;
    std::function<void(TScIntervalProcessor&, TTickCounter&)> Resume;
};

class IntervalStops : public testing::TestWithParam<TStopCase> {};

TEST_P(IntervalStops, StopsTheCallsAndResumesThem) {
    TTickCounter counter;
    TScIntervalProcessor timer;
    timer.SetInterval(5);
    timer.SetOnInterval({&TTickCounter::Tick, &counter});
    ASSERT_TRUE(WaitUntil([&] { return counter.Ticks.load() >= 1; }));
    // Stopped while a call is in flight: that call ends, and no other comes after it.
    counter.HoldNext.store(true);
    counter.Hold.WaitEntered();
    // The change is made while the handler is blocked and the gate opens only afterwards, so a
    // setter that waited for the running call to end would hang here.
    GetParam().Stop(timer, counter);
    // Includes the held call. If that is the fourth, Ticks is 4 and Returned 3; after the release
    // Returned reaches 4, and Ticks must still be 4 when the pause of ten 5 ms periods is over.
    const int stopped = counter.Ticks.load();
    counter.Hold.Release();
    ASSERT_TRUE(WaitUntil([&] { return counter.Returned.load() == stopped; }));
    std::this_thread::sleep_for(50ms);  // room for a wrong call to come
    EXPECT_EQ(counter.Ticks.load(), stopped);
    GetParam().Resume(timer, counter);
    EXPECT_TRUE(WaitUntil([&] { return counter.Ticks.load() > stopped; }));
}

// Each case's Name becomes the suffix of its test name, so the names must be unique and contain
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Changes, IntervalStops,
                         testing::Values(TStopCase{"Disabled", [](auto& t, auto&) { t.SetEnabled(false); },
                                                   [](auto& t, auto&) { t.SetEnabled(true); }},
                                         TStopCase{"IntervalZero", [](auto& t, auto&) { t.SetInterval(0); },
                                                   [](auto& t, auto&) { t.SetInterval(5); }},
                                         TStopCase{"EmptyHandler",
                                                   [](auto& t, auto&) { t.SetOnInterval({}); },
                                                   [](auto& t, auto& c) {
                                                       t.SetOnInterval({&TTickCounter::Tick, &c});
                                                   }}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(IntervalThread, ANewIntervalRestartsThePeriodAndTheSameValueDoesNot) {
    TTickCounter counter;
    // Set before the timer has a handler, so the very first call is certain to be the held one.
    counter.HoldNext.store(true);  // the first call stays in flight until released below
    TScIntervalProcessor timer;
    timer.SetInterval(100);
    timer.SetOnInterval({&TTickCounter::Tick, &counter});
    // Setting the same interval again and again (ten times a period) never restarts the
    // period: a call comes. A loaded machine may take longer than one period to run it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!counter.Entered() && std::chrono::steady_clock::now() < deadline) {
        timer.SetInterval(100);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(counter.Entered());
    // While that call is held no other can be under way: the 1000 ms period starts when it
    // returns. A new value every 10 ms for one and a half periods restarts the period each
    // time: no call comes (one would, after a period, if a new value left the wait running).
    timer.SetInterval(1000);
    // Read while the call is held, so it already counts that call and must stay the same to the
    // end of the test.
    const int before = counter.Ticks.load();
    counter.Hold.Release();
    const auto released = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - released < 1500ms; ++i) {
        // Every step has to be a real change, since an equal value does not restart the period.
        // The interval is 1000 on entry, so the sequence begins with 1001, then 1000, then 1001
        // again.
        timer.SetInterval(i % 2 == 0 ? 1001 : 1000);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counter.Ticks.load(), before);
}

// The handler throws on the timer's own thread, where the test cannot catch it; Error() is how the
// exception gets across. The 30 ms pause spans about fifteen 2 ms periods, so a loop that went on
// would push the count past 1.
TEST(IntervalThread, AnExceptionEndsTheLoopAndIsKept) {
    std::atomic<int> calls{0};
    TScIntervalProcessor timer;
    timer.SetInterval(2);
    timer.SetOnInterval({[](void* data, void*) {
                             static_cast<std::atomic<int>*>(data)->fetch_add(1);
                             throw std::runtime_error("timer failed");
                         },
                         &calls});
    ASSERT_TRUE(WaitUntil([&] { return timer.Error() != nullptr; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), 1);
    try {
        std::rethrow_exception(timer.Error());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "timer failed");
    }
}

// Six threads change handler, interval and enabled state at random while calls are being made.
// Each thread seeds its generator with its own index, so its sequence of operations is the same in
// every run, though the interleaving is not.
TEST(IntervalThread, SettersFromManyThreadsAgainstARunningTimer) {
    constexpr int Objects = 4;
    std::array<TTickCounter, Objects> counters;
    TScIntervalProcessor timer;
    timer.SetInterval(1);
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            while (!stop.load()) {
                switch (random() % 4) {
                    case 0:
                        timer.SetOnInterval({&TTickCounter::Tick, &counters[random() % Objects]});
                        break;
                    case 1:
                        // Gives 0, 1 or 2, so a third of these calls stop the timer with a zero
                        // interval and the others start it again.
                        timer.SetInterval(random() % 3);
                        break;
                    case 2:
                        timer.SetEnabled(random() % 2 == 0);
                        break;
                    default:
                        timer.SetOnInterval({});
                        break;
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // Each call went to one of the objects as a whole (TSan checks the rest).
    timer.SetOnInterval({&TTickCounter::Tick, &counters[0]});
    timer.SetInterval(1);
    timer.SetEnabled(true);
    EXPECT_TRUE(WaitUntil([&] { return counters[0].Ticks.load() > 0; }));
}

// Freed is set last because the test lets the holder go out of scope as soon as it sees the flag;
// the callback must not touch the holder after that store.
struct TSelfFreeing {
    std::unique_ptr<TScIntervalProcessor> Timer;
    std::atomic<bool> Freed{false};
    static void Tick(void* data, void*) {
        auto* self = static_cast<TSelfFreeing*>(data);
        self->Timer.reset();  // frees the processor from its own callback
        self->Freed.store(true);
    }
};

// The callback runs on the processor's own thread, and a thread cannot join itself, so destruction
// cannot simply wait for the thread to end. Fifty rounds make a thread left behind in each round
// plain in the count.
TEST(IntervalThread, FreedFromItsOwnCallbackLeavesNoThread) {
    const size_t before = test::BaselineThreadCount();
    for (int i = 0; i < 50; ++i) {
        TSelfFreeing holder;
        holder.Timer = std::make_unique<TScIntervalProcessor>();
        holder.Timer->SetInterval(1);
        holder.Timer->SetOnInterval({&TSelfFreeing::Tick, &holder});
        ASSERT_TRUE(WaitUntil([&] { return holder.Freed.load(); }));
    }
    // Freed can be seen while the last callback's thread is still on its way out, so the threads
    // are joined before they are counted.
    JoinReapedThreads();
    EXPECT_EQ(ThreadCountSettles(before), before);
}

// The flag is set before the 200 ms sleep, so the reset normally falls inside the callback.
// Destruction has to wait for the callback and then return, well within the watchdog's 5 seconds,
// and the thread must be gone afterwards.
TEST(IntervalThread, DestroyedWhileItsCallbackSleepsReturns) {
    const size_t before = test::BaselineThreadCount();
    std::atomic<bool> inside{false};
    {
        TWatchdog watchdog("destroying a timer whose callback sleeps", 5000ms);
        auto timer = std::make_unique<TScIntervalProcessor>();
        timer->SetInterval(1);
        timer->SetOnInterval({[](void* data, void*) {
                                  static_cast<std::atomic<bool>*>(data)->store(true);
                                  std::this_thread::sleep_for(200ms);
                              },
                              &inside});
        ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
        timer.reset();
    }
    EXPECT_EQ(ThreadCountSettles(before), before);
}

// ---- Asynchronous events

struct TRecorder {
    std::mutex Lock;
    std::vector<int> Order;
};

struct TNumbered {
    TRecorder* Recorder;
    int Number;
    static void Run(void* data) {
        auto* self = static_cast<TNumbered*>(data);
        std::scoped_lock lock(self->Recorder->Lock);
        self->Recorder->Order.push_back(self->Number);
    }
};

TEST(AsyncEvents, HandlersRunInPostingOrderAndDuplicatesQueueOnce) {
    TRecorder recorder;
    // The posted handlers point into this vector. It is filled completely before the first address
    // is taken, because a push_back that reallocates would move the elements.
    std::vector<TNumbered> handlers;
    for (int i = 0; i < 100; ++i) {
        handlers.push_back({&recorder, i});
    }
    TGate gate;
    TScAsyncEventProcessor processor;
    // The gate occupies the processor's thread, so whatever is posted next stays queued and can be
    // counted. Waiting for entry matters: a gate still in the queue would make the count 101
    // instead of 100.
    processor.Post({&TGate::Run, &gate});
    gate.WaitEntered();
    for (auto& handler : handlers) {
        processor.Post({&TNumbered::Run, &handler});
        processor.Post({&TNumbered::Run, &handler});  // waiting already: not queued again
    }
    // 200 posts leave 100 entries: the second post of each pair adds nothing, and the running gate
    // no longer counts as queued.
    EXPECT_EQ(processor.QueuedCount(), handlers.size());
    gate.Release();
    ASSERT_TRUE(WaitUntil([&] {
        std::scoped_lock lock(recorder.Lock);
        return recorder.Order.size() == handlers.size();
    }));
    std::vector<int> expected(handlers.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<int>(i);
    }
    std::scoped_lock lock(recorder.Lock);
    EXPECT_EQ(recorder.Order, expected);
}

struct TQueueSizing {
    size_t Waiting;
    size_t Capacity;
};

class AsyncQueueSizing : public testing::TestWithParam<TQueueSizing> {};

// With the gate holding the thread, nothing leaves the queue while it fills. 32 waiting handlers
// fit a capacity of 32, the 33rd raises it to 64 and the 65th to 128.
TEST_P(AsyncQueueSizing, TheQueueDoublesWhenFull) {
    TGate gate;
    TRecorder recorder;
    // The elements have equal contents but different addresses, so each is a separate handler and
    // none is dropped as a duplicate.
    std::vector<TNumbered> handlers(GetParam().Waiting, TNumbered{&recorder, 0});
    TScAsyncEventProcessor processor;
    processor.Post({&TGate::Run, &gate});
    gate.WaitEntered();
    for (auto& handler : handlers) {
        processor.Post({&TNumbered::Run, &handler});
    }
    EXPECT_EQ(processor.QueueCapacity(), GetParam().Capacity);
    // The processor's destructor waits for the running handler, so the test could not end with the
    // gate still closed.
    gate.Release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, AsyncQueueSizing,
                         testing::Values(TQueueSizing{32, 32}, TQueueSizing{33, 64}, TQueueSizing{65, 128}));

TEST(AsyncEvents, ThePairNotTheRoutineIsTheUnit) {
    TRecorder recorder;
    TNumbered one{&recorder, 1};
    TNumbered two{&recorder, 2};
    TGate gate;
    TScAsyncEventProcessor processor;
    processor.Post({&TGate::Run, &gate});
    gate.WaitEntered();
    processor.Post({&TNumbered::Run, &one});
    processor.Post({&TNumbered::Run, &two});
    // Both pairs share one routine and differ only in the object. The gate keeps both queued, so
    // this Remove has to take out the first alone; matching on the routine would drop the second
    // as well, and Order would stay empty.
    processor.Remove({&TNumbered::Run, &one});
    gate.Release();
    ASSERT_TRUE(WaitUntil([&] {
        std::scoped_lock lock(recorder.Lock);
        return !recorder.Order.empty();
    }));
    std::this_thread::sleep_for(20ms);
    std::scoped_lock lock(recorder.Lock);
    EXPECT_EQ(recorder.Order, std::vector<int>{2});
}

// A handler that sets its flag as its very last act, after a pause.
struct TSlowFlag {
    std::atomic<bool> Started{false};
    std::atomic<bool> Done{false};
    static void Run(void* data) {
        auto* self = static_cast<TSlowFlag*>(data);
        self->Started.store(true);
        std::this_thread::sleep_for(30ms);
        self->Done.store(true);
    }
};

// Re-posts itself while Running holds: it keeps the queue busy back to back.
struct TReposter {
    TScAsyncEventProcessor* Processor;
    std::atomic<bool> Running{true};
    std::atomic<int> Runs{0};
    static void Run(void* data) {
        auto* self = static_cast<TReposter*>(data);
        self->Runs.fetch_add(1);
        if (self->Running.load()) {
            self->Processor->Post({&TReposter::Run, self});
        }
    }
};

// Runs first with an otherwise idle processor, then with one that a self-reposting handler keeps
// busy. In the second round a Remove that waited for an empty queue, and not just for this
// handler's run, might never return; the watchdog is there for that.
TEST(AsyncEvents, RemoveOfARunningHandlerReturnsOnlyAfterItsRun) {
    for (const bool busy : {false, true}) {
        TWatchdog watchdog("RemoveAsyncEvent of a running handler", 10000ms);
        TScAsyncEventProcessor processor;
        TReposter reposter{&processor};
        if (busy) {
            processor.Post({&TReposter::Run, &reposter});
        }
        for (int i = 0; i < 20; ++i) {
            // The flag lives for one pass of the loop only, so Remove's wait is also what keeps
            // the handler from writing to it after its end.
            TSlowFlag flag;
            processor.Post({&TSlowFlag::Run, &flag});
            ASSERT_TRUE(WaitUntil([&] { return flag.Started.load(); }));
            processor.Remove({&TSlowFlag::Run, &flag});
            EXPECT_TRUE(flag.Done.load()) << (busy ? "with a self-reposting handler" : "alone");
        }
        reposter.Running.store(false);
        processor.Remove({&TReposter::Run, &reposter});
    }
}

// Waiting for a run that will never come would hang, so the watchdog is the real check here. The
// flag confirms that removing a handler does not run it.
TEST(AsyncEvents, RemoveOfAHandlerNeitherQueuedNorRunningReturnsAtOnce) {
    TWatchdog watchdog("RemoveAsyncEvent of an unknown handler", 2000ms);
    TScAsyncEventProcessor processor;
    TSlowFlag flag;
    processor.Remove({&TSlowFlag::Run, &flag});
    EXPECT_FALSE(flag.Started.load());
}

// Posts, removes and runs from eight threads; handlers post and remove others meanwhile.
struct TStormHandler {
    TScAsyncEventProcessor* Processor;
    TStormHandler* Other;
    std::atomic<int> Runs{0};
    static void Run(void* data) {
        auto* self = static_cast<TStormHandler*>(data);
        self->Runs.fetch_add(1);
        // Every third run posts the neighbour and the other two remove it: runs 1 and 2 remove,
        // run 3 posts. The neighbour is never running at that moment, as handlers run one at a
        // time on the processor's thread.
        if (self->Runs.load() % 3 == 0) {
            self->Processor->Post({&TStormHandler::Run, self->Other});
        } else {
            self->Processor->Remove({&TStormHandler::Run, self->Other});
        }
        self->Processor->Remove({&TStormHandler::Run, self});  // itself: never waits
    }
};

TEST(AsyncEvents, PostAndRemoveStormsFromEightThreads) {
    TWatchdog watchdog("post and remove storm", 60000ms);
    constexpr size_t Handlers = 16;
    // Held by pointer so that it can be destroyed before the handlers. Locals go in reverse order,
    // so at the end of the scope the handlers would go first, while the processor might still hold
    // pointers to them.
    auto processor = std::make_unique<TScAsyncEventProcessor>();
    // Each handler is allocated separately because its atomic member can be neither copied nor
    // moved, which a growing vector would need. Their addresses also stay fixed for the processor
    // and for Other.
    std::vector<std::unique_ptr<TStormHandler>> handlers;
    for (size_t i = 0; i < Handlers; ++i) {
        handlers.push_back(std::make_unique<TStormHandler>());
        handlers.back()->Processor = processor.get();
    }
    // Links the handlers into a ring, the last one pointing back to the first: 15 leads to (15 +
    // 1) % 16 = 0. It needs a second loop because each neighbour must exist first.
    for (size_t i = 0; i < Handlers; ++i) {
        handlers[i]->Other = handlers[(i + 1) % Handlers].get();
    }
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 2000; ++i) {
                TStormHandler* handler = handlers[random() % Handlers].get();
                if (random() % 2 == 0) {
                    processor->Post({&TStormHandler::Run, handler});
                } else {
                    processor->Remove({&TStormHandler::Run, handler});
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // On a loaded machine the processor's thread may not have been scheduled during the
    // storm, and the last operation may have been a remove: post once more and give it time
    // to run, so that the count shows handlers really ran rather than how busy the host was.
    const auto runsSoFar = [&] {
        int runs = 0;
        for (auto& handler : handlers) {
            runs += handler->Runs.load();
        }
        return runs;
    };
    // Nothing outside the processor removes handlers any more. Should a handler that is still
    // running remove this one, that run has already been counted, so the wait below ends either
    // way.
    processor->Post({&TStormHandler::Run, handlers[0].get()});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runsSoFar() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Handlers still queued are dropped; the running one ends first.
    processor.reset();
    // Summed after the processor is gone, so no handler can still be changing the counts.
    EXPECT_GT(runsSoFar(), 0);
}

TEST(AsyncEvents, DestroyedWithHandlersQueuedAndOneRunning) {
    const size_t before = test::BaselineThreadCount();
    TRecorder recorder;
    std::vector<TNumbered> handlers;
    for (int i = 0; i < 50; ++i) {
        handlers.push_back({&recorder, i});
    }
    // The flag and the recorder live outside the inner block because they are read after the
    // processor has been destroyed.
    TSlowFlag slow;
    {
        // Declared before the processor and so destroyed after it, which keeps the watchdog active
        // during the destructor being tested.
        TWatchdog watchdog("destroying a busy event processor", 5000ms);
        TScAsyncEventProcessor processor;
        processor.Post({&TSlowFlag::Run, &slow});
        for (auto& handler : handlers) {
            processor.Post({&TNumbered::Run, &handler});
        }
        ASSERT_TRUE(WaitUntil([&] { return slow.Started.load(); }));
    }
    // The destructor waited for the running handler, so Done is set. The fifty behind it were
    // dropped without being run, so Order is empty.
    EXPECT_TRUE(slow.Done.load());
    std::scoped_lock lock(recorder.Lock);
    EXPECT_TRUE(recorder.Order.empty());
    EXPECT_EQ(ThreadCountSettles(before), before);
}

TEST(AsyncEvents, AHandlerPostedFromAHandlerIsQueuedNotRunInside) {
    struct TNested {
        TScAsyncEventProcessor* Processor;
        std::atomic<int> Depth{0};
        std::atomic<int> MaxDepth{0};
        std::atomic<int> Runs{0};
        static void Run(void* data) {
            auto* self = static_cast<TNested*>(data);
            // Depth is raised on entry and lowered on exit, so a Post that ran its handler on the
            // spot would reach 2 here. The separate load and store of MaxDepth are enough because
            // handlers run one at a time.
            const int depth = ++self->Depth;
            self->MaxDepth.store(std::max(self->MaxDepth.load(), depth));
            // fetch_add returns the old value, so the runs that see 0 to 4 post again and the one
            // that sees 5 does not, which makes six runs. It also relies on a running handler not
            // counting as queued, or its own post would be ignored as a duplicate.
            if (self->Runs.fetch_add(1) < 5) {
                self->Processor->Post({&TNested::Run, self});
            }
            --self->Depth;
        }
    };
    TScAsyncEventProcessor processor;
    TNested nested{&processor};
    processor.Post({&TNested::Run, &nested});
    ASSERT_TRUE(WaitUntil([&] { return nested.Runs.load() == 6; }));
    EXPECT_EQ(nested.MaxDepth.load(), 1);
}

TEST(AsyncEvents, AHandlerExceptionIsKeptAndTheNextRuns) {
    TScAsyncEventProcessor processor;
    TRecorder recorder;
    TNumbered next{&recorder, 7};
    processor.Post({[](void*) { throw std::runtime_error("handler failed"); }, nullptr});
    processor.Post({&TNumbered::Run, &next});
    ASSERT_TRUE(WaitUntil([&] {
        std::scoped_lock lock(recorder.Lock);
        return recorder.Order.size() == 1;
    }));
    // The handlers run in posting order, so once the second has recorded its number the first has
    // already thrown. The error is still there after a later handler has succeeded.
    EXPECT_NE(processor.LastError(), nullptr);
}

// The steps before the start hold only if nothing else in this process has started the shared
// processor. Starting it twice is allowed, and the flag must be removed before it goes out of
// scope.
TEST(AsyncEvents, TheProcessWideProcessorMustBeStartedFirst) {
    TSlowFlag flag;
    RemoveAsyncEvent(&TSlowFlag::Run, &flag);  // nothing to remove from: no effect
    EXPECT_THROW(PostAsyncEvent(&TSlowFlag::Run, &flag), Exception);
    StartAsyncEventProcessor();
    StartAsyncEventProcessor();
    PostAsyncEvent(&TSlowFlag::Run, &flag);
    ASSERT_TRUE(WaitUntil([&] { return flag.Started.load(); }));
    RemoveAsyncEvent(&TSlowFlag::Run, &flag);
    EXPECT_TRUE(flag.Done.load());
}

}  // namespace
}  // namespace halvik
