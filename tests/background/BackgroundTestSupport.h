#pragma once

// Helpers of the background tests: the process's thread count and a watchdog that fails the
// test (by aborting) when a step hangs.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace halvik::test {

inline size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The thread count to come back to: taken after a first thread has come and gone, since a
// sanitizer's runtime starts a helper thread of its own with the process's first thread.
inline size_t BaselineThreadCount() {
    std::thread([] {}).join();
    return ThreadCount();
}

// Waits until the thread count is back to `expected`, for at most two seconds (a thread that
// has been joined may still be listed for a moment).
inline size_t ThreadCountSettles(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t now = ThreadCount();
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = ThreadCount();
    }
    return now;
}

// Polls done every millisecond until it holds (true) or the limit passes (false).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Aborts the process with a message when not disarmed within the limit: a hang becomes a
// failure the test log names.
class TWatchdog {
public:
    TWatchdog(const char* what, std::chrono::milliseconds limit) : FWhat(what) {
        FThread = std::thread([this, limit] {
            std::unique_lock lock(FLock);
            if (!FDone.wait_for(lock, limit, [&] { return FDisarmed; })) {
                std::fprintf(stderr, "watchdog: %s hung for more than %lld ms\n", FWhat,
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        });
    }
    ~TWatchdog() {
        {
            std::scoped_lock lock(FLock);
            FDisarmed = true;
        }
        FDone.notify_all();
        FThread.join();
    }
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

private:
    const char* FWhat;
    std::mutex FLock;
    std::condition_variable FDone;
    bool FDisarmed = false;
    std::thread FThread;
};

}  // namespace halvik::test
