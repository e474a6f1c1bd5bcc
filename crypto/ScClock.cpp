/*
 * Reads UTC time from a process-wide atomic override or else the system clock, and converts Unix
 * seconds to and from date-times.
 */
#include "crypto/ScClock.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "base/CRFunctions.h"

namespace halvik {

namespace {

constexpr int64_t NoFixedTime = std::numeric_limits<int64_t>::min();
constexpr double UnixEpochDays = 25569.0;  // 1970-01-01 as a date-time
constexpr double SecondsPerDay = 86400.0;

std::atomic<int64_t> FixedTime{NoFixedTime};

}  // namespace

int64_t ScGetUTCUnixTime() noexcept {
    // A single load, so the value tested is the value returned even if another thread stores
    // meanwhile.
    const int64_t fixed = FixedTime.load(std::memory_order_acquire);
    return fixed != NoFixedTime ? fixed : GetUTCUnixTime();
}

TDateTime ScGetUTCNow() noexcept {
    return ScUnixToDateTime(ScGetUTCUnixTime());
}

TDateTime ScUnixToDateTime(int64_t unixTime) noexcept {
    return UnixEpochDays + static_cast<double>(unixTime) / SecondsPerDay;
}

int64_t ScDateTimeToUnix(TDateTime value) noexcept {
    // Rounds because day fractions are inexact doubles; truncation could lose a second.
    return static_cast<int64_t>(std::llround((value - UnixEpochDays) * SecondsPerDay));
}

void ScSetFixedUTCTime(std::optional<int64_t> unixTime) noexcept {
    // Passing the smallest int64 acts like nullopt.
    FixedTime.store(unixTime ? *unixTime : NoFixedTime, std::memory_order_release);
}

}  // namespace halvik
