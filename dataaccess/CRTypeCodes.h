#pragma once

// The data-type codes as the 16-bit numbers the converter registry keys its pairs by.
// The converter modules bring them in with "using namespace typecodes".

#include <cstdint>

#include "dataaccess/DataTypes.h"

namespace halvik::typecodes {

inline constexpr uint16_t dtUnknown = ToCode(TDataType::dtUnknown);
inline constexpr uint16_t dtString = ToCode(TDataType::dtString);
inline constexpr uint16_t dtExtString = ToCode(TDataType::dtExtString);
inline constexpr uint16_t dtWideString = ToCode(TDataType::dtWideString);
inline constexpr uint16_t dtExtWideString = ToCode(TDataType::dtExtWideString);
inline constexpr uint16_t dtInt8 = ToCode(TDataType::dtInt8);
inline constexpr uint16_t dtInt16 = ToCode(TDataType::dtInt16);
inline constexpr uint16_t dtInt32 = ToCode(TDataType::dtInt32);
inline constexpr uint16_t dtInt64 = ToCode(TDataType::dtInt64);
inline constexpr uint16_t dtUInt8 = ToCode(TDataType::dtUInt8);
inline constexpr uint16_t dtUInt16 = ToCode(TDataType::dtUInt16);
inline constexpr uint16_t dtUInt32 = ToCode(TDataType::dtUInt32);
inline constexpr uint16_t dtUInt64 = ToCode(TDataType::dtUInt64);
inline constexpr uint16_t dtSingle = ToCode(TDataType::dtSingle);
inline constexpr uint16_t dtFloat = ToCode(TDataType::dtFloat);
inline constexpr uint16_t dtExtended = ToCode(TDataType::dtExtended);
inline constexpr uint16_t dtCurrency = ToCode(TDataType::dtCurrency);
inline constexpr uint16_t dtBCD = ToCode(TDataType::dtBCD);
inline constexpr uint16_t dtFMTBCD = ToCode(TDataType::dtFMTBCD);
inline constexpr uint16_t dtDate = ToCode(TDataType::dtDate);
inline constexpr uint16_t dtTime = ToCode(TDataType::dtTime);
inline constexpr uint16_t dtDateTime = ToCode(TDataType::dtDateTime);
inline constexpr uint16_t dtSQLTimeStamp = ToCode(TDataType::dtSQLTimeStamp);
inline constexpr uint16_t dtSQLTimeStampOffset = ToCode(TDataType::dtSQLTimeStampOffset);
inline constexpr uint16_t dtBoolean = ToCode(TDataType::dtBoolean);
inline constexpr uint16_t dtBytes = ToCode(TDataType::dtBytes);
inline constexpr uint16_t dtVarBytes = ToCode(TDataType::dtVarBytes);
inline constexpr uint16_t dtByteArray = ToCode(TDataType::dtByteArray);
inline constexpr uint16_t dtExtVarBytes = ToCode(TDataType::dtExtVarBytes);
inline constexpr uint16_t dtBlob = ToCode(TDataType::dtBlob);
inline constexpr uint16_t dtMemo = ToCode(TDataType::dtMemo);
inline constexpr uint16_t dtWideMemo = ToCode(TDataType::dtWideMemo);
inline constexpr uint16_t dtVariant = ToCode(TDataType::dtVariant);
inline constexpr uint16_t dtGuid = ToCode(TDataType::dtGuid);

}  // namespace halvik::typecodes

#include <array>
#include <string>

namespace halvik {

// Stand-in until the base library offers its format settings record.
// Locale settings of the date, time and number text forms (the run-time's format
// settings record). DefaultFormatSettings() gives the process default: "-" and ":" as
// separators, "." as the decimal point, short date "d/m/y", long time "hh:nn:ss".
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "d/m/y";
    std::string LongDateFormat = "d mmmm yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                               "May",     "June",     "July",      "August",
                                               "September", "October", "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    int TwoDigitYearCenturyWindow = 0;
};

// The process-wide default settings; built once, never written afterwards.
const TFormatSettings& DefaultFormatSettings();

}  // namespace halvik
