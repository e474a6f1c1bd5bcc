/*
 * Checks the rules that map a database column type, or a named field, to a field type. Descriptors
 * of three server types go into the registry behind DBTypeInfos, and a rule is checked against
 * them when it is added. Searches then walk the added rules, either by type with length and scale
 * or by field name first. The registry is shared by the tests of the program, while the rule list
 * belongs to one test. Results are compared by address, so a test proves which rule answered and
 * not merely that an equal one did.
 */
#include <gtest/gtest.h>

#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {
namespace {

using namespace typecodes;

// Server codes of a made-up DBMS, registered once for the whole test program.
constexpr uint16_t kDbInt = 901;
constexpr uint16_t kDbChar = 902;
constexpr uint16_t kDbNumeric = 903;

// These three formats are what AddRule falls back on when a rule for a date or time field is added
// without a format of its own.
class TestManager : public TConverterManager {
public:
    std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
    std::string GetTimeFormat() const override { return "hh:nn:ss"; }
    std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:nn:ss"; }
};

class TestRules : public TCRMapRules {
public:
    const TConverterManager& GetConverterManager() const override {
        // A function-local static is built on the first call and lives until the program ends, so
        // the returned reference stays valid, and all TestRules objects share one manager.
        static const TestManager manager;
        return manager;
    }
};

class MapRules : public testing::Test {
protected:
    // Runs once per test suite, and the parameterised suite derived from this fixture runs it
    // again. The repeated registration changes nothing, because a code that is already known keeps
    // its first descriptor.
    static void SetUpTestSuite() {
        DBTypeInfos().Add(kDbInt, "int", false, false);
        DBTypeInfos().Add(kDbChar, "char", true, false);
        DBTypeInfos().Add(kDbNumeric, "numeric", true, true);
        DBTypeInfos().Add(kDbInt, "integer", true, true);  // ignored: the first stays
    }
    // The framework builds a new fixture object for each test, so each one starts with an empty
    // rule list.
    TestRules FRules;
};

TEST_F(MapRules, FirstDescriptorOfACodeStays) {
    const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(kDbInt);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Name, "int");
    // The second registration of this code allowed a length, so a false here shows that it did not
    // replace the first.
    EXPECT_FALSE(info->HasLength);
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(999), nullptr);
}

struct TCheckCase {
    const char* Name;
    uint16_t DBType;
    // A bound of -1 means not given, whereas 0 is a real bound: a minimum scale of 0 is enough to
    // have a type without scale refused.
    int32_t LengthMin, LengthMax, ScaleMin, ScaleMax;
    bool NoFieldName;
    const char* Message;  // null: accepted
};

// Type 0 is accepted only together with a field name. One given bound suffices for a refusal, and
// length is checked before scale, so a rule that breaks both limits gets the length message.
const TCheckCase kCheckCases[] = {
    {"NoTypeNoName", 0, -1, -1, -1, -1, true, "Database type is not defined"},
    {"NoTypeWithName", 0, -1, -1, -1, -1, false, nullptr},
    {"Unknown", 999, -1, -1, -1, -1, true, "Unsupported database type: 999"},
    {"LengthRefused", kDbInt, -1, 10, -1, -1, true, "Length can't be specified for the \"int\" database type"},
    {"ScaleRefused", kDbChar, -1, -1, 0, -1, true, "Scale can't be specified for the \"char\" database type"},
    {"LengthBeforeScale", kDbInt, 1, -1, 0, -1, true, "Length can't be specified for the \"int\" database type"},
    {"Accepted", kDbNumeric, 1, 10, 0, 2, true, nullptr},
};

// MapRules already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DBTypeMappingCheck : public MapRules, public testing::WithParamInterface<TCheckCase> {};

TEST_P(DBTypeMappingCheck, RefusesWithTheRightText) {
    const auto& c = GetParam();
    // The check hands back an exception object, or null for an accepted mapping, and does not
    // throw it; AddRule is where the refusal is thrown.
    const auto e = DBTypeInfos().CheckDBTypeMapping(c.DBType, c.LengthMin, c.LengthMax, c.ScaleMin, c.ScaleMax,
                                                    c.NoFieldName);
    if (c.Message == nullptr) {
        EXPECT_EQ(e, nullptr);
    } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Message(), c.Message);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, DBTypeMappingCheck, testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MapRules, RefusedRuleIsNotAdded) {
    EXPECT_THROW(FRules.AddRule("", 0, -1, -1, -1, -1, dtInt32, -1, -1, false, ""), EInvalidDBTypeMapping);
    EXPECT_THROW(FRules.AddRule("", kDbInt, 1, -1, -1, -1, dtInt32, -1, -1, false, ""), EInvalidDBTypeMapping);
    // The check has to run before the rule is stored, so a throw leaves the list as it was.
    EXPECT_EQ(FRules.Count(), 0);
}

// Field names match regardless of case. Without a database type the rule fits its field whatever
// the type, length or scale, but a search by type alone does not find it.
TEST_F(MapRules, NamedRuleWithoutTypeAnswersOnlyTheNameSearch) {
    const TCRMapRule& rule = FRules.AddRule("Price", 0, -1, -1, -1, -1, dtFMTBCD, 10, 2, false, "");
    EXPECT_EQ(FRules.FindRuleForField("PRICE", kDbNumeric, 5, 2), &rule);
    EXPECT_EQ(FRules.FindRuleForField("price", kDbChar, -1, -1), &rule);
    EXPECT_EQ(FRules.FindRuleForField("Cost", kDbNumeric, 5, 2), nullptr);
    EXPECT_EQ(FRules.FindRule(kDbNumeric, 5, 2), nullptr);
}

TEST_F(MapRules, DefaultFormatsByFieldType) {
    // Empty format text asks for the default of the field type: date and time together here, the
    // date or the time alone below, and nothing for an integer. A format given by the caller is
    // kept.
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtDateTime, -1, -1, false, "").Format,
              "yyyy-mm-dd hh:nn:ss");
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtSQLTimeStampOffset, -1, -1, false, "").Format,
              "yyyy-mm-dd hh:nn:ss");
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtDate, -1, -1, false, "").Format, "yyyy-mm-dd");
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtTime, -1, -1, false, "").Format, "hh:nn:ss");
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtInt32, -1, -1, false, "").Format, "");
    EXPECT_EQ(FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtDate, -1, -1, false, "dd.mm.yyyy").Format, "dd.mm.yyyy");
}

TEST_F(MapRules, FirstMatchingRuleWinsAndBoundsFilter) {
    // This reference is compared after more rules have been added, so the list must not move its
    // rules when it grows.
    const TCRMapRule& shortChar = FRules.AddRule("", kDbChar, -1, 10, -1, -1, dtString, -1, -1, false, "");
    const TCRMapRule& anyChar = FRules.AddRule("", kDbChar, -1, -1, -1, -1, dtWideString, -1, -1, false, "");
    EXPECT_EQ(FRules.FindRule(kDbChar, 5, -1), &shortChar);
    EXPECT_EQ(FRules.FindRule(kDbChar, 20, -1), &anyChar);
    // An unknown length, -1, passes the bounds, so the rule added first wins even though it has a
    // maximum of 10.
    EXPECT_EQ(FRules.FindRule(kDbChar, -1, -1), &shortChar);
    const TCRMapRule& scaleZero = FRules.AddRule("", kDbNumeric, -1, -1, 0, 0, dtInt64, -1, -1, false, "");
    EXPECT_EQ(FRules.FindRule(kDbNumeric, 10, 0), &scaleZero);
    // An unknown scale passes in the same way, while a scale of 2 lies outside 0 to 0 and finds no
    // rule.
    EXPECT_EQ(FRules.FindRule(kDbNumeric, 10, -1), &scaleZero);
    EXPECT_EQ(FRules.FindRule(kDbNumeric, 10, 2), nullptr);
}

TEST_F(MapRules, NamedRuleWithFailingTypeIsSkipped) {
    FRules.AddRule("Amount", kDbNumeric, -1, -1, 0, 0, dtInt64, -1, -1, false, "");
    const TCRMapRule& second = FRules.AddRule("amount", 0, -1, -1, -1, -1, dtFloat, -1, -1, true, "");
    // The first rule matches the name, but its type part allows only scale 0. With scale 2 the
    // search goes on to the second rule, which has no type to fail.
    EXPECT_EQ(FRules.FindRuleForField("AMOUNT", kDbNumeric, 10, 2), &second);
    // A rule naming a field and a type also answers the type search for other fields.
    EXPECT_EQ(FRules.FindRule(kDbNumeric, 10, 0), &FRules.Items(0));
}

}  // namespace
}  // namespace halvik
