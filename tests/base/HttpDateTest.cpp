/*
 * Exercises the reading and writing of HTTP date text, zone offsets and the date arithmetic beside
 * them. Values are TDateTime day counts from 1899-12-30 with the time as a fraction of a day. A
 * table covers single spellings, Python supplies random instants as an independent reference, and
 * the remaining tests pin down zones, local time and values before day 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "BaseTestTools.h"
#include "base/HttpDate.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// The table below copies this value during start-up, so it has to be defined above it.
const TDateTime kSunday = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);

struct HttpDateCase {
    const char* name;
    const char* text;
    TDateTime expected;
};

// The zone is not applied here: NoWeekday ends in +0100 yet keeps 08:49:37. Two-digit years turn
// at 50, so 49 means 2049 and 50 means 1950. Text that cannot be read, and impossible fields such
// as 31 Feb, give 0 and no exception.
const HttpDateCase kHttpDates[] = {
    {"Rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
    {"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kSunday},
    {"Asctime", "Sun Nov  6 08:49:37 1994", kSunday},
    {"NoSpaceAfterComma", "Sun,06 Nov 1994 08:49:37 GMT", kSunday},
    {"NoWeekday", "06 Nov 1994 08:49:37 +0100", kSunday},
    {"LowerCase", "sun, 06 nov 1994 08:49:37 gmt", kSunday},
    {"TwelveHourPm", "06 Nov 1994 8:49:37 PM", EncodeDateTime(1994, 11, 6, 20, 49, 37, 0)},
    {"TwelveAm", "06 Nov 1994 12:00:00 AM", EncodeDate(1994, 11, 6)},
    {"DottedTime", "06 Nov 1994 08.49.37", kSunday},
    {"GermanMonth", "06 Okt 2001 10:00:00", EncodeDateTime(2001, 10, 6, 10, 0, 0, 0)},
    {"FrenchMonthLatin1",
     "1 D\xE9"
     "c 2001 10:00:00",
     EncodeDateTime(2001, 12, 1, 10, 0, 0, 0)},
    {"TwoDigitYear49", "01-Jan-49 00:00:00 GMT", EncodeDate(2049, 1, 1)},
    {"TwoDigitYear50", "01-Jan-50 00:00:00 GMT", EncodeDate(1950, 1, 1)},
    {"DateOnly", "06 Nov 1994", EncodeDate(1994, 11, 6)},
    {"Empty", "", 0},
    {"NotADate", "hello world", 0},
    {"BadDay", "31 Feb 2001 10:00:00", 0},
    {"BadHour", "06 Nov 1994 25:00:00", 0},
};

class ParseHttpDateTable : public testing::TestWithParam<HttpDateCase> {};

TEST_P(ParseHttpDateTable, ReadsEverySpelling) {
    EXPECT_DOUBLE_EQ(ParseHttpDate(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHttpDateTable, testing::ValuesIn(kHttpDates),
                         [](const auto& info) { return std::string(info.param.name); });

// Random instants written by Python's datetime in the three HTTP forms.
TEST(HttpDate, MatchesPythonDatetime) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // The random span of 99 * 365 days from 1950 ends in 2048, so the two-digit years of the
    // second form stay inside the 1950 to 2049 window.
    const auto output = test::RunPython(R"PY(
import datetime, random
random.seed(3)
base = datetime.datetime(1899, 12, 30)
for i in range(150):
    t = datetime.datetime(1950, 1, 1) + datetime.timedelta(seconds=random.randint(0, 99 * 365 * 86400))
    seconds = int((t - base).total_seconds())
    print(seconds)
    print(t.strftime("%a, %d %b %Y %H:%M:%S GMT"))
    print(t.strftime("%A, %d-%b-%y %H:%M:%S GMT"))
    print(t.strftime("%a %b ") + ("%2d" % t.day) + t.strftime(" %H:%M:%S %Y"))
)PY");
    ASSERT_TRUE(output.has_value());
    const auto lines = test::SplitLines(*output);
    ASSERT_EQ(lines.size() % 4, 0u);
    for (size_t i = 0; i < lines.size(); i += 4) {
        const double seconds = std::stod(lines[i]);
        // Whole days plus a fraction: 129600 seconds give 1 + 0.5 = 1.5. Instants from 1950 on are
        // positive, so the negative form does not arise.
        const TDateTime value = std::floor(seconds / 86400) + std::fmod(seconds, 86400) / 86400;
        SCOPED_TRACE(lines[i + 1]);
        EXPECT_EQ(DateTimeToHttpStr(value), lines[i + 1]);
        for (size_t k = 1; k <= 3; ++k) {
            EXPECT_NEAR(ParseHttpDate(lines[i + k]), value, 1e-8) << lines[i + k];
        }
    }
}

TEST(HttpDate, ZonesAndOffsets) {
    struct Case {
        const char* zone;
        double hours;
    };
    const Case cases[] = {
        {"+0130", 1.5}, {"-05:00", -5}, {"+02", 2},     {"GMT", 0},       {"EST", 11},
        {"pst", -8},    {"CEST", 2},    {"Y", -12},     {"M", 12},        {"+12345", 0},
        {"+ab00", 0},   {"", 0},        {"Nowhere", 0}, {"-0000 (x)", 0},
    };
    for (const auto& c : cases) {
        // The offset comes back as a fraction of a day, so +0130 is 0.0625 and times 24 gives 1.5.
        // Malformed offsets and unknown names count as 0.
        EXPECT_NEAR(GmtOffsetStrToDateTime(c.zone) * 24, c.hours, 1e-9) << c.zone;
    }
    EXPECT_EQ(TimeZoneToGmtOffsetStr("cst"), "+1030");
    EXPECT_EQ(TimeZoneToGmtOffsetStr("IST"), "+0100");
    EXPECT_EQ(TimeZoneToGmtOffsetStr("XYZ"), "-0000");
    EXPECT_EQ(FormatGmtOffset(0, true), "GMT");
    EXPECT_EQ(FormatGmtOffset(0, false), "+0000");
    // Offsets are in minutes: -330 is 5 * 60 + 30 west. The flag matters for zero alone, choosing
    // GMT over +0000.
    EXPECT_EQ(FormatGmtOffset(-330, true), "-0530");
    EXPECT_EQ(FormatGmtOffset(600, false), "+1000");
}

TEST(HttpDate, LocalTimeConversions) {
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    EXPECT_NEAR(ParseHttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT"), kSunday + 2.0 / 24, 1e-9);
    // 08:49:37 at +0100 is 07:49:37 UTC, which is 09:49:37 two hours east, hence one hour more
    // than the text shows.
    EXPECT_NEAR(ParseHttpDateToLocal("Sun, 06 Nov 1994 08:49:37 +0100"), kSunday + 1.0 / 24, 1e-9);
    EXPECT_NEAR(UTCToLocalDateTime(kSunday), kSunday + 2.0 / 24, 1e-9);
    // The value is taken as local time already, so the clock reading stays and only the offset is
    // appended.
    EXPECT_EQ(DateTimeToInternetStr(kSunday, true), "Sun, 6 Nov 1994 08:49:37 +0200");
    EXPECT_EQ(ParseHttpDateToLocal("garbage"), 0);
}

// Before day 0 the whole part counts backwards while the fraction still runs forwards through the
// day, so plain addition fails: -1.25 + 20/24 is about -0.417, which reads as 10:00 and not 02:00.
TEST(HttpDate, ArithmeticInTheNegativeForm) {
    // 1899-12-29 06:00 (-1.25) plus 20 hours is 1899-12-30 02:00 (2/24).
    EXPECT_NEAR(AddDateTime(-1.25, 20.0 / 24), 2.0 / 24, 1e-12);
    // 1899-12-30 02:00 minus 4 hours is 1899-12-29 22:00 (-1 - 22/24).
    EXPECT_NEAR(AddDateTime(2.0 / 24, -4.0 / 24), -1 - 22.0 / 24, 1e-12);
    EXPECT_EQ(AddDateTimeClamped(MinDateTime, -1), MinDateTime);
    EXPECT_EQ(AddDateTime(10.5, 1), 11.5);
}

TEST(HttpDate, WeekdayOfMonth) {
    struct Case {
        // dayOfWeek counts from 0 for Sunday. A week beyond those the month has selects the last
        // match: week 9 gives 29 October 2023.
        int year, month, dayOfWeek, week, day;
    };
    const Case cases[] = {
        {2024, 3, 0, 2, 10},   // second Sunday of March 2024
        {2024, 3, 0, 5, 31},   // last Sunday
        {2024, 11, 0, 1, 3},   // first Sunday of November
        {2023, 10, 0, 9, 29},  // last Sunday of October 2023
        {2024, 2, 4, 5, 29},   // last Thursday of a leap February
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeWeekdayOfMonth(c.year, c.month, c.dayOfWeek, c.week, 2, 0, 0, 0),
                  EncodeDateTime(c.year, c.month, c.day, 2, 0, 0, 0))
            << c.year << "-" << c.month << " week " << c.week;
    }
}

}  // namespace
}  // namespace halvik
