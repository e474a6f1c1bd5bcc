// The driver library of the thread stress's paused run (tests/integration/stress.cmake): the
// driver itself, with a pause of 50 ms at every stop of a call's read (the stop hook, see
// SetStopHook). The stopped call is held where a preempted thread would be, while the background
// reader may bring the rest of its answer: whatever arrives meanwhile, only the connection's
// conversation reads that answer on. Built for the tests only, never installed.

#include <chrono>
#include <thread>

#include "tds/TdsReader.h"

namespace halvik::test {
namespace {

void PauseAtStop(TStopPoint point, const TTDSReadMemoryStream&) {
    if (point == TStopPoint::spStopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

__attribute__((constructor)) void InstallPauseAtStop() {
    SetStopHook(&PauseAtStop);
}

}  // namespace
}  // namespace halvik::test
