/*
 * Checks the driver's table of SQLSTATE rows from two sides. One pair of tests walks the ordinals
 * from 1 to SQLStateCount and checks what must hold for the table as a whole: code length,
 * uniqueness, warnings first, which messages are empty. A parameterized test then pins chosen rows
 * to their ordinal, codes and message, so a row inserted or moved by mistake shows up. The last
 * test checks how a state becomes a return code, which agrees with the order that puts warnings
 * first.
 */
#include <gtest/gtest.h>
#include <sqlext.h>

#include <ostream>
#include <set>
#include <string>

#include "odbc/ODBC_Errors.h"

namespace halvik {
namespace {

// The cast does no range check, so a test can also build a state beyond the last row, as with 121.
TSQLState StateAt(size_t ordinal) {
    return static_cast<TSQLState>(ordinal);
}

TEST(SQLStateTable, HoldsEveryStateOnceInSeverityOrder) {
    std::set<std::string_view> odbc3;
    size_t withOdbc2 = 0;
    for (size_t ordinal = 1; ordinal <= SQLStateCount; ++ordinal) {
        const TSQLStateInfo& info = GetSQLStateInfo(StateAt(ordinal));
        EXPECT_EQ(info.Odbc3.size(), 5u) << ordinal;
        // Uniqueness is asked of the ODBC 3 code only. ODBC 2 codes do repeat: HY007 and HY010
        // both read S1010.
        EXPECT_TRUE(odbc3.insert(info.Odbc3).second) << "repeated " << info.Odbc3;
        if (!info.Odbc2.empty()) {
            EXPECT_EQ(info.Odbc2.size(), 5u) << info.Odbc3;
            ++withOdbc2;
        }
        // Warnings are exactly the 01xxx rows, and they come first.
        EXPECT_EQ(info.Odbc3.substr(0, 2) == "01", ordinal <= 14) << info.Odbc3;
    }
    EXPECT_EQ(odbc3.size(), 120u);
    // The ODBC 2 column is optional: 46 of the 120 rows fill it and 74 leave it empty.
    EXPECT_EQ(withOdbc2, 46u);
    EXPECT_TRUE(GetSQLStateInfo(TSQLState::ssSuccess).Odbc3.empty());
    // One past the last row must give an empty entry, not a read beyond the table.
    EXPECT_TRUE(GetSQLStateInfo(StateAt(121)).Odbc3.empty());
}

TEST(SQLStateTable, OnlyThreeRowsHaveNoDefaultMessage) {
    std::set<std::string_view> empty;
    for (size_t ordinal = 1; ordinal <= SQLStateCount; ++ordinal) {
        const TSQLStateInfo& info = GetSQLStateInfo(StateAt(ordinal));
        if (info.DefaultMessage.empty()) {
            empty.insert(info.Odbc3);
        }
    }
    EXPECT_EQ(empty, (std::set<std::string_view>{"02000", "42S23", "HY108"}));
}

struct StateCase {
    const char* name;
    TSQLState state;
    size_t ordinal;
    const char* odbc3;
    const char* odbc2;  // what an ODBC 2 application sees
    const char* message;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows include both ends of the table, 1 and 120, and 15, the first state after the warnings.
// Where the two versions share a code, as with HY013, both columns repeat it.
const StateCase kStateCases[] = {
    {"GeneralWarning", TSQLState::ss01000, 1, "01000", "01000", "General warning"},
    {"CursorConflict", TSQLState::ss01001, 2, "01001", "01S04", "Cursor operation conflict"},
    {"Truncated", TSQLState::ss01004, 5, "01004", "01004", "String data, right-truncated"},
    {"NoData", TSQLState::ss02000, 15, "02000", "02000", ""},
    {"NotCursorSpec", TSQLState::ss07005, 18, "07005", "24000",
     "Prepared statement not a cursor-specification"},
    {"ConnectFailed", TSQLState::ss08001, 22, "08001", "08001", "Client unable to establish connection"},
    {"Syntax", TSQLState::ss42000, 55, "42000", "37000", "Syntax error or access violation"},
    {"GeneralError", TSQLState::ssHY000, 64, "HY000", "S1000", "General error"},
    {"NotPrepared", TSQLState::ssHY007, 68, "HY007", "S1010", "Associated statement is not prepared"},
    {"Sequence", TSQLState::ssHY010, 71, "HY010", "S1010", "Function sequence error"},
    {"MemoryManagement", TSQLState::ssHY013, 74, "HY013", "HY013", "Memory management error"},
    {"CancelDeclined", TSQLState::ssHY018, 79, "HY018", "70100", "Server declined cancel request"},
    {"Pieces", TSQLState::ssHY019, 80, "HY019", "22003", "Non-character and non-binary data sent in pieces"},
    {"AttributeValue", TSQLState::ssHY024, 83, "HY024", "S1009", "Invalid attribute value"},
    {"NotImplemented", TSQLState::ssHYC00, 103, "HYC00", "S1C00", "Optional feature not implemented"},
    {"NoFunction", TSQLState::ssIM001, 106, "IM001", "IM001", "Driver does not support this function"},
    {"CorruptFileDsn", TSQLState::ssIM015, 120, "IM015", "IM015", "Corrupt file data source"},
};

class SQLStateRow : public testing::TestWithParam<StateCase> {};

TEST_P(SQLStateRow, HasItsOrdinalCodesAndMessage) {
    const StateCase& c = GetParam();
    EXPECT_EQ(static_cast<size_t>(c.state), c.ordinal);
    EXPECT_EQ(GetSQLStateText(c.state, SQL_OV_ODBC3), c.odbc3);
    // 380 must select the ODBC 3 codes just as SQL_OV_ODBC3 does.
    EXPECT_EQ(GetSQLStateText(c.state, 380), c.odbc3);
    EXPECT_EQ(GetSQLStateText(c.state, SQL_OV_ODBC2), c.odbc2);
    // A version never set (0) counts as ODBC 2.
    EXPECT_EQ(GetSQLStateText(c.state, 0), c.odbc2);
    EXPECT_EQ(GetSQLStateInfo(c.state).DefaultMessage, c.message);
}

// The name becomes the test's suffix, so each one must be unique and hold only characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Table, SQLStateRow, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SQLStateToReturnCode, FollowsTheWorstState) {
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ssSuccess), SQL_SUCCESS);
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ss01000), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ss01S09), SQL_SUCCESS_WITH_INFO);
    // No data counts as an error here, not as SQL_NO_DATA: only the 01 class gives success with
    // info.
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ss02000), SQL_ERROR);
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ss07001), SQL_ERROR);
    EXPECT_EQ(SQLStateToReturnCode(TSQLState::ssIM015), SQL_ERROR);
}

}  // namespace
}  // namespace halvik
