/*
 * Rewrites ODBC escape sequences as SQL text that Adaptive Server Enterprise understands.
 * FormatFunction looks the function name up in a table without regard to case, then either swaps
 * the name and keeps the argument text or parses the arguments and builds a new expression.
 * CONVERT goes on to FormatConvert, which finds the server type in a second table, and the date
 * and time literals have three small methods of their own. The methods are const and work only on
 * their arguments, local values and constant tables. Nothing here reports an error: an unknown
 * name or an unexpected number of arguments still yields text, which the server then judges.
 */
#include "odbc/ODBC_ASEMacros.h"

#include <array>
#include <vector>

namespace halvik {

namespace {

using namespace std::string_view_literals;

// A new function needs an enumerator here, a row in AseFunctions and a case in FormatFunction. Two
// names may share an enumerator, as CURDATE and CURRENT_DATE do.
enum class TAseFunction : uint8_t {
    afDatabase, afIfNull, afUser, afBitLength, afConcat, afInsert, afLCase, afLength, afLocate,
    afPosition, afRepeat, afReplace, afUCase, afAtan2, afDegrees, afMod, afRadians, afTruncate,
    afCurrentDate, afCurrentTime, afCurrentTimestamp, afDayName, afDayOfMonth, afDayOfWeek,
    afDayOfYear, afExtract, afHour, afMinute, afMonthName, afNow, afQuarter, afTimestampDiff,
    afSecond, afWeek, afConvert,
};

struct TAseFunctionName {
    std::string_view Name;
    TAseFunction Function;
};

// Names must be in upper case, because the lookup compares them exactly with an upper-cased name.
// The stated size must match the rows: a spare row would be zero-filled, with an empty name and
// the first enumerator, and an empty function name would then match it.
constexpr std::array<TAseFunctionName, 37> AseFunctions = {{
    {"DATABASE", TAseFunction::afDatabase},
    {"IFNULL", TAseFunction::afIfNull},
    {"USER", TAseFunction::afUser},
    {"BIT_LENGTH", TAseFunction::afBitLength},
    {"CONCAT", TAseFunction::afConcat},
    {"INSERT", TAseFunction::afInsert},
    {"LCASE", TAseFunction::afLCase},
    {"LENGTH", TAseFunction::afLength},
    {"LOCATE", TAseFunction::afLocate},
    {"POSITION", TAseFunction::afPosition},
    {"REPEAT", TAseFunction::afRepeat},
    {"REPLACE", TAseFunction::afReplace},
    {"UCASE", TAseFunction::afUCase},
    {"ATAN2", TAseFunction::afAtan2},
    {"DEGREES", TAseFunction::afDegrees},
    {"MOD", TAseFunction::afMod},
    {"RADIANS", TAseFunction::afRadians},
    {"TRUNCATE", TAseFunction::afTruncate},
    {"CURRENT_DATE", TAseFunction::afCurrentDate},
    {"CURDATE", TAseFunction::afCurrentDate},
    {"CURRENT_TIME", TAseFunction::afCurrentTime},
    {"CURTIME", TAseFunction::afCurrentTime},
    {"CURRENT_TIMESTAMP", TAseFunction::afCurrentTimestamp},
    {"DAYNAME", TAseFunction::afDayName},
    {"DAYOFMONTH", TAseFunction::afDayOfMonth},
    {"DAYOFWEEK", TAseFunction::afDayOfWeek},
    {"DAYOFYEAR", TAseFunction::afDayOfYear},
    {"EXTRACT", TAseFunction::afExtract},
    {"HOUR", TAseFunction::afHour},
    {"MINUTE", TAseFunction::afMinute},
    {"MONTHNAME", TAseFunction::afMonthName},
    {"NOW", TAseFunction::afNow},
    {"QUARTER", TAseFunction::afQuarter},
    {"TIMESTAMPDIFF", TAseFunction::afTimestampDiff},
    {"SECOND", TAseFunction::afSecond},
    {"WEEK", TAseFunction::afWeek},
    {"CONVERT", TAseFunction::afConvert},
}};

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// process locale.
std::string Upper(std::string_view text) {
    std::string result(text);
    for (char& ch : result) {
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    return result;
}

// An argument as an operand: in parentheses, so that "a+1" stays one value next to an operator.
std::string Operand(std::string_view arg) { return "(" + std::string(arg) + ")"; }

// The pieces may be views of temporary strings such as Operand(a[0]), which live until the end of
// the calling statement. They are copied into the result here; keeping the views any longer would
// leave them dangling.
std::string Concat(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) {
        text += piece;
    }
    return text;
}

struct TConvertPrefix {
    int16_t Code;
    std::string_view Type;  // the ASE type without suffix
    bool TakesSuffix;       // a length or precision in parentheses is kept
};

// Keyed by the ODBC SQL type codes. The date and time types have two rows each, since ODBC 2 and
// ODBC 3 number them differently: 9 and 91 both give date. Types that do not take a suffix lose
// it, so a length given for an int is dropped.
constexpr std::array<TConvertPrefix, 25> ConvertPrefixes = {{
    {1, "char", true},
    {2, "numeric(18,4)", true},
    {3, "decimal(18,4)", true},
    {4, "int", false},
    {5, "smallint", false},
    {6, "float", false},
    {7, "real", false},
    {8, "double precision", false},
    {9, "date", false},
    {91, "date", false},
    {10, "time", false},
    {92, "time", false},
    {11, "bigdatetime", false},
    {93, "bigdatetime", false},
    {12, "varchar", true},
    {-1, "text", false},
    {-2, "binary", true},
    {-3, "varbinary", true},
    {-4, "image", false},
    {-5, "bigint", false},
    {-6, "tinyint", false},
    {-7, "bit", false},
    {-8, "unichar", true},
    {-9, "univarchar", true},
    {-10, "unitext", false},
}};

}  // namespace

// argText still has its parentheses, so renaming is plain joining: "ifnull" with "(a,0)" becomes
// "ISNULL(a,0)".
std::string TODBCASEMacros::FormatFunction(std::string_view name, std::string_view argText) const {
    const std::string upper = Upper(name);
    const TAseFunctionName* found = nullptr;
    for (const TAseFunctionName& entry : AseFunctions) {
        if (entry.Name == upper) {
            found = &entry;
            break;
        }
    }
    // The name goes out in the caller's spelling, not the upper-cased one, so functions the server
    // knows itself pass through unchanged.
    if (found == nullptr) {
        return std::string(name) + std::string(argText);
    }
    // Parsing waits until a case calls this, so cases that only rename never split their
    // arguments.
    const auto args = [&] { return ParseArgumentList(argText); };
    // Puts the date part in front of the single argument: HOUR(ts) becomes "datepart(hour, ts)".
    // With any other number of arguments, only the function name is replaced.
    const auto datePart = [&](std::string_view function, std::string_view part) {
        const std::vector<std::string> a = args();
        if (a.size() != 1) {
            return std::string(function) + std::string(argText);
        }
        return Concat({function, "("sv, part, ", "sv, a[0], ")"sv});
    };
    switch (found->Function) {
        case TAseFunction::afDatabase:
            return "db_name()";
        case TAseFunction::afIfNull:
            return "ISNULL" + std::string(argText);
        case TAseFunction::afUser:
            return "user";
        case TAseFunction::afBitLength:
            return Concat({"(datalength"sv, argText, "*8)"sv});
        case TAseFunction::afConcat: {
            const std::vector<std::string> a = args();
            if (a.size() != 2) {
                return "CONCAT" + std::string(argText);
            }
            // The outer parentheses keep the result one value inside a larger expression:
            // CONCAT(a,b) becomes "((a)||(b))".
            return Concat({"("sv, Operand(a[0]), "||"sv, Operand(a[1]), ")"sv});
        }
        case TAseFunction::afInsert: {
            const std::vector<std::string> a = args();
            if (a.size() != 4) {
                return "substring" + std::string(argText);
            }
            const std::string s = Operand(a[0]);
            const std::string start = Operand(a[1]);
            // Joins the text before start, the new text and the text after the removed part.
            // INSERT('abcdef',2,3,'X') takes 1 character from position 1, adds 'X' and goes on at
            // position 2+3=5, giving 'aXef'. The last length, len of the whole string, is more
            // than is left, and substring stops at the end.
            return Concat({"(substring("sv, s, ",1,"sv, start, "-1)||"sv, Operand(a[3]), "||substring("sv, s, ","sv,
                           start, "+"sv, Operand(a[2]), ",len("sv, s, ")))"sv});
        }
        case TAseFunction::afLCase:
            return "lower" + std::string(argText);
        case TAseFunction::afLength:
            // ODBC's LENGTH does not count trailing blanks, hence the rtrim: 'ab' followed by two
            // blanks counts 2.
            return Concat({"len(rtrim"sv, argText, ")"sv});
        case TAseFunction::afLocate:
            return "charindex" + std::string(argText);
        case TAseFunction::afPosition: {
            const std::vector<std::string> a = args();
            // The standard form has the word IN and no comma, so it arrives as one argument:
            // POSITION('b' IN s) splits into two parts and becomes a charindex call with 'b'
            // first.
            if (a.size() == 1) {
                const std::vector<std::string> parts = SplitAtKeyword(a[0], "IN");
                if (parts.size() == 2) {
                    return Concat({"charindex("sv, parts[0], ","sv, parts[1], ")"sv});
                }
            }
            return "charindex" + std::string(argText);
        }
        case TAseFunction::afRepeat:
            return "replicate" + std::string(argText);
        case TAseFunction::afReplace:
            return "str_replace" + std::string(argText);
        case TAseFunction::afUCase:
            return "upper" + std::string(argText);
        case TAseFunction::afAtan2:
            return "atn2" + std::string(argText);
        case TAseFunction::afDegrees: {
            const std::vector<std::string> a = args();
            if (a.size() != 1) {
                return "DEGREES" + std::string(argText);
            }
            // ACOS(-1) is pi and a floating-point value, so the division is not an integer one
            // even for an integer argument.
            return Concat({"("sv, Operand(a[0]), "*180/ACOS(-1))"sv});
        }
        case TAseFunction::afMod: {
            const std::vector<std::string> a = args();
            if (a.size() != 2) {
                return "MOD" + std::string(argText);
            }
            return Concat({"("sv, Operand(a[0]), "%"sv, Operand(a[1]), ")"sv});
        }
        case TAseFunction::afRadians: {
            const std::vector<std::string> a = args();
            if (a.size() != 1) {
                return "RADIANS" + std::string(argText);
            }
            // Multiplies by pi before dividing. Starting with 90/180 would be integer division and
            // give 0 for an integer argument.
            return Concat({"("sv, Operand(a[0]), "*ACOS(-1)/180)"sv});
        }
        case TAseFunction::afTruncate: {
            const std::vector<std::string> a = args();
            if (a.size() == 2) {
                return Concat({"cast("sv, a[0], " as numeric(18,"sv, a[1], "))"sv});
            }
            if (a.size() == 1) {
                return Concat({"cast("sv, a[0], " as numeric(18,0))"sv});
            }
            return "TRUNCATE" + std::string(argText);
        }
        // This and the next two cases drop the argument text, so a precision such as the 3 in
        // CURRENT_TIME(3) has no effect.
        case TAseFunction::afCurrentDate:
            return "current_date()";
        case TAseFunction::afCurrentTime:
            return "current_time()";
        case TAseFunction::afCurrentTimestamp:
            return "current_bigdatetime()";
        // datename returns the name as text, while datepart, used for DAYOFWEEK, returns a number.
        case TAseFunction::afDayName:
            return datePart("datename", "weekday");
        case TAseFunction::afDayOfMonth:
            return datePart("datepart", "day");
        case TAseFunction::afDayOfWeek:
            return datePart("datepart", "weekday");
        case TAseFunction::afDayOfYear:
            return datePart("datepart", "dayofyear");
        case TAseFunction::afExtract: {
            const std::vector<std::string> a = args();
            if (a.size() == 1) {
                // As with POSITION, a keyword separates the two parts: EXTRACT(YEAR FROM d)
                // becomes "datepart(YEAR,d)".
                const std::vector<std::string> parts = SplitAtKeyword(a[0], "FROM");
                if (parts.size() == 2) {
                    return Concat({"datepart("sv, parts[0], ","sv, parts[1], ")"sv});
                }
            }
            return "datepart" + std::string(argText);
        }
        case TAseFunction::afHour:
            return datePart("datepart", "hour");
        case TAseFunction::afMinute:
            return datePart("datepart", "minute");
        case TAseFunction::afMonthName:
            return datePart("datename", "month");
        case TAseFunction::afNow:
            return "getdate()";
        case TAseFunction::afQuarter:
            return datePart("datepart", "quarter");
        case TAseFunction::afTimestampDiff: {
            const std::vector<std::string> a = args();
            if (a.size() != 3) {
                return "datepart" + std::string(argText);
            }
            // Upper-casing comes first so that the prefix test also catches lower case:
            // "sql_tsi_day" becomes "SQL_TSI_DAY", loses its 8-character prefix and leaves "DAY".
            // An interval without the prefix is used as it is.
            std::string interval = Upper(TrimEscapeText(a[0]));
            if (interval.starts_with("SQL_TSI_")) {
                interval.erase(0, 8);
            }
            return Concat({"datediff("sv, interval, ","sv, a[1], ","sv, a[2], ")"sv});
        }
        case TAseFunction::afSecond:
            return datePart("datepart", "second");
        case TAseFunction::afWeek:
            return datePart("datepart", "week");
        case TAseFunction::afConvert: {
            const std::vector<std::string> a = args();
            // ODBC puts the value first and the type second; arguments after those two are
            // ignored.
            if (a.size() >= 2) {
                return FormatConvert(a[0], a[1]);
            }
            return FormatConvert(a.size() == 1 ? std::string_view(a[0]) : "NULL"sv, "UNKNOWN");
        }
    }
    // Each case above returns, so this is reached only if an enumerator gets no case. Leaving out
    // a default lets compilers warn about that.
    return std::string(name) + std::string(argText);
}

// Builds the text up to and including the comma, then adds the value and the closing parenthesis,
// so each branch must leave exactly one parenthesis open.
std::string TODBCASEMacros::FormatConvert(std::string_view value, std::string_view typeName) const {
    std::string suffix;
    const int16_t code = LookupConvertType(typeName, suffix);
    std::string prefix;
    if (code == -11) {
        // A GUID's text is 36 characters; ASE's unsized varchar holds 30 and would cut it.
        prefix = "convert(varchar(36),";
    } else {
        for (const TConvertPrefix& entry : ConvertPrefixes) {
            if (entry.Code != code) {
                continue;
            }
            if (entry.TakesSuffix && !suffix.empty()) {
                // numeric and decimal take their own precision instead of the default (18,4).
                const std::string_view base = entry.Type.substr(0, entry.Type.find('('));
                // The suffix brings its own parentheses: code 2 with "(10,2)" gives
                // "convert(numeric(10,2),", while without a suffix the row's "numeric(18,4)" is
                // used whole.
                prefix = Concat({"convert("sv, base, suffix, ","sv});
            } else {
                prefix = Concat({"convert("sv, entry.Type, ","sv});
            }
            break;
        }
        // A matching row always fills the prefix, so an empty one means the code has no row. The
        // type name is then passed on as written, which lets the server's own type names through.
        if (prefix.empty()) {
            prefix = Concat({"convert("sv, typeName, ","sv});
        }
    }
    return prefix + std::string(value) + ")";
}

// The literal's body becomes the value of an explicit conversion: a body of '2024-01-31', quotes
// included, gives "CONVERT(DATE,'2024-01-31')".
std::string TODBCASEMacros::ExpandDate(TEscapeReader& reader) const {
    return "CONVERT(DATE," + ReadEscapeBody(reader, false) + ")";
}

std::string TODBCASEMacros::ExpandTime(TEscapeReader& reader) const {
    return "CONVERT(TIME," + ReadEscapeBody(reader, false) + ")";
}

// BIGDATETIME keeps microseconds, which the server's plain datetime would round away. It is also
// the type that ConvertPrefixes gives for timestamps.
std::string TODBCASEMacros::ExpandTimestamp(TEscapeReader& reader) const {
    return "CONVERT(BIGDATETIME," + ReadEscapeBody(reader, false) + ")";
}

}  // namespace halvik
