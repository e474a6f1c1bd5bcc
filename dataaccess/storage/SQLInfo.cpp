/*
 * Quotes, splits and normalizes SQL names, keeps a searchable list of tables, and reads the tables
 * and columns of a SELECT. Quoting follows the characters and identifier case that LeftQuote,
 * RightQuote and IdentCase report. ParseTablesInfo and ParseColumnsInfo read through TLexemWalk,
 * whose bracket depth lets them pass over nested commas, clauses and SELECTs. ParseColumnsInfo
 * runs ParseTablesInfo first, to tie column references to table indexes. TCRTablesInfo keeps
 * sorted name and alias indexes that its items refresh through their owner; during an update they
 * may be stale, and lookups scan the items instead.
 */
#include "dataaccess/storage/SQLInfo.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>

#include "base/Exceptions.h"

namespace halvik {

namespace {

bool IsAsciiUpper(char ch) noexcept { return ch >= 'A' && ch <= 'Z'; }
bool IsAsciiLower(char ch) noexcept { return ch >= 'a' && ch <= 'z'; }

std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    // The cast keeps bytes above 127 from comparing as negative and being cut off as blanks. Tabs
    // and line breaks go along with spaces.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string AsciiUpperCopy(std::string_view text) {
    std::string result(text);
    for (auto& ch : result) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return result;
}

std::string AsciiLowerCopy(std::string_view text) {
    std::string result(text);
    for (auto& ch : result) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return result;
}


// Takes the text between the outer quotes and keeps one of each doubled right quote: a]]b gives
// a]b. Stepping i over the second stops it from pairing with a third.
std::string UndoubleQuotes(std::string_view inner, char rightQ) {
    std::string result;
    result.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        result.push_back(inner[i]);
        if (inner[i] == rightQ && i + 1 < inner.size() && inner[i + 1] == rightQ) {
            ++i;
        }
    }
    return result;
}

}  // namespace

// Inside a quoted name the closing quote stands doubled, so that a name can never end the
// quotes early: [a]]b] is the name a]b, "a""b" the name a"b.
std::string QuoteWith(std::string_view value, char leftQ, char rightQ) {
    std::string result;
    result.reserve(value.size() + 2);
    result.push_back(leftQ);
    for (const char ch : value) {
        result.push_back(ch);
        // A left quote inside goes in unchanged, because ClosingQuote looks for the right one
        // alone.
        if (ch == rightQ) {
            result.push_back(rightQ);
        }
    }
    result.push_back(rightQ);
    return result;
}

// Expects the opening quote at index 0, so the search starts at 1. In [a]]b].c the pair at 2 and 3
// belongs to the name and is stepped over, and 5 is returned. Gives npos when the quote is never
// closed.
size_t ClosingQuote(std::string_view value, char rightQ) {
    for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] != rightQ) {
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == rightQ) {
            ++i;
            continue;
        }
        return i;
    }
    return std::string_view::npos;
}

// The closing quote must be the last character: [a].[b] begins and ends with quotes but closes at
// index 2, so it does not count as one quoted name.
bool IsWellQuoted(std::string_view value, char leftQ, char rightQ) {
    return value.size() > 1 && value.front() == leftQ && ClosingQuote(value, rightQ) == value.size() - 1;
}

// With icUpper a lower-case letter needs quotes, since NormalizeNameEx would turn the unquoted
// name to upper case. A digit, '$' or '_' at the start needs them in every case mode.
bool TSQLInfo::FirstCharQuotesNeed(char ch, TIdentCase idCase) const {
    switch (idCase) {
        case TIdentCase::icUpper:
            return !IsAsciiUpper(ch);
        case TIdentCase::icLower:
            return !IsAsciiLower(ch);
        default:
            return !(IsAsciiUpper(ch) || IsAsciiLower(ch));
    }
}

// After the first character digits, '$' and '_' are allowed too: with icUpper, T1 needs no quotes
// but 1T does.
bool TSQLInfo::NextCharQuotesNeed(char ch, TIdentCase idCase) const {
    if (ch == '$' || ch == '_' || (ch >= '0' && ch <= '9')) {
        return false;
    }
    return FirstCharQuotesNeed(ch, idCase);
}

std::string TSQLInfo::InternalQuote(std::string_view value, char leftQ, char rightQ) const {
    if (IsQuoted(value)) {
        return std::string(value);
    }
    return QuoteWith(value, leftQ, rightQ);
}

std::string TSQLInfo::UnQuote(std::string_view value) const {
    if (IsQuoted(value)) {
        return UndoubleQuotes(value.substr(1, value.size() - 2), value.back());
    }
    return std::string(value);
}

bool TSQLInfo::IsQuoted(std::string_view value) const {
    return IsWellQuoted(value, LeftQuote(), RightQuote());
}

bool TSQLInfo::QuotesNeeded(std::string_view value) const {
    // An empty name has no first character to test and counts as needing no quotes.
    if (value.empty()) {
        return false;
    }
    const TIdentCase idCase = IdentCase();
    if (FirstCharQuotesNeed(value[0], idCase)) {
        return true;
    }
    for (size_t i = 1; i < value.size(); ++i) {
        if (NextCharQuotesNeed(value[i], idCase)) {
            return true;
        }
    }
    return false;
}

std::string TSQLInfo::NormalizeName(std::string_view value, bool quoteNames, bool unQuoteNames) const {
    return NormalizeNameEx(value, LeftQuote(), RightQuote(), quoteNames, unQuoteNames);
}

// A dotted name is cut at its first dot outside quotes, and both sides are normalized by recursion
// and joined again. With icUpper, [ ] as quotes and both flags off, abc gives ABC, a b gives [A B]
// and [abc] stays as it is; unQuoteNames alone turns the last into abc. quoteNames alone quotes
// without changing case, and both flags together keep quotes only where QuotesNeeded asks for
// them.
std::string TSQLInfo::NormalizeNameEx(std::string_view value, char leftQ, char rightQ, bool quoteNames,
                                      bool unQuoteNames) const {
    if (value.empty()) {
        return std::string();
    }
    size_t separator = std::string_view::npos;
    // A quoted first part can hold dots, so the separator is the dot right after its closing
    // quote. Without one the whole value is treated as a single part.
    if (value.front() == leftQ) {
        const size_t close = ClosingQuote(value, rightQ);
        if (close != std::string_view::npos && close + 1 < value.size() && value[close + 1] == '.') {
            separator = close + 1;
        }
    } else {
        separator = value.find('.');
    }
    if (separator != std::string_view::npos) {
        return NormalizeNameEx(value.substr(0, separator), leftQ, rightQ, quoteNames, unQuoteNames) + "." +
               NormalizeNameEx(value.substr(separator + 1), leftQ, rightQ, quoteNames, unQuoteNames);
    }
    std::string part(value);
    const bool quoted = IsWellQuoted(part, leftQ, rightQ);
    // Folding must come before the QuotesNeeded test below, which under icUpper would otherwise
    // see lower-case letters and ask for quotes.
    if (!quoteNames && !quoted) {
        if (IdentCase() == TIdentCase::icUpper) {
            part = AsciiUpperCopy(part);
        } else if (IdentCase() == TIdentCase::icLower) {
            part = AsciiLowerCopy(part);
        }
    }
    // A quoted part fails the second test, as a quote character is no letter, so with both flags
    // off its quotes stay.
    if (unQuoteNames || (!quoteNames && !QuotesNeeded(part))) {
        if (quoted) {
            part = UndoubleQuotes(std::string_view(part).substr(1, part.size() - 2), rightQ);
        }
        if (quoteNames && QuotesNeeded(part)) {
            part = QuoteWith(part, leftQ, rightQ);
        }
        return part;
    }
    if (quoted) {
        return part;
    }
    return QuoteWith(part, leftQ, rightQ);
}

TSQLObjectInfo TSQLInfo::SplitObjectName(std::string_view name) const {
    TSQLObjectInfo info;
    std::string* parts[] = {&info.Name, &info.Schema, &info.Catalog};
    size_t partIndex = 0;
    bool inQuotes = false;
    size_t partEnd = name.size();
    for (size_t i = name.size(); i-- > 0;) {
        const char ch = name[i];
        if (!inQuotes && ch == RightQuote()) {
            inQuotes = true;
        } else if (inQuotes && ch == LeftQuote()) {
            inQuotes = false;
        } else if (!inQuotes && ch == '.') {
            // Parts beyond the third from the right are counted but not stored.
            if (partIndex < 3) {
                *parts[partIndex] = std::string(name.substr(i + 1, partEnd - i - 1));
            }
            ++partIndex;
            partEnd = i;
            continue;
        }
        // The leftmost part has no dot before it, so reaching index 0 is what completes it.
        if (i == 0 && partIndex < 3) {
            *parts[partIndex] = std::string(name.substr(0, partEnd));
        }
    }
    return info;
}

std::string TSQLInfo::NamesListToText(const std::vector<std::string>& list, bool normalize,
                                      std::string_view separator) const {
    std::string result;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            result.append(separator);
        }
        result += normalize ? NormalizeName(list[i], false, false) : list[i];
    }
    return result;
}

// Both ',' and ';' separate names, and empty ones are dropped: "A; b,,C" gives three names.
// Normalizing removes quotes here, whereas NamesListToText keeps them.
std::vector<std::string> TSQLInfo::ParseNamesList(std::string_view text, bool normalize) const {
    std::vector<std::string> result;
    size_t start = 0;
    // start may equal the size once, for an empty text or the empty piece after a trailing
    // separator; the step past the end then finishes the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string part = Trim(text.substr(start, end - start));
        if (normalize) {
            part = NormalizeName(part, false, true);
        }
        if (!part.empty()) {
            result.push_back(std::move(part));
        }
        start = end + 1;
    }
    return result;
}

// The local static is built once, on the first call, even when several threads arrive together.
const TSQLInfo& DefaultSQLInfo() {
    static const TSQLInfo info;
    return info;
}

// pos is 1-based and moves to the start of the next name, so a caller can loop until it passes the
// length. For "ID; NAME" the first call gives ID and sets pos to 4; the second gives NAME and sets
// pos to 9, one past the length of 8.
std::string ExtractFieldName(std::string_view text, int32_t& pos) {
    const auto length = static_cast<int32_t>(text.size());
    if (pos < 1) {
        pos = 1;
    }
    if (pos > length) {
        pos = length + 1;
        return std::string();
    }
    const size_t separator = text.find(';', static_cast<size_t>(pos - 1));
    const size_t end = separator == std::string_view::npos ? text.size() : separator;
    std::string result = Trim(text.substr(static_cast<size_t>(pos - 1), end - static_cast<size_t>(pos - 1)));
    // Of the 2 added, one turns the offset into a 1-based position and one steps over the ';'.
    pos = separator == std::string_view::npos ? length + 1 : static_cast<int32_t>(separator) + 2;
    return result;
}

// The owner's indexes must be rebuilt after the new name is stored, or Lookup would search by the
// old key.
void TCRTableInfo::SetTableName(std::string value) {
    FTableName = std::move(value);
    if (FOwner != nullptr) {
        ++FOwner->FChanges;
        FOwner->RebuildIndexes();
    }
}

void TCRTableInfo::SetTableAlias(std::string value) {
    FTableAlias = std::move(value);
    if (FOwner != nullptr) {
        ++FOwner->FChanges;
        FOwner->RebuildIndexes();
    }
}

// Catalog and schema are not index keys, as FindByParts compares them item by item, so the change
// is counted without a rebuild.
void TCRTableInfo::SetCatalog(std::string value) {
    FCatalog = std::move(value);
    if (FOwner != nullptr) {
        ++FOwner->FChanges;
    }
}

void TCRTableInfo::SetSchema(std::string value) {
    FSchema = std::move(value);
    if (FOwner != nullptr) {
        ++FOwner->FChanges;
    }
}

// Updates may be nested: RebuildIndexes does nothing while the count is above 0, so only the
// outermost call rebuilds.
void TCRTablesInfo::EndUpdate() {
    --FUpdateCount;
    RebuildIndexes();
}

// FFactory, when set, makes the item in place of the plain TCRTableInfo. FIndex must equal the
// position in FItems, since Lookup uses it as a subscript. The list owns the item; the returned
// pointer survives later additions, as only the unique_ptr moves, and ends with Clear.
TCRTableInfo* TCRTablesInfo::Add() {
    auto item = FFactory != nullptr ? FFactory(this) : std::make_unique<TCRTableInfo>(this);
    item->FIndex = static_cast<int32_t>(FItems.size());
    FItems.push_back(std::move(item));
    ++FChanges;
    RebuildIndexes();
    return FItems.back().get();
}

void TCRTablesInfo::Clear() {
    FItems.clear();
    ++FChanges;
    RebuildIndexes();
}

TCRTableInfo* TCRTablesInfo::GetItem(int32_t index) const {
    if (index < 0 || index >= GetCount()) {
        throw Exception("List index (" + std::to_string(index) + ") out of bounds");
    }
    return FItems[static_cast<size_t>(index)].get();
}

bool TCRTablesInfo::SameText(std::string_view a, std::string_view b) const {
    if (CaseSensitive) {
        return a == b;
    }
    // AsciiUpperCopy(a) == AsciiUpperCopy(b), without the copies.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Keys are stored in upper case even when CaseSensitive is set; Lookup settles the case afterwards
// with SameText. The stable sort keeps equal keys in list order, so a lookup finds the same first
// item as a scan.
void TCRTablesInfo::RebuildIndexes() {
    if (FUpdateCount > 0) {
        return;
    }
    FNameIndex.clear();
    FAliasIndex.clear();
    for (const auto& item : FItems) {
        FNameIndex.emplace_back(AsciiUpperCopy(item->FTableName), item->FIndex);
        FAliasIndex.emplace_back(AsciiUpperCopy(item->FTableAlias), item->FIndex);
    }
    auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(FNameIndex.begin(), FNameIndex.end(), byKey);
    std::stable_sort(FAliasIndex.begin(), FAliasIndex.end(), byKey);
}

int32_t TCRTablesInfo::Lookup(const std::vector<std::pair<std::string, int32_t>>& index, std::string_view key,
                              bool byAlias) const {
    // The indexes may be out of date during an update, so the items themselves are searched in
    // order.
    if (FUpdateCount > 0) {
        for (const auto& item : FItems) {
            if (SameText(byAlias ? item->FTableAlias : item->FTableName, key)) {
                return item->FIndex;
            }
        }
        return -1;
    }
    const std::string upper = AsciiUpperCopy(key);
    auto it = std::lower_bound(index.begin(), index.end(), upper,
                               [](const auto& entry, const std::string& k) { return entry.first < k; });
    // Entries that differ only in case stand together. With CaseSensitive set, a search for Emp
    // may have to pass an entry for EMP before it meets its own.
    for (; it != index.end() && it->first == upper; ++it) {
        const auto& item = FItems[static_cast<size_t>(it->second)];
        if (SameText(byAlias ? item->FTableAlias : item->FTableName, key)) {
            return it->second;
        }
    }
    return -1;
}

int32_t TCRTablesInfo::IndexOf(std::string_view name) const { return Lookup(FNameIndex, name, false); }

// An empty alias is a key like the others and finds the first table that has none.
int32_t TCRTablesInfo::IndexByAlias(std::string_view alias) const { return Lookup(FAliasIndex, alias, true); }

TCRTableInfo* TCRTablesInfo::FindByName(std::string_view name) const {
    const int32_t index = IndexOf(name);
    return index < 0 ? nullptr : FItems[static_cast<size_t>(index)].get();
}

// Only items without an alias fit, and an empty catalog or schema matches an empty one, not any.
TCRTableInfo* TCRTablesInfo::FindByParts(std::string_view catalog, std::string_view schema,
                                         std::string_view name) const {
    for (const auto& item : FItems) {
        if (SameText(item->FTableName, name) && SameText(item->FSchema, schema) &&
            SameText(item->FCatalog, catalog) && item->FTableAlias.empty()) {
            return item.get();
        }
    }
    return nullptr;
}

// With strict on the aliases must be equal; with strict off an item without an alias fits whatever
// alias is asked for. The first fitting item in list order is returned.
TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(std::string_view name, std::string_view alias, bool strict) const {
    for (const auto& item : FItems) {
        if (SameText(item->FTableName, name) &&
            (SameText(item->FTableAlias, alias) || (!strict && item->FTableAlias.empty()))) {
            return item.get();
        }
    }
    return nullptr;
}

}  // namespace halvik

namespace halvik {

namespace {

// These codes are compared with what the parser's GetNext returns, so they have to match its
// numbering.
constexpr int32_t lxStar = 10;
constexpr int32_t lxDot = 14;
constexpr int32_t lxEqual = 19;
constexpr int32_t lxALL = 100;
constexpr int32_t lxAS = 102;
constexpr int32_t lxDISTINCT = 110;
constexpr int32_t lxFOR = 115;
constexpr int32_t lxJOIN = 125;
constexpr int32_t lxLIMIT = 127;
constexpr int32_t lxOFFSET = 131;

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return SameWord(word, w); });
}

// Plain words that end a FROM list or a select list (clauses the lexer does not list).
bool IsClauseWord(std::string_view word) {
    return IsOneOf(word, {"COMPUTE", "PLAN", "AT", "EXCEPT", "INTERSECT", "INTO"});
}

// Plain words that can stand after a table or an entry without being its alias: join kinds,
// ASE's lock hints, and the clause words.
bool IsReservedWord(std::string_view word) {
    return IsClauseWord(word) || IsOneOf(word, {"CROSS", "NATURAL", "APPLY", "HOLDLOCK", "NOHOLDLOCK", "SHARED",
                                                "READPAST"});
}

// The significant lexemes of a text, with the bracket depth each stands at and its span.
class TLexemWalk {
public:
    explicit TLexemWalk(TSQLParser& parser) : Parser(parser) {}
    int32_t Next() {
        do {
            Code = Parser.GetNext(Lexem);
        } while (Code == lkBlank || Code == lkComment);
        Taken();
        return Code;
    }
    // Takes Code and Lexem as the current lexeme (after a hook moved the parser on).
    void Taken() {
        Start = static_cast<size_t>(Parser.PrevPos());
        End = static_cast<size_t>(Parser.CurrPos());
        // The depth falls before a closing bracket is recorded and rises after an opening one, so
        // both carry the outer depth: in f(a) the four depths are 0, 0, 1, 0. An unmatched closing
        // bracket gives -1, which EndsList takes as the end.
        if (Code == lxRightBracket) {
            --FInner;
        }
        Depth = FInner;
        if (Code == lxLeftBracket) {
            ++FInner;
        }
    }
    // After a hook: when it read on (the parser moved past position), the lexeme it left
    // becomes the current one, the depth counted as if the walk had read it.
    void Resync(int32_t oldCode, int32_t position) {
        // The hook read nothing, and calling Taken again would count a bracket twice.
        if (Parser.CurrPos() == position) {
            return;
        }
        // Taken has already counted this bracket. When the hook reads past the closing one, which
        // the walk then never sees, the count would stay one too high.
        if (oldCode == lxLeftBracket) {
            --FInner;
        } else if (oldCode == lxRightBracket) {
            ++FInner;
        }
        Taken();
    }
    // Reads on to the bracket that closes the one just read.
    void SkipBracket() {
        // Must be called with the opening bracket current. Its partner is the first closing
        // bracket at the same depth, and the walk stops on it, or at the end of the text.
        const int32_t depth = Depth;
        while (Next() != lkEnd && !(Code == lxRightBracket && Depth == depth)) {
        }
    }
    // Reads on to the first SELECT at depth 0; false at the end.
    bool ToSelect() {
        // In WITH c AS (SELECT 1) SELECT 2 the first SELECT stands at depth 1 and is passed over.
        while (Next() != lkEnd) {
            if (Code == lxSELECT && Depth == 0) {
                return true;
            }
        }
        return false;
    }
    bool IsName() const { return Code == lkIdent && !IsReservedWord(Lexem); }

    TSQLParser& Parser;
    int32_t Code = lkEnd;
    std::string Lexem;
    int32_t Depth = 0;
    size_t Start = 0;
    size_t End = 0;

private:
    int32_t FInner = 0;
};

// The end of a FROM list or a select list: a clause of the statement at depth 0, or a bracket
// closing the statement.
bool EndsList(const TLexemWalk& walk) {
    if (walk.Code == lkEnd || walk.Depth < 0) {
        return true;
    }
    // Inside brackets nothing ends the list, so the FROM of a subquery does not cut it short.
    if (walk.Depth > 0) {
        return false;
    }
    return walk.Parser.IsClause(walk.Code) || walk.Code == lxSemicolon || walk.Code == lxFOR ||
           walk.Code == lxLIMIT || walk.Code == lxOFFSET || walk.Code == lxFROM ||
           (walk.Code == lkIdent && IsClauseWord(walk.Lexem));
}

// A dotted name from the current lexeme on (a name part, with empty parts as in db..t): the
// name as written; the walk stands on the lexeme after it.
std::string ReadDottedName(TLexemWalk& walk) {
    std::string name;
    // Each round takes at most one name and one dot, so db..t keeps its empty part. A second name
    // with no dot before it is left to the caller as a possible alias.
    while (true) {
        if (walk.Code == lkIdent) {
            name += walk.Lexem;
            walk.Next();
        }
        if (walk.Code != lxDot) {
            return name;
        }
        name += '.';
        walk.Next();
    }
}

std::unique_ptr<TSQLParser> MakeReader(const TSQLInfo& info, std::string_view sql) {
    auto parser = info.ParserClass() != nullptr ? info.ParserClass()(sql) : MakeSQLParser(sql);
    // Blanks and comments come as lexemes of their own (the walk passes over them), so that
    // each lexeme's span starts at its first character.
    parser->SkipBlanks = false;
    parser->SkipComments = false;
    return parser;
}

}  // namespace

// An override that reads on must leave the next lexeme in the code and text it was given, since
// Resync takes them as the current one.
void TSQLInfo::AfterColumnName(TSQLParser&, int32_t&, std::string&) const {}

// The last argument is the table name read so far; an override can change it before the table is
// added.
void TSQLInfo::AfterTableName(TSQLParser&, int32_t&, std::string&, std::string&) const {}

// The list is cleared first, so a text without a SELECT or a FROM leaves it empty. FROM a x JOIN b
// y, c gives a with alias x, b with alias y, and c with an empty alias.
void TSQLInfo::ParseTablesInfo(std::string_view sql, TCRTablesInfo& tablesInfo) const {
    tablesInfo.Clear();
    auto parser = MakeReader(*this, sql);
    TLexemWalk walk(*parser);
    if (!walk.ToSelect()) {
        return;
    }
    while (walk.Next() != lkEnd && !(walk.Code == lxFROM && walk.Depth == 0)) {
        // A closing bracket without an opening one ends the statement before its FROM.
        if (walk.Depth < 0) {
            return;
        }
    }
    if (walk.Code != lxFROM) {
        return;
    }
    // Outside an update each Add and each change of name or alias would rebuild both indexes; here
    // that is done once, in EndUpdate.
    tablesInfo.BeginUpdate();
    walk.Next();
    while (!EndsList(walk)) {
        while (TablePrefixKeywordAllowed() && walk.Code >= 100 && walk.Code != lxSELECT) {
            walk.Next();
        }
        std::string name;
        if (walk.Code == lxLeftBracket) {
            walk.SkipBracket();  // a derived table: no table of its own
            walk.Next();
        } else if (walk.Code == lkIdent) {
            name = ReadDottedName(walk);
            // Kept from before the hook, so that Resync can tell whether it read on and which
            // bracket count to take back.
            const int32_t code = walk.Code;
            const int32_t position = parser->CurrPos();
            AfterTableName(*parser, walk.Code, walk.Lexem, name);
            walk.Resync(code, position);
        }
        std::string alias;
        if (walk.Code == lxAS && TableAliasAsAllowed()) {
            walk.Next();
        }
        if (walk.IsName()) {
            alias = walk.Lexem;
            walk.Next();
        }
        // A derived table leaves name empty, so its alias is read past but not recorded.
        if (!name.empty()) {
            TCRTableInfo* table = tablesInfo.Add();
            table->SetTableName(name);
            table->SetTableAlias(alias);
        }
        // On to the next item: past an ON condition, hints and anything else of this item.
        while (!EndsList(walk)) {
            // A comma inside brackets, as in f(a, b), starts no new item. The separator itself is
            // read past before the break, so the next round begins at what follows it.
            const bool next = walk.Depth == 0 && (walk.Code == lxComma || walk.Code == lxJOIN ||
                                                  (walk.Code == lkIdent && SameWord(walk.Lexem, "APPLY")));
            walk.Next();
            if (next) {
                break;
            }
        }
    }
    tablesInfo.EndUpdate();
}

// The text is read twice: first for its tables, which TableIndex refers to, then from the start
// for the select list. T.ID AS X gives Alias X, Expr T.ID, Name ID and Table T; A + B sets Expr
// alone.
void TSQLInfo::ParseColumnsInfo(std::string_view sql, TCRColumnsInfo& columnsInfo) const {
    columnsInfo.Clear();
    TCRTablesInfo tables;
    ParseTablesInfo(sql, tables);
    auto parser = MakeReader(*this, sql);
    TLexemWalk walk(*parser);
    if (!walk.ToSelect()) {
        return;
    }
    walk.Next();
    if (walk.Code == lxALL || walk.Code == lxDISTINCT) {
        walk.Next();
    }
    if (walk.Code == lkIdent && SameWord(walk.Lexem, "TOP")) {
        // Serves both TOP 10 and TOP (10): the walk stands on the number or the closing bracket,
        // and the step after it moves on to the first entry.
        if (walk.Next() == lxLeftBracket) {
            walk.SkipBracket();
        }
        walk.Next();
    }
    struct TLexem {
        int32_t Code;
        int32_t Depth;
        size_t Start;
        size_t End;
    };
    std::vector<TLexem> entry;
    const auto take = [&] {
        entry.push_back({walk.Code, walk.Depth, walk.Start, walk.End});
        walk.Next();
    };
    while (!EndsList(walk)) {
        // The entry's lexemes; a name that starts it (after a label) goes through the hook.
        entry.clear();
        while (!EndsList(walk) && !(walk.Depth == 0 && walk.Code == lxComma)) {
            // A name starts at the entry's first lexeme, or at its third after a label: in X =
            // T.ID the first two are X and '='.
            const bool nameStart = entry.empty() || (entry.size() == 2 && entry[1].Code == lxEqual &&
                                                     entry[0].Code == lkIdent);
            if (!nameStart || (walk.Code != lkIdent && walk.Code != lxStar)) {
                take();
                continue;
            }
            // Takes the whole dotted name, and a plain alias right after it, before the hook sees
            // the next lexeme. At least one lexeme is taken here, so the loop advances even when
            // the hook reads nothing.
            while (walk.Code == lkIdent || walk.Code == lxStar || walk.Code == lxDot) {
                take();
            }
            const int32_t code = walk.Code;
            const int32_t position = parser->CurrPos();
            AfterColumnName(*parser, walk.Code, walk.Lexem);
            walk.Resync(code, position);
        }
        if (walk.Depth == 0 && walk.Code == lxComma) {
            walk.Next();
        }
        // A comma with nothing before it adds no column.
        if (entry.empty()) {
            continue;
        }
        TCRColumnInfo& column = columnsInfo.Add();
        // Cut from the source text by its span, so a quoted name keeps its quotes.
        const auto lexem = [&](const TLexem& l) { return std::string(sql.substr(l.Start, l.End - l.Start)); };
        const auto isName = [&](const TLexem& l) {
            return l.Depth == 0 && l.Code == lkIdent && !IsReservedWord(lexem(l));
        };
        size_t first = 0;
        size_t end = entry.size();
        // At most one of the three alias forms applies. X = T.ID moves first past the label, T.ID
        // AS X drops the last two lexemes, and T.ID X the last one; what remains from first to end
        // is the expression.
        if (end >= 3 && isName(entry[0]) && entry[1].Code == lxEqual && entry[1].Depth == 0) {
            column.Alias = lexem(entry[0]);
            first = 2;
        } else if (end - first >= 3 && entry[end - 2].Code == lxAS && entry[end - 2].Depth == 0 &&
                   (isName(entry[end - 1]) || entry[end - 1].Code == lkString)) {
            column.Alias = lexem(entry[end - 1]);
            end -= 2;
        } else if (end - first >= 2 && isName(entry[end - 1])) {
            // A trailing name after a value (not after an operator or a dot) is the entry's alias.
            const int32_t before = entry[end - 2].Code;
            // In A + B an operator stands before B, and in T.ID a dot stands before ID, so neither
            // ends in an alias; after the END of a CASE a name is one.
            if (before == lkIdent || before == lkNumber || before == lkString || before == lxRightBracket ||
                before == lxEND) {
                column.Alias = lexem(entry[end - 1]);
                end -= 1;
            }
        }
        column.Expr = std::string(sql.substr(entry[first].Start, entry[end - 1].End - entry[first].Start));
        // A column reference: names (or a last star) joined by dots, nothing else.
        bool reference = true;
        // Counted from first, names stand at even steps and dots at odd ones. T.* passes because
        // its star comes last.
        for (size_t i = first; i < end && reference; ++i) {
            const bool namePart = (i - first) % 2 == 0;
            reference = entry[i].Depth == 0 &&
                        (namePart ? entry[i].Code == lkIdent || (entry[i].Code == lxStar && i + 1 == end)
                                  : entry[i].Code == lxDot);
        }
        // An even number of lexemes means that the last one is a dot with no name after it.
        if (!reference || (end - first) % 2 == 0) {
            continue;
        }
        column.Name = lexem(entry[end - 1]);
        if (end - first >= 3) {
            // Everything before the last dot: for db.t.id this is db.t.
            column.Table = std::string(sql.substr(entry[first].Start, entry[end - 2].Start - entry[first].Start));
            // The alias goes first, as a table that has one is referred to by it; the table name
            // is the fallback.
            column.TableIndex = tables.IndexByAlias(column.Table);
            if (column.TableIndex < 0) {
                column.TableIndex = tables.IndexOf(column.Table);
            }
        } else if (tables.GetCount() == 1) {
            // With a single table in the list an unqualified name is taken to be its column; with
            // several, TableIndex keeps its initial value.
            column.TableIndex = 0;
        }
    }
}

// Valid indexes run from 0 to GetCount() - 1; in an empty list every index throws.
const TCRColumnInfo& TCRColumnsInfo::GetItem(int32_t index) const {
    if (index < 0 || index >= GetCount()) {
        throw Exception("List index (" + std::to_string(index) + ") out of bounds");
    }
    return FItems[static_cast<size_t>(index)];
}

}  // namespace halvik
