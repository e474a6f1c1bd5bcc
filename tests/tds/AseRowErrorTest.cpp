// The ASE record set over answers of the test server that carry a server error after their
// rows: every row before the error reaches the reader, in order and with its values, whatever
// the block size and cursor kind; the error comes once, where the rows end; the connection
// then runs the next statement.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tds/Tds5Classes.h"
#include "tds/TdsClasses.h"
#include "tests/support/RowsThenError.h"
#include "tests/support/RowsThenRefused.h"
#include "tests/support/ServerSuite.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using test::TRowsThenError;

const TRowsThenError kAnswers[] = {{24, 0}, {25, 0}, {26, 0}, {300, 0}, {1000, 0}, {30, 4}};
const TRowsThenError kHeldAnswers[] = {{300, 0, 500}, {30, 4, 500}};

// What a reader saw: "a | s" per row, "error <number>: <text>" for an error.
std::string RowText(TCRRecordSet& recordSet, uint8_t* buffer) {
    TVariant a;
    TVariant s;
    recordSet.GetFieldAsVariant(*recordSet.FieldDescs()[0], buffer, a);
    recordSet.GetFieldAsVariant(*recordSet.FieldDescs()[1], buffer, s);
    return a.AsString() + " | " + (s.IsNull() ? std::string("NULL") : s.AsString());
}

std::vector<std::string> Expected(const TRowsThenError& answer) {
    std::vector<std::string> rows;
    for (int32_t i = 1; i <= answer.Rows; ++i) {
        rows.push_back(test::RowsThenErrorRow(i));
    }
    rows.push_back("error " + std::to_string(test::RowsThenErrorNumber) + ": " +
                   test::RowsThenErrorMessage(answer));
    return rows;
}

// Reads to the end of the rows from the current position; an error is noted and reading goes
// on, so that a second error (or rows after it) shows. Stops at EOF.
template <class TRowText = decltype(&RowText)>
std::vector<std::string> ReadOn(TCRRecordSet& recordSet, uint8_t* buffer, TRowText rowText = &RowText) {
    std::vector<std::string> seen;
    for (int guard = 0; guard < 5000; ++guard) {
        try {
            recordSet.GetNextRecord(buffer);
        } catch (const ETDSError& e) {
            seen.push_back("error " + std::to_string(e.ErrorCode()) + ": " + e.what());
            continue;
        } catch (const std::exception& e) {
            seen.push_back(std::string("error: ") + e.what());
            continue;
        }
        if (recordSet.GetEOF()) {
            break;
        }
        seen.push_back(rowText(recordSet, buffer));
    }
    return seen;
}

template <class TAnswer>
struct TAnswerCase {
    TAnswer Answer;
    int32_t FetchRows;
    bool UniDirectional;
    bool FetchAll;  // blocking fetch of all rows at the open
};
using TReadCase = TAnswerCase<TRowsThenError>;

// Every answer read in blocks of 1, 7, 25 and 1000 rows, forward-only and into the store, and
// by a blocking fetch of all rows at the open in blocks of each of fetchAllRows.
template <class TAnswer, size_t N>
std::vector<TAnswerCase<TAnswer>> CasesOf(const TAnswer (&answers)[N], std::initializer_list<int32_t> fetchAllRows) {
    std::vector<TAnswerCase<TAnswer>> cases;
    for (const TAnswer& answer : answers) {
        for (const int32_t fetchRows : {1, 7, 25, 1000}) {
            for (const bool uni : {true, false}) {
                cases.push_back({answer, fetchRows, uni, false});
            }
        }
        for (const int32_t fetchRows : fetchAllRows) {
            cases.push_back({answer, fetchRows, false, true});
        }
    }
    return cases;
}

template <class TAnswer>
std::string CaseName(const ::testing::TestParamInfo<TAnswerCase<TAnswer>>& info) {
    const TAnswerCase<TAnswer>& c = info.param;
    return "Rows" + std::to_string(c.Answer.Rows) + "After" + std::to_string(c.Answer.RowsAfter) + "Fetch" +
           std::to_string(c.FetchRows) + (c.UniDirectional ? "Forward" : "Store") + (c.FetchAll ? "All" : "");
}

// A record set of the case's kind over sql, not yet open.
template <class TAnswer>
std::unique_ptr<TCRRecordSet> RecordSetFor(TASEConnection& connection, const TAnswerCase<TAnswer>& c,
                                           const std::string& sql) {
    auto recordSet = connection.CreateRecordSet();
    recordSet->SetProp(propUniDirectional, c.UniDirectional);
    recordSet->SetProp(propFetchAll, c.FetchAll);
    recordSet->SetProp(propFetchRows, c.FetchRows);
    recordSet->SetSQL(sql);
    return recordSet;
}

class AseRowsThenError : public test::ServerSuite<AseRowsThenError>,
                         public ::testing::WithParamInterface<TReadCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options = test::AsePlainOptions(false);
        for (const TRowsThenError& answer : kAnswers) {
            options.Script += test::RowsThenErrorRule(answer);
        }
        for (const TRowsThenError& answer : kHeldAnswers) {
            options.Script += test::RowsThenErrorRule(answer);
        }
        return options;
    }
};

TEST_P(AseRowsThenError, EveryRowThenTheErrorOnceAndTheConnectionGoesOn) {
    const TReadCase& c = GetParam();
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    auto recordSet = RecordSetFor(*connection, c, test::RowsThenErrorSql(c.Answer));
    recordSet->Open();
    TRecBuf buffer = recordSet->AllocRecBuf();
    EXPECT_EQ(ReadOn(*recordSet, buffer.get()), Expected(c.Answer));
    if (!c.UniDirectional) {
        // The store keeps every row read before the error; a second pass raises nothing.
        recordSet->SetToBegin();
        std::vector<std::string> again = Expected(c.Answer);
        again.pop_back();
        EXPECT_EQ(ReadOn(*recordSet, buffer.get()), again);
        EXPECT_EQ(recordSet->GetRecordCount(), c.Answer.Rows);
    }
    recordSet->Close();
    EXPECT_EQ(test::Query(*connection, "select 42")[0][0].AsInt32(), 42);
}

INSTANTIATE_TEST_SUITE_P(Answers, AseRowsThenError, ::testing::ValuesIn(CasesOf(kAnswers, {25})),
                         CaseName<TRowsThenError>);

// Another statement that needs the connection while the error is still to be read (the
// answer's end held back, so that the connection is busy with it): the rows before the error go
// into the reader's store, the error stays the reader's (the other statement runs), and the
// reader meets it where its rows end.
TEST_F(AseRowsThenError, AnotherStatementLeavesTheErrorToTheReader) {
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    for (const TRowsThenError& answer : kHeldAnswers) {
        SCOPED_TRACE(answer.Rows);
        auto recordSet = connection->CreateRecordSet();
        recordSet->SetProp(propUniDirectional, true);
        recordSet->SetSQL(test::RowsThenErrorSql(answer));
        recordSet->Open();
        TRecBuf buffer = recordSet->AllocRecBuf();
        recordSet->GetNextRecord(buffer.get());
        ASSERT_FALSE(recordSet->GetEOF());
        EXPECT_EQ(test::Query(*connection, "select 43")[0][0].AsInt32(), 43);
        std::vector<std::string> rest = Expected(answer);
        rest.erase(rest.begin());
        EXPECT_EQ(ReadOn(*recordSet, buffer.get()), rest);
        recordSet->Close();
        EXPECT_EQ(test::Query(*connection, "select 44")[0][0].AsInt32(), 44);
    }
}

// A value the record set refuses to store (a row version of 4 bytes) in the middle of a block:
// the rows before it, in that block too, reach the reader with every value; the refusal comes
// once, where they end; the rows after it are not delivered, and the connection runs the next
// statement. The refused row's block holds blobs in the rows past it when the refusal comes:
// they are released with the rows (the leak check of the sanitizer build).
using test::TRowsThenRefused;

const TRowsThenRefused kRefused[] = {{0, 0},   {1, 0},   {24, 0},  {25, 0},   {26, 0},
                                     {127, 0}, {128, 0}, {300, 0}, {300, 40}, {30, 4}};

// "a | s | b | v" of a row read from a refused-row answer.
std::string RefusedRowText(TCRRecordSet& recordSet, uint8_t* buffer) {
    TVariant values[4];
    for (size_t k = 0; k < 4; ++k) {
        recordSet.GetFieldAsVariant(*recordSet.FieldDescs()[k], buffer, values[k]);
    }
    std::string image = "NULL";
    if (!values[2].IsNull()) {
        const std::vector<uint8_t> bytes = values[2].AsBytes();
        image.assign(bytes.begin(), bytes.end());
    }
    uint64_t version = 0;
    for (const uint8_t b : values[3].AsBytes()) {
        version = (version << 8) | b;
    }
    return values[0].AsString() + " | " + (values[1].IsNull() ? std::string("NULL") : values[1].AsString()) +
           " | " + image + " | " + std::to_string(version);
}

std::vector<std::string> ExpectedRefused(const TRowsThenRefused& answer) {
    std::vector<std::string> rows;
    for (int32_t i = 1; i <= answer.Rows; ++i) {
        rows.push_back(
            std::to_string(i) + " | " +
            (test::RowsThenRefusedTextIsNull(i) ? std::string("NULL") : test::RowsThenRefusedText(i)) +
            " | " +
            (test::RowsThenRefusedImageIsNull(i) ? std::string("NULL") : test::RowsThenRefusedImage(i)) +
            " | " + std::to_string(i));
    }
    rows.push_back(std::string("error: ") + test::RowsThenRefusedMessage);
    return rows;
}

using TRefusedCase = TAnswerCase<TRowsThenRefused>;

class AseRowsThenRefused : public test::ServerSuite<AseRowsThenRefused>,
                           public ::testing::WithParamInterface<TRefusedCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options = test::AsePlainOptions(false);
        for (const TRowsThenRefused& answer : kRefused) {
            options.Script += test::RowsThenRefusedRule(answer);
        }
        return options;
    }
};

TEST_P(AseRowsThenRefused, EveryRowBeforeTheRefusedOneThenTheRefusalOnce) {
    const TRefusedCase& c = GetParam();
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    auto recordSet = RecordSetFor(*connection, c, test::RowsThenRefusedSql(c.Answer));
    if (c.Answer.Rows == 0) {
        // The open reads the first block, which has no row before the refused one.
        EXPECT_THROW(recordSet->Open(), Exception);
    } else {
        recordSet->Open();
        TRecBuf buffer = recordSet->AllocRecBuf();
        EXPECT_EQ(ReadOn(*recordSet, buffer.get(), &RefusedRowText), ExpectedRefused(c.Answer));
        if (!c.UniDirectional) {
            recordSet->SetToBegin();
            std::vector<std::string> again = ExpectedRefused(c.Answer);
            again.pop_back();
            EXPECT_EQ(ReadOn(*recordSet, buffer.get(), &RefusedRowText), again);
            EXPECT_EQ(recordSet->GetRecordCount(), c.Answer.Rows);
            // Only the stored rows' versions count.
            EXPECT_EQ(static_cast<TTDS5RecordSet&>(*recordSet).HighestRowVersion(),
                      static_cast<uint64_t>(c.Answer.Rows));
        }
        recordSet->Close();
    }
    EXPECT_EQ(test::Query(*connection, "select 42")[0][0].AsInt32(), 42);
}

// The blocking fetch of all rows at the open, with the refused row inside a block and (one-row
// blocks, and 25 rows in blocks of 25) first in its block.
INSTANTIATE_TEST_SUITE_P(Answers, AseRowsThenRefused, ::testing::ValuesIn(CasesOf(kRefused, {1, 7, 25})),
                         CaseName<TRowsThenRefused>);

}  // namespace
}  // namespace halvik
