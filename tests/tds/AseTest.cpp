// The ASE layer without a server: the connection-string keys, server-message handling, column
// descriptions of every wire and user type, batch sizes, procedure-call texts and quoting.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "dataaccess/access/CRProps.h"
#include "tds/ASEConnection.h"
#include "tds/ASEDataTypeMap.h"
#include "tds/ASEParser.h"
#include "tds/ASESQLGenerator.h"
#include "tds/Tds5Classes.h"
#include "tds/TdsConsts.h"

namespace halvik {
namespace {

// ---------------------------------------------------------------- connection-string keys

struct TKey {
    // This spelling and every synonym are tried as the key of a one-pair connection string, so a
    // spelling listed here but not known to the builder fails the test under its own name.
    const char* Name;
    std::vector<const char*> Synonyms;
    // The property code the key must reach. The value is read back by this number and not by the
    // key's name, so a key wired to a neighbouring property is noticed.
    int32_t Code;
    const char* Value;     // a value to set
    const char* Expected;  // what the property reads afterwards (as text)
    const char* Default;   // what it reads when the key is absent
};

// The table is built on the first call and shared by reference afterwards. In each row the
// expected text differs from the default; a key that is silently ignored would otherwise read its
// default and pass. Keep that difference when adding a row. Some values change form on the way:
// "ivIPv6" reads back as "1" and "true" as "True".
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

// Reads one property as the text the key table holds. A code the connection refuses is recorded as
// a failure with its number, and the read goes on with an empty variant, so one bad code does not
// end the loop over the table.
std::string PropText(TASEConnection& connection, int32_t code) {
    TVariant value;
    EXPECT_TRUE(connection.GetProp(code, value)) << code;
    // Booleans are spelled out here, so the table's "True" and "False" do not depend on how a
    // variant turns a boolean into text.
    if (value.VarType() == TVarType::varBoolean) {
        return value.AsBoolean() ? "True" : "False";
    }
    // A null and an empty value both become the empty string, which is how the table writes the
    // default of keys such as "Database" or "Password".
    return value.IsEmptyOrNull() ? std::string() : value.AsString();
}

// The builder gets a reading and a writing callback in place of the connection itself. Both
// capture the connection by reference, so the connection has to be declared before the builder and
// outlive it, as it does in the tests below.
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
    // Pins the size of the table, so a row lost by accident is noticed. Adding or removing a key
    // means changing this number too.
    ASSERT_EQ(Keys().size(), 36u);
    for (const TKey& key : Keys()) {
        std::vector<const char*> names = key.Synonyms;
        // The main name goes in front of its synonyms so that one loop covers every spelling.
        // "Port", which has no synonyms, still gets its one pass.
        names.insert(names.begin(), key.Name);
        for (const char* name : names) {
            SCOPED_TRACE(name);
            // Each spelling starts from a new connection. With a shared one, the value set through
            // the main name would still be there and a synonym that does nothing would pass.
            TASEConnection connection;
            connection.SetProp(propDirect, true);
            auto builder = MakeBuilder(connection);
            builder.SetConnectionString(std::string(name) + "=" + key.Value);
            EXPECT_EQ(PropText(connection, key.Code), key.Expected);
        }
        // The default is read from another untouched connection after an empty string was parsed,
        // which also shows that parsing nothing leaves the defaults in place: the port then reads
        // 5000 and the SSH port 22.
        TASEConnection connection;
        auto builder = MakeBuilder(connection);
        builder.SetConnectionString("");
        EXPECT_EQ(PropText(connection, key.Code), key.Default) << key.Name << " default";
    }
}

TEST(AseConnectionStringKeys, UnknownIpVersionIsRefused) {
    TASEConnection connection;
    auto builder = MakeBuilder(connection);
    // Only the listed names of an IP version are taken. The exception leaves the builder usable:
    // the same object parses the next string.
    EXPECT_THROW(builder.SetConnectionString("IP Version=ivIPv7"), Exception);
    builder.SetConnectionString("Server=h;Port=0");
    EXPECT_EQ(PropText(connection, propServer), "h");
    // A port of 0 that is written out is kept as 0. It is not treated as an absent key, which
    // would read 5000.
    EXPECT_EQ(PropText(connection, propPort), "0");
}

TEST(AseConnectionProperties, ConstantsDirectModeAndFixedTypes) {
    TASEConnection connection;
    TVariant value;
    // Setting this property is accepted without an exception but has no effect on what is read: 5
    // goes in and 1960 comes out.
    connection.SetProp(propConnOption26, int32_t{5});
    connection.GetProp(propConnOption26, value);
    EXPECT_EQ(value.AsInt32(), 1960);
    EXPECT_THROW(connection.CreateCommand(), Exception);  // not in direct mode
    // Direct mode can be switched on but not off; asking for false throws, even on a connection
    // where it was never on. Commands can be created only after the switch below.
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
    // With nothing set, the text holds just the two statements that are sent regardless: no USE
    // without a database and no isolation statement without a level. Each statement ends with a
    // carriage return, the last one included.
    EXPECT_EQ(connection.SessionSetupText(), "SET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER OFF\r");
    connection.SetProp(propDatabase, std::string("a]b"));
    connection.SetProp(propQuotedIdentifier, true);
    connection.SetProp(propIsolationLevel, int64_t{3});
    // The order is fixed: database, text size, quoted identifiers, isolation level. The database
    // name goes through bracket quoting, so a]b becomes [a]]b], and level 3 is written as
    // SERIALIZABLE.
    EXPECT_EQ(connection.SessionSetupText(),
              "USE [a]]b]\rSET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER ON\r"
              "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE\r");
}

TEST(AseQuoting, NamesAndStringsCannotEndTheirQuotes) {
    EXPECT_EQ(AseQuoteName("plain"), "[plain]");
    // A closing bracket inside the name is doubled, so the name ends only at the bracket added
    // last; the semicolon and the dashes stay part of the name. Strings follow the same idea with
    // the single quote: it's becomes 'it''s'.
    EXPECT_EQ(AseQuoteName("x]; drop table t --"), "[x]]; drop table t --]");
    EXPECT_EQ(AseQuoteString("it's"), "'it''s'");
    EXPECT_EQ(AseQuoteString(""), "''");
    TASESQLInfo info;
    EXPECT_TRUE(info.IsQuoted("[a]"));
    EXPECT_TRUE(info.IsQuoted("\"a\""));
    // A lone bracket has an opening but no closing partner. A check of the first character alone
    // would call it quoted.
    EXPECT_FALSE(info.IsQuoted("["));
}

// ---------------------------------------------------------------- type-details rows

// The attributes of a row as their numbers 1..19 in field order (17, the category, is left
// out: it is a number, checked on its own).
std::set<int> Attributes(const TTdsTypeDatails& d) {
    // The position in this array is the attribute's number: entry 0 is number 1 and entry 18 is
    // number 19. The bare false holds the place of number 17, so that 18 and 19 stay right. A blob
    // row written as {4, 18, 19} therefore means binary, string-or-binary and nullable. Moving an
    // entry changes the meaning of every set in the table below.
    const bool flags[] = {d.IsCharacter,  d.IsAnsi,         d.IsUnicode,      d.IsBinary,     d.Reserved1,
                          d.Reserved2,    d.Reserved3,      d.HasTableName,   d.IsXml,        d.HasTextPointer,
                          d.IsDecimal,    d.IsSizedVariant, d.IsVarChar,      d.IsFixedLength, d.Reserved4,
                          d.HasLengthParameter, false,      d.IsStringOrBinary, d.IsNullable};
    std::set<int> set;
    // The bound has to equal the number of entries in the array above, the placeholder included.
    for (int i = 0; i < 19; ++i) {
        if (flags[i]) {
            set.insert(i + 1);
        }
    }
    return set;
}

// Compares two rows field by field. The category is compared apart because the attribute set
// leaves it out; without that term two rows differing only in category would count as equal.
bool SameRow(const TTdsTypeDatails& a, const TTdsTypeDatails& b) {
    return a.TdsTypeName == b.TdsTypeName && a.TypeName == b.TypeName && a.SQLTypeName == b.SQLTypeName &&
           a.LengthKind == b.LengthKind && a.MaxLength == b.MaxLength && a.Precision == b.Precision &&
           a.Scale == b.Scale && a.Category == b.Category && Attributes(a) == Attributes(b);
}

TEST(AseTypeDetails, ServerRowsAreAddedAndEveryOtherRowIsTheBaseRow) {
    struct TRow {
        // The type byte as it comes on the wire, used directly as the index into both type tables.
        uint8_t Code;
        const char* Identifier;
        const char* Display;
        const char* SQLType;
        int32_t Kind;
        int32_t Size;
        int32_t Precision;
        int32_t Scale;
        // Attribute numbers in the counting of the helper above. The whole set is compared, so an
        // extra flag fails the test just as a missing one does.
        std::set<int> Attributes;
        uint8_t Category;
    };
    // The rows in which the ASE table differs from the base table, written out as literals. The
    // comparison is exact, down to the leading blank in " UNSIGNED SMALLINT". A row added to the
    // ASE table has to be added here as well, or the loop at the end of the test reports its code
    // as differing from the base.
    const TRow rows[] = {
        {0x24, "BLOBTYPE", "Blob", "", 3, 134217727, 0, 0, {4, 18, 19}, 0},
        {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 1, 256, 0, 0, {4, 14, 16, 18, 19}, 2},
        {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 1, 0, 0, 0, {1, 2, 14, 16, 18, 19}, 7},
        {0x31, "DATETYPE", "Date", "DATE", 0, 4, 0, 0, {}, 0},
        {0x33, "TIMETYPE", "Time", "TIME", 0, 4, 0, 0, {}, 0},
        {0x40, "UINT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, {}, 0},
        {0x41, "UINT2TYPE", " UNSIGNED SMALLINT", " UNSIGNED SMALLINT", 0, 2, 5, 0, {}, 0},
        {0x42, "UINT4TYPE", "Unsigned int", "UNSIGNED INT", 0, 4, 10, 0, {}, 0},
        {0x43, "UINT8TYPE", "Unsigned bigint", "UNSIGNED BIGINT", 0, 8, 19, 0, {}, 0},
        {0x44, "UINTNTYPE", "", "UINT", 1, 0, 0, 0, {12, 19}, 0},
        {0x7B, "DATENTYPE", "Date", "DATE", 1, 3, 10, 0, {19}, 0},
        {0x93, "TIMENTYPE", "Time", "TIME", 1, 5, 16, 7, {19}, 0},
        {0xA3, "XMLTYPE", "XML", "", 3, 8000, 0, 0, {1, 3, 9, 19}, 0},
        {0xAE, "UNITEXTTYPE", "UniText", "UNITEXT", 3, 134217727, 0, 0, {1, 3, 8, 10, 18, 19}, 0},
        {0xAF, "LONGCHARTYPE", "LongChar", "LONGCHAR(%s)", 3, 134217727, 0, 0, {1, 2, 16, 18, 19}, 0},
        {0xB0, "SINT1TYPE", "SmallInt", "SMALLINT", 0, 1, 3, 0, {}, 0},
        {0xBB, "BIGDATETIMETYPE", "Bigdatetime", "BIGDATETIME", 1, 8, 27, 0, {19}, 0},
        {0xBC, "BIGTIMETYPE", "Bigtime", "BIGTIME", 1, 8, 16, 0, {19}, 0},
        {0xBF, "INT8TYPE", "BigInt", "BIGINT", 0, 8, 19, 0, {}, 0},
        {0xE1, "LONGBINARYTYPE", "LongBinary", "LONGBINARY(%s)", 3, 2147483647, 0, 0, {4, 16, 19}, 0},
    };
    const TTdsTypeToDetailsArray& ase = AseTypeDetails();
    const TTdsTypeToDetailsArray& base = TdsTypeDetails();
    std::set<int> listed;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Identifier);
        // Remembers the code so that the last loop leaves it out; these rows are checked against
        // the literals and not against the base table.
        listed.insert(row.Code);
        const TTdsTypeDatails& d = ase[row.Code];
        EXPECT_EQ(d.TdsTypeName, row.Identifier);
        EXPECT_EQ(d.TypeName, row.Display);
        EXPECT_EQ(d.SQLTypeName, row.SQLType);
        EXPECT_EQ(d.LengthKind, row.Kind);
        EXPECT_EQ(d.MaxLength, row.Size);
        EXPECT_EQ(d.Precision, row.Precision);
        EXPECT_EQ(d.Scale, row.Scale);
        EXPECT_EQ(Attributes(d), row.Attributes);
        EXPECT_EQ(d.Category, row.Category);
        // Every server row names its type, so that columns and parameters of it are read.
        EXPECT_FALSE(d.TdsTypeName.empty());
    }
    // CHAR and BINARY keep the base row's category and change only their length handling.
    EXPECT_EQ(ase[0x2D].Category, base[0x2D].Category);
    EXPECT_EQ(ase[0x2F].Category, base[0x2F].Category);
    // Runs over all 256 values a type byte can have. A row of the ASE table changed by mistake is
    // thus found even if nobody listed it, and the trace names its code.
    for (int code = 0; code < 256; ++code) {
        if (listed.count(code) == 0) {
            EXPECT_TRUE(SameRow(ase[static_cast<size_t>(code)], base[static_cast<size_t>(code)])) << "code " << code;
        }
    }
}

// ---------------------------------------------------------------- type mapping

TEST(AseTypeMapping, DatabaseTypesBoundRulesByTheirLengthAndScaleFlags) {
    TASEMapRules rules;
    struct TCase {
        const char* Name;
        uint16_t DBType;
        // The upper bound of the rule, with -1 for no bound. A refusal depends on the bound being
        // given at all, as -1 is accepted for types that allow none.
        int32_t LengthMax;
        int32_t ScaleMax;
        const char* Refusal;  // null: accepted
    };
    // Length and scale are judged separately for each type. Char takes a length but no scale,
    // while Numeric takes both. Decimal takes neither, so 709 is refused once for a length of 18
    // and once for a scale of 2, each with its own message.
    const TCase cases[] = {
        {"NumericBoth", 713, 18, 4, nullptr},
        {"CharLength", 701, 10, -1, nullptr},
        {"RealLength", 712, 24, -1, nullptr},
        {"DecimalLength", 709, 18, -1, "Length can't be specified for the \"Decimal\" database type"},
        {"DecimalScale", 709, -1, 2, "Scale can't be specified for the \"Decimal\" database type"},
        {"CharScale", 701, -1, 2, "Scale can't be specified for the \"Char\" database type"},
        {"MoneyLength", 753, 8, -1, "Length can't be specified for the \"Money\" database type"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Refusal == nullptr) {
            EXPECT_NO_THROW(rules.AddRule("", c.DBType, -1, c.LengthMax, -1, c.ScaleMax, 1, -1, -1, false, ""));
        } else {
            // Only the mapping exception is caught, so an exception of another type still fails
            // the test. If nothing is thrown, the recorded failure keeps a wrongly accepted rule
            // from passing.
            try {
                rules.AddRule("", c.DBType, -1, c.LengthMax, -1, c.ScaleMax, 1, -1, -1, false, "");
                ADD_FAILURE() << "accepted";
            } catch (const EInvalidDBTypeMapping& e) {
                EXPECT_STREQ(e.what(), c.Refusal);
            }
        }
    }
    // Every code is registered once, under its name.
    const std::pair<uint16_t, const char*> names[] = {{701, "Char"},      {751, "NChar"},    {704, "UniVarChar"},
                                                      {724, "USmallInt"}, {726, "UBigint"},  {754, "Smallmoney"},
                                                      {753, "Money"},     {756, "Timestamp"}, {723, "Xml"}};
    for (const auto& [code, name] : names) {
        const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(code);
        // Stops the test on an unknown code, because the next line follows the pointer.
        ASSERT_NE(info, nullptr) << code;
        EXPECT_EQ(info->Name, name);
    }
}

TEST(AseTypeMapping, FetchConvertersAndFormats) {
    TASEMapRules rules;
    // Kept as a reference and not as a copy: the last check of the test compares its address.
    const TConverterManager& m = rules.GetConverterManager();
    EXPECT_EQ(m.GetDateFormat(), "yyyy-mm-dd");
    EXPECT_EQ(m.GetTimeFormat(), "hh:mm:ss.zzz");
    EXPECT_EQ(m.GetDateTimeFormat(), "yyyy-mm-dd hh:mm:ss.zzz");
    EXPECT_EQ(m.GetDBTypeBase(), 700);
    // A date rule without a format of its own gets the ASE date format.
    EXPECT_EQ(rules.AddRule("", 714, -1, -1, -1, -1, 21, -1, -1, false, "").Format, "yyyy-mm-dd");
    struct TCase {
        const char* Name;
        uint16_t DBType;
        int32_t Length;
        int32_t Scale;
        uint16_t DataType;
        int32_t FieldType;  // -1: no converter
    };
    // The data type asked for and the scale decide together. Decimal with scale 0 as type 9 finds
    // a converter with field type 20, but the same request with scale 2 finds none, since the
    // fraction would have no place. For currency, scale 2 is accepted and gives field type 16. A
    // found field type can also be that of the source and not of the target: TinyInt gives 11 both
    // as type 10 and as type 3.
    const TCase cases[] = {
        // A DECIMAL of scale 0 may be fetched as any integer, held as a packed decimal.
        {"DecimalScale0AsInt32", 709, 10, 0, 9, 20},
        {"DecimalScale0AsUInt64", 709, 20, 0, 14, 20},
        {"DecimalScale2AsInt32", 709, 10, 2, 9, -1},
        {"DecimalAsCurrency", 709, 10, 2, 19, 16},
        {"DecimalAsText", 709, 10, 2, 1, 20},
        {"TinyIntAsInt64", 706, 1, -1, 10, 11},
        {"TinyIntAsText", 706, 1, -1, 3, 11},
        {"USmallIntAsInt32", 724, 2, -1, 9, 9},
        {"UBigintAsInt64", 726, 8, -1, 10, 10},
        // A rule mapping Char to dtWideString gives field type 3.
        {"CharAsWide", 701, 10, -1, 3, 3},
        {"CharAsFixedWide", 701, 10, -1, 6, 3},
        {"VarCharAsFixed", 703, 10, -1, 5, -1},
        {"TextAsText", 721, 100, -1, 1, 32},
        {"UniTextAsText", 722, 100, -1, 1, 33},
        {"XmlAsWide", 723, 100, -1, 3, 33},
        {"IntegerHasNone", 707, 4, -1, 10, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A null result is a valid answer meaning that no converter is registered for this
        // combination, so the cases marked -1 expect it and the others must rule it out before
        // reading the field type.
        const TFetchConverter* f = m.FindFetchConverter(c.DBType, c.Length, c.Scale, c.DataType);
        if (c.FieldType < 0) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->FieldType, c.FieldType);
        }
    }
    // The ASE registry is the one the connection's rules use.
    TASEConnection connection;
    // Equal addresses show that the connection's rules and rules made on their own share one
    // registry; two registries with the same content would fail here.
    EXPECT_EQ(&connection.MapRules().GetConverterManager(), &m);
}

// ---------------------------------------------------------------- SQL generation and parsing

TEST(AseSQLGenerator, SessionStatements) {
    using G = TCustomASESQLGenerator;
    EXPECT_EQ(G::AnsiNullSQL(true), "SET ANSINULL ON");
    EXPECT_EQ(G::AnsiNullSQL(false), "SET ANSINULL OFF");
    EXPECT_EQ(G::QuotedIdentifierSQL(true), "SET QUOTED_IDENTIFIER ON");
    EXPECT_EQ(G::QuotedIdentifierSQL(false), "SET QUOTED_IDENTIFIER OFF");
    EXPECT_EQ(G::TextSizeSQL("2147483647"), "SET TEXTSIZE 2147483647");
    EXPECT_EQ(G::UseDatabaseSQL("sales"), "USE [sales]");
    // An empty name falls back to the master database and is written without brackets. Quoting it
    // would give USE [], which names nothing.
    EXPECT_EQ(G::UseDatabaseSQL(""), "USE master");
    EXPECT_EQ(G::UseDatabaseSQL("x] drop table t --"), "USE [x]] drop table t --]");
    EXPECT_EQ(G::IsolationLevelSQL(TCRIsolationLevel::ilReadCommitted), "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    EXPECT_EQ(G::IsolationLevelSQL(TCRIsolationLevel::ilReadUnCommitted),
              "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
    EXPECT_EQ(G::IsolationLevelSQL(TCRIsolationLevel::ilRepeatableRead),
              "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    EXPECT_EQ(G::IsolationLevelSQL(TCRIsolationLevel::ilIsolated), "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    // These two levels have no statement, so the generator throws instead of choosing a near one.
    // The loop records a failure if either returns a text.
    for (const TCRIsolationLevel level : {TCRIsolationLevel::ilSnapshot, TCRIsolationLevel::ilCustom}) {
        try {
            G::IsolationLevelSQL(level);
            ADD_FAILURE() << "level " << static_cast<int>(level) << " accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unsupported transaction isolation level");
        }
    }
}

TEST(AseParser, ServerWordsAreKeywords) {
    // The words are written in mixed case on purpose: "ASC" and "alter" are both found, so the
    // lookup does not depend on case. Some codes start at 1000 and others, such as 147 for select,
    // lie below.
    const std::pair<const char*, int32_t> words[] = {
        {"alter", 1000}, {"ASC", 1001}, {"call", 158},  {"CREATE", 159}, {"declare", 107}, {"EXEC", 160},
        {"go", 1002},    {"OUT", 136},  {"output", 141}, {"top", 1003},   {"select", 147},  {"from", 116},
    };
    for (const auto& [word, code] : words) {
        TASEParser parser(word);
        EXPECT_EQ(parser.GetNextCode(), code) << word;
    }
    // The core lexer does not know them.
    TSQLParser core("TOP");
    // The same word gives code 1003 in the ASE parser and a plain identifier here, so the extra
    // words belong to the ASE parser alone.
    EXPECT_EQ(core.GetNextCode(), lkIdent);
    // Compares the address of the factory function. It ties the command to the ASE parser, without
    // which its SQL would be split by the rules of another one.
    EXPECT_EQ(TTDS5Command().GetParserClass(), &MakeAseParser);
}

// A name between square brackets is one identifier: a "?" or "@" inside is no marker, and a
// doubled "]" does not end it.
TEST(AseParser, BracketedNamesAreIdentifiers) {
    TASEParser parser("select [ma?rk], [br]]ack] from [at@x].dbo.t where k = ?");
    std::vector<std::pair<int32_t, std::string>> lexemes;
    std::string lexem;
    for (int32_t code = parser.GetNext(lexem); code != lkEnd; code = parser.GetNext(lexem)) {
        // Blanks and comments are dropped so that the positions below count meaningful lexemes
        // only: 0 is select, 1 the first name, 2 the comma, 3 the second name, 4 from and 5 the
        // table's first part.
        if (code != lkBlank && code != lkComment) {
            lexemes.emplace_back(code, lexem);
        }
    }
    // Guards the indexing up to 5 below; a parser that stops early fails here instead of reading
    // past the end of the vector.
    ASSERT_GE(lexemes.size(), 6u);
    EXPECT_EQ(lexemes[1], std::make_pair(lkIdent, std::string("[ma?rk]")));
    // The lexeme keeps the raw spelling, with its brackets and the doubled one inside. Whoever
    // needs the bare name has to unquote it.
    EXPECT_EQ(lexemes[3], std::make_pair(lkIdent, std::string("[br]]ack]")));
    EXPECT_EQ(lexemes[5], std::make_pair(lkIdent, std::string("[at@x]")));
    // The text has two question marks, but only the one after the equals sign stands as a lexeme
    // of its own. Counting two would mean a parameter made out of part of a name.
    EXPECT_EQ(std::count_if(lexemes.begin(), lexemes.end(), [](const auto& l) { return l.second == "?"; }), 1);
}

// ---------------------------------------------------------------- server messages

TTDSServerErrorContext Message(int32_t number, uint8_t severity, const char* text) {
    // Only number, severity and text vary between messages. State, line, server and procedure get
    // fixed values other than zero and empty, so a field that is not carried over into the error
    // shows up in the checks.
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
    // The texts are joined in reverse order of arrival, yet the number and severity come from the
    // first message: 100 and 16 here, not 200 and 11.
    EXPECT_STREQ(e.what(), "b\r\na");
    EXPECT_EQ(e.ErrorCode(), 100);
    EXPECT_EQ(e.Severity, 16);
    EXPECT_EQ(e.State, 3);
    EXPECT_EQ(e.Line, 7);
    EXPECT_EQ(e.ServerName, "srv");
    EXPECT_EQ(e.ProcName, "proc");
    ETDSError copy(0, "");
    // Assign takes over the text and the error code only. The server name, procedure name and
    // severity of the target keep the values it was built with, so the copy reads severity 0
    // although the source has 16.
    copy.Assign(e);
    EXPECT_STREQ(copy.what(), "b\r\na");
    EXPECT_EQ(copy.ErrorCode(), 100);
    EXPECT_TRUE(copy.ServerName.empty());
    EXPECT_TRUE(copy.ProcName.empty());
    EXPECT_EQ(copy.Severity, 0);
    // There is no first message to take the details from, so an empty list is refused with an
    // exception.
    EXPECT_THROW(MakeServerError({}), Exception);
}

TEST(AseServerErrors, SeverityDecidesBetweenInformationAndError) {
    TASEConnection connection;
    connection.SetProp(propDirect, true);
    TTDS5Connector connector(&connection);
    std::vector<std::string> infos;
    connection.OnInfoMessage = [&](const ETDSError& e) { infos.push_back(e.what()); };
    // Severity 10 is still information and 11, used below, is an error. Nothing is thrown, and the
    // two messages reach the handler as one call with their texts joined.
    EXPECT_NO_THROW(connector.OnServerErrors({Message(1, 10, "x"), Message(2, 0, "y")}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "y\r\nx");
    // The highest severity decides, not the first.
    try {
        connector.OnServerErrors({Message(3, 0, "first"), Message(4, 11, "second")});
        FAIL();
    } catch (const ETDSError& e) {
        // The second message, with severity 11, makes this an error, but the code reported is
        // still that of the first message.
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_STREQ(e.what(), "second\r\nfirst");
    }
    // An error handler that clears Fail turns the error into a silent abort.
    connection.OnError = [](const std::exception&, bool& fail, bool&, bool&, int32_t, TConnLostCause&) {
        fail = false;
    };
    // The handler sees the error first and its fail flag picks the exception. The call does not
    // return normally in either case; code after it must not count on running just because fail
    // was cleared.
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
    // The bit 0x20 marks a column that may be null. The cases below expect a required field for
    // status 0 and 0x42 and an optional one for 0x20, which is the default.
    c.Status = status;
    c.Precision = precision;
    c.Scale = scale;
    // Points into the shared ASE type table, indexed by the wire type, so the column owns nothing
    // and can be copied freely.
    c.TypeDetails = &AseTypeDetails()[type];
    // User type 80 is what tells a timestamp from other binary columns of the same wire type.
    c.IsTimestamp = userType == 80;
    return c;
}

struct TDescribeCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // characters GoogleTest allows there, without blanks or hyphens.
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
    // Sets three options and leaves the rest at their own defaults. The server character set and
    // the size of a Unicode character are covered by separate tests further down.
    TColumnDescribeOptions o;
    o.UseUnicode = unicode;
    o.InlineStrings = inlineStrings;
    o.AllowFixedTypes = fixed;
    return o;
}

class AseDescribe : public ::testing::TestWithParam<TDescribeCase> {};

TEST_P(AseDescribe, Column) {
    const TDescribeCase& tc = GetParam();
    // The description follows from the column and the options alone, so each case stands by itself
    // and needs no connection.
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

// Many cases are neighbours that differ in one input. LongBinary is a UniChar with user type 34, a
// UniVarChar with 35 and plain bytes with 0; the first two halve the length, 20 bytes giving 10
// characters. With inline strings off, a VarChar of 40 becomes an extended string but one of 31
// does not. A money column that brings no precision still gets 19 and 4, and the small one 10 and
// 4.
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
        // A time of day is held as a timestamp (its fraction keeps every digit); the sub type tells.
        TDescribeCase{"Time", Column(t::TimeType, 4, 38, 0), Opt(), DT::dtSQLTimeStamp, 152, 4, 0, false, true, 715},
        TDescribeCase{"BigTime", Column(t::BigTimeNType, 8, 0, 0x20, 0, 6), Opt(), DT::dtSQLTimeStamp, 103, 8, 6, false,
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
    // The byte length is divided by this size. With 0 the 20 bytes still give 10 characters, as in
    // the UniVarChar case above, so a size below one is replaced before the division.
    options.UniCharSize = 0;
    const TColumnDescription d = DescribeColumn(Column(tdstype::LongBinaryType, 20, 35), options);
    EXPECT_EQ(d.Length, 10);
}

TEST(AseDescribeFaults, EightBitTextOfASingleByteCharsetIsSizedForUtf8) {
    TColumnDescribeOptions options;
    // A character that takes one byte on such a server can need up to three in UTF-8, so 10 bytes
    // are sized as 30. Keeping 10 would leave too little room for text outside ASCII.
    options.ServerIsUtf8 = false;
    const TColumnDescription d = DescribeColumn(Column(tdstype::VarCharType, 10, 2), options);
    EXPECT_EQ(d.Length, 30);
}

// A record set whose column formats the test writes, as the engine would have read them.
class TDescribedRecordSet : public TTDS5RecordSet {
public:
    // Makes the inherited step callable from a test. It reads the formats from the command's
    // context, so the context has to be filled first.
    void Describe() { DescribeFields(); }
};

TEST(AseDescribeFaults, TableNumberBeyondTheTableNamesGivesNoTable) {
    TDescribedRecordSet recordSet;
    TTDS5CommandContext& context = recordSet.Command().Context();
    // An entry holds database, owner and table, in that order. Here just the table name is filled
    // in.
    context.FTableNames = {{"", "", "t1"}};
    TTDSFieldInfo a = Column(tdstype::Int4Type, 4, 7);
    // Table numbers count from 1, so 1 means the first entry of the list.
    a.TableIndex = 1;
    TTDSFieldInfo b = Column(tdstype::Int4Type, 4, 7);
    // The list has one entry, so 5 points past its end. The column has to come out without a
    // table, and the lookup must check the number before using it as an index.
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

// Two owners' tables of one name stay two tables, each with the database and owner the server
// named; the columns of one table share its table information.
TEST(AseDescribeFaults, TablesOfTwoOwnersStayApart) {
    TDescribedRecordSet recordSet;
    TTDS5CommandContext& context = recordSet.Command().Context();
    context.FTableNames = {{"db", "dbo", "t"}, {"db", "bob", "t"}};
    std::vector<TTDSFieldInfo> columns;
    // The first and third columns name the same table and the second its namesake of the other
    // owner. The order 1, 2, 1 makes the lookup find an earlier entry again and not just repeat
    // the latest one.
    for (int32_t table : {1, 2, 1}) {
        columns.push_back(Column(tdstype::Int4Type, 4, 7));
        columns.back().TableIndex = table;
    }
    context.FFieldInfos = columns;
    recordSet.Describe();
    ASSERT_EQ(recordSet.FieldDescs().Count(), 3u);
    const TCRTableInfo* tables[3];
    for (size_t i = 0; i < 3; ++i) {
        tables[i] = static_cast<const TCRFieldDesc&>(*recordSet.FieldDescs()[i]).FTableInfo;
        // Stops on a missing table, since the checks below follow these pointers.
        ASSERT_NE(tables[i], nullptr);
    }
    // Three columns give two entries. Matching by table name alone would give one, and adding an
    // entry per column would give three.
    EXPECT_EQ(recordSet.TablesInfo().GetCount(), 2);
    // Compares pointers and not names: both columns must refer to the same object, not to equal
    // copies.
    EXPECT_EQ(tables[0], tables[2]);
    EXPECT_NE(tables[0], tables[1]);
    for (const TCRTableInfo* t : {tables[0], tables[1]}) {
        EXPECT_EQ(t->TableName(), "t");
        EXPECT_EQ(t->Catalog(), "db");
    }
    EXPECT_EQ(tables[0]->Schema(), "dbo");
    EXPECT_EQ(tables[1]->Schema(), "bob");
}

// ---------------------------------------------------------------- command text

TEST(AseCommandText, BatchSizes) {
    // The second argument is the upper limit, and a smaller first argument comes back unchanged: 9
    // gives 9 and 1 gives 1. It is not a plain minimum, though: 23 still gives 10 but 24 gives 6.
    // Both sides of that step are pinned here.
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
        // Counts every question mark that stands for a parameter, the one for the return value
        // included: {?=call p(?,?)} has 3, one in front and two arguments.
        int32_t Markers;
        // False as soon as one argument is something other than a marker. A call without arguments
        // counts as true, as nothing in it speaks against it.
        bool OnlyMarkers;
    };
    // The comma in 'a,b' belongs to the string and does not split the arguments, and a bracketed
    // procedure name may hold a blank. An exec that assigns to a variable and a call with an
    // unclosed parenthesis are not recognized; the answer is then false, not an exception.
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
        // The outputs are compared only for recognized calls, so their values after a false answer
        // are not fixed by this test and callers should not rely on them.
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
    // The text has four arguments but three markers; getdate() is an expression and makes no
    // parameter. The check also guards the access to item 2 below.
    ASSERT_EQ(command.Params().Count(), 3u);
    command.Params().GetItem(0)->SetParamType(TParamDirection::pdInput);
    command.Params().GetItem(1)->SetParamType(TParamDirection::pdInputOutput);
    command.Params().GetItem(2)->SetParamType(TParamDirection::pdOutput);
    // The call escape turns into an exec without parentheses. An input parameter stays a bare
    // marker, while the in-out and the output one both get OUTPUT, without which the server would
    // return no value for them. The expression is carried over unchanged in its place, so the
    // order of the arguments is kept.
    EXPECT_EQ(command.BuildProcCallSQL("p"), "exec p ?, ? OUTPUT, ? OUTPUT, getdate()");
}

}  // namespace
}  // namespace halvik
