#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/storage/CRParser.h"

namespace halvik {

// How deep escapes and, inside argument lists, parentheses may nest. Each level is a call
// frame of the translator: without a bound, one statement of some hundred thousand nested
// braces would overflow the application's stack. Past it the statement fails with 42000.
inline constexpr int MaxEscapeDepth = 256;

// The tokenizer over a statement or an argument text while escapes are translated: reads
// tokens with blanks returned, gives each token's exact source text and counts the nesting
// depth. Used by one thread for one translation.
class TEscapeReader {
public:
    explicit TEscapeReader(TSQLParser& parser);

    // Reads the next token (blanks are tokens) and returns its code.
    int32_t Next();
    // Reads the next token that is not a blank.
    int32_t NextNonBlank();
    // Steps back before the token read last (one step).
    void Back() noexcept;

    int32_t Code() const noexcept { return FCode; }
    // The token's text exactly as written (quotes, case and blanks kept).
    std::string_view Text() const noexcept { return FText; }
    bool AtEnd() const noexcept { return FCode == lkEnd; }
    bool IsOpenBrace() const noexcept { return FCode == lkSymbol && FText == "{"; }
    bool IsCloseBrace() const noexcept { return FCode == lkSymbol && FText == "}"; }
    // An identifier or a keyword (not a quoted name).
    bool IsWord() const noexcept;
    // The token's text upper-cased (ASCII letters).
    std::string UpperText() const;
    // Offsets of the token in the parser's text (0-based, end exclusive).
    size_t TokenStart() const noexcept { return FStart; }
    size_t TokenEnd() const noexcept { return FEnd; }

    // One level deeper; throws EODBCStateError 42000 past MaxEscapeDepth.
    void Enter();
    void Leave() noexcept { --FDepth; }

private:
    TSQLParser& FParser;
    int32_t FCode = lkBlank;
    std::string_view FText;
    size_t FStart = 0;
    size_t FEnd = 0;
    int FDepth = 0;
};

// A procedure-call escape, "{call p(a, ...)}" or "{? = call p(a, ...)}", recognised when it
// is the whole statement. The call is made as a procedure call (RPC); with a return-value
// marker the first parameter receives the procedure's return status.
struct TODBCCallEscape {
    bool HasReturnValue = false;
    std::string Name;                    // as written, owner and group number included
    std::vector<std::string> Arguments;  // trimmed; inner escapes translated, empty ones "NULL"

    // The canonical call text the server command sends as one RPC:
    // "{?=call name(a,b)}" or "{call name(a,b)}" (no parentheses without arguments). The
    // command's marker scan reads "?=" as no parameter marker, so the parameters it makes are
    // the arguments' markers alone.
    std::string CommandText() const;
};

// The statement text with every escape translated, and the call when the statement is one.
struct TEscapeTranslation {
    std::string Text;
    std::optional<TODBCCallEscape> Call;
};

// Translates ODBC escape sequences ("{fn ...}", "{d ...}", "{oj ...}", ...) into server SQL.
// The generic class gives the server-neutral forms; a server's subclass overrides the
// virtual operations that differ. Each connection owns one instance; it keeps no state
// between calls, so statements of one connection may translate on several threads.
// Errors: a tokenizer error (a character that starts no token) propagates as Exception;
// escapes nested past MaxEscapeDepth and malformed call escapes raise EODBCStateError 42000.
class TODBCMacros {
public:
    // parserClass makes the connection's SQL tokenizer over a text.
    explicit TODBCMacros(TSQLParserClass parserClass = MakeSQLParser);
    virtual ~TODBCMacros() = default;
    TODBCMacros(const TODBCMacros&) = delete;
    TODBCMacros& operator=(const TODBCMacros&) = delete;

    // The whole statement: text outside escapes, quoted strings and comments stays as written;
    // each escape is replaced by its translation; an escape with an unknown keyword stays as
    // written. A call escape must be the whole statement (else 42000); it is returned in Call
    // and its CommandText is the Text.
    TEscapeTranslation TranslateStatement(std::string_view sql) const;

    // Called with the reader just after an opening "{": the translation of the escape up to
    // and including its closing "}", or empty for an escape keyword this class does not know
    // (then only that keyword has been read).
    std::string ExpandEscape(TEscapeReader& reader) const;

    virtual bool UseEscapeSyntax() const { return false; }
    // The function escape's translation: name as written, argText the rest of the body (the
    // argument list with its parentheses and blanks, inner escapes already translated).
    virtual std::string FormatFunction(std::string_view name, std::string_view argText) const;
    // CONVERT: "CONVERT(" + value + "," + typeName + ")".
    virtual std::string FormatConvert(std::string_view value, std::string_view typeName) const;
    virtual std::string ExpandOuterJoin(TEscapeReader& reader) const;
    virtual std::string ExpandLikeEscape(TEscapeReader& reader) const;
    virtual std::string ExpandDate(TEscapeReader& reader) const;
    virtual std::string ExpandTime(TEscapeReader& reader) const;
    virtual std::string ExpandTimestamp(TEscapeReader& reader) const;
    virtual std::string ExpandGuid(TEscapeReader& reader) const;
    virtual std::string ExpandFunction(TEscapeReader& reader) const;

    // The rest of an escape body up to its "}" (not copied), blanks kept, inner escapes
    // translated. Nested: also ends after a ")" that closes the level (copied), and each "("
    // opens a level read by a recursive call.
    std::string ReadEscapeBody(TEscapeReader& reader, bool nested) const;

    // The arguments of a function's argument text "(a, b, ...)": empty when the list has no
    // closing parenthesis. Arguments keep their blanks; an empty one is "NULL"; commas inside
    // nested parentheses do not split.
    std::vector<std::string> ParseArgumentList(std::string_view argText) const;
    // The splitter on a reader; true when the list's closing parenthesis was reached.
    bool ParseArguments(TEscapeReader& reader, std::vector<std::string>& args) const;

    // The parts of text before and after the first word equal to keyword (any case), each
    // trimmed and "NULL" when empty; only the whole text, trimmed, when the keyword is absent.
    std::vector<std::string> SplitAtKeyword(std::string_view text, std::string_view keyword) const;

    // The SQL type code of a CONVERT target ("SQL_VARCHAR(20)" gives 12 with suffix "(20)");
    // 0 for a name not in the table. The name is compared upper-cased.
    static int16_t LookupConvertType(std::string_view typeText, std::string& suffix);

protected:
    std::unique_ptr<TSQLParser> MakeParser(std::string_view text) const;

private:
    std::optional<TODBCCallEscape> ParseCallEscape(TEscapeReader& reader) const;

    TSQLParserClass FParserClass;
};

// Trims characters up to the blank (blanks and control characters) at both ends.
std::string_view TrimEscapeText(std::string_view text) noexcept;

}  // namespace halvik
