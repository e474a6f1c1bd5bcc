#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/storage/CRParser.h"

namespace halvik {

// Case in which a dialect stores unquoted identifiers.
enum class TIdentCase : uint8_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

// Object name, schema and catalog of a dotted name.
struct TSQLObjectInfo {
    std::string Name;
    std::string Schema;
    std::string Catalog;
    std::string DBLink;
};

// The lexical conventions of one SQL dialect: identifier quotes, identifier case, which
// characters force quoting, and how qualified names are split and rebuilt. The base describes
// double-quote identifiers and mixed case; a server dialect overrides the virtual answers.
// Immutable after construction; safe to share between threads.
// value between leftQ and rightQ, each rightQ inside doubled: [a]]b] is the name a]b, "a""b"
// the name a"b, so that a name can never end its quotes early.
std::string QuoteWith(std::string_view value, char leftQ, char rightQ);

class TCRTablesInfo;
class TCRColumnsInfo;

class TSQLInfo {
public:
    explicit TSQLInfo(TSQLParserClass parserClass = nullptr) : FParserClass(parserClass) {}
    virtual ~TSQLInfo() = default;

    TSQLParserClass ParserClass() const noexcept { return FParserClass; }

    virtual bool FirstCharQuotesNeed(char ch, TIdentCase idCase) const;
    virtual bool NextCharQuotesNeed(char ch, TIdentCase idCase) const;
    virtual bool TableAliasAsAllowed() const { return true; }
    virtual bool TablePrefixKeywordAllowed() const { return false; }
    virtual char LeftQuote() const { return '"'; }
    virtual char RightQuote() const { return '"'; }
    virtual TIdentCase IdentCase() const { return TIdentCase::icMixed; }
    virtual bool ParamQuoteAllowed() const { return true; }
    virtual char ParamMarker() const { return ':'; }
    virtual bool IsCursorKeyword(int32_t) const { return false; }
    virtual bool HasReturning() const { return false; }

    // value unchanged when already quoted, else leftQ + value + rightQ with every rightQ
    // inside doubled.
    virtual std::string InternalQuote(std::string_view value, char leftQ, char rightQ) const;
    // Without the quotes of a quoted name, its doubled closing quotes made single.
    virtual std::string UnQuote(std::string_view value) const;
    // A whole quoted name: it starts with the opening quote and its closing quote (a doubled
    // one inside does not close it) is the last character.
    virtual bool IsQuoted(std::string_view value) const;
    virtual bool QuotesNeeded(std::string_view value) const;
    virtual std::string NormalizeName(std::string_view value, bool quoteNames, bool unQuoteNames) const;
    virtual std::string NormalizeNameEx(std::string_view value, char leftQ, char rightQ, bool quoteNames,
                                        bool unQuoteNames) const;
    // Name, schema and catalog from the last three dotted parts; quoted dots are kept.
    virtual TSQLObjectInfo SplitObjectName(std::string_view name) const;
    virtual std::string NamesListToText(const std::vector<std::string>& list, bool normalize,
                                        std::string_view separator) const;
    // Splits at "," and ";", trims the parts and drops empty ones.
    virtual std::vector<std::string> ParseNamesList(std::string_view text, bool normalize) const;

    // Reads the FROM list of the first SELECT of sql (at bracket depth 0) into tablesInfo
    // (emptied first): each table's name as written (qualified, quotes kept) and its alias,
    // through commas and joins (a join's ON condition and table hints are passed over). A
    // derived table (a bracketed query) adds no item. Nothing for a text without SELECT or FROM.
    void ParseTablesInfo(std::string_view sql, TCRTablesInfo& tablesInfo) const;
    // Reads the select list of the first SELECT of sql into columnsInfo (emptied first), one
    // item per entry: a column reference gives its name and qualifier ("*" for a star), any
    // other expression its text; each with its alias (AS name, a trailing name, or the
    // "label = expression" form) and the index of the table the qualifier names in the FROM
    // list (alias before name; the only table for an unqualified name; else -1).
    void ParseColumnsInfo(std::string_view sql, TCRColumnsInfo& columnsInfo) const;
    // Hooks of the two readers for dialect syntax after a name. They are called with the
    // lexeme that follows the column name (or the table name, and the name read so far) in
    // code and lexem; a hook that reads on leaves there the first lexeme it did not take, at
    // the same bracket depth. The base takes nothing.
    virtual void AfterColumnName(TSQLParser& parser, int32_t& code, std::string& lexem) const;
    virtual void AfterTableName(TSQLParser& parser, int32_t& code, std::string& lexem, std::string& name) const;

    std::string Quote(std::string_view value) const { return InternalQuote(value, LeftQuote(), RightQuote()); }
    std::string QuoteIfNeed(std::string_view value) const {
        return QuotesNeeded(value) ? Quote(value) : std::string(value);
    }

private:
    TSQLParserClass FParserClass;
};

// Where the quote closing a name that opens at 0 stands (a doubled rightQ inside does not close
// it); npos when none does.
size_t ClosingQuote(std::string_view value, char rightQ);
// value is one name in leftQ .. rightQ quotes, closed by its last character.
bool IsWellQuoted(std::string_view value, char leftQ, char rightQ);

// The process-wide base dialect without parser class.
const TSQLInfo& DefaultSQLInfo();

// The trimmed text from the 1-based position pos up to the next ";" or the end; pos moves past
// that ";" (or to the length plus 1).
std::string ExtractFieldName(std::string_view text, int32_t& pos);

class TCRTablesInfo;

// One table a record set's statement reads. Owned by its TCRTablesInfo.
class TCRTableInfo {
public:
    explicit TCRTableInfo(TCRTablesInfo* owner) : FOwner(owner) {}
    virtual ~TCRTableInfo() = default;

    virtual std::string GetTableNameFull() const { return FTableName; }

    const std::string& TableName() const noexcept { return FTableName; }
    const std::string& TableAlias() const noexcept { return FTableAlias; }
    // Set the name or alias and rebuild the owner's index.
    void SetTableName(std::string value);
    void SetTableAlias(std::string value);
    int32_t Index() const noexcept { return FIndex; }
    // The database and the owner the server names for the table, as they are (never quoted);
    // empty when it names none. Kept apart from the name: any of them may hold a dot.
    const std::string& Catalog() const noexcept { return FCatalog; }
    const std::string& Schema() const noexcept { return FSchema; }
    void SetCatalog(std::string value);
    void SetSchema(std::string value);

private:
    friend class TCRTablesInfo;
    TCRTablesInfo* FOwner;
    int32_t FIndex = -1;
    std::string FTableName;
    std::string FTableAlias;
    std::string FCatalog;
    std::string FSchema;
};

// The tables of a statement with their aliases; looked up by name or alias (case-insensitive
// unless CaseSensitive). Owned by a record set; one thread at a time.
class TCRTablesInfo {
public:
    using TTableInfoFactory = std::unique_ptr<TCRTableInfo> (*)(TCRTablesInfo* owner);
    explicit TCRTablesInfo(TTableInfoFactory factory = nullptr) : FFactory(factory) {}
    virtual ~TCRTablesInfo() = default;

    virtual void BeginUpdate() { ++FUpdateCount; }
    virtual void EndUpdate();

    TCRTableInfo* Add();
    void Clear();
    int32_t GetCount() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // Throws Exception "List index (%d) out of bounds".
    TCRTableInfo* GetItem(int32_t index) const;
    int32_t IndexOf(std::string_view name) const;
    int32_t IndexByAlias(std::string_view alias) const;
    TCRTableInfo* FindByName(std::string_view name) const;
    // The table of that database, owner and name (each compared as names are), without alias.
    TCRTableInfo* FindByParts(std::string_view catalog, std::string_view schema, std::string_view name) const;
    TCRTableInfo* FindByNameAndAlias(std::string_view name, std::string_view alias, bool strict) const;
    // Counts the changes of the list and of its tables' names (Add, Clear, every setter of a
    // table): equal counts, the same tables.
    uint64_t Changes() const noexcept { return FChanges; }

    bool CaseSensitive = false;

private:
    friend class TCRTableInfo;
    bool SameText(std::string_view a, std::string_view b) const;
    void RebuildIndexes();
    int32_t Lookup(const std::vector<std::pair<std::string, int32_t>>& index, std::string_view key,
                   bool byAlias) const;

    TTableInfoFactory FFactory;
    std::vector<std::unique_ptr<TCRTableInfo>> FItems;
    uint64_t FChanges = 0;
    int32_t FUpdateCount = 0;
    std::vector<std::pair<std::string, int32_t>> FNameIndex;   // sorted by key
    std::vector<std::pair<std::string, int32_t>> FAliasIndex;  // sorted by key
};

// One entry of a select list as ParseColumnsInfo reads it.
struct TCRColumnInfo {
    std::string Name;         // the column's name as written, "*" for a star; empty for an expression
    std::string Table;        // the qualifier before the name as written ("t", "db..t"); may be empty
    int32_t TableIndex = -1;  // the FROM list's table the entry reads; -1 when unknown
    std::string Expr;         // the entry's text without its alias
    std::string Alias;        // the name given to the entry as written; empty without one
};

// The entries of a select list, in order. Owns its items; one thread at a time.
class TCRColumnsInfo {
public:
    TCRColumnInfo& Add() { return FItems.emplace_back(); }
    void Clear() noexcept { FItems.clear(); }
    int32_t GetCount() const noexcept { return static_cast<int32_t>(FItems.size()); }
    // Throws Exception "List index (%d) out of bounds".
    const TCRColumnInfo& GetItem(int32_t index) const;

private:
    std::vector<TCRColumnInfo> FItems;
};

}  // namespace halvik
