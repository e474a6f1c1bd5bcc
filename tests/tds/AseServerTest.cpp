// The ASE connection, command and record set against the project's test server: the connect
// sequence as the server traced it, session settings, errors, the three request kinds with
// parameters, parameter arrays, transactions, busy connections, cancel and time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dataaccess/storage/CRTimeStamp.h"
#include "tests/support/ServerSuite.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using test::CountTrace;
using test::Query;

// Fixture for the tests against a running server: SetUp gives the test its own connected C, and a
// test that checks requests notes the trace's length first and reads what came after it through
// TraceSince. The class passes itself to ServerSuite, whose server is set up from SuiteOptions.
class AseServer : public test::ServerSuite<AseServer> {
public:
    static test::TestServerOptions SuiteOptions() { return test::AsePlainOptions(); }

protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with C still
        // null when the server did not start.
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = test::MakeAseConnection(*Server);
        C->Connect("");
    }
    // Returns a copy of the trace lines from index start on. A caller takes start from
    // TraceLines().size() just before the step it watches, so that lines of the login and of
    // earlier statements do not count.
    std::vector<std::string> TraceSince(size_t start) const {
        const auto lines = Server->TraceLines();
        // The clamp keeps the begin iterator within the vector: start 10 with 8 lines gives an
        // empty result instead of an iterator past the end.
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines.size())),
                                        lines.end());
    }
    std::unique_ptr<TASEConnection> C;
};

TEST_F(AseServer, ConnectSendsTheSessionSettingsOnceAndReadsSizesAndUser) {
    // Noted before the second connection is made, so the login line belongs to the lines checked.
    // C has logged in already, and its lines lie before start.
    const size_t start = Server->TraceLines().size();
    auto c = test::MakeAseConnection(*Server, "master");
    c->Connect("");
    const auto lines = TraceSince(start);
    // The user is the database user that 'select USER' answers, not the login: the test
    // server's login owns the database, which ASE names "dbo".
    EXPECT_EQ(c->CurrentUser(), "dbo");
    // Fatal, because the lines below are indexed: fewer than four would read past the end of the
    // vector. An exact count also shows that no setting was sent a second time or in a request of
    // its own.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    // rfind with position 0 can match at the start alone, so comparing its result with 0 is a
    // prefix test. It is used through these tests where the rest of a trace line may vary.
    EXPECT_EQ(lines[0].rfind("LOGIN user=" + Server->User(), 0), 0u);
    // The database change and both SET statements travel as one request. The trace writes a
    // carriage return as a backslash and an r, hence the doubled backslash in the literal.
    EXPECT_EQ(lines[1], "LANGUAGE USE [master]\\rSET TEXTSIZE 2147483647\\rSET QUOTED_IDENTIFIER OFF\\r");
    EXPECT_EQ(lines[2], "LANGUAGE SELECT @@unicharsize, @@ncharsize");
    EXPECT_EQ(lines[3], "LANGUAGE select USER");
    EXPECT_EQ(c->UniCharSize(), 2);
    EXPECT_EQ(c->NCharSize(), 1);
    EXPECT_EQ(c->SessionDatabase(), "master");
    EXPECT_EQ(c->GetServerVersion().empty(), false);
    EXPECT_EQ(c->GetServerVersionFull().rfind("Adaptive Server Enterprise ", 0), 0u);
}

TEST_F(AseServer, SimpleQueryFetchesRows) {
    const auto rows = Query(*C, "select 1, 'abc'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 1);
    EXPECT_EQ(rows[0][1].AsString(), "abc");
}

// One column of every ASE type, NOT NULL (fixed wire forms) and NULL (nullable forms), read
// back through the record set and compared with the literals the server stored.
TEST_F(AseServer, EveryTypeInFixedAndNullableFormReadsBack) {
    // One ASE type with the literal stored for it and what its field must report. The same literal
    // goes into a NOT NULL and a nullable column, so one entry covers both wire forms.
    struct TCol {
        const char* Type;
        const char* Literal;
        TDataType DataType;
        uint16_t DBType;
        const char* Expected;  // the value as text
    };
    // The values sit near the edges of their types: 18000000000000000000 is above the largest
    // signed 64-bit number, and -214748.3648 is the smallest smallmoney. Money is expected in
    // ten-thousandths, so 123456789012.5807 appears as 1234567890125807. The bigdatetime shows
    // .123 of its .123456 because the format used below has three fraction digits.
    const TCol cols[] = {
        {"tinyint", "255", TDataType::dtUInt8, 706, "255"},
        {"smallint", "-300", TDataType::dtInt16, 705, "-300"},
        {"int", "-2000000000", TDataType::dtInt32, 707, "-2000000000"},
        {"bigint", "-9000000000000000000", TDataType::dtInt64, 708, "-9000000000000000000"},
        {"unsigned smallint", "65535", TDataType::dtUInt16, 724, "65535"},
        {"unsigned int", "4000000000", TDataType::dtUInt32, 725, "4000000000"},
        {"unsigned bigint", "18000000000000000000", TDataType::dtUInt64, 726, "18000000000000000000"},
        {"real", "2.25", TDataType::dtSingle, 712, "2.25"},
        {"float", "-1.5e300", TDataType::dtFloat, 710, "-1.5E300"},
        {"money", "123456789012.5807", TDataType::dtCurrency, 753, "1234567890125807"},
        {"smallmoney", "-214748.3648", TDataType::dtCurrency, 754, "-2147483648"},
        {"datetime", "'2024-02-29 13:14:15.997'", TDataType::dtSQLTimeStamp, 756, "2024-02-29 13:14:15.997"},
        {"smalldatetime", "'2024-02-29 13:14'", TDataType::dtSQLTimeStamp, 756, "2024-02-29 13:14:00.000"},
        {"bigdatetime", "'2024-02-29 13:14:15.123456'", TDataType::dtSQLTimeStamp, 756, "2024-02-29 13:14:15.123"},
    };
    // Builds a pair of columns per type, "f0 tinyint, n0 tinyint null, f1 smallint, n1 smallint
    // null" and so on, with the value list doubled to match: "255, 255, -300, -300".
    std::string create = "create table t_every (";
    std::string values;
    for (size_t i = 0; i < std::size(cols); ++i) {
        create += (i ? ", " : "") + std::string("f") + std::to_string(i) + " " + cols[i].Type + ", n" +
                  std::to_string(i) + " " + cols[i].Type + " null";
        values += (i ? ", " : "") + std::string(cols[i].Literal) + ", " + cols[i].Literal;
    }
    C->ExecuteSQL(create + ")");
    C->ExecuteSQL("insert into t_every values (" + values + ")");
    // Names just the f columns, which leaves the n columns NULL in this second row. Its f0 is 0
    // against 255 in the first row, so "order by f0 desc" puts the full row at index 0 and this
    // one at index 1. An entry added to cols needs its column and a value here too.
    C->ExecuteSQL("insert into t_every (f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13) values (" +
                  std::string("0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '1900-01-01', '1900-01-01', '1900-01-01')"));
    auto recordSet = C->CreateRecordSet();
    recordSet->SetSQL("select * from t_every order by f0 desc");
    recordSet->Open();
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < std::size(cols); ++i) {
        SCOPED_TRACE(cols[i].Type);
        for (size_t form = 0; form < 2; ++form) {
            // Columns come back in creation order, two per type: for int, i is 2, so form 0 is
            // column 4 (f2) and form 1 is column 5 (n2).
            const size_t index = 2 * i + form;
            const TCRFieldDesc& field = static_cast<const TCRFieldDesc&>(*recordSet->FieldDescs()[index]);
            EXPECT_EQ(field.DataType(), cols[i].DataType) << form;
            EXPECT_EQ(field.FDBType, cols[i].DBType) << form;
            EXPECT_EQ(field.FRequired, form == 0);
            const TVariant& v = rows[0][index];
            std::string text;
            switch (cols[i].DataType) {
                case TDataType::dtSQLTimeStamp:
                    text = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime());
                    break;
                case TDataType::dtCurrency:  // money as a double: compared in ten-thousandths
                    // A double cannot hold most four-digit fractions exactly, so the product is
                    // rounded to the nearest whole number. For 123456789012.5807 the error after
                    // scaling stays below one half, and 1234567890125807 is under 2^53, so the
                    // rounding gives back the exact amount.
                    text = std::to_string(std::llround(v.AsDouble() * 10000));
                    break;
                case TDataType::dtFloat:
                case TDataType::dtSingle:
                    text = v.AsString();
                    break;
                default:
                    text = v.AsString();
            }
            EXPECT_EQ(text, cols[i].Expected) << "form " << form;
            // In the second row the NOT NULL column holds its zero or base date and the nullable
            // one holds nothing.
            EXPECT_EQ(rows[1][index].IsNull(), form == 1);
        }
    }
}

TEST_F(AseServer, DateTimeAndNumericKindsReadBack) {
    C->ExecuteSQL(
        "create table t_dates (d date, dn date null, t time, tn time null, bt bigtime, btn bigtime null, "
        "n numeric(38,10), nn numeric(10,2) null, de decimal(5,0), b bit, c char(5), v varchar(10), "
        "u univarchar(10), uc unichar(3), tx text, im image, bi binary(4), vb varbinary(8), ut unitext)");
    // The accented letters are written as UTF-8 bytes. A C++ hex escape takes in all hex digits
    // that follow it, so the character after such an escape must not be 0-9 or a-f; here it is a
    // backslash, an l, a quote or a blank.
    C->ExecuteSQL(
        "insert into t_dates values ('1753-01-01', '2099-12-31', '23:59:59.997', '00:00:01.003', "
        "'01:02:03.000004', '23:59:59.999999', -1234567890123456789012345678.0123456789, 12.5, 99999, 1, "
        "'ab', 'h\xC3\xA9llo', 'w\xC3\xA9', 'x', 'long text', 0x0102, 0x01020304, 0xabcdef, '\xE2\x82\xAC uni')");
    auto recordSet = C->CreateRecordSet();
    recordSet->SetSQL("select * from t_dates");
    recordSet->Open();
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    const auto type = [&](size_t i) { return recordSet->FieldDescs()[i]->DataType(); };
    // The two date columns differ in nullability alone, yet map to different data types: NOT NULL
    // gives dtODBCDate and nullable gives dtDate. Code that switches on the type has to handle
    // both.
    EXPECT_EQ(type(0), TDataType::dtODBCDate);
    EXPECT_EQ(type(1), TDataType::dtDate);
    // time and bigtime are held as timestamps, so that every fraction digit survives.
    EXPECT_EQ(type(2), TDataType::dtSQLTimeStamp);
    EXPECT_EQ(type(3), TDataType::dtSQLTimeStamp);
    EXPECT_EQ(type(4), TDataType::dtSQLTimeStamp);
    EXPECT_EQ(type(6), TDataType::dtODBCNumeric);
    // For a numeric field FLength carries the precision and FScale the scale, as declared in
    // numeric(38,10).
    EXPECT_EQ(recordSet->FieldDescs()[6]->FLength, 38);
    EXPECT_EQ(recordSet->FieldDescs()[6]->FScale, 10);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", r[0].AsDateTime()), "1753-01-01");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", r[1].AsDateTime()), "2099-12-31");
    EXPECT_EQ(FormatDateTime("hh:nn:ss", r[2].AsDateTime()), "23:59:59");
    EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", r[3].AsDateTime()), "00:00:01.003");
    EXPECT_EQ(FormatDateTime("hh:nn:ss", r[4].AsDateTime()), "01:02:03");
    EXPECT_EQ(VarToSQLTimeStamp(r[4]).Fractions, 4000u);  // bigtime's microseconds, in nanoseconds
    EXPECT_EQ(VarToSQLTimeStamp(r[5]).Fractions, 999999000u);
    EXPECT_EQ(FormatDateTime("hh:nn:ss", r[5].AsDateTime()), "23:59:59");
    // 28 digits before the point and 10 after it use the full precision of 38. Neither a 64-bit
    // integer nor a double holds that, so the value is compared as BCD text. The next check shows
    // that the text drops unused scale: 12.5 from a numeric(10,2) is not "12.50".
    EXPECT_EQ(BcdToStr(r[6].AsBcd()), "-1234567890123456789012345678.0123456789");
    EXPECT_EQ(BcdToStr(r[7].AsBcd()), "12.5");
    EXPECT_EQ(BcdToStr(r[8].AsBcd()), "99999");
    EXPECT_TRUE(r[9].AsBoolean());
    // Fixed-length text keeps its blank padding up to the declared length: "ab" in char(5) gains
    // three blanks, and "x" in unichar(3) below gains two.
    EXPECT_EQ(r[10].AsString(), "ab   ");
    EXPECT_EQ(r[11].AsString(), "h\xC3\xA9llo");
    EXPECT_EQ(r[12].AsString(), "w\xC3\xA9");
    EXPECT_EQ(r[13].AsString(), "x  ");
    EXPECT_EQ(r[14].AsString(), "long text");
    EXPECT_EQ(r[15].AsBytes(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(r[16].AsBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(r[17].AsBytes(), (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
    EXPECT_EQ(type(18), TDataType::dtWideMemo);
    EXPECT_EQ(r[18].AsString(), "\xE2\x82\xAC uni");
}

// The record set stores a block column by column; rows of one column alternate between values,
// nulls, days already seen and new days, across more rows than one staging pass holds.
TEST_F(AseServer, ColumnsOfManyRowsStoreEveryValueAndNull) {
    // The key k gives the rows a fixed order but is not selected below, so result column 0 is i,
    // not k.
    C->ExecuteSQL(
        "create table t_cols (k int, i int null, dt datetime null, n numeric(18,4) null, v varchar(8) null, "
        "u univarchar(8) null)");
    // The source of one row, with a null pointer for SQL NULL. Date also decides whether column i
    // is NULL, and Number decides for n, v and u together, so Number and Text must be null in the
    // same entries.
    struct TRow {
        const char* Date;
        const char* Number;
        const char* Text;
    };
    // Six kinds repeated in turn. Entry 2 has the day of entry 0 with another time. 1899-12-29
    // lies three days before 1900-01-01, the day datetime counts from, so its day number is
    // negative. The number in entry 4 is the smallest numeric(18,4), and "12345678" fills the
    // varchar(8). The last entry is NULL in part of its columns, so the columns' nulls do not fall
    // on the same rows.
    const TRow kinds[] = {
        {"2024-02-29 23:59:59.997", "12345678901234.5678", "abc"},
        {nullptr, nullptr, nullptr},
        {"2024-02-29 00:00:00.000", "-0.0001", ""},
        {"1899-12-29 12:00:00.000", "0", "h\xC3\xA9"},
        {"2024-03-01 08:30:15.100", "-99999999999999.9999", "12345678"},
        {"1753-01-01 00:00:00.003", nullptr, nullptr},
    };
    const int32_t count = 600;
    std::string batch;
    for (int32_t k = 0; k < count; ++k) {
        // 600 rows give each kind 100 times. Dates and texts are quoted through the lambda, while
        // a number goes in as it stands; i is k * 7 - 1000, running from -1000 at k = 0 to 3193 at
        // k = 599, so a value that lands in the wrong row is noticed.
        const TRow& row = kinds[k % 6];
        const auto literal = [](const char* value) { return value == nullptr ? std::string("null") : AseQuoteString(value); };
        batch += "insert into t_cols values (" + std::to_string(k) + ", " +
                 (row.Date == nullptr ? std::string("null") : std::to_string(k * 7 - 1000)) + ", " + literal(row.Date) +
                 ", " + (row.Number == nullptr ? std::string("null") : row.Number) + ", " + literal(row.Text) + ", " +
                 literal(row.Text) + ")\n";
    }
    C->ExecuteSQL(batch);
    auto recordSet = C->CreateRecordSet();
    recordSet->SetSQL("select i, dt, n, v, u from t_cols order by k");
    recordSet->Open();
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        const TRow& want = kinds[k % 6];
        const auto& got = rows[static_cast<size_t>(k)];
        // Rebuilds the expected values from k with the same formulas as the insert loop; a change
        // to one must be made in the other.
        if (want.Date == nullptr) {
            EXPECT_TRUE(got[0].IsNull());
            EXPECT_TRUE(got[1].IsNull());
        } else {
            EXPECT_EQ(got[0].AsInt32(), k * 7 - 1000);
            EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", got[1].AsDateTime()), want.Date);
        }
        if (want.Number == nullptr) {
            EXPECT_TRUE(got[2].IsNull());
            EXPECT_TRUE(got[3].IsNull());
            EXPECT_TRUE(got[4].IsNull());
        } else {
            EXPECT_EQ(BcdToStr(got[2].AsBcd()), want.Number);
            // ASE keeps an empty VARCHAR as one blank; UTF-16 text is never taken as 8-bit.
            EXPECT_EQ(got[3].AsString(), *want.Text == 0 ? std::string(" ") : std::string(want.Text));
            EXPECT_EQ(got[4].AsString(), *want.Text == 0 ? std::string(" ") : std::string(want.Text));
        }
    }
}

TEST_F(AseServer, MarkersBecomeNamedParametersOfALanguageRequest) {
    C->ExecuteSQL("create table t_mark (a int, b varchar(20))");
    const size_t start = Server->TraceLines().size();
    auto command = C->CreateCommand();
    command->SetSQL("insert into t_mark values (?, ?)");
    ASSERT_EQ(command->Params().Count(), 2u);
    command->Params().GetItem(0)->SetValue(int32_t{5});
    // The quote inside the text is the point of this value: it travels as parameter data, not as
    // part of the statement, and must come back as it was set, neither doubled nor cut.
    command->Params().GetItem(1)->SetValue(std::string("it's"));
    command->Execute();
    TVariant affected;
    command->GetProp(propRowsAffected, affected);
    EXPECT_EQ(affected.AsInt32(), 1);
    const auto lines = TraceSince(start);
    // The statement and its two values go in a single request, with nothing sent ahead to prepare
    // it.
    ASSERT_EQ(lines.size(), 1u);
    // The question marks have been rewritten to @1 and @2 in the order they stand in the text, and
    // the parameters follow the text in the same trace line. The prefix ends within the first
    // parameter's description, so the rest is left open.
    EXPECT_EQ(lines[0].rfind("LANGUAGE insert into t_mark values (@1, @2) || 1 INTN", 0), 0u) << lines[0];
    const auto rows = Query(*C, "select a, b from t_mark");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 5);
    EXPECT_EQ(rows[0][1].AsString(), "it's");
}

TEST_F(AseServer, PreparedInsertCreatesExecutesAndDeallocatesADynamicProcedure) {
    C->ExecuteSQL("create table t_prep (a int, n numeric(12,3))");
    // Taken after the table is created and before Prepare, so that the trace covers the
    // statement's whole life and nothing else.
    const size_t start = Server->TraceLines().size();
    auto command = C->CreateCommand();
    command->SetSQL("insert into t_prep values (?, ?)");
    command->Prepare();
    for (int i = 1; i <= 3; ++i) {
        command->Params().GetItem(0)->SetValue(int32_t{i});
        command->Params().GetItem(1)->SetValue(StrToBcd(std::to_string(i) + ".125"));
        command->Execute();
    }
    command->Unprepare();
    const auto lines = TraceSince(start);
    // One prepare, three executes and one deallocate. A second prepare, or a value change that
    // forced one, would raise the count. Only "dyn" is matched of the procedure's name, so the
    // rest of the name may differ from run to run.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("DYNAMIC prepare dyn"), std::string::npos);
    EXPECT_NE(lines[0].find("create proc dyn"), std::string::npos);
    EXPECT_NE(lines[0].find(" as insert into t_prep values (?, ?)"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("DYNAMIC execute dyn", 0), 0u);
    EXPECT_EQ(lines[4].rfind("DYNAMIC deallocate dyn", 0), 0u);
    const auto rows = Query(*C, "select a, n from t_prep order by a");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(BcdToStr(rows[2][1].AsBcd()), "3.125");
}

TEST_F(AseServer, ProcedureCallIsOneRpcWithReturnStatusAndOutputParameter) {
    const size_t start = Server->TraceLines().size();
    auto command = C->CreateCommand();
    command->SetSQL("{?=call sp_halvik_double(?,?)}");
    // The return-status marker has no parameter of its own in the core's list.
    ASSERT_EQ(command->Params().Count(), 2u);
    // Item 0 is the first marker inside the parentheses, the input of 21; the marker before the
    // equals sign is read through ReturnStatus instead.
    command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    command->Params().GetItem(0)->SetValue(int32_t{21});
    // The output parameter gets a direction and a type but no value; Execute fills it in, here
    // with twice the input.
    command->Params().GetItem(1)->SetParamType(TParamDirection::pdOutput);
    command->Params().GetItem(1)->SetDataType(TDataType::dtInt32);
    command->Execute();
    // The return status is not part of the general command interface, hence the cast to the TDS
    // 5.0 command. The procedure answers with its input as the status, so 21 here and 42 in the
    // output parameter cannot be mixed up.
    EXPECT_EQ(static_cast<TTDS5Command&>(*command).ReturnStatus(), 21);
    EXPECT_EQ(command->Params().GetItem(1)->GetValue().AsInt32(), 42);
    const auto lines = TraceSince(start);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("RPC sp_halvik_double", 0), 0u) << lines[0];
}

TEST_F(AseServer, InOutParameterOfACallWithALiteralComesBack) {
    C->ExecuteSQL("create proc p_inout @a int, @b int output as select @b = @a + @b");
    auto command = C->CreateCommand();
    command->SetSQL("{call p_inout(5, ?)}");
    // The literal 5 is no entry of the parameter list, so index 0 is the marker, although it is
    // the call's second argument.
    ASSERT_EQ(command->Params().Count(), 1u);
    command->Params().GetItem(0)->SetParamType(TParamDirection::pdInputOutput);
    command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    command->Params().GetItem(0)->SetValue(int32_t{10});
    const size_t start = Server->TraceLines().size();
    command->Execute();
    const auto lines = TraceSince(start);
    ASSERT_EQ(lines.size(), 1u);
    // The literal travels as a parameter of the RPC in its place before the marker, and just the
    // marker is flagged "out". The procedure adds 5 to the 10 sent, which makes the 15 read back
    // below.
    EXPECT_EQ(lines[0].rfind("RPC p_inout || ? INTN(4) ut=7 = 5 || ? INTN(4) ut=7 out = 10", 0), 0u) << lines[0];
    EXPECT_EQ(command->Params().GetItem(0)->GetValue().AsInt32(), 15);
}

TEST_F(AseServer, ProcedureParametersAreDescribedFromTheCatalog) {
    C->ExecuteSQL("create proc p_desc @a int, @b varchar(10) output, @c numeric(10,2) = 1.5 as select @b = 'x'");
    auto command = C->CreateCommand();
    auto& tds = static_cast<TTDS5Command&>(*command);
    tds.DescribeProcParams("p_desc", "", "");
    // The return value takes the first place, so the procedure's own parameters start at index 1,
    // and they are named without the leading @.
    ASSERT_EQ(command->Params().Count(), 4u);
    const auto* ret = command->Params().GetItem(0);
    EXPECT_EQ(ret->GetName(), "RETURN_VALUE");
    EXPECT_EQ(ret->GetParamType(), TParamDirection::pdResult);
    EXPECT_EQ(ret->GetDataType(), TDataType::dtInt32);
    EXPECT_EQ(command->Params().GetItem(1)->GetName(), "a");
    EXPECT_EQ(command->Params().GetItem(1)->GetParamType(), TParamDirection::pdInput);
    EXPECT_EQ(command->Params().GetItem(1)->GetDataType(), TDataType::dtInt32);
    EXPECT_EQ(command->Params().GetItem(2)->GetName(), "b");
    // A parameter declared output is described as input and output, not as output alone, since a
    // T-SQL output parameter also accepts a value from the caller.
    EXPECT_EQ(command->Params().GetItem(2)->GetParamType(), TParamDirection::pdInputOutput);
    EXPECT_EQ(command->Params().GetItem(2)->GetDataType(), TDataType::dtString);
    // A numeric(10,2) parameter is described as a floating-point value, unlike a numeric column,
    // which the record set reports as dtODBCNumeric.
    EXPECT_EQ(command->Params().GetItem(3)->GetDataType(), TDataType::dtFloat);
    EXPECT_THROW(tds.DescribeProcParams("p_no_such_proc", "", ""), Exception);
    // A catalog becomes part of the called name: a plain name describes in that catalog, any
    // other is refused before anything is sent.
    tds.DescribeProcParams("p_desc", "", Server->Database());
    // Still four after a second description: the list is rebuilt, not added to.
    EXPECT_EQ(command->Params().Count(), 4u);
    const size_t start = Server->TraceLines().size();
    // Four ways of not being a plain name: punctuation and further text, a closing bracket, a
    // blank inside, and a digit at the start. The trace is compared with the length noted just
    // before, which shows that the refusal comes ahead of the catalog call.
    for (const char* catalog : {"x..sp_who; --", "x]", "a b", "1db"}) {
        EXPECT_THROW(tds.DescribeProcParams("p_desc", "", catalog), Exception) << catalog;
    }
    EXPECT_TRUE(TraceSince(start).empty());
    EXPECT_EQ(Query(*C, "select 1")[0][0].AsInt32(), 1);
}

TEST_F(AseServer, PreparingAProcedureCallNeverRunsIt) {
    C->ExecuteSQL("create table t_calls (a int)");
    C->ExecuteSQL("create proc p_count as insert into t_calls values (1)");
    const size_t start = Server->TraceLines().size();
    auto command = C->CreateCommand();
    command->SetSQL("{call p_count}");
    command->Prepare();
    // Checked before the count query below, which adds a line of its own to the trace.
    EXPECT_TRUE(TraceSince(start).empty());
    EXPECT_EQ(Query(*C, "select count(*) from t_calls")[0][0].AsInt32(), 0);
    command->Execute();
    command->Unprepare();
    EXPECT_EQ(Query(*C, "select count(*) from t_calls")[0][0].AsInt32(), 1);
}

// A parameter array of Rows rows and how it must be cut: Batches has the rows of each execution in
// order. Its sum is Rows, and it is longer than Prepared when batches of one size share a
// statement.
struct TBatchCase {
    int32_t Rows;
    std::vector<int32_t> Batches;
    std::vector<int32_t> Prepared;  // the rows of each statement prepared, in order
};

// Inherits the fixture unchanged, with its SetUp, connection and TraceSince, and adds the case as
// a parameter.
class AseBatch : public AseServer, public ::testing::WithParamInterface<TBatchCase> {};

TEST_P(AseBatch, ParameterArraysRunInBatchesAndCountEveryRow) {
    const TBatchCase& tc = GetParam();
    // The row count in the name keeps the cases' tables apart and makes the trace search below
    // specific to this case. Two cases with the same Rows would clash here and in the test names.
    const std::string table = "t_batch" + std::to_string(tc.Rows);
    C->ExecuteSQL("create table " + table + " (a int, b varchar(10))");
    auto command = C->CreateCommand();
    command->SetSQL("insert into " + table + " values (?, ?)");
    std::vector<TVariant> a;
    std::vector<TVariant> b;
    // Column a holds 0 to Rows - 1, which the sum at the end relies on, and column b holds "r0",
    // "r1" and so on.
    for (int32_t i = 0; i < tc.Rows; ++i) {
        a.emplace_back(i);
        b.emplace_back("r" + std::to_string(i));
    }
    command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    command->Params().GetItem(1)->SetDataType(TDataType::dtString);
    command->Params().GetItem(0)->SetArrayValue(a);
    command->Params().GetItem(1)->SetArrayValue(b);
    const size_t start = Server->TraceLines().size();
    command->ExecuteBatch(tc.Rows, 0);
    TVariant affected;
    command->GetProp(propRowsAffected, affected);
    EXPECT_EQ(affected.AsInt32(), tc.Rows);
    // Each batch executes a prepared statement of its rows; a batch of another size prepares
    // a statement of its own text first, and every statement is deallocated.
    std::vector<int32_t> batches;
    std::vector<int32_t> prepared;
    int32_t current = 0;
    int32_t deallocated = 0;
    for (const std::string& line : TraceSince(start)) {
        if (line.rfind("DYNAMIC prepare", 0) == 0) {
            EXPECT_NE(line.find("insert into " + table), std::string::npos) << line;
            current = 0;
            // The text of a batch repeats the INSERT once per row, so counting the words gives the
            // rows per batch; ++pos steps past the match just found. The executes that follow are
            // credited with this count until the next prepare. With 23 rows the trace is prepare
            // (10), execute, execute, prepare (3), execute, giving prepared {10, 3} and batches
            // {10, 10, 3}.
            for (size_t pos = 0; (pos = line.find("insert into", pos)) != std::string::npos; ++pos) {
                ++current;
            }
            prepared.push_back(current);
        } else if (line.rfind("DYNAMIC execute", 0) == 0) {
            batches.push_back(current);
        } else if (line.rfind("DYNAMIC deallocate", 0) == 0) {
            ++deallocated;
        }
    }
    EXPECT_EQ(prepared, tc.Prepared);
    EXPECT_EQ(deallocated, static_cast<int32_t>(tc.Prepared.size()));
    EXPECT_EQ(batches, tc.Batches);
    const auto rows = Query(*C, "select count(*), sum(a) from " + table);
    EXPECT_EQ(rows[0][0].AsInt32(), tc.Rows);
    // The sum of 0 to Rows - 1, for example 276 for 24 rows. Together with the count it shows that
    // no row was lost or sent twice at the seam between two batches.
    EXPECT_EQ(rows[0][1].AsInt32(), tc.Rows * (tc.Rows - 1) / 2);
}

TEST_F(AseServer, GlobalNamesInBatchedTextAreNotMarkers) {
    C->ExecuteSQL("create table t_global (a int, b int)");
    auto command = C->CreateCommand();
    command->SetSQL("insert into t_global values (?, @@nestlevel)");
    // The single marker is the question mark; the @@ name stays in the text and is evaluated by
    // the server.
    ASSERT_EQ(command->Params().Count(), 1u);
    std::vector<TVariant> values;
    for (int32_t i = 0; i < 12; ++i) {
        values.emplace_back(i);
    }
    command->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    command->Params().GetItem(0)->SetArrayValue(values);
    command->ExecuteBatch(12, 0);
    const auto rows = Query(*C, "select count(*), sum(a), max(b) from t_global");
    EXPECT_EQ(rows[0][0].AsInt32(), 12);
    // 0 + 1 + ... + 11.
    EXPECT_EQ(rows[0][1].AsInt32(), 66);
    // The rows run as one prepared statement, a procedure: the nesting level inside it is 1.
    EXPECT_EQ(rows[0][2].AsInt32(), 1);
    // A declared local is no marker either; such a text is no INSERT, UPDATE or DELETE, and a
    // parameter array of it is refused before anything is sent.
    auto local = C->CreateCommand();
    local->SetSQL("declare @v int select @v = ? * 2 insert into t_global values (@v, 5)");
    ASSERT_EQ(local->Params().Count(), 1u);
    local->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    local->Params().GetItem(0)->SetArrayValue(values);
    const size_t before = Server->TraceLines().size();
    EXPECT_THROW(local->ExecuteBatch(12, 0), Exception);
    EXPECT_EQ(Server->TraceLines().size(), before);
}

// 24 rows divide into four batches of 6, so one prepared statement serves them all. 23 is prime
// and cannot be cut evenly: two batches of 10 and a rest of 3, which needs a second statement. 20
// gives two batches of 10, and 9 rows fit into one.
INSTANTIATE_TEST_SUITE_P(Sizes, AseBatch,
                         ::testing::Values(TBatchCase{24, {6, 6, 6, 6}, {6}}, TBatchCase{23, {10, 10, 3}, {10, 3}},
                                           TBatchCase{20, {10, 10}, {10}}, TBatchCase{9, {9}, {9}}),
                         [](const auto& info) { return "Rows" + std::to_string(info.param.Rows); });

TEST_F(AseServer, TransactionsCommitRollBackAndKeepSavepoints) {
    C->ExecuteSQL("create table t_tran (a int)");
    // The connection's own transaction object, reached by reference. ExecuteSQL on C runs inside
    // it without being told, as both use the same session.
    TCRTransaction& tran = *C->GetInternalTransaction();
    const size_t start = Server->TraceLines().size();
    tran.StartTransaction();
    EXPECT_TRUE(tran.GetInTransaction());
    C->ExecuteSQL("insert into t_tran values (1)");
    tran.Savepoint("sp1");
    C->ExecuteSQL("insert into t_tran values (2)");
    tran.RollbackToSavepoint("sp1");
    tran.Commit();
    EXPECT_FALSE(tran.GetInTransaction());
    tran.StartTransaction();
    C->ExecuteSQL("insert into t_tran values (3)");
    tran.Rollback();
    // Row 2 went with the rollback to the savepoint and row 3 with the full rollback; row 1 was
    // inserted before the savepoint and committed.
    const auto rows = Query(*C, "select a from t_tran");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 1);
    const auto lines = TraceSince(start);
    // Guards the indexes up to 5 used below. The inserts take the places between the transaction
    // statements: BEGIN is 0, the first insert 1, SAVE 2, the second insert 3, the rollback to the
    // savepoint 4 and COMMIT 5.
    ASSERT_GE(lines.size(), 6u);
    // Each statement as its own request; the connection already runs at the transaction's
    // isolation level (READ COMMITTED), so no SET goes before either transaction.
    EXPECT_EQ(lines[0], "LANGUAGE BEGIN TRANSACTION");
    EXPECT_EQ(lines[2], "LANGUAGE SAVE TRANSACTION [sp1]");
    EXPECT_EQ(lines[4], "LANGUAGE ROLLBACK TRANSACTION [sp1]");
    EXPECT_EQ(lines[5], "LANGUAGE COMMIT");
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("ISOLATION"), std::string::npos) << line;
    }
}

TEST_F(AseServer, TransactionWithTwoConnectionsFailsBeforeSendingAnything) {
    // This connection is not opened: the number of connections is checked before either of them is
    // needed.
    auto other = test::MakeAseConnection(*Server);
    TTDS5Transaction tran;
    tran.AddConnection(C.get());
    tran.AddConnection(other.get());
    const size_t start = Server->TraceLines().size();
    try {
        tran.StartTransaction();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "There are more than one connection in the transaction");
    }
    EXPECT_TRUE(TraceSince(start).empty());
}

TEST_F(AseServer, ServerErrorsRaiseWithTheServerDetails) {
    try {
        C->ExecuteSQL("select nosuchcolumn from nosuchtable_x");
        FAIL();
    } catch (const ETDSError& e) {
        // 208 is the server's number for an object that does not exist. The error carries the
        // server's own number, severity and text, not a general failure of the client.
        EXPECT_EQ(e.ErrorCode(), 208);
        EXPECT_EQ(e.Severity, 16);
        EXPECT_NE(std::string(e.what()).find("nosuchtable_x"), std::string::npos);
    }
    // The connection goes on.
    EXPECT_EQ(Query(*C, "select 3")[0][0].AsInt32(), 3);
    std::vector<std::string> infos;
    // The handler is set after the error and the query above, so infos holds what the print sends
    // and nothing earlier. An informational message comes through this callback and does not
    // raise.
    C->OnInfoMessage = [&](const ETDSError& info) { infos.push_back(info.what()); };
    C->ExecuteSQL("print 'hello'");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "hello");
}

TEST_F(AseServer, DatabaseChangesOnlyWhenUseSucceedsAndIsAlwaysSent) {
    // The failed change must not stick: the property read next is still empty, as it was before
    // the attempt, and so agrees with the session's real database.
    EXPECT_THROW(C->SetProp(propDatabase, std::string("no]such")), ETDSError);
    TVariant database;
    C->GetProp(propDatabase, database);
    EXPECT_EQ(database.AsString(), "");
    C->SetProp(propDatabase, std::string("master"));
    EXPECT_EQ(C->SessionDatabase(), "master");
    // A USE in statement text moves the session; setting the same name again moves it back.
    C->ExecuteSQL("use " + Server->Database());
    EXPECT_EQ(C->SessionDatabase(), Server->Database());
    const size_t start = Server->TraceLines().size();
    // The property has held "master" since the first successful change, while the session has
    // moved on. Comparing the new value with the old property and skipping the USE would leave the
    // session in the wrong database.
    C->SetProp(propDatabase, std::string("master"));
    EXPECT_EQ(TraceSince(start), std::vector<std::string>{"LANGUAGE USE [master]"});
    EXPECT_EQ(C->SessionDatabase(), "master");
    // An empty name still sends a USE, for master and without the brackets that an explicit name
    // gets. back() is taken because the earlier USE also lies after start.
    C->SetProp(propDatabase, std::string());
    EXPECT_EQ(TraceSince(start).back(), "LANGUAGE USE master");
}

TEST_F(AseServer, SecondCommandReadsTheFirstAnswerIntoItsRecordSet) {
    auto first = C->CreateRecordSet();
    // Five of the eight rows are read at the open, which leaves three for the second statement to
    // deal with.
    first->SetProp(propFetchRows, int32_t{5});
    first->SetSQL("select a from (select 1 as a union all select 2 union all select 3 union all select 4 "
                  "union all select 5 union all select 6 union all select 7 union all select 8) x");
    first->Open();
    // The first block is read; the rest of the answer is still on the wire.
    const auto rows = Query(*C, "select 'second'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsString(), "second");
    // Five rows come from the first block and three from what was taken off the wire when the
    // second command ran. The count and the last value show that both parts joined up in order.
    const auto firstRows = test::ReadAll(*first);
    ASSERT_EQ(firstRows.size(), 8u);
    EXPECT_EQ(firstRows[7][0].AsInt32(), 8);
}

// A record set that reads its answer on the calling thread (catalog calls use one) reads a
// long answer whole, in order, without starting the connection's packet reader; an ordinary
// record set reads the answer's first TTDSReader::OwnReadBytes itself and hands the rest to the
// reader, which reads it ahead while the rows are decoded.
TEST_F(AseServer, AnswerReadInTheCallingThreadNeverStartsThePacketReader) {
    constexpr int32_t Rows = 4000;  // about 450 KB: more than the largest packet and OwnReadBytes
    // Counts the text alone, 400,000 bytes, and asks for more than one and a half times
    // OwnReadBytes. With a shorter answer the ordinary record set could read everything itself,
    // and the last check of its pass would fail for want of a reader.
    static_assert(Rows * 100 > 3 * TTDSReader::OwnReadBytes / 2);
    C->ExecuteSQL("create table t_caller_read (k int, v varchar(100))");
    std::string batch;
    for (int32_t k = 0; k < Rows; ++k) {
        // The letter changes from row to row, so a row that is skipped, repeated or pieced
        // together wrongly shows in the text as well as in the key.
        batch += "insert into t_caller_read values (" + std::to_string(k) + ", '" + std::string(100, 'a' + k % 26) +
                 "')\n";
    }
    C->ExecuteSQL(batch);
    for (const bool inCaller : {true, false}) {
        SCOPED_TRACE(inCaller ? "in the calling thread" : "ordinary");
        // A fresh connection for each mode: the reader's thread is looked up through the
        // connection's protocol, so one started in an earlier pass, or by the fixture's
        // connection, must not count.
        auto connection = test::MakeAseConnection(*Server);
        connection->Connect("");
        auto recordSet = connection->CreateRecordSet();
        recordSet->SetProp(propFetchAll, false);
        recordSet->SetProp(propUniDirectional, true);
        if (inCaller) {
            recordSet->SetProp(propReadInCallerThread, true);
        }
        TVariant flag;
        // Reads the property back in both passes, which also checks that it is off unless set.
        ASSERT_TRUE(recordSet->GetProp(propReadInCallerThread, flag));
        EXPECT_EQ(flag.AsBoolean(), inCaller);
        recordSet->SetSQL("select k, v from t_caller_read order by k");
        recordSet->Open();
        TRecBuf buffer = recordSet->AllocRecBuf();
        int32_t read = 0;
        // One flag gathers the comparison of 4000 rows, so a shifted answer gives one failure and
        // not thousands.
        bool inOrder = true;
        for (;;) {
            recordSet->GetNextRecord(buffer.get());
            if (recordSet->GetEOF()) {
                break;
            }
            TVariant k;
            TVariant v;
            recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), k);
            recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[1], buffer.get(), v);
            inOrder = inOrder && k.AsInt32() == read && v.AsString() == std::string(100, 'a' + read % 26);
            ++read;
        }
        EXPECT_EQ(read, Rows);
        EXPECT_TRUE(inOrder);
        auto* tds = dynamic_cast<TTDS5RecordSet*>(recordSet.get());
        ASSERT_NE(tds, nullptr);
        // Looked at while the record set is still open, after the last row has been read.
        EXPECT_EQ(tds->Command().ConnectionProtocol()->Reader().HasThread(), !inCaller);
        recordSet->Close();
    }
}

// The thread that last wrote a request, noted by the send hook. It is global because the hook is a
// lambda without captures, and atomic because the write may happen on another thread than the
// test's.
std::atomic<std::thread::id> gRequestWriter{};

// A small request after an answer that arrived whole is written by the calling thread: the
// connection's conversation thread writes only what may not go at once.
TEST_F(AseServer, ASmallRequestOnAnIdleLinkIsWrittenByTheCallingThread) {
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    auto command = connection->CreateCommand();
    // Reads its answer to the end, so nothing is pending on the link when the request under test
    // is sent.
    EXPECT_EQ(Query(*connection, "select 6")[0][0].AsInt32(), 6);
    const std::string filler(900, 'x');
    // Both literals come to 900 letters x, as the second drops one and adds one, so the condition
    // holds. The request is over 1800 characters long and still has to count as small.
    command->SetSQL("select 7 where '" + filler + "' = '" + filler.substr(1) + "x'");
    // A default id stands for no thread. If the hook were not reached at all, the comparison below
    // would fail and not pass on an old value. The hook is set after the earlier query for the
    // same reason.
    gRequestWriter.store(std::thread::id());
    SetSendHook([](TSendPoint point) {
        if (point == TSendPoint::spWriting) {
            gRequestWriter.store(std::this_thread::get_id());
        }
    });
    // Catches an exception here so that the next line still removes the hook; left in place, it
    // would go on recording the writes of later tests.
    EXPECT_NO_THROW(command->Execute());
    SetSendHook(nullptr);
    EXPECT_EQ(gRequestWriter.load(), std::this_thread::get_id());
    EXPECT_EQ(Query(*connection, "select 8")[0][0].AsInt32(), 8);
}

TEST_F(AseServer, SecondExecuteWithUnreadResultsRaises) {
    auto first = C->CreateRecordSet();
    first->SetProp(propFetchRows, int32_t{2});
    first->SetSQL("select 1 union all select 2 union all select 3 union all select 4 union all select 5");
    first->Open();
    // Two of five rows have been read, so the command still owns an open answer. It refuses to run
    // again, and Close then gives up the rest so that the connection can serve the next query.
    EXPECT_THROW(first->GetCommand().Execute(), Exception);
    first->Close();
    EXPECT_EQ(Query(*C, "select 4")[0][0].AsInt32(), 4);
}

TEST_F(AseServer, CancelFromAnotherThreadSendsOneAttentionAndTheConnectionGoesOn) {
    auto command = C->CreateCommand();
    command->SetSQL("waitfor delay '00:00:30'");
    const size_t start = Server->TraceLines().size();
    // The cancel goes once the server has the request: the execution is under way then.
    std::thread canceller([&] {
        // The wait is bounded: if the request does not show up in the trace within 30 seconds, the
        // loop ends and the cancel is sent anyway, so the thread can be joined.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto arrived = [&] {
            const std::vector<std::string> lines = TraceSince(start);
            return std::find(lines.begin(), lines.end(), "LANGUAGE waitfor delay '00:00:30'") != lines.end();
        };
        while (!arrived() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        static_cast<TTDS5Command&>(*command).BreakExec();
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(command->Execute(), ETDSOperationCancelled);
    // The lambda works on the test's locals by reference, and destroying a thread that was not
    // joined ends the program. The check before this line is therefore an EXPECT, which does not
    // leave the function.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));  // not the 30 s
    EXPECT_EQ(Query(*C, "select 11")[0][0].AsInt32(), 11);
    // Counted after the next query has been answered, so that a second attention sent late would
    // be included.
    size_t attentions = 0;
    for (const std::string& line : TraceSince(start)) {
        attentions += line == "ATTENTION" ? 1 : 0;
    }
    EXPECT_EQ(attentions, 1u);
}

TEST_F(AseServer, QueryTimeoutSendsAnAttentionAndLeavesTheConnectionInStep) {
    auto command = C->CreateCommand();
    // The select after the delay gives the abandoned statement a result of its own, 99, which a
    // connection out of step would hand to the next query in place of 12.
    command->SetSQL("waitfor delay '00:00:30' select 99");
    command->SetProp(propQueryTimeout, int32_t{1});
    const auto begin = std::chrono::steady_clock::now();
    try {
        command->Execute();
        FAIL() << "no time-out";
    } catch (const ETDSError& e) {
        EXPECT_STREQ(e.what(), "Query timeout expired");
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    // A little under the one second set, to allow for coarse timers; the lower bound shows that
    // the error came from the time-out and not from an early failure.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(15));  // the server's delay is 30 s
    // The next command reads its own answer, not the rest of the abandoned one.
    EXPECT_EQ(Query(*C, "select 12")[0][0].AsInt32(), 12);
}

TEST_F(AseServer, ClosingAfterOneOfAThousandRowsSendsOneAttention) {
    C->ExecuteSQL("create table t_many (a int)");
    auto filler = C->CreateCommand();
    filler->SetSQL("insert into t_many values (?)");
    std::vector<TVariant> values;
    for (int32_t i = 0; i < 1000; ++i) {
        values.emplace_back(i);
    }
    filler->Params().GetItem(0)->SetDataType(TDataType::dtInt32);
    filler->Params().GetItem(0)->SetArrayValue(values);
    filler->ExecuteBatch(1000, 0);
    // The attentions so far are counted first, and the end of the test compares with this number
    // plus one.
    const size_t attentions = CountTrace(*Server, "ATTENTION");
    auto recordSet = C->CreateRecordSet();
    recordSet->SetProp(propFetchRows, int32_t{1});
    // The table joined with itself gives 1000 * 1000 = 1,000,000 rows. After a first block of one
    // row nearly the whole answer is outstanding, so Close has to stop it and cannot simply read
    // to the end.
    recordSet->SetSQL("select t1.a, t2.a from t_many t1, t_many t2");
    recordSet->Open();
    EXPECT_EQ(recordSet->GetRecordCount(), 1);
    recordSet->Close();
    // The connection's conversation sends it after the close returned; the next statement
    // waits until the conversation has ended.
    EXPECT_EQ(Query(*C, "select count(*) from t_many")[0][0].AsInt32(), 1000);
    EXPECT_EQ(CountTrace(*Server, "ATTENTION"), attentions + 1);
}

TEST_F(AseServer, MultipleConnectionsRunTheSecondStatementOnASpareWithTheOwnersSettings) {
    auto c = test::MakeAseConnection(*Server);
    // A connection of its own, because these properties are set before Connect and the fixture's C
    // is already connected.
    c->SetProp(propMultipleConnections, true);
    c->SetProp(propUseUnicode, true);
    c->SetProp(propConnectionTimeout, int32_t{7});
    c->Connect("");
    // A slow answer (a cross join the server computes row by row) stays pending on the wire.
    c->ExecuteSQL("create table t_spare (a int)");
    c->ExecuteSQL("insert into t_spare values (1) insert into t_spare values (2) insert into t_spare values (3)");
    const std::string big = "select x1.a from t_spare x1, t_spare x2, t_spare x3, t_spare x4, t_spare x5, "
                            "t_spare x6, t_spare x7, t_spare x8, t_spare x9, t_spare x10, t_spare x11";
    auto first = c->CreateRecordSet();
    first->SetProp(propFetchRows, int32_t{2});
    first->SetSQL(big);
    first->Open();
    // The precondition of the test: with an idle main connection the second statement would need
    // no spare, and the login count below would prove nothing.
    ASSERT_FALSE(c->Connector()->Protocol().IsIdle());
    const size_t logins = CountTrace(*Server, "LOGIN");
    auto second = c->CreateRecordSet();
    second->SetSQL("select 'text'");
    second->Open();
    EXPECT_EQ(CountTrace(*Server, "LOGIN"), logins + 1);  // the spare logged in
    // The spare has Use Unicode: its text column is UTF-16.
    EXPECT_EQ(second->FieldDescs()[0]->DataType(), TDataType::dtWideString);
    EXPECT_EQ(test::ReadAll(*second)[0][0].AsString(), "text");
    second->Close();
    // Reads the main connection's answer to its end, which shows that the spare did not disturb
    // it: three rows joined eleven times.
    const auto rows = test::ReadAll(*first);
    ASSERT_EQ(rows.size(), 177147u);  // 3^11
    first->Close();
    // The main connection is idle now: the spare is not kept.
    EXPECT_FALSE(c->Connector()->HasSpare());

    // In a manual transaction a second connection would escape it: refused.
    c->GetInternalTransaction()->StartTransaction();
    // Runs the long query again, now inside the transaction, so that the main connection is busy
    // when the next statement asks for one.
    first->Open();
    ASSERT_FALSE(c->Connector()->Protocol().IsIdle());
    try {
        Query(*c, "select 1");
        FAIL() << "ran outside the transaction";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot create new connection because in manual or distributed transaction mode");
    }
    // The pending answer is closed before the rollback, which has to go over the same main
    // connection.
    first->Close();
    c->GetInternalTransaction()->Rollback();
}

TEST_F(AseServer, SpareConnectionCopiesEverySetting) {
    auto c = test::MakeAseConnection(*Server, "master");
    c->SetProp(propUseUnicode, true);
    c->SetProp(propConnectionTimeout, int32_t{9});
    c->SetProp(propIPVersion, uint8_t{2});
    c->SetProp(propIsolationLevel, int64_t{2});
    c->SetProp(propAllowFixedTypes, true);
    TASEConnection spare;
    spare.Assign(*c);
    // The properties are compared as text, so one loop serves numbers, flags and strings, and a
    // failure prints the property's id. The isolation level is compared through its accessor
    // below. A new connection setting that a spare needs belongs in this list as well.
    for (const int32_t id : {propConnectionTimeout, propUseUnicode, propIPVersion, propDatabase, propPort,
                             propAllowFixedTypes, propDirect}) {
        TVariant a;
        TVariant b;
        c->GetProp(id, a);
        spare.GetProp(id, b);
        EXPECT_EQ(a.AsString(), b.AsString()) << id;
    }
    EXPECT_EQ(spare.IsolationLevel(), c->IsolationLevel());
}

// A server whose character set is single-byte: 8-bit text grows when it becomes UTF-8, and
// the described length has room for it (nothing is cut).
TEST(AseCharset, SingleByteServerTextIsSizedForItsUtf8Form) {
    test::TestServerOptions options = test::AsePlainOptions(false);
    // The character set is chosen when the server starts, so this test runs a server of its own
    // instead of the suite's.
    options.ExtraArgs = {"--charset", "iso_1"};
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto c = test::MakeAseConnection(server);
    c->Connect("");
    c->ExecuteSQL("create table t_latin (c char(3), v varchar(4))");
    c->ExecuteSQL("insert into t_latin values ('\xC3\xA9\xC3\xA8\xC3\xA0', '\xC3\xBC\xC3\xB6\xC3\xA4\xC3\x9F')");
    auto recordSet = c->CreateRecordSet();
    recordSet->SetSQL("select c, v from t_latin");
    recordSet->Open();
    // Three bytes per character: 9 for char(3), and 12 for varchar(4) on the next line. The
    // letters used here take two bytes each in UTF-8, so the values need 6 and 8; a length equal
    // to the character count would cut them.
    EXPECT_GE(recordSet->FieldDescs()[0]->FLength, 9);
    EXPECT_GE(recordSet->FieldDescs()[1]->FLength, 12);
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsString(), "\xC3\xA9\xC3\xA8\xC3\xA0");
    EXPECT_EQ(rows[0][1].AsString(), "\xC3\xBC\xC3\xB6\xC3\xA4\xC3\x9F");
}

// Answers the server gives only when scripted: character sizes of 0 and NULL, row versions
// that are NULL or of the wrong length.
TEST(AseScripted, NonsensicalCharSizesKeepTheDefaultsAndRowVersionsAreChecked) {
    test::TestServerOptions options = test::AsePlainOptions(false);
    // A rule's pattern is matched against the request as the trace words it, and its tokens are
    // sent as the answer. The script must be complete before the server starts and Connect runs,
    // since the first rule answers a query of the connect sequence.
    options.Script =
        "rule ^LANGUAGE SELECT @@unicharsize, @@ncharsize$\n"
        "  tokens ee 1600 0200 01 61 20 00000000 26 04 00 01 62 20 00000000 26 04 00 d1 04 00000000 00 "
        "fd 1000 0000 01000000\n"
        "end\n"
        "rule ^LANGUAGE select ts from t_rv$\n"
        "  tokens ee 0d00 0100 02 7473 20 50000000 25 08 00 d1 00 d1 08 0000000000000005 d1 08 0000000000000003 "
        "fd 1000 0000 03000000\n"
        "end\n"
        "rule ^LANGUAGE select bad from t_rv$\n"
        "  tokens ee 0e00 0100 03 626164 20 50000000 25 08 00 d1 04 01020304 fd 1000 0000 01000000\n"
        "end\n";
    // Catalog answers with the column types 2 (in/out), 3 (a result column) and 7 (unknown):
    // COLUMN_NAME and TYPE_NAME varchar(30), COLUMN_TYPE and DATA_TYPE int.
    const std::string format =
        "ee 4c00 0400 0b 434f4c554d4e5f4e414d45 20 00000000 27 1e 00 09 545950455f4e414d45 20 00000000 27 1e 00 "
        "0b 434f4c554d4e5f54595045 00 00000000 38 00 09 444154415f54595045 00 00000000 38 00";
    // Both rules answer the same catalog procedure and are told apart by the procedure name among
    // the parameters. They share the column description in format and differ in the rows that
    // follow it.
    options.Script +=
        "rule ^RPC sp_odbc_getprocedurecolumns .*'p_two'\n"
        "  tokens " + format + " d1 02 4078 03 696e74 02000000 04000000 d1 03 636f6c 03 696e74 03000000 04000000 "
        "fd 1000 0000 02000000\n"
        "end\n"
        "rule ^RPC sp_odbc_getprocedurecolumns .*'p_bad'\n"
        "  tokens " + format + " d1 02 4079 03 696e74 07000000 04000000 fd 1000 0000 01000000\n"
        "end\n";
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto c = test::MakeAseConnection(server);
    c->Connect("");
    {
        auto command = c->CreateCommand();
        auto& tds = static_cast<TTDS5Command&>(*command);
        tds.DescribeProcParams("p_two", "", "");
        ASSERT_EQ(command->Params().Count(), 1u);  // the result column is no parameter
        EXPECT_EQ(command->Params().GetItem(0)->GetName(), "x");
        EXPECT_EQ(command->Params().GetItem(0)->GetParamType(), TParamDirection::pdInputOutput);
        // The message must give both the unknown type and the parameter's name, so that the
        // procedure at fault can be found. FAIL leaves the test, so an accepted type does not run
        // into the checks below.
        try {
            tds.DescribeProcParams("p_bad", "", "");
            FAIL() << "an unknown column type was accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid COLUMN_TYPE 7 of procedure parameter y");
        }
    }
    // The same 2 and 1 that an ordinary server reports: a size of 0 or NULL is ignored and does
    // not reach the length calculations.
    EXPECT_EQ(c->UniCharSize(), 2);
    EXPECT_EQ(c->NCharSize(), 1);

    auto recordSet = c->CreateRecordSet();
    recordSet->SetSQL("select ts from t_rv");
    recordSet->Open();
    const auto rows = test::ReadAll(*recordSet);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0][0].IsNull());  // an outer join's missing row version
    // The highest version among the rows read; the NULL one does not count towards it.
    EXPECT_EQ(static_cast<TTDS5RecordSet&>(*recordSet).HighestRowVersion(), 5u);
    EXPECT_EQ(static_cast<const TCRFieldDesc&>(*recordSet->FieldDescs()[0]).FDBType, 716);
    recordSet->Close();

    // The closed record set is used again with another text. The bad value is in the first block,
    // which Open reads, so the error is raised there and not at a later fetch.
    recordSet->SetSQL("select bad from t_rv");
    try {
        recordSet->Open();
        FAIL() << "a 4-byte row version was accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("not 8"), std::string::npos) << e.what();
    }
    // The refused answer was cleared from the connection: this query gets its own result.
    EXPECT_EQ(Query(*c, "select 5")[0][0].AsInt32(), 5);
}

}  // namespace
}  // namespace halvik
