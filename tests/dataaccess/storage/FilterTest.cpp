// Filter and constraint expressions of the record store: the trees that texts parse into, the
// rows that filters let through, constraints, pattern matching against a plain backtracking
// reference, and texts built to exhaust the stack or the time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::TestMemData;
using enum TExpressionType;

// ---- Rendering a tree

// Node kinds by their order in TExpressionType.
std::string KindName(TExpressionType kind) {
    // Indexed by the numeric value of the kind, so an enumerator inserted or moved in
    // TExpressionType needs the same change here, or trees are rendered under wrong names.
    static const char* const names[] = {
        "Unknown",   "Equal", "More",   "Less",   "MoreEq",  "LessEq",     "NoEqual", "And",
        "Or",        "Not",   "Field",  "Value",  "True",    "False",      "Like",    "NotLike",
        "In",        "NotIn", "Lower",  "Upper",  "Between", "NotBetween", "Year",    "Month",
        "Day",       "Hour",  "Minute", "Second", "Date",    "Time",       "Trim",    "TrimLeft",
        "TrimRight", "Plus",  "Minus",  "Mul",    "Div",
    };
    const auto index = static_cast<size_t>(kind);
    // A kind beyond the 37 names is shown as its number, such as ?37, so a mismatch stays readable
    // and nothing past the array is read.
    return index < std::size(names) ? names[index] : "?" + std::to_string(index);
}

// Writes a literal so that its type shows where the tests care: 2.5d is a double, -1s a short
// integer, quotes mark a string. Other integer types print as bare digits and cannot be told apart
// in an expected shape.
std::string ValueText(const TVariant& value) {
    switch (value.VarType()) {
        case TVarType::varNull:
            return "NULL";
        case TVarType::varBoolean:
            return value.AsBoolean() ? "TRUE" : "FALSE";
        case TVarType::varString:
            return "'" + value.AsString() + "'";
        case TVarType::varDouble:
            return value.AsString() + "d";
        // Dates lose their value on purpose of comparison: GETDATE differs on each run, so a shape
        // can only state that a date stands there.
        case TVarType::varDate:
            return "DATE";
        case TVarType::varShortInt:
            return value.AsString() + "s";
        case TVarType::varArray: {
            std::string text = "[";
            for (size_t i = 0; i < value.ArrayLength(); ++i) {
                // Items go through the same function, so a mixed list keeps its type marks:
                // [1,-2,'x',2.5d,3].
                text += (i > 0 ? "," : "") + ValueText(value.ArrayItem(i));
            }
            return text + "]";
        }
        default:
            return value.AsString();
    }
}

// Kind(left,right); a field by its name, a value by its literal, a function around its operand.
std::string Shape(const TExpressionNode* node) {
    // An absent tree renders as an empty string, which is what a text of blanks is expected to
    // give.
    if (node == nullptr) {
        return "";
    }
    std::string text;
    // Field and value nodes are leaves whose text is kept for the step at the end, because their
    // LeftOperand holds a function applied to them and not an operand.
    if (node->NodeType == ntField) {
        text = node->FieldDesc->FName;
    } else if (node->NodeType == ntValue) {
        text = ValueText(node->Value);
    } else {
        text = KindName(node->NodeType) + "(" + Shape(node->LeftOperand);
        if (node->RightOperand != nullptr) {
            text += "," + Shape(node->RightOperand);
        }
        // Operator nodes return here, so the function step below is reached by leaves alone.
        return text + ")";
    }
    // For UPPER(NAME) the node is the field NAME and its LeftOperand is a node of kind Upper, so
    // the text NAME is wrapped into Upper(NAME). One function is rendered per leaf.
    if (node->LeftOperand != nullptr) {
        text = KindName(node->LeftOperand->NodeType) + "(" + text + ")";
    }
    return text;
}

// The message of the Exception body throws; empty when it throws none.
std::string ErrorOf(const std::function<void()>& body) {
    // Only the library's Exception is turned into text; another kind of exception leaves the
    // helper and fails the test that called it.
    try {
        body();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// ---- A store with rows of every kind the expressions read

struct Row {
    int Id;
    std::string Name;
    // An empty optional in D, B or N is stored as NULL; ID, NAME and F have a value in each row.
    std::optional<TDateTime> D;
    std::optional<bool> B;
    std::optional<int> N;
    double F;
};

TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
    return EncodeDateTime(y, m, d, h, n, s, ms);
}

const std::vector<Row>& Rows() {
    // The rows differ in ways the expected ids rely on. Row 2 has a lower-case name, no N and F =
    // 0; row 3 has neither D nor B and a negative F; row 4 carries % and _ as real characters in
    // its name and lies 2 ms after row 1 in time. Changing a value here shifts the results of many
    // cases.
    static const std::vector<Row> rows = {
        {1, "Apple", At(2020, 1, 15, 10, 30), true, 10, 1.5},
        {2, "apricot", At(2021, 6, 1), false, std::nullopt, 0},
        {3, "Banana", std::nullopt, std::nullopt, 30, -2},
        {4, "A%B_c", At(2020, 1, 15, 10, 30, 0, 2), true, 20, 4},
    };
    return rows;
}

// Builds a store of seven fields but leaves it closed and empty, so a test can set a filter before
// calling Start. The tests reach fields by position, from 0 for ID to 6 for Order Date, whose
// blank forces the bracketed form in a filter text.
class Filter : public testing::Test {
protected:
    Filter()
        : data({{TDataType::dtInt32, 0, "ID"},
                {TDataType::dtString, 20, "NAME"},
                {TDataType::dtDateTime, 0, "D"},
                {TDataType::dtBoolean, 0, "B"},
                {TDataType::dtInt32, 0, "N"},
                {TDataType::dtFloat, 0, "F"},
                {TDataType::dtInt32, 0, "Order Date"}}) {}

    // Opens the store and appends the four rows. It can run again after Close, which the reopening
    // test uses.
    void Start() {
        data.Start();
        TRecBuf rec = data.AllocRecBuf();
        for (const Row& row : Rows()) {
            // One buffer serves all four rows, so it is initialized anew before each row is filled
            // in.
            data.InitRecord(rec.get());
            data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant(int32_t{row.Id}));
            data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant(row.Name));
            data.PutFieldAsVariant(data.Field(2), rec.get(),
                                   row.D ? TVariant::Date(*row.D) : TVariant::Null());
            data.PutFieldAsVariant(data.Field(3), rec.get(), row.B ? TVariant(*row.B) : TVariant::Null());
            data.PutFieldAsVariant(data.Field(4), rec.get(),
                                   row.N ? TVariant(int32_t{*row.N}) : TVariant::Null());
            data.PutFieldAsVariant(data.Field(5), rec.get(), TVariant(row.F));
            // Gives Order Date the values 100 to 400, so a condition such as [Order Date] >= 300
            // selects rows 3 and 4.
            data.PutFieldAsVariant(data.Field(6), rec.get(), TVariant(int32_t{row.Id * 100}));
            data.AppendRecord(rec.get());
        }
    }

    // The ids of the rows the filter lets through, in order.
    std::vector<int> Visible() {
        // The store is told about the filter before the cursor is placed at the beginning and
        // walked forward, so that the walk reflects the filter now set.
        data.FilterUpdated();
        std::vector<int> ids;
        TRecBuf rec = data.AllocRecBuf();
        data.SetToBegin();
        // The limit ends the walk if the end is never reported; the list then holds up to 100 ids
        // and the comparison fails instead of the test hanging. A store with 100 visible rows or
        // more would need a higher limit.
        for (int guard = 0; guard < 100; ++guard) {
            data.GetNextRecord(rec.get());
            // The end shows only after a read has run past the last row, so it is tested after
            // GetNextRecord and before the buffer is used.
            if (data.GetEOF()) {
                break;
            }
            TVariant id;
            data.GetFieldAsVariant(data.Field(0), rec.get(), id);
            ids.push_back(id.AsInt32());
        }
        return ids;
    }

    // The shape of text's tree, or the message of the error it raises.
    std::string ParseResult(const std::string& text) {
        // Parses with a filter of its own, so the filter set on the store plays no part in the
        // result.
        TFilter filter(&data, text);
        const std::string error = ErrorOf([&] { filter.Prepare(); });
        if (!error.empty()) {
            // A text that fails must leave no partial tree behind; this is checked for each error
            // case that passes through here.
            EXPECT_EQ(filter.Root(), nullptr) << text;
            return "error: " + error;
        }
        return Shape(filter.Root());
    }

    TestMemData data;
};

// ---- Parsing

TEST_F(Filter, TextsParseIntoTheirTrees) {
    Start();
    // The expected shapes record how texts are rewritten. BETWEEN becomes two comparisons joined
    // by And, and NOT BETWEEN becomes Or(Less,More). A minus sign becomes a multiplication by -1s,
    // except inside an IN list, where -2 is already a literal. An integer too large for 64 bits
    // turns into a double, 1E20d. AND binds tighter than OR, and multiplication tighter than
    // addition. Signs may alternate, as in -+-ID, but two minus signs in a row are refused.
    const struct {
        const char* Text;
        const char* Shape;
    } cases[] = {
        {"ID = 1 AND NAME = 'x'", "And(Equal(ID,1),Equal(NAME,'x'))"},
        {"id=1 or Name<>'x' and n>=2", "Or(Equal(ID,1),And(NoEqual(NAME,'x'),MoreEq(N,2)))"},
        {"(ID = 1 OR ID = 2) AND N <= 3", "And(Or(Equal(ID,1),Equal(ID,2)),LessEq(N,3))"},
        {"ID IS NULL", "Equal(ID,NULL)"},
        {"ID IS NOT NULL", "NoEqual(ID,NULL)"},
        {"ID BETWEEN 1 AND 5", "And(MoreEq(ID,1),LessEq(ID,5))"},
        {"ID NOT BETWEEN 1 AND 5", "Or(Less(ID,1),More(ID,5))"},
        {"ID BETWEEN -1 AND -5", "And(MoreEq(ID,Mul(-1s,1)),LessEq(ID,Mul(-1s,5)))"},
        {"ID IN (1, -2, 'x', 2.5, +3)", "In(ID,[1,-2,'x',2.5d,3])"},
        {"ID NOT IN (1)", "NotIn(ID,[1])"},
        {"UPPER(NAME) = 'ABC'", "Equal(Upper(NAME),'ABC')"},
        {"YEAR(D) > 2000", "More(Year(D),2000)"},
        {"TRIM(' a ') = NAME", "Equal(Trim(' a '),NAME)"},
        {"[Order Date] > GETDATE", "More(Order Date,DATE)"},
        {"-ID", "Mul(-1s,ID)"},
        {"-+-ID", "Mul(-1s,Mul(-1s,ID))"},
        {"ID + 2 * 3 - 1 > 0", "More(Minus(Plus(ID,Mul(2,3)),1),0)"},
        {"ID / 2 < 1", "Less(Div(ID,2),1)"},
        {"NAME NOT LIKE 'a%'", "NotLike(NAME,'a%')"},
        {"NOT NAME LIKE 'a%'", "Like(Not(NAME),'a%')"},
        {"NOT (ID = 1)", "Not(Equal(ID,1))"},
        {"NAME = 'it''s'", "Equal(NAME,'it's')"},
        {"B = TRUE OR B = FALSE", "Or(Equal(B,TRUE),Equal(B,FALSE))"},
        {"ID = 99999999999999999999", "Equal(ID,1E20d)"},
        {"   ", ""},
        {"ID BETWEEN 1 AND ID", "error: Illegal filter expression"},
        {"ID IN ()", "error: Illegal filter expression"},
        {"ID IN (1,)", "error: Illegal filter expression"},
        {"ID IN (1 2)", "error: Illegal filter expression"},
        {"ID IN (ID)", "error: Illegal filter expression"},
        {"ID IN 1", "error: Illegal filter expression"},
        {"1 = 1 = 1", "error: Illegal filter expression"},
        {"ID =", "error: Illegal filter expression"},
        {"(ID = 1", "error: Illegal filter expression"},
        {"ID = 1)", "error: Illegal filter expression"},
        {"ID IS 1", "error: Illegal filter expression"},
        {"ID IS NOT 1", "error: Illegal filter expression"},
        {"ID NOT 1", "error: Illegal filter expression"},
        {"ID NOT BETWEEN ID AND 2", "error: Illegal filter expression"},
        {"- -ID", "error: Illegal filter expression"},
        {"UPPER NAME", "error: Illegal filter expression"},
        {"UPPER(1)", "error: Illegal filter expression"},
        {"GETDATE()", "error: Illegal filter expression"},
        {"ID = 1 NAME", "error: Illegal filter expression"},
        {"ID = \x01 1", "error: Illegal filter expression"},
        {"BETWEEN", "error: Illegal filter expression"},
        {"Missing = 1", "error: Field Missing not found"},
        {"[No Such] = 1", "error: Field No Such not found"},
        {"A.B = 1", "error: Field A.B not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseResult(c.Text), c.Shape) << c.Text;
    }
}

TEST_F(Filter, BetweenSharesItsOperandAndOtherConditionsHaveTheirOwnErrors) {
    Start();
    TFilter filter(&data, "ID BETWEEN 1 AND 5");
    filter.Prepare();
    const TExpressionNode* root = filter.Root();
    ASSERT_NE(root, nullptr);
    // Both comparisons point to the very same node for ID, so the result is not a strict tree.
    // Code that frees or rewrites nodes by following operands would meet this node twice.
    EXPECT_EQ(root->LeftOperand->LeftOperand, root->RightOperand->LeftOperand);

    const struct {
        // Each case owns its condition through the base class. The text is the same broken one
        // throughout, so the message can only differ by the class that raises it.
        std::unique_ptr<TCondition> Condition;
        const char* Error;
    } cases[] = {
        {std::make_unique<TConstraint>(&data, "ID =", "", false), "Illegal constraint expression"},
        {std::make_unique<TAggregateExpression>(&data, "ID ="), "Illegal aggregate expression"},
        {std::make_unique<TInternalCalcExpression>(&data, "ID ="), "Illegal internal calc expression"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { c.Condition->Prepare(); }), c.Error);
    }
}

// Drives the lexer directly. GetNext returns a token id and fills in the lexeme; the bare numbers
// below are the ids it gives for operators and brackets.
TEST(FilterLexer, DoubledQuotesStayInsideALiteralAndBracketsTakeQuotesAsCharacters) {
    TBoolParser parser("'it''s' >= [a 'b'] <>");
    std::string lexeme;
    EXPECT_EQ(parser.GetNext(lexeme), lkString);
    // The outer quotes are gone but the inner pair is still doubled; it becomes a single quote in
    // the parsed value, as the tree for NAME = 'it''s' shows.
    EXPECT_EQ(lexeme, "it''s");
    EXPECT_EQ(parser.GetNext(lexeme), 4);
    EXPECT_EQ(parser.GetNext(lexeme), 14);
    // The lexer does not switch modes by itself: its user sets the flag after the opening bracket
    // and clears it after the closing one. Without it the quotes around b would start a string
    // literal.
    parser.InBrackets = true;
    std::string joined;
    // Token 15 is the closing bracket. The joined pieces contain no blank, so the lexer leaves out
    // the one between a and 'b' even in bracket mode.
    while (parser.GetNext(lexeme) != 15) {
        joined += lexeme;
    }
    EXPECT_EQ(joined, "a'b'");
    parser.InBrackets = false;
    EXPECT_EQ(parser.GetNext(lexeme), 6);
    EXPECT_EQ(parser.GetNext(lexeme), lkEnd);
}

// ---- Evaluation

TEST_F(Filter, FiltersLetThroughTheRowsTheirExpressionAccepts) {
    Start();
    // NULL shapes many of these results. An ordering test on NULL fails, so N < 25 leaves out row
    // 2, yet <> accepts it: N <> 10 lets row 2 through and B <> TRUE lets row 3 through. A bare
    // field counts as true when it holds a true value or a nonzero number, and NOT turns the NULL
    // of row 3 into true.
    const struct {
        // Equality and IN on strings match patterns just as LIKE does: NAME = 'A%' finds rows 1
        // and 4, and a backslash is needed to mean the character itself, so 'A\%%' finds only row
        // 4. Letter case counts, so 'apple' finds nothing.
        const char* Text;
        // Division by zero follows floating point: F / 0 is plus infinity for rows 1 and 4 and
        // minus infinity for row 3. Row 2 gives 0 / 0, a NaN, which satisfies neither F / 0 > 1000
        // nor F / 0 < -1000.
        std::vector<int> Ids;
    } cases[] = {
        {"ID = 1", {1}},
        {"ID <> 1", {2, 3, 4}},
        {"N > 5", {1, 3, 4}},
        {"N < 25", {1, 4}},
        {"N IS NULL", {2}},
        {"N IS NOT NULL", {1, 3, 4}},
        {"N", {1, 3, 4}},
        {"N <> 10", {2, 3, 4}},
        {"NAME LIKE 'A%'", {1, 4}},
        {"NAME = 'A%'", {1, 4}},
        {"NAME = 'A\\%%'", {4}},
        {"NAME LIKE '_pple'", {1}},
        {"NAME LIKE '%\\_c'", {4}},
        {"NAME = 'apple'", {}},
        {"NAME NOT LIKE 'A%'", {2, 3}},
        {"NOT NAME LIKE 'A%'", {2, 3}},
        {"UPPER(NAME) LIKE 'AP%'", {1, 2}},
        {"LOWER(NAME) = 'banana'", {3}},
        {"TRIM('  Apple ') = NAME", {1}},
        {"ID IN (1, 3)", {1, 3}},
        {"ID NOT IN (1, 3)", {2, 4}},
        {"F IN (0, 1.5)", {1, 2}},
        {"NAME IN ('Apple', 'B%')", {1, 3}},
        {"ID BETWEEN 2 AND 3", {2, 3}},
        {"ID NOT BETWEEN 2 AND 3", {1, 4}},
        {"F BETWEEN -2 AND 0", {2, 3}},
        {"D = '2020-01-15 10:30'", {1}},
        {"D = '2020-01-15 10:30:00.002'", {4}},
        {"D > '2020-12-31'", {2}},
        {"D <> '2020-01-15 10:30'", {2, 3, 4}},
        {"YEAR(D) = 2020", {1, 4}},
        {"MONTH(D) = 6 OR DAY(D) = 15", {1, 2, 4}},
        {"HOUR(D) = 10", {1, 4}},
        {"B", {1, 4}},
        {"B = TRUE", {1, 4}},
        {"B = FALSE", {2}},
        {"B <> TRUE", {2, 3}},
        {"NOT B", {2, 3}},
        {"N + 5 = 15", {1}},
        {"ID * 2 - 1 = 3", {2}},
        {"-ID = -3", {3}},
        {"F / 0 > 1000", {1, 4}},
        {"F / 0 < -1000", {3}},
        {"(ID = 1 OR ID = 2) AND N IS NOT NULL", {1}},
        {"NOT (ID = 1)", {2, 3, 4}},
        {"[Order Date] >= 300", {3, 4}},
        {"TRUE", {1, 2, 3, 4}},
        {"FALSE", {}},
        {"NULL", {}},
        {"", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        data.SetFilterText(c.Text);
        EXPECT_EQ(Visible(), c.Ids) << c.Text;
        // The record count follows the filter as well: it counts the visible rows, not the four
        // stored ones.
        EXPECT_EQ(data.GetRecordCount(), static_cast<int32_t>(c.Ids.size())) << c.Text;
    }
}

TEST_F(Filter, TakesEffectOnOpenAndAFailedTextLeavesEveryRowVisible) {
    // Set while the store is still closed; the text is kept and takes effect once Start opens the
    // store.
    data.SetFilterText("ID > 2");
    Start();
    EXPECT_EQ(data.GetFilterText(), "ID > 2");
    EXPECT_TRUE(data.IsFiltered());
    EXPECT_EQ(Visible(), (std::vector<int>{3, 4}));
    // A text that fails to parse also removes the filter that was active. The store does not fall
    // back to ID > 2 but shows all four rows.
    EXPECT_THROW(data.SetFilterText("ID >"), Exception);
    EXPECT_FALSE(data.IsFiltered());
    EXPECT_EQ(Visible(), (std::vector<int>{1, 2, 3, 4}));
    // Closing frees the tree; opening again parses the text again.
    data.SetFilterText("ID < 3");
    data.Close();
    // The filter object outlives Close while its tree does not, so Root must not be used until the
    // store is open again.
    ASSERT_NE(data.Filter(), nullptr);
    EXPECT_EQ(data.Filter()->Root(), nullptr);
    // Appends the rows a second time. Getting 1 and 2 once each shows that closing had emptied the
    // store.
    Start();
    EXPECT_EQ(Visible(), (std::vector<int>{1, 2}));
}

// A store whose record under evaluation the test chooses.
class RecordUnderTest : public TestMemData {
public:
    using TestMemData::TestMemData;
    // Points the evaluator straight at a buffer, without moving a cursor; the buffer has to stay
    // alive during the evaluations that follow. The name hides the Evaluate of TData, hence the
    // qualified calls in the test below.
    void Evaluate(uint8_t* recBuf) { FFilterRecBuf = recBuf; }
};

// While a value is being written, the field it is written to reads that value (in the field's
// own form, or in the form of the type given); the other fields, and every field without an
// assignment, read the record.
TEST(FilterAssignedValue, TheAssignedFieldReadsTheValueBeingWritten) {
    // The record holds N = 5, S = old and M = 7, so each expected result tells whether a field was
    // read from the record or from the pending value.
    RecordUnderTest data({{TDataType::dtInt32, 0, "N"}, {TDataType::dtString, 10, "S"}, {TDataType::dtInt32, 0, "M"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant(int32_t{5}));
    data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant("old"));
    data.PutFieldAsVariant(data.Field(2), rec.get(), TVariant(int32_t{7}));
    data.Evaluate(rec.get());

    const int32_t fifty = 50;
    const int16_t small = 3;
    const double half = 0.5;
    const char text[] = "new";
    // Fills the whole declared length of S, so reading must stop after 10 characters; going on to
    // look for a terminator would run past the array.
    const char full[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};  // no terminator
    const struct {
        const char* Text;
        int Field;  // -1: no assignment
        // A raw pointer whose bytes must be in the form that Type names, or in the form of the
        // field itself when Type is 0.
        const void* Value;
        uint16_t Type;
        // With 50 being written to N, N + M gives 50 + 7 = 57; with 50 being written to M, M + N
        // gives 50 + 5 = 55. Only the assigned field changes its reading. For N * 2 the pending
        // 0.5 is read as a float and gives 1, although N is an integer field.
        TVariant Expected;
    } cases[] = {
        {"N = 5", -1, nullptr, 0, TVariant(true)},
        {"N = 50", -1, nullptr, 0, TVariant(false)},
        {"N = 50", 0, &fifty, 0, TVariant(true)},
        {"N + M", 0, &fifty, 0, TVariant(int64_t{57})},
        {"M + N", 2, &fifty, 0, TVariant(int64_t{55})},
        {"N = 3", 0, &small, ToCode(TDataType::dtInt16), TVariant(true)},
        {"N * 2", 0, &half, ToCode(TDataType::dtFloat), TVariant(1.0)},
        {"S = 'new' AND N = 5", 1, text, 0, TVariant(true)},
        {"S = 'old'", 1, text, 0, TVariant(false)},
        {"S = '0123456789'", 1, full, 0, TVariant(true)},
        // A field and no value: the record's value.
        {"N = 5", 0, nullptr, 0, TVariant(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TFilter filter(&data, c.Text);
        filter.Prepare();
        // An output of Evaluate. None of these expressions reads a calculated field, so it has to
        // stay false.
        bool usesCalc = false;
        const TFieldDesc* field = c.Field >= 0 ? &data.Field(static_cast<size_t>(c.Field)) : nullptr;
        const TVariant value = data.TData::Evaluate(filter.Root(), field, c.Value, c.Type, usesCalc);
        // Compared as text, so the check is on the value and not on the exact numeric type of the
        // result.
        EXPECT_EQ(value.AsString(), c.Expected.AsString());
        EXPECT_FALSE(usesCalc);
        // The assignment ends with the call.
        EXPECT_EQ(data.EvaluateExpression(filter.Root()).AsString(),
                  data.TData::Evaluate(filter.Root(), nullptr, nullptr, 0, usesCalc).AsString());
    }
    // After all the assignments, N reads 5 from the record again through both ways of evaluating.
    TFilter check(&data, "N = 5");
    check.Prepare();
    bool usesCalc = false;
    EXPECT_TRUE(TData::IsTrue(data.TData::Evaluate(check.Root(), nullptr, nullptr, 0, usesCalc)));
    EXPECT_TRUE(TData::IsTrue(data.EvaluateExpression(check.Root())));
}

TEST_F(Filter, DivisionByZeroAndArithmeticKinds) {
    Start();
    // Division gives a double even for two integers, 7 / 2 = 3.5, and a zero divisor gives a
    // single-precision infinity or NaN instead of an error. Integer sums stay 64-bit until they no
    // longer fit: 9223372036854775807 + 1 moves on to a double.
    const struct {
        const char* Text;
        TVarType Kind;
        double Value;  // NaN checked by kind and isnan
    } cases[] = {
        {"0 / 0", TVarType::varSingle, std::nan("")},
        {"1 / 0", TVarType::varSingle, HUGE_VAL},
        {"-1 / 0", TVarType::varSingle, -HUGE_VAL},
        {"7 / 2", TVarType::varDouble, 3.5},
        {"7 - 9", TVarType::varInt64, -2},
        {"9223372036854775807 + 1", TVarType::varDouble, 9223372036854775808.0},
        {"2.5 * 2", TVarType::varDouble, 5},
    };
    for (const auto& c : cases) {
        TFilter filter(&data, c.Text);
        filter.Prepare();
        const TVariant value = data.EvaluateExpression(filter.Root());
        EXPECT_EQ(value.VarType(), c.Kind) << c.Text;
        // NaN compares unequal even to itself, so this case needs its own test; the infinities
        // compare equal and can take the ordinary branch.
        if (std::isnan(c.Value)) {
            EXPECT_TRUE(std::isnan(value.AsDouble())) << c.Text;
        } else {
            EXPECT_EQ(value.AsDouble(), c.Value) << c.Text;
        }
    }
    // On two strings, plus joins them.
    TFilter concat(&data, "'ab' + 'cd'");
    concat.Prepare();
    EXPECT_EQ(data.EvaluateExpression(concat.Root()).AsString(), "abcd");
}

// ---- Constraints

TEST_F(Filter, FieldConstraintReadsItsValueNameAsTheConstrainedField) {
    Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    TFieldDesc& n = data.Field(4);
    // A name that matches no field, here Value in any letter case, stands for the constrained
    // field, so both comparisons read N. The constructor has already parsed the text: the tree is
    // there without a call to Prepare.
    TFieldConstraint constraint(&data, &n, "Value > 0 AND VALUE < 100", "N out of range", true);
    ASSERT_NE(constraint.Root(), nullptr);
    EXPECT_FALSE(constraint.ForeignField());
    EXPECT_EQ(Shape(constraint.Root()), "And(More(N,0),Less(N,100))");

    // Both comparisons are strict, so the bounds 0 and 100 themselves must fail.
    for (const auto& [value, passes] : {std::pair{5, true}, {0, false}, {100, false}}) {
        // The check reads the value from the record, so it has to be stored before CheckConstraint
        // runs.
        data.PutFieldAsVariant(n, rec.get(), TVariant(int32_t{value}));
        EXPECT_EQ(ErrorOf([&] { data.CheckConstraint(n, rec.get(), constraint); }),
                  passes ? "" : "N out of range")
            << value;
    }
    // A second unknown name is not the value; a name of another field makes it foreign.
    EXPECT_THROW(TFieldConstraint(&data, &n, "Value > Other", "", true), Exception);
    TFieldConstraint foreign(&data, &n, "Value > ID", "", true);
    EXPECT_TRUE(foreign.ForeignField());
    // Naming the constrained field by its real name is not foreign; only a different field, like
    // ID above, makes it so.
    TFieldConstraint own(&data, &n, "N > 0", "", true);
    EXPECT_FALSE(own.ForeignField());
}

TEST_F(Filter, PutFieldChecksTheConstraintOfItsField) {
    Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    TFieldDesc& n = data.Field(4);
    TFieldConstraint constraint(&data, &n, "Value IS NOT NULL", "N required", true);
    // The field keeps a plain pointer to a constraint that lives on this function's stack.
    n.FConstraint = &constraint;
    const int32_t value = 7;
    // The record's N is NULL: the constraint fails before the write.
    EXPECT_THROW(data.PutField(n, rec.get(), &value, 4, false, false), Exception);
    // With the constraint lifted, 7 gets into the record. The same write passes afterwards because
    // the check reads what the record already holds, not the value about to be written.
    n.FConstraint = nullptr;
    data.PutField(n, rec.get(), &value, 4, false, false);
    n.FConstraint = &constraint;
    EXPECT_NO_THROW(data.PutField(n, rec.get(), &value, 4, false, false));
    // The store belongs to the fixture and outlives this function, so the pointer is cleared
    // before the constraint goes away.
    n.FConstraint = nullptr;
}

// ---- Pattern matching

// The backtracking matcher as the record store first had it: a wildcard tries the rest of the
// pattern at each text position; running out of text while the rest still needs characters
// ends the whole match.
enum class RefResult { Match, NoMatch, Abort };

// Matches text from position t against pattern from position p. NoMatch tells an enclosing
// wildcard to try a later position; Abort tells it that the text has already run out, so skipping
// more characters cannot help and the search stops.
RefResult ReferenceMatch(std::string_view text, size_t t, std::string_view pattern, size_t p) {
    while (p < pattern.size()) {
        const char c = pattern[p];
        // Out of text while the pattern still needs a character: p is short of the end here, so
        // the return at the bottom yields Abort. A wildcard is exempt because it can match
        // nothing.
        if (t >= text.size() && c != '%' && c != '*') {
            break;
        }
        if (c == '%' || c == '*') {
            // A wildcard at the end accepts whatever text is left, including none.
            if (p + 1 == pattern.size()) {
                return RefResult::Match;
            }
            // For abab and %ab, the rest ab fits at position 0 but leaves text over, fails at
            // position 1 and matches at position 2. Both Match and Abort leave the loop at once;
            // for ab and a%ab the text runs out at position 2 and Abort ends the search.
            while (true) {
                const RefResult r = ReferenceMatch(text, t, pattern, p + 1);
                if (r != RefResult::NoMatch) {
                    return r;
                }
                if (t >= text.size()) {
                    return RefResult::Abort;
                }
                ++t;
            }
        }
        bool any = false;
        if (c == '\\' && p + 1 < pattern.size() &&
            std::string_view("%*\\_").find(pattern[p + 1]) != std::string_view::npos) {
            ++p;
        } else if (c == '_' && (p == 0 || pattern[p - 1] != '\\')) {
            // An underscore directly after a backslash is literal even when that backslash was
            // itself escaped. The pattern \\_ therefore matches \_ but not \x, as the cases below
            // require.
            any = true;
        }
        if (!any && text[t] != pattern[p]) {
            return RefResult::NoMatch;
        }
        ++t;
        ++p;
    }
    if (p == pattern.size() && t == text.size()) {
        return RefResult::Match;
    }
    // Pattern used up but text left over is NoMatch, so an enclosing wildcard may still swallow
    // more characters and try again.
    return p < pattern.size() ? RefResult::Abort : RefResult::NoMatch;
}

// Abort and NoMatch differ only inside the search; for the caller both mean no match.
bool Reference(std::string_view text, std::string_view pattern) {
    return ReferenceMatch(text, 0, pattern, 0) == RefResult::Match;
}

TEST(FilterPattern, FixedCases) {
    // The expected results are written by hand and checked against both matchers, so the reference
    // is itself tested before the random comparison relies on it.
    const struct {
        const char* Text;
        const char* Pattern;
        bool Matches;
    } cases[] = {
        {"", "%", true},           {"", "", true},         {"", "_", false},       {"a", "_", true},
        {"ab", "_", false},        {"abc", "a%", true},    {"bac", "a%", false},   {"abc", "%c", true},
        {"abc", "a*c", true},      {"A%", "A\\%", true},   {"Ax", "A\\%", false},  {"a_", "a\\_", true},
        {"ab", "a\\_", false},     {"a\\b", "a\\b", true}, {"a\\", "a\\\\", true}, {"\\_", "\\\\_", true},
        {"\\x", "\\\\_", false},   {"abab", "%ab", true},  {"aab", "a%ab", true},  {"ab", "a%ab", false},
        {"Apple", "apple", false}, {"xyz", "%%%", true},   {"x", "%_%_%", false},  {"xy", "%_%_%", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TData::MatchPattern(c.Text, c.Pattern), c.Matches) << c.Text << " ~ " << c.Pattern;
        EXPECT_EQ(Reference(c.Text, c.Pattern), c.Matches) << "reference: " << c.Text << " ~ " << c.Pattern;
    }
}

TEST(FilterPattern, AgreesWithTheBacktrackingReferenceOnRandomTexts) {
    // A constant seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 random(20261213);
    // Heavy in special characters, so short patterns often hold escapes and adjacent wildcards.
    // Patterns have 0 to 10 characters and texts 0 to 12, which covers empty ones too.
    const std::string_view patternChars = "ab%_\\*";
    const std::string_view textChars = "ab%_\\";
    for (int i = 0; i < 200000; ++i) {
        std::string pattern(random() % 11, ' ');
        for (char& ch : pattern) {
            ch = patternChars[random() % patternChars.size()];
        }
        std::string text(random() % 13, ' ');
        for (char& ch : text) {
            // Even rounds draw from a and b alone, while odd rounds also put %, _ and backslashes
            // into the text, so that escaped characters have something to match.
            ch = textChars[random() % (i % 2 == 0 ? 2 : textChars.size())];
        }
        ASSERT_EQ(TData::MatchPattern(text, pattern), Reference(text, pattern)) << text << " ~ " << pattern;
    }
    // Runs longer than one machine word of atoms.
    for (int i = 0; i < 2000; ++i) {
        // Gives 64 to 143 atoms between two wildcards.
        std::string run(64 + random() % 80, ' ');
        for (char& ch : run) {
            ch = "ab_"[random() % 3];
        }
        std::string text(random() % 400, ' ');
        for (char& ch : text) {
            ch = "ab"[random() % 2];
        }
        // Even rounds add a final b, so the text must also end in b after the run; odd rounds end
        // with the wildcard and accept any tail.
        const std::string pattern = "%" + run + "%" + (i % 2 == 0 ? "b" : "");
        ASSERT_EQ(TData::MatchPattern(text, pattern), Reference(text, pattern)) << text << " ~ " << pattern;
    }
}

// ---- Texts built to exhaust the stack or the time

template <typename Body>
double Seconds(Body body) {
    // The steady clock never runs backwards, so a change of the system time cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Repeat(std::string_view piece, size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

TEST_F(Filter, DeepTextsAreRefusedPromptly) {
    Start();
    constexpr size_t levels = 100000;
    // Each text nests through a different construct: parentheses, NOT, signs, signed parentheses,
    // functions, a right-nested OR and, last, parentheses that never close. All must end in the
    // ordinary syntax error and not in an exhausted stack.
    const std::string texts[] = {
        Repeat("(", levels) + "ID = 1" + Repeat(")", levels),
        Repeat("NOT ", levels) + "B",
        Repeat("-+", levels) + "ID",
        Repeat("-(", levels) + "ID" + Repeat(")", levels),
        Repeat("UPPER(", levels) + "NAME" + Repeat(")", levels),
        Repeat("(ID = 1 OR ", levels) + "B" + Repeat(")", levels),
        Repeat("(", levels),
    };
    for (const std::string& text : texts) {
        const double seconds =
            Seconds([&] { EXPECT_EQ(ParseResult(text), "error: Illegal filter expression"); });
        // On failure only the first 40 characters are printed, since the texts run to hundreds of
        // thousands.
        EXPECT_LT(seconds, 10.0) << text.substr(0, 40);
    }
}

TEST_F(Filter, NestingWithinTheBoundParsesAndEvaluates) {
    Start();
    // An even count, so the negations cancel out: 200 times NOT leaves B, and 100 minus signs
    // leave ID. The IN list shows that 100001 items are length and not nesting.
    constexpr size_t levels = 200;
    const struct {
        std::string Text;
        std::vector<int> Ids;
    } cases[] = {
        {Repeat("(", levels) + "ID = 1" + Repeat(")", levels), {1}},
        {Repeat("NOT ", levels) + "B", {1, 4}},
        {Repeat("-+", levels / 2) + "ID = 3", {3}},
        {"ID = 0" + Repeat(" OR ID = 2", levels), {2}},
        {"ID IN (" + Repeat("0, ", 100000) + "4)", {4}},
    };
    for (const auto& c : cases) {
        data.SetFilterText(c.Text);
        EXPECT_EQ(Visible(), c.Ids) << c.Text.substr(0, 40);
    }
}

// Runs body on a thread whose stack holds stackBytes.
void OnSmallStack(size_t stackBytes, std::function<void()> body);

// A flat chain is no nesting: thousands of terms joined by OR, AND, + or * parse and evaluate,
// term after term, on a small stack.
TEST_F(Filter, LongChainsEvaluateOnASmallStack) {
    Start();
    constexpr int terms = 10000;
    std::string orChain = "ID = 0";
    std::string andChain = "ID > 0";
    // The OR terms compare ID with 3 up to 10001, so only rows 3 and 4 match. In the AND chain the
    // even terms exclude 2 and the odd ones exclude numbers no row has, which leaves 1, 3 and 4.
    for (int i = 1; i < terms; ++i) {
        orChain += " OR ID = " + std::to_string(i + 2);  // 3, 4, ... : rows 3 and 4
        andChain += " AND ID <> " + std::to_string(i % 2 == 0 ? 2 : 5000 + i);
    }
    // The sums check that no term is lost: ID plus 10000 ones equals 10003 only for row 3. The
    // chain of - 2 + 1 takes 1 off 5000 times and equals 4 - 5000 only for row 4, provided that it
    // is evaluated from left to right.
    const struct {
        std::string Text;
        std::vector<int> Ids;
    } cases[] = {
        {orChain, {3, 4}},
        {andChain, {1, 3, 4}},
        {"ID" + Repeat(" + 1", terms) + " = " + std::to_string(terms + 3), {3}},
        {"ID" + Repeat(" - 2 + 1", terms / 2) + " = " + std::to_string(4 - terms / 2), {4}},
        {"ID" + Repeat(" * 1", terms) + " = 2", {2}},
        {"NAME" + Repeat(" + 'x'", terms) + " LIKE 'Ban%x'", {3}},
        {"(ID = 0" + Repeat(" OR ID = 2", terms) + ") AND NOT B", {2}},
    };
    for (const auto& c : cases) {
        // Both parsing and evaluation run on a stack of 1 MiB, where one nested call per term
        // could exhaust it.
        OnSmallStack(1 << 20, [&] {
            EXPECT_NO_THROW(data.SetFilterText(c.Text)) << c.Text.substr(0, 40);
            EXPECT_EQ(Visible(), c.Ids) << c.Text.substr(0, 40);
        });
    }
}

// Uses pthreads directly because std::thread offers no way to set a stack size. The body must
// handle its own exceptions: one that left it would end the process instead of reaching the
// caller.
void OnSmallStack(size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create expects; the
    // body travels through the untyped argument.
    auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
    // Waiting here keeps body, whose address the thread holds, alive for as long as it is used. It
    // also means the caller never touches the store while the thread does.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST_F(Filter, TheDeepestAcceptedTextsFitASmallStack) {
    Start();
    // Each repeat of NOT ( or -( brings two nested constructs, so half the bound as a count comes
    // close to the full depth.
    const size_t half = MaxConditionDepth / 2;
    const struct {
        std::string Text;
        // The expected rows depend on parity. An even number of negations cancels out, so the
        // texts using half need MaxConditionDepth to be a multiple of 4, while one NOT fewer than
        // an even bound leaves NOT B, rows 2 and 3. Review these ids when the bound changes.
        std::vector<int> Ids;
    } cases[] = {
        {Repeat("NOT (", half) + "ID = 1" + Repeat(")", half), {1}},
        {Repeat("NOT ", MaxConditionDepth - 1) + "B", {2, 3}},
        {Repeat("-(", half) + "ID" + Repeat(")", half) + " = 2", {2}},
        {"ID = 0" + Repeat(" OR ID = 3", MaxConditionDepth - 2), {3}},
    };
    for (const auto& c : cases) {
        OnSmallStack(1 << 20, [&] {
            data.SetFilterText(c.Text);
            EXPECT_EQ(Visible(), c.Ids) << c.Text.substr(0, 40);
        });
    }
    data.SetFilterText(Repeat("NOT ", MaxConditionDepth) + "B");  // the deepest nesting
    EXPECT_EQ(Visible(), (std::vector<int>{1, 4}));
    // Clears the filter before the text that must be refused, so the last check starts from an
    // unfiltered store.
    data.SetFilterText("");
    EXPECT_THROW(data.SetFilterText(Repeat("NOT ", MaxConditionDepth + 1) + "B"), Exception);  // one more level
    EXPECT_FALSE(data.IsFiltered());
}

TEST(FilterPattern, ManyWildcardsOverALongTextEndPromptly) {
    const std::string text(65000, 'a');
    // The text consists only of the letter a, so the patterns that require a b must fail, though
    // only after much partial matching. For the run of 60000 letters, comparing afresh at each
    // possible start would take about 5000 * 60000 = 300 million steps. The second pattern needs
    // 30000 letters out of 65000 and is the only match.
    const std::string cases[] = {
        Repeat("%a", 30000) + "%b",           Repeat("%a", 30000) + "%",    Repeat("a%", 30000) + "b",
        "%" + std::string(60000, 'a') + "b%", "%" + Repeat("_", 70) + "b%",
    };
    const bool expected[] = {false, true, false, false, false};
    for (size_t i = 0; i < std::size(cases); ++i) {
        bool matched = true;
        const double seconds = Seconds([&] { matched = TData::MatchPattern(text, cases[i]); });
        EXPECT_EQ(matched, expected[i]) << i;
        // The limit is generous for a slow machine, yet out of reach for a search that retries
        // each wildcard at each position.
        EXPECT_LT(seconds, 5.0) << i;
    }
}

}  // namespace
}  // namespace halvik
