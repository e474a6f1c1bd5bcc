#pragma once

// Decoders of the TDS 5.0 binary value forms: money, numeric and decimal, the date-time kinds
// (as the driver's date-time numbers and as SQL timestamps), and the civil-date arithmetic
// they share. Pure functions over byte spans: no allocation, safe from any thread.
//
// Every decoder checks the size it is given against the sizes its type has and raises
// Exception with a fixed text for any other, so a short or over-long value never reads past
// its bytes.

#include <cstdint>
#include <span>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"

namespace halvik {

// Money: 4 bytes a signed count of 1/10000; 8 bytes the high signed 32 bits, then the low
// unsigned 32 bits. Any other size: "Packet reading error: Wrong Currency size %d".
int64_t DecodeMoney(std::span<const uint8_t> data);
double DecodeMoneyAsDouble(std::span<const uint8_t> data);
// Precision 10 (4 bytes) or 19 (8 bytes), scale 4.
DB_NUMERIC DecodeMoneyAsNumeric(std::span<const uint8_t> data);

// A DECIMAL/NUMERIC value: the wire sign byte (0 positive) and a big-endian magnitude of the
// value's own length - 1 bytes. Refuses a precision above 38, a scale above the precision and
// a value of 0 or more than 17 bytes ("Broken packet, numeric value ...").
DB_NUMERIC DecodeNumeric(int precision, int scale, std::span<const uint8_t> data);
double DecodeNumericAsDouble(int precision, int scale, std::span<const uint8_t> data);
int64_t DecodeNumericAsCurrency(int precision, int scale, std::span<const uint8_t> data);
TBcd DecodeNumericAsBcd(int precision, int scale, std::span<const uint8_t> data);

// The date-time number of a DATETIME4/DATETIME/DATETIMN (4 or 8 bytes), DATE/DATEN (4),
// TIME/TIMEN (4) or BIGDATETIME/BIGTIME (8) value.
TDateTime DecodeDateTime(uint8_t tdsType, std::span<const uint8_t> data);
// The same values as SQL timestamps; 8-byte DATETIME milliseconds are rounded here.
TSQLTimeStamp DecodeTimeStamp(uint8_t tdsType, std::span<const uint8_t> data);

// Civil date of a day count since 1899-12-30 (may be negative).
void CivilFromDays(int64_t days, uint16_t& year, uint16_t& month, uint16_t& day);
// Days since 1899-12-30 of a civil date.
int64_t DaysFromCivil(int year, int month, int day);

// Days between 0000-01-01 (proleptic, as BIGDATETIME counts) and 1899-12-30.
constexpr int64_t BigDateTimeDayOffset = 693959;

}  // namespace halvik
