#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvik
