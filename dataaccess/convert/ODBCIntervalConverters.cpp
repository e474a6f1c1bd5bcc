// ODBC interval values: their literal text, their number, and the converters between the
// interval structure and the internal types, the numeric structure, the bit and the other
// interval kinds.
//
// The structure's fields overlay: year shares its place with day and month with hour. The
// routines here address them through the day-second view by slot: 0 year/day, 1
// month/hour, 2 minute, 3 second, 4 fraction.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/ODBCConverterFamilies.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"

namespace halvik {

namespace {

using namespace typecodes;
using namespace odbccodes;
using namespace convert_detail;
using namespace odbc_convert;

// Logical fields of an interval kind, as bits.
enum : uint8_t { fYear = 1, fMonth = 2, fDay = 4, fHour = 8, fMinute = 16, fSecond = 32, fFraction = 64 };

// Ties an interval kind to the logical fields it holds and to the words that close its literal.
// Formatting, parsing and the numeric and time converters all take their decisions from these
// bits, so a wrong entry shows up in every one of them.
struct TKindInfo {
    // Field bits. Kinds that end in SECOND also carry fFraction, which many callers mask off
    // before they compare fields.
    uint8_t Fields;
    // Printed by IntervalToText. The parser doesn't search this text; it works the kind out from
    // field words through KindOfField and KindOfFields.
    std::string_view Qualifier;
};

// Indexed by the kind value itself, so the order has to match the is... constants and entry 0
// stands for no kind. The single-field kinds come first, which is what lets other routines test
// for them with the range isYear to isSecond.
constexpr std::array<TKindInfo, 14> Kinds = {{
    {0, ""},
    {fYear, "YEAR"},
    {fMonth, "MONTH"},
    {fDay, "DAY"},
    {fHour, "HOUR"},
    {fMinute, "MINUTE"},
    {fSecond | fFraction, "SECOND"},
    {fYear | fMonth, "YEAR TO MONTH"},
    {fDay | fHour, "DAY TO HOUR"},
    {fDay | fHour | fMinute, "DAY TO MINUTE"},
    {fDay | fHour | fMinute | fSecond | fFraction, "DAY TO SECOND"},
    {fHour | fMinute, "HOUR TO MINUTE"},
    {fHour | fMinute | fSecond | fFraction, "HOUR TO SECOND"},
    {fMinute | fSecond | fFraction, "MINUTE TO SECOND"},
}};

// Guards each lookup in Kinds: a kind outside this range must not be used as an index.
constexpr bool IsKind(int32_t kind) { return kind >= isYear && kind <= isMinuteToSecond; }
// An unknown kind gives 0, and callers use that as their sign that the kind is not usable.
constexpr uint8_t FieldsOf(int32_t kind) { return IsKind(kind) ? Kinds[static_cast<size_t>(kind)].Fields : 0; }
constexpr bool IsYearMonth(uint8_t fields) { return (fields & (fYear | fMonth)) != 0; }

// The slot of a logical field.
constexpr int SlotOf(uint8_t field) {
    // Year and day give the same slot, as do month and hour, because they overlay in the
    // structure. A slot alone therefore doesn't say which field it holds; the kind has to be known
    // too.
    switch (field) {
        case fYear: case fDay: return 0;
        case fMonth: case fHour: return 1;
        case fMinute: return 2;
        case fSecond: return 3;
        default: return 4;
    }
}

// The slot of the one number of a single-field kind.
constexpr int NumberSlot(int32_t kind) { return SlotOf(static_cast<uint8_t>(FieldsOf(kind) & ~fFraction)); }

// Returns a reference into the structure, so the same routine serves for reading and writing. Any
// slot number other than 0 to 3 lands on the fraction.
uint32_t& Slot(TSQLIntervalStruct& interval, int slot) {
    TSQLDaySecond& f = interval.intval.day_second;
    switch (slot) {
        case 0: return f.day;
        case 1: return f.hour;
        case 2: return f.minute;
        case 3: return f.second;
        default: return f.fraction;
    }
}

// Slot needs a non-const structure. The const_cast is only there to reuse its switch, and nothing
// is written through the reference.
uint32_t SlotValue(const TSQLIntervalStruct& interval, int slot) {
    return Slot(const_cast<TSQLIntervalStruct&>(interval), slot);
}

TSQLIntervalStruct ZeroInterval() {
    TSQLIntervalStruct interval;
    // Clears the whole structure with its padding and every overlaid member, so fields a kind does
    // not use read as 0 and the stored bytes are the same for equal values.
    std::memset(&interval, 0, sizeof interval);
    return interval;
}

// The fraction as IntervalFractionDigits digits with trailing zeros dropped ("25" for
// 250000); empty for 0.
std::string FractionDigits(uint32_t fraction) {
    if (fraction == 0) {
        return {};
    }
    std::string digits = std::to_string(fraction);
    // Leading zeros carry the place value and must be restored before trailing ones are dropped:
    // 50000 becomes "050000" and then "05". Without the padding it would read as ".5".
    if (digits.size() < static_cast<size_t>(IntervalFractionDigits)) {
        digits.insert(0, static_cast<size_t>(IntervalFractionDigits) - digits.size(), '0');
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    return digits;
}

// ---- the interval literal reader -----------------------------------------------------------------

// Tokens of the interval literal: blanks skipped, quoted and bracketed runs kept whole with
// their delimiters, digit runs, letter runs, any other character alone.
class TIntervalTokenizer {
public:
    // Keeps only a view, and the tokens it returns are views too, so the text must outlive both
    // the tokenizer and its tokens.
    explicit TIntervalTokenizer(std::string_view text) : FText(text) {}

    // An empty token means the end of the text or a delimiter that is never closed; either way the
    // position is then at the end. Only capital letters form a run, so callers that look for words
    // must pass upper-case text.
    std::string_view Next() {
        while (FPos < FText.size() && FText[FPos] == ' ') {
            ++FPos;
        }
        if (FPos >= FText.size()) {
            return {};
        }
        const size_t start = FPos;
        const char c = FText[FPos];
        const char closer = c == '"' ? '"' : c == '\'' ? '\'' : c == '(' ? ')' : c == '[' ? ']' : c == '{' ? '}' : 0;
        if (closer != 0) {
            // The first closing character ends the run; nesting is not tracked. The contents come
            // back as one token, which the caller strips of its delimiters and reads separately.
            const size_t end = FText.find(closer, start + 1);
            if (end == std::string_view::npos) {
                FPos = FText.size();
                return {};
            }
            FPos = end + 1;
        } else if (IsDigit(c)) {
            while (FPos < FText.size() && IsDigit(FText[FPos])) {
                ++FPos;
            }
        } else if (c >= 'A' && c <= 'Z') {
            while (FPos < FText.size() && FText[FPos] >= 'A' && FText[FPos] <= 'Z') {
                ++FPos;
            }
        } else {
            ++FPos;
        }
        return FText.substr(start, FPos - start);
    }

    // The text after the last token, with its blanks kept. It doesn't advance the position, so
    // TextToInterval calls SkipAll after taking it.
    std::string_view Rest() const { return FText.substr(std::min(FPos, FText.size())); }
    void SkipAll() { FPos = FText.size(); }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

private:
    std::string_view FText;
    size_t FPos = 0;
};

// A token that reads as a signed 32-bit decimal integer, stored unsigned.
bool ReadIntervalNumber(std::string_view token, uint32_t& value) {
    // from_chars would accept a leading minus, so the first character is checked here. A sign
    // belongs before the quoted value, not inside it.
    if (token.empty() || !TIntervalTokenizer::IsDigit(token[0])) {
        return false;
    }
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // Both tests are needed: one catches a number above 2147483647, the other a token with
    // something left after its digits. A literal is thus held to the signed range although the
    // slot could hold up to 4294967295.
    if (ec != std::errc() || end != token.data() + token.size()) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Fraction digits scaled to IntervalFractionDigits; digits beyond are dropped (truncated
// is set when one of them is not 0).
bool ReadFractionDigits(std::string_view token, uint32_t& fraction, bool& truncated) {
    if (token.empty() || !TIntervalTokenizer::IsDigit(token[0])) {
        return false;
    }
    // Missing digits count as zeros on the right, so "25" gives 250000, while "1234567" gives
    // 123456 and sets truncated because the dropped 7 is not 0.
    fraction = 0;
    for (size_t k = 0; k < static_cast<size_t>(IntervalFractionDigits); ++k) {
        fraction = fraction * 10 + (k < token.size() ? static_cast<uint32_t>(token[k] - '0') : 0);
    }
    for (size_t k = static_cast<size_t>(IntervalFractionDigits); k < token.size(); ++k) {
        // The flag is only ever raised here, never cleared, so the caller has to start it at
        // false.
        truncated = truncated || token[k] != '0';
    }
    return true;
}

// Matches whole upper-case words. The result 0 also covers the empty token, so a literal without a
// qualifier simply yields no field.
uint8_t FieldWord(std::string_view token) {
    static constexpr std::array<std::pair<std::string_view, uint8_t>, 6> Words = {{
        {"YEAR", fYear}, {"MONTH", fMonth}, {"DAY", fDay}, {"HOUR", fHour}, {"MINUTE", fMinute}, {"SECOND", fSecond},
    }};
    for (const auto& [word, field] : Words) {
        if (token == word) {
            return field;
        }
    }
    return 0;
}

// An optional "(p)" or, after SECOND, "(p, s)" precision; the token after it is returned.
bool SkipPrecision(TIntervalTokenizer& tokens, uint8_t field, std::string_view& token) {
    // Reads ahead by one token whether or not a precision is there, so on success the caller
    // continues with token and must not call Next again for it.
    token = tokens.Next();
    if (token.empty() || token[0] != '(') {
        return true;
    }
    std::string_view inner = token.substr(1, token.size() - 2);
    int numbers = 0;
    while (true) {
        const size_t comma = inner.find(',');
        const std::string_view number = TrimText(inner.substr(0, comma));
        // An empty part is accepted and still counted. The numbers are checked for form but their
        // values are not used, so a stated precision does not limit the value.
        if (!number.empty()) {
            int32_t v = 0;
            // from_chars rejects a leading plus, so it is stepped over first.
            const char* first = number.data() + (number[0] == '+' ? 1 : 0);
            const auto [end, ec] = std::from_chars(first, number.data() + number.size(), v);
            if (ec != std::errc() || end != number.data() + number.size()) {
                return false;
            }
        }
        ++numbers;
        if (comma == std::string_view::npos) {
            break;
        }
        inner = inner.substr(comma + 1);
    }
    // Only SECOND may name two numbers, the second one for its fraction; every other field takes
    // one.
    if (numbers > (field == fSecond ? 2 : 1)) {
        return false;
    }
    token = tokens.Next();
    return true;
}

// The kind of two leading fields, or 0.
int32_t KindOfFields(uint8_t first, uint8_t second) {
    for (int32_t kind = isYear; kind <= isMinuteToSecond; ++kind) {
        // The fraction bit is masked off because no qualifier word names it; otherwise it would be
        // the highest bit of every kind that ends in SECOND.
        const uint8_t fields = static_cast<uint8_t>(FieldsOf(kind) & ~fFraction);
        // Field bits rise from year to second, so a kind's lowest and highest bits are its leading
        // and trailing fields. DAY TO SECOND is 4+8+16+32 = 60, with lowest bit 4 (day) and
        // highest 32 (second). A reversed pair such as SECOND TO DAY matches nothing.
        const uint8_t lowest = static_cast<uint8_t>(fields & -fields);
        const uint8_t highest = static_cast<uint8_t>(1u << (31 - __builtin_clz(static_cast<unsigned>(fields))));
        if (lowest == first && highest == second && first != second) {
            return kind;
        }
    }
    return 0;
}

// Looks through the single-field kinds only. SECOND matches because its fraction bit is masked off
// first.
int32_t KindOfField(uint8_t field) {
    for (int32_t kind = isYear; kind <= isSecond; ++kind) {
        if ((FieldsOf(kind) & ~fFraction) == field) {
            return kind;
        }
    }
    return 0;
}

// Moves the one number a bare value was read into (slot 0) to the slot of kind.
void MoveSingleNumber(TSQLIntervalStruct& interval, int32_t kind) {
    // The value is taken out and slot 0 cleared before the write, because the target can be slot 0
    // itself for a year or a day. Clearing last would wipe the number.
    const uint32_t value = Slot(interval, 0);
    Slot(interval, 0) = 0;
    Slot(interval, NumberSlot(kind)) = value;
}

// Reads "h:m" as "m:s".
void MoveToMinuteSecond(TSQLIntervalStruct& interval) {
    // Moves from the last slot backwards so that no number is overwritten before it is copied. For
    // "5:30", minute 30 goes to second, then hour 5 goes to minute, and the hour is cleared.
    Slot(interval, 3) = Slot(interval, 2);
    Slot(interval, 2) = Slot(interval, 1);
    Slot(interval, 1) = 0;
}

// The value text's tokens by count and separators: the parsed kind, or 0.
int32_t ParseIntervalValue(std::string_view value, TSQLIntervalStruct& interval, bool& truncated) {
    // Works from the shape of the value alone and may settle on a kind the caller means
    // differently: a bare number comes back as isYear and "a:b" as isHourToMinute. TextToInterval
    // corrects this from the qualifier or the wanted kind.
    TIntervalTokenizer tokens(value);
    // Eight is the token count of the longest form: "1 2:3:4.5" gives 1, 2, :, 3, :, 4, . and 5.
    std::array<std::string_view, 8> t{};
    size_t count = 0;
    while (count < t.size()) {
        const std::string_view token = tokens.Next();
        if (token.empty()) {
            break;
        }
        t[count++] = token;
    }
    struct TPattern {
        std::string_view Separators;  // the separator after each number ("" for none, " " for a blank)
        int32_t Kind;
        std::array<int, 5> Slots;     // slots of the numbers, fraction last
    };
    // Several forms have the same token count, such as "1-2", "1:2" and "1.2" with three tokens
    // each, so the count only narrows the choice and the separators decide. Slots has to list one
    // entry for each number of the pattern.
    static constexpr std::array<TPattern, 11> Patterns = {{
        {"", isYear, {0}},
        {" ", isDayToHour, {0, 1}},
        {"-", isYearToMonth, {0, 1}},
        {":", isHourToMinute, {1, 2}},
        {".", isSecond, {3, 4}},
        {" :", isDayToMinute, {0, 1, 2}},
        {"::", isHourToSecond, {1, 2, 3}},
        {":.", isMinuteToSecond, {2, 3, 4}},
        {" ::", isDayToSecond, {0, 1, 2, 3}},
        {"::.", isHourToSecond, {1, 2, 3, 4}},
        {" ::.", isDayToSecond, {0, 1, 2, 3, 4}},
    }};
    for (const TPattern& p : Patterns) {
        // Numbers: one more than the separators; a blank separator is no token.
        const size_t blanks = static_cast<size_t>(std::count(p.Separators.begin(), p.Separators.end(), ' '));
        const size_t numbers = p.Separators.size() + 1;
        // The pattern " :" has 3 numbers and 2 separators, one of them blank, so it needs 3 + 2 -
        // 1 = 4 tokens. Equal counts also keep the index at below inside the tokens that were
        // read.
        if (count != numbers + p.Separators.size() - blanks) {
            continue;
        }
        // Each pattern starts from a fresh structure, so numbers stored by a failed attempt do not
        // leak into the next one or into the caller's interval.
        TSQLIntervalStruct parsed = ZeroInterval();
        bool ok = true;
        bool cut = false;
        size_t at = 0;
        for (size_t n = 0; n < numbers && ok; ++n) {
            const int slot = p.Slots[n];
            // Slot 4 needs its own reader because fraction digits are scaled from the left: ".5"
            // is 500000, not 5.
            ok = slot == 4 ? ReadFractionDigits(t[at], Slot(parsed, 4), cut) : ReadIntervalNumber(t[at], Slot(parsed, slot));
            ++at;
            // A blank leaves no token behind, so two number tokens in a row are what shows it;
            // only the other separators have to be matched and stepped over.
            if (ok && n < p.Separators.size() && p.Separators[n] != ' ') {
                ok = t[at].size() == 1 && t[at][0] == p.Separators[n];
                ++at;
            }
        }
        if (ok) {
            interval = parsed;
            truncated = cut;
            return p.Kind;
        }
    }
    return 0;
}

}  // namespace

// ---- interval values -------------------------------------------------------------------------------

TIntervalText IntervalToText(const TSQLIntervalStruct& interval, int32_t kind, int32_t maxLength) {
    // Builds the whole literal first and judges its length afterwards. The text is returned uncut
    // along with the status, and it is for the caller to decide what to do when it does not fit.
    const uint8_t fields = FieldsOf(kind);
    std::string value;
    if (fields == 0) {
        // An unknown kind still gives a text: the number in slot 0 with no qualifier after it.
        value = std::to_string(SlotValue(interval, 0));
    } else {
        // The character is what precedes the field when another one has already been written. DAY
        // TO SECOND yields "1 2:3:4" and YEAR TO MONTH "1-2"; numbers are not padded to two
        // digits.
        static constexpr std::array<std::pair<uint8_t, char>, 6> Order = {{
            {fYear, 0}, {fMonth, '-'}, {fDay, 0}, {fHour, ' '}, {fMinute, ':'}, {fSecond, ':'},
        }};
        for (const auto& [field, separator] : Order) {
            if ((fields & field) == 0) {
                continue;
            }
            if (!value.empty()) {
                value += separator;
            }
            value += std::to_string(SlotValue(interval, SlotOf(field)));
        }
        const std::string fraction = (fields & fFraction) != 0 ? FractionDigits(SlotValue(interval, 4)) : std::string();
        if (!fraction.empty()) {
            value += '.';
            value += fraction;
        }
    }
    TIntervalText result;
    result.Text = "{INTERVAL ";
    // The sign stands before the quote, which is where TextToInterval looks for it. It is written
    // from interval_sign alone, even when the value is zero.
    if (interval.interval_sign == 1) {
        result.Text += '-';
    }
    result.Text += '\'';
    result.Text += value;
    result.Text += "' ";
    result.Text += IsKind(kind) ? Kinds[static_cast<size_t>(kind)].Qualifier : std::string_view();
    result.Text += '}';
    const auto length = static_cast<int32_t>(result.Text.size());
    if (length > maxLength) {
        const size_t point = result.Text.find('.');
        // The only point is the one before the fraction. "{INTERVAL '5.25' SECOND}" is 24 long
        // with its point at position 12, so a limit of 20 reports csFractionTruncated, while a
        // limit of 10 would cut into the whole number and reports csValueOverflow.
        result.Status = point != std::string::npos && static_cast<int32_t>(point) <= maxLength ? csFractionTruncated
                                                                                              : csValueOverflow;
    }
    return result;
}

// Peels the literal from the outside in: braces, the word INTERVAL, the sign, the value, then the
// qualifier. "{interval -'5:30' minute to second}" ends with minute 5, second 30 and sign 1. The
// literal must resolve to exactly the wanted kind; a value of another kind is refused, not
// converted.
TConvertStatus TextToInterval(std::string_view text, TSQLIntervalStruct& interval, int32_t kind) {
    // Cleared before any check, so on every failure the caller holds an all-zero interval.
    // IntervalFrom relies on this when errors are ignored and it stores the result regardless.
    interval = ZeroInterval();
    if (text.empty()) {
        return csInvalidIntervalValue;
    }
    std::string upper(text);
    // The keywords are compared in capitals and the tokenizer groups only capital letters into
    // words, so this has to come before the first token is read.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    TIntervalTokenizer outer(upper);
    std::string_view token = outer.Next();
    // Owns the text between the braces. The tokenizer holds only a view of it, so this string has
    // to live as long as tokens is in use.
    std::string inner;
    // A copy made after the first token was read, so without braces reading simply goes on from
    // there.
    TIntervalTokenizer tokens = outer;
    if (!token.empty() && token[0] == '{') {
        inner = std::string(token.substr(1, token.size() - 2));
        tokens = TIntervalTokenizer(inner);
        token = tokens.Next();
    }
    if (token == "INTERVAL") {
        token = tokens.Next();
    }
    int16_t sign = 0;
    if (token == "-" || token == "+") {
        sign = token == "-" ? 1 : 0;
        token = tokens.Next();
    }
    std::string value;
    if (!token.empty() && token[0] == '\'') {
        value = std::string(token.substr(1, token.size() - 2));
    } else {
        // An unquoted value takes all the remaining text, which leaves nothing for a qualifier.
        // "5" is accepted for a single-field kind, but "5 DAY" fails because DAY is then read as a
        // second number.
        value = std::string(token) + std::string(tokens.Rest());
        tokens.SkipAll();
    }
    if (TrimText(value).empty()) {
        return csInvalidIntervalValue;
    }
    // Work goes on in a separate structure and reaches the caller's interval only at the end, so a
    // late failure in the qualifier leaves the zeroed result in place.
    TSQLIntervalStruct parsed = ZeroInterval();
    bool truncated = false;
    int32_t parsedKind = ParseIntervalValue(value, parsed, truncated);
    if (parsedKind == 0) {
        return csInvalidIntervalValue;
    }

    // The qualifier.
    uint8_t first = 0;
    uint8_t second = 0;
    token = tokens.Next();
    if ((first = FieldWord(token)) != 0) {
        if (!SkipPrecision(tokens, first, token)) {
            return csInvalidIntervalValue;
        }
    }
    if (token == "TO") {
        second = FieldWord(tokens.Next());
        if (second == 0 || !SkipPrecision(tokens, second, token)) {
            return csInvalidIntervalValue;
        }
    }
    // By now the qualifier must have used up the text; any token left over makes the literal
    // invalid.
    if (!token.empty()) {
        return csInvalidIntervalValue;
    }

    // Stays 0 where value and qualifier do not fit together, which the test after these branches
    // turns into an error.
    int32_t resolved = 0;
    if (first == 0) {
        resolved = parsedKind;
        // Without a qualifier the wanted kind settles what the shape leaves open: "5" becomes 5
        // days for DAY, and "5:30" becomes 5 minutes 30 seconds for MINUTE TO SECOND. Every other
        // shape has to match the wanted kind as it stands.
        if (parsedKind == isYear && kind >= isYear && kind <= isSecond) {
            resolved = kind;
            MoveSingleNumber(parsed, kind);
        } else if (parsedKind == isHourToMinute && kind == isMinuteToSecond) {
            resolved = kind;
            MoveToMinuteSecond(parsed);
        }
    } else if (second == 0) {
        // One field word takes a bare number, which is moved from slot 0 to that field. The form
        // with a fraction is accepted for SECOND only, where the numbers are already in their
        // slots.
        if (parsedKind == isYear) {
            resolved = KindOfField(first);
            MoveSingleNumber(parsed, resolved);
        } else if (parsedKind == isSecond && first == fSecond) {
            resolved = isSecond;
        }
    } else {
        resolved = KindOfFields(first, second);
        // "a:b" was read as hours and minutes, so under MINUTE TO SECOND the numbers shift down
        // one field. For the other pairs the shape of the value must already agree with the
        // qualifier.
        if (resolved == isMinuteToSecond && parsedKind == isHourToMinute) {
            MoveToMinuteSecond(parsed);
        } else if (resolved != parsedKind) {
            resolved = 0;
        }
    }
    if (resolved == 0 || resolved != kind) {
        return csInvalidIntervalValue;
    }
    parsed.interval_type = static_cast<TSQLInterval>(kind);
    parsed.interval_sign = sign;
    interval = parsed;
    // The interval is filled in this case too, with the surplus fraction digits dropped; the
    // caller decides whether a truncated value is stored.
    return truncated ? csFractionTruncated : csSuccess;
}

TIntervalNumber IntervalToInt64(const TSQLIntervalStruct& interval, int32_t kind) {
    // NumberSlot gives a meaningful slot only for single-field kinds, so the range is tested
    // before it is called. The value 0 goes with the error for callers that ignore it.
    if (kind < isYear || kind > isSecond) {
        return {0, csInvalidDataMapping};
    }
    // The slot is unsigned 32-bit, so widening it first lets the negation below fit. The fraction
    // is dropped rather than rounded: minus 5.25 seconds gives -5 with csFractionTruncated.
    const int64_t magnitude = SlotValue(interval, NumberSlot(kind));
    const TConvertStatus status = kind == isSecond && SlotValue(interval, 4) != 0 ? csFractionTruncated : csSuccess;
    return {interval.interval_sign == 1 ? -magnitude : magnitude, status};
}

TIntervalFloat IntervalToFloat(const TSQLIntervalStruct& interval, int32_t kind) {
    if (kind < isYear || kind > isSecond) {
        return {0.0, csInvalidDataMapping};
    }
    double magnitude = SlotValue(interval, NumberSlot(kind));
    // Only SECOND has a fraction, so slot 4 is left out for the other kinds whatever it holds.
    if (kind == isSecond) {
        magnitude += static_cast<double>(SlotValue(interval, 4)) / IntervalFractionUnit;
    }
    return {interval.interval_sign == 1 ? -magnitude : magnitude, csSuccess};
}

TConvertStatus Int64ToInterval(int64_t value, TSQLIntervalStruct& interval, int32_t kind, bool ignoreErrors) {
    // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose positive
    // counterpart does not fit int64_t.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    TConvertStatus status = csSuccess;
    if (kind < isYear || kind > isSecond) {
        status = csInvalidDataMapping;
    } else if (magnitude > UINT32_MAX) {
        status = csValueOutOfRange;
    }
    // Returns before anything is written, so without the flag a failed call leaves the interval as
    // it was. Callers may pass an uninitialized one and must then not store it.
    if (status != csSuccess && !ignoreErrors) {
        return status;
    }
    interval = ZeroInterval();
    // With errors ignored an oversized number is held at 4294967295 instead of wrapping around;
    // 4294967296 would otherwise become 0.
    const uint32_t stored = magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(magnitude);
    // For a kind that is not single-field NumberSlot would point to the fraction, so the number
    // goes to slot 0 instead.
    Slot(interval, status == csInvalidDataMapping ? 0 : NumberSlot(kind)) = stored;
    interval.interval_type = static_cast<TSQLInterval>(kind);
    interval.interval_sign = value < 0 ? 1 : 0;
    return status;
}

namespace {

// ---- shared steps of the converters -------------------------------------------------------------

// The exact decimal text of a single-field interval ("-5.25"); csInvalidDataMapping for
// the other kinds.
TConvertStatus IntervalDecimalText(const TSQLIntervalStruct& interval, int32_t kind, std::string& text) {
    // The "0" gives callers that ignore errors a valid number to pass on.
    if (kind < isYear || kind > isSecond) {
        text = "0";
        return csInvalidDataMapping;
    }
    const uint32_t magnitude = SlotValue(interval, NumberSlot(kind));
    const uint32_t fraction = kind == isSecond ? SlotValue(interval, 4) : 0;
    // No sign on a zero value: the bit and boolean branches of IntervalTo compare this text with
    // "0", and "-0" would count as true.
    text = interval.interval_sign == 1 && (magnitude != 0 || fraction != 0) ? "-" : "";
    text += std::to_string(magnitude);
    if (fraction != 0) {
        text += '.';
        std::string digits = std::to_string(fraction % IntervalFractionUnit);
        // Zeros go in front of the digits to keep their place value: a fraction of 50000 becomes
        // ".050000". Unlike FractionDigits, this keeps the trailing zeros.
        text.append(static_cast<size_t>(IntervalFractionDigits) - digits.size(), '0');
        text += digits;
    }
    return csSuccess;
}

// A plain decimal text ("-12.5", digits with at most one point) as a single-field interval:
// a magnitude of 2^32 or more is csValueOutOfRange (4294967295 with the flag), fraction
// digits the kind cannot hold are csFractionTruncated.
TConvertStatus DecimalTextToInterval(std::string_view text, TSQLIntervalStruct& interval, int32_t kind,
                                     bool ignoreErrors) {
    // Without the flag the interval is left untouched; with it the caller gets a zero interval
    // that still carries the requested kind.
    if (kind < isYear || kind > isSecond) {
        if (ignoreErrors) {
            interval = ZeroInterval();
            interval.interval_type = static_cast<TSQLInterval>(kind);
        }
        return csInvalidDataMapping;
    }
    const bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+')) {
        text.remove_prefix(1);
    }
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fractionText = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    uint64_t magnitude = 0;
    bool tooLarge = false;
    // The characters are taken as digits without a check, so callers must pass plain decimal text,
    // with no exponent. Stopping as soon as the limit is passed keeps the 64-bit sum from
    // overflowing on long texts.
    for (const char c : whole) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > UINT32_MAX) {
            tooLarge = true;
            break;
        }
    }
    TConvertStatus status = csSuccess;
    uint32_t fraction = 0;
    bool cut = false;
    if (!fractionText.empty()) {
        if (kind == isSecond) {
            ReadFractionDigits(fractionText, fraction, cut);
        } else {
            // For kinds without a fraction only digits that matter count as lost: "12.0" days is
            // exact, "12.5" days gives 12 with csFractionTruncated.
            cut = fractionText.find_first_not_of('0') != std::string_view::npos;
        }
    }
    // An oversized number outranks a lost fraction. With the flag it is stored as 4294967295 with
    // the fraction set to 0.
    if (tooLarge) {
        status = csValueOutOfRange;
    } else if (cut) {
        status = csFractionTruncated;
    }
    if (status != csSuccess && !ignoreErrors) {
        return status;
    }
    interval = ZeroInterval();
    Slot(interval, NumberSlot(kind)) = tooLarge ? UINT32_MAX : static_cast<uint32_t>(magnitude);
    Slot(interval, 4) = tooLarge ? 0 : fraction;
    interval.interval_type = static_cast<TSQLInterval>(kind);
    // The sign is kept only when something other than zero was stored, so "-0.4" into DAY becomes
    // a plain zero.
    interval.interval_sign = negative && (magnitude != 0 || fraction != 0) ? 1 : 0;
    return status;
}

// The time of day an interval holds, in milliseconds; csInvalidDataMapping for the kinds
// without a time, csInvalidDateTimeValue for a negative interval or a part out of its range,
// csFractionTruncated when microseconds are dropped.
TConvertStatus IntervalToTime(const TSQLIntervalStruct& interval, int32_t kind, int32_t& msecs) {
    msecs = 0;
    const uint8_t fields = FieldsOf(kind);
    if (fields == 0 || IsYearMonth(fields) || fields == fDay) {
        return csInvalidDataMapping;
    }
    // A field the kind lacks reads as 0, whatever its slot holds. This matters because slots are
    // shared and may contain leftovers.
    const auto part = [&](uint8_t field) { return (fields & field) != 0 ? SlotValue(interval, SlotOf(field)) : 0u; };
    const uint32_t hour = part(fHour);
    const uint32_t minute = part(fMinute);
    const uint32_t second = part(fSecond);
    const uint32_t fraction = part(fFraction);
    const bool zero = hour == 0 && minute == 0 && second == 0 && fraction == 0;
    // The ranges are checked before the multiplication below, which then stays under 86400000. A
    // negative sign on a zero time is let through.
    if ((interval.interval_sign == 1 && !zero) || hour > 23 || minute > 59 || second > 59 ||
        fraction >= IntervalFractionUnit) {
        return csInvalidDateTimeValue;
    }
    constexpr uint32_t UnitsPerMilli = IntervalFractionUnit / 1000;
    // For 1:02:03 with fraction 250500 the seconds are (1*60+2)*60+3 = 3723, giving 3723250 ms;
    // the remaining 500 units are reported as csFractionTruncated.
    msecs = static_cast<int32_t>(((hour * 60 + minute) * 60 + second) * 1000 + fraction / UnitsPerMilli);
    return fraction % UnitsPerMilli != 0 ? csFractionTruncated : csSuccess;
}

// A (day number, milliseconds) time into an interval of the kind.
TConvertStatus TimeToInterval(TConvertInfo& ci, int64_t days, int64_t msecs, TConvertStatus status) {
    // The destination's scale carries the interval kind. The status passed in is combined with
    // later ones by std::max, so the result depends on the numeric order of the TConvertStatus
    // values.
    const int32_t kind = ci.DestScale;
    const uint8_t fields = FieldsOf(kind);
    if (fields == 0 || IsYearMonth(fields) || fields == fDay) {
        if (ci.IgnoreConvertErrors) {
            TSQLIntervalStruct zero = ZeroInterval();
            zero.interval_type = static_cast<TSQLInterval>(kind);
            Store(ci.Dest, zero);
        }
        return csInvalidDataMapping;
    }
    // Day 0 and day DateDelta both count as a time without a date. Any other day is a date part
    // that the interval can't take, hence csDataTruncated.
    if (days != 0 && days != DateDelta) {
        status = std::max(status, csDataTruncated);
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
    }
    // The hour is not reduced to a day here, so callers have to pass milliseconds within one day.
    const uint32_t hour = static_cast<uint32_t>(msecs / 3600000);
    const uint32_t minute = static_cast<uint32_t>(msecs / 60000 % 60);
    const uint32_t second = static_cast<uint32_t>(msecs / 1000 % 60);
    const uint32_t milli = static_cast<uint32_t>(msecs % 1000);
    // A part the kind has no field for would be lost: out of range.
    const bool lost = ((fields & fHour) == 0 && hour != 0) || ((fields & fMinute) == 0 && minute != 0) ||
                      ((fields & fSecond) == 0 && second != 0);
    // Parts are not folded into one another: 01:30:00 into MINUTE is not 90 minutes but out of
    // range, because hour 1 has no field. With errors ignored, 30 minutes are stored.
    if (lost) {
        status = std::max(status, csValueOutOfRange);
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
    }
    if ((fields & fFraction) == 0 && milli != 0) {
        status = std::max(status, csFractionTruncated);
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
    }
    TSQLIntervalStruct interval = ZeroInterval();
    const auto put = [&](uint8_t field, uint32_t value) {
        if ((fields & field) != 0) {
            Slot(interval, SlotOf(field)) = value;
        }
    };
    put(fHour, hour);
    put(fMinute, minute);
    put(fSecond, second);
    // Milliseconds are scaled up to fraction units: 250 ms becomes 250000.
    put(fFraction, milli * (IntervalFractionUnit / 1000));
    interval.interval_type = static_cast<TSQLInterval>(kind);
    Store(ci.Dest, interval);
    return status;
}

// Whether a source kind converts into a destination kind: both year-month or both
// day-time, sharing a field.
bool IsIntervalPair(int32_t sourceKind, int32_t destKind) {
    // Year-month and day-time kinds have no bit in common, so one shared bit is enough to prove
    // the same family. YEAR and MONTH share none and do not convert into each other.
    const uint8_t s = static_cast<uint8_t>(FieldsOf(sourceKind) & ~fFraction);
    const uint8_t d = static_cast<uint8_t>(FieldsOf(destKind) & ~fFraction);
    return s != 0 && d != 0 && sourceKind != destKind && (s & d) != 0;
}

// ---- the converters --------------------------------------------------------------------------------

TSQLIntervalStruct SourceInterval(const TConvertInfo& ci) { return Load<TSQLIntervalStruct>(ci.Source); }

// Copies the fields both kinds have and leaves the others at 0, without recalculating: 5:30 of
// HOUR TO MINUTE into MINUTE is 30 with csValueOutOfRange for the lost hour, not 330.
TConvertStatus ConvertInterval(TConvertInfo& ci) {
    const int32_t sourceKind = ci.SourceScale;
    const int32_t destKind = ci.DestScale;
    const TSQLIntervalStruct source = SourceInterval(ci);
    TSQLIntervalStruct dest = ZeroInterval();
    dest.interval_type = static_cast<TSQLInterval>(destKind);
    dest.interval_sign = source.interval_sign;
    if (!IsIntervalPair(sourceKind, destKind)) {
        if (ci.IgnoreConvertErrors) {
            Store(ci.Dest, dest);
        }
        return csInvalidDataMapping;
    }
    const uint8_t sourceFields = FieldsOf(sourceKind);
    const uint8_t destFields = FieldsOf(destKind);
    TConvertStatus status = csSuccess;
    // Steps through the bits from 1 to 64. The next shift gives 128, which still fits uint8_t and
    // ends the loop.
    for (uint8_t field = fYear; field <= fFraction; field = static_cast<uint8_t>(field << 1)) {
        if ((sourceFields & field) == 0) {
            continue;
        }
        const uint32_t value = SlotValue(source, SlotOf(field));
        if ((destFields & field) != 0) {
            Slot(dest, SlotOf(field)) = value;
        } else if (value != 0) {
            // A missing field counts as lost only when its value is not 0. A lost whole field and
            // a lost fraction get different codes, and std::max keeps the higher one.
            status = std::max(status, field == fFraction ? csFractionTruncated : csValueOutOfRange);
        }
    }
    if (status != csSuccess && !ci.IgnoreConvertErrors) {
        return status;
    }
    Store(ci.Dest, dest);
    return status;
}

// An interval into internal type D, the numeric structure or the bit.
template <uint16_t D>
TConvertStatus IntervalTo(TConvertInfo& ci) {
    // The source's scale is the interval kind. Each branch follows one pattern: without the flag a
    // failure returns before the destination is written, with it a fallback value is stored and
    // the status still reported.
    const TSQLIntervalStruct interval = SourceInterval(ci);
    const int32_t kind = ci.SourceScale;
    if constexpr (IsIntegerCode(D)) {
        const TIntervalNumber number = IntervalToInt64(interval, kind);
        if (number.Status != csSuccess && !ci.IgnoreConvertErrors) {
            return number.Status;
        }
        return std::max(number.Status, Int64Into(ci, D, number.Value));
    } else if constexpr (IsFloatCode(D) || D == dtBCD || D == dtFMTBCD || D == dtBoolean ||
                         D == dtODBCNumeric || D == dtODBCBit) {
        // These targets all go through the decimal text and not through IntervalToFloat, so the
        // decimal and numeric ones get their digits without binary rounding.
        std::string text;
        const TConvertStatus first = IntervalDecimalText(interval, kind, text);
        if (first != csSuccess && !ci.IgnoreConvertErrors) {
            return first;
        }
        TConvertStatus second = csSuccess;
        if constexpr (D == dtODBCNumeric) {
            second = NumberTextIntoNumeric(ci, text);
        } else if constexpr (D == dtODBCBit) {
            // Any non-zero value counts as true, a fraction alone included: half a second gives
            // "0.500000", which is not "0".
            Store<uint8_t>(ci.Dest, text != "0" ? 1 : 0);
        } else if constexpr (D == dtBoolean) {
            PutBoolean(ci.Dest, text != "0");
        } else {
            second = DecimalTextInto(ci, D, text);
        }
        return std::max(first, second);
    } else if constexpr (D == dtTime || D == dtDateTime) {
        int32_t msecs = 0;
        const TConvertStatus status = IntervalToTime(interval, kind, msecs);
        if (status == csInvalidDataMapping || status == csInvalidDateTimeValue) {
            msecs = 0;
        }
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            if constexpr (D == dtTime) {
                Store<int32_t>(ci.Dest, msecs);
            } else {
                // A date-time is a count of milliseconds as a double; the time of day is placed on
                // day DateDelta, the day TimeToInterval accepts as having no date.
                Store<double>(ci.Dest, static_cast<double>(DateDelta * MSecsPerDay + msecs));
            }
        }
        return status;
    } else if constexpr (IsTextCode(D)) {
        const TIntervalText text = IntervalToText(interval, kind, ci.DestLen);
        if (text.Status != csSuccess && !ci.IgnoreConvertErrors) {
            return text.Status;
        }
        return std::max(text.Status, DeliverTextTo(ci, D, text.Text));
    } else {
        static_assert(IsByteCode(D));
        return StructToBytes(ci, D, ci.Source, static_cast<int32_t>(sizeof(TSQLIntervalStruct)));
    }
}

// An unsigned 64-bit number as an interval: beyond the signed range out of range.
TConvertStatus UInt64ToInterval(TConvertInfo& ci, uint64_t value) {
    TSQLIntervalStruct interval;
    // The cast to int64_t further down would turn such numbers negative. With errors ignored
    // INT64_MAX stands in for them, and Int64ToInterval then stores 4294967295.
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        if (ci.IgnoreConvertErrors) {
            Int64ToInterval(INT64_MAX, interval, ci.DestScale, true);
            Store(ci.Dest, interval);
        }
        return csValueOutOfRange;
    }
    const TConvertStatus status = Int64ToInterval(static_cast<int64_t>(value), interval, ci.DestScale,
                                                  ci.IgnoreConvertErrors);
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, interval);
    }
    return status;
}

// A number's exact decimal text into the interval destination.
TConvertStatus NumberTextToInterval(TConvertInfo& ci, std::string_view text, TConvertStatus first) {
    // Takes the status of the step that made the text, so a failure there stops the conversion
    // before the interval is built.
    if (first != csSuccess && !ci.IgnoreConvertErrors) {
        return first;
    }
    TSQLIntervalStruct interval;
    const TConvertStatus status = DecimalTextToInterval(text, interval, ci.DestScale, ci.IgnoreConvertErrors);
    // The local interval starts uninitialized and is filled on success or when errors are ignored,
    // which is exactly when it may be stored.
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, interval);
    }
    return std::max(first, status);
}

// Internal type S, the numeric structure or the bit into an interval.
template <uint16_t S>
TConvertStatus IntervalFrom(TConvertInfo& ci) {
    // Mirror of IntervalTo: here the destination's scale names the interval kind. Unsigned 64-bit
    // values have their own branch because they may not fit the int64_t used for the other
    // integers.
    if constexpr (S == dtUInt64) {
        return UInt64ToInterval(ci, Load<uint64_t>(ci.Source));
    } else if constexpr (IsIntegerCode(S) || S == dtBoolean || S == dtODBCBit) {
        int64_t value = 0;
        if constexpr (S == dtInt8) { value = Load<int8_t>(ci.Source); }
        else if constexpr (S == dtUInt8 || S == dtODBCBit) { value = Load<uint8_t>(ci.Source); }
        else if constexpr (S == dtInt16) { value = Load<int16_t>(ci.Source); }
        else if constexpr (S == dtUInt16) { value = Load<uint16_t>(ci.Source); }
        else if constexpr (S == dtInt32) { value = Load<int32_t>(ci.Source); }
        else if constexpr (S == dtUInt32) { value = Load<uint32_t>(ci.Source); }
        else if constexpr (S == dtInt64) { value = Load<int64_t>(ci.Source); }
        else { value = Load<int16_t>(ci.Source) != 0 ? 1 : 0; }  // a true boolean reads as 1
        TSQLIntervalStruct interval;
        const TConvertStatus status = Int64ToInterval(value, interval, ci.DestScale, ci.IgnoreConvertErrors);
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, interval);
        }
        return status;
    } else if constexpr (IsFloatCode(S)) {
        const long double value = S == dtSingle ? Load<float>(ci.Source) : S == dtExtended ? LoadExtended(ci.Source)
                                                                                            : Load<double>(ci.Source);
        // Written as a negated "less than" so that NaN takes this path as well. The text passed on
        // is 2^32, the first magnitude DecimalTextToInterval refuses, so it produces the
        // csValueOutOfRange handling.
        if (!(std::fabs(value) < 4294967296.0L)) {
            return NumberTextToInterval(ci, "4294967296", csSuccess);
        }
        // Digits suited to the precision of each source type, so that a single holding 0.1 is not
        // read with the noise of its binary form.
        const int digits = S == dtSingle ? 7 : S == dtExtended ? 18 : 15;
        std::string text = FloatToText(value, digits, true, '.');
        // DecimalTextToInterval understands only digits and one point, so the float's text is
        // taken through TDecimalDigits instead of being handed over as FloatToText wrote it.
        TDecimalDigits decimal;
        DecimalFromText(text, '.', decimal);
        return NumberTextToInterval(ci, DecimalToText(decimal, '.'), csSuccess);
    } else if constexpr (S == dtBCD) {
        return NumberTextToInterval(ci, CurrencyToText(Load<int64_t>(ci.Source), '.'), csSuccess);
    } else if constexpr (S == dtFMTBCD) {
        return NumberTextToInterval(ci, DecimalToText(UnpackBcd(Load<TBcd>(ci.Source)), '.'), csSuccess);
    } else if constexpr (S == dtODBCNumeric) {
        return NumberTextToInterval(ci, NumericToText(Load<TSQLNumericStruct>(ci.Source)), csSuccess);
    } else if constexpr (S == dtTime) {
        const int32_t msecs = Load<int32_t>(ci.Source);
        if (msecs < 0 || msecs >= MSecsPerDay) {
            if (!ci.IgnoreConvertErrors) {
                return csInvalidDateTimeValue;
            }
            // With errors ignored an impossible time becomes midnight, while the passed status
            // still reports the bad value.
            return TimeToInterval(ci, DateDelta, 0, csInvalidDateTimeValue);
        }
        return TimeToInterval(ci, DateDelta, msecs, csSuccess);
    } else if constexpr (S == dtDateTime) {
        const double value = Load<double>(ci.Source);
        int64_t days = -1;
        int64_t msecs = -1;
        // Casting NaN, infinity or a number beyond the int64_t range is undefined, so these skip
        // the cast and keep the -1 markers that the test below catches.
        if (std::isfinite(value) && std::fabs(value) < 9.0e18) {
            const auto whole = static_cast<int64_t>(value);
            days = whole / MSecsPerDay;
            msecs = whole % MSecsPerDay;
        }
        // Both parts are tested because division truncates toward zero: -1 ms gives day 0 and -1
        // ms, whereas exactly one day below zero gives day -1 and 0 ms.
        if (days < 0 || msecs < 0) {
            if (!ci.IgnoreConvertErrors) {
                return csInvalidDateTimeValue;
            }
            return TimeToInterval(ci, DateDelta, 0, csInvalidDateTimeValue);
        }
        return TimeToInterval(ci, days, msecs, csSuccess);
    } else if constexpr (IsTextCode(S)) {
        TSQLIntervalStruct interval;
        const TConvertStatus status = TextToInterval(SourceTextOf(ci, S), interval, ci.DestScale);
        // TextToInterval clears the interval first, so with errors ignored a bad literal stores an
        // all-zero structure, its type included.
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, interval);
        }
        return status;
    } else {
        static_assert(IsByteCode(S));
        return BytesIntoStruct(ci, S, ZeroInterval());
    }
}

constexpr bool IsIntervalPeer(uint16_t t) {
    return IsIntegerCode(t) || IsFloatCode(t) || t == dtBCD || t == dtFMTBCD || t == dtBoolean || t == dtTime ||
           t == dtDateTime || IsTextCode(t) || IsByteCode(t);
}

struct TIntervalToFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        // The test keeps IntervalTo from being instantiated for types it has no branch for; those
        // would fail its static_assert. dtCurrency gets no converter even if IsIntervalPeer
        // accepts it.
        if constexpr (IsIntervalPeer(D) && D != dtCurrency) {
            return &IntervalTo<D>;
        } else {
            return nullptr;
        }
    }
};

struct TIntervalFromFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        // D is the type on the other side of the interval in both families. Here that is the
        // source, which is why it becomes the S of IntervalFrom.
        if constexpr (IsIntervalPeer(D) && D != dtCurrency) {
            return &IntervalFrom<D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

namespace odbc_convert {

// At least one of the two codes must be an interval; if neither is, the destination is treated as
// one. A null result means the pair has no converter, but a non-null one can still refuse at run
// time: YEAR into a time is found here and then returns csInvalidDataMapping.
TConvertProcedure FindIntervalConverter(uint16_t sourceType, uint16_t destType) {
    const bool sourceIsInterval = IsODBCIntervalCode(sourceType);
    const bool destIsInterval = IsODBCIntervalCode(destType);
    if (sourceIsInterval && destIsInterval) {
        // Any two different interval types get the same converter; pairs without a common field
        // are turned away inside it by IsIntervalPair.
        return sourceType != destType ? &ConvertInterval : nullptr;
    }
    const uint16_t interval = sourceIsInterval ? sourceType : destType;
    const uint16_t other = sourceIsInterval ? destType : sourceType;
    const bool singleField = IsODBCSingleFieldIntervalCode(interval);
    // Both codes share the converters for the numeric structure. They and the bit are answered
    // before the bound check below, and only for single-field intervals.
    if (other == dtODBCNumeric || other == dtODBCDecimal) {
        return !singleField ? nullptr : sourceIsInterval ? &IntervalTo<dtODBCNumeric> : &IntervalFrom<dtODBCNumeric>;
    }
    if (other == dtODBCBit) {
        return !singleField ? nullptr : sourceIsInterval ? &IntervalTo<dtODBCBit> : &IntervalFrom<dtODBCBit>;
    }
    // The code is used as an index into the converter rows further down, so it has to be bounded
    // first.
    if (other >= ConverterCodeSpace) {
        return nullptr;
    }
    // Two-field kinds pair only with times, texts and bytes.
    if (!singleField && !(other == dtTime || other == dtDateTime || IsTextCode(other) || IsByteCode(other))) {
        return nullptr;
    }
    // Both rows are indexed by the non-interval type; the direction only decides which family is
    // used.
    return sourceIsInterval ? ConverterRow<TIntervalToFamily, 0>[other] : ConverterRow<TIntervalFromFamily, 0>[other];
}

}  // namespace odbc_convert

}  // namespace halvik
