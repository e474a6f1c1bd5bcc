// Differential tests against Python's decimal, datetime and float on large random samples
// (fixed seeds). Each sample set is checked by one Python process, which prints the lines
// that disagree.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;
using test::RunConvertOracle;

// Rounds per test, not lines: the float text test sends four lines a round and the date test
// three, so 16000 and 12000 in all.
constexpr int kSamples = 4000;

// Each oracle script defines check(line), which returns a description of the line's
// disagreement or None; this loop runs it on every line and prints what disagrees.
const char* kOracleLoop = R"PY(
import sys
count = 0
for line in sys.stdin:
    problem = check(line.rstrip('\n'))
    if problem is not None:
        print(problem)
    count += 1
print("checked %d" % count)
)PY";

// Prints the lines that disagree; the test fails on any.
void ExpectOracleAgrees(const std::string& script, const std::vector<std::string>& lines) {
    // The loop calls check, so the script has to come first. An empty result means the interpreter
    // could not be used, and the test is skipped.
    const auto out = RunConvertOracle(script + kOracleLoop, lines);
    if (!out) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    // Must come before back() is called. Like the skip above, a failure here returns only from
    // this function, so tests call it as their last step.
    ASSERT_FALSE(out->empty()) << "the oracle printed nothing";
    // The closing count shows that the script reached the end of its input; one that stopped early
    // would leave no such line.
    EXPECT_EQ(out->back(), "checked " + std::to_string(lines.size()));
    // Leaves out the closing count line and reports at most 20 disagreements, so one systematic
    // error does not flood the output.
    for (size_t i = 0; i + 1 < out->size() && i < 20; ++i) {
        ADD_FAILURE() << (*out)[i];
    }
}

// The fixed width of 16 digits matters to the scripts: one cuts out the low 8 digits by position,
// and another compares with the big-endian hex that Python prints.
std::string Hex64(uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// Expected text is rounded once from the exact binary value: doubles to 15 digits with ties going
// up, floats to 10 digits with ties going to even. A precision of 2000 keeps each digit of a
// double until then. Rounding 9.99... up to 10 raises the exponent by one. Exponents from -5 up to
// one below the digit count print plainly, so a double of 0.00001 stays as it is, 0.000001 becomes
// 1E-6 and 10 to the 15th becomes 1E15.
const char* kFloatTextScript = R"PY(
import sys, struct
from decimal import Decimal, ROUND_HALF_UP, ROUND_HALF_EVEN, getcontext
getcontext().prec = 2000
def text(x, n, even):
    if x != x: return "Nan"
    if x == float('inf'): return "+Inf"
    if x == float('-inf'): return "-Inf"
    if x == 0: return "0"
    d = Decimal(x)
    neg = d < 0
    d = abs(d)
    e = d.adjusted()
    q = d.scaleb(-e).quantize(Decimal(1).scaleb(-(n - 1)), rounding=ROUND_HALF_EVEN if even else ROUND_HALF_UP)
    if q >= 10:
        q = q / 10
        e += 1
    digits = str(q).replace('.', '').rstrip('0') or '0'
    s = '-' if neg else ''
    if -5 <= e < n:
        if e >= 0:
            if len(digits) <= e + 1:
                s += digits + '0' * (e + 1 - len(digits))
            else:
                s += digits[:e + 1] + '.' + digits[e + 1:]
        else:
            s += '0.' + '0' * (-e - 1) + digits
    else:
        s += digits[0]
        if len(digits) > 1:
            s += '.' + digits[1:]
        s += 'E' + ('-' if e < 0 else '') + str(abs(e))
    return s
def check(line):
    kind, bits, ours = line.split(' ')
    if kind == 'd':
        x = struct.unpack('<d', bytes.fromhex(bits)[::-1])[0]
        want = text(x, 15, False)
    else:
        x = struct.unpack('<f', bytes.fromhex(bits[8:])[::-1])[0]
        want = text(x, 10, True)
    if want != ours:
        return "%s %s: ours %s, python %s" % (kind, bits, ours, want)
)PY";

TEST(ConvertOracle, FloatTextMatchesExactDecimalRounding) {
    std::mt19937_64 rng(20261212);
    std::vector<std::string> lines;
    // Turns a bit pattern into the value it stands for, converts it, and sends the pattern rather
    // than a decimal, so Python starts from exactly the same number. A float uses only the low 32
    // bits, and the high half is sent as zeros.
    const auto add = [&](char kind, uint64_t bits) {
        long double value = 0;
        if (kind == 'd') {
            double d;
            std::memcpy(&d, &bits, 8);
            value = d;
        } else {
            float f;
            const auto low = static_cast<uint32_t>(bits);
            std::memcpy(&f, &low, 4);
            value = f;
        }
        const std::string ours = kind == 'd' ? FloatToText(value, 15, false, '.') : FloatToText(value, 10, true, '.');
        lines.push_back(std::string(1, kind) + " " + Hex64(kind == 'd' ? bits : static_cast<uint32_t>(bits)) + " " + ours);
    };
    for (int i = 0; i < kSamples; ++i) {
        // Arbitrary patterns also bring in infinities, NaNs and denormals, for which the script
        // has expected texts too.
        add('d', rng());                                   // any bit pattern
        add('f', rng() & 0xFFFFFFFFu);
        // Up to 17 digits are scaled by a power of ten from -25 to 14, which covers both plain and
        // exponent notation.
        const double nice = static_cast<double>(rng() % 100000000000000000ull) *
                            std::pow(10.0, static_cast<int>(rng() % 40) - 25);
        uint64_t bits;
        std::memcpy(&bits, &nice, 8);
        add('d', bits);                                    // short decimals, near ties
        // Integers below 2 to the 53rd are exact in a double and have up to 16 digits, so a last
        // digit of 5 is a true tie: 1234567890123445 must give 1.23456789012345E15.
        const double integer = static_cast<double>(rng() % 9007199254740992ull);
        std::memcpy(&bits, &integer, 8);
        add('d', bits);                                    // exact integers: exact ties at 15 digits
    }
    ExpectOracleAgrees(kFloatTextScript, lines);
}

// Compares all 64 bits, so a result off by a single unit in the last place is reported.
const char* kFloatReadScript = R"PY(
import sys, struct
def check(line):
    text, bits = line.split(' ')
    want = struct.pack('>d', float(text)).hex()
    if want != bits:
        return "%s: ours %s, python %s" % (text, bits, want)
)PY";

TEST(ConvertOracle, FloatReadingMatchesPython) {
    std::mt19937_64 rng(7);
    std::vector<std::string> lines;
    for (int i = 0; i < kSamples; ++i) {
        std::string text = (rng() % 2 != 0) ? "-" : "";
        // Takes 1 to 15 digits. The point is left out when its position is 0 or equals the digit
        // count, so a text neither starts nor ends with one. The optional exponent runs from -300
        // to 299.
        const int digits = 1 + static_cast<int>(rng() % 15);
        const int point = static_cast<int>(rng() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && k > 0) {
                text += '.';
            }
            text += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 3 == 0) {
            text += "e" + std::to_string(static_cast<int>(rng() % 600) - 300);
        }
        // Read through the dtString to dtFloat converter, as a fetch would.
        double value = 0;
        TConvertInfo info = Info(text.c_str(), &value);
        info.SourceLen = static_cast<int32_t>(text.size());
        ASSERT_EQ(Convert(dtString, dtFloat, info), csSuccess) << text;
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        lines.push_back(text + " " + Hex64(bits));
    }
    ExpectOracleAgrees(kFloatReadScript, lines);
}

// The expected form has no trailing zeros and no exponent: 1.50E2 must come out as 150.
const char* kDecimalScript = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 200
def check(line):
    text, ours = line.split(' ')
    want = format(Decimal(text).normalize(), 'f')
    if want != ours:
        return "%s: ours %s, python %s" % (text, ours, want)
)PY";

TEST(ConvertOracle, DecimalTextsMatchPythonDecimal) {
    std::mt19937_64 rng(99);
    std::vector<std::string> lines;
    for (int i = 0; i < kSamples; ++i) {
        std::string text = (rng() % 2 != 0) ? "-" : "";
        // The first digit is never 0, which keeps out zero, and with it a negative zero that
        // Python would print as -0.
        text += static_cast<char>('1' + rng() % 9);
        const int digits = static_cast<int>(rng() % 30);
        // The point can directly follow the first digit. When its position equals the digit count
        // it is never added, so a text cannot end with a point.
        const int point = static_cast<int>(rng() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point) {
                text += '.';
            }
            text += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 3 == 0) {
            text += "E" + std::to_string(static_cast<int>(rng() % 40) - 20);
        }
        TDecimalDigits d;
        ASSERT_EQ(ReadDecimalText(text, d), TDecimalReadResult::drOk) << text;
        // Through the packed record and the dtFMTBCD to dtString converter.
        const TBcd bcd = PackBcd(d);
        // Fits the longest sample: 30 digits with an exponent down to -20 need fewer than 60
        // characters, and the room of 127 leaves a byte for the terminator.
        char out[128];
        TConvertInfo info = Info(&bcd, out, 127);
        ASSERT_EQ(Convert(dtFMTBCD, dtString, info), csSuccess) << text;
        lines.push_back(text + " " + out);
    }
    ExpectOracleAgrees(kDecimalScript, lines);
}

// The value is an integer count of ten-thousandths: 12345 stands for 1.2345 and 10000 for 1.
const char* kCurrencyScript = R"PY(
import sys
from decimal import Decimal
def check(line):
    v, ours = line.split(' ')
    d = Decimal(int(v)).scaleb(-4)
    want = format(d.normalize(), 'f') if d != 0 else '0'
    if want != ours:
        return "%s: ours %s, python %s" % (v, ours, want)
)PY";

TEST(ConvertOracle, CurrencyTextsMatchPythonDecimal) {
    std::mt19937_64 rng(3);
    std::vector<std::string> lines;
    for (int i = 0; i < kSamples; ++i) {
        int64_t v = static_cast<int64_t>(rng());
        // Every second sample is reduced to an amount below 10000, since raw 64-bit values are
        // nearly all very large. The remainder keeps the sign, so negative amounts stay in.
        if (i % 2 == 0) {
            v %= 100000000;
        }
        // Integer division drops the four decimals: 123456789 becomes 123450000, whose text is
        // 12345 with no decimal point.
        if (i % 7 == 0) {
            v = v / 10000 * 10000;
        }
        char out[64];
        TConvertInfo info = Info(&v, out, 63);
        ASSERT_EQ(Convert(dtBCD, dtString, info), csSuccess);
        lines.push_back(std::to_string(v) + " " + out);
    }
    // Added by hand because random samples would hardly hit it. Its magnitude does not fit
    // int64_t, so a conversion that simply negated the value would overflow.
    lines.push_back(std::to_string(INT64_MIN) + " " + CurrencyToText(INT64_MIN, '.'));
    ExpectOracleAgrees(kCurrencyScript, lines);
}

// Python's ordinals also count 0001-01-01 as day 1. A millisecond value is the day number times
// 86400000 plus the time of day, so one day is taken off before adding it to that first date.
// Splitting at most twice keeps the space inside a timestamp text.
const char* kDateScript = R"PY(
import sys
from datetime import date, datetime, timedelta
def check(line):
    kind, a, ours = line.split(' ', 2)
    if kind == 'day':
        d = date.fromordinal(int(a))
        want = '%04d-%02d-%02d' % (d.year, d.month, d.day)
    elif kind == 'text':
        y, m, dd = a.split('-')
        want = str(date(int(y), int(m), int(dd)).toordinal())
    else:
        ms = int(a)
        t = datetime(1, 1, 1) + timedelta(days=ms // 86400000 - 1, milliseconds=ms % 86400000)
        want = '%04d-%02d-%02d %02d:%02d:%02d.%03d' % (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)
    if want != ours:
        return "%s %s: ours %s, python %s" % (kind, a, ours, want)
)PY";

TEST(ConvertOracle, DatesMatchPythonDatetime) {
    std::mt19937_64 rng(1899);
    TFormatSettings settings;
    // Both formats have to give the layout the script prints; nn stands for minutes.
    settings.ShortDateFormat = "yyyy-mm-dd";
    settings.LongTimeFormat = "hh:nn:ss";
    std::vector<std::string> lines;
    // Days run from 1 to 3652059, which is 9999-12-31, the last date Python can represent. Each
    // round uses the same day for all three checks.
    for (int i = 0; i < kSamples; ++i) {
        // dtDate to text
        const auto day = static_cast<int32_t>(1 + rng() % 3652059);
        char text[64];
        TConvertInfo info = Info(&day, text, 63);
        info.FormatSettings = &settings;
        ASSERT_EQ(Convert(dtDate, dtString, info), csSuccess);
        lines.push_back("day " + std::to_string(day) + " " + text);
        // text back to dtDate
        const std::string iso = text;
        int32_t parsed = 0;
        info = Info(iso.c_str(), &parsed);
        info.SourceLen = static_cast<int32_t>(iso.size());
        info.FormatSettings = &settings;
        ASSERT_EQ(Convert(dtString, dtDate, info), csSuccess) << iso;
        lines.push_back("text " + iso + " " + std::to_string(parsed));
        // dtDateTime milliseconds to a timestamp and its text with milliseconds
        const int64_t ms = static_cast<int64_t>(day) * 86400000 + static_cast<int64_t>(rng() % 86400000);
        // The largest value is about 3.2 times 10 to the 14th, below 2 to the 53rd, so the double
        // holds every millisecond exactly.
        const double value = static_cast<double>(ms);
        TSQLTimeStamp ts{};
        info = Info(&value, &ts);
        ASSERT_EQ(Convert(dtDateTime, dtSQLTimeStamp, info), csSuccess);
        info = Info(&ts, text, 63);
        info.FormatSettings = &settings;
        // Asks for three fraction digits, matching the milliseconds in the script's text.
        info.SourceScale = 3;
        ASSERT_EQ(Convert(dtSQLTimeStamp, dtString, info), csSuccess);
        std::string stamp = text;
        // Midnight carries the long time format twice in the default form; compare the
        // first date and time only.
        if (ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 && ts.Fractions == 0) {
            // The first 19 characters are the 10 of the date, a space and the 8 of the time.
            stamp = stamp.substr(0, 19) + ".000";
        }
        lines.push_back("ms " + std::to_string(ms) + " " + stamp);
    }
    ExpectOracleAgrees(kDateScript, lines);
}

// Prefixed texts are read as unsigned 64-bit patterns and then taken as signed, before any minus
// applies: $FFFFFFFFFFFFFFFF is -1, and with a minus in front it is 1. The last step wraps the
// result into the signed range, so negating the smallest value gives it back.
const char* kIntegerScript = R"PY(
import sys
def check(line):
    text, ours = line.split(' ')
    t = text
    neg = t.startswith('-')
    if neg: t = t[1:]
    if t.startswith('$'): v = int(t[1:], 16)
    elif t.startswith('%'): v = int(t[1:], 2)
    elif t.startswith('&'): v = int(t[1:], 8)
    else: v = int(t, 10)
    if not text.lstrip('-').isdigit():
        v = v - (1 << 64) if v >= (1 << 63) else v
    if neg: v = -v
    v = ((v + (1 << 63)) % (1 << 64)) - (1 << 63)
    if str(v) != ours:
        return "%s: ours %s, python %d" % (text, ours, v)
)PY";

TEST(ConvertOracle, IntegerTextsMatchPythonInt) {
    std::mt19937_64 rng(64);
    std::vector<std::string> lines;
    const char* prefixes[] = {"", "$", "%", "&"};
    for (int i = 0; i < kSamples; ++i) {
        // The base repeats every 4 rounds and the full-width magnitudes come every 3, so each base
        // gets both large and small numbers.
        const int base = i % 4;
        const uint64_t magnitude = (i % 3 == 0) ? rng() : rng() % 1000000;
        std::string digits;
        if (base == 0) {
            // Keeps decimal texts at or below 9223372036854775806, which fits int64_t with either
            // sign.
            digits = std::to_string(magnitude % 9223372036854775807ull);
        } else {
            // Bits per digit: 4 for hexadecimal, 1 for binary and 3 for octal. Octal samples stay
            // below 2 to the 63rd, which is 21 full digits.
            const int bits = base == 1 ? 4 : base == 2 ? 1 : 3;
            uint64_t m = base == 3 ? magnitude % (uint64_t{1} << 63) : magnitude;
            // Takes digits from the low end and puts each in front, so 10 gives A, 1010 or 12. The
            // body runs at least once, so zero still yields the digit 0.
            do {
                digits.insert(digits.begin(), "0123456789ABCDEF"[m & ((1u << bits) - 1)]);
                m >>= bits;
            } while (m != 0);
        }
        const std::string text = std::string(rng() % 2 != 0 ? "-" : "") + prefixes[base] + digits;
        int64_t value = 0;
        TConvertInfo info = Info(text.c_str(), &value);
        info.SourceLen = static_cast<int32_t>(text.size());
        ASSERT_EQ(Convert(dtString, dtInt64, info), csSuccess) << text;
        lines.push_back(text + " " + std::to_string(value));
    }
    ExpectOracleAgrees(kIntegerScript, lines);
}

}  // namespace
}  // namespace halvik
