// The command: marker parsing, statement kinds, properties and array execution.

#include <gtest/gtest.h>

#include <thread>

#include "dataaccess/CRProps.h"
#include "tests/dataaccess/DacTestSupport.h"

namespace halvik::test {
namespace {

// Exercises commands, parameter descriptors and transactions on fake objects, without a database.
// One table of SQL texts drives a suite that sets each text and compares the rewritten SQL, the
// parameter names and the marker positions. A second table drives a suite that runs a batch of 20
// rows and compares the connection's log with the expected transaction calls. The other tests
// check single rules on objects they build themselves, so no test depends on what another left
// behind.
struct MarkerCase {
    const char* Name;
    const char* Text;
    const char* Final;
    std::vector<std::string> Params;
};

// A positional marker is named after its index among all markers, named ones included: the '?'
// behind ':a' has index 1 and becomes p1, while two bare ones become p0 and p1. The colons in '::'
// and ':=' and the markers inside literals or comments stay untouched.
const MarkerCase kMarkerCases[] = {
    {"NamedAndPositional", "SELECT * FROM t WHERE a = :a AND b = ?", "SELECT * FROM t WHERE a = ? AND b = ?",
     {"a", "p1"}},
    {"NoMarkers", "SELECT 1", "SELECT 1", {}},
    {"AtSign", "EXEC p :@x", "EXEC p ?", {"@x"}},
    {"Number", "SELECT :1 FROM t", "SELECT ? FROM t", {"1"}},
    {"QuotedName", "SELECT :\"my name\" FROM t", "SELECT ? FROM t", {"my name"}},
    {"NotAName", "SELECT a::b, c := 1", "SELECT a::b, c := 1", {}},
    {"InsideStringAndComment", "SELECT ':x', '?' /* :y ? */ FROM t WHERE a = :z",
     "SELECT ':x', '?' /* :y ? */ FROM t WHERE a = ?", {"z"}},
    {"BeforeBracketAndComma", "INSERT INTO t VALUES (?,?)", "INSERT INTO t VALUES (?,?)", {"p0", "p1"}},
};

class MarkerParsing : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerParsing, RewritesTextAndCollectsParameters) {
    const auto& c = GetParam();
    FakeCommand command;
    command.SetSQL(c.Text);
    EXPECT_EQ(command.FinalSQL(), c.Final);
    // A wrong count has to end the test here, because the loop below indexes both lists.
    ASSERT_EQ(command.Params().Count(), c.Params.size());
    ASSERT_EQ(command.ParamsInfo().size(), c.Params.size());
    for (size_t i = 0; i < c.Params.size(); ++i) {
        EXPECT_EQ(command.Params().GetItem(i)->GetName(), c.Params[i]);
        const TDAParamInfo& info = command.ParamsInfo()[i];
        // StartPosition counts from 1 and EndPosition lies one past the marker. In "EXEC p ?" the
        // question mark has index 7, so the two are 8 and 9.
        EXPECT_EQ(command.FinalSQL()[static_cast<size_t>(info.StartPosition - 1)], '?');
        EXPECT_EQ(info.EndPosition, info.StartPosition + 1);
        EXPECT_EQ(info.ParamRef, command.Params().GetItem(i));
    }
}
// gtest wants each case name to be unique in its suite and built from letters, digits or
// underscores, so the table supplies one.
INSTANTIATE_TEST_SUITE_P(Texts, MarkerParsing, testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRCommand, WithoutRebuildParametersBindByPosition) {
    FakeCommand command;
    command.SetSQL("SELECT :a, :b");
    TParamDesc* first = command.Params().GetItem(0);
    // With rebuilding off, the next text keeps the two existing descriptors, so the pointer in
    // first stays usable. The three new markers are matched by position, not by name, and the
    // third gets a null ParamRef.
    command.SetProp(propRebuildParams, false);
    command.SetSQL("SELECT :x, :y, :z");
    ASSERT_EQ(command.Params().Count(), 2u);
    ASSERT_EQ(command.ParamsInfo().size(), 3u);
    EXPECT_EQ(command.ParamsInfo()[0].ParamRef, first);
    EXPECT_EQ(command.ParamsInfo()[2].ParamRef, nullptr);
    // Switching it back on parses the text again.
    command.SetProp(propRebuildParams, true);
    EXPECT_EQ(command.Params().Count(), 3u);
    EXPECT_EQ(command.Params().GetItem(2)->GetName(), "z");
}

struct KindCase {
    const char* Text;
    TParsedSQLType Kind;
};
// A SELECT without FROM counts as qtSelectProc, INTO decides whether it stands before or after
// FROM, and leading blanks and comments are skipped.
TEST(CRCommand, StatementKinds) {
    const KindCase cases[] = {
        {"SELECT 1", TParsedSQLType::qtSelectProc},
        {"SELECT a INTO b FROM t", TParsedSQLType::qtSelectInto},
        {"SELECT a FROM t INTO b", TParsedSQLType::qtSelectInto},
        {"SELECT a FROM t", TParsedSQLType::qtSelect},
        {"  /* c */ DELETE FROM t", TParsedSQLType::qtDelete},
        {"INSERT INTO t VALUES (1)", TParsedSQLType::qtInsert},
        {"UPDATE t SET a = 1", TParsedSQLType::qtUpdate},
        {"WITH x AS (SELECT 1) SELECT * FROM x", TParsedSQLType::qtSelect},
        {"CREATE TABLE t (a int)", TParsedSQLType::qtUnknown},
    };
    for (const auto& c : cases) {
        FakeCommand command;
        EXPECT_EQ(command.DetectSQLType(c.Text), c.Kind) << c.Text;
    }
    FakeCommand command;
    command.SetSQL("UPDATE t SET a = 1");
    // Setting the text does not classify it, yet IsDMLStatement already recognises the UPDATE.
    EXPECT_EQ(command.ParsedSQLType(), TParsedSQLType::qtUnparsed);
    EXPECT_TRUE(command.IsDMLStatement());
}

TEST(CRCommand, PropertiesAndUnknownIds) {
    FakeCommand command;
    TVariant value;
    EXPECT_TRUE(command.GetProp(propSqlOption29, value));
    EXPECT_TRUE(value.AsBoolean());
    EXPECT_TRUE(command.SetProp(propQueryTimeout, 30));
    command.GetProp(propQueryTimeout, value);
    // The timeout is accepted with true, but reading it back gives 0 and not the 30 just passed.
    EXPECT_EQ(value.AsInt32(), 0);
    try {
        command.SetProp(6, true);
        FAIL() << "id 6 was accepted";
    } catch (const EAssertionFailed& e) {
        // rfind with start 0 can match only at the front, so this checks that the message begins
        // with the id.
        EXPECT_EQ(e.AssertMessage().rfind("6", 0), 0u);
    }
}

// Array execution against a transaction that records what it is asked to do.
struct BatchCase {
    const char* Name;
    bool Manual;       // a transaction is active before the batch
    int32_t ChunkRows;  // 0: one round
    int FailChunk;      // 0: no failure
    std::vector<std::string> Events;
};

class ExecuteBatch : public testing::TestWithParam<BatchCase> {};

TEST_P(ExecuteBatch, EndsEveryTransactionItStarts) {
    const auto& c = GetParam();
    FakeConnection connection;
    FakeCommand command;
    command.SetConnection(&connection);
    command.SetSQL("INSERT INTO t VALUES (:a)");
    command.Params().GetItem(0)->SetArraySize(20);
    TCRTransaction* transaction = connection.GetInternalTransaction();
    if (c.Manual) {
        // The outer transaction is opened first and its log entries are dropped, so the expected
        // events hold just what the batch itself does.
        transaction->StartTransaction();
        connection.Log.clear();
    }
    command.ChunkRows = c.ChunkRows;
    command.FailChunk = c.FailChunk;
    // The batch command is created on first use; its chunk settings follow ours.
    std::vector<bool> outcomes;
    command.AfterExecute = [&](bool success) { outcomes.push_back(success); };
    if (c.FailChunk > 0) {
        EXPECT_THROW(command.ExecuteBatch(20, 0), ECRError);
    } else {
        command.ExecuteBatch(20, 0);
    }
    std::vector<std::string> events;
    for (const auto& e : connection.Log) {
        // Savepoint names are cut off so that the table need not know them. A plain "rollback"
        // matches neither prefix and passes unchanged.
        events.push_back(e.rfind("savepoint ", 0) == 0 ? "savepoint" : e.rfind("rollback to ", 0) == 0 ? "rollback to"
                                                                                                         : e);
    }
    EXPECT_EQ(events, c.Events);
    EXPECT_EQ(transaction->GetInTransaction(), c.Manual);
    // AfterExecute fires once for the whole batch, not once per chunk, and also when a chunk
    // throws.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], c.FailChunk == 0);
    // The lock of the transaction is free again for another thread.
    bool locked = false;
    // Another thread has to ask, since a re-entrant lock would admit this one even while it still
    // held it. Joining before the check makes the read of locked free of a race.
    std::thread other([&] {
        locked = transaction->TryEnterLock();
        if (locked) {
            transaction->LeaveLock();
        }
    });
    other.join();
    EXPECT_TRUE(locked);
}

// 20 rows with ChunkRows 10 make two rounds, which must succeed or fail together: in a transaction
// of the batch's own, or behind a savepoint if one is already active. A single round needs
// neither.
const BatchCase kBatchCases[] = {
    {"AutoSingle", false, 0, 0, {}},
    {"AutoChunked", false, 10, 0, {"begin", "commit"}},
    {"AutoChunkedFailsInSecond", false, 10, 2, {"begin", "rollback"}},
    {"ManualSingle", true, 0, 0, {}},
    {"ManualChunked", true, 10, 0, {"savepoint"}},
    {"ManualChunkedFailsInSecond", true, 10, 2, {"savepoint", "rollback to"}},
};
INSTANTIATE_TEST_SUITE_P(Modes, ExecuteBatch, testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRCommand, BatchRefusesWrongStatementsAndCounts) {
    FakeConnection connection;
    FakeCommand command;
    command.SetConnection(&connection);
    command.SetSQL("SELECT * FROM t WHERE a = :a");
    EXPECT_THROW(command.ExecuteBatch(2, 0), Exception);
    command.SetSQL("INSERT INTO t VALUES (:a)");
    command.Params().GetItem(0)->SetArraySize(7);
    try {
        // 5 and 3 each fit an array of 7, but their sum of 8 does not.
        command.ExecuteBatch(5, 3);
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid batch parameters count");
    }
}

TEST(CRParamDesc, ValuesArraysAndLookup) {
    TParamDesc param;
    EXPECT_TRUE(param.GetNull());
    param.SetValue(TVariant(int32_t{5}));
    EXPECT_FALSE(param.GetNull());
    param.SetValue(TVariant::Null());
    EXPECT_TRUE(param.GetNull());
    EXPECT_NO_THROW(param.GetItemValue(0));
    param.SetArraySize(3);
    param.SetItemValue(2, TVariant("x"));
    EXPECT_EQ(param.GetItemValue(2).AsString(), "x");
    EXPECT_THROW(param.GetItemValue(3), EArgumentOutOfRangeException);
    // Changing the data type empties the items, including the "x" stored at index 2.
    param.SetDataType(TDataType::dtInt32);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(param.GetItemValue(i).IsEmpty());
    }
    TParamDescs list;
    list.Add(std::make_unique<TParamDesc>())->SetName("Alpha");
    EXPECT_EQ(list.FindParamIndex("ALPHA"), 0);
    EXPECT_EQ(list.FindParam("beta"), nullptr);
}

TEST(CRTransaction, ConnectionsPropertiesAndSavepoints) {
    FakeTransaction transaction(nullptr);
    FakeConnection* none = nullptr;
    int dummy = 0;
    // The pointer serves only as an identity for the list, so nothing in this test may call
    // through it.
    auto* connection = reinterpret_cast<TCRConnection*>(&dummy);
    EXPECT_TRUE(transaction.AddConnection(connection));
    EXPECT_FALSE(transaction.AddConnection(connection));
    EXPECT_EQ(transaction.Connections().Count(), 1u);
    EXPECT_FALSE(transaction.RemoveConnection(none));
    transaction.SetProp(propIsolationLevel, int64_t{3});
    TVariant value;
    transaction.GetProp(propIsolationLevel, value);
    EXPECT_EQ(value.AsInt64(), 3);
    TCRTransaction base;
    try {
        // The base class has no savepoints of its own and raises instead of ignoring the call.
        base.Savepoint("s");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Operation is not supported by the database");
    }
}

}  // namespace
}  // namespace halvik::test
