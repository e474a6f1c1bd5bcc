/*
 * Rewrites the ODBC escape sequences in a SQL statement, the parts in braces such as {fn ...}, {d
 * ...} or {call ...}. TranslateStatement scans the text once: a procedure call is taken apart into
 * its name and arguments, and other escapes are expanded by keyword, inner ones before the outer
 * one is finished. The methods share one TEscapeReader, whose current token tells a caller where
 * the callee stopped. An empty expansion means the escape was not translated. Malformed input and
 * too deep nesting raise SQLSTATE 42000.
 */
#include "odbc/ODBC_Macros.h"

#include <array>
#include <memory>
#include <utility>

#include "odbc/ODBC_Errors.h"

namespace halvik {

namespace {

using namespace std::string_view_literals;

// The symbol code of "?" in the SQL symbol list.
constexpr int32_t lxQuestion = 21;

// Marked noreturn so that a check can end in this call, with the code after it relying on the
// condition that was tested.
[[noreturn]] void RaiseSyntax(std::string message) {
    throw EODBCStateError(TSQLState::ss42000, std::move(message));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through unharmed.
char AsciiUpper(char ch) noexcept {
    return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
}

std::string UpperMacro(std::string_view text) {
    std::string result(text);
    for (char& ch : result) {
        ch = AsciiUpper(ch);
    }
    return result;
}

// The cast matters where char is signed: a byte of 128 or more would be negative and fail the last
// test. Counting those bytes as letters lets a word begin with a non-ASCII character.
bool IsWordStart(char ch) noexcept {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 128;
}

// Leaves one nesting level when a scope ends, also by an exception.
class TDepthGuard {
public:
    // When Enter raises, the guard was never fully constructed and its destructor does not run;
    // Enter therefore takes back its own increment before it raises.
    explicit TDepthGuard(TEscapeReader& reader) : FReader(reader) { FReader.Enter(); }
    ~TDepthGuard() { FReader.Leave(); }
    // A copied guard would leave the level twice for a single Enter.
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

private:
    TEscapeReader& FReader;
};

// Names are stored in upper case, because LookupConvertType raises its input to upper case and
// then compares exactly.
struct TConvertTarget {
    std::string_view Name;
    int16_t Code;
};

// The codes are the ODBC type codes, with older and newer date and time names side by side:
// SQL_DATE is 9, SQL_TYPE_DATE is 91. No entry has the code 0, which is left to mean an unknown
// name.
constexpr std::array<TConvertTarget, 39> ConvertTargets = {{
    {"SQL_BIT", -7},
    {"SQL_TINYINT", -6},
    {"SQL_SMALLINT", 5},
    {"SQL_INTEGER", 4},
    {"SQL_BIGINT", -5},
    {"SQL_REAL", 7},
    {"SQL_FLOAT", 6},
    {"SQL_DOUBLE", 8},
    {"SQL_DECIMAL", 3},
    {"SQL_NUMERIC", 2},
    {"SQL_CHAR", 1},
    {"SQL_VARCHAR", 12},
    {"SQL_LONGVARCHAR", -1},
    {"SQL_WCHAR", -8},
    {"SQL_WVARCHAR", -9},
    {"SQL_WLONGVARCHAR", -10},
    {"SQL_BINARY", -2},
    {"SQL_VARBINARY", -3},
    {"SQL_LONGVARBINARY", -4},
    {"SQL_DATE", 9},
    {"SQL_TYPE_DATE", 91},
    {"SQL_TIME", 10},
    {"SQL_TYPE_TIME", 92},
    {"SQL_TIMESTAMP", 11},
    {"SQL_TYPE_TIMESTAMP", 93},
    {"SQL_INTERVAL_YEAR", 101},
    {"SQL_INTERVAL_MONTH", 102},
    {"SQL_INTERVAL_DAY", 103},
    {"SQL_INTERVAL_HOUR", 104},
    {"SQL_INTERVAL_MINUTE", 105},
    {"SQL_INTERVAL_SECOND", 106},
    {"SQL_INTERVAL_YEAR_TO_MONTH", 107},
    {"SQL_INTERVAL_DAY_TO_HOUR", 108},
    {"SQL_INTERVAL_DAY_TO_MINUTE", 109},
    {"SQL_INTERVAL_DAY_TO_SECOND", 110},
    {"SQL_INTERVAL_HOUR_TO_MINUTE", 111},
    {"SQL_INTERVAL_HOUR_TO_SECOND", 112},
    {"SQL_INTERVAL_MINUTE_TO_SECOND", 113},
    {"SQL_GUID", -11},
}};

}  // namespace

// Removes spaces and control characters, such as tabs and line ends, from both ends. Without the
// cast, non-ASCII bytes would be negative where char is signed and would be cut off too. The
// result is a view into the argument and is valid only as long as that text.
std::string_view TrimEscapeText(std::string_view text) noexcept {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// TEscapeReader

TEscapeReader::TEscapeReader(TSQLParser& parser) : FParser(parser) {
    // Blanks and comments have to come back as tokens, because the output is put together from
    // token texts; skipped ones would be lost from the statement.
    FParser.SkipBlanks = false;
    FParser.SkipComments = false;
}

int32_t TEscapeReader::Next() {
    FCode = FParser.GetNextCode();
    // With blanks returned, the scanned span is exactly the token.
    const auto start = static_cast<size_t>(FParser.PrevPos());
    const auto end = static_cast<size_t>(FParser.CurrPos());
    FStart = start;
    // An end before the start becomes an empty token. Unsigned subtraction would otherwise wrap
    // round, and the token would take in the rest of the text.
    FEnd = end < start ? start : end;
    FText = std::string_view(FParser.Text()).substr(FStart, FEnd - FStart);
    return FCode;
}

// The end of the text also stops the loop, so callers have to expect it as the token returned.
int32_t TEscapeReader::NextNonBlank() {
    while (Next() == lkBlank) {
    }
    return FCode;
}

// Moves only the parser. Code, Text and the token positions still describe the token that was put
// back until Next is called again.
void TEscapeReader::Back() noexcept { FParser.Back(); }

// A keyword has a positive code of its own and is a word just like an identifier. Symbols can have
// positive codes too, as "?" does, so the first character decides; it also keeps out quoted
// identifiers.
bool TEscapeReader::IsWord() const noexcept {
    return !FText.empty() && IsWordStart(FText.front()) && (FCode == lkIdent || FCode > 0);
}

std::string TEscapeReader::UpperText() const { return UpperMacro(FText); }

// Exactly MaxEscapeDepth levels are accepted and the next one raises. Escapes and parentheses are
// read by recursion, so this limit also bounds the use of the stack.
void TEscapeReader::Enter() {
    if (++FDepth > MaxEscapeDepth) {
        --FDepth;
        RaiseSyntax("Escape sequences or parentheses nested more than " + std::to_string(MaxEscapeDepth) +
                    " levels deep");
    }
}

// ---------------------------------------------------------------------------------------------
// TODBCCallEscape

std::string TODBCCallEscape::CommandText() const {
    // Writes the call in one uniform form. With a return value, the name "p" and the arguments "1"
    // and "?" it gives "{?=call p(1,?)}"; without arguments the parentheses are left out, so
    // "{call p()}" comes back as "{call p}".
    std::string text = HasReturnValue ? "{?=call " : "{call ";
    text += Name;
    if (!Arguments.empty()) {
        text += '(';
        for (size_t i = 0; i < Arguments.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            text += Arguments[i];
        }
        text += ')';
    }
    text += '}';
    return text;
}

// ---------------------------------------------------------------------------------------------
// TODBCMacros

TODBCMacros::TODBCMacros(TSQLParserClass parserClass) : FParserClass(parserClass) {}

// Statements, argument lists and texts split at a keyword all get their parser here, so they are
// scanned with the same settings.
std::unique_ptr<TSQLParser> TODBCMacros::MakeParser(std::string_view text) const {
    std::unique_ptr<TSQLParser> parser = FParserClass(text);
    parser->KeepStringQuotes = true;
    parser->UpperKeywords = false;
    return parser;
}

TEscapeTranslation TODBCMacros::TranslateStatement(std::string_view sql) const {
    TEscapeTranslation result;
    // Saves the scan for the common statement without escapes. A brace inside a string literal
    // also gets past this test; the parser then decides whether it is a token of its own.
    if (sql.find('{') == std::string_view::npos) {
        result.Text = sql;
        return result;
    }
    // Declared before the reader that works on it, so it is destroyed after the reader.
    const std::unique_ptr<TSQLParser> parser = MakeParser(sql);
    TEscapeReader reader(*parser);
    bool otherText = false;  // anything but blanks outside a call escape
    while (reader.Next() != lkEnd) {
        if (!reader.IsOpenBrace()) {
            result.Text += reader.Text();
            otherText = otherText || reader.Code() != lkBlank;
            continue;
        }
        // Noted before looking ahead, since an unknown escape is copied from the source text
        // starting at its brace.
        const size_t braceStart = reader.TokenStart();
        reader.NextNonBlank();
        const bool isCall = (reader.Code() == lxQuestion || reader.Text() == "?") ||
                            (reader.IsWord() && reader.UpperText() == "CALL");
        // Gives the token back, because both ParseCallEscape and ExpandEscape read the first token
        // after the brace themselves.
        reader.Back();
        if (isCall) {
            if (result.Call) {
                RaiseSyntax("A statement holds more than one procedure-call escape");
            }
            result.Call = ParseCallEscape(reader);
            continue;
        }
        otherText = true;
        std::string expansion = ExpandEscape(reader);
        if (expansion.empty()) {
            // An escape this driver does not know stays as written.
            result.Text += sql.substr(braceStart, reader.TokenEnd() - braceStart);
        } else {
            result.Text += expansion;
        }
    }
    // Can be judged only after the scan, as other text may stand before or after the call. Blanks
    // around the call are dropped, since the rebuilt call replaces the whole text.
    if (result.Call) {
        if (otherText) {
            RaiseSyntax("A procedure-call escape must be the whole statement");
        }
        result.Text = result.Call->CommandText();
    }
    return result;
}

// Starts after the opening brace and leaves the closing one as the current token. "{?=call
// dbo.calc(1, ?)}" gives a return value, the name "dbo.calc" and the arguments "1" and "?". It
// either returns a filled call or raises.
std::optional<TODBCCallEscape> TODBCMacros::ParseCallEscape(TEscapeReader& reader) const {
    TDepthGuard guard(reader);
    TODBCCallEscape call;
    reader.NextNonBlank();
    if (reader.Code() == lxQuestion || reader.Text() == "?") {
        call.HasReturnValue = true;
        reader.NextNonBlank();
        if (reader.Text() != "=") {
            RaiseSyntax("Expected \"=\" after the return-value marker of a call escape, \"" +
                        std::string(reader.Text()) + "\" instead");
        }
        reader.NextNonBlank();
    }
    if (!reader.IsWord() || reader.UpperText() != "CALL") {
        RaiseSyntax("Expected CALL in a call escape, \"" + std::string(reader.Text()) + "\" instead");
    }
    // The name: identifiers (quoted ones too), ".", "[", "]" and a group number after ";".
    reader.NextNonBlank();
    // Reads with Next and not NextNonBlank, so a blank ends the name. "a.b (1)" still works,
    // because the blanks before the parenthesis are skipped afterwards.
    while (true) {
        const bool namePart = reader.Code() == lkIdent || reader.IsWord() || reader.Code() == lkNumber ||
                              reader.Text() == "." || reader.Text() == "[" || reader.Text() == "]" ||
                              reader.Text() == ";";
        if (!namePart || reader.AtEnd()) {
            break;
        }
        call.Name += reader.Text();
        reader.Next();
    }
    if (call.Name.empty()) {
        RaiseSyntax("Expected a procedure name in a call escape, \"" + std::string(reader.Text()) + "\" instead");
    }
    if (reader.Code() == lkBlank) {
        reader.NextNonBlank();
    }
    if (reader.Code() == lxLeftBracket) {
        // ParseArguments looks for the opening parenthesis itself, so the one just read has to be
        // put back.
        reader.Back();
        std::vector<std::string> args;
        if (!ParseArguments(reader, args)) {
            RaiseSyntax("The argument list of a call escape is not closed");
        }
        for (std::string& arg : args) {
            call.Arguments.emplace_back(TrimEscapeText(arg));
        }
        reader.NextNonBlank();
    }
    if (!reader.IsCloseBrace()) {
        RaiseSyntax("Expected \"}\" to end a call escape, \"" + std::string(reader.Text()) + "\" instead");
    }
    return call;
}

// Called with the opening brace already read. For an unknown keyword it returns an empty text with
// the reader still on that keyword, which lets TranslateStatement copy "{xyz" from "{xyz 1}" and
// then pass on " 1}" as ordinary tokens.
std::string TODBCMacros::ExpandEscape(TEscapeReader& reader) const {
    TDepthGuard guard(reader);
    std::string text;
    reader.NextNonBlank();
    if (reader.IsWord() || reader.Code() == lkIdent) {
        const std::string keyword = reader.UpperText();
        if (keyword == "OJ") {
            text = ExpandOuterJoin(reader);
        } else if (keyword == "ESCAPE") {
            text = ExpandLikeEscape(reader);
        } else if (keyword == "D") {
            text = ExpandDate(reader);
        } else if (keyword == "T") {
            text = ExpandTime(reader);
        } else if (keyword == "TS") {
            text = ExpandTimestamp(reader);
        } else if (keyword == "GUID") {
            text = ExpandGuid(reader);
        } else if (keyword == "FN") {
            text = ExpandFunction(reader);
        }
    }
    // Takes in what an expansion left unread before the closing brace, so the remainder of the
    // escape is not mistaken for statement text.
    if (!text.empty() && !reader.AtEnd() && !reader.IsCloseBrace()) {
        text += ReadEscapeBody(reader, false);
    }
    return text;
}

// Collects text up to the end of the current level. With nested unset that is the closing brace,
// which is left out of the result; with nested set it is normally the closing parenthesis, which
// is included. After "(", the input "a,(b))" returns "a,(b))".
std::string TODBCMacros::ReadEscapeBody(TEscapeReader& reader, bool nested) const {
    std::string text;
    text.reserve(256);
    while (reader.Next() != lkEnd) {
        if (reader.IsOpenBrace()) {
            // An inner escape is replaced before the outer one sees it: "{fn ucase({fn
            // lcase('A')})}" becomes "ucase(lcase('A'))" with the plain FormatFunction below.
            std::string expansion = ExpandEscape(reader);
            if (expansion.empty()) {
                // Left as written, an unknown inner escape's "}" would end the outer one early.
                RaiseSyntax("Unknown escape sequence inside an escape: \"{" + std::string(reader.Text()) + "\"");
            }
            text += expansion;
            continue;
        }
        if (reader.IsCloseBrace()) {
            break;
        }
        text += reader.Text();
        if (nested) {
            if (reader.Code() == lxLeftBracket) {
                TDepthGuard guard(reader);
                text += ReadEscapeBody(reader, true);
            } else if (reader.Code() == lxRightBracket) {
                break;
            }
        }
    }
    return text;
}

std::string TODBCMacros::ExpandFunction(TEscapeReader& reader) const {
    reader.NextNonBlank();
    if (reader.AtEnd() || reader.IsCloseBrace()) {
        return {};  // "{fn}": nothing to translate
    }
    if (reader.IsWord()) {
        // Copied before the next read moves the reader on to other tokens.
        const std::string name(reader.Text());
        const std::string rest = ReadEscapeBody(reader, false);
        return FormatFunction(name, rest);
    }
    std::string text(reader.Text());
    return text + ReadEscapeBody(reader, false);
}

// The argument text comes with its parentheses, so joining the two parts restores the call as it
// was written.
std::string TODBCMacros::FormatFunction(std::string_view name, std::string_view argText) const {
    return std::string(name) + std::string(argText);
}

std::string TODBCMacros::FormatConvert(std::string_view value, std::string_view typeName) const {
    return "CONVERT(" + std::string(value) + "," + std::string(typeName) + ")";
}

std::string TODBCMacros::ExpandOuterJoin(TEscapeReader& reader) const { return ReadEscapeBody(reader, false); }

std::string TODBCMacros::ExpandLikeEscape(TEscapeReader& reader) const {
    // The keyword was consumed when the escape was recognised, and LIKE needs it in the plain SQL
    // as well, so it is put back in front of the character.
    return "ESCAPE " + ReadEscapeBody(reader, false);
}

// For dates, times, timestamps and GUIDs only the braces and the keyword go; the quoted literal
// stays, with the blank before it: "{d '2024-01-02'}" gives " '2024-01-02'".
std::string TODBCMacros::ExpandDate(TEscapeReader& reader) const { return ReadEscapeBody(reader, false); }
std::string TODBCMacros::ExpandTime(TEscapeReader& reader) const { return ReadEscapeBody(reader, false); }
std::string TODBCMacros::ExpandTimestamp(TEscapeReader& reader) const { return ReadEscapeBody(reader, false); }
std::string TODBCMacros::ExpandGuid(TEscapeReader& reader) const { return ReadEscapeBody(reader, false); }

// Expects the parentheses as part of the text. "(a, f(b,c))" gives "a" and " f(b,c)", untrimmed. A
// list that is not closed gives an empty result, the same as "()".
std::vector<std::string> TODBCMacros::ParseArgumentList(std::string_view argText) const {
    std::vector<std::string> args;
    const std::unique_ptr<TSQLParser> parser = MakeParser(argText);
    TEscapeReader reader(*parser);
    if (!ParseArguments(reader, args)) {
        args.clear();
    }
    return args;
}

// Skips ahead to the first "(" and returns true with the reader on the matching ")". A closing
// brace or the end of the text before that returns false, and args may then hold the arguments
// read so far.
bool TODBCMacros::ParseArguments(TEscapeReader& reader, std::vector<std::string>& args) const {
    args.clear();
    std::string current;
    bool started = false;
    bool sawComma = false;
    int32_t previous = lkEnd;  // the previous token that is not a blank
    while (reader.Next() != lkEnd) {
        if (reader.IsCloseBrace()) {
            return false;
        }
        const int32_t code = reader.Code();
        if (!started) {
            if (code == lxLeftBracket) {
                started = true;
                previous = code;
            }
            continue;
        }
        if (code == lxLeftBracket) {
            current += reader.Text();
            TDepthGuard guard(reader);
            // A group in parentheses is taken as one piece, so the commas in it do not split the
            // argument.
            current += ReadEscapeBody(reader, true);
            if (reader.Code() != lxRightBracket) {
                return false;  // the text ended inside the parentheses
            }
            previous = lxRightBracket;
            continue;
        }
        if (code == lxComma || code == lxRightBracket) {
            sawComma = sawComma || code == lxComma;
            // Once a comma was seen, an empty place counts as an argument: "(,2)" gives "NULL" and
            // "2", "(1,)" gives "1" and "NULL". Without a comma, "()" has no arguments at all.
            if (sawComma && (previous == lxLeftBracket || previous == lxComma)) {
                args.emplace_back("NULL");
            } else if (!current.empty()) {
                args.push_back(current);
            }
            current.clear();
            if (code == lxRightBracket) {
                return true;
            }
            previous = code;
            continue;
        }
        if (reader.IsOpenBrace()) {
            std::string expansion = ExpandEscape(reader);
            if (expansion.empty()) {
                RaiseSyntax("Unknown escape sequence inside an argument list");
            }
            current += expansion;
            // The expansion counts as content, so a comma or parenthesis right after it does not
            // add a "NULL".
            previous = lkIdent;
            continue;
        }
        current += reader.Text();
        // Blanks are not recorded, so "(1, ,2)" still shows a comma before a comma and gets "NULL"
        // in the middle.
        if (code != lkBlank) {
            previous = code;
        }
    }
    return false;
}

// Splits at the first occurrence only, whatever the case: "x AS INTEGER" at "as" gives "x" and
// "INTEGER". Later occurrences stay in the second part. Without the keyword the result has one
// element.
std::vector<std::string> TODBCMacros::SplitAtKeyword(std::string_view text, std::string_view keyword) const {
    const std::string wanted = UpperMacro(keyword);
    const std::unique_ptr<TSQLParser> parser = MakeParser(text);
    TEscapeReader reader(*parser);
    std::string parts[2];
    int part = 0;
    while (reader.Next() != lkEnd) {
        if (part == 0 && reader.IsWord() && reader.UpperText() == wanted) {
            part = 1;
            continue;
        }
        parts[part] += reader.Text();
    }
    std::vector<std::string> result;
    for (int i = 0; i <= part; ++i) {
        const std::string_view trimmed = TrimEscapeText(parts[i]);
        // An empty half becomes "NULL" only when the keyword was found; an empty text without it
        // gives one empty string.
        result.emplace_back(trimmed.empty() && part == 1 ? "NULL"sv : trimmed);
    }
    return result;
}

// "sql_varchar(20)" gives 12 and the suffix "(20)". An unknown name gives 0, but the suffix is
// filled in all the same.
int16_t TODBCMacros::LookupConvertType(std::string_view typeText, std::string& suffix) {
    std::string_view name = typeText;
    // Clears what an earlier call left, for types without parentheses. typeText must not be a view
    // into this same string, as it is read after the clearing.
    suffix.clear();
    if (const size_t open = typeText.find('('); open != std::string_view::npos) {
        name = typeText.substr(0, open);
        suffix = TrimEscapeText(typeText.substr(open));
    }
    // Trimmed again after the cut, so that "SQL_DECIMAL (10,2)" matches in spite of the blank
    // before the parenthesis.
    const std::string upper = UpperMacro(TrimEscapeText(name));
    for (const TConvertTarget& target : ConvertTargets) {
        if (target.Name == upper) {
            return target.Code;
        }
    }
    return 0;
}

}  // namespace halvik
