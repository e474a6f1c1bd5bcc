// The in-memory result of the catalog answers: its typed cells reach the fetched records as the
// variants they replace did (texts cut to the column's length, numbers out of a column's range
// refused, not cut), and a result that takes over an earlier one's storage holds nothing of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/FieldDesc.h"
#include "odbc/ODBC_ResultRows.h"

namespace halvik {
namespace {

constexpr TDataType Text = TDataType::dtString;
constexpr TDataType Small = TDataType::dtInt16;
constexpr TDataType Integer = TDataType::dtInt32;

// NAME varchar(4), KIND smallint, SIZE int.
std::unique_ptr<TODBCResultRows> MakeResult() {
    auto result = std::make_unique<TODBCResultRows>();
    result->AddColumn("NAME", Text, 4);
    result->AddColumn("KIND", Small, 0);
    result->AddColumn("SIZE", Integer, 0);
    return result;
}

// Every row as text, "NULL" for NULL, "|" between columns.
std::vector<std::string> Fetch(TODBCResultRows& result) {
    result.Open();
    std::vector<std::string> rows;
    TRecBuf buffer = result.AllocRecBuf();
    while (true) {
        result.GetNextRecord(buffer.get());
        if (result.GetEOF()) {
            break;
        }
        std::string row;
        for (size_t c = 0; c < result.FieldDescs().Count(); ++c) {
            TVariant value;
            result.GetFieldAsVariant(*result.FieldDescs()[c], buffer.get(), value);
            row += (c == 0 ? "" : "|") + (value.IsEmptyOrNull() ? std::string("NULL") : value.AsString());
        }
        rows.push_back(row);
    }
    result.Close();
    return rows;
}

TEST(ResultRows, CellsOfEveryKindReachTheRecord) {
    std::unique_ptr<TODBCResultRows> result = MakeResult();
    size_t row = result->AppendRow();
    result->SetCellText(row, 0, "abcdef");  // cut to the column's 4 characters
    result->SetCellInteger(row, 1, INT16_MIN);
    result->SetCellInteger(row, 2, INT32_MAX);
    result->AppendRow();  // all NULL
    row = result->AppendRow();
    result->SetCellText(row, 0, "");  // an empty text is a value, not NULL
    result->SetCellVariant(row, 1, TVariant(std::string("12")));
    result->SetCellVariant(row, 2, TVariant::Null());
    result->AddRow({TVariant(std::string("ab")), TVariant(int16_t{3})});
    row = result->AppendRow();
    result->SetCellText(row, 0, "old");
    result->SetCellText(row, 0, "new");  // a rewrite replaces the text
    result->SetCellInteger(row, 1, 5);
    result->SetCellNull(row, 1);

    ASSERT_EQ(result->RowCount(), 5u);
    EXPECT_EQ(result->CellText(0, 0), "abcdef");  // the store keeps it whole; the record cuts it
    EXPECT_EQ(result->CellInt32(0, 2), INT32_MAX);
    EXPECT_EQ(result->CellText(0, 1), "-32768");
    EXPECT_EQ(result->CellInt32(2, 1), 12);
    EXPECT_TRUE(result->CellIsNull(2, 2));
    EXPECT_EQ(result->CellInt32(1, 1), std::nullopt);
    EXPECT_EQ(Fetch(*result),
              (std::vector<std::string>{"abcd|-32768|2147483647", "NULL|NULL|NULL", "|12|NULL", "ab|3|NULL",
                                        "new|NULL|NULL"}));
    // Opening again reads the same rows again.
    EXPECT_EQ(Fetch(*result).size(), 5u);
}

TEST(ResultRows, ANumberOutOfTheColumnsRangeIsRefusedNotCut) {
    struct TCase {
        size_t Column;
        int64_t Value;
        bool Fits;
    };
    const TCase cases[] = {
        {1, INT16_MAX, true},          {1, INT16_MAX + 1, false},     {1, INT16_MIN - 1, false},
        {2, INT32_MIN, true},          {2, int64_t{INT32_MAX} + 1, false},
    };
    for (const TCase& c : cases) {
        std::unique_ptr<TODBCResultRows> result = MakeResult();
        result->SetCellInteger(result->AppendRow(), c.Column, c.Value);
        if (c.Fits) {
            const std::vector<std::string> rows = Fetch(*result);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_NE(rows[0].find(std::to_string(c.Value)), std::string::npos) << c.Value;
        } else {
            EXPECT_ANY_THROW(Fetch(*result)) << c.Value;
        }
    }
}

TEST(ResultRows, TakenStorageHoldsNothingOfTheEarlierAnswer) {
    std::unique_ptr<TODBCResultRows> earlier = MakeResult();
    for (int i = 0; i < 1000; ++i) {
        const size_t row = earlier->AppendRow();
        earlier->SetCellText(row, 0, "t" + std::to_string(i));
        earlier->SetCellVariant(row, 1, TVariant(int16_t{1}));
        earlier->SetCellInteger(row, 2, i);
    }
    EXPECT_EQ(Fetch(*earlier).size(), 1000u);

    std::unique_ptr<TODBCResultRows> next = MakeResult();
    next->TakeStorage(*earlier);
    EXPECT_EQ(earlier->RowCount(), 0u);
    EXPECT_TRUE(Fetch(*earlier).empty());
    EXPECT_EQ(next->RowCount(), 0u);
    size_t row = next->AppendRow();
    next->SetCellText(row, 0, "x");
    row = next->AppendRow();
    next->SetCellInteger(row, 2, 7);
    EXPECT_EQ(Fetch(*next), (std::vector<std::string>{"x|NULL|NULL", "NULL|NULL|7"}));

    // A result that has rows already keeps them.
    std::unique_ptr<TODBCResultRows> other = MakeResult();
    other->SetCellText(other->AppendRow(), 0, "y");
    other->TakeStorage(*next);
    EXPECT_EQ(next->RowCount(), 2u);
    EXPECT_EQ(Fetch(*other), (std::vector<std::string>{"y|NULL|NULL"}));
}

}  // namespace
}  // namespace halvik
