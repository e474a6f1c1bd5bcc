/*
 * Checks the lexers of CRParser.h and the functions that read or edit the WHERE, FROM and ORDER BY
 * clauses of a statement. Lexing rows go through MakeParser and ReadAll, which collects lexemes
 * until lkEnd and compares the whole sequence. Clause rows hand a complete statement and the
 * MakeSQLParser factory to the functions under test and compare the complete resulting text, so
 * blanks and line breaks count. Keyword and symbol codes are written as plain numbers, which ties
 * these tables to the codes the lexer assigns.
 */
#include "dataaccess/storage/CRParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {
namespace {

using Lexemes = std::vector<std::pair<int32_t, std::string>>;

// The same text can lex differently per flavour: "ab" in double quotes is an lkString without its
// quotes in Base, but an lkIdent that keeps them in SQL.
enum class Flavour { Base, SQL };

// One row of the lexing table. Expected leaves out the closing lkEnd, because ReadAll stops there
// without recording it.
struct LexCase {
    const char* Name;
    Flavour Kind;
    std::string Text;
    bool SkipBlanks;
    bool SkipComments;
    Lexemes Expected;
};

// Hands back either lexer through the base type, so one test body serves both flavours. The text
// is passed as a view; callers give it table rows, which outlive the parser.
std::unique_ptr<TParser> MakeParser(Flavour kind, std::string_view text) {
    if (kind == Flavour::SQL) {
        return std::make_unique<TSQLParser>(text);
    }
    return std::make_unique<TParser>(text);
}

Lexemes ReadAll(TParser& parser) {
    Lexemes result;
    std::string lexem;
    // The cap turns a lexer that no longer advances into a test failure instead of an endless
    // loop. No row comes near 1000 lexemes.
    for (int guard = 0; guard < 1000; ++guard) {
        const int32_t code = parser.GetNext(lexem);
        if (code == lkEnd) {
            // Reaching the end must also clear the text, so that a caller cannot mistake the
            // previous lexeme for a new one.
            EXPECT_TRUE(lexem.empty());
            return result;
        }
        result.emplace_back(code, lexem);
    }
    ADD_FAILURE() << "the lexer did not reach the end";
    return result;
}

const LexCase kLexCases[] = {
    {"Empty", Flavour::Base, "", true, false, {}},
    {"IdentWithDollar", Flavour::Base, "a$b1", true, false, {{lkIdent, "a$b1"}}},
    {"NumberThenIdent", Flavour::Base, "1a", true, false, {{lkNumber, "1"}, {lkIdent, "a"}}},
    {"DecimalNumber", Flavour::Base, "12.50", true, false, {{lkNumber, "12.50"}}},
    {"NoExponent", Flavour::Base, "1.e5", true, false, {{lkNumber, "1"}, {14, "."}, {lkIdent, "e5"}}},
    {"LeadingPoint", Flavour::Base, ".5", true, false, {{14, "."}, {lkNumber, "5"}}},
    {"BlankLexeme", Flavour::Base, " x", false, false, {{lkBlank, " "}, {lkIdent, "x"}}},
    {"BlanksOfAllKinds", Flavour::Base, "a\t\r\n b", false, false, {{lkIdent, "a"}, {lkBlank, "\t\r\n "}, {lkIdent, "b"}}},
    {"BaseKeywordUpperCased", Flavour::Base, "and or Not", true, false, {{29, "AND"}, {31, "OR"}, {30, "NOT"}}},
    {"BaseBothQuotesAreStrings", Flavour::Base, "\"ab\" 'c'", true, false, {{lkString, "ab"}, {lkString, "c"}}},
    {"BaseSymbolCodes", Flavour::Base, "!`~", true, false, {{1, "!"}, {28, "`"}, {lkSymbol, "~"}}},
    {"BaseLineComment", Flavour::Base, "a // note\nb", true, false, {{lkIdent, "a"}, {lkComment, "// note"}, {lkIdent, "b"}}},
    {"SQLLineComment", Flavour::SQL, "-- c\nx", true, false, {{lkComment, "-- c"}, {lkIdent, "x"}}},
    {"SQLLineCommentSkipped", Flavour::SQL, "-- c\nx", true, true, {{lkIdent, "x"}}},
    {"BlockComment", Flavour::SQL, "a/* b */c", true, false, {{lkIdent, "a"}, {lkComment, "/* b */"}, {lkIdent, "c"}}},
    {"SlashStarSlashIsClosed", Flavour::SQL, "/*/x", true, false, {{lkComment, "/*/"}, {lkIdent, "x"}}},
    {"UnterminatedComment", Flavour::SQL, "a /* open", true, false, {{lkIdent, "a"}, {lkComment, "/* open"}}},
    {"CommentsNotNested", Flavour::SQL, "/* /* */ */", true, true, {{10, "*"}, {15, "/"}}},
    {"StringLiteral", Flavour::SQL, "'it''s'", true, false, {{lkString, "it"}, {lkString, "s"}}},
    {"UnterminatedString", Flavour::SQL, "'abc", true, false, {{lkString, "abc"}}},
    {"EmptyString", Flavour::SQL, "''", true, false, {{lkString, ""}}},
    {"QuotedNameKeepsQuotes", Flavour::SQL, "\"Select\" select", true, false,
     {{lkIdent, "\"Select\""}, {147, "SELECT"}}},
    {"HashAndDollarNames", Flavour::SQL, "#tmp $x", true, false, {{lkIdent, "#tmp"}, {lkIdent, "$x"}}},
    {"QuestionMarker", Flavour::SQL, "a = ?", true, false, {{lkIdent, "a"}, {19, "="}, {21, "?"}}},
    {"ColonMarker", Flavour::SQL, "(:p1, :p2)", true, false,
     {{8, "("}, {16, ":"}, {lkIdent, "p1"}, {12, ","}, {16, ":"}, {lkIdent, "p2"}, {9, ")"}}},
    {"AtMarker", Flavour::SQL, "@name", true, false, {{22, "@"}, {lkIdent, "name"}}},
    {"SQLUncodedSymbols", Flavour::SQL, "<>!", true, false, {{lkSymbol, "<"}, {lkSymbol, ">"}, {lkSymbol, "!"}}},
    {"SQLKeywords", Flavour::SQL, "select * from T where x order by y", true, false,
     {{147, "SELECT"}, {10, "*"}, {116, "FROM"}, {lkIdent, "T"}, {155, "WHERE"}, {lkIdent, "x"}, {135, "ORDER"},
      {104, "BY"}, {lkIdent, "y"}}},
    {"HighBytesAreLetters", Flavour::SQL, "\xC3\xA9t\xC3\xA9", true, false, {{lkIdent, "\xC3\xA9t\xC3\xA9"}}},
};

class Lexer : public testing::TestWithParam<LexCase> {};

TEST_P(Lexer, TokenSequence) {
    const auto& c = GetParam();
    auto parser = MakeParser(c.Kind, c.Text);
    // Both flags are set before the first read, since they decide which lexemes ReadAll gets to
    // see.
    parser->SkipBlanks = c.SkipBlanks;
    parser->SkipComments = c.SkipComments;
    EXPECT_EQ(ReadAll(*parser), c.Expected);
    EXPECT_EQ(parser->GetNextCode(), lkEnd);  // stays at the end
}

// The row's Name becomes part of the test name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Lexer, testing::ValuesIn(kLexCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// At "<=" the two-character entry beats "<" and gives 41. At "<>" no two-character entry matches,
// so the lexer falls back to "<" with 40, and ">" is not in the list and becomes lkSymbol.
TEST(Lexer, LongestSymbolWins) {
    TLexemList symbols;
    symbols.Add("<", 40);
    symbols.Add("<=", 41);
    symbols.Sort();
    EXPECT_EQ(symbols.MaxLength(), 2u);
    TParser parser("<=<>");
    // The parser gets a pointer to a list that the test owns. The list is declared before the
    // parser and is therefore destroyed after it.
    parser.SymbolList = &symbols;
    EXPECT_EQ(ReadAll(parser), (Lexemes{{41, "<="}, {40, "<"}, {lkSymbol, ">"}}));
}

// A bucket holds the list indexes of the keys of one length. The walk checks that each key has its
// bucket's length, that keys ascend, and that Find leads back to the same index.
TEST(Lexer, LengthBucketsAreSortedByKey) {
    const TLexemList& keywords = SQLKeywords();
    EXPECT_EQ(keywords.Count(), 51u);
    EXPECT_EQ(keywords.MaxLength(), 11u);  // TRANSACTION
    for (size_t length = 1; length <= keywords.MaxLength(); ++length) {
        const auto bucket = keywords.GetLengthBucket(length);
        for (size_t i = 0; i < bucket.size(); ++i) {
            EXPECT_EQ(keywords.GetKey(static_cast<size_t>(bucket[i])).size(), length);
            if (i > 0) {
                // Strictly less, not less or equal, so a keyword entered twice would fail here as
                // well as a wrong order.
                EXPECT_LT(keywords.GetKey(static_cast<size_t>(bucket[i - 1])),
                          keywords.GetKey(static_cast<size_t>(bucket[i])));
            }
            EXPECT_EQ(keywords.Find(keywords.GetKey(static_cast<size_t>(bucket[i]))), bucket[i]);
        }
    }
    // Lookup ignores case, but a mere prefix such as SELEC is no match and gives -1, which is why
    // indexes are signed. A length above MaxLength gives an empty bucket.
    EXPECT_EQ(keywords.Find("select"), keywords.Find("SELECT"));
    EXPECT_EQ(keywords.Find("SELEC"), -1);
    EXPECT_TRUE(keywords.GetLengthBucket(40).empty());
}

// A character the lexer cannot place raises an Exception whose message shows its code as two hex
// digits and then the raw character in quotes.
TEST(Lexer, UnknownCharacterMessage) {
    struct Case {
        std::string Text;
        std::string Message;
    };
    // Texts with a zero byte need an explicit length, because construction from a plain literal
    // would stop at that byte. The 35 counts the message including the zero byte and the closing
    // quote.
    const Case cases[] = {
        {std::string("a\x01", 2), std::string("Parser: The unknown symbol $01  '\x01'")},
        {"x\fy", "Parser: The unknown symbol $0C  '\f'"},
        {std::string("\0", 1), std::string("Parser: The unknown symbol $00  '\0'", 35)},
    };
    for (const auto& c : cases) {
        TSQLParser parser(c.Text);
        try {
            // The body is empty because only the throw matters; valid characters ahead of the bad
            // one, such as the "a" in the first case, are read normally first.
            while (parser.GetNextCode() != lkEnd) {
            }
            ADD_FAILURE() << "no error for " << c.Message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}

// In "select  a, b" the keyword fills positions 0 to 5 and two blanks follow, so "a" sits at 8.
// PrevPos reports where the scan began, which is before the skipped blanks, not where the lexeme
// itself starts.
TEST(Lexer, BackRereadsAndPositionsAreZeroBased) {
    TSQLParser parser("select  a, b");
    std::string lexem;
    EXPECT_EQ(parser.GetNext(lexem), 147);
    EXPECT_EQ(parser.GetNext(lexem), lkIdent);
    EXPECT_EQ(parser.PrevPos(), 6);      // scan began right after "select"
    EXPECT_EQ(parser.CurrPos(), 9);      // after "a"
    EXPECT_EQ(parser.PrevPrevPos(), 0);  // "select" was scanned from 0
    // Back undoes a single read: "a" is delivered once more, and the read after it goes on to the
    // comma with code 12.
    parser.Back();
    EXPECT_EQ(parser.GetNext(lexem), lkIdent);
    EXPECT_EQ(lexem, "a");
    EXPECT_EQ(parser.GetNext(lexem), 12);
}

// With true, ToLexem passes over the bracketed SELECT and stops behind the outer one, which fills
// positions 13 to 18, hence 19. With false it accepts the bracketed one.
TEST(Lexer, ToLexemAndToAnyLexemKeepDepth) {
    TSQLParser nested("(select 1) x select 2");
    EXPECT_EQ(nested.ToLexem(147, true), 147);
    EXPECT_EQ(nested.CurrPos(), 19);  // the outer SELECT, not the bracketed one
    TSQLParser flat("(select 1)");
    EXPECT_EQ(flat.ToLexem(147, false), 147);
    const int32_t codes[] = {116};
    TSQLParser any("a (from) ) from");
    // The balanced "(from)" is passed over, then the unmatched closing bracket ends the search and
    // its own code 9 is returned, before the last FROM is reached.
    EXPECT_EQ(any.ToAnyLexem(codes, true), 9);
    TSQLParser anyEnd("a (from) b");
    // Even with false the FROM inside brackets is not taken, so the search runs out and gives
    // lkEnd.
    EXPECT_EQ(anyEnd.ToAnyLexem(codes, false), lkEnd);
}

// UpperKeywords changes just the returned text, the code stays 147. NoKeywordLookup goes further
// and turns the keyword into an ordinary lkIdent.
TEST(Lexer, KeywordCaseKeptWhenAsked) {
    TSQLParser parser("Select");
    parser.UpperKeywords = false;
    std::string lexem;
    EXPECT_EQ(parser.GetNext(lexem), 147);
    EXPECT_EQ(lexem, "Select");
    TSQLParser noLookup("select");
    noLookup.NoKeywordLookup = true;
    EXPECT_EQ(noLookup.GetNext(lexem), lkIdent);
}

// These tests work on codes alone, so an empty text will do. CompareClauses orders by place in a
// statement: ORDER (135) comes after WHERE (155) and gives 1 although its code is smaller. FROM
// (116) is no clause by IsClause, and comparing it gives -2, which keeps "not comparable" apart
// from "earlier".
TEST(SQLParser, ClauseOrderAndTests) {
    TSQLParser parser("");
    EXPECT_TRUE(parser.IsClause(155));
    EXPECT_TRUE(parser.IsClause(122));
    EXPECT_FALSE(parser.IsClause(116));
    EXPECT_EQ(parser.CompareClauses(135, 155), 1);
    EXPECT_EQ(parser.CompareClauses(155, 135), -1);
    EXPECT_EQ(parser.CompareClauses(118, 118), 0);
    EXPECT_EQ(parser.CompareClauses(116, 155), -2);
    EXPECT_TRUE(parser.IsJoinKeyword(125));
    EXPECT_FALSE(parser.IsJoinKeyword(132));
    EXPECT_TRUE(parser.IsSelectModifier(110));
    EXPECT_TRUE(parser.IsNullLexem("NULL"));
    EXPECT_FALSE(parser.IsNullLexem("null"));
    EXPECT_FALSE(parser.IsSignificantLexem(lkString));
}

// One statement and condition with two outcomes: AddWhere must keep an existing condition,
// SetWhere must replace it.
struct ClauseCase {
    const char* Name;
    std::string Sql;
    std::string Condition;
    std::string Added;     // AddWhere
    std::string Replaced;  // SetWhere
};

// AddWhere brackets the old condition, so an OR inside it could not bind to the added AND. When
// the old condition ends in a line comment, the closing bracket goes on a new line, or the comment
// would swallow it. A missing clause is inserted on its own line behind the last lexeme that
// precedes ORDER BY, GROUP BY or the semicolon; the blank after the condition plus the original
// one explains the double blanks. A WHERE in a subquery or behind the "&" marker does not count. A
// blank condition or a statement without SELECT comes back unchanged.
const ClauseCase kWhereCases[] = {
    {"NoWhereBeforeOrder", "SELECT * FROM t ORDER BY x", "b=2", "SELECT * FROM t\nWHERE b=2  ORDER BY x",
     "SELECT * FROM t\nWHERE b=2  ORDER BY x"},
    {"NoWhereAtEnd", "SELECT * FROM t", "b=2", "SELECT * FROM t\nWHERE b=2 ", "SELECT * FROM t\nWHERE b=2 "},
    {"ExistingWhere", "SELECT * FROM t WHERE a=1 ORDER BY x", "b=2",
     "SELECT * FROM t WHERE (a=1) AND b=2  ORDER BY x", "SELECT * FROM t WHERE  b=2 ORDER BY x"},
    {"WhereWithoutBlank", "SELECT * FROM t WHERE(a=1)", "b=2", "SELECT * FROM t WHERE((a=1)) AND b=2 ",
     "SELECT * FROM t WHERE b=2"},
    {"TrailingSemicolon", "SELECT * FROM t;", "b=2", "SELECT * FROM t\nWHERE b=2 ;", "SELECT * FROM t\nWHERE b=2 ;"},
    {"WhereThenSemicolon", "SELECT * FROM t WHERE a=1;", "b=2", "SELECT * FROM t WHERE (a=1) AND b=2 ;",
     "SELECT * FROM t WHERE  b=2;"},
    {"LineCommentEndsWhere", "SELECT * FROM t WHERE a=1 -- note\nORDER BY x", "b=2",
     "SELECT * FROM t WHERE (a=1 -- note\n) AND b=2 \nORDER BY x", "SELECT * FROM t WHERE  b=2\nORDER BY x"},
    {"EmptyWhere", "SELECT * FROM t WHERE ORDER BY x", "b=2", "SELECT * FROM t WHERE b=2 ORDER BY x",
     "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {"SubqueryWhereIgnored", "SELECT * FROM (SELECT * FROM u WHERE c=3) v", "b=2",
     "SELECT * FROM (SELECT * FROM u WHERE c=3) v\nWHERE b=2 ", "SELECT * FROM (SELECT * FROM u WHERE c=3) v\nWHERE b=2 "},
    {"WhereAfterMarkerIgnored", "SELECT * FROM t & WHERE", "b=2", "SELECT * FROM t & WHERE\nWHERE b=2 ",
     "SELECT * FROM t & WHERE\nWHERE b=2 "},
    {"BracketedWhereBeforeOrder", "SELECT * FROM t WHERE(a=1)ORDER BY x", "b=2",
     "SELECT * FROM t WHERE((a=1)) AND b=2 ORDER BY x", "SELECT * FROM t WHERE b=2 ORDER BY x"},
    {"BlankCondition", "SELECT * FROM t", "  ", "SELECT * FROM t", "SELECT * FROM t"},
    {"NoSelect", "UPDATE t SET a=1", "b=2", "UPDATE t SET a=1", "UPDATE t SET a=1"},
    {"WithQuery", "WITH c AS (SELECT 1 x) SELECT * FROM c GROUP BY x", "x>0",
     "WITH c AS (SELECT 1 x) SELECT * FROM c\nWHERE x>0  GROUP BY x", "WITH c AS (SELECT 1 x) SELECT * FROM c\nWHERE x>0  GROUP BY x"},
};

class WhereEditing : public testing::TestWithParam<ClauseCase> {};

TEST_P(WhereEditing, AddAndSet) {
    const auto& c = GetParam();
    EXPECT_EQ(AddWhere(c.Sql, c.Condition, MakeSQLParser, false, "&"), c.Added);
    EXPECT_EQ(SetWhere(c.Sql, c.Condition, MakeSQLParser, false, "&"), c.Replaced);
}

INSTANTIATE_TEST_SUITE_P(Golden, WhereEditing, testing::ValuesIn(kWhereCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// From and Where are expected without their keyword; an empty string stands for a clause that was
// not found.
struct GetClauseCase {
    const char* Name;
    std::string Sql;
    std::string From;
    std::string Where;
};

// The text is taken up to the next clause at the outer level, so a bracketed WHERE stays part of
// the FROM text. The DELETE row has both clauses, yet both results are empty because there is no
// SELECT.
const GetClauseCase kGetClauseCases[] = {
    {"Both", "SELECT a FROM t, u WHERE a = 1 GROUP BY a", "t, u", "a = 1"},
    {"NoWhere", "SELECT a FROM t", "t", ""},
    {"WhereWithoutBlank", "SELECT a FROM t WHERE(a=1)", "t", "(a=1)"},
    {"FromWithoutBlank", "SELECT a FROM(SELECT 1 b) x ORDER BY a", "(SELECT 1 b) x", ""},
    {"BracketedWhere", "SELECT a FROM (SELECT b FROM u WHERE b=1) x", "(SELECT b FROM u WHERE b=1) x", ""},
    {"NoSelect", "DELETE FROM t WHERE a=1", "", ""},
};

class ClauseReading : public testing::TestWithParam<GetClauseCase> {};

TEST_P(ClauseReading, FromAndWhere) {
    const auto& c = GetParam();
    EXPECT_EQ(GetFromClause(c.Sql, MakeSQLParser, false, "&"), c.From);
    EXPECT_EQ(GetWhereClause(c.Sql, MakeSQLParser, false, "&"), c.Where);
}

INSTANTIATE_TEST_SUITE_P(Golden, ClauseReading, testing::ValuesIn(kGetClauseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Fields may be separated by semicolons, and an empty Fields asks for the ORDER BY to be removed.
struct OrderByCase {
    const char* Name;
    std::string Sql;
    std::string Fields;
    std::string Result;
};

// Semicolons in the field list become commas, as in "a;b DESC" to "a,b DESC". The new clause goes
// before a trailing semicolon or trailing blanks, which stay in place. The old list ends at an
// outer keyword such as FOR, but the keywords inside CASE ... END do not end it. An ORDER BY in a
// subquery is left alone, and the row with carriage returns gets a line break before the clause.
const OrderByCase kOrderByCases[] = {
    {"AddToPlain", "SELECT * FROM t", "a", "SELECT * FROM t ORDER BY a"},
    {"AddSemicolonList", "SELECT * FROM t WHERE x=1", "a;b DESC", "SELECT * FROM t WHERE x=1 ORDER BY a,b DESC"},
    {"ReplaceList", "SELECT * FROM t ORDER BY x, y", "a", "SELECT * FROM t ORDER BY a"},
    {"RemoveOrderBy", "SELECT * FROM t ORDER BY x, y", "", "SELECT * FROM t"},
    {"RemoveBeforeKeyword", "SELECT * FROM t ORDER BY x FOR UPDATE", "", "SELECT * FROM t FOR UPDATE"},
    {"ReplaceBeforeKeyword", "SELECT * FROM t ORDER BY x FOR UPDATE", "b", "SELECT * FROM t ORDER BY b FOR UPDATE"},
    {"CaseInList", "SELECT * FROM t ORDER BY CASE WHEN a=1 THEN 0 ELSE 1 END, b", "c", "SELECT * FROM t ORDER BY c"},
    {"TrailingSemicolon", "SELECT * FROM t;", "a", "SELECT * FROM t ORDER BY a;"},
    {"ReplaceBeforeSemicolon", "SELECT * FROM t ORDER BY x;", "a", "SELECT * FROM t ORDER BY a;"},
    {"TrailingBlanks", "SELECT * FROM t  ", "a", "SELECT * FROM t ORDER BY a  "},
    {"SubqueryOrderUntouched", "SELECT * FROM (SELECT * FROM u ORDER BY z) v", "a",
     "SELECT * FROM (SELECT * FROM u ORDER BY z) v ORDER BY a"},
    {"CarriageReturnLines", "SELECT *\r\nFROM t", "a", "SELECT *\r\nFROM t\n ORDER BY a"},
    {"NothingToRemove", "SELECT * FROM t", "", "SELECT * FROM t"},
    {"BracketRightAfterBy", "SELECT * FROM t ORDER BY(a)", "b", "SELECT * FROM t ORDER BY b"},
};

class OrderByEditing : public testing::TestWithParam<OrderByCase> {};

TEST_P(OrderByEditing, SetOrderBy) {
    const auto& c = GetParam();
    EXPECT_EQ(SetOrderByClause(c.Sql, c.Fields, MakeSQLParser), c.Result);
}

INSTANTIATE_TEST_SUITE_P(Golden, OrderByEditing, testing::ValuesIn(kOrderByCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
