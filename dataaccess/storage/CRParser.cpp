/*
 * Splits text into tokens, in a general form and in a form set up for SQL, using sorted lists that
 * map keywords and symbols to number codes. GetNextCode drives the work: it remembers where the
 * scan began, lets ScanToken find the next token, takes its text from the recorded span and turns
 * an identifier into a keyword code if the keyword list knows it. Codes of 1 and above come from
 * the lists, while lower ones are general kinds such as lkIdent or lkEnd. ToLexem and ToAnyLexem
 * skip ahead by calling GetNextCode repeatedly. Text positions count from 1, and a list must be
 * sorted after its last Add before Find can be relied on.
 */
#include "dataaccess/storage/CRParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {

// Independent of the locale: bytes from 128 up stay as they are, so non-ASCII letters match only
// byte for byte.
unsigned char AsciiUpper(unsigned char ch) noexcept {
    return ch >= 'a' && ch <= 'z' ? static_cast<unsigned char>(ch - 'a' + 'A') : ch;
}

// Other control characters are not blanks; a form feed (12), for instance, ends in the unknown
// symbol exception of ScanToken.
bool IsBlank(unsigned char ch) noexcept { return ch == 9 || ch == 10 || ch == 13 || ch == 32; }

// Both sorting and searching go through this order, so they must keep sharing it. Case is ignored
// for ASCII letters, bytes compare as unsigned, and a key that is a prefix of another comes first:
// "IN" before "INTO".
int CompareKeys(std::string_view a, std::string_view b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = AsciiUpper(static_cast<unsigned char>(a[i]));
        const unsigned char y = AsciiUpper(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

using KeywordEntry = TLexemEntry;

// The one-character symbols of the base lexer, codes 1 to 28 in this order.
constexpr std::string_view BaseSymbolChars = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";

// The codes continue after the 28 base symbols, so one number identifies either a symbol or a
// keyword.
constexpr KeywordEntry BaseKeywordEntries[] = {{"AND", 29}, {"NOT", 30}, {"OR", 31}};

// The codes equal those the same characters have in the base list, for example "(" is 8 in both.
// Symbols left out, such as "<" or "+", come back as lkSymbol, so "<=" is read as an lkSymbol
// followed by code 19.
constexpr KeywordEntry SQLSymbolEntries[] = {{"(", 8},  {")", 9},  {"*", 10}, {",", 12}, {".", 14}, {"/", 15},
                                             {":", 16}, {";", 17}, {"=", 19}, {"?", 21}, {"@", 22}};

// IsJoinKeyword, IsSelectModifier and SQLClauseCodes repeat some of these codes as plain numbers,
// so a renumbering has to be made there too.
constexpr KeywordEntry SQLKeywordEntries[] = {
    {"ALL", 100},      {"AND", 101},       {"AS", 102},          {"BEGIN", 103},     {"BY", 104},
    {"CASE", 105},     {"COMMIT", 106},    {"DELETE", 108},      {"DESC", 109},      {"DISTINCT", 110},
    {"ELSE", 111},     {"END", 112},       {"EXECUTE", 113},     {"FETCH", 114},     {"FOR", 115},
    {"FROM", 116},     {"FULL", 117},      {"GROUP", 118},       {"HAVING", 119},    {"INNER", 120},
    {"INSERT", 121},   {"INTO", 123},      {"IS", 124},          {"JOIN", 125},      {"LEFT", 126},
    {"LIMIT", 127},    {"LOCK", 128},      {"MINUS", 129},       {"NOT", 130},       {"OFFSET", 131},
    {"ON", 132},       {"OR", 134},        {"ORDER", 135},       {"OUTER", 137},     {"RELEASE", 142},
    {"RETURNING", 143}, {"RIGHT", 144},    {"ROLLBACK", 145},    {"SAVEPOINT", 146}, {"SELECT", 147},
    {"SET", 148},      {"THEN", 149},      {"TO", 150},          {"TRANSACTION", 151}, {"UNION", 152},
    {"UPDATE", 153},   {"WHEN", 154},      {"WHERE", 155},       {"WITH", 156},      {"VALUES", 157},
    {"CONFLICT", 161},
};

// Clause keywords of a SELECT in clause order; 122 is carried though no list names it.
constexpr int32_t SQLClauseCodes[] = {155, 118, 119, 152, 122, 129, 135};

// A process-wide list filled once from a table.
struct TFilledList {
    TLexemList List;
    explicit TFilledList(std::span<const KeywordEntry> entries) { FillLexemList(List, entries); }
    // The code is the position in the string plus 1, so inserting or moving a character renumbers
    // those after it.
    explicit TFilledList(std::string_view symbolChars) {
        for (size_t i = 0; i < symbolChars.size(); ++i) {
            List.Add(symbolChars.substr(i, 1), static_cast<int32_t>(i + 1));
        }
        List.Sort();
    }
};

}  // namespace

void FillLexemList(TLexemList& list, std::span<const TLexemEntry> entries) {
    for (const auto& entry : entries) {
        list.Add(entry.Key, entry.Code);
    }
    list.Sort();
}

TLexemList::~TLexemList() = default;

// Codes start at 1 because GetNextCode treats smaller values as general token kinds. The new entry
// goes to the end, out of order until Sort runs.
void TLexemList::Add(std::string_view key, int32_t code) {
    HALVIK_ASSERT(code >= 1, "Lexem code below 1");
    std::string upper(key);
    for (auto& ch : upper) {
        ch = static_cast<char>(AsciiUpper(static_cast<unsigned char>(ch)));
    }
    FEntries.emplace_back(std::move(upper), code);
    Changed();
}

void TLexemList::Sort() {
    // A stable sort leaves entries with equal keys in the order they were added. Entry indices
    // obtained earlier may point to other entries afterwards.
    std::stable_sort(FEntries.begin(), FEntries.end(),
                     [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
    Changed();
}

// Drops the length index, which holds entry positions that an Add or Sort can make stale. Buckets
// handed out earlier become invalid here, and the entries themselves are changed outside the lock,
// so a list must not be altered while another thread searches it.
void TLexemList::Changed() {
    std::scoped_lock lock(FLock);
    FPublishedIndex.store(nullptr, std::memory_order_release);
    FIndex.reset();
}

// Builds the index on first use. The acquire load pairs with the release store below, so a thread
// that sees the pointer also sees the finished index and needs no lock; the second test under the
// lock keeps two threads from both building it.
const TLexemList::TLengthIndex& TLexemList::LengthIndex() const {
    if (const TLengthIndex* index = FPublishedIndex.load(std::memory_order_acquire); index != nullptr) {
        return *index;
    }
    std::scoped_lock lock(FLock);
    if (FIndex == nullptr) {
        auto index = std::make_unique<TLengthIndex>();
        // Walking the sorted entries in order leaves each bucket sorted as well, which Find
        // depends on. The keys AS, BY and FROM give five buckets, with 0 and 1 in bucket 2 and 2
        // in bucket 4. Empty keys are left out and so can never be found.
        for (size_t i = 0; i < FEntries.size(); ++i) {
            const size_t length = FEntries[i].first.size();
            if (length == 0) {
                continue;
            }
            if (index->size() < length + 1) {
                index->resize(length + 1);
            }
            (*index)[length].push_back(static_cast<int32_t>(i));
        }
        FIndex = std::move(index);
        FPublishedIndex.store(FIndex.get(), std::memory_order_release);
    }
    return *FIndex;
}

size_t TLexemList::MaxLength() const {
    const auto& index = LengthIndex();
    return index.empty() ? 0 : index.size() - 1;
}

std::span<const int32_t> TLexemList::GetLengthBucket(size_t length) const {
    const auto& index = LengthIndex();
    if (length >= index.size()) {
        return {};
    }
    return index[length];
}

// Binary search among the keys of the same length only. In the base keywords "not" looks in bucket
// 3, which holds AND and NOT, tries the second entry first and returns index 1. The result is an
// entry index for GetKey and GetValue, not a code; -1 means not found.
int32_t TLexemList::Find(std::string_view span) const {
    const auto bucket = GetLengthBucket(span.size());
    size_t low = 0;
    size_t high = bucket.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const int cmp = CompareKeys(FEntries[static_cast<size_t>(bucket[mid])].first, span);
        if (cmp == 0) {
            return bucket[mid];
        }
        if (cmp < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return -1;
}

const TLexemList& BaseSymbols() {
    static const TFilledList list(BaseSymbolChars);
    return list.List;
}

const TLexemList& BaseKeywords() {
    static const TFilledList list(BaseKeywordEntries);
    return list.List;
}

const TLexemList& SQLSymbols() {
    static const TFilledList list(SQLSymbolEntries);
    return list.List;
}

const TLexemList& SQLKeywords() {
    static const TFilledList list(SQLKeywordEntries);
    return list.List;
}

const std::vector<int32_t>& SQLClauses() {
    static const std::vector<int32_t> clauses(std::begin(SQLClauseCodes), std::end(SQLClauseCodes));
    return clauses;
}

TParser::TParser(std::string_view text) : SymbolList(&BaseSymbols()), KeywordList(&BaseKeywords()), FText(text) {
    Reset();
}

TParser::~TParser() = default;

// A span start of -1 means that no token text is recorded. The options and the lists keep their
// settings.
void TParser::Reset() {
    FPos = 1;
    FScanStart = 1;
    FPrevScanStart = 1;
    FSpanStart = -1;
    FSpanLength = 0;
    FCode = lkBlank;
    FLexem.clear();
}

// The underscore (95) is left out because IsAlpha claims it. A character that is no blank, letter,
// digit or symbol makes ScanToken throw.
bool TParser::IsSymbol(unsigned char ch) const {
    return (ch >= 33 && ch <= 47) || (ch >= 58 && ch <= 64) || (ch >= 91 && ch <= 94) || ch == 96 ||
           (ch >= 123 && ch <= 127);
}

// Taking all bytes from 128 up as letters keeps multi-byte characters whole inside a name.
bool TParser::IsAlpha(unsigned char ch) const {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch >= 128;
}

bool TParser::IsNumber(unsigned char ch) const { return ch >= '0' && ch <= '9'; }

bool TParser::IsStringQuote(unsigned char ch) const { return ch == '"' || ch == '\''; }

bool TParser::IsIdentQuote(unsigned char) const { return false; }

bool TParser::IsInlineComment(int32_t pos) const {
    return pos + 1 <= TextLength() && CharAt(pos) == '/' && CharAt(pos + 1) == '/';
}

// Stops one past the end of the text when the character does not occur, which ScanToken reads as
// an unclosed quote.
void TParser::FindChar(unsigned char ch) noexcept {
    while (FPos <= TextLength() && CharAt(FPos) != ch) {
        ++FPos;
    }
}

int32_t TParser::FindInList(const TLexemList& list, int32_t start, int32_t length) const {
    return list.Find(std::string_view(FText).substr(static_cast<size_t>(start - 1), static_cast<size_t>(length)));
}

int32_t TParser::GetNext(std::string& lexem) {
    const int32_t code = GetNextCode();
    lexem = FLexem;
    return code;
}

// Goes back one token only, since a second call finds the same start. The last code and text stay
// in place until the next scan, which reads the token again together with any blanks or comments
// skipped before it.
void TParser::Back() noexcept { FPos = FScanStart; }

int32_t TParser::GetNextCode() {
    FPrevScanStart = FScanStart;
    FScanStart = FPos;
    FSpanStart = -1;
    FSpanLength = 0;
    FLexem.clear();
    int32_t code = ScanToken();
    // A symbol found in the list already has its code and text from ScanToken; the other kinds get
    // their text from the span here. An empty string literal has span length 0 and leaves the text
    // empty.
    if (code < 1) {
        if (FSpanStart > 0 && FSpanLength > 0) {
            FLexem.assign(FText, static_cast<size_t>(FSpanStart - 1), static_cast<size_t>(FSpanLength));
        }
        if (code == lkIdent && !NoKeywordLookup && FSpanLength > 0) {
            const int32_t index = FindInList(*KeywordList, FSpanStart, FSpanLength);
            if (index >= 0) {
                code = KeywordList->GetValue(static_cast<size_t>(index));
                HALVIK_ASSERT(code >= 1, "Keyword code below 1");
                if (UpperKeywords) {
                    for (auto& ch : FLexem) {
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                }
            }
        }
    }
    FCode = code;
    return code;
}

// Moves FPos past one token and returns its kind or code. The loop repeats because blanks and
// comments can alternate any number of times before the token. At the end of the text it returns
// lkEnd, on repeated calls too.
int32_t TParser::ScanToken() {
    const int32_t length = TextLength();
    while (true) {
        if (FPos > length) {
            return lkEnd;
        }
        const int32_t blankStart = FPos;
        while (FPos <= length && IsBlank(CharAt(FPos))) {
            ++FPos;
        }
        if (FPos > blankStart) {
            FSpanStart = blankStart;
            FSpanLength = FPos - blankStart;
            if (!SkipBlanks) {
                return lkBlank;
            }
            FSpanStart = -1;
            FSpanLength = 0;
        }
        if (FPos > length) {
            return lkEnd;
        }
        const int32_t commentStart = FPos;
        bool comment = false;
        if (!NoLineComments && IsInlineComment(FPos)) {
            // The line break is not part of the comment; it is read as a blank on the next pass.
            while (FPos <= length && CharAt(FPos) != 13 && CharAt(FPos) != 10) {
                ++FPos;
            }
            comment = true;
        } else if (!CommentBegin.empty() &&
                   std::string_view(FText).substr(static_cast<size_t>(FPos - 1)).starts_with(CommentBegin)) {
            // The closer is searched from the opener's first character on, so "/*/" is closed.
            const size_t close = FText.find(CommentEnd, static_cast<size_t>(FPos - 1));
            FPos = close == std::string::npos ? length + 1 : static_cast<int32_t>(close + CommentEnd.size()) + 1;
            comment = true;
        }
        if (!comment) {
            break;
        }
        if (!SkipComments) {
            FSpanStart = commentStart;
            FSpanLength = FPos - commentStart;
            return lkComment;
        }
    }

    const unsigned char ch = CharAt(FPos);
    const int32_t start = FPos;
    if (IsAlpha(ch)) {
        ++FPos;
        while (FPos <= length && (IsAlpha(CharAt(FPos)) || IsNumber(CharAt(FPos)) || CharAt(FPos) == '$')) {
            ++FPos;
        }
        FSpanStart = start;
        FSpanLength = FPos - start;
        return lkIdent;
    }
    if (IsNumber(ch)) {
        while (FPos <= length && IsNumber(CharAt(FPos))) {
            ++FPos;
        }
        // The separator belongs to the number only when a digit follows, so "1.2.3" gives "1.2",
        // "." and "3", and "1." gives "1" and ".".
        if (FPos + 1 <= length && CharAt(FPos) == static_cast<unsigned char>(DecimalSeparator) &&
            IsNumber(CharAt(FPos + 1))) {
            ++FPos;
            while (FPos <= length && IsNumber(CharAt(FPos))) {
                ++FPos;
            }
        }
        FSpanStart = start;
        FSpanLength = FPos - start;
        return lkNumber;
    }
    // FPos stays on the offending character, so a further call throws again.
    if (!IsSymbol(ch)) {
        char message[64];
        std::snprintf(message, sizeof(message), "Parser: The unknown symbol $%02X  '", ch);
        throw Exception(std::string(message) + static_cast<char>(ch) + "'");
    }
    if (IsStringQuote(ch) || IsIdentQuote(ch)) {
        const bool ident = !IsStringQuote(ch);
        const unsigned char close = ClosingQuote(ch);
        ++FPos;
        FindChar(close);
        while (ident && close != ch && FPos < length && CharAt(FPos + 1) == close) {
            FPos += 2;  // a doubled closing bracket inside the name
            FindChar(close);
        }
        const bool closed = FPos <= length;
        if (closed) {
            ++FPos;  // the closing quote
        }
        // Quoted names keep their quotes, so a quoted keyword does not match the plain words of
        // the keyword list.
        if (ident || KeepStringQuotes) {
            FSpanStart = start;
            FSpanLength = FPos - start;
        } else {
            // Takes off the opening quote, and the closing one only if there was one: 'ab' at
            // position 1 ends with FPos 5 and length 2, and the same text without its last quote
            // ends with FPos 4 and length 2.
            FSpanStart = start + 1;
            FSpanLength = FPos - start - 1 - (closed ? 1 : 0);
        }
        return ident ? lkIdent : lkString;
    }
    // The longest run of symbol characters that the symbol list knows.
    const auto maxLength = static_cast<int32_t>(SymbolList->MaxLength());
    int32_t bestIndex = -1;
    int32_t bestLength = 0;
    // An unknown length does not end the search, because a longer run may still be in the list;
    // the last match is the longest.
    for (int32_t n = 1; n <= maxLength && start + n - 1 <= length; ++n) {
        if (n > 1 && !IsSymbol(CharAt(start + n - 1))) {
            break;
        }
        const int32_t index = FindInList(*SymbolList, start, n);
        if (index >= 0) {
            bestIndex = index;
            bestLength = n;
        }
    }
    if (bestIndex < 0) {
        ++FPos;
        FSpanStart = start;
        FSpanLength = 1;
        return lkSymbol;
    }
    FPos = start + bestLength;
    FLexem = SymbolList->GetKey(static_cast<size_t>(bestIndex));
    const int32_t code = SymbolList->GetValue(static_cast<size_t>(bestIndex));
    HALVIK_ASSERT(code >= 1 && !FLexem.empty(), "Symbol without code or text");
    return code;
}

// Starts with the token after the current one and consumes the one found. With nested set, a match
// counts only at bracket depth 0: searching FROM in "(SELECT a FROM b) x FROM t" passes the first
// and stops at the second. An unmatched closing bracket makes the depth negative, and nothing
// matches until an opening one restores it.
int32_t TParser::ToLexem(int32_t code, bool nested) {
    int32_t depth = 0;
    while (true) {
        const int32_t current = GetNextCode();
        if (current == lkEnd) {
            return lkEnd;
        }
        if (nested) {
            if (current == lxLeftBracket) {
                ++depth;
            } else if (current == lxRightBracket) {
                --depth;
            }
        }
        if (current == code && (!nested || depth == 0)) {
            return current;
        }
    }
}

// Brackets are handled before the codes are compared, so a bracket code in the list never matches.
// With stopAtClose the bracket that closes the surrounding level ends the search and is already
// consumed on return.
int32_t TParser::ToAnyLexem(std::span<const int32_t> codes, bool stopAtClose) {
    int32_t depth = 0;
    while (true) {
        const int32_t current = GetNextCode();
        if (current == lkEnd) {
            return lkEnd;
        }
        if (current == lxLeftBracket) {
            ++depth;
        } else if (current == lxRightBracket) {
            --depth;
            if (stopAtClose && depth < 0) {
                return lxRightBracket;
            }
        } else if (depth == 0 && std::find(codes.begin(), codes.end(), current) != codes.end()) {
            return current;
        }
    }
}

// The base constructor installs the general lists first; these replace them. The parser only
// points to the lists, which are shared by all parsers.
TSQLParser::TSQLParser(std::string_view text) : TParser(text), ClauseList(&SQLClauses()) {
    KeywordList = &SQLKeywords();
    SymbolList = &SQLSymbols();
    DecimalSeparator = '.';
}

// ScanToken tests letters before symbols, so "#tmp" and "$x" are read as one name here, unlike in
// the base parser.
bool TSQLParser::IsAlpha(unsigned char ch) const {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch == '#' || ch == '$' || ch >= 128;
}

bool TSQLParser::IsInlineComment(int32_t pos) const {
    return pos + 1 <= TextLength() && CharAt(pos) == '-' && CharAt(pos + 1) == '-';
}

// FULL, INNER, JOIN, LEFT, OUTER and RIGHT.
bool TSQLParser::IsJoinKeyword(int32_t code) const {
    return code == 117 || code == 120 || code == 125 || code == 126 || code == 137 || code == 144;
}

// ALL and DISTINCT.
bool TSQLParser::IsSelectModifier(int32_t code) const { return code == 100 || code == 110; }

bool TSQLParser::IsClause(int32_t code) const {
    return std::find(ClauseList->begin(), ClauseList->end(), code) != ClauseList->end();
}

// Compares places in the clause list, not code values: WHERE (155) against ORDER (135) gives -1,
// since WHERE stands first. The result is -2 if either code is not a clause, so a caller must not
// take every negative value as "before".
int TSQLParser::CompareClauses(int32_t a, int32_t b) const {
    const auto ia = std::find(ClauseList->begin(), ClauseList->end(), a);
    const auto ib = std::find(ClauseList->begin(), ClauseList->end(), b);
    if (ia == ClauseList->end() || ib == ClauseList->end()) {
        return -2;
    }
    return ia > ib ? 1 : (ia < ib ? -1 : 0);
}

std::unique_ptr<TSQLParser> MakeSQLParser(std::string_view text) { return std::make_unique<TSQLParser>(text); }

}  // namespace halvik
