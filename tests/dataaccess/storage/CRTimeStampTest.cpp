/*
 * Checks comparison, zone conversion, validation and text reading of SQL timestamps, and their
 * conversion to and from floating-point date-times. Fixed tables cover the edge cases. Two further
 * tests draw random values, send them as lines to a Python script through RunPythonOracle and
 * match the answers to the inputs by index, so both lists must keep the same order. Timestamps are
 * mostly compared through Text, which makes a failure print readable dates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tests/dataaccess/storage/PythonOracle.h"

namespace halvik {
namespace {

// Omitted time fields mean midnight. Nothing is validated here, which lets tests build impossible
// values such as month 13.
TSQLTimeStamp Stamp(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
                    uint32_t ns = 0) {
    return TSQLTimeStamp{y, mo, d, h, mi, s, ns};
}

// Attaches a zone without shifting the clock fields; any shift is left to the conversion under
// test.
TSQLTimeStampOffset WithZone(const TSQLTimeStamp& t, int16_t zoneHour, int16_t zoneMinute) {
    return TSQLTimeStampOffset{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions, zoneHour, zoneMinute};
}

// Every field is printed, with fractions padded to nine digits, so equal texts mean equal
// timestamps. Even the largest field values need 46 characters, well within the buffer.
std::string Text(const TSQLTimeStamp& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%09u", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second, t.Fractions);
    return buffer;
}

// The first differing field decides: midnight on the 31st is later than 23:59:59 on the 30th, and
// a single nanosecond is enough to break a tie.
TEST(SQLTimeStamp, CompareOrdersFieldByField) {
    EXPECT_EQ(SQLTimeStampCompare(Stamp(2020, 1, 31), Stamp(2020, 1, 30, 23, 59, 59)), 1);
    EXPECT_EQ(SQLTimeStampCompare(Stamp(2020, 1, 30, 1), Stamp(2020, 1, 30, 1)), 0);
    EXPECT_EQ(SQLTimeStampCompare(Stamp(2020, 1, 30, 1, 0, 0, 1), Stamp(2020, 1, 30, 1, 0, 0, 2)), -1);
    // 10:00+02:00 is 08:00 UTC, before 09:00+00:00.
    EXPECT_EQ(SQLTimeStampOffsetCompare(WithZone(Stamp(2020, 5, 1, 10), 2, 0), WithZone(Stamp(2020, 5, 1, 9), 0, 0)), -1);
}

// Utc and Local shift the same stored fields in opposite directions. With 10:15 and zone +5:30,
// Utc is 10:15 minus the offset, 04:45, and Local is 10:15 plus the offset, 15:45.
struct OffsetCase {
    const char* Name;
    TSQLTimeStampOffset Value;
    TSQLTimeStamp Utc;
    TSQLTimeStamp Local;
};

// Minutes take the sign of a nonzero zone hour: hour -3 with minute 30 means -210 minutes, so
// 22:30 on 31 December becomes 02:00 on 1 January in UTC and 19:00 locally. Shifts must carry
// through day, month, year and leap day, and leave the fractions as they are.
const OffsetCase kOffsetCases[] = {
    {"PositiveSameDay", WithZone(Stamp(2021, 3, 4, 10, 15), 5, 30), Stamp(2021, 3, 4, 4, 45),
     Stamp(2021, 3, 4, 15, 45)},
    {"PositiveToPreviousDay", WithZone(Stamp(2021, 3, 4, 2, 0), 5, 0), Stamp(2021, 3, 3, 21, 0),
     Stamp(2021, 3, 4, 7, 0)},
    // A zone hour of 0 carries no sign: its minutes count as negative towards UTC and as
    // positive towards local time.
    {"ZeroHourMinutes", WithZone(Stamp(2021, 3, 4, 10, 15), 0, 30), Stamp(2021, 3, 4, 10, 45),
     Stamp(2021, 3, 4, 10, 45)},
    {"NegativeAcrossYear", WithZone(Stamp(2021, 12, 31, 22, 30, 5, 7), -3, 30), Stamp(2022, 1, 1, 2, 0, 5, 7),
     Stamp(2021, 12, 31, 19, 0, 5, 7)},
    {"NoZone", WithZone(Stamp(2021, 3, 4, 10, 15), 0, 0), Stamp(2021, 3, 4, 10, 15), Stamp(2021, 3, 4, 10, 15)},
    {"LeapDay", WithZone(Stamp(2024, 3, 1, 0, 10), 1, 0), Stamp(2024, 2, 29, 23, 10), Stamp(2024, 3, 1, 1, 10)},
};

class OffsetConversion : public testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetConversion, ToUtcAndToLocal) {
    const auto& c = GetParam();
    EXPECT_EQ(Text(SQLTimeStampOffsetToUTC(c.Value)), Text(c.Utc));
    EXPECT_EQ(Text(TSQLTimeStampOffsetToSQLTimeStamp(c.Value)), Text(c.Local));
}

INSTANTIATE_TEST_SUITE_P(Table, OffsetConversion, testing::ValuesIn(kOffsetCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Random timestamps with zone offsets against Python's datetime and timezone.
TEST(SQLTimeStampOracle, OffsetsMatchPythonTimezone) {
    // The fixed seed repeats the same cases on each run of a build, so a failing line can be
    // reproduced.
    std::mt19937 rng(3122);
    std::vector<TSQLTimeStampOffset> values;
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
        // Days 2 to 3650001 leave room at both ends of the years 1 to 9999 that Python's datetime
        // can hold, so a shift of up to 13:45 hours cannot leave that range.
        const int32_t day = static_cast<int32_t>(rng() % 3650000) + 2;
        const TDateParts date = DayNumberToDate(day);
        // The remainder is unsigned, so it is cast to int before the subtraction; otherwise values
        // below 13 would wrap around. The result runs from -13 to 13.
        int16_t zoneHour = static_cast<int16_t>(static_cast<int>(rng() % 27) - 13);
        // Hour 0 is left to the ZeroHourMinutes row: its minutes act with different signs in the
        // two conversions, which the single offset sent to Python cannot express.
        if (zoneHour == 0) {
            zoneHour = 1;
        }
        const auto zoneMinute = static_cast<int16_t>(rng() % 4 * 15);
        const TSQLTimeStamp local = Stamp(date.Year, date.Month, date.Day, static_cast<uint16_t>(rng() % 24),
                                          static_cast<uint16_t>(rng() % 60), static_cast<uint16_t>(rng() % 60),
                                          static_cast<uint32_t>(rng() % 1000000000));
        values.push_back(WithZone(local, zoneHour, zoneMinute));
        // Offset in minutes east of UTC: the hour carries the sign, the minutes follow it.
        const int offset = zoneHour > 0 ? zoneHour * 60 + zoneMinute : zoneHour * 60 - zoneMinute;
        char line[96];
        // Fractions are not sent, because Python's datetime resolves only microseconds. They are
        // put back when the expected values are built.
        std::snprintf(line, sizeof(line), "%u %u %u %u %u %u %d", local.Year, local.Month, local.Day, local.Hour,
                      local.Minute, local.Second, offset);
        lines.push_back(line);
    }
    // The script answers each line with twelve numbers: first the time read as local to the zone
    // and converted to UTC, then the time with the offset added, matching the two conversions
    // under test.
    const auto output = test::RunPythonOracle(
        "import sys\n"
        "from datetime import datetime, timedelta, timezone\n"
        "for line in sys.stdin:\n"
        "    y, mo, d, h, mi, s, off = (int(x) for x in line.split())\n"
        "    t = datetime(y, mo, d, h, mi, s)\n"
        "    u = t.replace(tzinfo=timezone(timedelta(minutes=off))).astimezone(timezone.utc)\n"
        "    l = t + timedelta(minutes=off)\n"
        "    print(u.strftime('%Y %m %d %H %M %S'), l.strftime('%Y %m %d %H %M %S'))\n",
        lines);
    // An empty result means Python could not be used, so the test is skipped rather than failed.
    if (!output) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    // A hard stop, because the loop below indexes the output by the position of the input.
    ASSERT_EQ(output->size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned u[6];
        unsigned l[6];
        // All twelve numbers must be converted before u and l are read, since both arrays start
        // uninitialised.
        ASSERT_EQ(std::sscanf((*output)[i].c_str(), "%u %u %u %u %u %u %u %u %u %u %u %u", &u[0], &u[1], &u[2], &u[3],
                              &u[4], &u[5], &l[0], &l[1], &l[2], &l[3], &l[4], &l[5]),
                  12);
        // An offset of whole minutes must not touch the fractions, so the input's own value is
        // expected in both results.
        const uint32_t fractions = values[i].Fractions;
        const TSQLTimeStamp utc = Stamp(static_cast<uint16_t>(u[0]), static_cast<uint16_t>(u[1]),
                                        static_cast<uint16_t>(u[2]), static_cast<uint16_t>(u[3]),
                                        static_cast<uint16_t>(u[4]), static_cast<uint16_t>(u[5]), fractions);
        const TSQLTimeStamp local = Stamp(static_cast<uint16_t>(l[0]), static_cast<uint16_t>(l[1]),
                                          static_cast<uint16_t>(l[2]), static_cast<uint16_t>(l[3]),
                                          static_cast<uint16_t>(l[4]), static_cast<uint16_t>(l[5]), fractions);
        EXPECT_EQ(Text(SQLTimeStampOffsetToUTC(values[i])), Text(utc)) << lines[i];
        EXPECT_EQ(Text(TSQLTimeStampOffsetToSQLTimeStamp(values[i])), Text(local)) << lines[i];
    }
}

// Date-time values (days since 1899-12-30, time as fraction) against Python's dates.
TEST(SQLTimeStampOracle, DateTimeValuesMatchPythonDates) {
    std::mt19937 rng(1222);
    std::vector<std::string> lines;
    std::vector<std::pair<int32_t, int32_t>> inputs;
    for (int i = 0; i < 500; ++i) {
        // Python's own day ordinals, where 1 is 1 January of year 1. The top value 3652058 is 30
        // December 9999, the last day but one that datetime can hold.
        const int32_t day = static_cast<int32_t>(rng() % 3652058) + 1;
        const auto msecs = static_cast<int32_t>(rng() % MSecsPerDay);
        inputs.emplace_back(day, msecs);
        lines.push_back(std::to_string(day) + " " + std::to_string(msecs));
    }
    const auto output = test::RunPythonOracle(
        "import sys\n"
        "from datetime import datetime, timedelta\n"
        "for line in sys.stdin:\n"
        "    day, ms = (int(x) for x in line.split())\n"
        "    t = datetime.fromordinal(day) + timedelta(milliseconds=ms)\n"
        "    print(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)\n",
        lines);
    if (!output) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    ASSERT_EQ(output->size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        unsigned p[7];
        ASSERT_EQ(std::sscanf((*output)[i].c_str(), "%u %u %u %u %u %u %u", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5],
                              &p[6]),
                  7);
        const auto [day, msecs] = inputs[i];
        // Moves the ordinal to the count from 1899-12-30, so earlier dates become negative.
        const double days = day - DateDelta;
        const double fraction = static_cast<double>(msecs) / MSecsPerDay;
        // The time fraction points away from zero for negative dates: 06:00 on day -1 is -1.25,
        // not -0.75. Adding it with a plus sign would give a different day and time.
        const double dateTime = days >= 0 ? days + fraction : days - fraction;
        const TSQLTimeStamp stamp = DateTimeToSQLTimeStamp(dateTime);
        const TSQLTimeStamp expected =
            Stamp(static_cast<uint16_t>(p[0]), static_cast<uint16_t>(p[1]), static_cast<uint16_t>(p[2]),
                  static_cast<uint16_t>(p[3]), static_cast<uint16_t>(p[4]), static_cast<uint16_t>(p[5]),
                  p[6] * NanosecondsPerMillisecond);
        ASSERT_EQ(Text(stamp), Text(expected)) << lines[i];
        // The tolerance grows with the value because a double has fewer digits left for the time
        // as the day count rises. The lower bound of 1.0 keeps it from vanishing near day 0.
        EXPECT_NEAR(SQLTimeStampToDateTime(stamp), dateTime, 1e-9 * std::max(1.0, std::fabs(dateTime)));
    }
}

// The null timestamp passes the check and converts to 0.0, although its month and day would not
// form a real date. Zone minutes count towards the upper limit: 14:00 is accepted and 14:30 is
// not.
TEST(SQLTimeStamp, NullAndChecks) {
    EXPECT_TRUE(IsNullSQLTimeStamp(NullSQLTimeStamp));
    EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
    EXPECT_NO_THROW(CheckSQLTimeStamp(NullSQLTimeStamp));
    EXPECT_THROW(CheckSQLTimeStamp(Stamp(2020, 13, 1)), Exception);
    EXPECT_FALSE(IsValidSQLTimeStamp(Stamp(2020, 13, 1)));
    EXPECT_FALSE(IsValidSQLTimeStamp(Stamp(2021, 2, 29)));
    EXPECT_TRUE(IsValidSQLTimeStamp(Stamp(2020, 2, 29, 23, 59, 59)));
    EXPECT_THROW(CheckSQLTimeStamp(Stamp(2020, 1, 1, 24)), Exception);
    EXPECT_NO_THROW(CheckSQLTimeStamp(Stamp(0, 0, 0, 12, 30)));  // a time without a date
    EXPECT_NO_THROW(CheckSQLTimeStampOffset(WithZone(Stamp(2020, 1, 1), 14, 0)));
    EXPECT_THROW(CheckSQLTimeStampOffset(WithZone(Stamp(2020, 1, 1), 14, 30)), Exception);
    EXPECT_THROW(CheckSQLTimeStampOffset(WithZone(Stamp(2020, 1, 1), -15, 0)), Exception);
    EXPECT_THROW(CheckSQLTimeStampOffset(WithZone(Stamp(2020, 1, 1), 1, 60)), Exception);
}

// Expected also matters when Ok is false: a failed read must set the target to NullSQLTimeStamp.
struct ParseCase {
    const char* Name;
    const char* Text;
    bool Ok;
    TSQLTimeStamp Expected;
};

// Fraction digits count from the left, so ".5" is 500000000 ns and ".000000001" is 1 ns. A tenth
// digit is cut off, not rounded: ".1234567899" ends in 789. Text left over after a valid time
// makes the whole read fail.
const ParseCase kParseCases[] = {
    {"DateTimeMicroseconds", "2021-06-07 12:30:45.123456", true, Stamp(2021, 6, 7, 12, 30, 45, 123456000)},
    {"HalfSecond", "2021-06-07 12:30:45.5", true, Stamp(2021, 6, 7, 12, 30, 45, 500000000)},
    {"Nanoseconds", "2021-06-07T12:30:45.000000001", true, Stamp(2021, 6, 7, 12, 30, 45, 1)},
    {"BelowNanosecondDropped", "2021-06-07 00:00:00.1234567899", true, Stamp(2021, 6, 7, 0, 0, 0, 123456789)},
    {"DateOnly", "1999/12/31", true, Stamp(1999, 12, 31)},
    {"TimeOnly", "08:05", true, Stamp(1899, 12, 30, 8, 5)},
    {"InvalidDay", "2021-02-29", false, NullSQLTimeStamp},
    {"Garbage", "yesterday", false, NullSQLTimeStamp},
    {"TrailingText", "2021-01-01 10:00 x", false, NullSQLTimeStamp},
    {"HourTooLarge", "24:00", false, NullSQLTimeStamp},
};

class ParseText : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseText, Table) {
    const auto& c = GetParam();
    // Starts with every field nonzero, so a failed read that forgot to reset the target would
    // show.
    TSQLTimeStamp value = Stamp(1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(TryStrToSQLTimeStamp(c.Text, value), c.Ok);
    EXPECT_EQ(Text(value), Text(c.Expected));
    // The same read, telling whether the text held a date (a time alone is dated 1899-12-30).
    bool dateGiven = !c.Ok;
    TSQLTimeStamp again{};
    EXPECT_EQ(TryStrToSQLTimeStamp(c.Text, again, dateGiven), c.Ok);
    EXPECT_EQ(Text(again), Text(c.Expected));
    if (c.Ok) {
        // For accepted rows the flag starts out false, so rows with a date pass only if the call
        // sets it. The string_view makes this a comparison of characters rather than of pointers.
        EXPECT_EQ(dateGiven, std::string_view(c.Name) != "TimeOnly");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseText, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The short date format puts the day first, so 07/06/2021 must be read as 7 June. Fractions
// shorter than nine digits are scaled as in the table above, for example ".25" to 250000000 ns.
TEST(ParseText, UnderFormatSettings) {
    TFormatSettings settings;
    settings.ShortDateFormat = "dd/mm/yyyy";
    settings.DateSeparator = '/';
    settings.TimeSeparator = ':';
    struct Case {
        const char* Text;
        bool Ok;
        TSQLTimeStamp Expected;
    };
    const Case cases[] = {
        {"07/06/2021 12:30:45.123456", true, Stamp(2021, 6, 7, 12, 30, 45, 123456000)},
        {"07/06/2021 12:30:45.5", true, Stamp(2021, 6, 7, 12, 30, 45, 500000000)},
        {"07/06/2021 12:30:45", true, Stamp(2021, 6, 7, 12, 30, 45, 0)},
        {"07/06/2021 09:05:07.25", true, Stamp(2021, 6, 7, 9, 5, 7, 250000000)},
        {"", false, NullSQLTimeStamp},
        {"not a date", false, NullSQLTimeStamp},
    };
    // Unlike TryStrToSQLTimeStamp, the variant with settings resets the target to null for an
    // empty text too.
    for (const auto& c : cases) {
        TSQLTimeStamp value = Stamp(1, 1, 1);
        EXPECT_EQ(TryStrToSQLTimeStampFmt(c.Text, value, settings), c.Ok) << c.Text;
        EXPECT_EQ(Text(value), Text(c.Expected)) << c.Text;
    }
}

// Kept out of the table because an empty text is the exception there: the read fails, yet the
// target keeps its old value, where other failures reset it to null.
TEST(ParseText, EmptyLeavesTargetUntouched) {
    TSQLTimeStamp value = Stamp(2000, 1, 2);
    EXPECT_FALSE(TryStrToSQLTimeStamp("", value));
    EXPECT_EQ(Text(value), Text(Stamp(2000, 1, 2)));
}

}  // namespace
}  // namespace halvik
