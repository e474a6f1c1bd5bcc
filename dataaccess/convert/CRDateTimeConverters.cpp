// Converters whose source is a date or time kind: dtDate (32-bit day number, day 1 is
// 0001-01-01), dtTime (32-bit milliseconds since midnight), dtDateTime (a float of
// milliseconds: day number times 86400000 plus the time of day), dtSQLTimeStamp and
// dtSQLTimeStampOffset (the 16- and 20-byte records, Fractions in nanoseconds).
//
// Values that form no date or time are reported by status; no conversion raises for
// them.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRVariantBridge.h"

namespace halvik {

namespace {

// The local offset the C library gives for an instant, in seconds. localtime_r takes the
// C library's zone lock, so conversions read offsets from a table made with it once.
int64_t LibraryOffsetSeconds(int64_t utcSeconds) {
    const auto t = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

// The offsets of one zone setting (the TZ variable's text) from 1900 to 2200: each change
// with the instant it takes effect. Built once per setting, then only read.
struct TZoneTable {
    std::string Key;
    std::vector<std::pair<int64_t, int32_t>> Changes;  // (from this instant, offset in seconds)
};

constexpr int64_t ZoneTableFirst = -2208988800;  // 1900-01-01 00:00 UTC
constexpr int64_t ZoneTableEnd = 7258118400;     // 2200-01-01 00:00 UTC

std::unique_ptr<TZoneTable> BuildZoneTable(std::string key) {
    auto table = std::make_unique<TZoneTable>();
    table->Key = std::move(key);
    auto current = static_cast<int32_t>(LibraryOffsetSeconds(ZoneTableFirst));
    table->Changes.emplace_back(ZoneTableFirst, current);
    // A change between two noons is found by halving the day down to the second.
    for (int64_t at = ZoneTableFirst + 43200; at < ZoneTableEnd; at += 86400) {
        const auto offset = static_cast<int32_t>(LibraryOffsetSeconds(at));
        if (offset == current) {
            continue;
        }
        int64_t low = std::max(at - 86400, ZoneTableFirst);
        int64_t high = at;
        while (high - low > 1) {
            const int64_t middle = low + (high - low) / 2;
            (LibraryOffsetSeconds(middle) == current ? low : high) = middle;
        }
        current = static_cast<int32_t>(LibraryOffsetSeconds(high));
        table->Changes.emplace_back(high, current);
        if (current != offset) {
            // Two changes within one day: take the day's second change from its noon on.
            current = offset;
            table->Changes.emplace_back(at, current);
        }
    }
    return table;
}

std::mutex ZoneTablesLock;                               // guards ZoneTables (building only)
std::vector<std::unique_ptr<TZoneTable>> ZoneTables;     // every table built, kept to the end
std::atomic<const TZoneTable*> CurrentZoneTable{nullptr};

// The table of the zone setting in force (read at each call, so that a change of the TZ
// variable takes effect).
const TZoneTable& ZoneTableNow() {
    const char* tz = std::getenv("TZ");
    const std::string_view key = tz != nullptr ? std::string_view(tz) : std::string_view("\x01", 1);
    const TZoneTable* table = CurrentZoneTable.load(std::memory_order_acquire);
    if (table != nullptr && table->Key == key) {
        return *table;
    }
    std::scoped_lock lock(ZoneTablesLock);
    for (const auto& known : ZoneTables) {
        if (known->Key == key) {
            CurrentZoneTable.store(known.get(), std::memory_order_release);
            return *known;
        }
    }
    ZoneTables.push_back(BuildZoneTable(std::string(key)));
    CurrentZoneTable.store(ZoneTables.back().get(), std::memory_order_release);
    return *ZoneTables.back();
}

}  // namespace

int32_t LocalUTCOffsetMinutes() { return LocalUTCOffsetMinutesAt(std::time(nullptr)); }

int32_t LocalUTCOffsetMinutesAt(int64_t utcSeconds) {
    if (utcSeconds < ZoneTableFirst || utcSeconds >= ZoneTableEnd) {
        return static_cast<int32_t>(LibraryOffsetSeconds(utcSeconds) / 60);
    }
    const auto& changes = ZoneTableNow().Changes;
    const auto next = std::upper_bound(changes.begin(), changes.end(), utcSeconds,
                                       [](int64_t t, const std::pair<int64_t, int32_t>& c) { return t < c.first; });
    return (next - 1)->second / 60;
}

int32_t LocalUTCOffsetMinutesForLocal(int64_t localSeconds) {
    // The offset in force at a wall-clock time: the offset at that time read as UTC, then
    // at the instant that offset gives (twice, across a change of the offset).
    int32_t offset = LocalUTCOffsetMinutesAt(localSeconds);
    for (int step = 0; step < 2; ++step) {
        const int32_t next = LocalUTCOffsetMinutesAt(localSeconds - static_cast<int64_t>(offset) * 60);
        if (next == offset) {
            break;
        }
        offset = next;
    }
    return offset;
}

int32_t TimeZoneOffsetMinutes(int16_t zoneHour, int16_t zoneMinute) {
    // The hour carries the sign; with an hour of 0 the minute carries it.
    if (zoneHour > 0) {
        return zoneHour * 60 + std::abs(zoneMinute);
    }
    if (zoneHour < 0) {
        return zoneHour * 60 - std::abs(zoneMinute);
    }
    return zoneMinute;
}

void SplitTimeZoneOffset(int32_t minutes, int16_t& zoneHour, int16_t& zoneMinute) {
    zoneHour = static_cast<int16_t>(minutes / 60);
    zoneMinute = static_cast<int16_t>(zoneHour != 0 ? std::abs(minutes % 60) : minutes % 60);
}

namespace {

using namespace convert_detail;

constexpr bool IsDateTimeDest(uint16_t s, uint16_t d) {
    const bool common = IsTextCode(d) || IsLobTextCode(d) || d == dtBytes || d == dtVarBytes ||
                        d == dtExtVarBytes || d == dtByteArray || d == dtBlob;
    switch (s) {
        case dtDate:
        case dtTime:
            return common || d == dtDateTime || d == dtSQLTimeStamp || d == dtSQLTimeStampOffset || d == dtVariant;
        case dtDateTime:
            return common || d == dtDate || d == dtTime || d == dtSQLTimeStamp || d == dtSQLTimeStampOffset ||
                   d == dtVariant;
        case dtSQLTimeStamp:
            return common || d == dtDate || d == dtTime || d == dtDateTime || d == dtSQLTimeStampOffset;
        case dtSQLTimeStampOffset:
            return common || d == dtDate || d == dtTime || d == dtDateTime || d == dtSQLTimeStamp;
        default:
            return false;
    }
}

// A value as day number and milliseconds of the day.
struct TDayTime {
    int32_t Day = DateDelta;
    int32_t MSecs = 0;
};

TSQLTimeStamp FirstSixteenBytes(const TSQLTimeStampOffset& value) {
    TSQLTimeStamp part{};
    std::memcpy(&part, &value, sizeof part);
    return part;
}

TSQLTimeStamp ZeroTimeStamp() { return TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}; }

// The timestamp of a day number and milliseconds (milliseconds may run past a day).
std::optional<TSQLTimeStamp> TimeStampOf(int64_t day, int64_t msecs) {
    day += msecs / MSecsPerDay;
    msecs %= MSecsPerDay;
    if (day < 1 || day > 3652059) {  // 9999-12-31
        return std::nullopt;
    }
    const auto date = DateOfDayNumber(static_cast<int32_t>(day));
    TSQLTimeStamp ts{};
    ts.Year = date.Year;
    ts.Month = date.Month;
    ts.Day = date.Day;
    ts.Hour = static_cast<uint16_t>(msecs / 3600000);
    ts.Minute = static_cast<uint16_t>(msecs / 60000 % 60);
    ts.Second = static_cast<uint16_t>(msecs / 1000 % 60);
    ts.Fractions = static_cast<uint32_t>(msecs % 1000) * NanosecondsPerMillisecond;
    return ts;
}

// An accepted timestamp as day number and milliseconds; nothing when its fields form no
// date or time (a zero date with a time, a year above 9999, a fraction of a second or more).
std::optional<TDayTime> DayTimeOf(const TSQLTimeStamp& ts) {
    if (ts.Year == 0 && ts.Month == 0 && ts.Day == 0 && ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 &&
        ts.Fractions / NanosecondsPerMillisecond == 0) {
        return TDayTime{};
    }
    if (ts.Year < 1 || ts.Year > 9999 || ts.Month < 1 || ts.Month > 12 || ts.Day < 1 ||
        ts.Day > DaysInMonth(ts.Year, ts.Month) || ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 ||
        ts.Fractions >= 1000000000u) {
        return std::nullopt;
    }
    TDayTime r;
    r.Day = DateToDayNumber(ts.Year, ts.Month, ts.Day);
    r.MSecs = ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000 +
              static_cast<int32_t>(ts.Fractions / NanosecondsPerMillisecond);
    return r;
}

// Reads a dtDateTime source: status 14 (with the replaced parts) for negative parts or a
// float that holds no millisecond count.
TConvertStatus ReadDateTime(const void* source, TDayTime& out) {
    const double value = Load<double>(source);
    TConvertStatus status = csSuccess;
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18) {
        out = TDayTime{};
        return csInvalidDateTimeValue;
    }
    const auto c = static_cast<int64_t>(std::trunc(value));
    int64_t day = c / MSecsPerDay;
    int64_t ms = c - day * MSecsPerDay;
    if (day < 0) {
        day = DateDelta;
        status = csInvalidDateTimeValue;
    }
    if (ms < 0) {
        ms = 0;
        status = csInvalidDateTimeValue;
    }
    if (day > INT32_MAX) {
        day = DateDelta;
        status = csInvalidDateTimeValue;
    }
    out.Day = static_cast<int32_t>(day);
    out.MSecs = static_cast<int32_t>(ms);
    return status;
}

// The floating day count of a day number and milliseconds (time subtracted before
// 1899-12-30).
double FloatingDayCount(int32_t day, int32_t msecs) {
    const double fraction = static_cast<double>(msecs) / static_cast<double>(MSecsPerDay);
    const double days = static_cast<double>(day - DateDelta);
    return days < 0 ? days - fraction : days + fraction;
}

// Seconds since 1970-01-01 of a day number and milliseconds (read as UTC).
int64_t UnixSecondsOf(int64_t day, int64_t msecs) {
    constexpr int64_t UnixEpochDay = 719163;  // day number of 1970-01-01
    return (day - UnixEpochDay) * 86400 + (msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000);
}

// A zoned timestamp moved to the local zone, keeping its own Fractions.
std::optional<TSQLTimeStamp> MoveToLocal(const TSQLTimeStampOffset& source) {
    TSQLTimeStamp part = FirstSixteenBytes(source);
    TSQLTimeStamp reduced = part;
    reduced.Fractions = part.Fractions / NanosecondsPerMillisecond * NanosecondsPerMillisecond;
    const std::optional<TDayTime> dt = DayTimeOf(reduced);
    if (!dt) {
        return std::nullopt;
    }
    // The local offset in force at the value's own instant, not today's.
    const int32_t sourceOffset = TimeZoneOffsetMinutes(source.TimeZoneHour, source.TimeZoneMinute);
    const int64_t utcSeconds = UnixSecondsOf(dt->Day, dt->MSecs) - static_cast<int64_t>(sourceOffset) * 60;
    const int64_t shift = static_cast<int64_t>(LocalUTCOffsetMinutesAt(utcSeconds) - sourceOffset) * 60000;
    int64_t total = static_cast<int64_t>(dt->Day) * MSecsPerDay + dt->MSecs + shift;
    // Whole milliseconds of the moved value; the sub-millisecond part comes back below.
    total -= dt->MSecs % 1000;
    const int64_t day = total >= 0 ? total / MSecsPerDay : (total - MSecsPerDay + 1) / MSecsPerDay;
    std::optional<TSQLTimeStamp> moved = TimeStampOf(day, total - day * MSecsPerDay);
    if (!moved) {
        return std::nullopt;
    }
    moved->Fractions = part.Fractions;
    return moved;
}

TSQLTimeStampOffset WithLocalZone(const TSQLTimeStamp& ts) {
    TSQLTimeStampOffset r{};
    std::memcpy(&r, &ts, sizeof ts);
    // The offset in force at the value's own date and time; a value without a date (all
    // zero) takes today's.
    int32_t offset = 0;
    if (ts.Year == 0 && ts.Month == 0 && ts.Day == 0) {
        offset = LocalUTCOffsetMinutes();
    } else {
        const int64_t day = DateToDayNumber(ts.Year, ts.Month, ts.Day);
        offset = LocalUTCOffsetMinutesForLocal(
            UnixSecondsOf(day, ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000));
    }
    SplitTimeZoneOffset(offset, r.TimeZoneHour, r.TimeZoneMinute);
    return r;
}

// ---- between the kinds --------------------------------------------------------------------

// The day/time pair of a source for the dtDate, dtTime and dtDateTime destinations, with
// the status of its check (14 or 15) and the fallback parts in place.
template <uint16_t S>
TConvertStatus SourceDayTime(const TConvertInfo& ci, TDayTime& out) {
    if constexpr (S == dtDate) {
        out.Day = Load<int32_t>(ci.Source);
        out.MSecs = 0;
        if (out.Day <= 0) {
            out.Day = DateDelta;
            return csInvalidDateTimeValue;
        }
        return csSuccess;
    } else if constexpr (S == dtTime) {
        out.Day = DateDelta;
        out.MSecs = Load<int32_t>(ci.Source);
        if (out.MSecs < 0) {
            out.MSecs = 0;
            return csInvalidDateTimeValue;
        }
        return csSuccess;
    } else if constexpr (S == dtDateTime) {
        return ReadDateTime(ci.Source, out);
    } else {
        TSQLTimeStamp ts{};
        if constexpr (S == dtSQLTimeStamp) {
            ts = Load<TSQLTimeStamp>(ci.Source);
            TSQLTimeStamp copy = ts;
            if (ValidateSQLTimeStamp(copy) != csSuccess) {
                out = TDayTime{};
                return csInvalidSQLTimeStampValue;
            }
        } else {
            const std::optional<TSQLTimeStamp> moved = MoveToLocal(Load<TSQLTimeStampOffset>(ci.Source));
            if (!moved) {
                out = TDayTime{};
                return csInvalidSQLTimeStampValue;
            }
            ts = *moved;
            TSQLTimeStamp copy = ts;
            if (ValidateSQLTimeStamp(copy) != csSuccess) {
                out = TDayTime{};
                return csInvalidSQLTimeStampValue;
            }
        }
        ts.Fractions = ts.Fractions / NanosecondsPerMillisecond * NanosecondsPerMillisecond;
        const std::optional<TDayTime> dt = DayTimeOf(ts);
        if (!dt) {
            out = TDayTime{};
            return csInvalidSQLTimeStampValue;
        }
        out = *dt;
        return csSuccess;
    }
}

template <uint16_t S, uint16_t D>
TConvertStatus ToDateOrTime(TConvertInfo& ci) {
    TDayTime dt;
    TConvertStatus status = SourceDayTime<S>(ci, dt);
    if constexpr (D == dtDate) {
        if (status == csSuccess && dt.MSecs != 0) {
            status = csDataTruncated;
        }
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store<int32_t>(ci.Dest, dt.Day);
        }
    } else if constexpr (D == dtTime) {
        if (status == csSuccess && dt.Day != 0 && dt.Day != DateDelta) {
            status = csDataTruncated;
        }
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store<int32_t>(ci.Dest, dt.MSecs);
        }
    } else {
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(dt.Day) * MSecsPerDay + dt.MSecs));
        }
    }
    return status;
}

template <uint16_t S, uint16_t D>
TConvertStatus ToTimeStamp(TConvertInfo& ci) {
    TSQLTimeStamp ts{};
    TConvertStatus status = csSuccess;
    if constexpr (S == dtSQLTimeStamp) {
        ts = Load<TSQLTimeStamp>(ci.Source);
        status = ValidateSQLTimeStamp(ts);
    } else if constexpr (S == dtSQLTimeStampOffset) {
        TSQLTimeStampOffset source = Load<TSQLTimeStampOffset>(ci.Source);
        TSQLTimeStamp part = FirstSixteenBytes(source);
        status = ValidateSQLTimeStamp(part);
        const int16_t minute = source.TimeZoneMinute;
        const bool minuteValid = source.TimeZoneHour == 0 ? (minute >= -59 && minute <= 59) : (minute >= 0 && minute <= 59);
        if (status == csSuccess && !minuteValid) {
            source.TimeZoneMinute = 0;
            status = csInvalidSQLTimeStampValue;
        }
        if (status != csSuccess && !ci.IgnoreConvertErrors) {
            return status;
        }
        std::memcpy(&source, &part, sizeof part);
        const std::optional<TSQLTimeStamp> moved = MoveToLocal(source);
        if (!moved) {
            return csInvalidSQLTimeStampValue;
        }
        ts = *moved;
    } else {
        TDayTime dt;
        status = SourceDayTime<S>(ci, dt);
        std::optional<TSQLTimeStamp> made = TimeStampOf(dt.Day, dt.MSecs);
        if (!made || (dt.Day == 0 && S == dtDateTime)) {
            // Day 0 of a dtDateTime lies before 0001-01-01: it forms no timestamp.
            if (status == csSuccess) {
                status = csInvalidDateTimeValue;
            }
            if (!ci.IgnoreConvertErrors) {
                return status;
            }
            made = ZeroTimeStamp();
        }
        ts = *made;
    }
    if (status != csSuccess && !ci.IgnoreConvertErrors) {
        return status;
    }
    if constexpr (D == dtSQLTimeStamp) {
        Store(ci.Dest, ts);
    } else {
        Store(ci.Dest, WithLocalZone(ts));
    }
    return status;
}

// ---- text ------------------------------------------------------------------------------------

TFormatDateTime FormatValueOf(int32_t day, int32_t msecs) {
    TFormatDateTime v;
    const auto date = DateOfDayNumber(day);
    v.Year = date.Year;
    v.Month = date.Month;
    v.Day = date.Day;
    v.Hour = msecs / 3600000;
    v.Minute = msecs / 60000 % 60;
    v.Second = msecs / 1000 % 60;
    v.MilliSecond = msecs % 1000;
    return v;
}

std::string ZoneText(int16_t zoneHour, int16_t zoneMinute) {
    const int32_t offset = TimeZoneOffsetMinutes(zoneHour, zoneMinute);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, " %c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    return buffer;
}

template <uint16_t S>
TConvertStatus BuildText(const TConvertInfo& ci, std::string& text) {
    const TFormatSettings& settings = SettingsOf(ci.FormatSettings);
    const std::string format = ci.Format.empty() ? std::string() : ShortenDateTimeFormat(ci.Format, ci.DestLen);
    const TFormatSettings& formatSettings = format.empty() ? settings : DefaultFormatSettings();
    if constexpr (S == dtDate) {
        const int32_t day = Load<int32_t>(ci.Source);
        if (day <= 0 || day > 3652059) {
            return csInvalidDateTimeValue;
        }
        text = FormatDateTimeText(format.empty() ? std::string_view(settings.ShortDateFormat) : format,
                                  FormatValueOf(day, 0), formatSettings);
    } else if constexpr (S == dtTime) {
        const int32_t msecs = Load<int32_t>(ci.Source);
        if (msecs < 0) {
            return csInvalidDateTimeValue;
        }
        TFormatDateTime v = FormatValueOf(DateDelta + msecs / static_cast<int32_t>(MSecsPerDay),
                                          msecs % static_cast<int32_t>(MSecsPerDay));
        text = FormatDateTimeText(format.empty() ? std::string_view(settings.LongTimeFormat) : format, v,
                                  formatSettings);
    } else if constexpr (S == dtDateTime) {
        TDayTime dt;
        if (ReadDateTime(ci.Source, dt) != csSuccess || dt.Day <= 0 || dt.Day > 3652059) {
            return csInvalidDateTimeValue;
        }
        TFormatDateTime v = FormatValueOf(dt.Day, dt.MSecs);
        v.Fractions = static_cast<uint32_t>(v.MilliSecond) * 1000000u;
        v.UseFractions = true;
        text = DateTimeValueText(v, std::min(ci.SourceScale, 3), format, format.empty() ? settings : formatSettings);
    } else {
        const TSQLTimeStamp ts = Load<TSQLTimeStamp>(ci.Source);
        text = SQLTimeStampToText(ts, std::min(ci.SourceScale, 9), format, settings);
        if constexpr (S == dtSQLTimeStampOffset) {
            const auto zoned = Load<TSQLTimeStampOffset>(ci.Source);
            text += ZoneText(zoned.TimeZoneHour, zoned.TimeZoneMinute);
        }
    }
    return csSuccess;
}

template <uint16_t S, uint16_t D>
TConvertStatus ToText(TConvertInfo& ci) {
    if constexpr (S == dtSQLTimeStamp && IsTextCode(D)) {
        // The common case, without a format: written in place, nothing allocated.
        if (ci.Format.empty()) {
            const TSQLTimeStamp ts = Load<TSQLTimeStamp>(ci.Source);
            TFormatDateTime v;
            v.Year = ts.Year;
            v.Month = ts.Month;
            v.Day = ts.Day;
            v.Hour = ts.Hour;
            v.Minute = ts.Minute;
            v.Second = ts.Second;
            v.Fractions = ts.Fractions;
            char b[DateTimeCharsCapacity];
            if (const size_t n = DefaultDateTimeChars(v, std::min(ci.SourceScale, 9), SettingsOf(ci.FormatSettings), b)) {
                return DeliverNumberText<D>(ci, std::string_view(b, n));
            }
        }
    }
    std::string text;
    const TConvertStatus status = BuildText<S>(ci, text);
    TConvertStatus copy = csSuccess;
    if constexpr (IsTextCode(D)) {
        copy = DeliverNumberText<D>(ci, text);
    } else {
        copy = DeliverLobText(ci, D, text);
    }
    return status != csSuccess ? status : copy;
}

template <uint16_t S, uint16_t D>
TConvertStatus DateTimeConvert(TConvertInfo& ci) {
    if constexpr (D == dtDate || D == dtTime || D == dtDateTime) {
        if constexpr ((S == dtDate || S == dtTime) && D == dtDateTime) {
            TDayTime dt;
            const TConvertStatus status = SourceDayTime<S>(ci, dt);
            if (status == csSuccess || ci.IgnoreConvertErrors) {
                Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(dt.Day) * MSecsPerDay + dt.MSecs));
            }
            return status;
        } else {
            return ToDateOrTime<S, D>(ci);
        }
    } else if constexpr (D == dtSQLTimeStamp || D == dtSQLTimeStampOffset) {
        return ToTimeStamp<S, D>(ci);
    } else if constexpr (IsTextCode(D) || IsLobTextCode(D)) {
        return ToText<S, D>(ci);
    } else if constexpr (D == dtVariant) {
        TDayTime dt;
        const TConvertStatus status = SourceDayTime<S>(ci, dt);
        if (S == dtDate || S == dtTime || dt.Day == 0) {
            // Values before 0001-01-01 or negative times form no date: nothing is stored.
            if (status != csSuccess || dt.Day == 0) {
                return csInvalidDateTimeValue;
            }
        }
        if (status != csSuccess && !ci.IgnoreConvertErrors) {
            return status;
        }
        const TConvertStatus put = PutVariantDate(ci, FloatingDayCount(dt.Day, dt.MSecs));
        return status != csSuccess ? status : put;
    } else {
        constexpr int32_t width = (S == dtDate || S == dtTime) ? 4 : S == dtDateTime ? 8 : S == dtSQLTimeStamp ? 16 : 20;
        return DeliverValueBytes<D>(ci, ci.Source, width);
    }
}

struct TDateTimeFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsDateTimeDest(S, D)) {
            return &DateTimeConvert<S, D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

TConvertProcedure FindDateTimeSourceConverter(uint16_t sourceType, uint16_t destType) {
    return FindRowConverter<TDateTimeFamily, dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset>(sourceType, destType);
}

}  // namespace halvik
