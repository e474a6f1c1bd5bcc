#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvik {

// Lexeme-kind codes; positive codes name symbols and keywords of the parser's lists.
inline constexpr int32_t lkEnd = 0;
inline constexpr int32_t lkSymbol = -102;
inline constexpr int32_t lkIdent = -103;
inline constexpr int32_t lkNumber = -105;
inline constexpr int32_t lkString = -106;
inline constexpr int32_t lkBlank = -107;
inline constexpr int32_t lkComment = -108;

// Symbol codes every parser shares.
inline constexpr int32_t lxLeftBracket = 8;   // (
inline constexpr int32_t lxRightBracket = 9;  // )
inline constexpr int32_t lxComma = 12;
inline constexpr int32_t lxSemicolon = 17;

// SQL keyword codes the clause routines use.
inline constexpr int32_t lxBY = 104;
inline constexpr int32_t lxCASE = 105;
inline constexpr int32_t lxDESC = 109;
inline constexpr int32_t lxEND = 112;
inline constexpr int32_t lxFROM = 116;
inline constexpr int32_t lxORDER = 135;
inline constexpr int32_t lxSELECT = 147;
inline constexpr int32_t lxWHERE = 155;
inline constexpr int32_t lxWITH = 156;

// A sorted, case-insensitive list of (text, code) lookup entries with an index by key length,
// so that looking up a span of the source costs one halving search over keys of one length.
// Filled once (Add, then Sort) and then only read, from any thread; the length index is built
// on first use under FLock and published whole.
class TLexemList {
public:
    TLexemList() = default;
    ~TLexemList();
    TLexemList(const TLexemList&) = delete;
    TLexemList& operator=(const TLexemList&) = delete;

    // Appends an entry; the key is stored upper-cased. Call Sort when the list is filled.
    void Add(std::string_view key, int32_t code);
    void Sort();

    size_t Count() const noexcept { return FEntries.size(); }
    const std::string& GetKey(size_t index) const noexcept { return FEntries[index].first; }
    int32_t GetValue(size_t index) const noexcept { return FEntries[index].second; }

    // Index of the entry whose key equals the span (ASCII letters compared without case);
    // -1 when absent.
    int32_t Find(std::string_view span) const;

    // Length of the longest key.
    size_t MaxLength() const;

    // Entry indices of one key length, in list order.
    std::span<const int32_t> GetLengthBucket(size_t length) const;

private:
    using TLengthIndex = std::vector<std::vector<int32_t>>;
    const TLengthIndex& LengthIndex() const;
    void Changed();

    std::vector<std::pair<std::string, int32_t>> FEntries;
    mutable std::mutex FLock;  // guards building and dropping FIndex
    mutable std::unique_ptr<TLengthIndex> FIndex;
    mutable std::atomic<const TLengthIndex*> FPublishedIndex{nullptr};
};

// One (text, code) entry of a lexeme list's table.
struct TLexemEntry {
    std::string_view Key;
    int32_t Code;
};
// Adds the table's entries to list and sorts it.
void FillLexemList(TLexemList& list, std::span<const TLexemEntry> entries);

// The process-wide lists of the base lexer and of the SQL lexer (built on first use, then only
// read).
const TLexemList& BaseSymbols();
const TLexemList& BaseKeywords();
const TLexemList& SQLSymbols();
const TLexemList& SQLKeywords();

// The one tokenizer of the system: cuts a text into lexemes and gives each a code (negative:
// the kind; positive: a symbol or keyword of the parser's lists). Descendants change the
// character classes, comment and quote rules and the lists. Used by one thread at a time.
// Positions returned by CurrPos, PrevPos and PrevPrevPos are 0-based.
class TParser {
public:
    // Keeps a copy of the text and sets the defaults (InitParser).
    explicit TParser(std::string_view text);
    virtual ~TParser();
    TParser(const TParser&) = delete;
    TParser& operator=(const TParser&) = delete;

    // Back to the start of the text.
    virtual void Reset();

    // Reads the next lexeme and returns its code; throws Exception
    // "Parser: The unknown symbol $XX  'c'" for a character that starts no lexeme.
    int32_t GetNextCode();
    // GetNextCode, also handing out the lexeme text.
    int32_t GetNext(std::string& lexem);
    // Sets the position back to where the scan of the current lexeme began (one step).
    void Back() noexcept;
    // Reads until a lexeme of code (at bracket depth 0 when nested) or the end; returns the
    // last code read.
    int32_t ToLexem(int32_t code, bool nested);
    // Reads until a lexeme of one of codes at bracket depth 0; returns it, 9 when stopAtClose
    // and the depth falls below 0, 0 at the end.
    int32_t ToAnyLexem(std::span<const int32_t> codes, bool stopAtClose);

    int32_t CurrPos() const noexcept { return FPos - 1; }
    int32_t PrevPos() const noexcept { return FScanStart - 1; }
    int32_t PrevPrevPos() const noexcept { return FPrevScanStart - 1; }
    int32_t Code() const noexcept { return FCode; }
    const std::string& Lexem() const noexcept { return FLexem; }
    const std::string& Text() const noexcept { return FText; }

    bool SkipBlanks = true;
    bool SkipComments = false;
    bool NoLineComments = false;
    bool UpperKeywords = true;
    bool KeepStringQuotes = false;
    bool NoKeywordLookup = false;
    char DecimalSeparator = '.';
    std::string CommentBegin = "/*";
    std::string CommentEnd = "*/";
    const TLexemList* SymbolList;   // shared, not owned
    const TLexemList* KeywordList;  // shared, not owned

protected:
    virtual bool IsSymbol(unsigned char ch) const;
    virtual bool IsAlpha(unsigned char ch) const;
    virtual bool IsNumber(unsigned char ch) const;
    virtual bool IsStringQuote(unsigned char ch) const;
    virtual bool IsIdentQuote(unsigned char ch) const;
    // The character that closes a quote opened by ch; doubled inside a quoted identifier it
    // stands for itself.
    virtual unsigned char ClosingQuote(unsigned char ch) const { return ch; }
    // Whether a line comment starts at the 1-based position pos.
    virtual bool IsInlineComment(int32_t pos) const;

    unsigned char CharAt(int32_t pos) const noexcept {
        return static_cast<unsigned char>(FText[static_cast<size_t>(pos - 1)]);
    }
    int32_t TextLength() const noexcept { return static_cast<int32_t>(FText.size()); }
    // The 1-based position of the next unread character.
    int32_t Position() const noexcept { return FPos; }
    void SetPosition(int32_t pos) noexcept { FPos = pos; }
    // Moves the position to the next ch (or past the end): the end of a quoted lexeme.
    virtual void FindChar(unsigned char ch) noexcept;

private:
    int32_t ScanToken();
    int32_t FindInList(const TLexemList& list, int32_t start, int32_t length) const;

    std::string FText;
    int32_t FPos = 1;            // 1-based position of the next unread character
    int32_t FScanStart = 1;      // where the scan of the current lexeme began
    int32_t FPrevScanStart = 1;  // where the scan of the previous lexeme began
    int32_t FSpanStart = -1;
    int32_t FSpanLength = 0;
    int32_t FCode = lkBlank;
    std::string FLexem;
};

// The SQL flavour of the lexer: '#' and '$' in names, single-quoted strings, double-quoted
// names (identifier lexemes with their quotes), "--" line comments and the SQL lists.
class TSQLParser : public TParser {
public:
    explicit TSQLParser(std::string_view text);

    virtual bool IsJoinKeyword(int32_t code) const;
    virtual bool IsSignificantLexem(int32_t code) const { return code != lkString; }
    virtual bool IsSelectModifier(int32_t code) const;
    virtual bool IsNullLexem(std::string_view text) const { return text == "NULL"; }

    // Code is in the clause list.
    bool IsClause(int32_t code) const;
    // -2 when a or b is no clause; else 1 when a comes after b, -1 before, 0 equal.
    int CompareClauses(int32_t a, int32_t b) const;

    const std::vector<int32_t>* ClauseList;  // shared, not owned

protected:
    bool IsAlpha(unsigned char ch) const override;
    bool IsStringQuote(unsigned char ch) const override { return ch == '\''; }
    bool IsIdentQuote(unsigned char ch) const override { return ch == '"'; }
    bool IsInlineComment(int32_t pos) const override;
};

// The clause keywords of SELECT statements in clause order.
const std::vector<int32_t>& SQLClauses();

// Makes a parser of some SQL dialect over a text: the "class" the clause routines take.
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(std::string_view text);
std::unique_ptr<TSQLParser> MakeSQLParser(std::string_view text);

// Clause routines over the SELECT of a statement (the first WITH or SELECT at bracket depth 0).
// A clause keyword right after a lexeme equal to markerText is not taken. A statement
// without SELECT is returned unchanged.
std::string GetFromClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                          std::string_view markerText);
std::string GetWhereClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                           std::string_view markerText);

// Where a search condition goes: StartPos and EndPos are 1-based (both -1 without SELECT);
// Condition comes back decorated for insertion after EndPos.
struct TWherePosition {
    int32_t StartPos = -1;
    int32_t EndPos = -1;
    std::string Condition;
};
TWherePosition FindWherePosition(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                                 bool skipComments, std::string_view markerText);

// ANDs condition into the WHERE clause (adding one when there is none).
std::string AddWhere(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                     bool skipComments, std::string_view markerText);
// Replaces the WHERE text by condition (adding a WHERE when there is none).
std::string SetWhere(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                     bool skipComments, std::string_view markerText);
// Replaces the ORDER BY list by fields (';' read as ','); an empty list removes ORDER BY.
std::string SetOrderByClause(std::string_view sql, std::string_view fields, TSQLParserClass parserClass);

}  // namespace halvik
