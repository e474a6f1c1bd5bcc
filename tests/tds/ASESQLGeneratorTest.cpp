// The ASE SQL generator without a server: the INSERT, UPDATE, DELETE, refresh and lock statements of a record set's base
// table with "@" parameters and bracketed names (a "]" inside a name doubled), the parameters
// they produce, and the record-count statement.

#include <gtest/gtest.h>

#include "tds/ASEConnection.h"
#include "tds/ASEParser.h"
#include "tds/ASESQLGenerator.h"
#include "tds/TdsConsts.h"
#include "tests/dataaccess/GeneratorTestSupport.h"
#include "tests/tds/AseReplay.h"

namespace halvik {
namespace {

using test::GenColumn;
using test::GeneratorRecordSet;
using Fixture = test::GeneratorFixture<TCustomASESQLGenerator>;
using Markers = std::vector<std::string>;

void AseDialect(GeneratorRecordSet& rs) {
    rs.Dialect().MakeInfo = [] { return std::make_unique<TASESQLInfo>(); };
    rs.Dialect().Parser = &MakeAseParser;
}

// Table "my ]tab's": names with a blank, a quote and "]", a blob, a read-only column.
std::vector<GenColumn> Columns(bool identity = false) {
    std::vector<GenColumn> columns = {{"k"},
                                      {"it's ]col", TDataType::dtString, 20},
                                      {"ORDER DATE"},
                                      {"v"},
                                      {"note", TDataType::dtMemo},
                                      {"ro", TDataType::dtInt32, 0, 0, true}};
    if (identity) {
        columns.push_back({"id", TDataType::dtInt32, 0, 0, false, true});
    }
    return columns;
}

constexpr const char* kInsertAll =
    "INSERT INTO [my ]]tab's]\n  (k, [it's ]]col], [ORDER DATE], v, note)\nVALUES\n  (@k, @2, @ORDER_DATE, "
    "@v, @note)";

TEST(AseSQLGenerator, InsertWithNamedParametersAndEscapedNames) {
    Fixture f(Columns(), {{"my ]tab's", ""}}, AseDialect);
    f.SetRow("k", 1);
    TDAParamsInfo params;
    std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    EXPECT_EQ(sql, kInsertAll);
    // The name with a blank, a quote and "]" has no parameter name ASE takes: its field number.
    EXPECT_EQ(f.Markers(sql, params),
              (Markers{"@k=k/new k", "@2=it's ]col/new 2", "@ORDER_DATE=ORDER DATE/new ORDER_DATE",
                       "@v=v/new v", "@note=note/new note"}));

    // Only the fields given a value.
    sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, true);
    EXPECT_EQ(sql, "INSERT INTO [my ]]tab's]\n  (k)\nVALUES\n  (@k)");
    EXPECT_EQ(f.Markers(sql, params), Markers{"@k=k/new k"});

    // A row whose fields are all NULL and unchanged lists every field.
    f.SetRow("k", TVariant::Null());
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stInsert, true), kInsertAll);
    EXPECT_EQ(params.size(), 5u);

    // Without any data field there is no statement at all.
    Fixture readOnly({{"ro", TDataType::dtInt32, 0, 0, true}}, {{"t", ""}}, AseDialect);
    EXPECT_EQ(readOnly.Generator->GenerateSQL(params, TStatementType::_stInsert, true), "");
    EXPECT_TRUE(params.empty());
}

TEST(AseSQLGenerator, LockStatements) {
    struct Case {
        const char* Name;
        bool Identity;
        const char* KeyFields;
        bool KeyCondition;
        bool QuoteNames;
        std::string Expected;
        Markers Params;
    };
    const Case cases[] = {
        // Every data field but the blob, then the read-only key field; NULL compares IS NULL.
        {"DataFields",
         false,
         "k;ro",
         false,
         false,
         "UPDATE [my ]]tab's]\rSET\r  k = @k\rWHERE\r  k = @Old_k AND [it's ]]col] = @Old_2 AND "
         "[ORDER DATE] = @Old_ORDER_DATE AND v IS NULL AND ro = @Old_ro",
         {"@k=k/new k", "@Old_k=k/old Old_k", "@Old_2=it's ]col/old Old_2",
          "@Old_ORDER_DATE=ORDER DATE/old Old_ORDER_DATE", "@Old_ro=ro/old Old_ro"}},
        // The key fields; the read-only one is compared once.
        {"KeyFields",
         false,
         "k;ro",
         true,
         false,
         "UPDATE [my ]]tab's]\rSET\r  k = @k\rWHERE\r  k = @Old_k AND ro = @Old_ro",
         {"@k=k/new k", "@Old_k=k/old Old_k", "@Old_ro=ro/old Old_ro"}},
        {"QuotedNames",
         false,
         "k;ro",
         true,
         true,
         "UPDATE [my ]]tab's]\rSET\r  [k] = @k\rWHERE\r  [k] = @Old_k AND [ro] = @Old_ro",
         {"@k=k/new k", "@Old_k=k/old Old_k", "@Old_ro=ro/old Old_ro"}},
        // An identity field of the table identifies the row by itself.
        {"Identity",
         true,
         "",
         false,
         false,
         "UPDATE [my ]]tab's]\rSET\r  k = @k\rWHERE\r  id = @Old_id",
         {"@k=k/new k", "@Old_id=id/old Old_id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fixture f(Columns(c.Identity), {{"my ]tab's", ""}}, AseDialect);
        f.RecordSet->SetProp(propKeyFields, TVariant(c.KeyFields));
        f.RecordSet->GetCommand().SetProp(propQuoteNames, c.QuoteNames);
        f.Generator->KeyCondition = c.KeyCondition;
        f.SetRow("k", 1);
        f.SetRow("it's ]col", "x");
        f.SetRow("ORDER DATE", 3);
        f.SetRow("ro", 7);
        if (c.Identity) {
            f.SetRow("id", 40);
        }
        TDAParamsInfo params;
        const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stLock, false);
        EXPECT_EQ(sql, c.Expected);
        EXPECT_EQ(f.Markers(sql, params), c.Params);
    }

    // One data field: no lock statement.
    Fixture single({{"k"}, {"ro", TDataType::dtInt32, 0, 0, true}}, {{"t", ""}}, AseDialect);
    single.SetRow("k", 1);
    TDAParamsInfo params;
    EXPECT_EQ(single.Generator->GenerateSQL(params, TStatementType::_stLock, false), "");
    EXPECT_TRUE(params.empty());
}

// UPDATE sets the fields given a value, DELETE and the refresh find the row by its key; names
// bracketed with "]" doubled.
TEST(AseSQLGenerator, UpdateDeleteAndRefreshStatements) {
    struct Case {
        const char* Name;
        TStatementType Type;
        const char* KeyFields;
        std::string Expected;
        Markers Params;
    };
    const Case cases[] = {
        {"Update", TStatementType::_stUpdate, "k",
         "UPDATE [my ]]tab's]\nSET\n  [it's ]]col] = @2, v = @v\nWHERE\n  k = @Old_k",
         {"@2=it's ]col/new 2", "@v=v/new v", "@Old_k=k/old Old_k"}},
        // Keyless: every field but the blob, a NULL old value as IS NULL.
        {"UpdateKeyless", TStatementType::_stUpdate, "",
         "UPDATE [my ]]tab's]\nSET\n  [it's ]]col] = @2, v = @v\nWHERE\n  k = @Old_k AND [it's ]]col] = "
         "@Old_2 AND [ORDER DATE] IS NULL AND v IS NULL",
         {"@2=it's ]col/new 2", "@v=v/new v", "@Old_k=k/old Old_k", "@Old_2=it's ]col/old Old_2"}},
        {"Delete", TStatementType::_stDelete, "k;ORDER DATE",
         "DELETE FROM [my ]]tab's]\nWHERE\n  k = @Old_k AND [ORDER DATE] IS NULL", {"@Old_k=k/old Old_k"}},
        {"Refresh", TStatementType::_stRefresh, "k",
         "SELECT k AS _0, [it's ]]col] AS _1, [ORDER DATE] AS _2, v AS _3, note AS _4 FROM [my ]]tab's]\n"
         "WHERE\n  k = @k",
         {"@k=k/new k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fixture f(Columns(), {{"my ]tab's", ""}}, [](GeneratorRecordSet& rs) {
            AseDialect(rs);
            rs.SetProp(propFieldStateBits, true);
        });
        f.RecordSet->SetProp(propKeyFields, TVariant(c.KeyFields));
        f.SetRow("k", 1);
        f.SetRow("it's ]col", "x");
        f.RecordSet->SetChanged(f.Field("k"), f.NewBuf.get(), false);
        f.RecordSet->SetChanged(f.Field("it's ]col"), f.NewBuf.get(), false);
        f.RecordSet->PutFieldAsVariant(f.Field("it's ]col"), f.NewBuf.get(), "y");
        f.RecordSet->PutFieldAsVariant(f.Field("v"), f.NewBuf.get(), 5);
        TDAParamsInfo params;
        const std::string sql = f.Generator->GenerateSQL(params, c.Type, true);
        EXPECT_EQ(sql, c.Expected);
        EXPECT_EQ(f.Markers(sql, params), c.Params);
        EXPECT_EQ(f.Generator->ConditionsOnKey(), c.KeyFields[0] != '\0');
    }
}

// The ASE record set counts its identity column among the data fields: the INSERT lists it when
// the row gives it a value (a NULL one is left to the server), and with one other data field
// there is a lock statement, which sets that other field (the server refuses to update an
// identity column) and finds the row by the identity.
TEST(AseSQLGenerator, TheIdentityColumnOfAnAseRecordSetIsADataField) {
    // "select id, k from t" as the server describes it: id int identity, k int, both of t.
    std::vector<uint8_t> tokens =
        test::RowFormatToken({{"id", 0x50, 7, tdstype::Int4Type, {}}, {"k", 0x10, 7, tdstype::Int4Type, {}}});
    const std::vector<uint8_t> tabName = {0xA4, 2, 0, 1, 't'};
    const std::vector<uint8_t> colInfo = {0xA5, 6, 0, 1, 1, 0, 2, 1, 0};
    tokens.insert(tokens.end(), tabName.begin(), tabName.end());
    tokens.insert(tokens.end(), colInfo.begin(), colInfo.end());
    test::AddDone(tokens, 0x10, 0);
    test::TReplay replay(tokens, 512);
    test::TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay);
    replay.Start(recordSet.Command().Context());
    recordSet.SetSQL("select id, k from t");
    recordSet.Open();
    ASSERT_EQ(recordSet.FieldDescs().Count(), 2u);

    TRecBuf oldBuf = recordSet.AllocRecBuf();
    TRecBuf newBuf = recordSet.AllocRecBuf();
    recordSet.InitRecord(oldBuf.get());
    recordSet.InitRecord(newBuf.get());
    auto owned = std::make_unique<test::TestGeneratorService>();
    owned->OldBuf = oldBuf.get();
    owned->NewBuf = newBuf.get();
    TCustomASESQLGenerator generator(std::move(owned));
    generator.SetRecordSet(&recordSet);
    const auto setRow = [&](const char* name, const TVariant& value) {
        recordSet.PutFieldAsVariant(*recordSet.FieldByName(name), oldBuf.get(), value);
        recordSet.PutFieldAsVariant(*recordSet.FieldByName(name), newBuf.get(), value);
    };
    setRow("k", 1);

    TDAParamsInfo params;
    EXPECT_EQ(generator.GenerateSQL(params, TStatementType::_stInsert, false),
              "INSERT INTO t\n  (k)\nVALUES\n  (@k)");
    setRow("id", 40);
    EXPECT_EQ(generator.GenerateSQL(params, TStatementType::_stInsert, false),
              "INSERT INTO t\n  (id, k)\nVALUES\n  (@id, @k)");
    EXPECT_EQ(params.size(), 2u);
    EXPECT_EQ(generator.GenerateSQL(params, TStatementType::_stLock, false),
              "UPDATE t\rSET\r  k = @k\rWHERE\r  id = @Old_id");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].Field, recordSet.FieldByName("k"));
    EXPECT_EQ(params[1].Field, recordSet.FieldByName("id"));
    EXPECT_EQ(params[1].Old, 1);
    recordSet.Close();
}

TEST(AseSQLGenerator, ParameterStyle) {
    TCustomASESQLGenerator generator(std::make_unique<test::TestGeneratorService>());
    EXPECT_EQ(generator.GetParamNamePrefix(), '@');
    EXPECT_FALSE(generator.UseUnnamedParams());
    generator.UnnamedParams = false;
    EXPECT_EQ(generator.GetParamNamePrefix(), ':');
    EXPECT_FALSE(generator.UseUnnamedParams());
    // The ASE dialect and lexer also without a record set.
    EXPECT_EQ(generator.GetSQLInfo().LeftQuote(), '[');
    EXPECT_EQ(generator.ParserClass(), &MakeAseParser);
}

TEST(AseSQLGenerator, RecordCountStatements) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT a, b FROM t ORDER BY a", "SELECT COUNT(*) FROM t"},
        {"SELECT DISTINCT a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q"},
        {"SELECT 1", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q"},
        {"SELECT TOP 5 a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 5 a FROM t) q"},
        {"SELECT a FROM t UNION SELECT b FROM u",
         "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t UNION SELECT b FROM u) q"},
        {"SELECT a, count(*) FROM t GROUP BY a",
         "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a, count(*) FROM t GROUP BY a) q"},
        // Brackets hide their FROM and DISTINCT; a ';' ends the statement.
        {"SELECT (SELECT DISTINCT 1 FROM u) x FROM t WHERE a = 1", "SELECT COUNT(*) FROM t WHERE a = 1"},
        {"SELECT DISTINCT a FROM t; SELECT 2",
         "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q"},
        {"WITH c AS (SELECT a FROM t) SELECT a FROM c",
         "WITH c AS (SELECT a FROM t) SELECT COUNT(*) AS FCOUNT FROM c"},
        {"exec p 1", "exec p 1"},
    };
    auto owned = std::make_unique<test::TestGeneratorService>();
    test::TestGeneratorService& service = *owned;
    TCustomASESQLGenerator generator(std::move(owned));
    for (const auto& [sql, expected] : cases) {
        service.BaseSQL = sql;
        service.SQL = std::string(sql) + " x";
        EXPECT_EQ(generator.GenerateRecCountSQL(true), expected) << sql;
    }
    service.SQL = "SELECT a FROM t ORDER BY a";
    EXPECT_EQ(generator.GenerateRecCountSQL(false), "SELECT COUNT(*) FROM t");
    service.BaseSQL.clear();
    try {
        generator.GenerateRecCountSQL(true);
        ADD_FAILURE() << "an empty statement was counted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No SQL statement provided");
    }

    // Through GenerateSQL, over the record set's base statement.
    Fixture f({{"k"}}, {{"t", ""}}, AseDialect);
    f.Service->BaseSQL = "SELECT DISTINCT k FROM t ORDER BY k";
    TDAParamsInfo params;
    EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stRecCount, false),
              "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT k FROM t) q");
}

}  // namespace
}  // namespace halvik
