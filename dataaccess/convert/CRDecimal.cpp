#include "dataaccess/convert/CRDecimal.h"

#include "dataaccess/convert/CRTextReaders.h"

#include <algorithm>
#include <cmath>

namespace halvik {

namespace {

// Largest number of fraction places the record holds (6 bits, and one digit must be
// left for the integer side of the layout).
constexpr int32_t MaxBcdPlaces = 63;
// Exponents a decimal text may carry; larger ones make the text no decimal.
constexpr int32_t MaxDecimalExponent = 999;

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Builds a decimal from a digit run (no leading/trailing restrictions) and the position
// of the decimal point inside it (number of integer digits, may be negative or exceed
// the run). Strips leading integer zeros and trailing fraction zeros; rounds fraction
// digits past MaxBcdPlaces half away from zero.
TDecimalReadResult Compose(const std::string& run, int64_t integerDigits, bool negative,
                           TDecimalDigits& out) {
    // Digits of the integer part and of the fraction, as positions relative to the point.
    std::string intPart;
    std::string fracPart;
    const int64_t n = static_cast<int64_t>(run.size());
    if (integerDigits >= n) {
        intPart = run;
        intPart.append(static_cast<size_t>(integerDigits - n), '0');
    } else if (integerDigits <= 0) {
        fracPart.assign(static_cast<size_t>(-integerDigits), '0');
        fracPart += run;
    } else {
        intPart = run.substr(0, static_cast<size_t>(integerDigits));
        fracPart = run.substr(static_cast<size_t>(integerDigits));
    }
    // Round the fraction to the places the record can hold.
    if (static_cast<int32_t>(fracPart.size()) > MaxBcdPlaces) {
        const bool roundUp = fracPart[MaxBcdPlaces] >= '5';
        fracPart.resize(MaxBcdPlaces);
        if (roundUp) {
            int64_t i = static_cast<int64_t>(fracPart.size()) - 1;
            for (; i >= 0; --i) {
                if (fracPart[static_cast<size_t>(i)] == '9') {
                    fracPart[static_cast<size_t>(i)] = '0';
                } else {
                    ++fracPart[static_cast<size_t>(i)];
                    break;
                }
            }
            if (i < 0) {
                int64_t j = static_cast<int64_t>(intPart.size()) - 1;
                for (; j >= 0; --j) {
                    if (intPart[static_cast<size_t>(j)] == '9') {
                        intPart[static_cast<size_t>(j)] = '0';
                    } else {
                        ++intPart[static_cast<size_t>(j)];
                        break;
                    }
                }
                if (j < 0) {
                    intPart.insert(intPart.begin(), '1');
                }
            }
        }
    }
    const size_t firstNonZero = intPart.find_first_not_of('0');
    intPart = firstNonZero == std::string::npos ? std::string() : intPart.substr(firstNonZero);
    const size_t lastNonZero = fracPart.find_last_not_of('0');
    fracPart = lastNonZero == std::string::npos ? std::string() : fracPart.substr(0, lastNonZero + 1);
    if (intPart.size() + fracPart.size() > static_cast<size_t>(MaxBcdDigits)) {
        if (intPart.size() > static_cast<size_t>(MaxBcdDigits)) {
            return TDecimalReadResult::drTooLarge;
        }
        // Keep the leading significant digits the record holds; cut the rest.
        fracPart.resize(static_cast<size_t>(MaxBcdDigits) - intPart.size());
        const size_t last = fracPart.find_last_not_of('0');
        fracPart = last == std::string::npos ? std::string() : fracPart.substr(0, last + 1);
    }
    TDecimalDigits d;
    d.Negative = negative;
    d.Places = static_cast<uint8_t>(fracPart.size());
    // Leading fraction zeros are kept as digits when there is an integer part; without
    // one, the precision counts from the first stored fraction digit.
    std::string all = intPart + fracPart;
    if (intPart.empty()) {
        const size_t first = fracPart.find_first_not_of('0');
        all = first == std::string::npos ? std::string() : fracPart.substr(first);
        if (all.empty()) {
            d.Places = 0;
        }
    }
    d.Precision = static_cast<uint8_t>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        d.Digits[i] = static_cast<uint8_t>(all[i] - '0');
    }
    out = d;
    return TDecimalReadResult::drOk;
}

// How an exponent beyond Limit is taken: cut to Limit, or rejected.
struct TExponentLimit {
    int64_t Limit;
    bool Saturate;
};

// The digits from text[i] with at most one separator (the digits into run, those before
// the separator counted in integerDigits), then an optional exponent "E" or "e", a sign
// and digits. i stops at the first character past them. False when there is no digit, an
// exponent mark has no digits, or the exponent passes a limit that does not saturate.
bool ReadNumberBody(std::string_view text, size_t& i, char separator, TExponentLimit limit, std::string& run,
                    int64_t& integerDigits, int64_t& exponent) {
    bool seenPoint = false;
    bool anyDigit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsDecimalDigit(c)) {
            run += c;
            anyDigit = true;
            if (!seenPoint) {
                ++integerDigits;
            }
        } else if (c == separator && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!anyDigit) {
        return false;
    }
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        const size_t start = i;
        for (; i < text.size() && IsDecimalDigit(text[i]); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > limit.Limit) {
                if (!limit.Saturate) {
                    return false;
                }
                exponent = limit.Limit;
            }
        }
        if (i == start) {
            return false;
        }
        if (expNegative) {
            exponent = -exponent;
        }
    }
    return true;
}

}  // namespace

TDecimalDigits UnpackBcd(const TBcd& record) {
    TDecimalDigits d;
    d.Precision = std::min<uint8_t>(record.Precision, MaxBcdDigits);
    d.Negative = BcdIsNegative(record);
    d.Places = static_cast<uint8_t>(BcdPlaces(record));
    for (int32_t i = 0; i < d.Precision; ++i) {
        const uint8_t digit = GetBcdDigit(record, i);
        d.Digits[static_cast<size_t>(i)] = digit > 9 ? 0 : digit;
    }
    return d;
}

TBcd PackBcd(const TDecimalDigits& value) {
    TBcd record;
    record.Precision = value.Precision;
    record.SignSpecialPlaces =
        static_cast<uint8_t>((value.Negative ? BcdSignBit : 0) | (value.Places & BcdPlacesMask));
    for (int32_t i = 0; i < value.Precision; ++i) {
        SetBcdDigit(record, i, value.Digits[static_cast<size_t>(i)]);
    }
    return record;
}

TDecimalDigits ZeroFallbackDecimal() {
    TDecimalDigits d;
    d.Precision = 8;
    d.Places = 2;
    return d;
}

TDecimalReadResult DecimalFromText(std::string_view text, char decimalSeparator, TDecimalDigits& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::string run;
    int64_t integerDigits = 0;
    int64_t exponent = 0;
    if (!ReadNumberBody(text, i, decimalSeparator, TExponentLimit{100000, true}, run, integerDigits, exponent)) {
        return TDecimalReadResult::drInvalid;
    }
    if (i != text.size()) {
        return TDecimalReadResult::drInvalid;
    }
    return Compose(run, integerDigits + exponent, negative, out);
}

TDecimalReadResult ReadDecimalText(std::string_view text, TDecimalDigits& out) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i == text.size()) {
        out = TDecimalDigits{};
        return TDecimalReadResult::drOk;
    }
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    std::string run;
    int64_t integerDigits = 0;
    int64_t exponent = 0;
    if (!ReadNumberBody(text, i, '.', TExponentLimit{MaxDecimalExponent, false}, run, integerDigits, exponent)) {
        return TDecimalReadResult::drInvalid;
    }
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i != text.size()) {
        return TDecimalReadResult::drInvalid;
    }
    return Compose(run, integerDigits + exponent, negative, out);
}

std::string DecimalToText(const TDecimalDigits& value, char decimalSeparator) {
    if (value.Precision == 0) {
        return "0";
    }
    std::string s;
    if (value.Negative) {
        s += '-';
    }
    const int32_t p = value.Precision;
    const int32_t q = value.Places;
    if (p - q <= 0) {
        s += '0';
    } else {
        for (int32_t i = 0; i < p - q; ++i) {
            s += static_cast<char>('0' + value.Digits[static_cast<size_t>(i)]);
        }
    }
    if (q > 0) {
        s += decimalSeparator;
        for (int32_t i = p; i < q; ++i) {
            s += '0';
        }
        for (int32_t i = std::max(0, p - q); i < p; ++i) {
            s += static_cast<char>('0' + value.Digits[static_cast<size_t>(i)]);
        }
    }
    return s;
}

int32_t DecimalSignificantDigits(const TDecimalDigits& value) {
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t i = 0; i < value.Precision; ++i) {
        if (value.Digits[static_cast<size_t>(i)] != 0) {
            if (first < 0) {
                first = i;
            }
            last = i;
        }
    }
    return first < 0 ? 0 : last - first + 1;
}

int32_t DecimalActualScale(const TDecimalDigits& value) {
    if (value.Precision < value.Places) {
        // Leading fraction zeros are implied: the scale reaches the last stored digit
        // that is not zero.
        for (int32_t i = value.Precision - 1; i >= 0; --i) {
            if (value.Digits[static_cast<size_t>(i)] != 0) {
                return value.Places - (value.Precision - 1 - i);
            }
        }
        return 0;
    }
    for (int32_t i = value.Precision - 1; i >= value.Precision - value.Places; --i) {
        if (value.Digits[static_cast<size_t>(i)] != 0) {
            return i - (value.Precision - value.Places) + 1;
        }
    }
    return 0;
}

bool DecimalIsInteger(const TDecimalDigits& value) { return DecimalActualScale(value) == 0; }

bool DecimalIsZero(const TDecimalDigits& value) { return DecimalSignificantDigits(value) == 0; }

bool NormalizeDecimal(const TDecimalDigits& in, TDecimalDigits& out, int32_t precision, int32_t places) {
    if (precision > MaxBcdDigits || precision < 0 || places < 0 || places > MaxBcdPlaces) {
        return false;
    }
    // Digit at power-of-ten position k (k = 0 units, -1 first fraction digit).
    const auto digitAt = [&](int32_t k) -> uint8_t {
        const int32_t index = (in.Precision - in.Places - 1) - k;
        if (index < 0 || index >= in.Precision) {
            return 0;
        }
        return in.Digits[static_cast<size_t>(index)];
    };
    TDecimalDigits r;
    r.Negative = in.Negative;
    r.Precision = static_cast<uint8_t>(precision);
    r.Places = static_cast<uint8_t>(places);
    bool exact = true;
    for (int32_t i = 0; i < precision; ++i) {
        const int32_t k = (precision - places - 1) - i;
        r.Digits[static_cast<size_t>(i)] = digitAt(k);
    }
    // Any non-zero digit outside the new layout is lost.
    for (int32_t i = 0; i < in.Precision; ++i) {
        const int32_t k = (in.Precision - in.Places - 1) - i;
        if (in.Digits[static_cast<size_t>(i)] != 0 && (k >= precision - places || k < -places)) {
            exact = false;
        }
    }
    out = r;
    return exact;
}

bool DecimalIntegerPart(const TDecimalDigits& value, bool isUnsigned, uint64_t& bits) {
    uint64_t magnitude = 0;
    const int32_t integerDigits = value.Precision - value.Places;
    for (int32_t i = 0; i < integerDigits; ++i) {
        const uint8_t digit = value.Digits[static_cast<size_t>(i)];
        if (magnitude > (UINT64_MAX - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (isUnsigned) {
        if (value.Negative && magnitude != 0) {
            return false;
        }
        bits = magnitude;
        return true;
    }
    if (value.Negative) {
        if (magnitude > (uint64_t{1} << 63)) {
            return false;
        }
        bits = ~magnitude + 1;
        return true;
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    bits = magnitude;
    return true;
}

long double DecimalToLongDouble(const TDecimalDigits& value) {
    // Exact digits rounded once by the library's correctly rounded reader.
    std::string text = DecimalToText(value, '.');
    return ParseCLocaleLongDouble(text);
}

}  // namespace halvik
