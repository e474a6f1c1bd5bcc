// The data-access metadata kinds: the kinds and restriction lists of the core, and the ASE
// kinds run against the test server, each checked for the exact catalog text it sends and the
// rows it copies.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/access/CRMetaData.h"
#include "dataaccess/access/CRProps.h"
#include "tds/Tds5MetaData.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using TRows = std::vector<std::vector<std::string>>;

// Every row of an answer as texts ("NULL" for null), from its first row on.
TRows Texts(TData& data) {
    TRows rows;
    TRecBuf buffer = data.AllocRecBuf();
    // The record position is shared state of the data set, so it is reset first. A caller may
    // already have read from it.
    data.SetToBegin();
    // The guard ends the loop after 10000 records, so a data set that never reports its end makes
    // a test fail on its rows instead of hanging. A longer answer would be cut at that count.
    for (int guard = 0; guard < 10000; ++guard) {
        data.GetNextRecord(buffer.get());
        // The end shows only after a fetch has run past the last record, so it is tested before
        // the buffer is read.
        if (data.GetEOF()) {
            break;
        }
        std::vector<std::string> row;
        for (size_t i = 0; i < data.FieldDescs().Count(); ++i) {
            TVariant value;
            data.GetFieldAsVariant(*data.FieldDescs()[i], buffer.get(), value);
            // Null becomes a word so that a whole row can be compared as plain texts. A field
            // whose text really is NULL looks the same here.
            row.push_back(value.IsEmptyOrNull() ? "NULL" : value.AsString());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> Names(TData& data) {
    std::vector<std::string> names;
    for (size_t i = 0; i < data.FieldDescs().Count(); ++i) {
        names.push_back(data.FieldDescs()[i]->FName);
    }
    return names;
}

// ---- The core's lists (no server needed) ----

TEST(MetaData, ParseTypesSortsUpperCasesAndDropsDuplicates) {
    // Items are split at commas, trimmed and upper-cased; a blank inside an item stays, as in
    // "System Table". A list with no real item gives one empty text, not an empty vector.
    const struct {
        const char* Text;
        std::vector<std::string> Expected;
    } cases[] = {
        {"", {""}},
        {" , ,", {""}},
        {"b, a ,b", {"A", "B"}},
        {"view,TABLE,System Table", {"SYSTEM TABLE", "TABLE", "VIEW"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TCRMetaData::ParseTypes(c.Text), c.Expected) << c.Text;
    }
}

TEST(MetaData, KindsAndRestrictionsAnswerWithoutTheServer) {
    TASEConnection connection;  // never connected: these kinds send nothing
    connection.SetProp(propDirect, true);
    TCRMetaData meta;
    // The kind is trimmed and compared without regard to case, and an empty kind gives the list of
    // kinds.
    for (const char* kind : {"", "  MetaDataKinds ", "metadatakinds"}) {
        TRows rows = Texts(meta.GetMetaData(connection, kind, {}));
        // Fatal on a mismatch, because front() and back() below need at least one row.
        ASSERT_EQ(rows.size(), 10u) << kind;
        EXPECT_EQ(rows.front()[0], "Columns");
        EXPECT_EQ(rows.back()[0], "Tables");
        EXPECT_EQ(Names(meta.Data()), std::vector<std::string>{"METADATA_NAME"});
    }
    // The kind's listed restriction name and the older METAINFO_NAME both select a kind.
    for (const char* restriction : {"METADATA_NAME=Columns", "metainfo_name = COLUMNS"}) {
        // Blanks around the equals sign and the case of the value make no difference: both forms
        // select the same four rows.
        TRows rows = Texts(meta.GetMetaData(connection, "Restrictions", {restriction}));
        ASSERT_EQ(rows.size(), 4u) << restriction;
        // With a kind selected, its name comes back in lower case, whichever way the restriction
        // wrote it. The full list further down keeps the mixed-case "Columns".
        EXPECT_EQ(rows[0], (std::vector<std::string>{"columns", "TABLE_CATALOG"}));
        EXPECT_EQ(rows[3], (std::vector<std::string>{"columns", "COLUMN_NAME"}));
    }
    TRows all = Texts(meta.GetMetaData(connection, "restrictions", {}));
    // One row per pair of kind and restriction, 35 in all. The first 4 are the Columns rows seen
    // above; the 0 is a kind that takes no restriction and so adds no row.
    EXPECT_EQ(all.size(), 4u + 5 + 5 + 4 + 4 + 0 + 4 + 4 + 1 + 4);
    EXPECT_EQ(all[0], (std::vector<std::string>{"Columns", "TABLE_CATALOG"}));
    EXPECT_EQ(all.back(), (std::vector<std::string>{"Tables", "TABLE_TYPE"}));

    // The core class lists "tables" as a kind but does not answer it itself; that is left to the
    // server's own class. An unknown word ends in the same message as a known kind without an
    // answer.
    for (const char* kind : {"tables", "datatypes", "users", "roles", "userdefinedtypes", "packages", "nonsense"}) {
        try {
            meta.GetMetaData(connection, kind, {});
            ADD_FAILURE() << kind << " answered";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unsupported metadata kind") << kind;
        }
    }
}

TEST(MetaData, NamesGoIntoTheTextsQuoted) {
    // Three ways to put a name into a request. Part and Argument leave a plain identifier bare;
    // otherwise Part uses brackets and doubles "]", while Argument uses apostrophes and doubles
    // them. Literal quotes even a plain name. A leading digit or the word null also forces
    // quoting: bare, null would be read as the null value and not as a name.
    const struct {
        const char* Name;
        const char* Part;
        const char* Argument;
        const char* Literal;
    } cases[] = {
        {"plain_1", "plain_1", "plain_1", "'plain_1'"},
        {"a]b", "[a]]b]", "'a]b'", "'a]b'"},
        {"it's", "[it's]", "'it''s'", "'it''s'"},
        {"x'; drop table t --", "[x'; drop table t --]", "'x''; drop table t --'", "'x''; drop table t --'"},
        {"1st", "[1st]", "'1st'", "'1st'"},
        {"null", "[null]", "'null'", "'null'"},
        {"a?b@c", "[a?b@c]", "'a?b@c'", "'a?b@c'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TTDS5MetaData::NamePart(c.Name), c.Part);
        EXPECT_EQ(TTDS5MetaData::NameArgument(c.Name), c.Argument);
        EXPECT_EQ(TTDS5MetaData::Literal(c.Name), c.Literal);
    }
    // An empty value becomes the bare word NULL, not a quoted text, so the called procedure
    // receives a null argument.
    EXPECT_EQ(TTDS5MetaData::LiteralOrNull(""), "NULL");
}

// In ODBC, 4 is an output parameter and 5 the return value, so both read OUT. This is why a
// procedure's RETURN_VALUE row shows OUT in the server tests below.
TEST(MetaData, DirectionFollowsTheOdbcColumnTypes) {
    // 3 (result column) is skipped before; an unknown kind has no direction of its own.
    const std::map<int, std::string> cases = {{1, "IN"}, {2, "IN/OUT"}, {4, "OUT"}, {5, "OUT"}, {0, ""}, {7, ""}};
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(TTDS5MetaData::DirectionText(type), text) << type;
    }
}

// ---- The ASE kinds on the test server ----

class MetaDataServer : public ::testing::Test {
protected:
    // Runs once for the suite. The server and the objects made here are shared by the tests that
    // follow, so a test must leave mk_key as it is: several count its columns, indexes or rows.
    static void SetUpTestSuite() {
        Server = std::make_unique<test::TestServer>(test::AsePlainOptions(true));
        // Leaves quietly when the server did not start; SetUp then fails each test with the start
        // error.
        if (!Server->IsRunning()) {
            return;
        }
        auto connection = test::MakeAseConnection(*Server);
        connection->Connect("");
        // mk_key carries a three-column primary key, a non-unique index over two columns and a
        // unique index over one. Together they show whether an answer counts indexes and
        // constraints or their columns. The table with an apostrophe in its name exercises the
        // quoting.
        for (const char* sql : {
                 "create table mk_key (a int not null, b int not null, c int not null, v numeric(12,3) null, "
                 "s varchar(20) null, primary key (a, b, c))",
                 "create index mk_key_vs on mk_key (v, s)",
                 "create unique index mk_key_s on mk_key (s)",
                 "create table [mk it's] (k int)",
                 "create procedure mk_proc @i int, @o varchar(5) output as select 1",
             }) {
            connection->ExecuteSQL(sql);
        }
    }
    // Frees the server when the suite ends, instead of leaving it to the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { Server.reset(); }

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        Connection = test::MakeAseConnection(*Server);
        Connection->Connect("");
        Meta = Connection->CreateMetaData();
        // Confirms that the connection hands out the ASE class. The core class would refuse the
        // server kinds, and each later check would fail with a less clear message.
        ASSERT_NE(dynamic_cast<TTDS5MetaData*>(Meta.get()), nullptr);
    }

    // The answer of kind, and the requests it sent.
    TRows Ask(const std::string& kind, const TMetaRestrictions& restrictions) {
        // The trace keeps growing over the whole suite, so its length before the call marks where
        // this call's own lines begin.
        const size_t mark = Server->TraceLines().size();
        // The rows are read to the end before the trace is fetched, so requests sent while reading
        // count too.
        TRows rows = Texts(Meta->GetMetaData(*Connection, kind, restrictions));
        const std::vector<std::string> lines = Server->TraceLines();
        // Reached only when the call succeeded: after an exception Sent still holds the requests
        // of the previous Ask.
        Sent.clear();
        for (size_t i = mark; i < lines.size(); ++i) {
            // rfind with position 0 tests for a prefix. Only the three request forms are kept;
            // other trace lines would upset the exact comparisons.
            if (lines[i].rfind("LANGUAGE ", 0) == 0 || lines[i].rfind("RPC ", 0) == 0 ||
                lines[i].rfind("DYNAMIC ", 0) == 0) {
                Sent.push_back(lines[i]);
            }
        }
        return rows;
    }

    static inline std::unique_ptr<test::TestServer> Server;
    // Declared before Meta, so it is destroyed after it: the metadata object never outlives the
    // connection that created it.
    std::unique_ptr<TASEConnection> Connection;
    std::unique_ptr<TCRMetaData> Meta;  // the connection's metadata class
    std::vector<std::string> Sent;
};

TEST_F(MetaDataServer, KindsSendTheirTextAndCopyTheRows) {
    const std::string db = Server->Database();
    // Only the restrictions a case names are given; the expected texts show what fills the rest.
    // With TABLE_NAME alone, the tables request gets owner dbo, the current database and a list of
    // five types. The constraint columns request passes NULL for owner and database instead.
    const struct {
        const char* Name;
        std::string Kind;
        TMetaRestrictions Restrictions;
        std::vector<std::string> Sent;
        // Left empty, the rows are not compared, only the requests. The unrestricted indexes case
        // does this; its rows are checked in IndexesListEachIndexOnce.
        TRows Rows;
    } cases[] = {
        {"tables, defaults",
         "Tables",
         {"TABLE_NAME=mk_key"},
         {"LANGUAGE exec " + db + "..sp_odbc_tables 'mk_key', 'dbo', '" + db +
          "', \"'ALIAS','SYNONYM','SYSTEM TABLE','TABLE','VIEW'\""},
         {{db, "dbo", "mk_key", "TABLE"}}},
        {"tables, an apostrophe in the name and the types",
         "tables",
         {"TABLE_NAME=mk it's", "TABLE_TYPE=table, view"},
         {"LANGUAGE exec " + db + "..sp_odbc_tables 'mk it''s', 'dbo', '" + db + "', \"'TABLE','VIEW'\""},
         {{db, "dbo", "mk it's", "TABLE"}}},
        {"columns: DATA_TYPE is the type name, DATA_PRECISION the column size",
         "Columns",
         {"TABLE_NAME=mk_key", "COLUMN_NAME=v"},
         {"LANGUAGE exec " + db + ".dbo.sp_odbc_columns 'mk_key', 'dbo', '" + db + "', 'v'"},
         {{db, "dbo", "mk_key", "v", "4", "numeric", "12", "12", "3"}}},
        {"procedures: the listed name restricts, on both calls",
         "Procedures",
         {"PROCEDURE_NAME=mk_proc"},
         {"LANGUAGE exec sp_jdbc_stored_procedures '" + db + "', 'dbo', 'mk_proc', NULL, 0",
          "LANGUAGE exec sp_jdbc_stored_procedures '" + db + "', 'dbo', 'mk_proc', NULL, 1"},
         {{db, "dbo", "mk_proc", "PROCEDURE"}}},
        {"procedure parameters",
         "ProcedureParameters",
         {"PROCEDURE_CATALOG=" + db, "PROCEDURE_SCHEMA=dbo", "PROCEDURE_NAME=mk_proc"},
         {"LANGUAGE exec sp_odbc_getprocedurecolumns 'mk_proc', dbo, " + db + ", '%'"},
         {{db, "dbo", "mk_proc", "RETURN_VALUE", "0", "OUT", "int", "10", "10", "0"},
          {db, "dbo", "mk_proc", "@i", "1", "IN", "int", "10", "10", "0"},
          {db, "dbo", "mk_proc", "@o", "2", "OUT", "varchar", "5", "5", "NULL"}}},
        {"indexes: one row per index, non-unique ones too",
         "Indexes",
         {"TABLE_NAME=mk_key"},
         {"LANGUAGE exec " + db + ".dbo.sp_odbc_getindexinfo 'mk_key', 'dbo', '" + db + "', '%', 'N'"},
         {}},
        {"indexes: INDEX_NAME restricts",
         "Indexes",
         {"TABLE_NAME=mk_key", "INDEX_NAME=mk_key_vs"},
         {"LANGUAGE exec " + db + ".dbo.sp_odbc_getindexinfo 'mk_key', 'dbo', '" + db + "', 'mk_key_vs', 'N'"},
         {{db, "dbo", "mk_key", db, "dbo", "mk_key_vs", "0"}}},
        {"index columns of a non-unique index",
         "IndexColumns",
         {"TABLE_NAME=mk_key", "INDEX_NAME=mk_key_vs"},
         {"LANGUAGE exec sp_odbc_getindexinfo 'mk_key', dbo, " + db + ", 'mk_key_vs', 'N'"},
         {{db, "dbo", "mk_key", db, "dbo", "mk_key_vs", "v", "1", "ASC"},
          {db, "dbo", "mk_key", db, "dbo", "mk_key_vs", "s", "2", "ASC"}}},
        {"constraints: a three-column key is one constraint",
         "Constraints",
         {"TABLE_NAME=mk_key"},
         {"LANGUAGE exec sp_odbc_primarykey 'mk_key', dbo, " + db},
         {{db, "dbo", "mk_key_pk", db, "dbo", "mk_key", "PRIMARY KEY"}}},
        {"constraint columns",
         "ConstraintColumns",
         {"TABLE_NAME=mk_key", "CONSTRAINT_NAME=mk_key_s"},
         {"LANGUAGE exec " + db + ".dbo.sp_odbc_getindexinfo 'mk_key', NULL, NULL, 'mk_key_s', 'Y'"},
         {{db, "dbo", "mk_key", "mk_key_s", "s", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRows rows;
        try {
            // An exception is turned into a failure of this case alone, so the remaining kinds
            // still run.
            rows = Ask(c.Kind, c.Restrictions);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        // The order counts as well as the text: procedures are asked for in two calls that differ
        // only in the last argument, 0 and then 1.
        EXPECT_EQ(Sent, c.Sent);
        if (!c.Rows.empty()) {
            EXPECT_EQ(rows, c.Rows);
        }
    }
}

TEST_F(MetaDataServer, ColumnsReportTheServersTypeNames) {
    // DATA_TYPE is the type's name, the text ProcedureParameters gives a parameter of that
    // type; DATA_LENGTH and DATA_PRECISION the column size, DATA_SCALE the digits.
    const struct {
        const char* Column;
        const char* Type;
        std::vector<std::string> Expected;  // DATA_TYPE, DATA_LENGTH, DATA_PRECISION, DATA_SCALE
    } cases[] = {
        {"i", "int not null", {"int", "10", "10", "0"}},
        {"si", "smallint null", {"smallint", "5", "5", "0"}},
        {"ti", "tinyint null", {"tinyint", "3", "3", "0"}},
        {"n", "numeric(12,3) null", {"numeric", "12", "12", "3"}},
        {"d", "decimal(5,2) null", {"decimal", "5", "5", "2"}},
        {"vc", "varchar(20) null", {"varchar", "20", "20", "NULL"}},
        {"c", "char(4) null", {"char", "4", "4", "NULL"}},
        {"dt", "datetime null", {"datetime", "23", "23", "3"}},
        {"b", "bit not null", {"bit", "1", "1", "0"}},
        {"f", "float null", {"float", "15", "15", "NULL"}},
        {"m", "money null", {"money", "19", "19", "4"}},
        {"id", "numeric(9,0) identity", {"numeric identity", "9", "9", "0"}},
    };
    // Both statements are built from the same cases, so each column has a parameter of the same
    // type to compare with, except the identity column: identity is a property of a column and
    // cannot be declared for a parameter.
    std::string table = "create table mk_types (";
    std::string procedure = "create procedure mk_types_proc ";
    for (const auto& c : cases) {
        // The address comparison is true for the first case only, which therefore gets no comma.
        table += std::string(&c == cases ? "" : ", ") + c.Column + " " + c.Type;
        if (std::string_view(c.Type).find("identity") == std::string_view::npos) {
            // The type ends at the first blank, which drops the null clause: "numeric(12,3) null"
            // gives "numeric(12,3)". A type in the cases must therefore contain no blank of its
            // own.
            const std::string_view type(c.Type);
            procedure += std::string(&c == cases ? "" : ", ") + "@" + c.Column + " " +
                         std::string(type.substr(0, type.find(' ')));
        }
    }
    Connection->ExecuteSQL(table + ")");
    Connection->ExecuteSQL(procedure + " as select 1");

    const TRows columns = Ask("columns", {"TABLE_NAME=mk_types"});
    // Fatal, because the loop below pairs columns[i] with cases[i] and would read past the end of
    // a shorter answer.
    ASSERT_EQ(columns.size(), std::size(cases));
    const TRows parameters = Ask("ProcedureParameters", {"PROCEDURE_NAME=mk_types_proc"});
    std::map<std::string, std::string> parameterTypes;
    for (const auto& row : parameters) {
        // In a parameter row, field 3 is the parameter's name, with its "@", and field 6 the type
        // name.
        parameterTypes[row[3]] = row[6];
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.Column);
        const auto& row = columns[i];
        EXPECT_EQ(row[3], c.Column);
        // Ordinals start at 1 and follow the order of the create statement.
        EXPECT_EQ(row[4], std::to_string(i + 1));
        // Compares from field 5 to the end of the row, so an extra trailing field fails as well.
        EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.end()), c.Expected);
        const auto parameter = parameterTypes.find(std::string("@") + c.Column);
        // The identity column has no parameter and is passed over here.
        if (parameter != parameterTypes.end()) {
            EXPECT_EQ(parameter->second, row[5]);
        }
    }
    EXPECT_EQ(parameterTypes.size(), std::size(cases));  // the return value and one per type but identity
}

TEST_F(MetaDataServer, ParametersOfAMissingProcedureAskTheFunctionsThenAnswerEmpty) {
    const std::string db = Server->Database();
    // An empty answer from the procedure call leads to a second request that looks for a function
    // of that name. The default pattern '%' of the first call becomes NULL in the second.
    EXPECT_TRUE(Ask("ProcedureParameters", {"PROCEDURE_NAME=mk_none"}).empty());
    EXPECT_EQ(Sent, (std::vector<std::string>{
                        "LANGUAGE exec sp_odbc_getprocedurecolumns 'mk_none', dbo, " + db + ", '%'",
                        "LANGUAGE exec sp_jdbc_getfunctioncolumns " + db + ", dbo, 'mk_none', NULL"}));
    // Only a parameter pattern other than "%" reaches the function call.
    EXPECT_TRUE(Ask("ProcedureParameters", {"PROCEDURE_NAME=mk_none", "PARAMETER_NAME=@a"}).empty());
    ASSERT_EQ(Sent.size(), 2u);
    EXPECT_EQ(Sent[1], "LANGUAGE exec sp_jdbc_getfunctioncolumns " + db + ", dbo, 'mk_none', '@a'");
}

TEST_F(MetaDataServer, IndexesListEachIndexOnce) {
    TRows rows = Ask("indexes", {"TABLE_NAME=mk_key"});
    std::map<std::string, std::string> unique;
    for (const auto& row : rows) {
        // emplace reports false when the name is already there. An answer with one row per index
        // column would list mk_key_vs twice and the key three times.
        EXPECT_TRUE(unique.emplace(row[5], row[6]).second) << "listed twice: " << row[5];
    }
    // The primary key's index, mk_key_vs and mk_key_s. Checked before the lookups below, since
    // operator[] adds an entry for a name it does not find.
    EXPECT_EQ(unique.size(), 3u);
    EXPECT_EQ(unique["mk_key_vs"], "0");
    EXPECT_EQ(unique["mk_key_s"], "1");
}

TEST_F(MetaDataServer, MissingTableRestrictionRaisesBeforeSending) {
    for (const char* kind : {"Indexes", "IndexColumns", "Constraints", "ConstraintColumns"}) {
        // The whole trace is compared, not just the request lines, so the refusal must come before
        // anything reaches the server.
        const size_t before = Server->TraceLines().size();
        try {
            Meta->GetMetaData(*Connection, kind, {"TABLE_SCHEMA=dbo"});
            ADD_FAILURE() << kind << " answered";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "TABLE_NAME restriction must be set") << kind;
        }
        EXPECT_EQ(Server->TraceLines().size(), before) << kind;
    }
}

TEST_F(MetaDataServer, KindsTheServerDoesNotAnswerAreRefusedBeforeSending) {
    // The core dispatches these kinds, but neither it nor the ASE class answers them.
    for (const char* kind : {"datatypes", "Users", " ROLES ", "userdefinedtypes", "packages"}) {
        const size_t before = Server->TraceLines().size();
        try {
            // TABLE_NAME is given so that the kind itself is refused, not a missing table
            // restriction.
            Meta->GetMetaData(*Connection, kind, {"TABLE_NAME=mk_key"});
            ADD_FAILURE() << kind << " answered";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unsupported metadata kind") << kind;
        }
        EXPECT_EQ(Server->TraceLines().size(), before) << kind;
    }
    // The metadata object still answers after a refusal.
    EXPECT_EQ(Ask("Tables", {"TABLE_NAME=mk_key"}).size(), 1u);
}

TEST_F(MetaDataServer, NamesWithQuotesAndMarkersAreFoundByEveryKind) {
    // Created between square brackets ("?" and "@" inside are no markers), a "]" between double
    // quotes (the test server takes no doubled "]").
    const auto bracketed = [](const std::string& name) {
        // Brackets serve the name with a double quote in it, which would otherwise end the quoted
        // name early.
        return name.find(']') != std::string::npos ? "\"" + name + "\"" : "[" + name + "]";
    };
    for (const std::string name : {"mk'q", "mk]b", "mk?x", "mk@y", "mk\"d", "mk;--c"}) {
        SCOPED_TRACE(name);
        // One column that is also the key gives one table, one column, one index and one
        // constraint, so every kind below must answer exactly one row.
        Connection->ExecuteSQL("create table " + bracketed(name) + " (k int not null, primary key (k))");
        for (const char* kind : {"Tables", "Columns", "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"}) {
            try {
                const TRows rows = Ask(kind, {"TABLE_NAME=" + name});
                // A wrong count ends the whole test, whereas an exception ends only this kind and
                // the loop goes on.
                ASSERT_EQ(rows.size(), 1u) << kind;
                EXPECT_EQ(Sent.size(), 1u) << kind;
            } catch (const std::exception& e) {
                ADD_FAILURE() << kind << ": " << e.what() << (Sent.empty() ? "" : " after " + Sent.back());
            }
        }
    }
}

TEST_F(MetaDataServer, AnInjectingNameLeavesTheTableInPlace) {
    TRows rows = Ask("columns", {"TABLE_NAME=x'; drop table mk_key --"});
    // The apostrophe is doubled, so the whole text is one literal that names no table: one
    // request, no rows.
    EXPECT_TRUE(rows.empty());
    ASSERT_EQ(Sent.size(), 1u);
    // mk_key still has its five columns a, b, c, v and s, so the drop inside the name was not run.
    EXPECT_EQ(Texts(Meta->GetMetaData(*Connection, "Columns", {"TABLE_NAME=mk_key"})).size(), 5u);
}

TEST_F(MetaDataServer, DatabasesAreTheServersList) {
    TRows rows = Ask("databases", {});
    ASSERT_EQ(Sent, std::vector<std::string>{"LANGUAGE SELECT name AS DATABASE_NAME FROM master.dbo.sysdatabases"});
    // Only the presence of the test database is required, since the server may hold others and the
    // query sets no order.
    bool found = false;
    for (const auto& row : rows) {
        found = found || row[0] == Server->Database();
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace halvik
