// libFuzzer target over the text readers: any bytes, read as 8-bit and UTF-16 text into
// every number, boolean, date-time and GUID destination and copied into small text and
// byte destinations, and into the ODBC C-type structures. It must never crash or read
// outside the given bytes, and an interval or numeric text that reads must write back a
// text that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/CRTypeCodes.h"

using namespace halvik;
using namespace halvik::typecodes;

namespace {

constexpr uint16_t kDestinations[] = {dtInt8,    dtUInt8,  dtInt16,  dtUInt16,   dtInt32,   dtUInt32,
                                      dtInt64,   dtUInt64, dtSingle, dtFloat,    dtExtended, dtBCD,
                                      dtFMTBCD,  dtBoolean, dtDate,  dtTime,     dtDateTime, dtSQLTimeStamp,
                                      dtSQLTimeStampOffset, dtGuid, dtString, dtWideString, dtBytes, dtVarBytes};

void ConvertOne(uint16_t source, uint16_t dest, const void* text, int32_t length, uint8_t control,
                const TFormatSettings& settings) {
    const TConvertProcedure routine =
        dest >= odbccodes::dtODBCDate ? GetODBCConverter(source, dest) : GetDataConverter(source, dest);
    if (routine == nullptr) {
        return;
    }
    alignas(16) uint8_t buffer[128];
    std::memset(buffer, 0, sizeof buffer);
    TConvertInfo info;
    info.Source = text;
    info.SourceLen = length;
    info.SourceOffset = control % 5;
    info.Dest = buffer;
    // Text and byte rooms stay inside the buffer (wide text: units of two bytes).
    info.DestLen = dest == dtGuid ? 38 : static_cast<int32_t>(control % 40);
    info.DestOffset = (control >> 5) % 3;
    info.DestScale = dest >= odbccodes::dtODBCIntervalYear ? dest - 159 : control % 6;
    info.IgnoreConvertErrors = (control & 0x40) != 0;
    info.FormatSettings = &settings;
    routine(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::u16string wide(text.size() / 2, u'\0');
    std::memcpy(wide.data(), text.data(), wide.size() * 2);
    TFormatSettings iso;
    iso.ShortDateFormat = (control & 1) != 0 ? "yyyy-mm-dd" : "dd.mm.yy";
    iso.LongTimeFormat = "hh:nn:ss";
    for (const uint16_t dest : kDestinations) {
        ConvertOne(dtString, dest, text.data(), static_cast<int32_t>(text.size()), control, iso);
        ConvertOne(dtWideString, dest, wide.data(), static_cast<int32_t>(wide.size()), control, iso);
        ConvertOne(dtBytes, dest, text.data(), static_cast<int32_t>(text.size()), control, iso);
    }
    TDecimalDigits d;
    ReadDecimalText(text, d);
    ReadIntegerBits(text, (control & 2) != 0);
    ReadFloatText(text);
    ParseDateTimeText(text, MakeDateParseSettings(iso, TDateParseKind::dpDateTime));
    NormalizeGuidText(text);

    // The ODBC C-type readers: an interval or numeric text that reads writes back a text
    // that reads as the same value.
    for (int32_t kind = isYear; kind <= isMinuteToSecond; ++kind) {
        TSQLIntervalStruct interval;
        const TConvertStatus status = TextToInterval(text, interval, kind);
        if (status == csSuccess || status == csFractionTruncated) {
            const TIntervalText written = IntervalToText(interval, kind, 200);
            TSQLIntervalStruct back;
            if (TextToInterval(written.Text, back, kind) != csSuccess || std::memcmp(&back, &interval, sizeof back) != 0) {
                __builtin_trap();
            }
        }
        ConvertOne(dtString, static_cast<uint16_t>(159 + kind), text.data(), static_cast<int32_t>(text.size()), control,
                   iso);
    }
    TSQLNumericStruct numeric;
    const int32_t precision = control % 40;
    const int32_t scale = (control >> 2) % 20;
    if (TextToNumeric(text, numeric, precision, scale) == csSuccess) {
        TSQLNumericStruct back;
        if (TextToNumeric(NumericToText(numeric), back, precision, scale) != csSuccess ||
            std::memcmp(&back, &numeric, sizeof back) != 0) {
            __builtin_trap();
        }
    }
    TSQLGuid guid;
    TextToGuid(text, guid, true);
    for (const uint16_t dest : {odbccodes::dtODBCDate, odbccodes::dtODBCTime, odbccodes::dtODBCNumeric,
                                odbccodes::dtODBCGuid, odbccodes::dtODBCBit}) {
        ConvertOne(dtString, dest, text.data(), static_cast<int32_t>(text.size()), control, iso);
        ConvertOne(dtWideString, dest, wide.data(), static_cast<int32_t>(wide.size()), control, iso);
    }
    return 0;
}
