#pragma once

// Dates of the Internet protocols: the HTTP date format ("Sun, 06 Nov 1994 08:49:37 GMT")
// and its older spellings, GMT offsets and zone abbreviations, and date-time arithmetic in the
// negative-date form of TDateTime (days before 1899-12-30 keep a positive time fraction).
// Parsers return 0 (or 0 hours) for text they cannot read; nothing here throws on bad text.
// All functions are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"

namespace halvik {

// Reads the RFC 1123 form, the RFC 850 form (two-digit years: above 49 the 1900s, else the
// 2000s), the asctime form and common non-English month spellings; the zone is ignored.
TDateTime ParseHttpDate(std::string_view text);
// ParseHttpDate corrected by the zone in the text and moved to local time.
TDateTime ParseHttpDateToLocal(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT" of the value as it is (no zone conversion).
std::string DateTimeToHttpStr(TDateTime value);
// "Sun, 6 Nov 1994 08:49:37 +0100" with the local zone offset (or "GMT" when it is 0 and
// useGmt is set).
std::string DateTimeToInternetStr(TDateTime value, bool useGmt);
// "GMT" for 0 minutes when useGmt; otherwise "+hhmm" / "-hhmm".
std::string FormatGmtOffset(int32_t minutes, bool useGmt);
// The offset of a "+hhmm", "+hh:mm", "+hh" or zone-name text as a fraction of a day (negative
// west of Greenwich); 0 for anything else.
TDateTime GmtOffsetStrToDateTime(std::string_view zone);
// The "+hhmm" offset of a zone abbreviation (case-insensitive, first match), "-0000" when the
// name is unknown.
std::string TimeZoneToGmtOffsetStr(std::string_view zone);

// a + b, where b is a span of days (a zone offset, say) and a a date-time in negative form.
TDateTime AddDateTime(TDateTime a, TDateTime b);
// The same, never below MinDateTime.
TDateTime AddDateTimeClamped(TDateTime a, TDateTime b);
// A UTC value moved to local time.
TDateTime UTCToLocalDateTime(TDateTime value);
// The week-th (1..4; 5 or more: the last) dayOfWeek (0 = Sunday) of the month at that time.
TDateTime EncodeWeekdayOfMonth(int year, int month, int dayOfWeek, int week, int hour, int minute, int second,
                               int milliSecond);

}  // namespace halvik
