// Escape sequences: the generic translation, ASE's mappings of every function and CONVERT
// target (golden texts), the operator precedence of the mappings, call escapes and the
// nesting bound.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "odbc/ODBC_ASEMacros.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Errors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Macros.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

// One translation: the SQL text as the application writes it and the exact text expected back,
// blanks included.
struct EscapeCase {
    const char* name;
    std::string sql;
    std::string expected;
};

// Prints the input next to the name, so a failing golden text can be read without looking up its
// table row.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name << ": " << c.sql;
}

// googletest accepts only letters, digits and underscores in a generated name, and it must be
// unique within one instantiation. That is why the rows are named in plain CamelCase.
std::string CaseName(const testing::TestParamInfo<EscapeCase>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// The generic (server-neutral) forms.

const EscapeCase kGenericCases[] = {
    {"NoEscapeUntouched", "select 'a{' , \"b}\" from t -- {fn x}", "select 'a{' , \"b}\" from t -- {fn x}"},
    {"BracesInStringsAreText", "select '{fn UCASE(x)}' + {fn UCASE(y)}", "select '{fn UCASE(x)}' + UCASE(y)"},
    {"BracesInCommentsAreText", "select /* {d '2001-01-01'} */ 1", "select /* {d '2001-01-01'} */ 1"},
    {"FunctionNameAndArgumentsAsWritten", "select {fn myfunc( a ,b )} x", "select myfunc( a ,b ) x"},
    {"NestedFunctionExpandedInside", "{fn UCASE({fn LTRIM(x)})}", "UCASE(LTRIM(x))"},
    {"DateKeepsItsBlank", "{d '2001-02-03'}", " '2001-02-03'"},
    {"KeywordAnyCase", "{D '2001-02-03'}", " '2001-02-03'"},
    {"LikeEscapeBlankKept", "x like 'a\\_%' {escape '\\'}", "x like 'a\\_%' ESCAPE  '\\'"},
    {"OuterJoinWithoutBraces", "select * from {oj t1 LEFT OUTER JOIN t2 ON t1.a = t2.a}",
     "select * from  t1 LEFT OUTER JOIN t2 ON t1.a = t2.a"},
    {"GuidBody", "{guid '12345678-1234-1234-1234-123456789012'}", " '12345678-1234-1234-1234-123456789012'"},
    {"UnknownKeywordStaysAsWritten", "select {foo bar} from t", "select {foo bar} from t"},
    {"EmptyFunctionEscapeStays", "select {fn} from t", "select {fn} from t"},
    {"ConvertGeneric", "{fn CONVERT(x, SQL_INTEGER)}", "CONVERT(x, SQL_INTEGER)"},
    {"UnterminatedEndsAtTheEnd", "select {fn UCASE(x)", "select UCASE(x)"},
    {"NonAsciiKept", "select {fn f('Zürich')} from t", "select f('Zürich') from t"},
};

// The table for this fixture fixes the neutral rules. An escape loses its braces and keyword but
// keeps its body as written, so {d '2001-02-03'} becomes the literal with the blank before it.
// Braces in strings, quoted names and comments are text, an unknown keyword at the top level is
// left alone, and a missing closing brace is taken to be at the end of the text.
class GenericEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(GenericEscapes, Translate) {
    // The base class without server mappings, so a function escape comes back with its own name
    // and arguments.
    const TODBCMacros macros;
    EXPECT_EQ(macros.TranslateStatement(GetParam().sql).Text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Macros, GenericEscapes, testing::ValuesIn(kGenericCases), CaseName);

// The list is cut at commas outside nested parentheses and strings. Blanks around an argument are
// kept, because the mappings paste the pieces back into the statement.
TEST(EscapeArguments, SplitAsWritten) {
    const TODBCMacros macros;
    using Args = std::vector<std::string>;
    // The blank before b survives, which explains the odd spacing in golden texts such as ((a)||(
    // b)).
    EXPECT_EQ(macros.ParseArgumentList("(a, b)"), (Args{"a", " b"}));
    // Empty parentheses mean no argument at all, not one empty argument. Mappings that choose by
    // argument count depend on the difference.
    EXPECT_EQ(macros.ParseArgumentList("()"), Args{});
    // Once there is a comma, an empty place counts as an argument and becomes NULL, whether it is
    // the last one or, as in the next check, the first.
    EXPECT_EQ(macros.ParseArgumentList("(a,)"), (Args{"a", "NULL"}));
    EXPECT_EQ(macros.ParseArgumentList("(,a)"), (Args{"NULL", "a"}));
    // The comma inside f(a,b) lies one parenthesis deeper and does not separate, so there are two
    // arguments and not three.
    EXPECT_EQ(macros.ParseArgumentList("(f(a,b),c)"), (Args{"f(a,b)", "c"}));
    EXPECT_EQ(macros.ParseArgumentList("('a,b',c)"), (Args{"'a,b'", "c"}));
    EXPECT_EQ(macros.ParseArgumentList("(a, b"), Args{});  // no closing parenthesis
    // Two parentheses are open and neither is closed. As in the check above, the result is an
    // empty list and not a partial one.
    EXPECT_EQ(macros.ParseArgumentList("(f(a"), Args{});
}

// Serves the argument forms that use a word in place of a comma, such as POSITION('a' IN s).
// Unlike ParseArgumentList it trims the blanks around the parts.
TEST(EscapeArguments, SplitAtKeyword) {
    const TODBCMacros macros;
    using Parts = std::vector<std::string>;
    // The keyword matches in either case, and the outer blanks are gone from both parts.
    EXPECT_EQ(macros.SplitAtKeyword(" 'a' in s ", "IN"), (Parts{"'a'", "s"}));
    // The quoted 'in' is a string and not the keyword, so the split happens at the second one.
    EXPECT_EQ(macros.SplitAtKeyword("'in' IN s", "IN"), (Parts{"'in'", "s"}));
    // Nothing before the keyword yields NULL, which keeps the result at two parts.
    EXPECT_EQ(macros.SplitAtKeyword("IN s", "IN"), (Parts{"NULL", "s"}));
    // A single part tells the caller that the keyword was not found.
    EXPECT_EQ(macros.SplitAtKeyword(" x ", "IN"), (Parts{"x"}));
}

// Turns the name of an ODBC type into its numeric SQL type code and hands back whatever follows
// the name, so that a mapping can keep or drop the length.
TEST(EscapeArguments, LookupConvertType) {
    std::string suffix;
    // The name matches in any case, and 12 is the code of SQL_VARCHAR.
    EXPECT_EQ(TODBCMacros::LookupConvertType("sql_varchar(20)", suffix), 12);
    EXPECT_EQ(suffix, "(20)");
    // Blanks around the name and after the suffix are dropped, while the blank inside (10, 2)
    // stays.
    EXPECT_EQ(TODBCMacros::LookupConvertType(" SQL_NUMERIC (10, 2) ", suffix), 2);
    EXPECT_EQ(suffix, "(10, 2)");
    EXPECT_EQ(TODBCMacros::LookupConvertType("SQL_GUID", suffix), -11);
    // The variable still held (10, 2) from the call before, so this shows that a name without a
    // suffix clears it.
    EXPECT_EQ(suffix, "");
    // A long name with a shorter relative: the whole word has to match, as SQL_INTERVAL_MINUTE is
    // a type of its own with a different code.
    EXPECT_EQ(TODBCMacros::LookupConvertType("SQL_INTERVAL_MINUTE_TO_SECOND", suffix), 113);
    // 0 is the answer for a name that is not known; CONVERT then passes the target to the server
    // as written.
    EXPECT_EQ(TODBCMacros::LookupConvertType("SQL_NOTHING", suffix), 0);
}

// ---------------------------------------------------------------------------------------------
// ASE: every function of the mapping table with a fitting and an unfitting argument count.

const EscapeCase kAseFunctionCases[] = {
    {"Database", "{fn DATABASE()}", "db_name()"},
    {"IfNull", "{fn IFNULL(a, 0)}", "ISNULL(a, 0)"},
    {"User", "{fn USER()}", "user"},
    {"BitLength", "{fn BIT_LENGTH(s)}", "(datalength(s)*8)"},
    {"Concat", "{fn CONCAT(a, b)}", "((a)||( b))"},
    {"ConcatOneArgument", "{fn CONCAT(a)}", "CONCAT(a)"},
    {"Insert", "{fn INSERT(s, 2, 3, 'x')}",
     "(substring((s),1,( 2)-1)||( 'x')||substring((s),( 2)+( 3),len((s))))"},
    {"InsertThreeArguments", "{fn INSERT(s, 2, 3)}", "substring(s, 2, 3)"},
    {"LCase", "{fn LCASE(n)}", "lower(n)"},
    {"Length", "{fn LENGTH(n)}", "len(rtrim(n))"},
    {"Locate", "{fn LOCATE('a', s)}", "charindex('a', s)"},
    {"Position", "{fn POSITION('a' IN s)}", "charindex('a',s)"},
    {"PositionWithoutIn", "{fn POSITION('a', s)}", "charindex('a', s)"},
    {"PositionOneArgumentWithoutIn", "{fn POSITION(s)}", "charindex(s)"},
    {"Repeat", "{fn REPEAT('a', 3)}", "replicate('a', 3)"},
    {"Replace", "{fn REPLACE(s, 'a', 'b')}", "str_replace(s, 'a', 'b')"},
    {"UCase", "{fn UCASE(name)}", "upper(name)"},
    {"UCaseLowerCaseName", "{fn ucase(name)}", "upper(name)"},
    {"Atan2", "{fn ATAN2(y, x)}", "atn2(y, x)"},
    {"Degrees", "{fn DEGREES(x)}", "((x)*180/ACOS(-1))"},
    {"DegreesTwoArguments", "{fn DEGREES(x, y)}", "DEGREES(x, y)"},
    {"Mod", "{fn MOD(7, 2)}", "((7)%( 2))"},
    {"ModOneArgument", "{fn MOD(7)}", "MOD(7)"},
    {"Radians", "{fn RADIANS(x)}", "((x)*ACOS(-1)/180)"},
    {"RadiansNoArgument", "{fn RADIANS()}", "RADIANS()"},
    {"TruncateTwo", "{fn TRUNCATE(x, 2)}", "cast(x as numeric(18, 2))"},
    {"TruncateOne", "{fn TRUNCATE(x)}", "cast(x as numeric(18,0))"},
    {"TruncateThree", "{fn TRUNCATE(x, 2, 3)}", "TRUNCATE(x, 2, 3)"},
    {"CurrentDate", "{fn CURRENT_DATE()}", "current_date()"},
    {"CurDate", "{fn CURDATE()}", "current_date()"},
    {"CurrentTime", "{fn CURRENT_TIME()}", "current_time()"},
    {"CurTime", "{fn CURTIME}", "current_time()"},
    {"CurrentTimestamp", "{fn CURRENT_TIMESTAMP()}", "current_bigdatetime()"},
    {"DayName", "{fn DAYNAME(d)}", "datename(weekday, d)"},
    {"DayNameTwo", "{fn DAYNAME(d, e)}", "datename(d, e)"},
    {"DayOfMonth", "{fn DAYOFMONTH(d)}", "datepart(day, d)"},
    {"DayOfMonthNone", "{fn DAYOFMONTH()}", "datepart()"},
    {"DayOfWeek", "{fn DAYOFWEEK(d)}", "datepart(weekday, d)"},
    {"DayOfWeekTwo", "{fn DAYOFWEEK(d, e)}", "datepart(d, e)"},
    {"DayOfYear", "{fn DAYOFYEAR(d)}", "datepart(dayofyear, d)"},
    {"DayOfYearTwo", "{fn DAYOFYEAR(d, e)}", "datepart(d, e)"},
    {"Extract", "{fn EXTRACT(YEAR FROM d)}", "datepart(YEAR,d)"},
    {"ExtractWithoutFrom", "{fn EXTRACT(YEAR, d)}", "datepart(YEAR, d)"},
    {"Hour", "{fn HOUR(t)}", "datepart(hour, t)"},
    {"HourTwo", "{fn HOUR(t, u)}", "datepart(t, u)"},
    {"Minute", "{fn MINUTE(t)}", "datepart(minute, t)"},
    {"MinuteTwo", "{fn MINUTE(t, u)}", "datepart(t, u)"},
    {"MonthName", "{fn MONTHNAME(d)}", "datename(month, d)"},
    {"MonthNameTwo", "{fn MONTHNAME(d, e)}", "datename(d, e)"},
    {"Now", "{fn NOW()}", "getdate()"},
    {"Quarter", "{fn QUARTER(d)}", "datepart(quarter, d)"},
    {"QuarterTwo", "{fn QUARTER(d, e)}", "datepart(d, e)"},
    {"TimestampDiff", "{fn TIMESTAMPDIFF(SQL_TSI_DAY, d1, d2)}", "datediff(DAY, d1, d2)"},
    {"TimestampDiffPlainInterval", "{fn TIMESTAMPDIFF( hour , d1, d2)}", "datediff(HOUR, d1, d2)"},
    {"TimestampDiffTwo", "{fn TIMESTAMPDIFF(SQL_TSI_DAY, d1)}", "datepart(SQL_TSI_DAY, d1)"},
    {"Second", "{fn SECOND(t)}", "datepart(second, t)"},
    {"SecondTwo", "{fn SECOND(t, u)}", "datepart(t, u)"},
    {"Week", "{fn WEEK(d)}", "datepart(week, d)"},
    {"WeekTwo", "{fn WEEK(d, e)}", "datepart(d, e)"},
    {"ConvertOneArgument", "{fn CONVERT(x)}", "convert(UNKNOWN,x)"},
    {"ConvertNoArgument", "{fn CONVERT()}", "convert(UNKNOWN,NULL)"},
    {"ConvertThreeArguments", "{fn CONVERT(x, SQL_INTEGER, 3)}", "convert(int,x)"},
    // Mappings without a count rule take any argument list as written, or drop it.
    {"DatabaseDropsArguments", "{fn DATABASE(x)}", "db_name()"},
    {"UserDropsArguments", "{fn USER(x)}", "user"},
    {"NowDropsArguments", "{fn NOW(1)}", "getdate()"},
    {"CurrentTimestampNoList", "{fn CURRENT_TIMESTAMP}", "current_bigdatetime()"},
    {"IfNullThreeArguments", "{fn IFNULL(a, b, c)}", "ISNULL(a, b, c)"},
    {"BitLengthTwoArguments", "{fn BIT_LENGTH(a, b)}", "(datalength(a, b)*8)"},
    {"LengthTwoArguments", "{fn LENGTH(a, b)}", "len(rtrim(a, b))"},
    {"UCaseTwoArguments", "{fn UCASE(a, b)}", "upper(a, b)"},
    {"LCaseNoArgument", "{fn LCASE()}", "lower()"},
    {"LocateThreeArguments", "{fn LOCATE('a', s, 2)}", "charindex('a', s, 2)"},
    {"RepeatOneArgument", "{fn REPEAT('a')}", "replicate('a')"},
    {"ReplaceTwoArguments", "{fn REPLACE(s, 'a')}", "str_replace(s, 'a')"},
    {"Atan2OneArgument", "{fn ATAN2(y)}", "atn2(y)"},
    {"OtherNameAsWritten", "{fn MYFUNC(1)}", "MYFUNC(1)"},
    {"OtherNameKeepsCase", "{fn MyFunc (1)}", "MyFunc (1)"},
};

// Every CONVERT target, without and with a suffix.
const EscapeCase kAseConvertCases[] = {
    {"Char", "{fn CONVERT(x, SQL_CHAR)}", "convert(char,x)"},
    {"CharSized", "{fn CONVERT(x, SQL_CHAR(10))}", "convert(char(10),x)"},
    {"Numeric", "{fn CONVERT(x, SQL_NUMERIC)}", "convert(numeric(18,4),x)"},
    {"NumericSized", "{fn CONVERT(x, SQL_NUMERIC(38,10))}", "convert(numeric(38,10),x)"},
    {"Decimal", "{fn CONVERT(x, SQL_DECIMAL)}", "convert(decimal(18,4),x)"},
    {"DecimalSized", "{fn CONVERT(x, SQL_DECIMAL(5,2))}", "convert(decimal(5,2),x)"},
    {"Integer", "{fn CONVERT(x, SQL_INTEGER)}", "convert(int,x)"},
    {"IntegerSized", "{fn CONVERT(x, SQL_INTEGER(5))}", "convert(int,x)"},
    {"SmallInt", "{fn CONVERT(x, SQL_SMALLINT)}", "convert(smallint,x)"},
    {"SmallIntSized", "{fn CONVERT(x, SQL_SMALLINT(2))}", "convert(smallint,x)"},
    {"Float", "{fn CONVERT(x, SQL_FLOAT)}", "convert(float,x)"},
    {"FloatSized", "{fn CONVERT(x, SQL_FLOAT(8))}", "convert(float,x)"},
    {"Real", "{fn CONVERT(x, SQL_REAL)}", "convert(real,x)"},
    {"RealSized", "{fn CONVERT(x, SQL_REAL(4))}", "convert(real,x)"},
    {"Double", "{fn CONVERT(x, SQL_DOUBLE)}", "convert(double precision,x)"},
    {"DoubleSized", "{fn CONVERT(x, SQL_DOUBLE(8))}", "convert(double precision,x)"},
    {"Date", "{fn CONVERT(x, SQL_DATE)}", "convert(date,x)"},
    {"DateSized", "{fn CONVERT(x, SQL_DATE(10))}", "convert(date,x)"},
    {"TypeDate", "{fn CONVERT(x, SQL_TYPE_DATE)}", "convert(date,x)"},
    {"TypeDateSized", "{fn CONVERT(x, SQL_TYPE_DATE(10))}", "convert(date,x)"},
    {"Time", "{fn CONVERT(x, SQL_TIME)}", "convert(time,x)"},
    {"TimeSized", "{fn CONVERT(x, SQL_TIME(3))}", "convert(time,x)"},
    {"TypeTime", "{fn CONVERT(x, SQL_TYPE_TIME)}", "convert(time,x)"},
    {"TypeTimeSized", "{fn CONVERT(x, SQL_TYPE_TIME(3))}", "convert(time,x)"},
    {"Timestamp", "{fn CONVERT(x, SQL_TIMESTAMP)}", "convert(bigdatetime,x)"},
    {"TimestampSized", "{fn CONVERT(x, SQL_TIMESTAMP(6))}", "convert(bigdatetime,x)"},
    {"TypeTimestamp", "{fn CONVERT(x, SQL_TYPE_TIMESTAMP)}", "convert(bigdatetime,x)"},
    {"TypeTimestampSized", "{fn CONVERT(x, SQL_TYPE_TIMESTAMP(6))}", "convert(bigdatetime,x)"},
    {"VarChar", "{fn CONVERT(x, SQL_VARCHAR)}", "convert(varchar,x)"},
    {"VarCharSized", "{fn CONVERT(x, SQL_VARCHAR(20))}", "convert(varchar(20),x)"},
    {"LongVarChar", "{fn CONVERT(x, SQL_LONGVARCHAR)}", "convert(text,x)"},
    {"LongVarCharSized", "{fn CONVERT(x, SQL_LONGVARCHAR(100))}", "convert(text,x)"},
    {"Binary", "{fn CONVERT(x, SQL_BINARY)}", "convert(binary,x)"},
    {"BinarySized", "{fn CONVERT(x, SQL_BINARY(8))}", "convert(binary(8),x)"},
    {"VarBinary", "{fn CONVERT(x, SQL_VARBINARY)}", "convert(varbinary,x)"},
    {"VarBinarySized", "{fn CONVERT(x, SQL_VARBINARY(16))}", "convert(varbinary(16),x)"},
    {"LongVarBinary", "{fn CONVERT(x, SQL_LONGVARBINARY)}", "convert(image,x)"},
    {"LongVarBinarySized", "{fn CONVERT(x, SQL_LONGVARBINARY(9))}", "convert(image,x)"},
    {"BigInt", "{fn CONVERT(x, SQL_BIGINT)}", "convert(bigint,x)"},
    {"BigIntSized", "{fn CONVERT(x, SQL_BIGINT(19))}", "convert(bigint,x)"},
    {"TinyInt", "{fn CONVERT(x, SQL_TINYINT)}", "convert(tinyint,x)"},
    {"TinyIntSized", "{fn CONVERT(x, SQL_TINYINT(3))}", "convert(tinyint,x)"},
    {"Bit", "{fn CONVERT(x, SQL_BIT)}", "convert(bit,x)"},
    {"BitSized", "{fn CONVERT(x, SQL_BIT(1))}", "convert(bit,x)"},
    {"WChar", "{fn CONVERT(x, SQL_WCHAR)}", "convert(unichar,x)"},
    {"WCharSized", "{fn CONVERT(x, SQL_WCHAR(5))}", "convert(unichar(5),x)"},
    {"WVarChar", "{fn CONVERT(x, SQL_WVARCHAR)}", "convert(univarchar,x)"},
    {"WVarCharSized", "{fn CONVERT(x, SQL_WVARCHAR(50))}", "convert(univarchar(50),x)"},
    {"WLongVarChar", "{fn CONVERT(x, SQL_WLONGVARCHAR)}", "convert(unitext,x)"},
    {"WLongVarCharSized", "{fn CONVERT(x, SQL_WLONGVARCHAR(9))}", "convert(unitext,x)"},
    // A GUID's 36 characters do not fit ASE's unsized varchar (30).
    {"Guid", "{fn CONVERT(x, SQL_GUID)}", "convert(varchar(36),x)"},
    {"GuidSized", "{fn CONVERT(x, SQL_GUID(10))}", "convert(varchar(36),x)"},
    // Targets ASE has no type for go to the server as written.
    {"IntervalPassedAsWritten", "{fn CONVERT(x, SQL_INTERVAL_DAY)}", "convert( SQL_INTERVAL_DAY,x)"},
    {"IntervalSized", "{fn CONVERT(x,SQL_INTERVAL_DAY(2))}", "convert(SQL_INTERVAL_DAY(2),x)"},
    {"UnknownTarget", "{fn CONVERT(x, mytype)}", "convert( mytype,x)"},
    {"UnknownTargetSized", "{fn CONVERT(x,mytype(3))}", "convert(mytype(3),x)"},
    {"TargetAnyCase", "{fn convert(x, sql_varchar(20))}", "convert(varchar(20),x)"},
};

// Literals, precedence next to operators, nesting.
const EscapeCase kAseStatementCases[] = {
    {"DateLiteral", "select {d '2001-02-03'}", "select CONVERT(DATE, '2001-02-03')"},
    {"TimeLiteral", "select {t '04:05:06'}", "select CONVERT(TIME, '04:05:06')"},
    // bigdatetime keeps a literal's microseconds (datetime would round them to 1/300 s).
    {"TimestampLiteral", "select {ts '2001-02-03 04:05:06.123456'}",
     "select CONVERT(BIGDATETIME, '2001-02-03 04:05:06.123456')"},
    {"OuterJoinGeneric", "select * from {oj a left outer join b on a.x=b.x}",
     "select * from  a left outer join b on a.x=b.x"},
    {"LikeEscapeGeneric", "where a like 'x!%' {escape '!'}", "where a like 'x!%' ESCAPE  '!'"},
    {"ModArgumentsParenthesised", "{fn MOD(a+1,b+2)}", "((a+1)%(b+2))"},
    {"ModAfterMultiplication", "select 2*{fn MOD(a,b)}", "select 2*((a)%(b))"},
    {"DegreesAfterDivision", "select 10/{fn DEGREES(x)}", "select 10/((x)*180/ACOS(-1))"},
    {"DegreesOfASum", "select {fn DEGREES(a+b)}", "select ((a+b)*180/ACOS(-1))"},
    {"RadiansAfterDivision", "select 10/{fn RADIANS(x-1)}", "select 10/((x-1)*ACOS(-1)/180)"},
    {"BitLengthAfterDivision", "select 10/{fn BIT_LENGTH(s)}", "select 10/(datalength(s)*8)"},
    {"ConcatBeforeComparison", "select 1 where {fn CONCAT(a, b)} = 'ab'", "select 1 where ((a)||( b)) = 'ab'"},
    {"InsertInsideConcat", "{fn CONCAT({fn INSERT(s,1,1,'x')}, 'y')}",
     "(((substring((s),1,(1)-1)||('x')||substring((s),(1)+(1),len((s)))))||( 'y'))"},
    {"NestedExpandsInnerFirst", "{fn UCASE({fn LTRIM(x)})}", "upper(LTRIM(x))"},
    {"NestedConvertOfFunction", "{fn CONVERT({fn UCASE(x)}, SQL_VARCHAR(10))}", "convert(varchar(10),upper(x))"},
    {"ParameterMarkers", "select {fn UCASE(?)} where a = {d ?}", "select upper(?) where a = CONVERT(DATE, ?)"},
    {"TwoEscapes", "select {fn NOW()}, {fn USER()}", "select getdate(), user"},
};

// Shared by the three ASE tables below, which differ in subject but need the same check.
class AseEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(AseEscapes, Translate) {
    const TODBCASEMacros macros;
    const TEscapeTranslation result = macros.TranslateStatement(GetParam().sql);
    EXPECT_EQ(result.Text, GetParam().expected);
    // A call is filled in only for procedure calls. An ordinary function or literal escape must
    // not turn the statement into an RPC.
    EXPECT_FALSE(result.Call.has_value());
}

// Many mappings look at the argument count. DAYNAME(d) gains the date part weekday, while
// DAYNAME(d, e) is only renamed. INSERT(s, 2, 3, 'x') keeps 2-1 = 1 character, adds 'x' and goes
// on at position 2+3 = 5, so characters 2 to 4 are replaced.
INSTANTIATE_TEST_SUITE_P(Functions, AseEscapes, testing::ValuesIn(kAseFunctionCases), CaseName);
// Character, binary, numeric and decimal targets keep a size given by the caller; for example
// SQL_VARCHAR(20) gives varchar(20). Integer, float, date, time, text and image targets drop it.
// Numeric and decimal without a size get (18,4), and a GUID gets varchar(36) whatever size was
// asked for.
INSTANTIATE_TEST_SUITE_P(Convert, AseEscapes, testing::ValuesIn(kAseConvertCases), CaseName);
// The outer parentheses protect a mapping from its neighbours. With a = 7 and b = 2, 2*((a)%(b))
// is 2, but 2*(a)%(b) would be worked out from the left as 14%2 = 0. The inner ones do the same
// for arguments such as a+1.
INSTANTIATE_TEST_SUITE_P(Statements, AseEscapes, testing::ValuesIn(kAseStatementCases), CaseName);

// ---------------------------------------------------------------------------------------------
// Call escapes: a procedure call (RPC), with the return status in the first parameter.

TEST(CallEscape, ProcedureCallsKeepTheirShape) {
    // One translator serves the whole table, so no call may leave anything behind that changes the
    // next one.
    const TODBCASEMacros macros;
    struct Case {
        std::string sql;
        // True when the escape starts with ?=, where the first parameter marker receives the
        // procedure's return status. That marker is not listed among the arguments.
        bool hasReturn;
        // The name keeps its qualifiers and a group number, so db.dbo.p;2 stays one name even with
        // a blank before the list.
        std::string name;
        // Arguments are trimmed here, an empty place becomes NULL, and inner escapes are already
        // expanded: {fn UCASE(?)} arrives as upper(?).
        std::vector<std::string> args;
        // The text is rebuilt from the parsed call and not copied. { CALL dbo.p(?, ?) } comes back
        // as {call dbo.p(?,?)}, with a lower-case keyword and without the optional blanks.
        std::string command;
    };
    const Case cases[] = {
        {"{call p}", false, "p", {}, "{call p}"},
        {" { CALL dbo.p(?, ?) } ", false, "dbo.p", {"?", "?"}, "{call dbo.p(?,?)}"},
        {"{?=call p(?)}", true, "p", {"?"}, "{?=call p(?)}"},
        {"{? = call p}", true, "p", {}, "{?=call p}"},
        {"{call p(1, 'a,b', ,?)}", false, "p", {"1", "'a,b'", "NULL", "?"}, "{call p(1,'a,b',NULL,?)}"},
        {"{call p({fn UCASE(?)}, f(1,2))}", false, "p", {"upper(?)", "f(1,2)"}, "{call p(upper(?),f(1,2))}"},
        {"{call db.dbo.p;2 (?)}", false, "db.dbo.p;2", {"?"}, "{call db.dbo.p;2(?)}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const TEscapeTranslation result = macros.TranslateStatement(c.sql);
        // Must be fatal, since the checks below read through the optional.
        ASSERT_TRUE(result.Call.has_value());
        EXPECT_EQ(result.Call->HasReturnValue, c.hasReturn);
        EXPECT_EQ(result.Call->Name, c.name);
        EXPECT_EQ(result.Call->Arguments, c.args);
        EXPECT_EQ(result.Text, c.command);
    }
}

TEST(CallEscape, MalformedCallsAreSyntaxErrors) {
    const TODBCASEMacros macros;
    // The texts lack a name, the equals sign, the word call or a closing parenthesis, or have
    // something beside the call. The last four show that a call escape has to be the whole
    // statement: text before or after it, or a second call, is refused.
    for (const char* sql : {"{call}", "{? call p}", "{?=p(?)}", "{call p(?}", "{call p(?) x}",
                            "select 1 {call p}", "{call p} {call q}", "{call p}; select 1"}) {
        SCOPED_TRACE(sql);
        try {
            macros.TranslateStatement(sql);
            // Reached only if no exception came. The failure is not fatal, so the remaining texts
            // are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const EODBCStateError& e) {
            EXPECT_EQ(e.State(), TSQLState::ss42000);
            // The application sees this message as the diagnostic text, so a bare state is not
            // enough.
            EXPECT_FALSE(e.Message().empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Nesting is bounded: deep statements fail with 42000 instead of overflowing the stack.

std::string NestedFunctions(int depth) {
    // Builds escapes inside each other around a single x; a depth of 2 gives {fn UCASE({fn
    // UCASE(x)})}.
    std::string sql;
    for (int i = 0; i < depth; ++i) {
        sql += "{fn UCASE(";
    }
    sql += "x";
    // Each level closes its parenthesis before its brace, in reverse of the opening, so the text
    // is well formed and only its depth can be the reason for a refusal.
    for (int i = 0; i < depth; ++i) {
        sql += ")}";
    }
    return sql;
}

// Expects the translation to fail because of depth and for no other reason.
void ExpectNestingRefused(const TODBCMacros& macros, const std::string& sql) {
    try {
        macros.TranslateStatement(sql);
        // Reports the size only, because the texts run to tens of thousands of bytes.
        ADD_FAILURE() << "accepted " << sql.size() << " bytes";
    } catch (const EODBCStateError& e) {
        EXPECT_EQ(e.State(), TSQLState::ss42000);
        // Other syntax errors share state 42000. The limit named in the message is what tells this
        // refusal from, say, a missing parenthesis.
        EXPECT_NE(e.Message().find("256"), std::string::npos) << e.Message();
    }
}

// The counterpart to the refusals: 100 nested functions are legitimate and must come back
// complete, so the bound cannot be tightened below that unnoticed.
TEST(EscapeNesting, WithinTheBoundTranslates) {
    const TODBCASEMacros macros;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "upper(";
    }
    // One closing parenthesis for each upper( added above; the braces of the escapes leave no
    // trace.
    expected += "x" + std::string(100, ')');
    EXPECT_EQ(macros.TranslateStatement(NestedFunctions(100)).Text, expected);
}

TEST(EscapeNesting, DeepEscapesAreRefused) {
    const TODBCASEMacros macros;
    // Far beyond the limit of 256, and deep enough to strain the stack if the recursion were not
    // bounded.
    ExpectNestingRefused(macros, NestedFunctions(10000));
    // These escapes are never closed. A missing brace is accepted at the end of the text, so only
    // the depth can cause the refusal. It also shows that the bound covers other escapes than
    // functions.
    std::string outerJoins;
    for (int i = 0; i < 10000; ++i) {
        outerJoins += "{oj ";
    }
    ExpectNestingRefused(macros, outerJoins);
    // Braces that open no known escape are text: no recursion, the text stays as written.
    const std::string braces(100000, '{');
    // An exact comparison, so no brace may be lost or doubled on the way.
    EXPECT_EQ(macros.TranslateStatement(braces).Text, braces);
}

TEST(EscapeNesting, DeepParenthesesInArgumentsAreRefused) {
    const TODBCASEMacros macros;
    // A single escape, but 10000 parentheses inside its first argument: the bound has to count
    // these as well as escapes.
    ExpectNestingRefused(macros, "{fn MOD(" + std::string(10000, '(') + "1" + std::string(10000, ')') + ", 2)}");
    // The list is also left unclosed here. The depth must be noticed while reading, before the end
    // is reached, or the message would name a different error and lack the limit.
    ExpectNestingRefused(macros, "{call p(" + std::string(100000, '(') + ")}");
    // Outside escapes parentheses are plain text, however deep.
    const std::string deep = "select " + std::string(10000, '(') + "1" + std::string(10000, ')') + " {fn NOW()}";
    // Only the length is compared. The input has 20019 characters, and replacing the 10 of {fn
    // NOW()} with the 9 of getdate() leaves 20018.
    EXPECT_EQ(macros.TranslateStatement(deep).Text.size(), deep.size() - std::string("{fn NOW()}").size() +
                                                               std::string("getdate()").size());
}

// What a statement call reports when its text nests too deep: 42000 with the message, through
// the call frame whatever the function's own mapping (ODBC 2: 37000).
TEST(EscapeErrors, TheFrameReportsSyntaxErrorsAs42000) {
    // Both versions run through the same steps, because the state is mapped for ODBC 2
    // applications when the record is read by them.
    for (const SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
        test::THandleTree tree(version);
        const TODBCASEMacros macros;
        const std::string sql = "select " + NestedFunctions(10000);
        // The translation throws inside the frame, which must turn the exception into SQL_ERROR
        // and a record on the statement; nothing may escape to the caller.
        EXPECT_EQ(RunInFrame<TODBCStatement>(tree.Stmt, [&](TODBCStatement&) { macros.TranslateStatement(sql); }),
                  SQL_ERROR);
        // Five characters of state and the terminating zero.
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // Reads the record through the public function, as an application would. The check is
        // fatal because the buffers mean nothing without a record.
        ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, tree.Stmt, 1, state, &native, message, sizeof(message), &length),
                  SQL_SUCCESS);
        // 37000 is the ODBC 2 name for a syntax error, which ODBC 3 calls 42000.
        EXPECT_STREQ(reinterpret_cast<char*>(state), version == SQL_OV_ODBC3 ? "42000" : "37000");
        // The frame puts its prefix before the text, so the message is searched and not compared
        // as a whole.
        EXPECT_NE(std::string(reinterpret_cast<char*>(message)).find("nested more than 256"), std::string::npos);
    }
}

// Differs from the top level, where an unknown escape such as {foo bar} stays in the text as
// written. Inside the arguments of a known escape it is refused.
TEST(EscapeErrors, UnknownInnerEscapeIsASyntaxError) {
    const TODBCASEMacros macros;
    // The two texts place the unknown escape as the sole argument and as the first of two.
    for (const char* sql : {"{fn UCASE({x})}", "{fn f({zz 1}, 2)}"}) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(macros.TranslateStatement(sql), EODBCStateError);
    }
}

TEST(EscapeErrors, CharacterTheTokenizerRefusesFails) {
    const TODBCASEMacros macros;
    // The control character stands inside a function escape, where the arguments are read as
    // tokens. The base class is expected here, so the test does not tie the failure to a
    // particular SQLSTATE.
    EXPECT_THROW(macros.TranslateStatement(std::string("{fn f(\x01)}")), Exception);
}

}  // namespace
}  // namespace halvik
