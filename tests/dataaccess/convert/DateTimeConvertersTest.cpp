/*
 * Checks how date, time and time stamp values convert between one another and to and from text and
 * bytes. Each conversion test points a TConvertInfo at a source and a destination through Info,
 * runs Convert on a pair of type codes, then compares the status and the stored value. Dates are
 * day numbers with 1 for 0001-01-01, times are milliseconds since midnight, and dtDateTime is a
 * double holding day number times 86400000 plus milliseconds. The zone tests change the TZ
 * variable of the whole process through ZoneScope, so they must not run beside other tests in the
 * same process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tests/dataaccess/convert/ConvertTestSupport.h"
#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// Milliseconds in a day. It is 64 bits wide so that products such as kZeroDay * kDay, which is
// 59926521600000, do not overflow.
constexpr int64_t kDay = 86400000;
// Day number of 1899-12-30, the date given to a bare time and stored in place of a date that
// cannot be formed.
constexpr int32_t kZeroDay = 693594;

// Runs a test body with the process's zone set to a fixed offset, then restores it.
class ZoneScope {
public:
    // POSIX zone strings count westward, so "UTC-1" is one hour ahead of UTC and "UTC+0:30" is
    // half an hour behind. Tests in one process set different zones one after another, so an
    // offset remembered under one TZ value must not be used under the next.
    explicit ZoneScope(const char* tz) {
        const char* old = std::getenv("TZ");
        FHad = old != nullptr;
        if (FHad) {
            // The text is copied before setenv runs, because the pointer from getenv may no longer
            // be valid once the variable changes.
            FOld = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (FHad) {
            setenv("TZ", FOld.c_str(), 1);
        } else {
            // A variable that was not set is removed again, since an empty TZ does not mean the
            // same as a missing one.
            unsetenv("TZ");
        }
        // The C library takes up the restored variable for its global zone data here; without the
        // call localtime_r could go on using the test's zone.
        tzset();
    }

private:
    bool FHad = false;
    std::string FOld;
};

// Compares the raw bytes, so a difference in any field counts, down to one nanosecond in the
// fraction.
bool SameStamp(const TSQLTimeStamp& a, const TSQLTimeStamp& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(DateTimeConverters, DateToDateTimeAndTimeStamp) {
    const int32_t day = 1;
    double dt = 0;
    TConvertInfo info = Info(&day, &dt);
    EXPECT_EQ(Convert(dtDate, dtDateTime, info), csSuccess);
    EXPECT_EQ(dt, 86400000.0);
    TSQLTimeStamp ts{};
    info = Info(&day, &ts);
    EXPECT_EQ(Convert(dtDate, dtSQLTimeStamp, info), csSuccess);
    EXPECT_TRUE(SameStamp(ts, TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}));
    const int32_t zero = 0;
    // Day 0 is the day before 0001-01-01 and so not a valid date. Without the ignore flag the
    // destination must keep its old content, here -1.
    info = Info(&zero, &dt, 0, false);
    dt = -1;
    EXPECT_EQ(Convert(dtDate, dtDateTime, info), csInvalidDateTimeValue);
    EXPECT_EQ(dt, -1);
    // The flag does not change the status. It only lets a substitute through, here midnight of
    // 1899-12-30.
    info.IgnoreConvertErrors = true;
    EXPECT_EQ(Convert(dtDate, dtDateTime, info), csInvalidDateTimeValue);
    EXPECT_EQ(dt, static_cast<double>(kZeroDay * kDay));
}

TEST(DateTimeConverters, TimePastADay) {
    const int32_t t = 90000000;  // 25 hours
    double dt = 0;
    TConvertInfo info = Info(&t, &dt);
    EXPECT_EQ(Convert(dtTime, dtDateTime, info), csSuccess);
    // The 25 hours carry into the date: one day past 1899-12-30, with 3600000 ms left over.
    EXPECT_EQ(dt, static_cast<double>((kZeroDay + 1) * kDay + 3600000));
    TSQLTimeStamp ts{};
    info = Info(&t, &ts);
    EXPECT_EQ(Convert(dtTime, dtSQLTimeStamp, info), csSuccess);
    EXPECT_TRUE(SameStamp(ts, TSQLTimeStamp{1899, 12, 31, 1, 0, 0, 0}));
    char text[32] = {};
    info = Info(&t, text, 31);
    EXPECT_EQ(Convert(dtTime, dtString, info), csSuccess);
    // Text has no place for the extra day, so only the 1 hour left after whole days is shown, and
    // the status is still success.
    EXPECT_STREQ(text, "01:00:00");
}

// One dtDateTime value taken apart into a day number or a time of day.
struct TSplitCase {
    // Also becomes the last part of the test's name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char* Name;
    double Value;
    uint16_t Dest;
    bool Ignore;
    TConvertStatus Status;
    // Tells whether Convert may touch the destination. When false, Stored is not looked at and the
    // destination must still hold its starting value.
    bool Written;
    int32_t Stored;
};

// 43200500 ms is 12:00:00.500. Going to a date loses that time, and going to a time loses the day,
// which counts as a loss for the day after 1899-12-30 but not for 1899-12-30 itself or for day 0.
// A negative value is no valid date and gives kZeroDay under the flag.
const TSplitCase kSplitCases[] = {
    {"NoonToDateLoses", static_cast<double>(kZeroDay * kDay + 43200500), dtDate, false, csDataTruncated, false, 0},
    {"NoonToDateWithFlag", static_cast<double>(kZeroDay * kDay + 43200500), dtDate, true, csDataTruncated, true, kZeroDay},
    {"NoonToTime", static_cast<double>(kZeroDay * kDay + 43200500), dtTime, false, csSuccess, true, 43200500},
    {"DayZeroToTime", 3600000.0, dtTime, false, csSuccess, true, 3600000},
    {"OtherDayToTimeLoses", static_cast<double>((kZeroDay + 1) * kDay), dtTime, false, csDataTruncated, false, 0},
    {"NegativeFloat", -1.0 * kDay, dtDate, true, csInvalidDateTimeValue, true, kZeroDay},
};

class DateTimeSplit : public testing::TestWithParam<TSplitCase> {};

TEST_P(DateTimeSplit, DayAndMilliseconds) {
    const auto& c = GetParam();
    // No case stores -7, so finding it afterwards proves that nothing was written.
    int32_t dest = -7;
    TConvertInfo info = Info(&c.Value, &dest, 0, c.Ignore);
    EXPECT_EQ(Convert(dtDateTime, c.Dest, info), c.Status);
    EXPECT_EQ(dest, c.Written ? c.Stored : -7);
}

INSTANTIATE_TEST_SUITE_P(Values, DateTimeSplit, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DateTimeConverters, DayZeroFormsNoTimeStampOrTextButNoException) {
    // Values below one day lie before 0001-01-01: a status, never an exception.
    const double value = 500.0;
    TSQLTimeStamp ts{};
    TConvertInfo info = Info(&value, &ts);
    EXPECT_EQ(Convert(dtDateTime, dtSQLTimeStamp, info), csInvalidDateTimeValue);
    // Left without a starting value, so the empty string checked below has to come from the
    // converter even though it fails.
    char text[40];
    info = Info(&value, text, 39);
    EXPECT_EQ(Convert(dtDateTime, dtString, info), csInvalidDateTimeValue);
    EXPECT_STREQ(text, "");
}

// One time stamp record converted with errors ignored, so that a value is stored, and can be
// checked, next to a failing status.
struct TStampCase {
    const char* Name;
    TSQLTimeStamp Value;
    uint16_t Dest;
    TConvertStatus Status;
    int64_t Stored;  // day number, milliseconds, or the dtDateTime milliseconds
};

// A record with all fields zero counts as a null value and becomes midnight of 1899-12-30 with
// success, while a zero date with 10:00 is an error. In the last row 1 second and 250000000 ns
// make 1000 + 250 = 1250 ms.
const TStampCase kStampCases[] = {
    {"InvalidDay", {2024, 2, 30, 0, 0, 0, 0}, dtDate, csInvalidSQLTimeStampValue, kZeroDay},
    {"NullRecordToDate", {0, 0, 0, 0, 0, 0, 0}, dtDate, csSuccess, kZeroDay},
    {"NullRecordToTime", {0, 0, 0, 0, 0, 0, 0}, dtTime, csSuccess, 0},
    {"NullRecordToDateTime", {0, 0, 0, 0, 0, 0, 0}, dtDateTime, csSuccess, kZeroDay * kDay},
    // These pass the field check but form no date: a status instead of an exception.
    {"ZeroDateWithTime", {0, 0, 0, 10, 0, 0, 0}, dtDate, csInvalidSQLTimeStampValue, kZeroDay},
    {"YearTenThousand", {10000, 1, 1, 0, 0, 0, 0}, dtDateTime, csInvalidSQLTimeStampValue, kZeroDay * kDay},
    {"TimeOfDayLost", {2024, 1, 15, 10, 0, 0, 0}, dtDate, csDataTruncated, DateToDayNumber(2024, 1, 15)},
    {"MillisecondsKept", {2024, 1, 15, 0, 0, 1, 250000000}, dtDateTime, csSuccess,
     static_cast<int64_t>(DateToDayNumber(2024, 1, 15)) * kDay + 1250},
};

class TimeStampSource : public testing::TestWithParam<TStampCase> {};

TEST_P(TimeStampSource, ChecksThenConverts) {
    const auto& c = GetParam();
    // Eight bytes, enough for either a double or a 32-bit result. It is read back below as the
    // type that Dest stores.
    int64_t raw = 0;
    TConvertInfo info = Info(&c.Value, &raw, 0, true);
    EXPECT_EQ(Convert(dtSQLTimeStamp, c.Dest, info), c.Status);
    int64_t stored = 0;
    if (c.Dest == dtDateTime) {
        double d = 0;
        std::memcpy(&d, &raw, 8);
        stored = static_cast<int64_t>(d);
    } else {
        // Dates and times fill only the first four bytes, so just those are copied out.
        int32_t v = 0;
        std::memcpy(&v, &raw, 4);
        stored = v;
    }
    EXPECT_EQ(stored, c.Stored);
}

INSTANTIATE_TEST_SUITE_P(Values, TimeStampSource, testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TimeZones, OffsetValueMovedToLocal) {
    ZoneScope zone("UTC-1");  // local time is UTC + 60 minutes
    // Stops the test if the zone change did not take effect, since the expected hours below depend
    // on it.
    ASSERT_EQ(LocalUTCOffsetMinutes(), 60);
    // 12:00 at -03:30 is 15:30 UTC, and one hour ahead of that is 16:30 local. The fraction of
    // 7000 ns passes through unchanged.
    const TSQLTimeStampOffset source{2024, 1, 1, 12, 0, 0, 7000, -3, 30};
    TSQLTimeStamp ts{};
    TConvertInfo info = Info(&source, &ts);
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtSQLTimeStamp, info), csSuccess);
    EXPECT_TRUE(SameStamp(ts, TSQLTimeStamp{2024, 1, 1, 16, 30, 0, 7000}));
}

// The offset is the one in force at the value's date, summer or winter, whatever today is.
TEST(TimeZones, OffsetInForceAtTheDate) {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct TCase {
        uint16_t Month;
        int16_t ZoneHour;
    };
    // Summer months expect two hours and winter months one, so using the offset of the current day
    // for all of them would fail at some of them in either season.
    for (const TCase c : {TCase{7, 2}, TCase{12, 1}, TCase{1, 1}, TCase{6, 2}}) {
        SCOPED_TRACE(c.Month);
        const TSQLTimeStamp local{2024, c.Month, 15, 12, 0, 0, 0};
        TSQLTimeStampOffset zoned{};
        TConvertInfo info = Info(&local, &zoned);
        ASSERT_EQ(Convert(dtSQLTimeStamp, dtSQLTimeStampOffset, info), csSuccess);
        EXPECT_EQ(zoned.TimeZoneHour, c.ZoneHour);
        EXPECT_EQ(zoned.TimeZoneMinute, 0);

        const TSQLTimeStampOffset utc{2024, c.Month, 15, 10, 0, 0, 0, 0, 0};
        TSQLTimeStamp moved{};
        info = Info(&utc, &moved);
        ASSERT_EQ(Convert(dtSQLTimeStampOffset, dtSQLTimeStamp, info), csSuccess);
        // The other direction: 10:00 UTC becomes 12:00 in July and 11:00 in December.
        EXPECT_EQ(moved.Hour, 10 + c.ZoneHour);
    }
}

// The offsets the conversions use agree with the C library's at random instants from 1850
// to 2250, in rule-based and historical zones.
TEST(TimeZones, OffsetsAgreeWithTheCLibrary) {
    // These rule strings need no zone files. They cover a negative half-hour offset and a southern
    // zone whose daylight time adds only 30 minutes and runs across the new year.
    std::vector<const char*> zones = {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC+0:30", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"};
    for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        // Named zones are used only where their data file is installed. Without it the C library
        // may quietly fall back to UTC, and the name would test nothing of its own.
        if (access((std::string("/usr/share/zoneinfo/") + name).c_str(), R_OK) == 0) {
            zones.push_back(name);
        }
    }
    // The fixed seed yields the same instants on each run, so a mismatch can be repeated.
    std::mt19937_64 random(99);
    for (const char* name : zones) {
        ZoneScope zone(name);
        SCOPED_TRACE(name);
        for (int k = 0; k < 3000; ++k) {
            // The first number is 1850-01-01 in seconds since 1970, and the second is 146100 days,
            // about 400 years.
            const int64_t t = -3786825600LL + static_cast<int64_t>(random() % 12623040000ULL);
            const auto tt = static_cast<std::time_t>(t);
            std::tm local{};
            ASSERT_NE(localtime_r(&tt, &local), nullptr);
            // Offsets are whole minutes cut toward zero. New York's early local mean time of
            // -4:56:02 is -17762 s and gives -296.
            ASSERT_EQ(LocalUTCOffsetMinutesAt(t), local.tm_gmtoff / 60) << t;
        }
    }
}

// Threads reading offsets at once, the first of them building the zone's table.
TEST(TimeZones, ThreadsShareTheZoneTable) {
    ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    const int64_t summer = 1720000000;  // 2024-07-03
    const int64_t winter = 1734000000;  // 2024-12-12
    std::vector<std::jthread> threads;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k) {
        // Failures are counted in an atomic and checked once at the end, on the main thread.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (LocalUTCOffsetMinutesAt(summer) != -240 || LocalUTCOffsetMinutesAt(winter) != -300) {
                    ++wrong;
                }
            }
        });
    }
    // Destroying the jthreads joins them. This has to come before the count is read, and also
    // before the count, declared after the threads, is destroyed and ZoneScope changes TZ back.
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TimeZones, MinuteOutsideItsRange) {
    ZoneScope zone("UTC0");
    const TSQLTimeStampOffset source{2024, 1, 1, 12, 0, 0, 0, 1, 75};
    TSQLTimeStamp ts{};
    TConvertInfo info = Info(&source, &ts);
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtSQLTimeStamp, info), csInvalidSQLTimeStampValue);
    // The other conversions accept it and move by the 75 minutes.
    double dt = 0;
    info = Info(&source, &dt);
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtDateTime, info), csSuccess);
    // 1 hour and 75 minutes are 135 minutes, so 12:00 moves back to 09:45 UTC, which is 585
    // minutes into the day.
    EXPECT_EQ(dt, static_cast<double>(DateToDayNumber(2024, 1, 1) * kDay + (12 * 60 - 135) * 60000LL));
}

TEST(TimeZones, NegativeHalfHourReadsBackAsNegative) {
    ZoneScope zone("UTC+0:30");  // local time is UTC - 30 minutes
    ASSERT_EQ(LocalUTCOffsetMinutes(), -30);
    const int32_t day = DateToDayNumber(2024, 6, 1);
    TSQLTimeStampOffset zoned{};
    TConvertInfo info = Info(&day, &zoned);
    EXPECT_EQ(Convert(dtDate, dtSQLTimeStampOffset, info), csSuccess);
    EXPECT_EQ(zoned.TimeZoneHour, 0);
    // With an hour of 0 the sign can only be carried by the minute field, so it must be stored as
    // negative; the text below then shows -00:30.
    EXPECT_EQ(zoned.TimeZoneMinute, -30);
    EXPECT_EQ(TimeZoneOffsetMinutes(zoned.TimeZoneHour, zoned.TimeZoneMinute), -30);
    char text[64] = {};
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy-mm-dd";
    info = Info(&zoned, text, 63);
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtString, info), csSuccess);
    EXPECT_STREQ(text, "2024-06-01 00:00:00 -00:30");
    // Back to local time: the same wall clock.
    TSQLTimeStamp local{};
    info = Info(&zoned, &local);
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtSQLTimeStamp, info), csSuccess);
    EXPECT_TRUE(SameStamp(local, TSQLTimeStamp{2024, 6, 1, 0, 0, 0, 0}));
}

struct TDateTextCase {
    const char* Name;
    uint16_t Source;
    // The converter gets this field's address. A date or time is read from its first four bytes,
    // which relies on a machine that stores the low bytes first.
    int64_t Raw;  // day, milliseconds or the bits of the dtDateTime double
    const char* Format;
    // Number of fraction digits to show: 3 gives 12:00:00.500, and 0 gives no fraction.
    int32_t SourceScale;
    // Counts characters without the terminator, so a limit of 4 leaves "2024" and a zero byte
    // after it.
    int32_t DestLen;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;
};

// Copies the bits without converting the number, so that a double can travel in the integer field
// Raw.
int64_t DateTimeBits(double v) {
    int64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    return bits;
}

// A date that does not fit is an overflow, cut only under the flag. A time has its format
// shortened instead and succeeds: 3723004 ms is 01:02:03.004, and with 8 characters the
// milliseconds are dropped. At 5 characters the AM/PM mark goes too, and the hour turns from 01 to
// 13 to keep its meaning. A slash in a format stands for the date separator, which comes out as a
// dash.
const TDateTextCase kDateTextCases[] = {
    {"DefaultDate", dtDate, DateToDayNumber(2024, 1, 5), "", 0, 40, false, csSuccess, "2024-01-05"},
    {"FormattedDate", dtDate, DateToDayNumber(2024, 1, 5), "dd/mm/yyyy", 0, 40, false, csSuccess, "05-01-2024"},
    {"DateNoRoom", dtDate, DateToDayNumber(2024, 1, 5), "yyyy-mm-dd", 0, 4, false, csValueOverflow, ""},
    {"DateNoRoomCut", dtDate, DateToDayNumber(2024, 1, 5), "yyyy-mm-dd", 0, 4, true, csValueOverflow, "2024"},
    {"InvalidDateEmpty", dtDate, 0, "", 0, 40, false, csInvalidDateTimeValue, ""},
    {"DateTimeNoonScale", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay + 43200500)), "", 3, 40, false,
     csSuccess, "1899-12-30 12:00:00.500"},
    {"DateTimeBelowOneSecond", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay + 500)), "", 3, 40, false,
     csSuccess, "1899-12-30 00:00:00.500"},
    {"MidnightShownOnce", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay)), "yyyy-mm-dd hh:nn:ss", 0, 40,
     false, csSuccess, "1899-12-30 00:00:00"},
    {"MidnightWithDefaultFormat", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay)), "", 0, 40, false,
     csSuccess, "1899-12-30 00:00:00"},
    {"FormatWithMilliseconds", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay + 1500)),
     "yyyy-mm-dd hh:nn:ss.zzz", 3, 40, false, csSuccess, "1899-12-30 00:00:01.500"},
    {"DateOnlyFormat", dtDateTime, DateTimeBits(static_cast<double>(kZeroDay * kDay)), "yyyy-mm-dd", 0, 40, false,
     csSuccess, "1899-12-30"},
    {"FormatFitted", dtTime, 3723004, "hh:nn:ss.zzz", 0, 8, false, csSuccess, "01:02:03"},
    {"AmPmFitted", dtTime, 13 * 3600000, "hh:nn AM/PM", 0, 5, false, csSuccess, "13:00"},
    {"AmPmKept", dtTime, 13 * 3600000, "hh:nn AM/PM", 0, 20, false, csSuccess, "01:00 PM"},
};

// The prefix given at instantiation makes these run as Values/DateTimeText, apart from the plain
// tests named DateTimeText below.
class DateTimeText : public testing::TestWithParam<TDateTextCase> {};

TEST_P(DateTimeText, WritesTheText) {
    const auto& c = GetParam();
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy-mm-dd";
    settings.LongTimeFormat = "hh:nn:ss";
    char text[64];
    // The filler makes stray or unterminated output show up in the comparison, while the zero in
    // front lets a converter that writes nothing pass as empty text.
    std::memset(text, '#', sizeof text);
    text[0] = 0;
    TConvertInfo info = Info(&c.Raw, text, c.DestLen, c.Ignore);
    info.Format = c.Format;
    info.SourceScale = c.SourceScale;
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(c.Source, dtString, info), c.Status);
    EXPECT_STREQ(text, c.Text);
}

INSTANTIATE_TEST_SUITE_P(Values, DateTimeText, testing::ValuesIn(kDateTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// What the converters write under their default settings reads back as the same value.
TEST(DateTimeText, DefaultSettingsRoundTrip) {
    const int32_t days[] = {1, DateToDayNumber(1899, 12, 30), DateToDayNumber(1950, 6, 15), DateToDayNumber(2024, 1, 15),
                            DateToDayNumber(2099, 12, 31), DateToDayNumber(9999, 12, 31)};
    for (const int32_t day : days) {
        // The times are midnight, half a second, 12:34:56.789 and the last millisecond of the day.
        for (const int32_t msecs : {0, 500, 45296789, 86399999}) {
            SCOPED_TRACE(testing::Message() << "day " << day << " msecs " << msecs);
            char text[64] = {};
            // A plain date has no time part, so it is checked just once per day number.
            if (msecs == 0) {
                TConvertInfo info = Info(&day, text, 63);
                ASSERT_EQ(Convert(dtDate, dtString, info), csSuccess);
                int32_t back = 0;
                info = Info(text, &back);
                // The length of source text is set by hand, as Info receives only the two
                // addresses here.
                info.SourceLen = static_cast<int32_t>(std::strlen(text));
                ASSERT_EQ(Convert(dtString, dtDate, info), csSuccess) << text;
                EXPECT_EQ(back, day) << text;
            }
            // Even the last day of 9999 gives about 3.2e14, far below 2^53, so the double is exact
            // and can be compared for equality.
            const double value = static_cast<double>(static_cast<int64_t>(day) * kDay + msecs);
            TConvertInfo info = Info(&value, text, 63);
            info.SourceScale = 3;
            ASSERT_EQ(Convert(dtDateTime, dtString, info), csSuccess);
            double back = 0;
            info = Info(text, &back);
            info.SourceLen = static_cast<int32_t>(std::strlen(text));
            ASSERT_EQ(Convert(dtString, dtDateTime, info), csSuccess) << text;
            EXPECT_EQ(back, value) << text;

            const TCalendarDate date = DateOfDayNumber(day);
            // Splits the milliseconds into clock fields. The extra 123 ns prove that all nine
            // digits survive: 789 ms becomes a fraction of 789000123.
            const TSQLTimeStamp ts{date.Year, date.Month, date.Day, static_cast<uint16_t>(msecs / 3600000),
                                   static_cast<uint16_t>(msecs / 60000 % 60), static_cast<uint16_t>(msecs / 1000 % 60),
                                   static_cast<uint32_t>(msecs % 1000) * 1000000u + 123u};
            info = Info(&ts, text, 63);
            info.SourceScale = 9;
            ASSERT_EQ(Convert(dtSQLTimeStamp, dtString, info), csSuccess);
            TSQLTimeStamp stamp{};
            info = Info(text, &stamp);
            info.SourceLen = static_cast<int32_t>(std::strlen(text));
            ASSERT_EQ(Convert(dtString, dtSQLTimeStamp, info), csSuccess) << text;
            EXPECT_EQ(std::memcmp(&stamp, &ts, sizeof ts), 0) << text;
        }
    }
    for (const int32_t msecs : {0, 1, 45296789, 86399999}) {
        char text[64] = {};
        TConvertInfo info = Info(&msecs, text, 63);
        ASSERT_EQ(Convert(dtTime, dtString, info), csSuccess);
        // Starts at -1 so that a stored 0 can be told from no store at all.
        int32_t back = -1;
        info = Info(text, &back);
        info.SourceLen = static_cast<int32_t>(std::strlen(text));
        ASSERT_EQ(Convert(dtString, dtTime, info), csSuccess) << text;
        // The default time text stops at seconds, so 45296789 reads back as 45296000 and 1 as 0.
        EXPECT_EQ(back, msecs / 1000 * 1000) << text;
    }
}

// The record keeps its own copy of the format: the text it was filled from may be gone.
TEST(DateTimeText, FormatOutlivesItsSource) {
    const int32_t day = DateToDayNumber(2024, 1, 5);
    char text[64] = {};
    TConvertInfo info = Info(&day, text, 63);
    {
        std::string format = "dd.mm.yyyy, a format longer than the short string buffer";
        // Cuts the text to "dd.mm.yyyy" but keeps the long string's heap buffer, which is then
        // freed at the end of the block.
        format.resize(10);
        info.Format = format;
    }
    // Likely to reuse the freed memory, so a record that merely pointed at the old format would
    // read x characters.
    std::string clobber(64, 'x');
    EXPECT_EQ(Convert(dtDate, dtString, info), csSuccess);
    EXPECT_STREQ(text, "05.01.2024");
}

TEST(DateTimeText, TimeStampFractionAndZone) {
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy-mm-dd";
    const TSQLTimeStamp ts{2024, 3, 9, 8, 7, 6, 5000000};
    char text[64] = {};
    TConvertInfo info = Info(&ts, text, 63);
    // The fraction is in nanoseconds: 5000000 is 5 ms, shown with leading zeros as .005.
    info.SourceScale = 3;
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(dtSQLTimeStamp, dtString, info), csSuccess);
    EXPECT_STREQ(text, "2024-03-09 08:07:06.005");
    info.SourceScale = 0;
    EXPECT_EQ(Convert(dtSQLTimeStamp, dtString, info), csSuccess);
    EXPECT_STREQ(text, "2024-03-09 08:07:06");
    const TSQLTimeStampOffset east{2024, 3, 9, 8, 7, 6, 0, 5, 0};
    info = Info(&east, text, 63);
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtString, info), csSuccess);
    EXPECT_STREQ(text, "2024-03-09 08:07:06 +05:00");
    const TSQLTimeStampOffset west{2024, 3, 9, 0, 0, 0, 0, -11, 0};
    // The new record carries no format settings, so the layout of the date is left open and only
    // the zone suffix is checked.
    EXPECT_EQ(Convert(dtSQLTimeStampOffset, dtString, info = Info(&west, text, 63)), csSuccess);
    EXPECT_NE(std::string(text).find(" -11:00"), std::string::npos) << text;
}

TEST(DateTimeBytes, OwnBytesCut) {
    const TSQLTimeStamp ts{2024, 3, 9, 8, 7, 6, 5};
    uint8_t dest[24];
    std::memset(dest, 0xEE, sizeof dest);
    // The limit of 10 cuts the record short. The ignore flag lets the leading bytes through, but
    // the status still reports the cut.
    TConvertInfo info = Info(&ts, dest, 10, true);
    EXPECT_EQ(Convert(dtSQLTimeStamp, dtBytes, info), csBinaryTruncated);
    EXPECT_EQ(std::memcmp(dest, &ts, 10), 0);
    // The byte just after the limit must keep its filler.
    EXPECT_EQ(dest[10], 0xEE);
    info = Info(&ts, dest, 10, true);
    EXPECT_EQ(Convert(dtSQLTimeStamp, dtVarBytes, info), csBinaryTruncated);
    // A dtVarBytes value starts with a two-byte length, low byte first. The limit covers the data
    // alone, so 12 bytes are written in all.
    EXPECT_EQ(dest[0], 10);
    EXPECT_EQ(dest[1], 0);
    EXPECT_EQ(std::memcmp(dest + 2, &ts, 10), 0);
}

}  // namespace
}  // namespace halvik
