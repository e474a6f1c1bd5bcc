// Value comparison of the record layer: TData::CompareValues and its helpers.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Assert.h"
#include "base/Bcd.h"
#include "base/Encoding.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/MemData.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

namespace {

// Two date-time values closer than this count as equal (about a millisecond of a day).
constexpr double DateTimeEpsilon = 1.15e-8;

// Copies the bytes out instead of casting the pointer, so a value can be read from any offset in a
// record buffer without alignment rules. At least sizeof(T) readable bytes must lie behind p.
template <class T>
T Load(const void* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Orders by operator< alone, with no subtraction, so extreme integers cannot overflow: the lowest
// int64 against 1 still gives -1. Operands of which neither is less give 0, and that includes a
// NaN on either side.
template <class T>
int ThreeWay(T a, T b) noexcept {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Reduces results of arbitrary size, such as those of memcmp and strcmp, to -1, 0 or 1.
int SignOf(int value) noexcept { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The Ext data types keep a pointer in the slot, not the data itself. The slot must be readable;
// the pointer found in it may be null, and the text branches check for that.
const void* Deref(const void* slot) noexcept { return Load<const void*>(slot); }

// Tells the float branch of CompareValues when value2 needs converting before it can be compared
// with a double. The SQL timestamp types are not among these kinds.
bool IsDateKind(TDataType type) noexcept {
    return type == TDataType::dtDate || type == TDataType::dtTime || type == TDataType::dtDateTime ||
           type == TDataType::dtODBCDate || type == TDataType::dtODBCTime;
}

// The roles are not symmetric under the partial options: a is the searched part and b the full
// value. For a = {1,2} and b = {1,2,3} a plain comparison gives -1 because a is shorter, while
// coPartialKey gives 0 because b starts with a.
int CompareBytes(const uint8_t* a, int32_t lenA, const uint8_t* b, int32_t lenB, TCompareOptions options) {
    // A search for a anywhere inside b. The answer is only 0 for found or 1 for not found, so it
    // carries no order and cannot be used for sorting.
    if ((options & coPartialCompare) != 0) {
        if (lenB < lenA) {
            return 1;
        }
        // An empty part is contained in every value; answering here also keeps a possibly null
        // pointer away from memcmp.
        if (lenA == 0) {
            return 0;
        }
        // The bound keeps the whole window inside b: with lenA 2 and lenB 3 the offsets tried are
        // 0 and 1.
        for (int32_t offset = 0; offset + lenA <= lenB; ++offset) {
            if (std::memcmp(a, b + offset, static_cast<size_t>(lenA)) == 0) {
                return 0;
            }
        }
        return 1;
    }
    if ((options & coPartialKey) != 0) {
        // A value shorter than the key cannot begin with it. The check also guarantees that memcmp
        // below never reads past the end of b.
        if (lenB < lenA) {
            return 1;
        }
        return SignOf(lenA == 0 ? 0 : std::memcmp(a, b, static_cast<size_t>(lenA)));
    }
    // The shared prefix decides first and the length only breaks a tie, so {2} orders after {1,9},
    // but {1} orders before {1,9}.
    const int32_t common = std::min(lenA, lenB);
    const int cmp = common == 0 ? 0 : std::memcmp(a, b, static_cast<size_t>(common));
    if (cmp != 0) {
        return SignOf(cmp);
    }
    return ThreeWay(lenA, lenB);
}

// Works byte by byte, so the characters of a multi-byte sequence are not folded as letters. The
// cast to unsigned char is needed because toupper is undefined for negative values other than EOF.
std::string UpperText(std::string text) {
    for (auto& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

// The options are tested in a fixed order of priority: coPartialCompare returns at once,
// coPartialKey only shortens s2 and goes on, and coOrdinalCompare wins over coCaseInsensitive when
// both are set.
int CompareText8(const std::string& s1, const std::string& s2, TCompareOptions options) {
    if ((options & coPartialCompare) != 0) {
        if ((options & coCaseInsensitive) != 0) {
            return UpperText(s2).find(UpperText(s1)) != std::string::npos ? 0 : 1;
        }
        return s2.find(s1) != std::string::npos ? 0 : 1;
    }
    std::string right = s2;
    if ((options & coPartialKey) != 0) {
        // For a key "ab" and a value "abcd" only "ab" of the value is compared, which gives a
        // match. With an empty key the length of s2 is taken, so the key is compared with the
        // whole value.
        const size_t n = s1.empty() ? s2.size() : s1.size();
        if (s2.size() < n) {
            return 1;
        }
        right = s2.substr(0, n);
    }
    if ((options & coOrdinalCompare) != 0) {
        return SignOf(s1.compare(right));
    }
    if ((options & coCaseInsensitive) != 0) {
        return CompareTextLA(s1.c_str(), right.c_str(), -1);
    }
    return CompareStrLA(s1.c_str(), right.c_str(), -1);
}

// The UTF-16 counterpart of CompareText8, with the same priority of options. Lengths here count
// 16-bit units, not characters.
int CompareText16(const std::u16string& s1, const std::u16string& s2, TCompareOptions options) {
    if ((options & coPartialCompare) != 0) {
        if ((options & coCaseInsensitive) != 0) {
            // Both sides go through UTF-8 so that UpperText can be reused; the case folding is
            // therefore the same byte-wise one as for 8-bit text.
            return UpperText(UTF8Encode(s2)).find(UpperText(UTF8Encode(s1))) != std::string::npos ? 0 : 1;
        }
        return s2.find(s1) != std::u16string::npos ? 0 : 1;
    }
    std::u16string right = s2;
    if ((options & coPartialKey) != 0) {
        // An empty key matches every value here, before s2 is looked at.
        if (s1.empty()) {
            return 0;
        }
        if (s2.size() < s1.size()) {
            return 1;
        }
        right = s2.substr(0, s1.size());
    }
    if ((options & coOrdinalCompare) != 0) {
        return SignOf(s1.compare(right));
    }
    if ((options & coCaseInsensitive) != 0) {
        return SignOf(CompareTextW(s1, right));
    }
    return SignOf(CompareStrW(s1, right));
}

// Removes blanks and NUL characters in any mixture, but only from the end: "a b" followed by a
// blank, a NUL and a blank becomes "a b".
std::string TrimmedTail(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// Fifteen significant digits hide the binary rounding noise of a double: 0.1 + 0.2 becomes "0.3".
// Large values switch to exponent form, so 1e15 becomes "1E+15", and text compared with it must be
// written the same way.
std::string FloatText(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.15G", value);
    return buffer;
}

// Gives the fixed-width form that text is compared with; any type other than dtDate and dtTime
// gets both parts.
std::string DateTimeText(double dateTime, TDataType type) {
    const TDateTimeRec stamp = DateTimeToDateTimeRec(dateTime);
    // Day numbers below 1 are not passed to DayNumberToDate; their date part is printed as
    // 0000-00-00.
    const TDateParts date = stamp.Date >= 1 ? DayNumberToDate(stamp.Date) : TDateParts{0, 0, 0};
    char buffer[40];
    // The division drops the fraction of a second, so it never appears in the text. A Time of
    // 45296000 gives t = 45296, printed as 12:34:56.
    const int32_t t = stamp.Time / 1000;
    if (type == TDataType::dtDate) {
        std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u", date.Year, date.Month, date.Day);
    } else if (type == TDataType::dtTime) {
        std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", t / 3600, t / 60 % 60, t % 60);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02d:%02d:%02d", date.Year, date.Month, date.Day,
                      t / 3600, t / 60 % 60, t % 60);
    }
    return buffer;
}

// Writes the digits in order, sets the point, then tidies the front. With Precision 5, two places
// and the digits 0 1 2 3 4 it first builds "012.34" and returns "12.34". Trailing zeros of the
// fraction stay, so 1.50 and 1.5 give different texts.
std::string BcdText(const TBcd& bcd) {
    std::string digits;
    // The cap keeps the digit index below MaxBcdDigits whatever Precision holds, and the places
    // are capped in turn so that the point cannot fall before the first digit.
    const int precision = std::min<int>(bcd.Precision, MaxBcdDigits);
    const int places = std::min(BcdPlaces(bcd), precision);
    for (int k = 0; k < precision; ++k) {
        if (k == precision - places && places > 0) {
            digits.push_back('.');
        }
        digits.push_back(static_cast<char>('0' + GetBcdDigit(bcd, k)));
    }
    size_t start = 0;
    // Stops at the last digit before the point, so "000.5" becomes "0.5" and a plain "00" becomes
    // "0".
    while (start + 1 < digits.size() && digits[start] == '0' && digits[start + 1] != '.') {
        ++start;
    }
    digits.erase(0, start);
    // This happens when all digits are decimal places: two places with the digits 2 5 give ".25",
    // which becomes "0.25".
    if (!digits.empty() && digits[0] == '.') {
        digits.insert(digits.begin(), '0');
    }
    // A zero that carries the negative flag is written without a minus sign.
    if (BcdIsNegative(bcd) && !BcdIsZero(bcd)) {
        digits.insert(digits.begin(), '-');
    }
    return digits.empty() ? "0" : digits;
}

// Decimals compared by value: the packed digits aligned at the decimal point.
int CompareBcd(const TBcd& a, const TBcd& b) {
    // Zeros are found first so that a negative zero does not count as negative and equals a
    // positive one.
    const bool zeroA = BcdIsZero(a);
    const bool zeroB = BcdIsZero(b);
    const bool negA = BcdIsNegative(a) && !zeroA;
    const bool negB = BcdIsNegative(b) && !zeroB;
    if (negA != negB) {
        return negA ? -1 : 1;
    }
    // The number of digits before the point; it is also the index of the first digit after it,
    // which lets both values share one position count in the loop.
    const int intA = a.Precision - BcdPlaces(a);
    const int intB = b.Precision - BcdPlaces(b);
    const int intDigits = std::max(intA, intB);
    const int fracDigits = std::max(BcdPlaces(a), BcdPlaces(b));
    int result = 0;
    // Positions below 0 are integer digits, those from 0 on are decimals, and a position one value
    // lacks counts as 0. For 12.5 against 12.50 pos runs from -2 to 1; at pos 1 the first value
    // has no digit, 0 meets 0, and the values are equal.
    for (int pos = -intDigits; pos < fracDigits && result == 0; ++pos) {
        const int ka = intA + pos;
        const int kb = intB + pos;
        const int da = ka >= 0 && ka < a.Precision ? GetBcdDigit(a, ka) : 0;
        const int db = kb >= 0 && kb < b.Precision ? GetBcdDigit(b, kb) : 0;
        result = ThreeWay(da, db);
    }
    // The loop compared magnitudes only, and among negative values the larger magnitude is the
    // smaller value: for -2 against -3 the loop gives -1 and the method returns 1.
    return negA ? -result : result;
}

// Lets CompareHeldVariants compare two different numeric kinds by value instead of by kind. Both
// ranges include their ends; the codes 7 to 0x0D between them do not count as numeric.
bool IsNumericKind(TVarType kind) noexcept {
    const auto code = static_cast<uint16_t>(kind);
    return (code >= 2 && code <= 6) || (code >= 0x0E && code <= 0x15);
}

// One text operand is enough for CompareHeldVariants to compare both as text.
bool IsTextKind(TVarType kind) noexcept { return kind == TVarType::varString || kind == TVarType::varUString; }

// The tagged-value comparison of two dtVariant slots (references to their holders).
int CompareHeldVariants(const void* slot1, const void* slot2, TCompareOptions options) {
    // Stands in for a slot without a holder, so the code below can work with references and needs
    // no further null checks.
    static const TVariant empty;
    const auto* holder1 = static_cast<const TSharedVariant*>(TSharedObject::FromHandle(Load<void*>(slot1)));
    const auto* holder2 = static_cast<const TSharedVariant*>(TSharedObject::FromHandle(Load<void*>(slot2)));
    const TVariant& a = holder1 != nullptr ? holder1->FValue : empty;
    const TVariant& b = holder2 != nullptr ? holder2->FValue : empty;
    const TVarType kindA = a.VarType();
    const TVarType kindB = b.VarType();
    // Byte arrays are handled before anything else: a null orders before an array, and an array
    // against any other kind is ordered by the kind codes without converting either side.
    if (kindA == TVarType::varBytes || kindB == TVarType::varBytes) {
        if (a.IsNull() || b.IsNull()) {
            return a.IsNull() && b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
        }
        if (kindA == TVarType::varBytes && kindB == TVarType::varBytes) {
            const std::vector<uint8_t> bytesA = a.AsBytes();
            const std::vector<uint8_t> bytesB = b.AsBytes();
            // Unlike the byte data types, the length decides before the content here: {9} orders
            // before {1,1}. CompareBytes is therefore reached only with equal lengths.
            if (bytesA.size() != bytesB.size()) {
                return bytesA.size() < bytesB.size() ? -1 : 1;
            }
            return CompareBytes(bytesA.data(), static_cast<int32_t>(bytesA.size()), bytesB.data(),
                                static_cast<int32_t>(bytesB.size()), options);
        }
        return ThreeWay(static_cast<uint16_t>(kindA), static_cast<uint16_t>(kindB));
    }
    if (kindA == kindB || (IsNumericKind(kindA) && IsNumericKind(kindB))) {
        // Only the case option is handed on; the partial and ordinal options have no effect on
        // this path.
        switch (CompareVariants(a, b, (options & coCaseInsensitive) != 0)) {
            case TVariantRelationship::vrEqual:
                return 0;
            case TVariantRelationship::vrLessThan:
                return -1;
            case TVariantRelationship::vrGreaterThan:
                return 1;
            case TVariantRelationship::vrNotEqual:
                break;
        }
        return ThreeWay(static_cast<uint16_t>(kindA), static_cast<uint16_t>(kindB));
    }
    // A number against text is compared by its text form, not by value. Empty and null variants
    // both act as the empty string.
    if (IsTextKind(kindA) || IsTextKind(kindB)) {
        return CompareText8(a.IsEmptyOrNull() ? std::string() : a.AsString(),
                            b.IsEmptyOrNull() ? std::string() : b.AsString(), options);
    }
    // Kinds with no common form still need a repeatable order, so the numeric kind code decides.
    return ThreeWay(static_cast<uint16_t>(kindA), static_cast<uint16_t>(kindB));
}

}  // namespace

// Returns at most one flag and never a partial one, so the result is usable for ordering. The
// default of 0 makes the text helpers use their case-sensitive CompareStr functions.
TCompareOptions TData::GetSortOptions(const TSortColumn& column) const {
    switch (column.SortType) {
        case TSortType::stCaseInsensitive:
            return coCaseInsensitive;
        case TSortType::stBinary:
            return coOrdinalCompare;
        default:
            return 0;
    }
}

// Passes the caller's value as value1 and the record's field as value2. This order matters: a
// negative result means the value comes before the field, and under the partial options the value
// is the key or part looked for in the field.
int TData::CompareFieldValue(const void* value, int32_t valueLen, TDataType valueType, const TFieldDesc& field,
                             const uint8_t* recBuf, TCompareOptions options) {
    const uint8_t* data = FieldData(field, recBuf);
    // Fields without a stored length pass 0, as their size follows from the type.
    const int32_t length = field.HasValueLen() ? ValueLength(field, recBuf) : 0;
    return CompareValues(value, valueLen, valueType, data, length, field.DataType(), field.FFixed, options);
}

// The type of value1 selects the comparison. Text types turn value2 into text whatever its type,
// and blobs are unpacked and compared as text by a second call. For nearly all other types type2
// is not consulted, so value2 must have the memory layout of type1. A negative result means value1
// orders first.
int TData::CompareValues(const void* value1, int32_t len1, TDataType type1, const void* value2, int32_t len2,
                         TDataType type2, bool isFixed, TCompareOptions options) {
    // One flag governs both sides and follows isFixed, which CompareFieldValue takes from the
    // field.
    const bool trim = isFixed ? TrimFixedChar() : TrimVarChar();
    // The 8-bit or UTF-16 text of value2 for the text comparisons.
    auto text8Of2 = [&](TCompareOptions& opts, bool& s1ToNul) -> std::string {
        // Besides returning the text, some cases report back through the parameters: opts gains
        // coCaseInsensitive and s1ToNul asks the caller to read value1 up to its NUL instead of by
        // length. In CompareText8 an ordinal request still takes precedence over the added flag,
        // except in a partial search.
        switch (type2) {
            case TDataType::dtString:
            case TDataType::dtExtString: {
                const char* p = type2 == TDataType::dtExtString ? static_cast<const char*>(Deref(value2))
                                                                : static_cast<const char*>(value2);
                // Taken by length, so NUL characters inside the value are kept; a negative length
                // counts as zero.
                std::string s = p == nullptr ? std::string() : std::string(p, static_cast<size_t>(std::max(0, len2)));
                return trim ? TrimmedTail(std::move(s)) : s;
            }
            case TDataType::dtWideString:
            case TDataType::dtExtWideString: {
                const char16_t* p = type2 == TDataType::dtExtWideString ? static_cast<const char16_t*>(Deref(value2))
                                                                       : static_cast<const char16_t*>(value2);
                std::u16string w;
                if (p != nullptr) {
                    w.resize(static_cast<size_t>(std::max(0, len2)));
                    std::memcpy(w.data(), p, w.size() * 2);
                }
                std::string s = UTF8Encode(w);
                return trim ? TrimmedTail(std::move(s)) : s;
            }
            case TDataType::dtInt8:
                return std::to_string(Load<int8_t>(value2));
            case TDataType::dtInt16:
                return std::to_string(Load<int16_t>(value2));
            case TDataType::dtInt32:
                return std::to_string(Load<int32_t>(value2));
            case TDataType::dtInt64:
                return std::to_string(Load<int64_t>(value2));
            case TDataType::dtUInt64:
                return std::to_string(Load<uint64_t>(value2));
            case TDataType::dtUInt8:
                return std::to_string(Load<uint8_t>(value2));
            case TDataType::dtUInt16:
                return std::to_string(Load<uint16_t>(value2));
            case TDataType::dtUInt32:
                return std::to_string(Load<uint32_t>(value2));
            case TDataType::dtSingle:
                return FloatText(Load<float>(value2));
            case TDataType::dtFloat:
            case TDataType::dtCurrency:
                return FloatText(Load<double>(value2));
            case TDataType::dtBCD:
                opts |= coCaseInsensitive;
                s1ToNul = true;
                // The stored integer is scaled by 10000: 15000 becomes 1.5 and the text "1.5".
                return FloatText(std::round(static_cast<double>(Load<int64_t>(value2)) / 10000.0 * 10000.0) / 10000.0);
            case TDataType::dtFMTBCD:
                opts |= coCaseInsensitive;
                s1ToNul = true;
                return BcdText(Load<TBcd>(value2));
            case TDataType::dtDate:
            case TDataType::dtTime:
            case TDataType::dtDateTime:
                return DateTimeText(Load<double>(value2), type2);
            case TDataType::dtODBCDate:
            case TDataType::dtODBCTime:
                return std::string();
            case TDataType::dtGuid:
                opts |= coCaseInsensitive;
                s1ToNul = true;
                // The text is read up to its NUL terminator; len2 is not used.
                return std::string(static_cast<const char*>(value2));
            case TDataType::dtODBCNumeric:
            case TDataType::dtODBCDecimal:
                opts |= coCaseInsensitive;
                s1ToNul = true;
                return DBNumericToStr(Load<DB_NUMERIC>(value2));
            default:
                if (Rules().IsBlobDataType(type2)) {
                    // The slot holds a pointer to the blob object, and a null pointer is read as
                    // empty text.
                    auto* blob = static_cast<TBlob*>(Load<void*>(value2));
                    return blob == nullptr ? std::string() : blob->GetAsAnsiString();
                }
                RaiseConvertError("Cannot convert type");
        }
    };

    switch (type1) {
        case TDataType::dtString:
        case TDataType::dtExtString:
        case TDataType::dtGuid: {
            const char* p1 = type1 == TDataType::dtExtString ? static_cast<const char*>(Deref(value1))
                                                             : static_cast<const char*>(value1);
            if (p1 == nullptr) {
                p1 = "";
            }
            const bool partial = (options & (coPartialKey | coPartialCompare)) != 0;
            // A shortcut that compares the buffers in place without copies. It ignores len1 and
            // len2, so both must be NUL-terminated and nothing behind the first NUL counts.
            // Partial matching and trimming need real lengths and therefore take the longer way
            // below.
            if ((type2 == TDataType::dtString || type2 == TDataType::dtExtString) && !partial && !trim) {
                const char* p2 = type2 == TDataType::dtExtString ? static_cast<const char*>(Deref(value2))
                                                                 : static_cast<const char*>(value2);
                if (p2 == nullptr) {
                    p2 = "";
                }
                if ((options & coOrdinalCompare) != 0) {
                    return SignOf(std::strcmp(p1, p2));
                }
                return (options & coCaseInsensitive) != 0 ? CompareTextLA(p1, p2, -1) : CompareStrLA(p1, p2, -1);
            }
            TCompareOptions opts = options;
            bool s1ToNul = false;
            // Must run before s1 is built, because it decides s1ToNul and may extend opts.
            const std::string s2 = text8Of2(opts, s1ToNul);
            std::string s1;
            const bool textType2 = IsStringDataType(type2);
            // s2 was already trimmed inside text8Of2, so trimming s1 as well makes "ab" and "ab"
            // with trailing blanks equal.
            if (trim && textType2 && !s1ToNul) {
                s1 = TrimmedTail(std::string(p1, static_cast<size_t>(std::max(0, len1))));
            } else if (len1 < 1 || s1ToNul) {
                // A length below 1 means that value1 is NUL-terminated and its length is not
                // known.
                s1 = p1;
            } else {
                s1.assign(p1, static_cast<size_t>(len1));
            }
            return CompareText8(s1, s2, opts);
        }
        case TDataType::dtWideString:
        case TDataType::dtExtWideString: {
            const char16_t* p1 = type1 == TDataType::dtExtWideString ? static_cast<const char16_t*>(Deref(value1))
                                                                     : static_cast<const char16_t*>(value1);
            std::u16string s1;
            if (p1 != nullptr) {
                // As with 8-bit text, a length below 1 means that the text ends at its NUL; a null
                // pointer leaves s1 empty.
                if (len1 < 1) {
                    s1 = p1;
                } else {
                    s1.resize(static_cast<size_t>(len1));
                    std::memcpy(s1.data(), p1, s1.size() * 2);
                }
            }
            // A GUID can be compared with 8-bit text but not with wide text, so the pairing is
            // refused before any conversion.
            if (type2 == TDataType::dtGuid) {
                RaiseConvertError("Cannot convert type");
            }
            TCompareOptions opts = options;
            bool s1ToNul = false;
            std::u16string s2;
            // Wide text and blobs are fetched directly as UTF-16, which avoids a detour through
            // UTF-8.
            if (type2 == TDataType::dtWideString || type2 == TDataType::dtExtWideString) {
                const char16_t* p2 = type2 == TDataType::dtExtWideString ? static_cast<const char16_t*>(Deref(value2))
                                                                         : static_cast<const char16_t*>(value2);
                if (p2 != nullptr) {
                    s2.resize(static_cast<size_t>(std::max(0, len2)));
                    std::memcpy(s2.data(), p2, s2.size() * 2);
                }
            } else if (Rules().IsBlobDataType(type2)) {
                auto* blob = static_cast<TBlob*>(Load<void*>(value2));
                s2 = blob == nullptr ? std::u16string() : blob->GetAsWideString();
            } else {
                // All other types share the 8-bit conversion and are decoded afterwards; opts may
                // come back with coCaseInsensitive added, which is why it is passed to
                // CompareText16 instead of options.
                s2 = UTF8Decode(text8Of2(opts, s1ToNul));
            }
            // Trimming is limited to a string on the other side. Text that was made from a number
            // or a date is compared as it is.
            if (trim && IsStringDataType(type2)) {
                while (!s1.empty() && (s1.back() == u' ' || s1.back() == 0)) {
                    s1.pop_back();
                }
                while (!s2.empty() && (s2.back() == u' ' || s2.back() == 0)) {
                    s2.pop_back();
                }
            }
            return CompareText16(s1, s2, opts);
        }
        // From here on value2 is read with the width and sign of type1, so a caller must convert a
        // value of another type first.
        case TDataType::dtInt8:
            return ThreeWay(Load<int8_t>(value1), Load<int8_t>(value2));
        case TDataType::dtInt16:
            return ThreeWay(Load<int16_t>(value1), Load<int16_t>(value2));
        case TDataType::dtInt32:
            return ThreeWay(Load<int32_t>(value1), Load<int32_t>(value2));
        case TDataType::dtUInt8:
            return ThreeWay(Load<uint8_t>(value1), Load<uint8_t>(value2));
        case TDataType::dtUInt16:
            return ThreeWay(Load<uint16_t>(value1), Load<uint16_t>(value2));
        case TDataType::dtUInt32:
            return ThreeWay(Load<uint32_t>(value1), Load<uint32_t>(value2));
        case TDataType::dtInt64:
            return ThreeWay(Load<int64_t>(value1), Load<int64_t>(value2));
        case TDataType::dtUInt64:
            // Unsigned 64-bit values compare as unsigned (2^63 and above order after the rest).
            return ThreeWay(Load<uint64_t>(value1), Load<uint64_t>(value2));
        case TDataType::dtSingle:
            return ThreeWay(Load<float>(value1), Load<float>(value2));
        case TDataType::dtFloat:
        case TDataType::dtCurrency: {
            const double a = Load<double>(value1);
            // The one numeric branch that looks at type2: a date value is first converted to a
            // double, and then gets the same tolerance as two dates.
            if (IsDateKind(type2)) {
                double b;
                DateTimeToInternal(value2, &b, false, TDateFormat::dfDateTime);
                return std::fabs(a - b) <= DateTimeEpsilon ? 0 : ThreeWay(a, b);
            }
            return ThreeWay(a, Load<double>(value2));
        }
        case TDataType::dtBCD: {
            const double a = std::round(static_cast<double>(Load<int64_t>(value1)) / 10000.0 * 10000.0);
            const double b = std::round(static_cast<double>(Load<int64_t>(value2)) / 10000.0 * 10000.0);
            return ThreeWay(a, b);
        }
        case TDataType::dtFMTBCD:
            // Comparing by value makes the scale irrelevant, so 1.5 equals 1.50.
            return CompareBcd(Load<TBcd>(value1), Load<TBcd>(value2));
        case TDataType::dtODBCDate: {
            // Year (signed), month, day: three 16-bit fields, compared in that order.
            const int a[3] = {Load<int16_t>(value1), Load<uint16_t>(static_cast<const uint8_t*>(value1) + 2),
                              Load<uint16_t>(static_cast<const uint8_t*>(value1) + 4)};
            const int b[3] = {Load<int16_t>(value2), Load<uint16_t>(static_cast<const uint8_t*>(value2) + 2),
                              Load<uint16_t>(static_cast<const uint8_t*>(value2) + 4)};
            // The most significant field comes first, so the first difference settles the order:
            // 2023-12-31 is before 2024-01-01 by the year alone.
            for (int i = 0; i < 3; ++i) {
                if (a[i] != b[i]) {
                    return a[i] < b[i] ? -1 : 1;
                }
            }
            return 0;
        }
        case TDataType::dtODBCTime: {
            // Hour, minute, second: three unsigned 16-bit fields.
            for (int i = 0; i < 3; ++i) {
                const uint16_t a = Load<uint16_t>(static_cast<const uint8_t*>(value1) + 2 * i);
                const uint16_t b = Load<uint16_t>(static_cast<const uint8_t*>(value2) + 2 * i);
                if (a != b) {
                    return a < b ? -1 : 1;
                }
            }
            return 0;
        }
        case TDataType::dtDate:
        case TDataType::dtTime:
        case TDataType::dtDateTime: {
            double a;
            double b;
            // Both sides are brought to the same double form first, with type1's branch deciding
            // that value2 is a date too.
            DateTimeToInternal(value1, &a, false, TDateFormat::dfDateTime);
            DateTimeToInternal(value2, &b, false, TDateFormat::dfDateTime);
            // Absorbs rounding from the conversion: values half a millisecond apart differ by
            // about 5.8e-9 of a day and count as equal. The tolerance has to be tested before
            // ThreeWay, which would report even the last bit.
            return std::fabs(a - b) <= DateTimeEpsilon ? 0 : ThreeWay(a, b);
        }
        case TDataType::dtSQLTimeStamp:
            return SQLTimeStampCompare(Load<TSQLTimeStamp>(value1), Load<TSQLTimeStamp>(value2));
        case TDataType::dtSQLTimeStampOffset:
            return SQLTimeStampOffsetCompare(Load<TSQLTimeStampOffset>(value1), Load<TSQLTimeStampOffset>(value2));
        case TDataType::dtBoolean:
            // A 16-bit value: any non-zero value is True, whichever byte holds it.
            return ThreeWay(Load<uint16_t>(value1) != 0, Load<uint16_t>(value2) != 0);
        // Only one byte is read here, against two for dtBoolean; False orders before True in both.
        case TDataType::dtODBCBit:
            return ThreeWay(Load<uint8_t>(value1) != 0, Load<uint8_t>(value2) != 0);
        case TDataType::dtBytes: {
            // Work on copies of the lengths; at most one of the two loops runs. {1,2,0,0} against
            // {1,2} shrinks from 4 to 2 and is equal, while zeros within the shorter length are
            // kept as data.
            int32_t a = len1;
            int32_t b = len2;
            const auto* p1 = static_cast<const uint8_t*>(value1);
            const auto* p2 = static_cast<const uint8_t*>(value2);
            // Trailing zero bytes of the longer value are padding down to the shorter length.
            while (a > b && p1[a - 1] == 0) {
                --a;
            }
            while (b > a && p2[b - 1] == 0) {
                --b;
            }
            return CompareBytes(p1, a, p2, b, options);
        }
        // The length is part of the value here and zeros are not treated as padding, so {1,0}
        // orders after {1}.
        case TDataType::dtVarBytes:
            return CompareBytes(static_cast<const uint8_t*>(value1), len1, static_cast<const uint8_t*>(value2), len2,
                                options);
        // The data lies behind the pointer in each slot. A null pointer must come with length 0,
        // for which CompareBytes does not touch the bytes.
        case TDataType::dtExtVarBytes:
            return CompareBytes(static_cast<const uint8_t*>(Deref(value1)), len1,
                                static_cast<const uint8_t*>(Deref(value2)), len2, options);
        // Converting to TBcd first lets CompareBcd align the decimal points, so the two values may
        // have different scales.
        case TDataType::dtODBCNumeric:
        case TDataType::dtODBCDecimal:
            return CompareBcd(DBNumericToBcd(Load<DB_NUMERIC>(value1)), DBNumericToBcd(Load<DB_NUMERIC>(value2)));
        case TDataType::dtVariant:
            return CompareHeldVariants(value1, value2, options);
        case TDataType::dtODBCGuid: {
            const auto* a = static_cast<const uint8_t*>(value1);
            const auto* b = static_cast<const uint8_t*>(value2);
            // The leading 4, 2 and 2 bytes are compared as integers in the machine's byte order,
            // not as a byte string, and only the last eight byte by byte. A later group is looked
            // at only while all earlier ones are equal.
            int result = ThreeWay(Load<uint32_t>(a), Load<uint32_t>(b));
            if (result == 0) {
                result = ThreeWay(Load<uint16_t>(a + 4), Load<uint16_t>(b + 4));
            }
            if (result == 0) {
                result = ThreeWay(Load<uint16_t>(a + 6), Load<uint16_t>(b + 6));
            }
            if (result == 0) {
                result = SignOf(std::memcmp(a + 8, b + 8, 8));
            }
            return -result;  // the smaller first difference orders after
        }
        default:
            break;
    }
    if (Rules().IsBlobDataType(type1)) {
        auto* blob = static_cast<TBlob*>(Load<void*>(value1));
        // Unicode content is compared as wide text so that it need not pass through 8-bit text; a
        // missing blob goes the other way and counts as an empty string.
        if (blob != nullptr && blob->IsUnicode()) {
            const std::u16string content = blob->GetAsWideString();
            // The second call gets a text type and so cannot recurse again. It passes false for
            // isFixed, so the setting for variable-length text controls trimming, and content must
            // stay alive until the call returns.
            return CompareValues(content.c_str(), static_cast<int32_t>(content.size()), TDataType::dtWideString,
                                 value2, len2, type2, false, options);
        }
        const std::string content = blob == nullptr ? std::string() : blob->GetAsAnsiString();
        return CompareValues(content.c_str(), static_cast<int32_t>(content.size()), TDataType::dtString, value2, len2,
                             type2, false, options);
    }
    // Reached only for a type that has no case above and is not a blob type, so a new data type
    // needs its own branch in this switch.
    HALVIK_ASSERT_FAIL("CompareValues: unknown data type " + std::to_string(ToCode(type1)));
}

}  // namespace halvik
