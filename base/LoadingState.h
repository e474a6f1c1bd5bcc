#pragma once

// The loading state of a component whose settings are applied as a whole (read from a saved
// configuration): BeginLoading, the setters, then Loaded. A Connected := True met while
// loading is only recorded; a False is carried out as usual and leaves the record (setters
// that disconnect first, such as a new key storage or client, must not undo it). Loaded ends
// the loading and reports whether a connect was recorded, clearing the record in every case.
// One thread applies the settings; others (a Disconnect from any thread) may look meanwhile.

#include <atomic>

namespace halvik {

class TLoadingState {
public:
    void Begin() noexcept { FLoading.store(true); }
    bool IsLoading() const noexcept { return FLoading.load(); }
    // A Connected := True was recorded while loading and Loaded has not run yet.
    bool ConnectPending() const noexcept { return FConnectPending.load(); }

    // Connected := value: true when loading takes it over (a True, recorded), false when the
    // caller carries it out.
    bool Record(bool value) noexcept {
        if (!value || !FLoading.load()) {
            return false;
        }
        FConnectPending.store(true);
        return true;
    }
    // Ends the loading: whether a connect was recorded (the record is cleared).
    bool End() noexcept {
        FLoading.store(false);
        return FConnectPending.exchange(false);
    }

private:
    std::atomic<bool> FLoading{false};
    std::atomic<bool> FConnectPending{false};
};

}  // namespace halvik
