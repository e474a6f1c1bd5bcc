// A loadable library built from the background modules, for the unload test: Start runs
// every kind of background thread; unloading the library must end them all.

#include <chrono>
#include <memory>
#include <thread>

#include "dataaccess/CRThread.h"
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
    std::unique_ptr<halvik::TScIntervalProcessor> SelfFreeing = std::make_unique<halvik::TScIntervalProcessor>();
    halvik::TCRThreadWrapperPtr<TBlockedWork> Worker{new TBlockedWork()};
    halvik::TScPipe Pipe;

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
    static_cast<std::unique_ptr<halvik::TScIntervalProcessor>*>(data)->reset();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void HalvikBackgroundStart() {
    TModuleState& state = State();
    state.Timer->SetInterval(1);
    state.Timer->SetOnInterval({&Tick, nullptr});
    state.SelfFreeing->SetInterval(1);
    state.SelfFreeing->SetOnInterval({&FreeSelf, &state.SelfFreeing});
    state.Worker->Start();
    halvik::StartAsyncEventProcessor();
    static int handlers[8];
    for (int& handler : handlers) {
        halvik::PostAsyncEvent(&Sleepy, &handler);
    }
    halvik::TScMemoryRef memory = state.Pipe.GetMemory(100);
    state.Pipe.Advance(memory.Count > 0 ? 1 : 0);
    state.Pipe.Flush(-1, nullptr);
    std::this_thread::sleep_for(3ms);
}
