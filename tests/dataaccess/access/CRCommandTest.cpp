// The command: marker parsing, statement kinds, properties and array execution.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/Blob.h"
#include "tests/dataaccess/access/DacTestSupport.h"

namespace halvik::test {
namespace {

// Exercises commands, parameter descriptors, parameter encryption and transactions on fake
// objects, without a database. Tables of cases drive two suites: one compares rewritten SQL and
// collected parameters, the other compares the transaction calls logged during a batch. The
// encryption tests plug a recording function into a descriptor and then look at both sides, namely
// what the function received and what the descriptor stored. In these tests the data type and the
// method are set before the value or blob, because encryption takes place while that is being
// assigned.
struct MarkerCase {
    const char* Name;
    const char* Text;
    const char* Final;
    std::vector<std::string> Params;
};

// Generated names use the index over all markers, so "a = :a AND b = ?" yields "a" and "p1", not
// "p0". A quoted name loses its quotes, ':@x' keeps the at sign, and ':x' or '?' inside a literal
// or comment is plain text.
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

// Compares three views of one parse: the final text, the parameter list and the marker records,
// which must agree index by index.
TEST_P(MarkerParsing, RewritesTextAndCollectsParameters) {
    const auto& c = GetParam();
    FakeCommand command;
    command.SetSQL(c.Text);
    EXPECT_EQ(command.FinalSQL(), c.Final);
    // These two are ASSERT checks because the loop reads both lists by the expected count.
    ASSERT_EQ(command.Params().Count(), c.Params.size());
    ASSERT_EQ(command.ParamsInfo().size(), c.Params.size());
    for (size_t i = 0; i < c.Params.size(); ++i) {
        EXPECT_EQ(command.Params().GetItem(i)->GetName(), c.Params[i]);
        const TDAParamInfo& info = command.ParamsInfo()[i];
        // Positions are 1-based, hence the subtraction, and the end is exclusive. For "SELECT ?
        // FROM t" the marker has index 7, so StartPosition is 8 and EndPosition 9.
        EXPECT_EQ(command.FinalSQL()[static_cast<size_t>(info.StartPosition - 1)], '?');
        EXPECT_EQ(info.EndPosition, info.StartPosition + 1);
        // The marker record must point at the very descriptor in the list, not at an equal copy,
        // so that a value set there reaches the marker.
        EXPECT_EQ(info.ParamRef, command.Params().GetItem(i));
    }
}
INSTANTIATE_TEST_SUITE_P(Texts, MarkerParsing, testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRCommand, WithoutRebuildParametersBindByPosition) {
    FakeCommand command;
    command.SetSQL("SELECT :a, :b");
    TParamDesc* first = command.Params().GetItem(0);
    // From here a new text leaves the descriptors alone. The markers x, y and z meet the old a and
    // b by position: x refers to the first, y to the second, and z has nothing to refer to.
    command.SetProp(propRebuildParams, false);
    command.SetSQL("SELECT :x, :y, :z");
    // Two descriptors but three marker records: the text is still parsed, only the parameter list
    // is not rebuilt.
    ASSERT_EQ(command.Params().Count(), 2u);
    ASSERT_EQ(command.ParamsInfo().size(), 3u);
    EXPECT_EQ(command.ParamsInfo()[0].ParamRef, first);
    EXPECT_EQ(command.ParamsInfo()[2].ParamRef, nullptr);
    // Switching it back on parses the text again.
    command.SetProp(propRebuildParams, true);
    EXPECT_EQ(command.Params().Count(), 3u);
    // The name z comes from the text set earlier, which shows that no further SetSQL is needed.
    EXPECT_EQ(command.Params().GetItem(2)->GetName(), "z");
}

struct KindCase {
    const char* Text;
    TParsedSQLType Kind;
};
TEST(CRCommand, StatementKinds) {
    // The order of the tokens matters little for INTO, but a missing FROM turns a SELECT into
    // qtSelectProc. Statements outside the known kinds, such as CREATE, give qtUnknown, which
    // differs from the qtUnparsed of a text not yet looked at.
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
        // A fresh command for each text keeps one classification from influencing the next.
        FakeCommand command;
        EXPECT_EQ(command.DetectSQLType(c.Text), c.Kind) << c.Text;
    }
    FakeCommand command;
    command.SetSQL("UPDATE t SET a = 1");
    // DetectSQLType has not run for this command, so the stored kind is still the initial one
    // while IsDMLStatement answers true.
    EXPECT_EQ(command.ParsedSQLType(), TParsedSQLType::qtUnparsed);
    EXPECT_TRUE(command.IsDMLStatement());
}

TEST(CRCommand, PropertiesAndUnknownIds) {
    FakeCommand command;
    TVariant value;
    // On a new command this option already reads as true, so true is its default.
    EXPECT_TRUE(command.GetProp(propSqlOption29, value));
    EXPECT_TRUE(value.AsBoolean());
    // A true result means that the id is known, not that the value is kept: the read below gives
    // 0.
    EXPECT_TRUE(command.SetProp(propQueryTimeout, 30));
    command.GetProp(propQueryTimeout, value);
    EXPECT_EQ(value.AsInt32(), 0);
    try {
        // An id the command does not know must raise an assertion whose text starts with that id,
        // rather than return false.
        command.SetProp(6, true);
        FAIL() << "id 6 was accepted";
    } catch (const EAssertionFailed& e) {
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

// Covers both owners of a transaction. If none is active, the batch has to finish whatever it
// began; if one is active, it must still be active afterwards, even when a chunk fails.
TEST_P(ExecuteBatch, EndsEveryTransactionItStarts) {
    const auto& c = GetParam();
    FakeConnection connection;
    FakeCommand command;
    command.SetConnection(&connection);
    command.SetSQL("INSERT INTO t VALUES (:a)");
    // The array size has to cover the 20 rows requested from ExecuteBatch below.
    command.Params().GetItem(0)->SetArraySize(20);
    TCRTransaction* transaction = connection.GetInternalTransaction();
    if (c.Manual) {
        transaction->StartTransaction();
        // Without this the log would also hold the entries of the StartTransaction call above.
        connection.Log.clear();
    }
    command.ChunkRows = c.ChunkRows;
    command.FailChunk = c.FailChunk;
    // The batch command is created on first use; its chunk settings follow ours.
    std::vector<bool> outcomes;
    command.AfterExecute = [&](bool success) { outcomes.push_back(success); };
    if (c.FailChunk > 0) {
        // The error of the failing chunk must reach the caller after the batch has undone its
        // work.
        EXPECT_THROW(command.ExecuteBatch(20, 0), ECRError);
    } else {
        command.ExecuteBatch(20, 0);
    }
    std::vector<std::string> events;
    for (const auto& e : connection.Log) {
        // Reduces "savepoint " or "rollback to " plus a name to the bare action, so that the
        // comparison does not depend on generated names.
        events.push_back(e.rfind("savepoint ", 0) == 0 ? "savepoint" : e.rfind("rollback to ", 0) == 0 ? "rollback to"
                                                                                                         : e);
    }
    EXPECT_EQ(events, c.Events);
    // Active afterwards exactly if it was active before: false for the automatic cases, true for
    // the manual ones.
    EXPECT_EQ(transaction->GetInTransaction(), c.Manual);
    ASSERT_EQ(outcomes.size(), 1u);
    // The callback gets true without a failing chunk and false with one.
    EXPECT_EQ(outcomes[0], c.FailChunk == 0);
    // The lock of the transaction is free again for another thread.
    bool locked = false;
    std::thread other([&] {
        // The thread that takes the lock also releases it, so the transaction can be destroyed
        // unlocked.
        locked = transaction->TryEnterLock();
        if (locked) {
            transaction->LeaveLock();
        }
    });
    other.join();
    EXPECT_TRUE(locked);
}

// In "AutoChunkedFailsInSecond" the first 10 rows have gone through when chunk 2 fails, so "begin"
// is followed by "rollback". The manual counterpart goes back to its savepoint and leaves the
// outer transaction open. On success the savepoint gets no further log entry.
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
    // A SELECT is refused even though it has a parameter, since array execution is meant for
    // statements that change data.
    EXPECT_THROW(command.ExecuteBatch(2, 0), Exception);
    command.SetSQL("INSERT INTO t VALUES (:a)");
    command.Params().GetItem(0)->SetArraySize(7);
    try {
        // The array holds 7 items; 5 and 3 fit one by one, but together they ask for 8.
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
    // Without an array, index 0 is still a valid item to read.
    EXPECT_NO_THROW(param.GetItemValue(0));
    param.SetArraySize(3);
    param.SetItemValue(2, TVariant("x"));
    EXPECT_EQ(param.GetItemValue(2).AsString(), "x");
    // Size 3 allows the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_THROW(param.GetItemValue(3), EArgumentOutOfRangeException);
    param.SetDataType(TDataType::dtInt32);
    for (int32_t i = 0; i < 3; ++i) {
        // Setting the data type discards the earlier items, so even index 2, which held "x", reads
        // as empty.
        EXPECT_TRUE(param.GetItemValue(i).IsEmpty());
    }
    // Arrays of two values and of one, after a single value was set: each item reads its own.
    param.SetValue(TVariant(int32_t{9}));
    // The second round shrinks the array from two items to one. That single item must read 6, not
    // the 4 left from the first round or the 9 set before the loop.
    for (const std::vector<int32_t>& values : {std::vector<int32_t>{4, 5}, std::vector<int32_t>{6}}) {
        param.SetArrayValue(std::vector<TVariant>(values.begin(), values.end()));
        EXPECT_EQ(param.GetArraySize(), static_cast<int32_t>(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(param.GetItemValue(static_cast<int32_t>(i)).AsInt32(), values[i]);
            EXPECT_FALSE(param.GetItemNull(static_cast<int32_t>(i)));
        }
    }
    TParamDescs list;
    // The list takes ownership of the descriptor and hands back a pointer for naming it. Lookup
    // ignores letter case.
    list.Add(std::make_unique<TParamDesc>())->SetName("Alpha");
    EXPECT_EQ(list.FindParamIndex("ALPHA"), 0);
    EXPECT_EQ(list.FindParam("beta"), nullptr);
}

// An encryption method that records what it is given and answers the bytes reversed (or
// declines with length 0).
struct RecordingEncryptor {
    std::vector<int32_t> Kinds;
    std::vector<std::string> Plain;
    bool Decline = false;
    // The returned function captures this, so the encryptor must stay in place and outlive its use
    // by a descriptor. The tests declare it before the descriptor for that reason.
    TParamEncryptMethod Method() {
        // length works both ways: it comes in as the number of source bytes and goes out as the
        // number of encrypted bytes.
        return [this](TVariant& dest, const void* source, int32_t kind, int32_t& length) {
            Kinds.push_back(kind);
            const auto* bytes = static_cast<const uint8_t*>(source);
            // Recorded before the decision to decline, so a declined call is visible to a test as
            // well.
            Plain.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
            if (Decline) {
                length = 0;
                return;
            }
            std::vector<uint8_t> out(bytes, bytes + length);
            std::reverse(out.begin(), out.end());
            // The extra byte makes the result longer than its source, so a caller that kept the
            // old length would show up: "abcd" with length 4 becomes "dcba!" with length 5.
            out.push_back('!');
            dest = TVariant(out);
            length = static_cast<int32_t>(out.size());
        };
    }
};

TEST(CRParamDesc, ValuesAreEncryptedByKind) {
    struct Case {
        TDataType Type;
        int32_t Kind;
    };
    // The kind passed to the method follows the data type. A memo given as a plain value is
    // reported as 27, whereas the blob test below expects 32 for the same type.
    for (const Case& c : {Case{TDataType::dtString, 1}, Case{TDataType::dtWideString, 3},
                          Case{TDataType::dtVarBytes, 27}, Case{TDataType::dtMemo, 27}}) {
        RecordingEncryptor encryptor;
        TParamDesc param;
        param.SetDataType(c.Type);
        param.SetEncryptMethod(encryptor.Method());
        param.SetValue(TVariant("ab"));
        // Exactly one call right after SetValue shows that encryption happens on assignment, not
        // when the value is read.
        ASSERT_EQ(encryptor.Kinds.size(), 1u);
        EXPECT_EQ(encryptor.Kinds[0], c.Kind);
        EXPECT_FALSE(param.GetNull());
        // Text goes in, but the stored value is a byte vector, whatever the declared type.
        EXPECT_NE(param.GetValue().Get<std::vector<uint8_t>>(), nullptr);
        param.SetValue(TVariant::Null());  // a null value is stored as it is
        EXPECT_EQ(encryptor.Kinds.size(), 1u);
        EXPECT_TRUE(param.GetNull());
    }
    RecordingEncryptor encryptor;
    TParamDesc param;
    param.SetDataType(TDataType::dtInt32);
    param.SetEncryptMethod(encryptor.Method());
    try {
        // Integers have no kind, so the assignment is refused; the message ends with the number of
        // the data type.
        param.SetValue(TVariant(int32_t{1}));
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Data type can't be encrypted: 9");
    }
}

TEST(CRParamDesc, BlobsAreEncryptedIntoACopy) {
    struct Case {
        TDataType Type;
        bool Unicode;
        int32_t Kind;
    };
    // Memo types get their own kinds here, and the wide one is paired with a Unicode blob so that
    // the flag can be checked on the copy.
    for (const Case& c : {Case{TDataType::dtBlob, false, 27}, Case{TDataType::dtMemo, false, 32},
                          Case{TDataType::dtWideMemo, true, 33}}) {
        RecordingEncryptor encryptor;
        TParamDesc param;
        param.SetDataType(c.Type);
        param.SetEncryptMethod(encryptor.Method());
        auto blob = MakeShared<TBlob>(c.Unicode);
        blob->SetAsBytes(std::vector<uint8_t>{'a', 'b', 'c', 'd'});
        // Encryption reads the blob at this moment, so its content has to be complete before the
        // call.
        param.SetObject(blob.Get());
        ASSERT_EQ(encryptor.Kinds.size(), 1u);
        EXPECT_EQ(encryptor.Kinds[0], c.Kind);
        EXPECT_EQ(encryptor.Plain[0], "abcd");
        // The parameter holds the encrypted copy; the caller's blob keeps its content.
        ASSERT_NE(param.GetObject(), blob.Get());
        ASSERT_EQ(param.GetObject(), param.EncryptedBlob());
        EXPECT_EQ(param.Blob(), param.EncryptedBlob());
        EXPECT_EQ(param.Blob()->GetAsBytes(), (std::vector<uint8_t>{'d', 'c', 'b', 'a', '!'}));
        EXPECT_EQ(param.Blob()->IsUnicode(), c.Unicode);
        EXPECT_EQ(blob->GetAsBytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
        EXPECT_EQ(blob->RefCount(), 1);  // the parameter holds no reference to it
        // A second blob releases the first copy.
        RefPtr<TBlob> firstCopy(param.EncryptedBlob());
        // firstCopy holds its own reference, which keeps the old copy alive through the
        // replacement. That also stops the new copy from reusing its address, so the pointer
        // comparison below means something.
        param.SetObject(blob.Get());
        EXPECT_NE(param.EncryptedBlob(), firstCopy.Get());
        // Only the reference held by the test is left, so the descriptor has let go of the old
        // copy.
        EXPECT_EQ(firstCopy->RefCount(), 1);
    }
    // A method that declines leaves the plain content in the copy.
    RecordingEncryptor declining;
    // The method will now answer with length 0, which is not taken as an empty result.
    declining.Decline = true;
    TParamDesc param;
    param.SetDataType(TDataType::dtBlob);
    param.SetEncryptMethod(declining.Method());
    auto blob = MakeShared<TBlob>(false);
    blob->SetAsString("plain");
    param.SetObject(blob.Get());
    ASSERT_NE(param.Blob(), nullptr);
    EXPECT_EQ(param.Blob()->GetAsString(), "plain");
    // Other types cannot be encrypted.
    TParamDesc text;
    text.SetDataType(TDataType::dtString);
    text.SetEncryptMethod(declining.Method());
    try {
        // A blob assigned to a string parameter is refused because of the parameter's type, even
        // with a method set.
        text.SetObject(blob.Get());
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Data type can't be encrypted: 1");
    }
}

TEST(CRTransaction, ConnectionsPropertiesAndSavepoints) {
    FakeTransaction transaction(nullptr);
    FakeConnection* none = nullptr;
    int dummy = 0;
    // Only the address matters to the list. It must not be dereferenced, because no connection
    // lives there.
    auto* connection = reinterpret_cast<TCRConnection*>(&dummy);
    EXPECT_TRUE(transaction.AddConnection(connection));
    // Adding the same connection again returns false and leaves the count at 1.
    EXPECT_FALSE(transaction.AddConnection(connection));
    EXPECT_EQ(transaction.Connections().Count(), 1u);
    EXPECT_FALSE(transaction.RemoveConnection(none));
    transaction.SetProp(propIsolationLevel, int64_t{3});
    TVariant value;
    transaction.GetProp(propIsolationLevel, value);
    EXPECT_EQ(value.AsInt64(), 3);
    TCRTransaction base;
    try {
        // Savepoints exist only where a derived transaction provides them; the base raises this
        // error.
        base.Savepoint("s");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Operation is not supported by the database");
    }
}

}  // namespace
}  // namespace halvik::test
