#pragma once

// TCRIntervalProcessor: the data-access core's owner of an interval thread (net/ScThreads.h),
// which calls OnTimer every Interval ms on a thread of its own while Enabled. The worker-thread
// wrapper (dataaccess/background/CRThread.h) runs its event processing on one.
//
// Threads: any thread may set the properties. Destruction waits for a callback in flight,
// except from inside that callback: then the thread ends when the callback returns.

#include <cstdint>
#include <exception>

#include "net/ScThreads.h"

namespace halvik {

class TCRIntervalProcessor {
public:
    // The callback: a routine and its object; the sender is this processor.
    using TTimerProc = TScIntervalProc;

    TCRIntervalProcessor() : FThread(this) {}

    void SetEnabled(bool enabled) { FThread.SetEnabled(enabled); }
    bool Enabled() const { return FThread.Enabled(); }
    void SetInterval(uint32_t intervalMs) { FThread.SetInterval(intervalMs); }
    uint32_t Interval() const { return FThread.Interval(); }
    // Stored when the routine or the object differs from the current pair.
    void SetOnTimer(TTimerProc proc, void* data) { FThread.SetHandler({proc, data}); }
    // The exception that ended the timer's loop, if any.
    std::exception_ptr Error() const { return FThread.Error(); }
    bool InTimerThread() const noexcept { return FThread.InIntervalThread(); }
    uint64_t CallCount() const { return FThread.CallCount(); }

private:
    TScIntervalThread FThread;
};

}  // namespace halvik
