#pragma once

// The secure stack's UTC clock. Certificate validity (and revocation-list freshness, and
// one-time codes) compare against it. Tests fix it at a moment so that verdicts do not
// drift with the calendar; nothing else sets it.

#include <cstdint>
#include <optional>

#include "base/RunTimeValues.h"

namespace halvik {

// Seconds since 1970-01-01 00:00 UTC: the fixed test time when one is set, else the
// system clock.
int64_t ScGetUTCUnixTime() noexcept;
// The same as a date-time (days since 1899-12-30, UTC).
TDateTime ScGetUTCNow() noexcept;
// A Unix time as a date-time, and back (whole seconds, rounded).
TDateTime ScUnixToDateTime(int64_t unixTime) noexcept;
int64_t ScDateTimeToUnix(TDateTime value) noexcept;

// Test seam: fixes the clock at unixTime, or gives it back to the system with nullopt.
// Process-wide; tests that set it restore it (TScFixedClock).
void ScSetFixedUTCTime(std::optional<int64_t> unixTime) noexcept;

// Fixes the clock for a scope.
class TScFixedClock {
public:
    explicit TScFixedClock(int64_t unixTime) { ScSetFixedUTCTime(unixTime); }
    ~TScFixedClock() { ScSetFixedUTCTime(std::nullopt); }
    TScFixedClock(const TScFixedClock&) = delete;
    TScFixedClock& operator=(const TScFixedClock&) = delete;
};

}  // namespace halvik
