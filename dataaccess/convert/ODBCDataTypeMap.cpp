// Registration of the ODBC C-type converters, the layout checks of the application's
// structures against unixODBC's headers, and the helpers the ODBC converter families share.

#include "dataaccess/convert/ODBCDataTypeMap.h"

#include <sql.h>
#include <sqlext.h>
#include <sqltypes.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/ODBCConverterFamilies.h"

namespace halvik {

// The structures are read and written in the application's buffers: their layout must be
// the one the ODBC headers give the application.
static_assert(sizeof(TSQLDateStruct) == sizeof(SQL_DATE_STRUCT));
// Equal size alone would let two fields of the same width trade places: month and day are both
// 16-bit, so swapping them keeps sizeof intact. The offset checks here and below catch that for
// each structure.
static_assert(offsetof(TSQLDateStruct, year) == offsetof(SQL_DATE_STRUCT, year));
static_assert(offsetof(TSQLDateStruct, month) == offsetof(SQL_DATE_STRUCT, month));
static_assert(offsetof(TSQLDateStruct, day) == offsetof(SQL_DATE_STRUCT, day));
static_assert(sizeof(TSQLTimeStruct) == sizeof(SQL_TIME_STRUCT));
static_assert(offsetof(TSQLTimeStruct, hour) == offsetof(SQL_TIME_STRUCT, hour));
static_assert(offsetof(TSQLTimeStruct, minute) == offsetof(SQL_TIME_STRUCT, minute));
static_assert(offsetof(TSQLTimeStruct, second) == offsetof(SQL_TIME_STRUCT, second));
static_assert(sizeof(TSQLNumericStruct) == sizeof(SQL_NUMERIC_STRUCT));
static_assert(offsetof(TSQLNumericStruct, precision) == offsetof(SQL_NUMERIC_STRUCT, precision));
static_assert(offsetof(TSQLNumericStruct, scale) == offsetof(SQL_NUMERIC_STRUCT, scale));
static_assert(offsetof(TSQLNumericStruct, sign) == offsetof(SQL_NUMERIC_STRUCT, sign));
static_assert(offsetof(TSQLNumericStruct, val) == offsetof(SQL_NUMERIC_STRUCT, val));
// Pins the digit array itself, since the structure's total size could also be kept by padding
// after a shorter array.
static_assert(sizeof(TSQLNumericStruct{}.val) == SQL_MAX_NUMERIC_LEN);
static_assert(sizeof(TSQLGuid) == sizeof(SQLGUID));
static_assert(offsetof(TSQLGuid, Data1) == offsetof(SQLGUID, Data1));
static_assert(offsetof(TSQLGuid, Data2) == offsetof(SQLGUID, Data2));
static_assert(offsetof(TSQLGuid, Data3) == offsetof(SQLGUID, Data3));
static_assert(offsetof(TSQLGuid, Data4) == offsetof(SQLGUID, Data4));
static_assert(sizeof(TSQLIntervalStruct) == sizeof(SQL_INTERVAL_STRUCT));
static_assert(offsetof(TSQLIntervalStruct, interval_type) == offsetof(SQL_INTERVAL_STRUCT, interval_type));
static_assert(offsetof(TSQLIntervalStruct, interval_sign) == offsetof(SQL_INTERVAL_STRUCT, interval_sign));
static_assert(offsetof(TSQLIntervalStruct, intval) == offsetof(SQL_INTERVAL_STRUCT, intval));
// intval is a union, so its own offset says nothing about what lies inside. Checking the last
// field of the day-to-second arm, and below the last of the year-to-month arm, covers the widths
// of the fields before them.
static_assert(offsetof(TSQLIntervalStruct, intval.day_second.fraction) ==
              offsetof(SQL_INTERVAL_STRUCT, intval.day_second.fraction));
static_assert(offsetof(TSQLIntervalStruct, intval.year_month.month) ==
              offsetof(SQL_INTERVAL_STRUCT, intval.year_month.month));
static_assert(sizeof(TSQLInterval) == sizeof(SQLINTERVAL));
// The two sides are different enumerations, so both are brought to int before comparing. The first
// kind, the last single-field kind and the last kind are sampled.
static_assert(int{isYear} == int{SQL_IS_YEAR} && int{isSecond} == int{SQL_IS_SECOND} &&
              int{isMinuteToSecond} == int{SQL_IS_MINUTE_TO_SECOND});
// The interval codes run in the order of the C types.
static_assert(odbccodes::dtODBCIntervalYear - isYear + SQL_IS_DAY_TO_SECOND ==
              odbccodes::dtODBCIntervalDayToSecond);
// Both ranges must span the same twelve steps (172 - 160 on this side), so a kind inserted into or
// dropped from one of them stops the build.
static_assert(SQL_C_INTERVAL_MINUTE_TO_SECOND - SQL_C_INTERVAL_YEAR ==
              odbccodes::dtODBCIntervalMinuteToSecond - odbccodes::dtODBCIntervalYear);

namespace odbc_convert {

using namespace typecodes;
using namespace convert_detail;

// Returns an owned copy, so the result does not depend on the source buffer afterwards. A null
// text pointer, inline or from the heap slot, reads as empty text. With a length of zero or more
// exactly that many units are taken, NULs included.
std::string SourceTextOf(const TConvertInfo& ci, uint16_t sourceType) {
    const bool inHeap = sourceType == dtExtString || sourceType == dtExtWideString;
    // For the heap kinds Source addresses a slot that holds the pointer to the text; for the
    // inline kinds Source is the text itself.
    const void* text = inHeap ? static_cast<const void*>(SlotPointer(ci.Source)) : ci.Source;
    if (text == nullptr) {
        return {};
    }
    if (sourceType == dtString || sourceType == dtExtString) {
        const char* p = static_cast<const char*>(text);
        return ci.SourceLen < 0 ? std::string(p) : std::string(p, static_cast<size_t>(ci.SourceLen));
    }
    const char16_t* p = static_cast<const char16_t*>(text);
    // The length counts char16_t units, not bytes, so it goes into the view unscaled.
    const size_t n = ci.SourceLen < 0 ? StrLenW(p) : static_cast<size_t>(ci.SourceLen);
    return WideToAnsi(std::u16string_view(p, n));
}

// The writers take the text kind as a template argument, so this switch turns the run-time code
// into one. Any other code is refused with Dest untouched.
TConvertStatus DeliverTextTo(TConvertInfo& ci, uint16_t destType, std::string_view text) {
    switch (destType) {
        case dtString: return DeliverText<dtString>(ci, text, false);
        case dtExtString: return DeliverText<dtExtString>(ci, text, false);
        case dtWideString: return DeliverText<dtWideString>(ci, text, false);
        case dtExtWideString: return DeliverText<dtExtWideString>(ci, text, false);
        default: return csInvalidDataMapping;
    }
}

TConvertStatus StructToBytes(TConvertInfo& ci, uint16_t destType, const void* structure, int32_t size) {
    switch (destType) {
        case dtBytes: return DeliverValueBytes<dtBytes>(ci, structure, size);
        case dtVarBytes: return DeliverValueBytes<dtVarBytes>(ci, structure, size);
        case dtByteArray: return DeliverValueBytes<dtByteArray>(ci, structure, size);
        case dtExtVarBytes: return DeliverValueBytes<dtExtVarBytes>(ci, structure, size);
        default: return csInvalidDataMapping;
    }
}

// Works in two steps: find where the bytes and their count lie for this byte kind, then apply the
// size rule. With the flag, 4 bytes offered to a 6-byte date structure fill year and month, leave
// day as the caller preset it, and still return csInvalidBinaryValue. BytesIntoStruct relies on
// this by passing in a blank.
TConvertStatus BytesToStruct(const TConvertInfo& ci, uint16_t sourceType, void* structure, int32_t size) {
    const uint8_t* bytes = nullptr;
    int32_t count = 0;
    switch (sourceType) {
        case dtBytes:
            bytes = static_cast<const uint8_t*>(ci.Source);
            count = ci.SourceLen;
            break;
        case dtVarBytes:
            // This kind carries its own 16-bit count in front of the data, so SourceLen is not
            // consulted.
            count = Load<uint16_t>(ci.Source);
            bytes = static_cast<const uint8_t*>(ci.Source) + 2;
            break;
        case dtByteArray:
            bytes = SlotPointer(ci.Source);
            count = ci.SourceLen;
            break;
        case dtExtVarBytes: {
            // The slot points to a heap block with the same layout, count first. The null test
            // must come before the count is loaded from the block.
            const uint8_t* held = SlotPointer(ci.Source);
            if (held != nullptr) {
                count = Load<uint16_t>(held);
                bytes = held + 2;
            }
            break;
        }
        default:
            return csInvalidDataMapping;
    }
    // A missing buffer or a negative length counts as zero bytes. Unlike with texts, a negative
    // length does not mean "up to the NUL", as bytes have no terminator.
    if (bytes == nullptr || count < 0) {
        count = 0;
    }
    TConvertStatus status = csSuccess;
    // Too many bytes fail just as too few do. Without the flag the structure is left as it was.
    if (count != size) {
        status = csInvalidBinaryValue;
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
    }
    // The smaller count bounds both the read and the write: 20 bytes for a 16-byte GUID copy the
    // first 16. A count of zero skips memcpy, because bytes may then be null.
    const int32_t n = count < size ? count : size;
    if (n > 0) {
        std::memcpy(structure, bytes, static_cast<size_t>(n));
    }
    return status;
}

TConvertStatus DecimalTextInto(TConvertInfo& ci, uint16_t destType, const std::string& text) {
    return ConvertTextToParsed(ci, destType, text);
}

TConvertStatus Int64Into(TConvertInfo& ci, uint16_t destType, int64_t value) {
    switch (destType) {
        case dtInt8: return PutInteger<dtInt8>(ci, value);
        case dtUInt8: return PutInteger<dtUInt8>(ci, value);
        case dtInt16: return PutInteger<dtInt16>(ci, value);
        case dtUInt16: return PutInteger<dtUInt16>(ci, value);
        case dtInt32: return PutInteger<dtInt32>(ci, value);
        case dtUInt32: return PutInteger<dtUInt32>(ci, value);
        case dtInt64: return PutInteger<dtInt64>(ci, value);
        case dtUInt64: return PutInteger<dtUInt64>(ci, value);
        // Going through text keeps every digit: 9007199254740993 would lose its last one if passed
        // through a double on its way to a decimal. Codes that are no number at all also end here
        // and get the text reader's answer.
        default: return DecimalTextInto(ci, destType, std::to_string(value));
    }
}

}  // namespace odbc_convert

// ---- registration -------------------------------------------------------------------------------

namespace {

using namespace typecodes;
using namespace odbccodes;
using TCodes = std::vector<uint16_t>;

// Keeps order and duplicates. A code named twice in one row would be registered twice, which the
// registry refuses. In the calls below an inner brace such as {dtGuid} is a list of that one code,
// not a vector of that length.
TCodes Join(std::initializer_list<TCodes> groups) {
    TCodes all;
    for (const TCodes& group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

// A function-local static is built on first use, so these lists are ready even if registration is
// called during another module's static initialization.
const TCodes& Texts() {
    static const TCodes codes{dtString, dtExtString, dtWideString, dtExtWideString};
    return codes;
}
const TCodes& ODBCByteKinds() {
    static const TCodes codes{dtBytes, dtVarBytes, dtByteArray, dtExtVarBytes};
    return codes;
}
const TCodes& Integers() {
    static const TCodes codes{dtInt8, dtInt16, dtInt32, dtInt64, dtUInt8, dtUInt16, dtUInt32, dtUInt64};
    return codes;
}

constexpr bool IsDecimalCode(uint16_t t) { return t == dtBCD || t == dtFMTBCD; }

// Pairs of an ODBC code with internal types, both orders.
struct TODBCRow {
    // Each code here is paired with each code of Internal, so codes share a row only when their
    // partners are identical.
    TCodes ODBCCodes;
    TCodes Internal;
};

// Intervals are split because a two-field value such as day to hour has no single number to
// convert, so that row offers just times, texts and bytes. The GUID row leaves out the texts:
// RegisterGuidConverters adds them, and listing them here too would register those pairs twice.
std::vector<TODBCRow> InternalRows() {
    TCodes singleIntervals;
    TCodes twoFieldIntervals;
    // Codes 160 to 165 go to the single-field list and 166 to 172 to the other, six and seven
    // kinds.
    for (uint16_t code = dtODBCIntervalYear; code <= dtODBCIntervalMinuteToSecond; ++code) {
        (IsODBCSingleFieldIntervalCode(code) ? singleIntervals : twoFieldIntervals).push_back(code);
    }
    return {
        {{dtODBCDate}, Join({Texts(), {dtDate, dtDateTime, dtSQLTimeStamp}, ODBCByteKinds()})},
        {{dtODBCTime}, Join({Texts(), {dtTime, dtDateTime, dtSQLTimeStamp}, ODBCByteKinds()})},
        {{dtODBCNumeric, dtODBCDecimal},
         Join({Integers(), {dtSingle, dtFloat, dtExtended, dtCurrency, dtBCD, dtFMTBCD, dtBoolean}, Texts(), ODBCByteKinds()})},
        {{dtODBCGuid}, Join({{dtGuid}, ODBCByteKinds()})},
        {{dtODBCBit},
         Join({Integers(), {dtSingle, dtFloat, dtExtended, dtCurrency, dtBCD, dtFMTBCD, dtBoolean}, Texts(), ODBCByteKinds(),
               {dtBlob, dtVariant}})},
        {singleIntervals,
         Join({Integers(), {dtSingle, dtFloat, dtExtended, dtBCD, dtFMTBCD, dtBoolean, dtTime, dtDateTime}, Texts(),
               ODBCByteKinds()})},
        {twoFieldIntervals, Join({{dtTime, dtDateTime}, Texts(), ODBCByteKinds()})},
    };
}

// Fills one ordered key (source, dest) with the routines of both directions. The mirrored key
// needs its own call with the codes swapped. A null routine from GetODBCConverter is passed on
// unchecked.
void Register(TConverterManager& manager, uint16_t source, uint16_t dest, TSizeConverter size) {
    manager.RegisterConverter(source, dest, GetODBCConverter(source, dest), GetODBCConverter(dest, source), size, size);
}

}  // namespace

// The total follows from the lists: the rows give 622 registrations, the numeric codes among
// themselves and with the bit 8, single-field intervals with numeric codes and the bit 36,
// interval to interval 156, and GUID texts 8, which makes 830. Changing a list changes that count.
void TSQLODBCConverterManager::RegisterConverters(TConverterManager& manager) const {
    for (const TODBCRow& row : InternalRows()) {
        for (const uint16_t x : row.ODBCCodes) {
            for (const uint16_t y : row.Internal) {
                // Decimals carry no sizes of their own on the ODBC side; into the bit they need none.
                const bool sized = IsDecimalCode(y) && (IsODBCSingleFieldIntervalCode(x) || x == dtODBCNumeric ||
                                                        x == dtODBCDecimal);
                // For example dtBCD with a day interval gets ZeroSize in both orders, while dtBCD
                // into the bit gets null here and the bit into dtBCD gets ZeroSize further down.
                const TSizeConverter size = sized ? &TSizeConverters::ZeroSize : nullptr;
                Register(manager, y, x, size);
                // The bit is only ever read into a dtUInt64 or a blob, never asked for from one.
                if (x == dtODBCBit && (y == dtUInt64 || y == dtBlob)) {
                    // Leaves out just the key (bit, y). The key (y, bit) registered above still
                    // holds the bit-to-y lookup as its backward routine.
                    continue;
                }
                const bool bitSized = x == dtODBCBit && IsDecimalCode(y);
                Register(manager, x, y, bitSized ? &TSizeConverters::ZeroSize : size);
            }
        }
    }
    const TCodes numerics{dtODBCNumeric, dtODBCDecimal};
    for (const uint16_t a : numerics) {
        // Runs over all four ordered pairs, a code with itself included, since source and
        // destination may differ in precision and scale.
        for (const uint16_t b : numerics) {
            Register(manager, a, b, nullptr);
        }
        // Stands outside the inner loop so that each numeric code meets the bit once; inside it
        // the same key would be registered twice.
        Register(manager, a, dtODBCBit, nullptr);
        Register(manager, dtODBCBit, a, nullptr);
    }
    for (uint16_t interval = dtODBCIntervalYear; interval <= dtODBCIntervalMinuteToSecond; ++interval) {
        if (IsODBCSingleFieldIntervalCode(interval)) {
            for (const uint16_t other : {dtODBCNumeric, dtODBCDecimal, dtODBCBit}) {
                Register(manager, other, interval, nullptr);
                Register(manager, interval, other, nullptr);
            }
        }
        for (uint16_t other = dtODBCIntervalYear; other <= dtODBCIntervalMinuteToSecond; ++other) {
            // One call per step is enough, because the loops reach the swapped pair on a later or
            // earlier pass. A kind with itself gets no entry, which leaves 13 x 12 pairs.
            if (other != interval) {
                Register(manager, interval, other, nullptr);
            }
        }
    }
    // A virtual call, so a derived class can replace the GUID text pairs without repeating the
    // rest.
    RegisterGuidConverters(manager);
}

void TSQLODBCConverterManager::RegisterGuidConverters(TConverterManager& manager) const {
    for (const uint16_t text : Texts()) {
        Register(manager, text, dtODBCGuid, nullptr);
        Register(manager, dtODBCGuid, text, nullptr);
    }
}

// Uses the base class itself, so overrides in derived classes play no part. A second call on the
// same manager meets pairs that are already registered and raises.
void RegisterODBCConverters(TConverterManager& manager) { TSQLODBCConverterManager().RegisterConverters(manager); }

// The order of the tests decides who handles a pair with two ODBC codes: bit with day interval
// belongs to the interval family, numeric with bit to the numeric family. Testing the bit earlier
// would send both to FindBitConverter, whose family is the bit with internal types.
TConvertProcedure GetODBCConverter(uint16_t sourceType, uint16_t destType) {
    using namespace odbc_convert;
    if (IsODBCIntervalCode(sourceType) || IsODBCIntervalCode(destType)) {
        return FindIntervalConverter(sourceType, destType);
    }
    if (sourceType == dtODBCNumeric || sourceType == dtODBCDecimal || destType == dtODBCNumeric ||
        destType == dtODBCDecimal) {
        return FindNumericConverter(sourceType, destType);
    }
    if (sourceType == dtODBCBit || destType == dtODBCBit) {
        return FindBitConverter(sourceType, destType);
    }
    if (sourceType == dtODBCDate || sourceType == dtODBCTime || destType == dtODBCDate || destType == dtODBCTime) {
        return FindDateTimeStructConverter(sourceType, destType);
    }
    if (sourceType == dtODBCGuid || destType == dtODBCGuid) {
        return FindGuidConverter(sourceType, destType);
    }
    // Neither code is an ODBC-side one, so the pair belongs to no family here.
    return nullptr;
}

}  // namespace halvik
