#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "base/Exceptions.h"
#include "odbc/ODBC_ConnectionString.h"

namespace halvik {
namespace {

struct SplitCase {
    const char* name;
    std::string text;
    std::string driver, dsn, fileDsn, saveFile, rest;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

const SplitCase kSplitCases[] = {
    {"Empty", "", "", "", "", "", ""},
    {"DataSourceKeysLeaveTheRest", "DSN=demo;UID=sa;FILEDSN=f;SAVEFILE=s", "", "demo", "f", "s", "UID=sa;"},
    {"DriverStays", "Driver={Halvik ASE};Server=h", "Halvik ASE", "", "", "", "Driver=Halvik ASE;Server=h;"},
    {"NamesAnyCase", "dsn=a;FileDsn=b", "", "a", "b", "", ""},
    {"EmptyValuesDropped", "UID=;PWD=x;Port= ", "", "", "", "", "PWD=x;"},
    {"BlanksAroundTrimmed", "  Server = db ; Port=5000 ;", "", "", "", "", "Server=db;Port=5000;"},
    {"BracedValueKeepsSeparators", "PWD={a;b=c}", "", "", "", "", "PWD=\"a;b=c\";"},
    {"DoubledClosingBrace", "PWD={a}}b}", "", "", "", "", "PWD=\"a}b\";"},
    {"QuotedValue", "PWD=\"say \"\"hi\"\"\"", "", "", "", "", "PWD=\"say \"\"hi\"\"\";"},
    {"BlanksInsideBracesKept", "PWD={ x }", "", "", "", "", "PWD=\" x \";"},
    {"EmptySegmentsIgnored", ";;Server=h;;", "", "", "", "", "Server=h;"},
    {"NoTrailingSeparator", "Server=h", "", "", "", "", "Server=h;"},
};

class SplitDataSource : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDataSource, TakesOutTheDataSourceKeys) {
    const SplitCase& c = GetParam();
    const TDataSourceKeys keys = SplitDataSourceKeys(c.text);
    EXPECT_EQ(keys.Driver, c.driver);
    EXPECT_EQ(keys.DSN, c.dsn);
    EXPECT_EQ(keys.FileDSN, c.fileDsn);
    EXPECT_EQ(keys.SaveFile, c.saveFile);
    EXPECT_EQ(keys.Rest, c.rest);
    // The rest reads back as itself: no value is changed by writing it out.
    EXPECT_EQ(SplitDataSourceKeys(keys.Rest).Rest, keys.Rest);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitDataSource, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitDataSource, MalformedTextsAreRejected) {
    const char* const malformed[] = {
        "=value",             // no name
        "PWD={abc",           // brace never closed
        "PWD=\"abc",          // quote never closed
        "PWD={a}b;Server=h",  // text after the closing brace
        "Server",             // no "="
        "Server=h;Port",      // a trailing name without "="
    };
    for (const char* text : malformed) {
        EXPECT_THROW(SplitDataSourceKeys(text), Exception) << text;
    }
}

TEST(OdbcSettingKeys, RegistrationOrderAndSynonyms) {
    const auto keys = ODBCSettingKeys();
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys.front().Name, "DRIVER");
    EXPECT_EQ(keys[10].Name, "ODBC Behavior");
    ASSERT_EQ(keys[10].Synonyms.size(), 3u);
    EXPECT_EQ(keys[10].Synonyms[2], "ODBCBehaviour");
    EXPECT_EQ(keys.back().Name, "ConfigLibrary");
}

TEST(SplitDataSource, RepeatedKeysAreKeptForTheLastToWin) {
    const TDataSourceKeys keys = SplitDataSourceKeys("Server=a;DSN=x;SERVER=b;dsn=y");
    EXPECT_EQ(keys.DSN, "y");
    EXPECT_EQ(keys.Rest, "Server=a;SERVER=b;");
}

TEST(ConnectionStringBuilder, KeysBySynonymLastWinsUnknownDropped) {
    TODBCConnectionStringBuilder builder(ODBCSettingKeys());
    builder.Parse("dsn=first;ODBCBehaviour=2;Colour=blue;DSN={a;b}}c};Size=3");
    EXPECT_TRUE(builder.DroppedPair());
    EXPECT_EQ(builder.DroppedName(), "Colour");
    ASSERT_NE(builder.Find("DSN"), nullptr);
    EXPECT_EQ(*builder.Find("DSN"), "a;b}c");
    EXPECT_EQ(*builder.Find("ODBC Behavior"), "2");
    EXPECT_EQ(builder.Find("Description"), nullptr);
    // Each key once, canonical names, registration order; reads back as the same values.
    const std::string text = builder.Build();
    EXPECT_EQ(text, "DSN=\"a;b}c\";ODBC Behavior=2;");
    TODBCConnectionStringBuilder again(ODBCSettingKeys());
    again.Parse(text);
    EXPECT_FALSE(again.DroppedPair());
    EXPECT_EQ(again.Build(), text);
    // An empty value clears the key; a malformed text empties the builder and throws.
    builder.Parse("DSN=x;DSN=");
    EXPECT_EQ(builder.Find("DSN"), nullptr);
    EXPECT_THROW(builder.Parse("DSN={x"), Exception);
    EXPECT_EQ(builder.Build(), "");
}

TEST(EncodedPassword, RoundTripsInBothForms) {
    const std::string passwords[] = {
        "secret", "a;}b={c}\"d' `e", "x", std::string(200, '~'), "p\xC3\xA4ss\x01word", "tab\there",
    };
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        const std::string encoded = EncodePassword(password);
        const bool printable =
            std::all_of(password.begin(), password.end(), [](char c) { return c >= 32 && c <= 126; });
        ASSERT_GT(encoded.size(), 12u);
        EXPECT_EQ(encoded[encoded.size() - 10], printable ? 'A' : 'W');
        EXPECT_EQ(encoded.find(password), std::string::npos);
        // Never anything a connection string would have to quote.
        EXPECT_EQ(encoded.find_first_of(";={}\" '"), std::string::npos) << encoded;
        EXPECT_EQ(DecodePassword(encoded), password);
    }
}

TEST(EncodedPassword, ATextThatOnlyLooksEncodedIsTakenLiterally) {
    std::string encoded = EncodePassword("secret");
    // A changed check, a changed payload, a bad form letter, too short: not encoded.
    std::string badCheck = encoded;
    badCheck[badCheck.size() - 2] = badCheck[badCheck.size() - 2] == '0' ? '1' : '0';
    std::string badPayload = encoded;
    badPayload[1] = badPayload[1] == 'a' ? 'b' : 'a';
    std::string badForm = encoded;
    badForm[badForm.size() - 10] = 'Q';
    for (const std::string& text :
         {badCheck, badPayload, badForm, std::string("$$A1234567$"), std::string("$abc$A12345678")}) {
        EXPECT_EQ(DecodePassword(text), "") << text;
    }
    TODBCConnectionStringBuilder builder(ODBCSettingKeys());
    // Password keys are not ODBC keys: the builder of the ASE connection knows them. A
    // builder over the ODBC keys alone drops the pair.
    builder.Parse("PWD=" + badCheck);
    EXPECT_TRUE(builder.DroppedPair());
}

}  // namespace
}  // namespace halvik
