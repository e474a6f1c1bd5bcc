#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/Thread.h"
#include "tests/support/ThreadStack.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;

using test::OwnStackSize;

// Waits up to a deadline for a flag another thread sets.
bool WaitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Under a host's small default stack, starts each stack size in turn and exits with 0 when
// every thread saw what it asked for.
// Runs in a fresh process: the C library hands a new thread a cached stack of an ended thread
// when it is large enough (up to four times the size asked for), so stacks left by earlier
// tests would blur the figures. The sizes go up for the same reason; the tiny one comes last.
[[noreturn]] void CheckStackSizes() {
    struct TCase {
        const char* Name;
        std::optional<size_t> Requested;  // none: the default
        size_t Expected;
        bool Exact;  // else at least Expected (a sanitizer may raise a tiny stack)
    };
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    const TCase cases[] = {
        {"1 MiB", size_t{1024} * 1024, size_t{1024} * 1024, true},
        {"default", std::nullopt, size_t{4} * 1024 * 1024, true},
        {"16 MiB", size_t{16} * 1024 * 1024, size_t{16} * 1024 * 1024, true},
        {"below the minimum", 1, minimum, false},
    };
    int failures = 0;
    auto check = [&failures](const char* name, size_t seen, size_t expected, bool exact = true) {
        if (exact ? seen != expected : seen < expected) {
            std::fprintf(stderr, "%s: stack of %zu bytes, expected %zu\n", name, seen, expected);
            ++failures;
        }
    };
    // The host makes its threads' default stack small: std::thread follows it, ours do not.
    // (ThreadSanitizer fails to start a std::thread under a default below 1 MiB.)
    const size_t hostDefault = size_t{1024} * 1024;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, hostDefault);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    size_t hostSeen = 0;
    std::thread([&hostSeen] { hostSeen = OwnStackSize(); }).join();
    check("std::thread under the host's default", hostSeen, hostDefault);

    for (const auto& c : cases) {
        size_t seen = 0;
        auto probe = [&seen] { seen = OwnStackSize(); };
        TThread thread = c.Requested ? TThread(TThreadStack{*c.Requested}, probe) : TThread(probe);
        thread.join();
        check(c.Name, seen, c.Expected, c.Exact);
        if (!c.Requested) {
            TJThread([&seen](std::stop_token) { seen = OwnStackSize(); }).join();
            check("stop-token thread", seen, c.Expected);
        }
    }

    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

using ThreadDeathTest = ::testing::Test;

TEST_F(ThreadDeathTest, StartsWithTheStackItIsGiven) {
    EXPECT_EQ(TThread::DefaultStackSize, size_t{4} * 1024 * 1024);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads before
    EXPECT_EXIT(CheckStackSizes(), ::testing::ExitedWithCode(0), "");
}

TEST(Thread, JoinDetachAndIdFollowStdThread) {
    TThread empty;
    EXPECT_FALSE(empty.joinable());
    EXPECT_EQ(empty.get_id(), TThread::id());
    EXPECT_THROW(empty.join(), std::system_error);
    EXPECT_THROW(empty.detach(), std::system_error);

    std::atomic<bool> go{false};
    std::thread::id inside;
    TThread thread([&] {
        inside = std::this_thread::get_id();
        while (!go.load()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(thread.joinable());
    const TThread::id outside = thread.get_id();
    EXPECT_NE(outside, std::this_thread::get_id());
    go = true;
    thread.join();
    EXPECT_EQ(inside, outside);
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(thread.get_id(), TThread::id());
    EXPECT_THROW(thread.join(), std::system_error);

    // A detached thread goes on and ends by itself.
    auto done = std::make_shared<std::atomic<bool>>(false);
    TThread detached([done] { done->store(true); });
    detached.detach();
    EXPECT_FALSE(detached.joinable());
    EXPECT_TRUE(WaitFor(*done));
}

TEST(Thread, JoiningItselfIsRefused) {
    std::atomic<bool> refused{false};
    std::atomic<bool> started{false};
    TThread thread;
    TThread* self = &thread;
    thread = TThread([&] {
        while (!started.load()) {
            std::this_thread::sleep_for(1ms);
        }
        try {
            self->join();
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    started = true;
    thread.join();
    EXPECT_TRUE(refused.load());
}

TEST(Thread, MovesCarryTheThreadAndItsArguments) {
    auto value = std::make_unique<int>(42);
    std::atomic<int> seen{0};
    TThread first([&seen](std::unique_ptr<int> v, int add) { seen = *v + add; }, std::move(value), 8);
    const TThread::id id = first.get_id();

    TThread second(std::move(first));
    EXPECT_FALSE(first.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(second.get_id(), id);

    TThread third;
    third = std::move(second);
    EXPECT_FALSE(second.joinable());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(third.get_id(), id);
    third.join();
    EXPECT_EQ(seen.load(), 50);
}

TEST(Thread, StopTokenThreadStopsAndJoinsWhenFreedOrReplaced) {
    std::atomic<int> stopped{0};
    auto waitForStop = [&stopped](std::stop_token token) {
        while (!token.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        ++stopped;
    };
    {
        TJThread thread(waitForStop);
        EXPECT_TRUE(thread.joinable());
    }  // would hang without the stop request
    EXPECT_EQ(stopped.load(), 1);

    TJThread thread(waitForStop);
    thread = TJThread(waitForStop);  // the first is stopped and joined before it is replaced
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_TRUE(thread.request_stop());
    thread.join();
    EXPECT_EQ(stopped.load(), 3);

    // A callable without a token runs as it is.
    std::atomic<bool> ran{false};
    TJThread plain([&ran] { ran = true; });
    plain.join();
    EXPECT_TRUE(ran.load());
}

TEST_F(ThreadDeathTest, EscapingExceptionOrLostThreadTerminates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // As std::thread: the process ends rather than a failure going unseen.
    EXPECT_DEATH(
        {
            TThread thread([] { throw std::runtime_error("escaped"); });
            thread.join();
        },
        "");
    EXPECT_DEATH(
        {
            TThread thread([] { std::this_thread::sleep_for(100ms); });
        },
        "");
    EXPECT_DEATH(
        {
            TThread thread([] { std::this_thread::sleep_for(100ms); });
            thread = TThread([] {});
        },
        "");
}

}  // namespace
}  // namespace halvik
