// The loader base's checks of PutColumnData, its options and its column helpers, over a loader
// that records what reaches DoPutColumnData.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRLoader.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {
namespace {

// Checks the rules that TCRLoader applies before it calls its virtual hooks. TRecordingLoader
// supplies these hooks: a put that passes the checks lands in Puts, preparation is counted in
// Prepared, and Allowed decides whether a put may come now. The parameterized test gives each case
// a new loader with two columns, then compares the error text, Puts and LastRow. The plain tests
// cover the conditions for Prepare and for puts, then options, column lookup and FillColumn.
class TRecordingLoader : public TCRLoader {
public:
    struct TPut {
        int32_t Col;
        int32_t Row;
        std::string Value;
    };
    std::vector<TPut> Puts;
    int32_t Prepared = 0;
    bool Allowed = true;

protected:
    void PrepareStatement() override { ++Prepared; }
    void DoPutColumnData(int32_t col, int32_t row, const TVariant& value) override {
        Puts.push_back({col, row, value.AsString()});
    }
    bool IsPutColumnDataAllowed() override { return Allowed; }
};

// Turns the outcome into text: the message of a thrown Exception, or an empty string when the call
// returns. One comparison then covers acceptance and refusal; exceptions of other types pass
// through.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Each case: the rows put before (one value each, column 0), then the call and its outcome.
struct TPutCase {
    // Also serves as the test's name suffix, so it must be unique and free of blanks and
    // punctuation.
    const char* Name;
    std::vector<int32_t> RowsBefore;
    // Columns count from 0, rows from 1.
    int32_t Col;
    int32_t Row;
    const char* Error;  // "" when accepted
};

// A row may repeat or advance by one: after row 1, rows 1 and 2 pass and row 3 is refused; after
// row 2, row 1 is refused. With two columns only 0 and 1 are valid.
const TPutCase kPutCases[] = {
    {"FirstValueOfRowOne", {}, 0, 1, ""},
    {"RowTwoAtTheStart", {}, 0, 2, "Invalid row number"},
    {"RowZero", {}, 0, 0, "Invalid row number"},
    {"SameRowAgain", {1}, 1, 1, ""},
    {"NextRow", {1}, 0, 2, ""},
    {"RowAfterTheNext", {1}, 0, 3, "Invalid row number"},
    {"EarlierRow", {1, 2}, 0, 1, "Invalid row number"},
    {"ColumnEqualToTheCount", {1}, 2, 2, "Invalid column number"},
    {"NegativeColumn", {1}, -1, 2, "Invalid column number"},
    {"FarNegativeColumn", {}, -2147483647 - 1, 1, "Invalid column number"},
};

class LoaderPut : public testing::TestWithParam<TPutCase> {};

TEST_P(LoaderPut, ChecksColumnAndRowAndChangesNothingWhenRefused) {
    const TPutCase& c = GetParam();
    TRecordingLoader loader;
    loader.SetTableName("t");
    loader.AddColumn("a");
    loader.AddColumn("b");
    loader.Prepare();
    for (const int32_t row : c.RowsBefore) {
        loader.PutColumnData(0, row, "v");
    }
    // Taken after the preparing puts, so that the comparison shows the effect of the tested call
    // alone.
    const size_t putsBefore = loader.Puts.size();
    const int32_t lastRowBefore = loader.LastRow();
    EXPECT_EQ(ErrorOf([&] { loader.PutColumnData(c.Col, c.Row, "x"); }), c.Error);
    // A refused put must leave no trace, so that the loader can go on with the correct row.
    if (*c.Error != 0) {
        EXPECT_EQ(loader.Puts.size(), putsBefore);
        EXPECT_EQ(loader.LastRow(), lastRowBefore);
    } else {
        ASSERT_EQ(loader.Puts.size(), putsBefore + 1);
        EXPECT_EQ(loader.Puts.back().Col, c.Col);
        EXPECT_EQ(loader.Puts.back().Row, c.Row);
        // LastRow counts from 0: a put to row 1 leaves 0, one to row 2 leaves 1.
        EXPECT_EQ(loader.LastRow(), c.Row - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Loader, LoaderPut, testing::ValuesIn(kPutCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Loader, RefusesPutsOutsideItsRunAndPreparesOnlyWithATableName) {
    TRecordingLoader loader;
    loader.AddColumn("a");
    // A name of blanks and tabs counts as missing, just like an empty one.
    for (const char* name : {"", "  \t"}) {
        loader.SetTableName(name);
        EXPECT_EQ(ErrorOf([&] { loader.Prepare(); }), "TableName must be defined");
    }
    // The name is checked before the hook runs, so the failed calls never reached
    // PrepareStatement.
    EXPECT_EQ(loader.Prepared, 0);
    loader.SetTableName("t");
    loader.Prepare();
    EXPECT_EQ(loader.Prepared, 1);
    loader.Allowed = false;
    // Column 0 and row 1 would be accepted, so the refusal comes from Allowed alone.
    EXPECT_EQ(ErrorOf([&] { loader.PutColumnData(0, 1, 1); }),
              "The PutColumnData method must be called from the OnPutData event only");
    EXPECT_TRUE(loader.Puts.empty());
}

TEST(Loader, OptionsAndColumnHelpers) {
    TRecordingLoader loader;
    TVariant value;
    loader.GetProp(propLoaderOption95, value);
    EXPECT_TRUE(value.AsBoolean());
    loader.GetProp(propQuoteNames, value);
    EXPECT_FALSE(value.AsBoolean());
    loader.SetProp(propQuoteNames, true);
    loader.SetProp(propLoaderOption95, false);
    EXPECT_TRUE(loader.QuoteNames());
    // ClearValues reflects propLoaderOption95, which read true before it was set.
    EXPECT_FALSE(loader.ClearValues());
    // An id that the loader does not know asserts instead of being ignored.
    EXPECT_THROW(loader.SetProp(propFetchAll, true), EAssertionFailed);
    EXPECT_TRUE(loader.SkipReadOnlyFields());

    loader.AddColumn("Amount");
    loader.AddColumn("name");
    // Lookup ignores case but needs the whole name, so "nam" does not find "name".
    EXPECT_EQ(loader.Columns().IndexOf("AMOUNT"), 0);
    EXPECT_EQ(loader.Columns().IndexOf("Name"), 1);
    EXPECT_EQ(loader.Columns().IndexOf("nam"), -1);

    // A numeric field's length is a precision; another's a size.
    TFieldDesc numeric;
    numeric.FName = "amount";
    numeric.FFieldNo = 3;
    numeric.SetDataType(TDataType::dtFMTBCD);
    numeric.FLength = 18;
    numeric.FScale = 4;
    TFieldDesc text;
    text.FName = "name";
    text.SetDataType(TDataType::dtString);
    text.FLength = 40;
    text.FSize = 43;
    // A reference, so FillColumn writes into the loader's own column.
    TCRLoaderColumn& a = loader.Columns().GetItem(0);
    loader.FillColumn(a, numeric);
    EXPECT_EQ(a.FieldNo, 3);
    EXPECT_EQ(a.DataType, TDataType::dtFMTBCD);
    EXPECT_EQ(a.Precision, 18);
    EXPECT_EQ(a.Scale, 4);
    // The length of 18 went into Precision, and Size stays 0.
    EXPECT_EQ(a.Size, 0);
    TCRLoaderColumn& b = loader.Columns().GetItem(1);
    loader.FillColumn(b, text);
    // Size takes the field's length, 40, while DataSize takes its FSize, 43.
    EXPECT_EQ(b.Size, 40);
    EXPECT_EQ(b.DataSize, 43);
    EXPECT_EQ(b.Precision, 0);
}

}  // namespace
}  // namespace halvik
