// The interval thread, the event processor and the worker run on 4 MiB stacks, whatever the
// host made the default stack of its own threads.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/Thread.h"
#include "dataaccess/background/CRThread.h"
#include "net/ScThreads.h"
#include "tests/background/BackgroundTestSupport.h"
#include "tests/support/ThreadStack.h"

namespace halvik {
namespace {

using test::OwnStackSize;
using test::WaitUntil;

void ProbeInterval(void* data, void*) {
    static_cast<std::atomic<size_t>*>(data)->store(OwnStackSize());
}

void ProbeEvent(void* data) {
    static_cast<std::atomic<size_t>*>(data)->store(OwnStackSize());
}

class TProbeWrapper : public TCRThreadWrapper {
public:
    std::atomic<size_t> Seen{0};

protected:
    void DoExecute(TScCancellationToken&) override { Seen.store(OwnStackSize()); }
};

// Exits with 0 when every thread saw a 4 MiB stack. Runs in a fresh process: the C library
// may hand a new thread the larger cached stack of a thread an earlier test ended.
[[noreturn]] void CheckBackgroundStacks() {
    // The host's own threads get 1 MiB by default from here on.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1024} * 1024);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);

    std::atomic<size_t> interval{0};
    {
        TScIntervalProcessor timer;
        timer.SetInterval(1);
        timer.SetOnInterval({&ProbeInterval, &interval});
        WaitUntil([&] { return interval.load() != 0; });
    }
    std::atomic<size_t> handler{0};
    {
        TScAsyncEventProcessor processor;
        processor.Post({&ProbeEvent, &handler});
        WaitUntil([&] { return handler.load() != 0; });
    }
    size_t worker = 0;
    {
        auto* wrapper = new TProbeWrapper;  // freed through Free, as the wrapper requires
        wrapper->Start();
        WaitUntil([&] { return wrapper->State() == TCRThreadState::tsFinished; });
        worker = wrapper->Seen.load();
        wrapper->Free();
    }
    int failures = 0;
    const struct {
        const char* Name;
        size_t Seen;
    } rows[] = {{"interval thread", interval.load()}, {"event processor", handler.load()}, {"worker", worker}};
    for (const auto& row : rows) {
        if (row.Seen != TThread::DefaultStackSize) {
            std::fprintf(stderr, "%s: stack of %zu bytes\n", row.Name, row.Seen);
            ++failures;
        }
    }
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

using BackgroundStackDeathTest = ::testing::Test;

TEST_F(BackgroundStackDeathTest, BackgroundThreadsRunOnFourMiBStacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads before
    EXPECT_EXIT(CheckBackgroundStacks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvik
