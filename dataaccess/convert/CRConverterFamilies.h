#pragma once

// Internal to the converter modules: the routine tables of the source families and the
// destination writers they share. The writers are templates on the destination code so
// that each converter is one straight function chosen once per binding.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {

class TBlob;

// The two generic converters.
TConvertStatus CopyFloat8(TConvertInfo& convertInfo);
TConvertStatus CopyBlobReference(TConvertInfo& convertInfo);

// The converter of a family for (source, dest) after the sharing rules; null when the
// family has none.
TConvertProcedure FindFamilyConverter(uint16_t sourceType, uint16_t destType);
TConvertProcedure FindNumberSourceConverter(uint16_t sourceType, uint16_t destType);
TConvertProcedure FindDateTimeSourceConverter(uint16_t sourceType, uint16_t destType);
TConvertProcedure FindTextSourceConverter(uint16_t sourceType, uint16_t destType);
TConvertProcedure FindBinarySourceConverter(uint16_t sourceType, uint16_t destType);

// Reads an 8-bit text copy into a number, boolean, date-time or GUID destination exactly as
// the dtString converter of that destination does (the text sources of large objects).
TConvertStatus ConvertTextToParsed(TConvertInfo& ci, uint16_t destType, const std::string& copy);

// The local zone: local time minus UTC in whole minutes (read at each call, so that a
// change of the process's zone takes effect).
int32_t LocalUTCOffsetMinutes();
// The same at a given instant (seconds since 1970-01-01 UTC), and for a given wall-clock
// time of the local zone (its seconds counted as if it were UTC).
int32_t LocalUTCOffsetMinutesAt(int64_t utcSeconds);
int32_t LocalUTCOffsetMinutesForLocal(int64_t localSeconds);
// A zone offset in minutes from the two fields of a zoned timestamp: the hour carries
// the sign, and with an hour of 0 the minute carries it (-30 minutes is hour 0, minute -30).
int32_t TimeZoneOffsetMinutes(int16_t zoneHour, int16_t zoneMinute);
void SplitTimeZoneOffset(int32_t minutes, int16_t& zoneHour, int16_t& zoneMinute);

namespace convert_detail {

using namespace typecodes;

template <class T>
inline T Load(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T>
inline void Store(void* p, const T& value) {
    std::memcpy(p, &value, sizeof(T));
}

// The buffer pointer a heap slot holds.
inline const uint8_t* SlotPointer(const void* slot) { return Load<const uint8_t*>(slot); }

constexpr bool IsIntegerCode(uint16_t t) { return (t >= dtInt8 && t <= dtUInt64); }
constexpr bool IsSignedIntegerCode(uint16_t t) { return t >= dtInt8 && t <= dtInt64; }
constexpr int32_t IntegerWidth(uint16_t t) {
    return (t == dtInt8 || t == dtUInt8) ? 1 : (t == dtInt16 || t == dtUInt16) ? 2 : (t == dtInt32 || t == dtUInt32) ? 4 : 8;
}
constexpr __int128 IntegerMin(uint16_t t) {
    return IsSignedIntegerCode(t) ? -(static_cast<__int128>(1) << (IntegerWidth(t) * 8 - 1)) : 0;
}
constexpr __int128 IntegerMax(uint16_t t) {
    return IsSignedIntegerCode(t) ? (static_cast<__int128>(1) << (IntegerWidth(t) * 8 - 1)) - 1
                                  : (static_cast<__int128>(1) << (IntegerWidth(t) * 8)) - 1;
}
constexpr bool IsFloatCode(uint16_t t) { return t == dtSingle || t == dtFloat || t == dtCurrency || t == dtExtended; }
constexpr bool IsTextCode(uint16_t t) { return t >= dtString && t <= dtExtWideString; }
constexpr bool IsWideTextCode(uint16_t t) { return t == dtWideString || t == dtExtWideString; }
constexpr bool IsFixedByteCode(uint16_t t) { return t == dtBytes || t == dtVarBytes; }
constexpr bool IsHeapByteCode(uint16_t t) { return t == dtByteArray || t == dtExtVarBytes; }
constexpr bool IsLobTextCode(uint16_t t) { return t == dtMemo || t == dtWideMemo; }

// Stores an integer in destination D by the integer range rule: out of range gives
// csValueOutOfRange and, with the flag, the nearer bound (or 0 when zeroFallback).
template <uint16_t D>
inline TConvertStatus PutInteger(TConvertInfo& ci, __int128 v, bool zeroFallback = false) {
    TConvertStatus status = csSuccess;
    if (v < IntegerMin(D) || v > IntegerMax(D)) {
        status = csValueOutOfRange;
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
        v = zeroFallback ? 0 : (v < IntegerMin(D) ? IntegerMin(D) : IntegerMax(D));
    }
    switch (IntegerWidth(D)) {
        case 1: Store(ci.Dest, static_cast<uint8_t>(v)); break;
        case 2: Store(ci.Dest, static_cast<uint16_t>(v)); break;
        case 4: Store(ci.Dest, static_cast<uint32_t>(v)); break;
        default: Store(ci.Dest, static_cast<uint64_t>(v)); break;
    }
    return status;
}

// Stores a boolean: -1 for true, 0 for false, in 16 bits.
inline void PutBoolean(void* dest, bool value) { Store<int16_t>(dest, value ? -1 : 0); }

// Stores a float in destination D (single, double for dtFloat/dtCurrency, 80-bit).
template <uint16_t D>
inline void PutFloat(void* dest, long double v) {
    if constexpr (D == dtSingle) {
        Store(dest, static_cast<float>(v));
    } else if constexpr (D == dtExtended) {
        std::memcpy(dest, &v, 10);
    } else {
        Store(dest, static_cast<double>(v));
    }
}

inline long double LoadExtended(const void* p) {
    long double v = 0;
    std::memcpy(&v, p, 10);
    return v;
}

// Delivers a produced 8-bit text to text destination D (offset 0 unless applyOffset):
// writes back SourceLen and DestLen as the copy rules say.
template <uint16_t D>
inline TConvertStatus DeliverText(TConvertInfo& ci, std::string_view text, bool applyOffset) {
    const int32_t offset = applyOffset ? ci.SourceOffset : 0;
    if constexpr (D == dtString || D == dtExtString) {
        ci.SourceLen = static_cast<int32_t>(text.size());
        if constexpr (D == dtString) {
            return AnsiTextToBuf(text.data(), offset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                 ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            return AnsiTextToHeap(ci.StringHeap, text.data(), offset, ci.SourceLen, ci.Dest,
                                  ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        }
    } else {
        const std::u16string wide = AnsiToWide(text);
        ci.SourceLen = static_cast<int32_t>(wide.size());
        if constexpr (D == dtWideString) {
            return WideTextToBuf(wide.data(), offset, ci.SourceLen, static_cast<char16_t*>(ci.Dest),
                                 ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            return WideTextToHeap(ci.StringHeap, wide.data(), offset, ci.SourceLen, ci.Dest,
                                  ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        }
    }
}

// A number's text into a text kind: a copy that does not fit is csValueOverflow.
template <uint16_t D>
inline TConvertStatus DeliverNumberText(TConvertInfo& ci, std::string_view text) {
    if constexpr (D == dtString) {
        // The text fits: copied here, as the writer would copy it.
        const int32_t destOffset = ci.DestOffset > 0 ? ci.DestOffset : 0;
        const auto size = static_cast<int32_t>(text.size());
        if (size <= ci.DestLen - destOffset) {
            char* out = static_cast<char*>(ci.Dest) + destOffset;
            std::memcpy(out, text.data(), text.size());
            out[size] = 0;
            ci.SourceLen = size;
            ci.DestLen = destOffset + size;
            return csSuccess;
        }
    }
    const TConvertStatus status = DeliverText<D>(ci, text, false);
    return status == csStringTruncated ? csValueOverflow : status;
}

// Text into a text large object (dtMemo 8-bit, dtWideMemo UTF-16): SourceOffset applied,
// DestLen of 0 or less = no limit.
TConvertStatus DeliverLobText(TConvertInfo& ci, uint16_t destType, std::string_view text);
TConvertStatus DeliverLobWideText(TConvertInfo& ci, uint16_t destType, std::u16string_view text);
// UTF-16 text into a dtBlob: the large-object text rule in code units, the object's
// IsUnicode flag neither tested nor changed.
TConvertStatus DeliverBlobWideText(TConvertInfo& ci, std::u16string_view text);

// A fixed-width value's own bytes into byte destination D (dtBytes, dtVarBytes,
// dtExtVarBytes, dtByteArray, dtBlob) with both offsets 0.
template <uint16_t D>
inline TConvertStatus DeliverValueBytes(TConvertInfo& ci, const void* bytes, int32_t width) {
    ci.SourceLen = width;
    if constexpr (D == dtBytes || D == dtVarBytes) {
        uint8_t* out = static_cast<uint8_t*>(ci.Dest) + (D == dtVarBytes ? 2 : 0);
        int32_t count = width;
        TConvertStatus status = csSuccess;
        if (width > ci.DestLen) {
            status = csBinaryTruncated;
            if (!ci.IgnoreConvertErrors) {
                return status;
            }
            count = ci.DestLen > 0 ? ci.DestLen : 0;
        }
        std::memcpy(out, bytes, static_cast<size_t>(count));
        if constexpr (D == dtVarBytes) {
            Store(ci.Dest, static_cast<uint16_t>(count));
        }
        return status;
    } else if constexpr (D == dtByteArray) {
        return BytesToHeap(ci.StringHeap, static_cast<const uint8_t*>(bytes), 0, ci.SourceLen, ci.Dest, 0,
                           ci.DestLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtVarBytes) {
        int32_t destLen = ci.DestLen;
        return VarBytesToHeap(ci.StringHeap, static_cast<const uint8_t*>(bytes), 0, ci.SourceLen, ci.Dest, 0,
                              destLen, ci.IgnoreConvertErrors);
    } else {
        static_assert(D == dtBlob);
        int32_t destLen = ci.DestLen;
        return BytesToBlob(static_cast<const uint8_t*>(bytes), 0, ci.SourceLen, ci.Dest, 0, destLen,
                           ci.IgnoreConvertErrors);
    }
}

// n bytes of data into a dtBytes or dtVarBytes record from SourceOffset (clamped to the
// bytes) at DestOffset; SourceLen and DestLen report the bytes taken and the length written.
template <uint16_t D>
inline TConvertStatus PutBytesInRecord(TConvertInfo& ci, const uint8_t* data, int32_t n) {
    static_assert(D == dtBytes || D == dtVarBytes);
    const int32_t sourceOffset = ci.SourceOffset < 0 ? 0 : ci.SourceOffset > n ? n : ci.SourceOffset;
    const int32_t destOffset = ci.DestOffset > 0 ? ci.DestOffset : 0;
    ci.SourceLen = n - sourceOffset;
    ci.DestLen -= destOffset;
    int32_t count = ci.SourceLen;
    TConvertStatus status = csSuccess;
    if (ci.SourceLen > ci.DestLen) {
        status = csBinaryTruncated;
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
        count = ci.DestLen > 0 ? ci.DestLen : 0;
    }
    uint8_t* out = static_cast<uint8_t*>(ci.Dest) + (D == dtVarBytes ? 2 : 0);
    if (count > 0) {
        std::memcpy(out + destOffset, data + sourceOffset, static_cast<size_t>(count));
    }
    if constexpr (D == dtVarBytes) {
        Store(ci.Dest, static_cast<uint16_t>(destOffset + count));
    }
    ci.DestLen = destOffset + count;
    return status;
}

// The dtBCD scale rule on v (the number times 10000).
TConvertStatus ApplyBcdScale(TConvertInfo& ci, int64_t& v);

// The dtFMTBCD fit rule (precision DestLen, scale DestScale) and the store.
TConvertStatus FitAndStoreFmtBcd(TConvertInfo& ci, TDecimalDigits value);

}  // namespace convert_detail

}  // namespace halvik
