// Filter and constraint expressions of the data: the lexer setup, the parser that turns a text
// into a tree of nodes, the evaluation of a tree against a record and pattern matching.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Assert.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/MemData.h"

namespace halvik {

namespace {

using enum TExpressionType;

// Codes of the filter lexer's symbols and keywords.
constexpr int32_t tkEqual = 1;
// Codes 1 to 6 are the six comparison symbols, and ParseCompare accepts them as one range from
// tkEqual to tkNoEqual. A further symbol must therefore get a code outside that range unless
// OperatorKind can turn it into a node kind.
constexpr int32_t tkNoEqual = 6;
constexpr int32_t tkOpen = 7;
constexpr int32_t tkValueList = 8;  // "(" after IN: no symbol of its own
constexpr int32_t tkClose = 9;
constexpr int32_t tkMinus = 10;
constexpr int32_t tkPlus = 11;
constexpr int32_t tkMul = 12;
constexpr int32_t tkDiv = 13;
constexpr int32_t tkOpenName = 14;
constexpr int32_t tkCloseName = 15;
constexpr int32_t kwAND = 16;
constexpr int32_t kwFALSE = 17;
constexpr int32_t kwIS = 18;
constexpr int32_t kwLIKE = 19;
constexpr int32_t kwNOT = 20;
constexpr int32_t kwNULL = 21;
constexpr int32_t kwOR = 22;
constexpr int32_t kwTRUE = 23;
constexpr int32_t kwIN = 24;
// First code of the block that indexes FunctionKinds: ParseOperand looks up slot code minus
// kwLOWER, so YEAR with code 28 reads slot 3, ntYear. Codes 25 to 39 must stay contiguous and in
// the table's order. BETWEEN and GETDATE fall inside the block, and their slots hold ntUnknown.
constexpr int32_t kwLOWER = 25;
constexpr int32_t kwBETWEEN = 27;
constexpr int32_t kwGETDATE = 34;
constexpr int32_t kwTRIMRIGHT = 39;

// The numbers repeat the tk constants above as literals, so a change on one side needs the same
// change on the other. Code 8 has no entry because ExpectValueList sets it by hand.
constexpr TLexemEntry FilterSymbolEntries[] = {{"=", 1},  {">", 2},  {"<", 3},  {">=", 4}, {"<=", 5},
                                               {"<>", 6}, {"(", 7},  {")", 9},  {"-", 10}, {"+", 11},
                                               {"*", 12}, {"/", 13}, {"[", 14}, {"]", 15}};

constexpr TLexemEntry FilterKeywordEntries[] = {
    {"AND", 16},     {"FALSE", 17}, {"IS", 18},   {"LIKE", 19},  {"NOT", 20},      {"NULL", 21},
    {"OR", 22},      {"TRUE", 23},  {"IN", 24},   {"LOWER", 25}, {"UPPER", 26},    {"BETWEEN", 27},
    {"YEAR", 28},    {"MONTH", 29}, {"DAY", 30},  {"HOUR", 31},  {"MINUTE", 32},   {"SECOND", 33},
    {"GETDATE", 34}, {"DATE", 35},  {"TIME", 36}, {"TRIM", 37},  {"TRIMLEFT", 38}, {"TRIMRIGHT", 39},
};

// The function node kinds of LOWER .. TRIMRIGHT (codes 25 to 39, GETDATE excluded).
constexpr TExpressionType FunctionKinds[] = {ntLower, ntUpper, ntUnknown, ntYear,     ntMonth,
                                             ntDay,   ntHour,  ntMinute,  ntSecond,   ntUnknown,
                                             ntDate,  ntTime,  ntTrim,    ntTrimLeft, ntTrimRight};

// The result is a view into the caller's storage, so that storage must outlive it. The casts to
// unsigned char keep bytes from 0x80 up from comparing as negative and being trimmed as if they
// were control characters. A text of blanks alone comes back empty.
std::string_view TrimControl(std::string_view text) noexcept {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

bool IsDateKind(const TFieldDesc& field) noexcept {
    const TDataType type = field.DataType();
    return type == TDataType::dtDate || type == TDataType::dtTime || type == TDataType::dtDateTime;
}

bool IsCalculated(const TFieldDesc& field) noexcept {
    return field.FFieldDescKind == TFieldDescKind::fdkCalculated ||
           field.FFieldDescKind == TFieldDescKind::fdkInternalCalc;
}

// A whole number that fits 64 signed bits.
bool IsInt64Kind(const TVariant& value) noexcept {
    // varUInt64 is left out because its upper half exceeds int64_t. Such a value takes the double
    // path of Arithmetic instead.
    const TVarType type = value.VarType();
    return value.IsNumeric() && type != TVarType::varSingle && type != TVarType::varDouble &&
           type != TVarType::varCurrency && type != TVarType::varDecimal && type != TVarType::varUInt64;
}

// Tagged-value arithmetic: NULL on either side gives NULL; two texts add by concatenation;
// integers stay integers while they fit; a date plus or minus a number stays a date; "/" is
// always a division of doubles, by zero giving NaN or an infinity (4-byte float).
TVariant Arithmetic(TExpressionType kind, const TVariant& a, const TVariant& b) {
    // Comes before the division branch, so NULL / 0 is NULL and not a NaN.
    if (a.IsNull() || b.IsNull()) {
        return TVariant::Null();
    }
    // Division never takes the integer path below: 7 / 2 gives 3.5, not 3.
    if (kind == ntDiv) {
        const double divisor = b.AsDouble();
        // The zero divisor is answered by the sign of the dividend: 0 / 0 gives NaN, 5 / 0 plus
        // infinity and -5 / 0 minus infinity.
        if (divisor == 0) {
            const double dividend = a.AsDouble();
            return dividend == 0  ? TVariant(std::numeric_limits<float>::quiet_NaN())
                   : dividend > 0 ? TVariant(std::numeric_limits<float>::infinity())
                                  : TVariant(-std::numeric_limits<float>::infinity());
        }
        return TVariant(a.AsDouble() / divisor);
    }
    // Concatenation needs text on both sides. With a text on one side and a number on the other,
    // the code goes on to the AsDouble path and adds numerically.
    if (kind == ntPlus && a.IsText() && b.IsText()) {
        return TVariant(a.AsString() + b.AsString());
    }
    if (IsInt64Kind(a) && IsInt64Kind(b)) {
        const int64_t x = a.AsInt64();
        const int64_t y = b.AsInt64();
        int64_t r = 0;
        const bool overflow = kind == ntPlus    ? __builtin_add_overflow(x, y, &r)
                              : kind == ntMinus ? __builtin_sub_overflow(x, y, &r)
                                                : __builtin_mul_overflow(x, y, &r);
        // An overflowing result is dropped and worked out again in doubles below:
        // 9223372036854775807 + 1 becomes a double near 9.22e18 rather than wrapping to a negative
        // number.
        if (!overflow) {
            return TVariant(r);
        }
    }
    const double x = a.AsDouble();
    const double y = b.AsDouble();
    const double r = kind == ntPlus ? x + y : kind == ntMinus ? x - y : x * y;
    const bool aDate = a.VarType() == TVarType::varDate;
    const bool bDate = b.VarType() == TVarType::varDate;
    // A date is a count of days, so the kind of the result depends on the operands: date + 1 and
    // date - 1 are dates, date - date is a plain number of days, date + date is marked as a date,
    // and a product is a plain number.
    if (kind != ntMul && (aDate != bDate || (aDate && kind == ntPlus))) {
        return TVariant::Date(r);
    }
    return TVariant(r);
}

// A number lexeme: a 64-bit integer when the text is one, else a double.
std::optional<TVariant> NumberValue(std::string text) {
    if (const auto integer = TryStrToInt64(text)) {
        return TVariant(*integer);
    }
    // The lexeme carries "." as its decimal point, while the float conversion expects the
    // separator of the default format settings. The replacement comes after the integer attempt,
    // which has no use for a separator. A text that is neither form gives nullopt, which the
    // parser reports as a syntax error.
    std::replace(text.begin(), text.end(), '.', DefaultFormatSettings().DecimalSeparator);
    if (const auto real = TryStrToFloat(text)) {
        return TVariant(*real);
    }
    return std::nullopt;
}

// ---- Pattern matching

// One position of a pattern: a character, or any one character.
struct TAtom {
    unsigned char Ch = 0;
    bool Any = false;
};

// Pattern reading. A backslash before % * \ _ makes that character literal; "_" is any one
// character unless the pattern character before it is a backslash; "%" and "*" are wildcards.
struct TPatternReader {
    std::string_view Pattern;

    bool IsWildcard(size_t i) const noexcept { return Pattern[i] == '%' || Pattern[i] == '*'; }
    bool IsEscape(size_t i) const noexcept {
        // The bound on i + 1 makes a backslash at the very end of the pattern an ordinary
        // character, and it stops Next from stepping beyond the pattern.
        return Pattern[i] == '\\' && i + 1 < Pattern.size() &&
               std::strchr("%*\\_", Pattern[i + 1]) != nullptr;
    }
    // The atom at i (not a wildcard); i moves past it.
    TAtom Next(size_t& i) const noexcept {
        // An escape takes two pattern characters and yields one atom, so lengths counted in
        // pattern characters and in atoms differ. Code that compares with a text length has to go
        // through CountAtoms.
        if (IsEscape(i)) {
            i += 2;
            return {static_cast<unsigned char>(Pattern[i - 1]), false};
        }
        // The look back matters after an escaped backslash. In the three characters \\_ the first
        // two form one literal backslash, and the "_" that follows sees a backslash before it and
        // is literal too, so the pattern matches the two-character text \_ and nothing else.
        const bool any = Pattern[i] == '_' && (i == 0 || Pattern[i - 1] != '\\');
        ++i;
        return {static_cast<unsigned char>(Pattern[i - 1]), any};
    }
    // Atoms of the run [begin, end) that holds no wildcard.
    size_t CountAtoms(size_t begin, size_t end) const noexcept {
        // Steps with Next so that escapes count once: a\%b is four pattern characters but three
        // atoms.
        size_t count = 0;
        for (size_t i = begin; i < end; ++count) {
            Next(i);
        }
        return count;
    }
    // Whether the run [begin, end) matches text at its start (text long enough).
    bool MatchesAt(size_t begin, size_t end, std::string_view text) const noexcept {
        // The text index t moves one byte per atom, and there is no check against text.size(). The
        // caller must have compared the length with CountAtoms first. Comparison is by byte and
        // case-sensitive, so a character of several UTF-8 bytes takes several "_".
        size_t t = 0;
        for (size_t i = begin; i < end; ++t) {
            const TAtom atom = Next(i);
            if (!atom.Any && static_cast<unsigned char>(text[t]) != atom.Ch) {
                return false;
            }
        }
        return true;
    }
    // The end (exclusive) of the leftmost occurrence of the run [begin, end) of count atoms in
    // text, or npos. Bit-parallel (shift-and): one bit per atom, the text read once; a run of
    // up to 64 atoms works in one machine word without allocating.
    size_t Find(size_t begin, size_t end, size_t count, std::string_view text) const {
        // An empty run is found at once and uses up no text. The return also protects count - 1
        // below, which would wrap around for zero.
        if (count == 0) {
            return 0;
        }
        // Rounds up to whole words: 64 atoms need one word, 65 need two.
        const size_t words = (count + 63) / 64;
        std::array<uint64_t, 256> oneWordMasks{};
        std::vector<uint64_t> wideMasks;
        uint64_t* masks = oneWordMasks.data();
        if (words > 1) {
            // The table is laid out by character, then by word: the bits of character c start at c
            // * words. With one word this reduces to masks[c], which is what the fast loop
            // indexes.
            wideMasks.assign(256 * words, 0);
            masks = wideMasks.data();
        }
        // Atoms that take any character set their bit under every character.
        size_t k = 0;
        for (size_t i = begin; i < end; ++k) {
            const TAtom atom = Next(i);
            const uint64_t bit = uint64_t{1} << (k % 64);
            if (atom.Any) {
                for (size_t c = 0; c < 256; ++c) {
                    masks[c * words + k / 64] |= bit;
                }
            } else {
                masks[atom.Ch * words + k / 64] |= bit;
            }
        }
        const size_t lastWord = (count - 1) / 64;
        // The bit of the last atom. When it is set in the state, the whole run has matched.
        const uint64_t accept = uint64_t{1} << ((count - 1) % 64);
        if (words == 1) {
            uint64_t state = 0;
            for (size_t t = 0; t < text.size(); ++t) {
                // After text[t] is read, bit k says that atoms 0 to k match the text ending at t.
                // The shift extends each partial match by one atom, the | 1 starts a new one, and
                // the mask drops those the character does not fit. For the run ab in aab the
                // states are 01, 01 and 10; accept is 10, so the result is 3.
                state = ((state << 1) | 1) & masks[static_cast<unsigned char>(text[t])];
                if ((state & accept) != 0) {
                    // The first end found belongs to the leftmost occurrence, because all
                    // occurrences of a run have the same length.
                    return t + 1;
                }
            }
            return std::string_view::npos;
        }
        std::vector<uint64_t> state(words, 0);
        for (size_t t = 0; t < text.size(); ++t) {
            const uint64_t* mask = masks + static_cast<unsigned char>(text[t]) * words;
            // The starting carry plays the part of the | 1 in the one-word loop. After that, the
            // top bit of each word moves into the lowest bit of the next, so that a match passes
            // from atom 63 to atom 64. It must be saved in next before the word is shifted.
            uint64_t carry = 1;
            for (size_t w = 0; w < words; ++w) {
                const uint64_t next = state[w] >> 63;
                state[w] = ((state[w] << 1) | carry) & mask[w];
                carry = next;
            }
            if ((state[lastWord] & accept) != 0) {
                return t + 1;
            }
        }
        return std::string_view::npos;
    }
};

// Whether candidate makes the equality family (=, <>, LIKE, IN and their negations) true for
// left. Texts match as patterns, NULL matching none; booleans compare as booleans; date-times
// within a millisecond are equal.
bool CandidateMatches(const TExpressionNode& node, const TVariant& left, const TVariant& candidate) {
    // The order of the tests matters: text rules come first, then boolean fields, then dates, and
    // the general comparison last. The answer is for the positive form of the operator; Combine
    // inverts it for <>, NOT LIKE and NOT IN.
    const TExpressionType kind = node.NodeType;
    // A text on the left is matched as a pattern for "=" as well, so name = 'A%' is true for Anna.
    // A text on the right of a value that is not text is used as a pattern for the other
    // operators, but "=" leaves it to CompareVariants.
    if ((left.IsText() && candidate.VarType() != TVarType::varDate) ||
        (candidate.IsText() && kind != ntEqual)) {
        // An empty text counts like NULL here and matches nothing, not even another empty text.
        // Through the inversion in Combine the negated operators are then true.
        if (left.IsEmptyOrNull() || candidate.IsEmptyOrNull()) {
            return false;
        }
        // In NOT name LIKE 'A%' the parser binds NOT to name, so the LIKE node has an ntNot as its
        // left operand. OperandValue looks through that NOT to fetch the name, and the negation is
        // applied here to the outcome of the match.
        const bool negated = (kind == ntLike || kind == ntNotLike) && node.LeftOperand->NodeType == ntNot;
        return TData::MatchPattern(left.AsString(), candidate.AsString()) != negated;
    }
    const TExpressionNode& leftNode = *node.LeftOperand;
    if (leftNode.NodeType == ntField && leftNode.FieldDesc->DataType() == TDataType::dtBoolean) {
        // NULL has to be settled before AsBoolean, so that it is compared as NULL and not as a
        // converted truth value.
        if (left.IsNull() || candidate.IsNull()) {
            return CompareVariants(left, candidate) == TVariantRelationship::vrEqual;
        }
        return left.AsBoolean() == candidate.AsBoolean();
    }
    if (left.VarType() == TVarType::varDate && candidate.VarType() == TVarType::varDate) {
        // Date-times are fractions of a day, and the same moment reached by different arithmetic
        // can differ in the last bits. The tolerance is one millisecond expressed in days.
        return std::fabs(left.AsDateTime() - candidate.AsDateTime()) < 1.0 / static_cast<double>(MSecsPerDay);
    }
    return CompareVariants(left, candidate) == TVariantRelationship::vrEqual;
}

// Whether the expression at node is true; its value lives in this small frame, not in the
// caller's, which recurses.
[[gnu::noinline]] bool EvaluatesTrue(TData& data, const TExpressionNode* node, bool& usesCalc) {
    return TData::IsTrue(data.Evaluate(node, usesCalc));
}

// The value of a comparison, arithmetic or equality-family node over its operands' values.
// Kept out of the recursive evaluation so that each level of it takes little stack.
[[gnu::noinline]] TVariant Combine(const TExpressionNode& node, const TVariant& left, const TVariant& right,
                                   bool usesCalc) {
    const TExpressionType kind = node.NodeType;
    const bool anyNull = left.IsNull() || right.IsNull();
    // The range tests here and for ntPlus to ntDiv rely on the order in which TExpressionType
    // declares these kinds. A new enumerator placed inside either range would be evaluated as one
    // of them.
    if (kind >= ntMore && kind <= ntLessEqual) {
        // An ordering against NULL is False, a real value and not NULL. For a NULL x, both x > 5
        // and x <= 5 are False, so one is not the negation of the other.
        if (anyNull) {
            return TVariant(false);
        }
        const TVariantRelationship relation = CompareVariants(left, right);
        const bool equal = relation == TVariantRelationship::vrEqual;
        return TVariant(kind == ntMore        ? relation == TVariantRelationship::vrGreaterThan
                        : kind == ntLess      ? relation == TVariantRelationship::vrLessThan
                        : kind == ntMoreEqual ? relation == TVariantRelationship::vrGreaterThan || equal
                                              : relation == TVariantRelationship::vrLessThan || equal);
    }
    if (kind >= ntPlus && kind <= ntDiv) {
        if (usesCalc && anyNull) {
            return TVariant::Null();
        }
        return Arithmetic(kind, left, right);
    }
    // IN tries the list's elements in order and stops at the first that matches.
    bool found = false;
    // The array comes from ParseInList, which packs the whole list into one value node. A right
    // side that is not an array is tested as a single candidate.
    if ((kind == ntIn || kind == ntNotIn) && right.VarType() == TVarType::varArray) {
        for (size_t i = 0; i < right.ArrayLength() && !found; ++i) {
            found = CandidateMatches(node, left, right.ArrayItem(i));
        }
    } else {
        found = CandidateMatches(node, left, right);
    }
    // Inverting the outcome makes the negated operators true where nothing matched for lack of a
    // value: with a NULL name, name <> 'x' is true, because CandidateMatches gave false.
    return TVariant(kind == ntNoEqual || kind == ntNotLike || kind == ntNotIn ? !found : found);
}

}  // namespace

// ---- Lexer

namespace {

// A process-wide list filled once from its table.
struct TFilterList {
    TLexemList List;
    explicit TFilterList(std::span<const TLexemEntry> entries) { FillLexemList(List, entries); }
};

}  // namespace

const TLexemList& FilterSymbols() {
    // A function-local static is built on the first call, under the language's guarantee of a
    // single initialization even with concurrent callers. It lives until the process ends, so the
    // pointers TBoolParser keeps to these lists stay valid.
    static const TFilterList list(FilterSymbolEntries);
    return list.List;
}

const TLexemList& FilterKeywords() {
    static const TFilterList list(FilterKeywordEntries);
    return list.List;
}

TBoolParser::TBoolParser(std::string_view text) : TParser(text) {
    SymbolList = &FilterSymbols();
    KeywordList = &FilterKeywords();
}

bool TBoolParser::IsStringQuote(unsigned char ch) const {
    // Inside [ ] a quote is part of the name. Without this, a field such as [Owner's code] would
    // start a string literal at the quote.
    return !InBrackets && TParser::IsStringQuote(ch);
}

void TBoolParser::FindChar(unsigned char ch) noexcept {
    // Positions count from 1, so the last character stands at length itself. The scan starts at
    // the current position and stops on the character sought, or at length + 1 if it does not
    // occur.
    int32_t pos = Position();
    const int32_t length = TextLength();
    while (pos <= length) {
        if (CharAt(pos) == ch) {
            // For the body it''s' the scan meets the first quote, sees a second one behind it,
            // steps over both and stops at the quote after s. The pair stays doubled in the
            // lexeme, and StringNode reduces it to one.
            if (ch != '\'' || pos + 1 > length || CharAt(pos + 1) != '\'') {
                break;
            }
            ++pos;  // a doubled single quote stands inside the literal
        }
        ++pos;
    }
    SetPosition(pos);
}

// ---- Parser

// One parse of a condition's text: recursive descent over the lexemes, each node made into
// the condition's node list at once so that a failed parse frees all of them.
class TCondition::TParse {
public:
    TParse(TCondition& condition, std::string_view text) : FCondition(condition), FParser(text) {}

    TExpressionNode* Run() {
        // Loads the first lexeme. From here on each parse method expects FToken to be the first
        // lexeme of its construct.
        Read();
        TExpressionNode* root = ParseOr();
        for (const auto& node : FCondition.FNodes) {
            // The flag is gathered from the flat node list, not by walking the tree, and is set on
            // the root alone. It thus covers fields at any depth, including those inside chains.
            if (node->NodeType == ntField && node->FieldDesc != nullptr && IsCalculated(*node->FieldDesc)) {
                root->UsesCalcFields = true;
            }
        }
        // A lexeme left over after a complete expression is an error. This is what refuses a = 1 b
        // = 2, and also a = b = c, since ParseCompare takes one operator.
        if (FToken != lkEnd) {
            Fail();
        }
        return root;
    }

private:
    // Counts one level of nesting for its lifetime; past the bound the text is refused.
    class TNesting {
    public:
        explicit TNesting(TParse& parse) : FParse(parse) {
            // Parentheses, signs and NOT each open a level, since these are the places where
            // ParsePrimary recurses. Long rows such as a OR b OR c cost no depth, because
            // ParseChain loops over them and EvaluateChain does the same later.
            if (++FParse.FDepth > MaxConditionDepth) {
                FParse.Fail();
            }
        }
        ~TNesting() { --FParse.FDepth; }
        TNesting(const TNesting&) = delete;
        TNesting& operator=(const TNesting&) = delete;

    private:
        TParse& FParse;
    };

    // The condition's syntax error (RaiseError always throws; the second throw only tells the
    // compiler so).
    [[noreturn]] void Fail() const {
        FCondition.RaiseError();
        throw Exception("Illegal filter expression");
    }

    // A lexer failure (a character that starts no lexeme) is a syntax error of the condition.
    [[gnu::noinline]] void Read() {
        try {
            // Token and lexeme are replaced together. Whatever is needed from the current FLexeme
            // must be copied before the next Read.
            FToken = FParser.GetNext(FLexeme);
        } catch (const Exception&) {
            Fail();
        }
    }

    [[gnu::noinline]] TExpressionNode* NewNode(TExpressionType kind) {
        // FNodes owns the nodes, and operands, chains and the root are plain pointers into it.
        // Each node is a separate allocation, so these pointers stay valid while the vector grows.
        // It also lets one node serve as the operand of two others, as ParseBetween needs.
        FCondition.FNodes.push_back(std::make_unique<TExpressionNode>());
        TExpressionNode* node = FCondition.FNodes.back().get();
        node->NodeType = kind;
        return node;
    }

    [[gnu::noinline]] static TExpressionNode* Link(TExpressionNode* node, TExpressionNode* left,
                                                   TExpressionNode* right) {
        node->LeftOperand = left;
        node->RightOperand = right;
        return node;
    }

    // A left-associative chain: operands read by next, joined while the lexeme names a node
    // kind (kindOf gives ntUnknown for any other). The last node of two or more lists them all.
    template <typename KindOf>
    TExpressionNode* ParseChain(TExpressionNode* (TParse::*next)(), KindOf kindOf) {
        // For a + b - c this builds n1 = a + b, then n2 = n1 - c, and returns n2 with the chain
        // n1, n2. One operator leaves the chain empty and the node is evaluated the ordinary way.
        // With no operator the operand itself is returned, without a wrapping node.
        TExpressionNode* left = (this->*next)();
        std::vector<TExpressionNode*> chain;
        for (TExpressionType kind = kindOf(FToken); kind != ntUnknown; kind = kindOf(FToken)) {
            // The kind was taken from the operator's lexeme in the loop header, since the Read
            // that follows moves on to the right operand.
            TExpressionNode* node = NewNode(kind);
            Read();
            left = Link(node, left, (this->*next)());
            chain.push_back(node);
        }
        if (chain.size() > 1) {
            // The list goes on the topmost node, the one Evaluate reaches first. The lower nodes
            // keep an empty chain.
            left->Chain = std::move(chain);
        }
        return left;
    }

    TExpressionNode* ParseOr() {
        // OR binds loosest: a = 1 OR b = 2 AND c = 3 groups the last two comparisons first.
        // Because OR and AND have separate levels, their chains hold a single kind, and
        // EvaluateChain depends on that when it picks the deciding value from the last node.
        return ParseChain(&TParse::ParseAnd, [](int32_t token) { return token == kwOR ? ntOr : ntUnknown; });
    }

    TExpressionNode* ParseAnd() {
        return ParseChain(&TParse::ParseCompare,
                          [](int32_t token) { return token == kwAND ? ntAnd : ntUnknown; });
    }

    TExpressionNode* ParseCompare() {
        TExpressionNode* left = ParseAdditive();
        const int32_t op = FToken;
        // kwNOT appears here as the infix of NOT LIKE, NOT IN and NOT BETWEEN. A NOT in front of
        // an operand is handled by ParsePrimary.
        if (!(op >= tkEqual && op <= tkNoEqual) && op != kwIS && op != kwLIKE && op != kwNOT && op != kwIN &&
            op != kwBETWEEN) {
            return left;
        }
        // Must come before OperatorKind, which looks at the lexeme after the operator to tell IS
        // NULL, IS NOT NULL and the NOT forms apart.
        Read();
        const TExpressionType kind = OperatorKind(op);
        if (kind == ntBetween || kind == ntNotBetween) {
            return ParseBetween(kind, left);
        }
        TExpressionNode* node = NewNode(kind);
        // The right side is parsed the same way for the remaining operators: after IS the current
        // lexeme is NULL and becomes a NULL value node, and after IN it is tkValueList, which
        // leads ParsePrimary to ParseInList.
        return Link(node, left, ParseAdditive());
    }

    // On return the current lexeme is the first of the right operand. Words that belong to the
    // operator, such as the NOT of IS NOT NULL or the LIKE of NOT LIKE, are consumed here.
    [[gnu::noinline]] TExpressionType OperatorKind(int32_t op) {
        switch (op) {
            case 1:
                return ntEqual;
            case 2:
                return ntMore;
            case 3:
                return ntLess;
            case 4:
                return ntMoreEqual;
            case 5:
                return ntLessEqual;
            case 6:
                return ntNoEqual;
            case kwLIKE:
                return ntLike;
            case kwBETWEEN:
                return ntBetween;
            case kwIN:
                ExpectValueList();
                return ntIn;
            case kwIS:
                if (FToken == kwNULL) {
                    // The NULL lexeme is deliberately not consumed: x IS NULL becomes x = NULL,
                    // and ParseCompare still has to read that NULL as the right operand.
                    return ntEqual;
                }
                if (FToken == kwNOT) {
                    Read();
                    if (FToken == kwNULL) {
                        return ntNoEqual;
                    }
                }
                break;
            case kwNOT:
                if (FToken == kwLIKE) {
                    Read();
                    return ntNotLike;
                }
                if (FToken == kwIN) {
                    Read();
                    ExpectValueList();
                    return ntNotIn;
                }
                if (FToken == kwBETWEEN) {
                    Read();
                    // The lower bound of NOT BETWEEN has to start with a number, a string or a
                    // minus sign. Any other lexeme falls through to the syntax error.
                    if (FToken == lkNumber || FToken == lkString || FToken == tkMinus) {
                        return ntNotBetween;
                    }
                }
                break;
            default:
                break;
        }
        Fail();
    }

    // The "(" after IN opens a value list.
    void ExpectValueList() {
        if (FToken != tkOpen) {
            Fail();
        }
        // Renaming the current lexeme is what makes ParsePrimary choose ParseInList. As tkOpen it
        // would be parsed as an expression in parentheses and fail at the first comma.
        FToken = tkValueList;
    }

    TExpressionNode* ParseBetween(TExpressionType kind, TExpressionNode* operand) {
        // There is no BETWEEN node in the finished tree. x BETWEEN 1 AND 5 becomes x >= 1 AND x <=
        // 5, and x NOT BETWEEN 1 AND 5 becomes x < 1 OR x > 5. Both comparisons point to the same
        // operand node, so changing that node for one changes it for the other. With a NULL x all
        // four comparisons are False, hence both forms are too.
        const bool between = kind == ntBetween;
        TExpressionNode* low = NewNode(between ? ntMoreEqual : ntLess);
        // The bound is read at the additive level, which stops at AND. Starting from ParseOr would
        // swallow that AND as a logical operator.
        Link(low, operand, ParseAdditive());
        if (FToken != kwAND) {
            Fail();
        }
        TExpressionNode* high = NewNode(between ? ntLessEqual : ntMore);
        Read();
        if (FToken != tkMinus && FToken != lkString && FToken != lkNumber) {
            Fail();
        }
        Link(high, operand, ParseAdditive());
        return Link(NewNode(between ? ntAnd : ntOr), low, high);
    }

    TExpressionNode* ParseAdditive() {
        return ParseChain(&TParse::ParseMultiplicative, [](int32_t token) {
            return token == tkMinus ? ntMinus : token == tkPlus ? ntPlus : ntUnknown;
        });
    }

    TExpressionNode* ParseMultiplicative() {
        return ParseChain(&TParse::ParsePrimary, [](int32_t token) {
            return token == tkMul ? ntMul : token == tkDiv ? ntDiv : ntUnknown;
        });
    }

    [[gnu::noinline]] TExpressionNode* MinusOneNode() {
        // Unlike ValueNode this does not read on, because the constant stands for no lexeme of its
        // own.
        TExpressionNode* node = NewNode(ntValue);
        node->Value = TVariant(int8_t{-1});
        return node;
    }

    [[gnu::noinline]] TExpressionNode* ValueNode(TVariant value) {
        TExpressionNode* node = NewNode(ntValue);
        // The value arrives complete as a parameter, so the Read below can replace the lexeme it
        // was made from.
        node->Value = std::move(value);
        Read();
        return node;
    }

    TExpressionNode* ParsePrimary() {
        // Each branch returns with FToken on the lexeme after the primary, which is how ParseChain
        // finds its operator. Branches whose helper stops on the closing bracket do the last Read
        // themselves.
        switch (FToken) {
            case lkString:
                return StringNode();
            case lkNumber:
                return NumberNode();
            case lkIdent:
                return ParseFieldName();
            case tkOpenName:
                return ParseBracketedName();
            case tkOpen: {
                TNesting nesting(*this);
                Read();
                // Parentheses restart at the lowest precedence and leave no node behind; grouping
                // shows in the shape of the tree alone.
                TExpressionNode* node = ParseOr();
                if (FToken != tkClose) {
                    Fail();
                }
                Read();
                return node;
            }
            case tkValueList: {
                TExpressionNode* node = ParseInList();
                Read();
                return node;
            }
            case tkMinus: {
                TNesting nesting(*this);
                Read();
                // A minus may stand before a plain field name, a number, "(" or a plus sign. A
                // string, a bracketed name, a function or a second minus is refused.
                if (FToken != lkIdent && FToken != lkNumber && FToken != tkOpen && FToken != tkPlus) {
                    Fail();
                }
                TExpressionNode* minusOne = MinusOneNode();
                TExpressionNode* node = NewNode(ntMul);
                // A negative operand is a product: -5 becomes -1 * 5, which stays an integer in
                // Arithmetic. ParsePrimary takes just one operand, so -a * b is (-1 * a) * b.
                return Link(node, minusOne, ParsePrimary());
            }
            case tkPlus: {
                TNesting nesting(*this);
                Read();
                if (FToken != lkIdent && FToken != lkNumber && FToken != tkOpen && FToken != tkPlus &&
                    FToken != tkMinus) {
                    Fail();
                }
                // A leading plus adds nothing to the tree. It may be followed by a minus, so + -5
                // is accepted.
                return ParsePrimary();
            }
            case kwNOT: {
                TNesting nesting(*this);
                Read();
                TExpressionNode* node = NewNode(ntNot);
                // NOT covers one primary, so NOT a = 1 compares NOT a with 1, while NOT (a = 1)
                // negates the comparison. The right operand stays null, and evaluation of ntNot
                // reads the left one.
                return Link(node, ParsePrimary(), nullptr);
            }
            default:
                return ParseOperand();
        }
    }

    // The primaries that hold no further primary of their own: constants and functions.
    [[gnu::noinline]] TExpressionNode* ParseOperand() {
        switch (FToken) {
            case kwTRUE:
                return ValueNode(TVariant(true));
            case kwFALSE:
                return ValueNode(TVariant(false));
            case kwNULL:
                return ValueNode(TVariant::Null());
            case kwGETDATE:
                // The moment is fixed while parsing: all records tested with this tree see the
                // same time until the condition is prepared again. GETDATE is written without
                // parentheses.
                return ValueNode(TVariant::Date(Now()));
            default:
                // The range is checked before the table is indexed. The ntUnknown test then turns
                // away BETWEEN, which lies in the range but starts no operand.
                if (FToken >= kwLOWER && FToken <= kwTRIMRIGHT &&
                    FunctionKinds[FToken - kwLOWER] != ntUnknown) {
                    TExpressionNode* node = ParseFunction();
                    Read();
                    return node;
                }
                Fail();
        }
    }

    // A field name, dotted parts joined.
    // A string literal; a doubled single quote stands for one.
    [[gnu::noinline]] TExpressionNode* StringNode() {
        std::string text;
        for (size_t i = 0; i < FLexeme.size(); ++i) {
            text += FLexeme[i];
            // Copies the first quote of a pair and skips the second, so the lexeme it''s becomes
            // it's.
            if (FLexeme[i] == '\'' && i + 1 < FLexeme.size() && FLexeme[i + 1] == '\'') {
                ++i;
            }
        }
        return ValueNode(TVariant(std::move(text)));
    }

    [[gnu::noinline]] TExpressionNode* NumberNode() {
        auto value = NumberValue(FLexeme);
        if (!value) {
            Fail();
        }
        return ValueNode(std::move(*value));
    }

    [[gnu::noinline]] TExpressionNode* ParseFieldName() {
        // Copied before Read, which overwrites FLexeme.
        std::string name = FLexeme;
        Read();
        while (FToken == lkSymbol && FLexeme == ".") {
            Read();
            if (FToken != lkIdent) {
                Fail();
            }
            // a.b.c is looked up as the single name "a.b.c"; the parts have no nodes of their own.
            // A dot must be followed by another identifier.
            name += "." + FLexeme;
            Read();
        }
        return FieldNode(name);
    }

    // [name]: every lexeme up to "]" joined, blanks and quotes included.
    [[gnu::noinline]] TExpressionNode* ParseBracketedName() {
        std::string name;
        // Both switches must be set before the first Read, as that call already lexes the start of
        // the name. They go back before the Read after FieldNode, so that the lexeme behind "]" is
        // split normally again.
        FParser.InBrackets = true;
        FParser.SkipBlanks = false;
        try {
            Read();
            while (FToken != lkEnd && FToken != tkCloseName) {
                name += FLexeme;
                Read();
            }
        } catch (...) {
            FParser.InBrackets = false;
            FParser.SkipBlanks = true;
            throw;
        }
        FParser.InBrackets = false;
        FParser.SkipBlanks = true;
        TExpressionNode* node = FieldNode(name);
        Read();
        return node;
    }

    [[gnu::noinline]] TExpressionNode* FieldNode(const std::string& name) {
        // The lookup goes through the condition, which lets TFieldConstraint accept a name that is
        // no field as a placeholder for its own field's value. A name without a result raises its
        // own message and not the general syntax error.
        TFieldDesc* field = FCondition.FindField(name);
        if (field == nullptr) {
            throw Exception("Field " + name + " not found");
        }
        TExpressionNode* node = NewNode(ntField);
        node->FieldDesc = field;
        // Keeps the name as written. Evaluation does not read it for a field node: the value comes
        // from the record or the pending assignment through FieldDesc.
        node->Value = TVariant(name);
        return node;
    }

    // FUNCTION(operand): the function node rides on the operand's node as its left operand.
    [[gnu::noinline]] TExpressionNode* ParseFunction() {
        TExpressionNode* function = NewNode(FunctionKinds[FToken - kwLOWER]);
        Read();
        if (FToken != tkOpen) {
            Fail();
        }
        Read();
        // The operand is a plain name or a string literal, so functions cannot be nested:
        // LOWER(TRIM(x)) ends here.
        if (FToken != lkIdent && FToken != lkString) {
            Fail();
        }
        TExpressionNode* operand = ParsePrimary();
        if (FToken != tkClose) {
            Fail();
        }
        // UPPER(name) is returned as the field node of name, with the ntUpper node as its left
        // operand. The node still counts as ntField, so the field checks in evaluation keep
        // working, and OperandValue applies the function when it finds a left operand on a field
        // or value. The current lexeme is still ")", and ParseOperand reads past it.
        return Link(operand, function, operand->RightOperand);
    }

    // The value list after IN: signed numbers and strings, separated by commas, up to ")".
    [[gnu::noinline]] TExpressionNode* ParseInList() {
        struct TRestoreSeparator {
            TBoolParser& Parser;
            char Saved;
            ~TRestoreSeparator() { Parser.DecimalSeparator = Saved; }
        } restore{FParser, FParser.DecimalSeparator};
        // Inside the list the comma separates items, so it must not be taken as a decimal
        // separator. (1.5,2) has to give 1.5 and 2. The switch comes before the Read of the first
        // item, and the destructor undoes it on success and on a syntax error alike.
        FParser.DecimalSeparator = '.';
        Read();
        // An empty list is a syntax error, so the array stored below holds at least one item.
        if (FToken == tkClose || FToken == lkEnd) {
            Fail();
        }
        TVariantArray items;
        while (true) {
            std::string sign;
            if (FToken == tkMinus || FToken == tkPlus) {
                sign = FLexeme;
                Read();
            }
            if (FToken == lkNumber) {
                // The sign is joined to the digits before conversion, so -5 is stored directly as
                // a number and not as the product that ParsePrimary builds.
                auto value = NumberValue(sign + FLexeme);
                if (!value) {
                    Fail();
                }
                items.push_back(std::move(*value));
            } else if (FToken == lkString) {
                // A sign before a string becomes its first character: -'a' is stored as the text
                // -a.
                items.emplace_back(sign + FLexeme);
            } else {
                Fail();
            }
            Read();
            // Stops with ")" still current. ParsePrimary reads past it after this method has
            // returned and the separator has been restored.
            if (FToken == tkClose) {
                break;
            }
            if (FToken != lkSymbol || FLexeme != ",") {
                Fail();
            }
            Read();
        }
        TExpressionNode* node = NewNode(ntValue);
        node->Value = TVariant(std::move(items));
        return node;
    }

    TCondition& FCondition;
    TBoolParser FParser;
    int32_t FToken = lkEnd;
    std::string FLexeme;
    int32_t FDepth = 0;
};

// ---- Conditions

void TCondition::RaiseError() const {
    throw Exception("Illegal filter expression");
}

TFieldDesc* TCondition::FindField(std::string_view name) {
    return FOwner->FindField(name);
}

void TCondition::Prepare() {
    // The old tree goes first, so after a failed or blank text no condition from an earlier text
    // remains in force.
    Unprepare();
    const std::string_view text = TrimControl(FText);
    // Blank text is valid and leaves FRoot null, which CheckConstraint takes as nothing to test.
    if (text.empty()) {
        return;
    }
    try {
        TParse parse(*this, text);
        FRoot = parse.Run();
    } catch (...) {
        // A throw in the middle of a parse leaves nodes in FNodes without a root. Clearing them
        // here keeps the condition either fully prepared or empty.
        Unprepare();
        throw;
    }
}

void TCondition::Unprepare() {
    // FRoot points into FNodes, so it is cleared before the nodes are destroyed.
    FRoot = nullptr;
    FNodes.clear();
}

TConstraint::TConstraint(TData* owner, std::string text, std::string message, bool prepareNow)
    : TCondition(owner, std::move(text)), FMessage(std::move(message)) {
    if (prepareNow) {
        // The qualified name says which version runs: during construction a further derived class
        // does not exist yet, and its overrides are not reached. Such a class passes false for
        // prepareNow and prepares in its own constructor.
        TConstraint::Prepare();
    }
}

void TConstraint::RaiseError() const {
    throw Exception("Illegal constraint expression");
}

void TConstraint::Prepare() {
    // Has to precede the parse, because TFieldConstraint::FindField raises this flag while the
    // names are being looked up.
    FForeignField = false;
    TCondition::Prepare();
}

void TConstraint::Unprepare() {
    TCondition::Unprepare();
    FForeignField = false;
    // Lets the next text choose its own placeholder name. With the old one kept, a different word
    // in the new text would be reported as an unknown field.
    FValueName.clear();
}

TFieldConstraint::TFieldConstraint(TData* owner, TFieldDesc* fieldDesc, std::string text, std::string message,
                                   bool prepareNow)
    : TConstraint(owner, std::move(text), std::move(message), false), FFieldDesc(fieldDesc) {
    if (prepareNow) {
        // Preparing waits until this point because the parse calls FindField, which needs
        // FFieldDesc. While the base constructor runs, that member is not set.
        TFieldConstraint::Prepare();
    }
}

TFieldDesc* TFieldConstraint::FindField(std::string_view name) {
    // Real fields win over the placeholder, so a word that names a field is never taken for the
    // value.
    if (TFieldDesc* field = Owner()->FindField(name); field != nullptr) {
        // Once true it stays true for the rest of the parse: one mention of a field other than the
        // constraint's own is enough.
        FForeignField = FForeignField || !SameText(field->FName, FFieldDesc->FName);
        return field;
    }
    // The first unknown name becomes the placeholder. In value > 0 AND value < 10 both mentions
    // give the constraint's field; in value > low the second unknown name differs, gets nullptr
    // and ends the parse with a "not found" error.
    if (FValueName.empty()) {
        FValueName = name;
    }
    return SameText(name, FValueName) ? FFieldDesc : nullptr;
}

void TAggregateExpression::RaiseError() const {
    throw Exception("Illegal aggregate expression");
}

void TInternalCalcExpression::RaiseError() const {
    throw Exception("Illegal internal calc expression");
}

// ---- Filter state of the data

void TData::SetFilterText(const std::string& text) {
    // Data that shares another's source uses that source's filter, as Filter() shows, so setting a
    // text here has no effect.
    if (FSharedSource != nullptr) {
        return;
    }
    if (!FFilter) {
        FFilter = std::make_unique<TFilter>(this, text);
    } else {
        FFilter->SetText(text);
    }
    // Parsing needs the fields to look names up. While the data is inactive the text is just
    // stored, and PrepareFilter can build the tree later.
    if (FActive) {
        FFilter->Prepare();
    }
}

std::string TData::GetFilterText() const {
    const TFilter* filter = Filter();
    return filter != nullptr ? filter->Text() : std::string();
}

TFilter* TData::Filter() const noexcept {
    // Follows the shared sources until it reaches data without one, whose own filter is returned.
    // The result is null if none was set.
    return FSharedSource != nullptr ? FSharedSource->Filter() : FFilter.get();
}

void TData::PrepareFilter() {
    // Works on this object's own filter, not on that of a shared source.
    if (FFilter && !FFilter->Text().empty()) {
        FFilter->Prepare();
    }
}

void TData::ResetFilter() noexcept {
    if (FFilter) {
        // Drops the tree but keeps the filter object and its text, so PrepareFilter can rebuild
        // it.
        FFilter->Unprepare();
    }
}

void TData::CheckConstraint(const TFieldDesc& field, uint8_t* recBuf, const TConstraint& constraint) {
    // GetNodeFieldValue reads fields from this buffer, so it must be set before the evaluation. It
    // stays set afterwards, and recBuf therefore has to remain valid for as long as further
    // evaluations may rely on it.
    FFilterRecBuf = recBuf;
    // A constraint without a tree passes. One that comes out NULL or cannot be read as a boolean
    // counts as failed, since IsTrue gives false for both.
    if (constraint.Root() != nullptr && !IsTrue(EvaluateExpression(constraint.Root()))) {
        throw Exception(constraint.Message().empty() ? "Constraint failed for field " + field.FName
                                                     : constraint.Message());
    }
}

// ---- Evaluation

bool TData::IsTrue(const TVariant& value) noexcept {
    if (value.IsEmptyOrNull()) {
        return false;
    }
    // A value that cannot be converted, such as a text that is no boolean, reads as False. The
    // catch also keeps the exception from leaving a noexcept function, which would end the
    // process.
    try {
        return value.AsBoolean();
    } catch (...) {
        return false;
    }
}

TVariant TData::GetNodeFieldValue(const TExpressionNode& node) {
    // A pending assignment hides the record's value for its field, so a condition can be tested
    // against a new value before it is stored. This comes before the assertion, as a condition on
    // that field alone needs no record buffer.
    if (FAssignedValue != nullptr && node.FieldDesc == FAssignedField) {
        return AssignedValueAsVariant(*node.FieldDesc);
    }
    HALVIK_ASSERT(FFilterRecBuf != nullptr, "No record to evaluate the filter on");
    TVariant value;
    GetMappedFieldAsVariant(*node.FieldDesc, FFilterRecBuf, value, FPosting, false);
    return value;
}

TVariant TData::ValueToDateTime(const TVariant& value) {
    // The text is tried as a date-time first, and the general conversion of the variant is the
    // fallback.
    if (const auto parsed = TryStrToDateTime(value.AsString())) {
        return TVariant::Date(*parsed);
    }
    return TVariant::Date(value.AsDateTime());
}

TVariant TData::ApplyFunction(const TExpressionNode& function, const TVariant& value) {
    // Texts are parsed by the date and time functions below with StrToDate or StrToTime, while
    // other values go through their numeric date form.
    const bool text = value.VarType() == TVarType::varString || value.VarType() == TVarType::varUString;
    switch (function.NodeType) {
        case ntLower:
        case ntUpper: {
            std::string s = value.AsString();
            for (char& ch : s) {
                // Changes the ASCII letters alone. Bytes of multi-byte characters lie outside both
                // ranges and pass unchanged, so the text stays valid UTF-8 if it was.
                if (function.NodeType == ntLower && ch >= 'A' && ch <= 'Z') {
                    ch = static_cast<char>(ch - 'A' + 'a');
                } else if (function.NodeType == ntUpper && ch >= 'a' && ch <= 'z') {
                    ch = static_cast<char>(ch - 'a' + 'A');
                }
            }
            return TVariant(std::move(s));
        }
        case ntYear:
        case ntMonth:
        case ntDay: {
            const TDateParts parts = DecodeDate(text ? StrToDate(value.AsString()) : value.AsDateTime());
            return TVariant(int32_t{function.NodeType == ntYear    ? parts.Year
                                    : function.NodeType == ntMonth ? parts.Month
                                                                   : parts.Day});
        }
        case ntHour:
        case ntMinute:
        case ntSecond: {
            const TTimeParts parts = DecodeTime(text ? StrToTime(value.AsString()) : value.AsDateTime());
            return TVariant(int32_t{function.NodeType == ntHour     ? parts.Hour
                                    : function.NodeType == ntMinute ? parts.Minute
                                                                    : parts.Second});
        }
        case ntDate:
            // Whole days are the integer part of a date-time, so 45000.75 becomes 45000.
            return TVariant::Date(text ? StrToDate(value.AsString()) : std::trunc(value.AsDouble()));
        case ntTime: {
            if (text) {
                return TVariant::Date(StrToTime(value.AsString()));
            }
            const double moment = value.AsDateTime();
            // The time of day is the fraction. fabs covers moments before day zero, where the
            // fraction is negative: -1.25 gives 0.25, which is six o'clock.
            return TVariant::Date(std::fabs(moment - std::trunc(moment)));
        }
        case ntTrim:
        case ntTrimLeft:
        case ntTrimRight: {
            std::u16string s = value.AsWideString();
            size_t begin = 0;
            size_t end = s.size();
            if (function.NodeType != ntTrimRight) {
                while (begin < end && s[begin] <= u' ') {
                    ++begin;
                }
            }
            if (function.NodeType != ntTrimLeft) {
                // The test against begin comes first and stops the loop on a text of blanks,
                // leaving an empty result without reading before the start.
                while (end > begin && s[end - 1] <= u' ') {
                    --end;
                }
            }
            return TVariant(s.substr(begin, end - begin));
        }
        default:
            HALVIK_ASSERT_FAIL("Not a filter function");
    }
    return value;
}

TVariant TData::OperandValue(const TExpressionNode& operand, bool underLike, bool& usesCalc,
                             bool& nullAllowed) {
    TVariant value;
    switch (operand.NodeType) {
        case ntField:
            value = GetNodeFieldValue(operand);
            // usesCalc reports upwards that a calculated field took part. A NULL from such a field
            // is also allowed to stay NULL, where one from a plain field would be turned into
            // False at the end of Evaluate.
            if (IsCalculated(*operand.FieldDesc)) {
                usesCalc = true;
                nullAllowed = nullAllowed || value.IsNull();
            }
            break;
        case ntValue:
            value = operand.Value;
            break;
        case ntNot:
            // Under LIKE the NOT belongs to the match and not to the value, so the bare operand is
            // returned and CandidateMatches applies the negation. False is passed on, so a second
            // NOT further in is evaluated as an ordinary one.
            if (underLike) {
                HALVIK_ASSERT(operand.LeftOperand != nullptr, "Filter node without operand");
                return OperandValue(*operand.LeftOperand, false, usesCalc, nullAllowed);
            }
            return Evaluate(&operand, usesCalc);
        case ntPlus:
        case ntMinus:
        case ntMul:
        case ntDiv:
            return Evaluate(&operand, usesCalc);
        default:
            return TVariant();
    }
    // Field and value nodes alone reach this point, and for them a left operand is the function
    // put there by ParseFunction. The function is not called on NULL; for a field the NULL is
    // marked as allowed instead, so that it reaches the operator unchanged.
    if (operand.LeftOperand != nullptr) {
        if (!value.IsNull()) {
            value = ApplyFunction(*operand.LeftOperand, value);
        } else if (operand.NodeType == ntField) {
            nullAllowed = true;
        }
    }
    return value;
}

// The field's own in-record type reads through the field's mapping, as the record's value
// would; another type converts as a plain value of that type. Text runs to its zero terminator,
// at most the field's length (its bytes or UTF-16 units).
TVariant TData::AssignedValueAsVariant(const TFieldDesc& field) {
    const TDataType ownType = field.DataType();
    // Type 0 means that the caller gave none, and the value is then read in the form ValueDataType
    // gives for the field's type.
    const TDataType type = FAssignedType == 0 ? ValueDataType(ownType) : static_cast<TDataType>(FAssignedType);
    const auto* data = static_cast<const uint8_t*>(FAssignedValue);
    // A field without a declared length is still bounded: 0xFFFF is the largest count that len can
    // hold.
    const size_t limit = field.FLength > 0 ? field.FLength : 0xFFFF;
    uint16_t len = field.FLength;
    if (type == TDataType::dtString) {
        len = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(data), limit));
    } else if (type == TDataType::dtWideString) {
        const auto* text = reinterpret_cast<const char16_t*>(data);
        len = 0;
        // The limit is tested before the character is read, so a text that fills the whole length
        // without a terminator is not read past its end.
        while (len < limit && text[len] != 0) {
            ++len;
        }
    }
    TVariant value;
    if (type == ownType) {
        GetFieldAsVariantEx(field, data, len, value, FPosting, false);
    } else {
        GetDataAsVariant(data, len, type, field.SubDataType(), false, field.FFixed, value, FPosting);
    }
    return value;
}

TVariant TData::Evaluate(const TExpressionNode* node, const TFieldDesc* assignedField, const void* assignedValue,
                         uint16_t assignedType, bool& usesCalc) {
    // Nested evaluations (operands, chains) read the same assignment; the previous one comes
    // back however this one ends.
    struct TRestore {
        TData& Data;
        const TFieldDesc* Field;
        const void* Value;
        uint16_t Type;
        ~TRestore() {
            Data.FAssignedField = Field;
            Data.FAssignedValue = Value;
            Data.FAssignedType = Type;
        }
    } restore{*this, FAssignedField, FAssignedValue, FAssignedType};
    FAssignedField = assignedField;
    // Without a field the value is dropped too, so GetNodeFieldValue can tell from FAssignedValue
    // alone whether an assignment is in force.
    FAssignedValue = assignedField != nullptr ? assignedValue : nullptr;
    FAssignedType = assignedType;
    return Evaluate(node, usesCalc);
}

TVariant TData::EvaluateExpression(const TExpressionNode* node) {
    bool usesCalc = false;
    return Evaluate(node, usesCalc);
}

TVariant TData::Evaluate(const TExpressionNode* node, bool& usesCalc) {
    HALVIK_ASSERT(node != nullptr, "Filter node missing");
    // Must come before the switch: the node that carries a chain has an ordinary kind, and the
    // switch would descend its left operands one recursion per term.
    if (!node->Chain.empty()) {
        return EvaluateChain(*node, usesCalc);
    }
    bool nullAllowed = false;
    // Starts as False, which is also the answer for ntFalse.
    TVariant result(false);
    switch (node->NodeType) {
        case ntAnd:
            // The right side is skipped when the left one is False, so a calculated field there
            // does not set usesCalc for this record.
            result = EvaluatesTrue(*this, node->LeftOperand, usesCalc) &&
                     EvaluatesTrue(*this, node->RightOperand, usesCalc);
            break;
        case ntOr:
            result = EvaluatesTrue(*this, node->LeftOperand, usesCalc) ||
                     EvaluatesTrue(*this, node->RightOperand, usesCalc);
            break;
        case ntNot:
            result = !EvaluatesTrue(*this, node->LeftOperand, usesCalc);
            break;
        case ntTrue:
            result = true;
            break;
        case ntFalse:
            break;
        case ntField:
        case ntValue:
            result = OperandValue(*node, false, usesCalc, nullAllowed);
            break;
        case ntEqual:
        case ntMore:
        case ntLess:
        case ntMoreEqual:
        case ntLessEqual:
        case ntNoEqual:
        case ntLike:
        case ntNotLike:
        case ntIn:
        case ntNotIn:
        case ntPlus:
        case ntMinus:
        case ntMul:
        case ntDiv:
            result = EvaluateOperation(*node, usesCalc, nullAllowed);
            break;
        default:
            HALVIK_ASSERT_FAIL("Filter node that cannot be evaluated");
    }
    // A NULL result becomes False unless an operand allowed it. With a plain field qty that is
    // NULL, qty + 1 evaluates to False; if qty is a calculated field, it stays NULL.
    if (result.IsNull() && !nullAllowed) {
        return TVariant(false);
    }
    return result;
}

TVariant TData::EvaluateOperation(const TExpressionNode& node, bool& usesCalc, bool& nullAllowed) {
    HALVIK_ASSERT(node.LeftOperand != nullptr && node.RightOperand != nullptr, "Filter node without operand");
    const TExpressionNode& leftNode = *node.LeftOperand;
    const TExpressionNode& rightNode = *node.RightOperand;
    const bool underLike = node.NodeType == ntLike || node.NodeType == ntNotLike;
    TVariant left = OperandValue(leftNode, underLike, usesCalc, nullAllowed);
    TVariant right = OperandValue(rightNode, underLike, usesCalc, nullAllowed);
    // A date field makes a text on the other side a date-time.
    if (leftNode.NodeType == ntField && IsDateKind(*leftNode.FieldDesc) && right.IsText()) {
        right = ValueToDateTime(right);
    }
    if (rightNode.NodeType == ntField && IsDateKind(*rightNode.FieldDesc) && left.IsText()) {
        left = ValueToDateTime(left);
    }
    return Combine(node, left, right, usesCalc);
}

// The chain's terms in order, each operator taking the value so far as its left operand: what
// evaluating the left-deep tree gives (OR and AND stop at the first term that decides, each
// operator's NULL reads as False unless an operand allows it), without one level of recursion
// per term.
TVariant TData::EvaluateChain(const TExpressionNode& last, bool& usesCalc) {
    const std::vector<TExpressionNode*>& chain = last.Chain;
    if (last.NodeType == ntAnd || last.NodeType == ntOr) {
        // The value that ends the chain early: True for OR, False for AND. If no term gives it,
        // the result is the opposite.
        const bool decides = last.NodeType == ntOr;
        // The first term is the left operand of the first node; each later term is the right
        // operand of its node. For a OR b OR c that reads a, b, c. The left operands of later
        // nodes are the earlier operators themselves and must not be evaluated again.
        if (EvaluatesTrue(*this, chain.front()->LeftOperand, usesCalc) == decides) {
            return TVariant(decides);
        }
        for (const TExpressionNode* node : chain) {
            if (EvaluatesTrue(*this, node->RightOperand, usesCalc) == decides) {
                return TVariant(decides);
            }
        }
        return TVariant(!decides);
    }
    bool nullAllowed = false;
    TVariant value = EvaluateOperation(*chain.front(), usesCalc, nullAllowed);
    for (size_t i = 0;; ++i) {
        // Applied after each operator and not just at the end, because in the tree each operator
        // would pass through Evaluate, where the same rule holds.
        if (value.IsNull() && !nullAllowed) {
            value = TVariant(false);
        }
        if (i + 1 == chain.size()) {
            return value;
        }
        const TExpressionNode& node = *chain[i + 1];
        const TExpressionNode& rightNode = *node.RightOperand;
        // The allowance is per operator: a NULL permitted by an earlier term does not carry over
        // to the next result.
        nullAllowed = false;
        const TVariant right = OperandValue(rightNode, false, usesCalc, nullAllowed);
        // Repeats the date conversion of EvaluateOperation for the one side that can need it. The
        // left side here is a computed value and not a field node, so the opposite case does not
        // arise.
        if (rightNode.NodeType == ntField && IsDateKind(*rightNode.FieldDesc) && value.IsText()) {
            value = ValueToDateTime(value);
        }
        value = Combine(node, value, right, usesCalc);
    }
}

// The pattern's wildcard-free runs are matched in order, the first at the start of the text,
// the last at its end, and each run between at its leftmost place after the previous one. That
// gives the answer of matching with backtracking (a run placed further left never leaves less
// room for the runs after it), with each text character read once per run it is searched for:
// time linear in the text for runs up to 64 characters, a word of bits per 64 beyond.
bool TData::MatchPattern(std::string_view text, std::string_view pattern) {
    const TPatternReader reader{pattern};
    size_t firstWild = std::string_view::npos;
    size_t lastWild = std::string_view::npos;
    for (size_t i = 0; i < pattern.size();) {
        // Walking by atoms keeps an escaped wildcard from being counted: in a\%b% the first
        // wildcard found is the last character.
        if (reader.IsWildcard(i)) {
            if (firstWild == std::string_view::npos) {
                firstWild = i;
            }
            lastWild = i;
            ++i;
        } else {
            reader.Next(i);
        }
    }
    if (firstWild == std::string_view::npos) {
        // Without a wildcard the text must have exactly as many bytes as the pattern has atoms.
        // The count is compared first because MatchesAt does not check the length.
        return reader.CountAtoms(0, pattern.size()) == text.size() &&
               reader.MatchesAt(0, pattern.size(), text);
    }
    const size_t headCount = reader.CountAtoms(0, firstWild);
    const size_t tailCount = reader.CountAtoms(lastWild + 1, pattern.size());
    // The length test has to come first: it guards MatchesAt and the substr below, and it keeps
    // head and tail from sharing characters. ab*ba does not match aba, since 2 + 2 is more than 3.
    if (headCount + tailCount > text.size() || !reader.MatchesAt(0, firstWild, text) ||
        !reader.MatchesAt(lastWild + 1, pattern.size(), text.substr(text.size() - tailCount))) {
        return false;
    }
    // What lies between head and tail. For the pattern a%b_%d and the text axbcbzd this is xbcbz;
    // the run b_ is found ending at 3, bz remains, and the result is true.
    std::string_view middle = text.substr(headCount, text.size() - headCount - tailCount);
    size_t i = firstWild + 1;
    while (i < lastWild) {
        size_t runEnd = i;
        while (runEnd < lastWild && !reader.IsWildcard(runEnd)) {
            size_t next = runEnd;
            reader.Next(next);
            runEnd = next;
        }
        // Neighbouring wildcards enclose an empty run, which asks for nothing and is skipped, so
        // a%%b behaves like a%b.
        if (runEnd > i) {
            const size_t found = reader.Find(i, runEnd, reader.CountAtoms(i, runEnd), middle);
            if (found == std::string_view::npos) {
                return false;
            }
            // The next run is searched for behind this one, so that runs keep their order and do
            // not overlap.
            middle.remove_prefix(found);
        }
        i = runEnd + 1;
    }
    return true;
}

}  // namespace halvik
