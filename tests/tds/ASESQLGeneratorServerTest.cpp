// Statements of the ASE SQL generator run on the test server: the INSERT, UPDATE and DELETE of a
// row and the lock statement, each with the parameters the generator produced bound from the record buffers,
// and the row read back.

#include <gtest/gtest.h>

#include <algorithm>

#include "tds/ASEParser.h"
#include "tds/ASESQLGenerator.h"
#include "tests/dataaccess/access/GeneratorTestSupport.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using test::GenColumn;
using test::GeneratorRecordSet;
using Fixture = test::GeneratorFixture<TCustomASESQLGenerator>;

// A generated statement as a command runs it: every marker becomes "?" (the command numbers
// them @1, @2 ...); the positions in text order.
std::string PlainText(Fixture& f, const std::string& sql, const TDAParamsInfo& params,
                      std::vector<const TDAParamInfo*>& ordered) {
    std::vector<std::pair<int32_t, const TDAParamInfo*>> markers;
    for (const TDAParamInfo& p : params) {
        markers.emplace_back(f.Generator->BuilderOffset(p.Builder) + p.StartPosition - 1, &p);
    }
    std::sort(markers.begin(), markers.end());
    std::string text = sql;
    for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        const TDAParamInfo& p = *it->second;
        text.replace(static_cast<size_t>(it->first), static_cast<size_t>(p.EndPosition - p.StartPosition),
                     "?");
    }
    ordered.clear();
    for (const auto& marker : markers) {
        ordered.push_back(marker.second);
    }
    return text;
}

// Binds the command's markers, in text order, from the buffer each position record names.
void BindGenerated(TCRCommand& command, Fixture& f, const std::vector<const TDAParamInfo*>& markers) {
    EXPECT_EQ(command.Params().Count(), markers.size());
    for (size_t i = 0; i < markers.size() && i < command.Params().Count(); ++i) {
        const TDAParamInfo& p = *markers[i];
        TVariant value;
        f.RecordSet->GetFieldAsVariant(*p.Field, p.Old != 0 ? f.OldBuf.get() : f.NewBuf.get(), value);
        TParamDesc* param = command.Params().GetItem(i);
        param->SetDataType(p.Field->DataType());
        if (value.IsEmptyOrNull()) {
            param->SetNull(true);
        } else {
            param->SetValue(value);
        }
    }
}

// Runs a generated statement on the connection with its parameters; the rows it changed.
int64_t RunGenerated(TASEConnection& connection, Fixture& f, const std::string& sql,
                     const TDAParamsInfo& params) {
    std::vector<const TDAParamInfo*> markers;
    auto command = connection.CreateCommand();
    command->SetSQL(PlainText(f, sql, params, markers));
    BindGenerated(*command, f, markers);
    command->Execute();
    TVariant rows;
    command->GetProp(propRowsAffected, rows);
    return rows.AsInt64();
}

// Opens a generated query on the connection with its parameters; its rows.
std::vector<std::vector<TVariant>> QueryGenerated(TASEConnection& connection, Fixture& f, const std::string& sql,
                                                  const TDAParamsInfo& params) {
    std::vector<const TDAParamInfo*> markers;
    std::unique_ptr<TCRRecordSet> recordSet = connection.CreateRecordSet();
    recordSet->SetSQL(PlainText(f, sql, params, markers));
    BindGenerated(recordSet->GetCommand(), f, markers);
    recordSet->Open();
    auto rows = test::ReadAll(*recordSet);
    recordSet->Close();
    return rows;
}

TEST(AseSQLGeneratorServer, GeneratedInsertAndLockRunWithTheirParameters) {
    test::TestServer server(test::AsePlainOptions(false));
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto connection = test::MakeAseConnection(server);
    connection->Connect("");
    connection->ExecuteSQL("create table [gen tab] (k int, [a b] varchar(20) null, v int null)");

    // The record set of "select k, [a b], v from [gen tab]" as the server would describe it.
    Fixture f({{"k"}, {"a b", TDataType::dtString, 20}, {"v"}}, {{"gen tab", ""}},
              [](GeneratorRecordSet& rs) {
                  rs.Dialect().MakeInfo = [] { return std::make_unique<TASESQLInfo>(); };
                  rs.Dialect().Parser = &MakeAseParser;
              });
    f.RecordSet->SetProp(propKeyFields, TVariant("k"));
    f.SetRow("k", 1);
    f.SetRow("a b", "it's");

    TDAParamsInfo params;
    std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stInsert, false);
    ASSERT_EQ(sql, "INSERT INTO [gen tab]\n  (k, [a b], v)\nVALUES\n  (@k, @a_b, @v)");
    EXPECT_EQ(RunGenerated(*connection, f, sql, params), 1);
    auto rows = test::Query(*connection, "select k, [a b], v from [gen tab]");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 1);
    EXPECT_EQ(rows[0][1].AsString(), "it's");
    EXPECT_TRUE(rows[0][2].IsNull());

    // The lock statement matches the row as read and leaves it as it is.
    sql = f.Generator->GenerateSQL(params, TStatementType::_stLock, false);
    ASSERT_EQ(sql, "UPDATE [gen tab]\rSET\r  k = @k\rWHERE\r  k = @Old_k AND [a b] = @Old_a_b AND v IS NULL");
    EXPECT_EQ(RunGenerated(*connection, f, sql, params), 1);
    rows = test::Query(*connection, "select k, [a b], v from [gen tab]");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1].AsString(), "it's");
    // A row changed since it was read is not matched.
    connection->ExecuteSQL("update [gen tab] set v = 5");
    EXPECT_EQ(RunGenerated(*connection, f, sql, params), 0);
}

// A table without a key, holding the same row three times: the UPDATE and DELETE compare every
// column that compares exactly (the float as sent in binary form; not the text, not the row
// version), and SET ROWCOUNT 1 around them changes one row. The row version is
// never written, so the same row is updated twice in a row.
TEST(AseSQLGeneratorServer, KeylessUpdateAndDeleteChangeOneRowUnderRowCountOne) {
    test::TestServer server(test::AsePlainOptions(false));
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto connection = test::MakeAseConnection(server);
    connection->Connect("");
    connection->ExecuteSQL("create table dup (k int, f float, note text null, ts timestamp)");
    for (int i = 0; i < 3; ++i) {
        connection->ExecuteSQL("insert into dup (k, f, note) values (1, 0.1, 'n')");
    }

    Fixture f({{"k"}, {"f", TDataType::dtFloat}, {"note", TDataType::dtMemo}, {"ts", TDataType::dtBytes, 8}},
              {{"dup", ""}}, [](GeneratorRecordSet& rs) {
                  rs.Dialect().MakeInfo = [] { return std::make_unique<TASESQLInfo>(); };
                  rs.Dialect().Parser = &MakeAseParser;
                  rs.SetProp(propFieldStateBits, true);
              });
    static_cast<TCRFieldDesc&>(f.Field("ts")).FRowVersion = true;
    f.SetRow("k", 1);
    f.SetRow("f", 0.1);
    for (const char* name : {"k", "f"}) {
        f.RecordSet->SetChanged(f.Field(name), f.NewBuf.get(), false);
    }
    const auto changed = [&] {
        return test::Query(*connection, "select count(*) from dup where k <> 1")[0][0].AsInt32();
    };

    for (int value : {2, 3}) {
        SCOPED_TRACE(value);
        f.RecordSet->PutFieldAsVariant(f.Field("k"), f.NewBuf.get(), value);
        TDAParamsInfo params;
        const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stUpdate, true);
        ASSERT_EQ(sql, "UPDATE dup\nSET\n  k = @k\nWHERE\n  k = @Old_k AND f = @Old_f");
        EXPECT_FALSE(f.Generator->ConditionsOnKey());
        connection->ExecuteSQL("set rowcount 1");
        EXPECT_EQ(RunGenerated(*connection, f, sql, params), 1);
        connection->ExecuteSQL("set rowcount 0");
        EXPECT_EQ(changed(), 1);
        // The row as the cursor now holds it.
        f.RecordSet->PutFieldAsVariant(f.Field("k"), f.OldBuf.get(), value);
    }
    EXPECT_EQ(test::Query(*connection, "select count(*) from dup where k = 3")[0][0].AsInt32(), 1);

    TDAParamsInfo params;
    const std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stDelete, true);
    connection->ExecuteSQL("set rowcount 1");
    EXPECT_EQ(RunGenerated(*connection, f, sql, params), 1);
    connection->ExecuteSQL("set rowcount 0");
    EXPECT_EQ(test::Query(*connection, "select count(*) from dup")[0][0].AsInt32(), 2);
    EXPECT_EQ(changed(), 0);
}

// The refresh texts run where they read: the row of a join read again through the record set's
// own statement (property 81) by its key, the statement re-run with the key's old values ANDed
// in, and the keys of the rows that still exist.
TEST(AseSQLGeneratorServer, RefreshTextsReadTheRowsAgain) {
    test::TestServer server(test::AsePlainOptions(false));
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    auto connection = test::MakeAseConnection(server);
    connection->Connect("");
    connection->ExecuteSQL("create table t (k int, v int null)");
    connection->ExecuteSQL("create table u (k int, w varchar(10) null)");
    for (int k = 1; k <= 3; ++k) {
        connection->ExecuteSQL("insert into t (k, v) values (" + std::to_string(k) + ", " + std::to_string(k * 10) +
                               ")");
        connection->ExecuteSQL("insert into u (k, w) values (" + std::to_string(k) + ", 'w" + std::to_string(k) +
                               "')");
    }
    const std::string query = "select a.k, a.v, b.w from t a join u b on a.k = b.k where a.v > 10 order by a.k";
    Fixture f({{"k"}, {"v"}, {"w", TDataType::dtString, 10, 1}}, {{"t", "a"}, {"u", "b"}},
              [](GeneratorRecordSet& rs) {
                  rs.Dialect().MakeInfo = [] { return std::make_unique<TASESQLInfo>(); };
                  rs.Dialect().Parser = &MakeAseParser;
                  rs.OnGetKeyList = [](const TCRTableInfo& table, std::string_view) {
                      return table.TableName() == "t" ? std::string("k") : std::string();
                  };
              });
    f.RecordSet->SetProp(propRSOption81, true);
    f.Service->BaseSQL = query;
    f.Service->SQL = query;
    f.SetRow("k", 2);
    f.SetRow("v", 20);
    f.SetRow("w", "w2");
    connection->ExecuteSQL("update t set v = 25 where k = 2");

    TDAParamsInfo params;
    std::string sql = f.Generator->GenerateSQL(params, TStatementType::_stRefresh, false);
    EXPECT_EQ(sql, "select a.k, a.v, b.w from t a join u b on a.k = b.k where  \n  a.k = @k order by a.k");
    auto rows = QueryGenerated(*connection, f, sql, params);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 2);
    EXPECT_EQ(rows[0][1].AsInt32(), 25);
    EXPECT_EQ(rows[0][2].AsString(), "w2");

    // The statement as it stands with the key: a row that no longer meets its condition is gone.
    sql = f.Generator->GenerateSQL(params, TStatementType::_stRefreshQuick, false);
    // Both tables have a k: the condition names the table's.
    EXPECT_NE(sql.find("AND a.k = @Old_k"), std::string::npos) << sql;
    EXPECT_EQ(QueryGenerated(*connection, f, sql, params).size(), 1u) << sql;
    connection->ExecuteSQL("update t set v = 5 where k = 2");
    EXPECT_TRUE(QueryGenerated(*connection, f, sql, params).empty()) << sql;

    // The keys of the statement's rows, in key order.
    sql = f.Generator->GenerateSQL(params, TStatementType::_stRefreshCheckDeleted, false);
    rows = QueryGenerated(*connection, f, sql, params);
    ASSERT_EQ(rows.size(), 1u) << sql;
    EXPECT_EQ(rows[0][0].AsInt32(), 3);
}

}  // namespace
}  // namespace halvik
