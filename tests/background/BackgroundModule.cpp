// A loadable library built from the background modules, for the unload test: Start runs
// every kind of background thread; unloading the library must end them all.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dataaccess/background/CRThread.h"
#include "net/ScPipe.h"
#include "net/ScThreads.h"

namespace {

using namespace std::chrono_literals;

class TBlockedWork : public halvik::TCRThreadWrapper {
protected:
    void DoExecute(halvik::TScCancellationToken& token) override { token.WaitOrCancel(-1); }
};

// What a library user would hold in static objects: freed when the library is unloaded.
struct TModuleState {
    std::unique_ptr<halvik::TScIntervalProcessor> Timer = std::make_unique<halvik::TScIntervalProcessor>();
    std::unique_ptr<halvik::TScIntervalProcessor> SelfFreeing =
        std::make_unique<halvik::TScIntervalProcessor>();
    halvik::TCRThreadWrapperPtr<TBlockedWork> Worker{new TBlockedWork()};
    halvik::TScPipe Pipe;
    std::atomic<bool> SelfFreed{false};

    ~TModuleState() { Worker.reset(); }
};

TModuleState& State() {
    static TModuleState state;
    return state;
}

void Sleepy(void*) {
    std::this_thread::sleep_for(2ms);
}

void Tick(void*, void*) {}

void FreeSelf(void* data, void*) {
    auto* state = static_cast<TModuleState*>(data);
    state->SelfFreeing.reset();  // the processor freed from its own callback
    state->SelfFreed.store(true);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void HalvikBackgroundStart() {
    TModuleState& state = State();
    state.Timer->SetInterval(1);
    state.Timer->SetOnInterval({&Tick, nullptr});
    state.SelfFreeing->SetInterval(1);
    state.SelfFreeing->SetOnInterval({&FreeSelf, &state});
    state.Worker->Start();
    halvik::StartAsyncEventProcessor();
    static int handlers[8];
    for (int& handler : handlers) {
        halvik::PostAsyncEvent(&Sleepy, &handler);
    }
    halvik::TScMemoryRef memory = state.Pipe.GetMemory(100);
    state.Pipe.Advance(memory.Count > 0 ? 1 : 0);
    state.Pipe.Flush(-1, nullptr);
    // The self-freeing timer is gone before we return, so that unloading does not race it;
    // its thread may still be ending, which is what unloading must wait for.
    for (int i = 0; i < 2000 && !state.SelfFreed.load(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
}
