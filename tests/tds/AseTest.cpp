// The ASE layer without a server: the connection-string keys, server-message handling, column
// descriptions of every wire and user type, batch sizes, procedure-call texts and quoting.

#include <gtest/gtest.h>

#include <map>

#include "dataaccess/CRProps.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Classes.h"

namespace halvik {
namespace {

// ---------------------------------------------------------------- connection-string keys

struct TKey {
    const char* Name;
    std::vector<const char*> Synonyms;
    int32_t Code;
    const char* Value;     // a value to set
    const char* Expected;  // what the property reads afterwards (as text)
    const char* Default;   // what it reads when the key is absent
};

const std::vector<TKey>& Keys() {
    static const std::vector<TKey> keys = {
        {"Data Source", {"Host", "Server"}, 3, "dbhost", "dbhost", ""},
        {"Port", {}, 25, "6001", "6001", "5000"},
        {"Database", {}, 24, "sales", "sales", ""},
        {"IP Version", {"IPVersion"}, 80, "ivIPv6", "1", "0"},
        {"MultipleConnections", {"Multiple Connections"}, 46, "true", "True", "False"},
        {"QuotedIdentifier", {}, 2009, "true", "True", "False"},
        {"User ID", {"UserID", "UID", "User", "User Name", "UserName"}, 1, "bob", "bob", ""},
        {"Password", {"PWD"}, 2, "s3cret", "s3cret", ""},
        {"Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"}, 4, "33", "33", "15"},
        {"Use Unicode", {"UseUnicode"}, 90, "true", "True", "False"},
        {"Use SSL", {"UseSSL"}, 61, "true", "True", "False"},
        {"SSL CA Cert", {"SSL CACert"}, 62, "ca.pem", "ca.pem", ""},
        {"SSL Cert", {}, 63, "c.pem", "c.pem", ""},
        {"SSL Key", {}, 64, "k.pem", "k.pem", ""},
        {"SSL Ignore Server Certificate Validity", {"SSLIgnoreServerCertificateValidity"}, 66, "true", "True",
         "False"},
        {"SSL Ignore Server Certificate Constraints", {"SSLIgnoreServerCertificateConstraints"}, 67, "true", "True",
         "False"},
        {"SSL Trust Server Certificate", {"SSLTrustServerCertificate"}, 68, "true", "True", "False"},
        {"Ignore Server Certificate Insecurity", {"SSLIgnoreServerCertificateInsecurity"}, 69, "true", "True",
         "False"},
        {"Use Http", {"UseHttp"}, 50, "true", "True", "False"},
        {"Http Url", {}, 51, "https://x/t", "https://x/t", ""},
        {"Http User Name", {"Http Username"}, 52, "hu", "hu", ""},
        {"Http Password", {}, 53, "hp", "hp", ""},
        {"Http Trust Server Certificate", {"HttpTrustServerCertificate"}, 54, "true", "True", "False"},
        {"Proxy Host Name", {"Proxy Hostname"}, 55, "px", "px", ""},
        {"Proxy Port", {}, 56, "3128", "3128", "0"},
        {"Proxy User Name", {"Proxy Username"}, 57, "pu", "pu", ""},
        {"Proxy Password", {}, 58, "pp", "pp", ""},
        {"Use SSH", {"UseSSH"}, 71, "true", "True", "False"},
        {"SSH Host name", {"SSH Hostname"}, 72, "jump", "jump", ""},
        {"SSH Port", {}, 73, "2222", "2222", "22"},
        {"SSH User Name", {"SSH Username"}, 74, "su", "su", ""},
        {"SSH Password", {}, 75, "sp", "sp", ""},
        {"SSH Client Key", {"SSH ClientKey"}, 76, "id_rsa", "id_rsa", ""},
        {"SSH Client Key Password", {"SSH ClientKeyPassword"}, 79, "kp", "kp", ""},
        {"SSH Server Key", {"SSH ServerKey"}, 77, "host.pub", "host.pub", ""},
        {"SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, 78, "/tmp/s", "/tmp/s", ""},
    };
    return keys;
}

std::string PropText(TASEConnection& connection, int32_t code) {
    TVariant value;
    EXPECT_TRUE(connection.GetProp(code, value)) << code;
    if (value.VarType() == TVarType::varBoolean) {
        return value.AsBoolean() ? "True" : "False";
    }
    return value.IsEmptyOrNull() ? std::string() : value.AsString();
}

TASEConnectionStringBuilder MakeBuilder(TASEConnection& connection) {
    return TASEConnectionStringBuilder(
        [&connection](int32_t code) {
            TVariant value;
            connection.GetProp(code, value);
            return value;
        },
        [&connection](int32_t code, const TVariant& value) { connection.SetProp(code, value); });
}

TEST(AseConnectionStringKeys, EveryKeyAndSynonymReachesItsPropertyAndDefaultsHold) {
    ASSERT_EQ(Keys().size(), 36u);
    for (const TKey& key : Keys()) {
        std::vector<const char*> names = key.Synonyms;
        names.insert(names.begin(), key.Name);
        for (const char* name : names) {
            SCOPED_TRACE(name);
            TASEConnection connection;
            connection.SetProp(propDirect, true);
            auto builder = MakeBuilder(connection);
            builder.SetConnectionString(std::string(name) + "=" + key.Value);
            EXPECT_EQ(PropText(connection, key.Code), key.Expected);
        }
        TASEConnection connection;
        auto builder = MakeBuilder(connection);
        builder.SetConnectionString("");
        EXPECT_EQ(PropText(connection, key.Code), key.Default) << key.Name << " default";
    }
}

TEST(AseConnectionStringKeys, UnknownIpVersionIsRefused) {
    TASEConnection connection;
    auto builder = MakeBuilder(connection);
    EXPECT_THROW(builder.SetConnectionString("IP Version=ivIPv7"), Exception);
    builder.SetConnectionString("Server=h;Port=0");
    EXPECT_EQ(PropText(connection, propServer), "h");
    EXPECT_EQ(PropText(connection, propPort), "0");
}

TEST(AseConnectionProperties, ConstantsDirectModeAndFixedTypes) {
    TASEConnection connection;
    TVariant value;
    connection.SetProp(propConnOption26, int32_t{5});
    connection.GetProp(propConnOption26, value);
    EXPECT_EQ(value.AsInt32(), 1960);
    EXPECT_THROW(connection.CreateCommand(), Exception);  // not in direct mode
    EXPECT_THROW(connection.SetProp(propDirect, false), Exception);
    connection.SetProp(propDirect, true);
    EXPECT_NE(connection.CreateCommand(), nullptr);
    connection.GetProp(propAllowFixedTypes, value);
    EXPECT_FALSE(value.AsBoolean());
    connection.SetProp(propAllowFixedTypes, true);
    EXPECT_TRUE(connection.AllowFixedTypes());
    // A level ASE has no statement for is refused when it would be sent.
    connection.SetProp(propIsolationLevel, int64_t{4});
    EXPECT_THROW(connection.SessionSetupText(), Exception);
}

TEST(AseConnectionProperties, SessionSetupText) {
    TASEConnection connection;
    EXPECT_EQ(connection.SessionSetupText(), "SET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER OFF\r");
    connection.SetProp(propDatabase, std::string("a]b"));
    connection.SetProp(propQuotedIdentifier, true);
    connection.SetProp(propIsolationLevel, int64_t{3});
    EXPECT_EQ(connection.SessionSetupText(),
              "USE [a]]b]\rSET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER ON\r"
              "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE\r");
}

TEST(AseQuoting, NamesAndStringsCannotEndTheirQuotes) {
    EXPECT_EQ(AseQuoteName("plain"), "[plain]");
    EXPECT_EQ(AseQuoteName("x]; drop table t --"), "[x]]; drop table t --]");
    EXPECT_EQ(AseQuoteString("it's"), "'it''s'");
    EXPECT_EQ(AseQuoteString(""), "''");
    TASESQLInfo info;
    EXPECT_TRUE(info.IsQuoted("[a]"));
    EXPECT_TRUE(info.IsQuoted("\"a\""));
    EXPECT_FALSE(info.IsQuoted("["));
}

// ---------------------------------------------------------------- server messages

TTDSServerErrorContext Message(int32_t number, uint8_t severity, const char* text) {
    TTDSServerErrorContext m;
    m.Number = number;
    m.Severity = severity;
    m.State = 3;
    m.Line = 7;
    m.Message = text;
    m.ServerName = "srv";
    m.ProcName = "proc";
    return m;
}

TEST(AseServerErrors, TextJoinsMessagesLastFirstWithTheFirstMessagesDetails) {
    const ETDSError e = MakeServerError({Message(100, 16, "a"), Message(200, 11, "b")});
    EXPECT_STREQ(e.what(), "b\r\na");
    EXPECT_EQ(e.ErrorCode(), 100);
    EXPECT_EQ(e.Severity, 16);
    EXPECT_EQ(e.State, 3);
    EXPECT_EQ(e.Line, 7);
    EXPECT_EQ(e.ServerName, "srv");
    EXPECT_EQ(e.ProcName, "proc");
    ETDSError copy(0, "");
    copy.Assign(e);
    EXPECT_STREQ(copy.what(), "b\r\na");
    EXPECT_EQ(copy.ErrorCode(), 100);
    EXPECT_TRUE(copy.ServerName.empty());
    EXPECT_TRUE(copy.ProcName.empty());
    EXPECT_EQ(copy.Severity, 0);
    EXPECT_THROW(MakeServerError({}), Exception);
}

TEST(AseServerErrors, SeverityDecidesBetweenInformationAndError) {
    TASEConnection connection;
    connection.SetProp(propDirect, true);
    TTDS5Connector connector(&connection);
    std::vector<std::string> infos;
    connection.OnInfoMessage = [&](const ETDSError& e) { infos.push_back(e.what()); };
    EXPECT_NO_THROW(connector.OnServerErrors({Message(1, 10, "x"), Message(2, 0, "y")}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "y\r\nx");
    // The highest severity decides, not the first.
    try {
        connector.OnServerErrors({Message(3, 0, "first"), Message(4, 11, "second")});
        FAIL();
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_STREQ(e.what(), "second\r\nfirst");
    }
    // An error handler that clears Fail turns the error into a silent abort.
    connection.OnError = [](const std::exception&, bool& fail, bool&, bool&, int32_t, TConnLostCause&) {
        fail = false;
    };
    EXPECT_THROW(connector.OnServerErrors({Message(5, 16, "z")}), EAbort);
}

// ---------------------------------------------------------------- column descriptions

TTDSFieldInfo Column(uint8_t type, int32_t length, int32_t userType, uint32_t status = 0x20, int32_t precision = 0,
                     int32_t scale = 0) {
    TTDSFieldInfo c;
    c.Name = "c";
    c.TdsType = type;
    c.Length = length;
    c.UserType = userType;
    c.Status = status;
    c.Precision = precision;
    c.Scale = scale;
    c.TypeDetails = &AseTypeDetails()[type];
    c.IsTimestamp = userType == 80;
    return c;
}

struct TDescribeCase {
    const char* Name;
    TTDSFieldInfo Column;
    TColumnDescribeOptions Options;
    TDataType DataType;
    uint16_t SubType;
    int32_t Length;
    int32_t Scale;
    bool Fixed;
    bool Required;
    uint16_t DBType;
};

TColumnDescribeOptions Opt(bool unicode = false, bool inlineStrings = true, bool fixed = false) {
    TColumnDescribeOptions o;
    o.UseUnicode = unicode;
    o.InlineStrings = inlineStrings;
    o.AllowFixedTypes = fixed;
    return o;
}

class AseDescribe : public ::testing::TestWithParam<TDescribeCase> {};

TEST_P(AseDescribe, Column) {
    const TDescribeCase& tc = GetParam();
    const TColumnDescription d = DescribeColumn(tc.Column, tc.Options);
    EXPECT_EQ(d.DataType, tc.DataType);
    EXPECT_EQ(d.SubType, tc.SubType);
    EXPECT_EQ(d.Length, tc.Length);
    EXPECT_EQ(d.Scale, tc.Scale);
    EXPECT_EQ(d.Fixed, tc.Fixed);
    EXPECT_EQ(d.Required, tc.Required);
    EXPECT_EQ(d.DBType, tc.DBType);
}

using DT = TDataType;
namespace t = tdstype;

INSTANTIATE_TEST_SUITE_P(
    Types, AseDescribe,
    ::testing::Values(
        TDescribeCase{"Char", Column(t::CharType, 10, 1, 0), Opt(), DT::dtString, 1, 10, 0, false, true, 701},
        TDescribeCase{"CharFixedKept", Column(t::CharType, 10, 1, 0), Opt(false, true, true), DT::dtString, 5, 10, 0,
                      true, true, 701},
        TDescribeCase{"VarChar", Column(t::VarCharType, 40, 2), Opt(), DT::dtString, 1, 40, 0, false, false, 703},
        TDescribeCase{"VarCharHeap", Column(t::VarCharType, 40, 2), Opt(false, false), DT::dtExtString, 1, 40, 0,
                      false, false, 703},
        TDescribeCase{"VarChar31StaysInline", Column(t::VarCharType, 31, 2), Opt(false, false), DT::dtString, 1, 31,
                      0, false, false, 703},
        TDescribeCase{"VarCharUnicode", Column(t::VarCharType, 40, 2), Opt(true), DT::dtWideString, 1, 40, 0, false,
                      false, 703},
        TDescribeCase{"UniChar", Column(t::LongBinaryType, 20, 34), Opt(), DT::dtWideString, 3, 10, 0, false, false,
                      702},
        TDescribeCase{"UniCharFixedKept", Column(t::LongBinaryType, 20, 34), Opt(false, true, true), DT::dtWideString,
                      6, 10, 0, true, false, 702},
        TDescribeCase{"UniVarChar", Column(t::LongBinaryType, 20, 35), Opt(), DT::dtExtWideString, 3, 10, 0, false,
                      false, 704},
        TDescribeCase{"Text", Column(t::TextType, 0, 19), Opt(), DT::dtMemo, 32, 0, 0, false, false, 721},
        TDescribeCase{"TextUnicode", Column(t::TextType, 0, 19), Opt(true), DT::dtWideMemo, 32, 0, 0, false, false,
                      721},
        TDescribeCase{"UniText", Column(t::ImageType, 0, 36), Opt(), DT::dtWideMemo, 33, 0, 0, false, false, 722},
        TDescribeCase{"Image", Column(t::ImageType, 0, 20), Opt(), DT::dtBlob, 31, 0, 0, false, false, 720},
        TDescribeCase{"LongChar", Column(t::LongCharType, 5000, 0), Opt(), DT::dtExtString, 2, 5000, 0, false, false,
                      721},
        TDescribeCase{"LongBinary", Column(t::LongBinaryType, 300, 0), Opt(), DT::dtVarBytes, 28, 300, 0, false,
                      false, 718},
        TDescribeCase{"LongBinaryFixedKept", Column(t::LongBinaryType, 300, 0), Opt(false, true, true), DT::dtBytes,
                      27, 300, 0, false, false, 718},
        TDescribeCase{"Timestamp", Column(t::VarBinaryType, 8, 80), Opt(), DT::dtVarBytes, 28, 8, 0, false, false,
                      716},
        TDescribeCase{"IdentityKey", Column(t::Int4Type, 4, 7, 0x42), Opt(), DT::dtInt32, 9, 0, 0, false, true, 707},
        TDescribeCase{"NullableInt", Column(t::Int4Type, 4, 7, 0x20), Opt(), DT::dtInt32, 9, 0, 0, false, false,
                      707},
        TDescribeCase{"MoneyFixed", Column(t::MoneyType, 8, 11, 0), Opt(), DT::dtCurrency, 19, 19, 4, false, true,
                      753},
        TDescribeCase{"SmallMoneyFixed", Column(t::Money4Type, 4, 21, 0), Opt(), DT::dtCurrency, 19, 10, 4, false,
                      true, 754},
        TDescribeCase{"MoneyNullable", Column(t::MoneyType, 8, 11, 0x20, 19, 4), Opt(), DT::dtCurrency, 19, 19, 4,
                      false, false, 753},
        TDescribeCase{"Numeric38", Column(t::NumericNType, 17, 10, 0x20, 38, 10), Opt(), DT::dtODBCNumeric, 153, 38,
                      10, false, false, 709},
        TDescribeCase{"Decimal38", Column(t::DecimalNType, 17, 26, 0x20, 38, 0), Opt(), DT::dtODBCDecimal, 154, 38, 0,
                      false, false, 709},
        TDescribeCase{"Date", Column(t::DateType, 4, 37, 0), Opt(), DT::dtODBCDate, 151, 4, 0, false, true, 714},
        TDescribeCase{"Time", Column(t::TimeType, 4, 38, 0), Opt(), DT::dtODBCTime, 152, 4, 0, false, true, 715},
        TDescribeCase{"BigTime", Column(t::BigTimeNType, 8, 0, 0x20, 0, 6), Opt(), DT::dtODBCTime, 103, 8, 6, false,
                      false, 715},
        TDescribeCase{"DateTime", Column(t::DateTimeType, 8, 12, 0), Opt(), DT::dtSQLTimeStamp, 24, 8, 0, false,
                      true, 756},
        TDescribeCase{"SmallDateTime", Column(t::DateTim4Type, 4, 22, 0), Opt(), DT::dtSQLTimeStamp, 105, 4, 0, false,
                      true, 756},
        TDescribeCase{"UnsignedIntN", Column(t::UIntNType, 4, 45, 0x20), Opt(), DT::dtUInt32, 13, 0, 0, false, false,
                      725}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AseDescribeFaults, UnicodeSizeBelowOneNeverDividesByZero) {
    TColumnDescribeOptions options;
    options.UniCharSize = 0;
    const TColumnDescription d = DescribeColumn(Column(tdstype::LongBinaryType, 20, 35), options);
    EXPECT_EQ(d.Length, 10);
}

TEST(AseDescribeFaults, EightBitTextOfASingleByteCharsetIsSizedForUtf8) {
    TColumnDescribeOptions options;
    options.ServerIsUtf8 = false;
    const TColumnDescription d = DescribeColumn(Column(tdstype::VarCharType, 10, 2), options);
    EXPECT_EQ(d.Length, 30);
}

// A record set whose column formats the test writes, as the engine would have read them.
class TDescribedRecordSet : public TTDS5RecordSet {
public:
    void Describe() { DescribeFields(); }
};

TEST(AseDescribeFaults, TableNumberBeyondTheTableNamesGivesNoTable) {
    TDescribedRecordSet recordSet;
    TTDS5CommandContext& context = recordSet.Command().Context();
    context.FTableNames = {"t1"};
    TTDSFieldInfo a = Column(tdstype::Int4Type, 4, 7);
    a.TableIndex = 1;
    TTDSFieldInfo b = Column(tdstype::Int4Type, 4, 7);
    b.TableIndex = 5;
    context.FFieldInfos = {a, b};
    recordSet.Describe();
    ASSERT_EQ(recordSet.FieldDescs().Count(), 2u);
    const auto& fa = static_cast<const TCRFieldDesc&>(*recordSet.FieldDescs()[0]);
    const auto& fb = static_cast<const TCRFieldDesc&>(*recordSet.FieldDescs()[1]);
    ASSERT_NE(fa.FTableInfo, nullptr);
    EXPECT_EQ(fa.FTableInfo->TableName(), "t1");
    EXPECT_EQ(fb.FTableInfo, nullptr);
}

// ---------------------------------------------------------------- command text

TEST(AseCommandText, BatchSizes) {
    EXPECT_EQ(TTDS5Command::GetBatchSize(24, 10), 6);
    EXPECT_EQ(TTDS5Command::GetBatchSize(23, 10), 10);
    EXPECT_EQ(TTDS5Command::GetBatchSize(20, 10), 10);
    EXPECT_EQ(TTDS5Command::GetBatchSize(9, 10), 9);
    EXPECT_EQ(TTDS5Command::GetBatchSize(10, 10), 10);
    EXPECT_EQ(TTDS5Command::GetBatchSize(1, 10), 1);
}

TEST(AseCommandText, ProcedureCalls) {
    struct TCase {
        const char* Text;
        bool IsCall;
        const char* Name;
        bool Return;
        int32_t Markers;
        bool OnlyMarkers;
    };
    const TCase cases[] = {
        {"{?=call p(?,?)}", true, "p", true, 3, true},
        {"{ call dbo.p }", true, "dbo.p", false, 0, true},
        {"{call [my proc](?, 'a,b', 5)}", true, "[my proc]", false, 1, false},
        {"exec p ?, ? output", true, "p", false, 2, true},
        {"EXECUTE sp_who", true, "sp_who", false, 0, true},
        {"exec @r = p 1", false, "", false, 0, true},
        {"select * from t where a = ?", false, "", false, 0, true},
        {"{call p(?}", false, "", false, 0, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string name;
        bool hasReturn = false;
        bool onlyMarkers = false;
        int32_t markers = 0;
        EXPECT_EQ(TTDS5Command::ParseProcCall(c.Text, name, hasReturn, markers, onlyMarkers), c.IsCall);
        if (c.IsCall) {
            EXPECT_EQ(name, c.Name);
            EXPECT_EQ(hasReturn, c.Return);
            EXPECT_EQ(markers, c.Markers);
            EXPECT_EQ(onlyMarkers, c.OnlyMarkers);
        }
    }
}

TEST(AseCommandText, LanguageCallMarksInOutAndOutputArguments) {
    TTDS5Command command;
    command.SetSQL("{call p(?, ?, ?, getdate())}");
    ASSERT_EQ(command.Params().Count(), 3u);
    command.Params().GetItem(0)->SetParamType(TParamDirection::pdInput);
    command.Params().GetItem(1)->SetParamType(TParamDirection::pdInputOutput);
    command.Params().GetItem(2)->SetParamType(TParamDirection::pdOutput);
    EXPECT_EQ(command.BuildProcCallSQL("p"), "exec p ?, ? OUTPUT, ? OUTPUT, getdate()");
}

}  // namespace
}  // namespace halvik
