// The core SQL generator: the INSERT, UPDATE, DELETE and refresh of a row, the condition part, parameter naming and
// positions, the record count and the errors, over a record set set up by the test.

#include <gtest/gtest.h>

#include "dataaccess/access/DASQLGenerator.h"
#include "tests/dataaccess/access/GeneratorTestSupport.h"

namespace halvik::test {
namespace {

using Fixture = GeneratorFixture<TDASQLGenerator>;
using Markers = std::vector<std::string>;

// t (alias a) and u (alias b): k, "my col", v, a read-only ro and an identity id of t; w of u.
std::vector<GenColumn> TwoTableColumns() {
    return {{"k"},
            {"my col", TDataType::dtString, 20},
            {"v"},
            {"ro", TDataType::dtInt32, 0, 0, true},
            {"id", TDataType::dtInt32, 0, 0, false, true},
            {"w", TDataType::dtInt32, 0, 1}};
}

void IdentityIsData(GeneratorRecordSet& rs) {
    rs.IdentityData = true;
}

// A dialect whose parameter names cannot be quoted (as ASE's).
class NoQuotedParamsInfo : public TSQLInfo {
public:
    bool ParamQuoteAllowed() const override { return false; }
};

TEST(DASQLGenerator, InsertListsEveryDataFieldButANullIdentity) {
    Fixture f(TwoTableColumns(), {{"t", "a"}, {"u", "b"}}, IdentityIsData);
    f.SetRow("k", 1);
    TDAParamsInfo params;
    std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    EXPECT_EQ(sql, "INSERT INTO t\n  (k, \"my col\", v)\nVALUES\n  (?, ?, ?)");
    EXPECT_EQ(f.Markers(sql, params), (Markers{"?=k/new k", "?=my col/new \"my col\"", "?=v/new v"}));

    // Named: the prefix and the names, quoted where the dialect allows quoted names.
    f.Generator->UnnamedParams = false;
    sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    EXPECT_EQ(sql, "INSERT INTO t\n  (k, \"my col\", v)\nVALUES\n  (:k, :\"my col\", :v)");
    EXPECT_EQ(f.Markers(sql, params),
              (Markers{":k=k/new k", ":\"my col\"=my col/new \"my col\"", ":v=v/new v"}));

    // An identity with a value is written; an ignored field never.
    f.SetRow("id", 9);
    static_cast<TCRFieldDesc&>(f.Field("v")).FIgnored = true;
    sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    EXPECT_EQ(sql, "INSERT INTO t\n  (k, \"my col\", id)\nVALUES\n  (:k, :\"my col\", :id)");
}

TEST(DASQLGenerator, InsertOfModifiedFieldsOnly) {
    Fixture f(TwoTableColumns(), {{"t", ""}}, [](GeneratorRecordSet& rs) {
        rs.IdentityData = true;
        rs.SetProp(propFieldStateBits, true);
    });
    TDAParamsInfo params;
    // Nothing set: no field at all.
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stInsert, true),
              "INSERT INTO t\n  ()\nVALUES\n  ()");
    EXPECT_TRUE(params.empty());
    // A value, and a NULL put in on purpose (its state bit set), are written.
    f.RecordSet->PutFieldAsVariant(f.Field("v"), f.NewBuf.get(), 5);
    f.RecordSet->PutFieldAsVariant(f.Field("my col"), f.NewBuf.get(), TVariant::Null());
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stInsert, true),
              "INSERT INTO t\n  (\"my col\", v)\nVALUES\n  (?, ?)");
}

TEST(DASQLGenerator, ConditionsOnKeysIdentityOrDataFields) {
    Fixture f(TwoTableColumns(), {{"t", "a"}, {"u", "b"}});
    f.Generator->UnnamedParams = false;
    f.SetRow("k", 1);
    f.SetRow("v", 2);
    TCRRecordSet& rs = *f.RecordSet;
    rs.PrepareUpdateInfo();
    auto field = [&](const char* name) { return static_cast<TCRFieldDesc*>(&f.Field(name)); };

    struct Case {
        const char* Name;
        TFieldDescArray Keys;
        TFieldDescArray Data;
        int32_t Index;
        std::string Expected;
    };
    const Case cases[] = {
        // Old values, "Old_" names; a NULL old value is IS NULL without a parameter.
        {"KeyFields", {field("k"), field("my col")}, {field("v")}, -1, "k = :Old_k AND \"my col\" IS NULL"},
        // A row of an array: "P_<index>_" before the name.
        {"ArrayRow", {field("k")}, {}, 2, "k = :P_2_Old_k"},
        // No keys: the identity field of the updating table.
        {"Identity", {}, {field("k"), field("v")}, -1, "id IS NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TDAParamsInfo params;
        std::string sb;
        f.Generator->GenerateConditions(params, sb, TStatementType::_stLock, c.Keys, c.Data, c.Index);
        EXPECT_EQ(sb, c.Expected);
    }

    // Without an identity field: every data field that is no blob.
    Fixture plain({{"k"}, {"note", TDataType::dtMemo}, {"v"}}, {{"t", ""}});
    plain.Generator->UnnamedParams = false;
    plain.SetRow("k", 1);
    plain.SetRow("v", 2);
    plain.RecordSet->PrepareUpdateInfo();
    TDAParamsInfo params;
    std::string sb;
    const TFieldDescArray data = plain.RecordSet->GetDataFieldDescs(false);
    plain.Generator->GenerateConditions(params, sb, TStatementType::_stLock, {}, data, -1);
    EXPECT_EQ(sb, "k = :Old_k AND v = :Old_v");
    // Nothing to compare.
    sb.clear();
    try {
        plain.Generator->GenerateConditions(params, sb, TStatementType::_stLock, {}, {data[1]}, -1);
        FAIL() << "conditions without a field";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Key fields not found");
    }
}

// k, v (float), note (a blob), ts (a row version) and an identity id; the key comes from the
// identity, else the server's key list (keyList), else the data fields.
struct RowStatementCase {
    const char* Name;
    TStatementType Type;
    bool ModifiedOnly;
    const char* KeyList;
    bool WithIdentity;
    std::string Expected;
    Markers ExpectedMarkers;
    bool OnKey;
};

TEST(DASQLGenerator, UpdateDeleteAndRefreshOfARow) {
    const RowStatementCase cases[] = {
        // Only the fields a value was put into are set; the identity and the row version never.
        {"UpdateByKey", TStatementType::_stUpdate, true, "k", false,
         "UPDATE t\nSET\n  v = :v\nWHERE\n  k = :Old_k", {":v=v/new v", ":Old_k=k/old Old_k"}, true},
        // Every writable field without modifiedFieldsOnly (id is no identity here).
        {"UpdateAll", TStatementType::_stUpdate, false, "k", false,
         "UPDATE t\nSET\n  k = :k, v = :v, note = :note, id = :id\nWHERE\n  k = :Old_k",
         {":k=k/new k", ":v=v/new v", ":note=note/new note", ":id=id/new id", ":Old_k=k/old Old_k"}, true},
        {"UpdateByIdentity", TStatementType::_stUpdate, true, "", true,
         "UPDATE t\nSET\n  v = :v\nWHERE\n  id = :Old_id", {":v=v/new v", ":Old_id=id/old Old_id"}, true},
        // No key, no identity: every field that compares exactly; no blob, no row version.
        {"UpdateKeyless", TStatementType::_stUpdate, true, "", false,
         "UPDATE t\nSET\n  v = :v\nWHERE\n  k = :Old_k AND v = :Old_v AND id = :Old_id",
         {":v=v/new v", ":Old_k=k/old Old_k", ":Old_v=v/old Old_v", ":Old_id=id/old Old_id"}, false},
        {"DeleteByKey", TStatementType::_stDelete, true, "k", false, "DELETE FROM t\nWHERE\n  k = :Old_k",
         {":Old_k=k/old Old_k"}, true},
        {"DeleteKeyless", TStatementType::_stDelete, true, "", false,
         "DELETE FROM t\nWHERE\n  k = :Old_k AND v = :Old_v AND id = :Old_id",
         {":Old_k=k/old Old_k", ":Old_v=v/old Old_v", ":Old_id=id/old Old_id"}, false},
        // The refresh reads every field by the key's new value, each as its field index.
        {"Refresh", TStatementType::_stRefresh, true, "k", false,
         "SELECT k AS _0, v AS _1, note AS _2, ts AS _3, id AS _4 FROM t\nWHERE\n  k = :k", {":k=k/new k"},
         true},
    };
    for (const RowStatementCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string keyList = c.KeyList;
        Fixture f({{"k"},
                   {"v", TDataType::dtFloat},
                   {"note", TDataType::dtMemo},
                   {"ts", TDataType::dtBytes, 8},
                   {"id", TDataType::dtInt32, 0, 0, false, c.WithIdentity}},
                  {{"t", ""}}, [&](GeneratorRecordSet& rs) {
                      rs.IdentityData = true;
                      rs.SetProp(propFieldStateBits, true);
                      rs.OnGetKeyList = [keyList](const TCRTableInfo&, std::string_view) { return keyList; };
                  });
        static_cast<TCRFieldDesc&>(f.Field("ts")).FRowVersion = true;
        f.Generator->UnnamedParams = false;
        f.SetRow("k", 1);
        f.SetRow("v", 0.1);
        f.SetRow("id", 7);
        for (const char* name : {"k", "v", "id"}) {
            f.RecordSet->SetChanged(f.Field(name), f.NewBuf.get(), false);
        }
        f.RecordSet->PutFieldAsVariant(f.Field("v"), f.NewBuf.get(), 2.5);
        TDAParamsInfo params;
        const std::string sql = f.Generator->GenerateSQL(params, c.Type, c.ModifiedOnly);
        EXPECT_EQ(sql, c.Expected);
        EXPECT_EQ(f.Markers(sql, params), c.ExpectedMarkers);
        EXPECT_EQ(f.Generator->ConditionsOnKey(), c.OnKey);
    }
}

TEST(DASQLGenerator, UpdateWithNothingToSetAndRefreshAliases) {
    Fixture f({{"k"}, {"v"}}, {{"t", ""}}, [](GeneratorRecordSet& rs) { rs.SetProp(propFieldStateBits, true); });
    f.SetRow("k", 1);
    f.RecordSet->SetChanged(f.Field("k"), f.NewBuf.get(), false);
    TDAParamsInfo params;
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stUpdate, true), "");
    EXPECT_TRUE(params.empty());
    // A NULL put in on purpose is written.
    f.RecordSet->PutFieldAsVariant(f.Field("v"), f.NewBuf.get(), TVariant::Null());
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stUpdate, true),
              "UPDATE t\nSET\n  v = ?\nWHERE\n  k = ? AND v IS NULL");

    EXPECT_EQ(TDASQLGenerator::GetRefreshAlias(3), "_3");
    for (const auto& [text, index] : std::vector<std::pair<const char*, int32_t>>{
             {"_3", 3}, {"_12", 12}, {"_", -1}, {"_x", -1}, {"3", -1}, {"_3a", -1}, {"", -1}}) {
        EXPECT_EQ(TDASQLGenerator::DecodeParamIndex(text), index) << text;
    }
}

TEST(DASQLGenerator, ParameterNamesTheDialectCannotQuote) {
    Fixture f({{"ORDER DATE"}, {"a\"b"}, {"plain_1"}}, {{"t", ""}}, [](GeneratorRecordSet& rs) {
        rs.Dialect().MakeInfo = [] { return std::make_unique<NoQuotedParamsInfo>(); };
    });
    f.Generator->UnnamedParams = false;
    TDAParamsInfo params;
    const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    // Blanks become '_'; a name that would still need quotes is replaced by the field number.
    EXPECT_EQ(
        sql, "INSERT INTO t\n  (\"ORDER DATE\", \"a\"\"b\", plain_1)\nVALUES\n  (:ORDER_DATE, :2, :plain_1)");
    EXPECT_EQ(f.Markers(sql, params), (Markers{":ORDER_DATE=ORDER DATE/new ORDER_DATE", ":2=a\"b/new 2",
                                               ":plain_1=plain_1/new plain_1"}));
}

TEST(DASQLGenerator, QuotedNamesWhenTheCommandAsksForThem) {
    Fixture f({{"k"}, {"v"}}, {{"sch.t", ""}});
    f.RecordSet->GetCommand().SetProp(propQuoteNames, true);
    TDAParamsInfo params;
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stInsert, false),
              "INSERT INTO \"sch\".\"t\"\n  (\"k\", \"v\")\nVALUES\n  (?, ?)");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].ParamName, "\"k\"");
}

TEST(DASQLGenerator, RecordCountAndErrors) {
    Fixture f({{"k"}, {"v"}}, {{"t", ""}});
    f.Service->BaseSQL = "SELECT k FROM t";
    f.Service->SQL = "SELECT k FROM t WHERE k > 1";
    EXPECT_EQ(f.Generator->GenerateRecCountSQL(true), "SELECT COUNT(*) FROM (SELECT k FROM t)");
    EXPECT_EQ(f.Generator->GenerateRecCountSQL(false), "SELECT COUNT(*) FROM (SELECT k FROM t WHERE k > 1)");
    TDAParamsInfo params;
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stRecCount, false),
              "SELECT COUNT(*) FROM (SELECT k FROM t)");
    // The core writes no lock statement.
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stLock, false), "");

    const auto expectError = [&](const char* text, const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectError("Bad statement type",
                [&] { f.Generator->GenerateSQL(params, TStatementType::_stBatchUpdate, false); });
    expectError("Bad statement type", [&] { f.Generator->GenerateSQL(params, TStatementType::_stQuery, false); });
    f.Service->BaseSQL.clear();
    expectError("No SQL statement provided", [&] { f.Generator->GenerateRecCountSQL(true); });
    // The updating table has no name.
    Fixture nameless({{"k"}}, {{"", ""}});
    expectError("TableInfo name must be provided",
                [&] { nameless.Generator->GenerateSQL(params, TStatementType::_stInsert, false); });
    // No updating table: no statement.
    Fixture tableless({{"k"}}, {});
    EXPECT_EQ(tableless.Generator->GenerateSQL(params, TStatementType::_stInsert, false), "");
}

// Refreshes through the record set's own statement (property 81 or 30): its base text with the
// key condition as its WHERE clause, the fields qualified by their tables when the statement
// reads several; the markers keep pointing at their values in the result.
TEST(DASQLGenerator, RefreshThroughTheRecordSetsStatement) {
    struct Case {
        const char* Name;
        int32_t Prop;
        std::vector<std::pair<std::string, std::string>> Tables;
        const char* KeyList;
        const char* BaseSQL;
        std::string Expected;
        Markers ExpectedMarkers;
    };
    const Case cases[] = {
        {"JoinReplacesWhere", propRSOption81, {{"t", "a"}, {"u", "b"}}, "k",
         "SELECT a.k, a.v, b.w FROM t a JOIN u b ON a.k = b.k WHERE a.v > 0 ORDER BY a.v",
         "SELECT a.k, a.v, b.w FROM t a JOIN u b ON a.k = b.k WHERE  \n  a.k = :k ORDER BY a.v", {":k=k/new k"}},
        {"NoWhereYet", propRSOption30, {{"t", ""}}, "k", "SELECT k, v FROM t",
         "SELECT k, v FROM t\nWHERE \n  k = :k ", {":k=k/new k"}},
        // Without a key the condition compares the data fields and is ANDed to the statement's.
        {"KeylessAnds", propRSOption81, {{"t", ""}}, "", "SELECT k, v FROM t WHERE v > 0",
         "SELECT k, v FROM t WHERE (v > 0) AND \n  k = :k AND v = :v ", {":k=k/new k", ":v=v/new v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string keyList = c.KeyList;
        Fixture f({{"k"}, {"v"}, {"w", TDataType::dtInt32, 0, 1}}, c.Tables, [&](GeneratorRecordSet& rs) {
            rs.OnGetKeyList = [keyList](const TCRTableInfo& table, std::string_view) {
                return table.TableName() == "t" ? keyList : std::string();
            };
        });
        f.RecordSet->SetProp(c.Prop, true);
        f.Generator->UnnamedParams = false;
        f.Service->BaseSQL = c.BaseSQL;
        f.SetRow("k", 1);
        f.SetRow("v", 2);
        TDAParamsInfo params;
        const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stRefresh, false);
        EXPECT_EQ(sql, c.Expected);
        EXPECT_EQ(f.Markers(sql, params), c.ExpectedMarkers);
    }
}

TEST(DASQLGenerator, QuickRefreshAndCheckForDeletedRows) {
    Fixture f({{"k"}, {"key2", TDataType::dtInt32, 0, 0, false, false, false, "k2"}, {"v"}}, {{"t", ""}},
              [](GeneratorRecordSet& rs) {
                  rs.OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string("k;k2"); };
              });
    f.Generator->UnnamedParams = false;
    f.Service->SQL = "SELECT k, k2 AS key2, v FROM t WHERE v > 0 ORDER BY v";
    f.SetRow("k", 1);
    TDAParamsInfo params;
    // The statement as it stands, its condition ANDed with the key's old values.
    std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stRefreshQuick, false);
    EXPECT_EQ(sql, "SELECT k, k2 AS key2, v FROM t WHERE (v > 0) AND k = :Old_k AND k2 IS NULL  ORDER BY v");
    EXPECT_EQ(f.Markers(sql, params), (Markers{":Old_k=k/old Old_k"}));
    // In a join the condition names each key with its table (u has a k too).
    Fixture join({{"k"}, {"w", TDataType::dtInt32, 0, 1}}, {{"t", "a"}, {"u", "b"}},
                 [](GeneratorRecordSet& rs) {
                     rs.OnGetKeyList = [](const TCRTableInfo& table, std::string_view) {
                         return table.TableName() == "t" ? std::string("k") : std::string();
                     };
                 });
    join.Generator->UnnamedParams = false;
    join.Service->SQL = "SELECT a.k, b.w FROM t a JOIN u b ON a.k = b.k";
    join.SetRow("k", 1);
    EXPECT_EQ(join.Generator->GenerateSQL(params, TStatementType::_stRefreshQuick, false),
              "SELECT a.k, b.w FROM t a JOIN u b ON a.k = b.k\nWHERE a.k = :Old_k ");
    // The keys of the statement's rows, in key order.
    sql = f.Generator->GenerateSQL(params, TStatementType::_stRefreshCheckDeleted, false);
    EXPECT_EQ(sql, "SELECT k, k2 AS key2 FROM t WHERE v > 0 ORDER BY k, k2");
    EXPECT_TRUE(params.empty());
    // Without a key there is nothing to check by.
    Fixture keyless({{"v"}}, {{"t", ""}});
    keyless.Service->SQL = "SELECT v FROM t";
    try {
        keyless.Generator->GenerateSQL(params, TStatementType::_stRefreshCheckDeleted, false);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Key fields not found");
    }
}

TEST(DASQLGenerator, TableTextsAndTheEmptySelect) {
    Fixture f({{"k"}}, {{"t", ""}});
    TDASQLGenerator& g = *f.Generator;
    EXPECT_EQ(g.GenerateTableSQL("t", ""), "SELECT * FROM t\n");
    EXPECT_EQ(g.GenerateTableSQL("t", "  \t"), "SELECT * FROM t\n");
    EXPECT_EQ(g.GenerateTableSQL("my table", " a, b DESC "), "SELECT * FROM \"my table\"\nORDER BY a, b DESC\n");
    EXPECT_EQ(TDASQLGenerator::GenerateSelectValues("1, 'x'"), "SELECT 1, 'x'");
    EXPECT_EQ(g.GenerateEmptyTableSQL("sch.t"), "DELETE FROM sch.t");
    EXPECT_EQ(g.GenerateEmptyTableSQL("my table"), "DELETE FROM \"my table\"");
    // The record set's statement (SELECT * FROM t) without rows.
    EXPECT_EQ(g.GenerateEmptySelectSQL(), "SELECT * FROM t\nWHERE 1=0 ");
    f.RecordSet->SetSQL("SELECT k FROM t WHERE k > 1 ORDER BY k");
    EXPECT_EQ(g.GenerateEmptySelectSQL(), "SELECT k FROM t WHERE (k > 1) AND 1=0  ORDER BY k");
}

// A copy attached to the same record set writes the same statements from its own service and
// builders; the original is not disturbed by it.
TEST(DASQLGenerator, CloneWritesTheSameStatements) {
    Fixture f(TwoTableColumns(), {{"t", "a"}, {"u", "b"}}, IdentityIsData);
    f.SetRow("k", 1);
    f.SetRow("id", 3);
    TDAParamsInfo params;
    const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stDelete, false);
    ASSERT_EQ(sql, "DELETE FROM t\nWHERE\n  id = ?");
    ASSERT_EQ(params.size(), 1u);
    std::unique_ptr<TDASQLGenerator> copy = f.Generator->Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->RecordSet(), f.RecordSet.get());
    EXPECT_NE(&copy->Service(), &f.Generator->Service());
    TDAParamsInfo copyParams;
    EXPECT_EQ(copy->GenerateSQL(copyParams, TStatementType::_stDelete, false), sql);
    EXPECT_EQ(f.Markers(sql, params).size(), copyParams.size());
    copy->GenerateSQL(copyParams, TStatementType::_stInsert, false);
    EXPECT_EQ(f.Generator->BuilderOffset(params.front().Builder) + params.front().StartPosition - 1,
              static_cast<int32_t>(sql.find('?')));
}

TEST(DASQLGenerator, FieldTestsOnRecordBuffers) {
    Fixture f({{"k"}, {"s", TDataType::dtString, 10}, {"note", TDataType::dtMemo}, {"w", TDataType::dtInt32, 0, 1}},
              {{"t", "a"}, {"u", ""}});
    TDASQLGenerator& g = *f.Generator;
    auto field = [&](const char* name) -> TCRFieldDesc& { return static_cast<TCRFieldDesc&>(f.Field(name)); };
    uint8_t* oldBuf = f.OldBuf.get();
    uint8_t* newBuf = f.NewBuf.get();
    EXPECT_TRUE(g.FieldIsNullInBuf(field("k"), oldBuf));
    EXPECT_FALSE(g.FieldValueChangedInBuf(field("k"), oldBuf, newBuf));  // two NULLs
    f.RecordSet->PutFieldAsVariant(f.Field("k"), newBuf, 1);
    EXPECT_FALSE(g.FieldIsNullInBuf(field("k"), newBuf));
    EXPECT_TRUE(g.FieldValueChangedInBuf(field("k"), oldBuf, newBuf));  // NULL against a value
    EXPECT_TRUE(g.FieldValueChanged(field("k")));
    f.SetRow("k", 1);
    EXPECT_FALSE(g.FieldValueChangedInBuf(field("k"), oldBuf, newBuf));
    // Text compares byte for byte: a change of case is a change.
    f.SetRow("s", "abc");
    EXPECT_FALSE(g.FieldValueChangedInBuf(field("s"), oldBuf, newBuf));
    f.RecordSet->PutFieldAsVariant(f.Field("s"), newBuf, "ABC");
    EXPECT_TRUE(g.FieldValueChangedInBuf(field("s"), oldBuf, newBuf));
    // A blob: changed when the service says so.
    EXPECT_FALSE(g.FieldValueChangedInBuf(field("note"), oldBuf, newBuf));
    struct BlobService : TestGeneratorService {
        bool IsBlobChanged(const TFieldDesc&) override { return true; }
    };
    GeneratorFixture<TDASQLGenerator> blobs({{"note", TDataType::dtMemo}}, {{"t", ""}});
    TDASQLGenerator other(std::make_unique<BlobService>());
    other.SetRecordSet(blobs.RecordSet.get());
    EXPECT_TRUE(other.FieldValueChangedInBuf(static_cast<TCRFieldDesc&>(blobs.Field("note")), blobs.OldBuf.get(),
                                             blobs.NewBuf.get()));
    // The table a field is named with: its alias, else its name; none without a table.
    EXPECT_EQ(g.GetFieldTableName(field("k")), "a");
    EXPECT_EQ(g.GetFieldTableName(field("w")), "u");
    field("s").FTableInfo = nullptr;
    EXPECT_EQ(g.GetFieldTableName(field("s")), "");
    EXPECT_EQ(g.QualifiedFieldName(field("k"), true), "a.k");
    EXPECT_EQ(g.QualifiedFieldName(field("s"), true), "s");
}

}  // namespace
}  // namespace halvik::test
