/*
 * Turns the raw bytes of money, numeric and date-time values into plain numbers, DB_NUMERIC, TBcd,
 * TDateTime or TSQLTimeStamp. DecodeMoney and DecodeNumeric do the parsing for their families, and
 * the variants convert their result. Dates pass through a day count in which 0 is 1899-12-30;
 * DecodeDateTime adds the time as a fraction of a day, while DecodeTimeStamp has CivilFromDays
 * split the count into year, month and day. The functions share no state, and a size that does not
 * fit the type raises an exception.
 */
#include "tds/TdsValues.h"

#include <cmath>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "net/CRVio.h"
#include "tds/TdsConsts.h"

namespace halvik {

namespace {

const char* const SWrongCurrencySize = "Packet reading error: Wrong Currency size %d";
const char* const SWrongDateTimeSize = "Packet reading error: Wrong TDS_DATETIMNTYPE size %d";
const char* const SDateTimeType = "Packet reading error: DateTime type %d";
const char* const SBrokenNumeric = "Broken packet, numeric value of %d bytes with precision %d and scale %d";

constexpr int64_t MsPerDay = 86400000;
constexpr int64_t UsPerDay = 86400000000LL;

// Being noreturn, it may stand at the end of DecodeMoney without a return, and in the switches
// below no case runs on into the next.
[[noreturn]] void WrongSize(const char* format, size_t size) {
    throw Exception(VioFormat(format, static_cast<int>(size)));
}

// Milliseconds of 1/300-second ticks, rounded to the nearest (299 ticks are .997 s, as the
// server shows them; truncating would give .996).
int64_t TicksToMsRounded(int64_t ticks) {
    // A tick is 10/3 ms, written as 20/6 so that adding 3, half the divisor, rounds the integer
    // division: 1 tick gives 23 / 6 = 3 and 2 ticks give 43 / 6 = 7.
    return (ticks * 20 + 3) / 6;
}

// Day number and time of day (milliseconds) as a date-time number: the time is subtracted for
// days before 1899-12-30.
TDateTime Combine(int64_t days, int64_t ms) {
    const double time = static_cast<double>(ms) / MsPerDay;
    // The fraction keeps its size on both sides of zero: 06:00 on day 1 is 1.25, and 06:00 on day
    // -1 is -1.25, not -0.75.
    return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}

// Expects 0 <= ms < MsPerDay, as the hour is not wrapped. Fractions counts billionths of a second:
// 997 ms become 997000000.
void SetTimeOfDayMs(TSQLTimeStamp& ts, int64_t ms) {
    ts.Hour = static_cast<uint16_t>(ms / 3600000);
    ts.Minute = static_cast<uint16_t>(ms / 60000 % 60);
    ts.Second = static_cast<uint16_t>(ms / 1000 % 60);
    ts.Fractions = static_cast<uint32_t>(ms % 1000 * 1000000);
}

void SetTimeOfDayUs(TSQLTimeStamp& ts, int64_t us) {
    ts.Hour = static_cast<uint16_t>(us / 3600000000LL);
    ts.Minute = static_cast<uint16_t>(us / 60000000 % 60);
    ts.Second = static_cast<uint16_t>(us / 1000000 % 60);
    ts.Fractions = static_cast<uint32_t>(us % 1000000 * 1000);
}

// A BIGDATETIME/BIGTIME value: unsigned microseconds since 0000-01-01 (or since midnight).
uint64_t LoadMicroseconds(std::span<const uint8_t> data) {
    if (data.size() != 8) {
        WrongSize(SWrongDateTimeSize, data.size());
    }
    return LoadLE64(data.data());
}

}  // namespace

// Years are counted from March, so a leap day falls at the end of its year and the month lengths
// follow one formula. Day 0 gives z = 693899, era 4, yoe 299 and doy 304; mp is then 9, which is
// December, and the result is 1899-12-30.
void CivilFromDays(int64_t days, uint16_t& year, uint16_t& month, uint16_t& day) {
    // Days since 0000-03-01 in 400-year eras (the proleptic Gregorian calendar).
    const int64_t z = days + 693899;  // 1899-12-30 -> days since 0000-03-01
    // 146097 days make 400 years. Subtracting 146096 from a negative z makes the division round
    // down, so doe stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    year = static_cast<uint16_t>(y);
    month = static_cast<uint16_t>(m);
    day = static_cast<uint16_t>(d);
}

// Inverse of CivilFromDays for real dates; month must be 1 to 12. 1900-01-01 counts as month 10 of
// the March year 1899 and gives 584388 + 109513 - 693899 = 2, which is the 2 the decoders below
// add to day counts based on 1900-01-01.
int64_t DaysFromCivil(int year, int month, int day) {
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 693899;
}

// The result counts ten-thousandths: 12345 stands for 1.2345.
int64_t DecodeMoney(std::span<const uint8_t> data) {
    if (data.size() == 4) {
        return static_cast<int32_t>(LoadLE32(data.data()));
    }
    if (data.size() == 8) {
        // The high half comes first, each half little-endian. It is sign-extended, then shifted as
        // unsigned: high 1 and low 0 give 4294967296, which is 429496.7296.
        const int64_t high = static_cast<int32_t>(LoadLE32(data.data()));
        const uint32_t low = LoadLE32(data.data() + 4);
        return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    }
    WrongSize(SWrongCurrencySize, data.size());
}

double DecodeMoneyAsDouble(std::span<const uint8_t> data) {
    return static_cast<double>(DecodeMoney(data)) / 10000.0;
}

DB_NUMERIC DecodeMoneyAsNumeric(std::span<const uint8_t> data) {
    const int64_t value = DecodeMoney(data);
    DB_NUMERIC num{};
    // The largest 32-bit value has 10 digits, the largest 64-bit value 19.
    num.precision = data.size() == 4 ? 10 : 19;
    num.scale = 4;
    num.sign = value >= 0 ? 1 : 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit the signed type.
    const uint64_t magnitude = value >= 0 ? static_cast<uint64_t>(value) : 0 - static_cast<uint64_t>(value);
    StoreLE64(num.val, magnitude);
    return num;
}

DB_NUMERIC DecodeNumeric(int precision, int scale, std::span<const uint8_t> data) {
    if (precision < 0 || precision > MaxNumericPrecision || scale < 0 || scale > precision || data.empty() ||
        data.size() > MaxNumericLength) {
        throw Exception(VioFormat(SBrokenNumeric, static_cast<int>(data.size()), precision, scale));
    }
    DB_NUMERIC num{};
    num.precision = static_cast<uint8_t>(precision);
    num.scale = static_cast<uint8_t>(scale);
    num.sign = data[0] == 0 ? 1 : 0;
    // The magnitude is big-endian over the value's own bytes after the sign.
    const size_t count = data.size() - 1;
    // Reverses the bytes, so val[0] is the lowest and the places not filled stay zero. Bytes 00 01
    // 02 with scale 2 give sign 1 and magnitude 258, that is 2.58. A lone sign byte gives zero.
    for (size_t i = 0; i < count; ++i) {
        num.val[i] = data[data.size() - 1 - i];
    }
    return num;
}

double DecodeNumericAsDouble(int precision, int scale, std::span<const uint8_t> data) {
    return DBNumericToDouble(DecodeNumeric(precision, scale, data));
}

int64_t DecodeNumericAsCurrency(int precision, int scale, std::span<const uint8_t> data) {
    // Rounds to four decimals, halves away from zero: 1.23456 gives 12346.
    return static_cast<int64_t>(std::llround(DecodeNumericAsDouble(precision, scale, data) * 10000.0));
}

TBcd DecodeNumericAsBcd(int precision, int scale, std::span<const uint8_t> data) {
    const TBcd bcd = DBNumericToBcd(DecodeNumeric(precision, scale, data));
    TBcd out;
    // If the value cannot be normalized to this precision and scale, the unnormalized one is
    // returned and no error is raised.
    if (!NormalizeBcd(bcd, out, precision, scale)) {
        return bcd;
    }
    return out;
}

TDateTime DecodeDateTime(uint8_t tdsType, std::span<const uint8_t> data) {
    switch (tdsType) {
        case tdstype::DateTim4Type:
        case tdstype::DateTimeType:
        case tdstype::DateTimNType:
            if (data.size() == 4) {
                // The short form holds unsigned 16-bit days and minutes: 0 days and 720 minutes
                // give 2.5, noon on 1900-01-01.
                const int64_t days = LoadLE16(data.data());
                const int64_t minutes = LoadLE16(data.data() + 2);
                return static_cast<double>(days + 2) + static_cast<double>(minutes) / 1440.0;
            }
            if (data.size() == 8) {
                // Days are signed here, so dates before 1900 work; Combine then takes care of the
                // sign of the time.
                const int64_t days = static_cast<int32_t>(LoadLE32(data.data())) + 2;
                const int64_t ticks = static_cast<int32_t>(LoadLE32(data.data() + 4));
                return Combine(days, TicksToMsRounded(ticks));
            }
            WrongSize(SWrongDateTimeSize, data.size());
        case tdstype::DateType:
        case tdstype::DateNType:
            if (data.size() != 4) {
                WrongSize(SWrongDateTimeSize, data.size());
            }
            return static_cast<double>(static_cast<int32_t>(LoadLE32(data.data())) + 2);
        case tdstype::TimeType:
        case tdstype::TimeNType:
            if (data.size() != 4) {
                WrongSize(SWrongDateTimeSize, data.size());
            }
            return static_cast<double>(TicksToMsRounded(LoadLE32(data.data()))) / MsPerDay;
        case tdstype::BigDateTimeNType:
        case tdstype::BigTimeNType: {
            const uint64_t us = LoadMicroseconds(data);
            // Zero gives 0.0 for both types; a zero BIGDATETIME does not go through the day offset
            // here, whereas DecodeTimeStamp does apply it.
            if (us == 0) {
                return 0.0;
            }
            const int64_t ms = static_cast<int64_t>(us / 1000);
            if (tdsType == tdstype::BigTimeNType) {
                return static_cast<double>(ms) / MsPerDay;
            }
            const int64_t days = ms / MsPerDay - BigDateTimeDayOffset;
            return Combine(days, ms % MsPerDay);
        }
        default:
            throw Exception(VioFormat(SDateTimeType, tdsType));
    }
}

TSQLTimeStamp DecodeTimeStamp(uint8_t tdsType, std::span<const uint8_t> data) {
    TSQLTimeStamp ts{};
    switch (tdsType) {
        case tdstype::DateTim4Type:
        case tdstype::DateTimeType:
        case tdstype::DateTimNType:
            if (data.size() == 4) {
                CivilFromDays(LoadLE16(data.data()) + 2, ts.Year, ts.Month, ts.Day);
                const uint16_t minutes = LoadLE16(data.data() + 2);
                ts.Hour = static_cast<uint16_t>(minutes / 60);
                ts.Minute = static_cast<uint16_t>(minutes % 60);
                return ts;
            }
            if (data.size() == 8) {
                int64_t days = static_cast<int32_t>(LoadLE32(data.data())) + 2;
                int64_t ms = TicksToMsRounded(static_cast<int32_t>(LoadLE32(data.data() + 4)));
                // 25920000 ticks make 86400000 ms, which becomes 00:00 of the following day;
                // SetTimeOfDayMs would otherwise store hour 24.
                if (ms >= MsPerDay) {  // a rounded last tick carries into the next day
                    ms -= MsPerDay;
                    ++days;
                }
                CivilFromDays(days, ts.Year, ts.Month, ts.Day);
                SetTimeOfDayMs(ts, ms < 0 ? 0 : ms);
                return ts;
            }
            WrongSize(SWrongDateTimeSize, data.size());
        case tdstype::DateType:
        case tdstype::DateNType:
            if (data.size() != 4) {
                WrongSize(SWrongDateTimeSize, data.size());
            }
            CivilFromDays(static_cast<int32_t>(LoadLE32(data.data())) + 2, ts.Year, ts.Month, ts.Day);
            return ts;
        case tdstype::TimeType:
        case tdstype::TimeNType: {
            if (data.size() != 4) {
                WrongSize(SWrongDateTimeSize, data.size());
            }
            // Ticks of 1/300 s rounded to milliseconds, as datetime's are (23:59:59.997, not .996):
            // the last tick of a day stays within it.
            const uint64_t ticks = LoadLE32(data.data()) % (300ULL * 86400);
            // A time without a date gets day 0, 1899-12-30, matching the 0 day part that
            // DecodeDateTime returns.
            CivilFromDays(0, ts.Year, ts.Month, ts.Day);
            SetTimeOfDayMs(ts, TicksToMsRounded(static_cast<int64_t>(ticks)));
            return ts;
        }
        case tdstype::BigDateTimeNType:
        case tdstype::BigTimeNType: {
            const uint64_t us = LoadMicroseconds(data);
            // Works on microseconds directly, so the digits below a millisecond survive here,
            // while DecodeDateTime cuts them off.
            SetTimeOfDayUs(ts, static_cast<int64_t>(us % static_cast<uint64_t>(UsPerDay)));
            const int64_t days = tdsType == tdstype::BigTimeNType
                                     ? 0
                                     : static_cast<int64_t>(us / static_cast<uint64_t>(UsPerDay)) - BigDateTimeDayOffset;
            CivilFromDays(days, ts.Year, ts.Month, ts.Day);
            return ts;
        }
        default:
            throw Exception(VioFormat(SDateTimeType, tdsType));
    }
}

}  // namespace halvik
