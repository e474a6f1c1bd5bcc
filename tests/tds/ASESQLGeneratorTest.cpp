// The ASE SQL generator without a server: the INSERT, UPDATE, DELETE, refresh and lock statements of a record set's base
// table with "@" parameters and bracketed names (a "]" inside a name doubled), the parameters
// they produce, the record-count statement, and the key and data statements of smart fetch.

#include <gtest/gtest.h>

#include "tds/ASEConnection.h"
#include "tds/ASEParser.h"
#include "tds/ASESQLGenerator.h"
#include "tds/TdsConsts.h"
#include "tests/dataaccess/access/GeneratorTestSupport.h"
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

// A table the server named with its database and owner is written with them, each part quoted
// on its own (a part may hold a dot or a blank): a bare name would find the user's own table of
// that name first. A #temp table, and one named without an owner, keep the bare name.
TEST(AseSQLGenerator, TablesTheServerNamedAreQualified) {
    struct Case {
        const char* Catalog;
        const char* Schema;
        const char* Table;
        const char* Written;
    };
    const Case cases[] = {
        {"db", "dbo", "t", "db.dbo.t"},
        {"", "bob", "t", "bob.t"},
        {"db", "", "t", "db..t"},
        {"my db", "o.x", "a.b", "[my db].[o.x].[a.b]"},
        {"tempdb", "guest", "#t", "[#t]"},  // the bare name, normalised as before
        {"", "", "t", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Written);
        Fixture f({{"k"}, {"v"}}, {{c.Table, ""}}, AseDialect);
        TCRTableInfo& table = *f.RecordSet->TablesInfo().GetItem(0);
        table.SetCatalog(c.Catalog);
        table.SetSchema(c.Schema);
        f.RecordSet->SetProp(propKeyFields, TVariant("k"));
        f.SetRow("k", 1);
        f.SetRow("v", 2);
        TDAParamsInfo params;
        const std::string written = c.Written;
        EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stInsert, false)
                      .rfind("INSERT INTO " + written + "\n", 0),
                  0u);
        EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stDelete, false)
                      .rfind("DELETE FROM " + written + "\n", 0),
                  0u);
        EXPECT_EQ(f.Generator->GenerateSQL(params, TStatementType::_stLock, false)
                      .rfind("UPDATE " + written + "\r", 0),
                  0u);
        EXPECT_NE(f.Generator->GenerateSQL(params, TStatementType::_stRefresh, false).find("FROM " + written),
                  std::string::npos);
    }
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

// Every lexeme of a generated text as the ASE lexer reads it, blanks left out: the text is one
// the driver's own parser (and so the server) cuts as intended.
std::vector<std::string> Lexemes(const std::string& sql) {
    TASEParser parser(sql);
    parser.SkipComments = true;
    std::vector<std::string> out;
    std::string lexem;
    while (parser.GetNext(lexem) != lkEnd) {
        out.push_back(lexem);
    }
    return out;
}

TEST(AseSQLGenerator, SmartFetchKeyStatements) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT * FROM t WHERE v > 1 ORDER BY v", "SELECT k FROM t WHERE v > 1 ORDER BY v"},
        {"select k, v from t", "select k from t"},
        // TOP and ALL stay: the key statement reads the keys of the query's rows, not more.
        {"SELECT TOP 10 * FROM t ORDER BY v DESC", "SELECT TOP 10 k FROM t ORDER BY v DESC"},
        {"SELECT ALL TOP (5) k, v FROM t", "SELECT ALL TOP (5) k FROM t"},
        // A FROM, DISTINCT or aggregate inside brackets is the subquery's.
        {"SELECT (SELECT DISTINCT max(x) FROM u) AS m, v FROM t", "SELECT k FROM t"},
        {"SELECT v /* count(*) */, 'sum(' FROM t", "SELECT k FROM t"},
        {"WITH c AS (SELECT k FROM t) SELECT * FROM c", "WITH c AS (SELECT k FROM t) SELECT k FROM c"},
        // Not one row per table row, or no select list to replace: no key statement.
        {"SELECT DISTINCT v FROM t", ""},
        {"SELECT v, count(*) FROM t GROUP BY v", ""},
        {"SELECT max(v) FROM t", ""},
        {"SELECT isnull(max(v), 0) FROM t", ""},
        {"SELECT (SELECT 1) AS o, max(v) FROM t", ""},
        {"SELECT Sum (v) FROM t", ""},
        {"SELECT k FROM t HAVING k > 1", ""},
        {"SELECT k FROM t UNION SELECT k FROM u", ""},
        {"SELECT k, v FROM t ORDER BY 2", ""},
        {"SELECT k INTO #x FROM t", ""},
        {"SELECT 1", ""},
        {"exec p", ""},
    };
    for (const auto& [sql, expected] : cases) {
        Fixture f({{"k"}, {"v"}}, {{"t", ""}}, AseDialect);
        f.RecordSet->SetProp(propKeyFields, TVariant("k"));
        EXPECT_EQ(f.Generator->GenerateSmartFetchKeySQL(sql, {}), expected) << sql;
    }

    // Two key fields, one of them named apart from its column, a prefetched field, a name
    // that needs brackets, over a table with an alias.
    Fixture f({{"a"}, {"b ]x", TDataType::dtInt32, 0, 0, false, false, false, "col"}, {"v"}, {"w", TDataType::dtInt32, 0, 1}},
              {{"t", "x"}}, AseDialect);
    f.RecordSet->SetProp(propKeyFields, TVariant("a;b ]x"));
    TFieldDescArray prefetched = {static_cast<TCRFieldDesc*>(&f.Field("v")),
                                  static_cast<TCRFieldDesc*>(&f.Field("a"))};
    const std::string sql = f.Generator->GenerateSmartFetchKeySQL("SELECT x.a, x.col AS [b ]]x], v, w FROM t x", prefetched);
    EXPECT_EQ(sql, "SELECT a, col AS [b ]]x], v FROM t x");
    EXPECT_EQ(Lexemes(sql),
              (Markers{"SELECT", "a", ",", "col", "AS", "[b ]]x]", ",", "v", "FROM", "t", "x"}));
    // A second table in FROM: the first table's key names no single row of the join, so
    // there is no key statement (the cursor runs static).
    Fixture joined({{"a"}, {"v"}}, {{"t", "x"}, {"u", ""}}, AseDialect);
    joined.RecordSet->SetProp(propKeyFields, TVariant("a"));
    EXPECT_EQ(joined.Generator->GenerateSmartFetchKeySQL("SELECT x.a, v FROM t x, u", {}), "");

    // No key and no identity column: nothing to read the rows by.
    Fixture keyless({{"k"}, {"v"}}, {{"t", ""}}, AseDialect);
    try {
        keyless.Generator->GenerateSmartFetchKeySQL("SELECT * FROM t", {});
        ADD_FAILURE() << "a key statement without a key";
    } catch (const ESmartFetchError& e) {
        EXPECT_STREQ(e.what(), "Key fields not found");
    }
}

TEST(AseSQLGenerator, SmartFetchDataStatements) {
    struct Case {
        const char* Name;
        const char* Keys;
        const char* SQL;
        std::string Expected;
        Markers Params;
    };
    const Case cases[] = {
        {"NoWhere", "k", "SELECT * FROM t",
         "SELECT * FROM t\nWHERE ((k = @P_0_k) OR (k IS NULL) OR (k = @P_2_k)) ",
         {"@P_0_k=k/new P_0_k", "@P_2_k=k/new P_2_k"}},
        // The query's own condition is bracketed and ANDed; ORDER BY stays after the keys.
        {"WhereOrderBy", "k", "SELECT k, v FROM t WHERE v > 1 OR v < 0 ORDER BY v",
         "SELECT k, v FROM t WHERE (v > 1 OR v < 0) AND ((k = @P_0_k) OR (k IS NULL) OR (k = @P_2_k))  ORDER BY v",
         {"@P_0_k=k/new P_0_k", "@P_2_k=k/new P_2_k"}},
        {"TwoKeys", "k;v", "SELECT * FROM t WHERE v = 1",
         "SELECT * FROM t WHERE (v = 1) AND (((k = @P_0_k) AND (v = @P_0_v)) OR ((k IS NULL) AND (v = @P_1_v)) OR "
         "((k = @P_2_k) AND (v = @P_2_v))) ",
         {"@P_0_k=k/new P_0_k", "@P_0_v=v/new P_0_v", "@P_1_v=v/new P_1_v", "@P_2_k=k/new P_2_k",
          "@P_2_v=v/new P_2_v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Fixture f({{"k"}, {"v"}}, {{"t", ""}}, AseDialect);
        f.RecordSet->SetProp(propKeyFields, TVariant(c.Keys));
        std::vector<TRecBuf> rows;
        for (int i = 0; i < 3; ++i) {
            rows.push_back(f.RecordSet->AllocRecBuf());
            f.RecordSet->InitRecord(rows.back().get());
            if (i != 1) {
                f.RecordSet->PutFieldAsVariant(f.Field("k"), rows.back().get(), 10 + i);
            }
            f.RecordSet->PutFieldAsVariant(f.Field("v"), rows.back().get(), 20 + i);
        }
        std::vector<uint8_t*> keyRows;
        for (const TRecBuf& row : rows) {
            keyRows.push_back(row.get());
        }
        TSmartFetchInfo info;
        f.Generator->CheckSmartFetchSQL(c.SQL, info);
        TDAParamsInfo params;
        std::vector<TVariant> values;
        const std::string sql = f.Generator->GenerateSmartFetchDataSQL(params, values, info, keyRows);
        EXPECT_EQ(sql, c.Expected);
        EXPECT_EQ(f.Markers(sql, params), c.Params);
        ASSERT_EQ(values.size(), params.size());
        // Each marker carries the value of its own row's key field.
        for (size_t i = 0; i < params.size(); ++i) {
            const int row = params[i].ParamName[2] - '0';
            const int expected = (params[i].Field->FName == "k" ? 10 : 20) + row;
            EXPECT_EQ(values[i].AsInt32(), expected) << params[i].ParamName;
        }
        const Markers lexemes = Lexemes(sql);
        EXPECT_EQ(static_cast<size_t>(std::count_if(lexemes.begin(), lexemes.end(),
                                                    [](const std::string& l) { return l[0] == '@'; })),
                  params.size());
        TDAParamsInfo none;
        EXPECT_THROW(f.Generator->GenerateSmartFetchDataSQL(none, values, info, {}), ESmartFetchError);
    }
    Fixture f({{"k"}}, {{"t", ""}}, AseDialect);
    f.RecordSet->SetProp(propKeyFields, TVariant("k"));
    TSmartFetchInfo info;
    try {
        f.Generator->CheckSmartFetchSQL("exec p", info);
        ADD_FAILURE() << "a procedure call was taken for a query";
    } catch (const ESmartFetchError& e) {
        EXPECT_STREQ(e.what(), "Only SELECT statement is allowed");
    }
}

}  // namespace
}  // namespace halvik
