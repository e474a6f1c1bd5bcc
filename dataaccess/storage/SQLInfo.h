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

private:
    friend class TCRTablesInfo;
    TCRTablesInfo* FOwner;
    int32_t FIndex = -1;
    std::string FTableName;
    std::string FTableAlias;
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
    TCRTableInfo* FindByNameAndAlias(std::string_view name, std::string_view alias, bool strict) const;

    bool CaseSensitive = false;

private:
    friend class TCRTableInfo;
    bool SameText(std::string_view a, std::string_view b) const;
    void RebuildIndexes();
    int32_t Lookup(const std::vector<std::pair<std::string, int32_t>>& index, std::string_view key,
                   bool byAlias) const;

    TTableInfoFactory FFactory;
    std::vector<std::unique_ptr<TCRTableInfo>> FItems;
    int32_t FUpdateCount = 0;
    std::vector<std::pair<std::string, int32_t>> FNameIndex;   // sorted by key
    std::vector<std::pair<std::string, int32_t>> FAliasIndex;  // sorted by key
};

}  // namespace halvik
