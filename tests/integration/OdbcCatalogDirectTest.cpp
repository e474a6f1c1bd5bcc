// The catalog functions called in-process on the driver's exports against the test server:
// the order of the argument checks without a driver manager in front (unixODBC answers some
// of them itself), and the key columns a record set learns from the server
// (SQLSpecialColumns' procedure, through the handler the statement installs).

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dataaccess/access/CRRecordSet.h"
#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_MetaData.h"
#include "odbc/ODBC_Statement.h"
#include "tests/integration/CatalogArgumentCases.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using test::CatalogText;
using test::States;

// Each test gets its own environment, connection and statement in SetUp, so attributes set on them
// end with the test. The server and its tables serve all the tests, so a test has to leave the
// tables as it found them. The scripted rules make chosen catalog queries fail, and the server's
// trace shows what the driver really sent.
class DirectCatalog : public test::ServerSuite<DirectCatalog> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        // TraceSince and the request checks built on it read this trace.
        options.Trace = true;
        // SQLColumns on master: the table is gone by the time the query runs.
        options.Script = "rule ^LANGUAGE SELECT .*FROM   \\[master\\]\\.dbo\\.sysusers su,   "
                         "\\[master\\]\\.dbo\\.sysobjects so,   \\[master\\]\\.dbo\\.syscolumns\n"
                         "times always\ntokens " + ObjectDoesNotExist() + "\nend\n" +
                         // Any SQLColumns on cat_refused: the server refuses the query.
                         "rule ^LANGUAGE SELECT .*cat_refused\ntimes always\ntokens " +
                         ErrorTokens(229, "SELECT permission denied on object cat_refused.") + "\nend\n";
        return options;
    }

    static std::string ObjectDoesNotExist() {
        return ErrorTokens(17461, "Object does not exist in this database.");
    }

    // An EED of the error, severity 16, and a DONE with the error bit, as hex.
    static std::string ErrorTokens(int number, const std::string& message) {
        std::string body;
        const auto add = [&](std::initializer_list<int> bytes) {
            for (const int b : bytes) {
                body += static_cast<char>(b);
            }
        };
        // The number goes low byte first into four bytes, of which two are filled: 229 becomes E5
        // 00 00 00 and 17461 (0x4435) becomes 35 44 00 00. State 1, severity 16 and the length of
        // the five-character SQLSTATE follow.
        add({number & 0xFF, (number >> 8) & 0xFF, 0, 0, 1, 16, 5});
        body += "ZZZZZ";
        // Status, two bytes of transaction state, then the message length, low byte first. The
        // high length byte is fixed at 0, so a message has to stay below 256 bytes.
        add({0, 0, 0, static_cast<int>(message.size()), 0});
        body += message;
        add({0, 0, 1, 0});
        std::string token;
        token += static_cast<char>(0xE5);
        // The length counts the bytes after it, low byte first. For the 39-character text of
        // ObjectDoesNotExist the body is 7 + 5 + 5 + 39 + 4 = 60 bytes, sent as 3C 00.
        token += static_cast<char>(body.size() & 0xFF);
        token += static_cast<char>(body.size() >> 8);
        token += body;
        const char done[] = {static_cast<char>(0xFD), 2, 0, 0, 0, 0, 0, 0, 0};
        // The array holds zero bytes, so its size is given; read as a C string it would end after
        // two bytes.
        token.append(done, sizeof done);
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const char c : token) {
            // A plain char can be signed, and shifting 0xE5 without the cast could give a negative
            // index. With it, 0xE5 is written as "e" and then "5".
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        return hex;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // No driver manager loads the driver here, so its environment class is registered before
        // Connect allocates the first handle.
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        Connect("");
        // SetUp runs before each test, but the tables stay in the server, where a second "create
        // table" of the same name would fail.
        static bool created = false;
        if (!created) {
            for (const char* sql : {"create table cat_types (c char(10), i int null)",
                                    "create table cat_parent (id int primary key, name varchar(10) null)",
                                    "create table cat_child (k int, pid int references cat_parent(id), primary key (k))",
                                    "create table cat_plain (a int, b int)",
                                    "create table cat_unique (u int not null, v int)",
                                    "create unique index cat_unique_u on cat_unique (u)",
                                    "create table master.dbo.cat_gone (k int)"}) {
                ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(Stmt, CatalogText(sql), SQL_NTS)))
                    << sql << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
                SQLFreeStmt(Stmt, SQL_CLOSE);
            }
            created = true;
        }
    }
    void TearDown() override { Disconnect(); }

    void Connect(const std::string& extra) {
        // A failed ASSERT inside the helper returns from the helper alone. The wrapper stops
        // Connect too, before it allocates a statement on a connection that was not made.
        ASSERT_NO_FATAL_FAILURE(test::ConnectDriver(
            Env, Dbc,
            "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) + ";UID=" + Server->User() +
                ";PWD=" + Server->Password() + ";" + extra));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    void Disconnect() {
        // The statement belongs to the connection and is freed before it.
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        test::DisconnectDriver(Env, Dbc);
        Stmt = SQL_NULL_HSTMT;
    }

    std::vector<std::string> TraceSince(size_t mark) const {
        const std::vector<std::string> lines = Server->TraceLines();
        // The mark is a line count taken earlier: with mark 5 and 7 lines now, the last 2 come
        // back. The clamp keeps the start inside the vector when the trace is shorter than the
        // mark.
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
    }

    // GetKeyFieldNames of the connection's catalog object, called on the statement.
    std::string KeyFieldNames(const std::string& catalog, const std::string& schema, const std::string& table) {
        // An empty string is a valid answer (no key found), so the start value differs from it and
        // shows up when the lambda never ran.
        std::string names = "<not called>";
        EXPECT_EQ(RunInFrame<TODBCStatement>(Stmt,
                                             [&](TODBCStatement& statement) {
                                                 names = statement.Connection().MakeMetaData()->GetKeyFieldNames(
                                                     statement, catalog, schema, table);
                                             }),
                  SQL_SUCCESS)
            << table << " " << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        return names;
    }

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

TEST_F(DirectCatalog, ArgumentChecksComeInTheirOrderAndSendNothing) {
    // The shared cases run here with false; the suite that goes through the driver manager passes
    // true. The callback is asked for a statement on a lenient or a strict connection.
    test::RunCatalogArgumentCases(*Server, false, [&](bool strict) {
        // Connect overwrites the handle members, so the old connection is released first.
        // Statement handles returned earlier are invalid from here on.
        Disconnect();
        Connect(strict ? "AllowNullStringsInMetadata=No" : "");
        return Stmt;
    });
}

// "Object does not exist" between the catalog's existence check and the query: no rows, no error.
TEST_F(DirectCatalog, AnObjectGoneBeforeTheQueryGivesAnEmptyAnswer) {
    const size_t mark = Server->TraceLines().size();
    ASSERT_EQ(SQLColumns(Stmt, CatalogText("master"), SQL_NTS, nullptr, 0, CatalogText("cat_gone"), SQL_NTS, nullptr, 0),
              SQL_SUCCESS)
        << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    SQLSMALLINT columns = 0;
    SQLNumResultCols(Stmt, &columns);
    // The server answered with an error and no columns, so the 18 columns described here come from
    // the driver's own layout.
    EXPECT_EQ(columns, 18);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    const std::vector<std::string> sent = TraceSince(mark);
    // One request checks that the named catalog exists, the other is the column query that the
    // scripted rule answers with error 17461.
    ASSERT_EQ(sent.size(), 2u) << testing::PrintToString(sent);
    EXPECT_EQ(sent[0], "RPC sp_odbc_databases");
}

// A catalog query the server refuses fails its call; the statement's next catalog calls (on
// the record set kept from call to call) answer as usual, also after an empty answer.
TEST_F(DirectCatalog, AFailedCatalogQueryLeavesTheNextCallsWhole) {
    // Returns the names in COLUMN_NAME (result column 4), or the single entry "<error>" when the
    // call fails, which keeps a failure apart from an answer without rows. The failing path leaves
    // the statement untouched, so its diagnostics can still be read.
    const auto columnNames = [&](const char* catalog, const char* table) {
        std::vector<std::string> names;
        const SQLRETURN rc = SQLColumns(Stmt, catalog ? CatalogText(catalog) : nullptr, catalog ? SQL_NTS : 0,
                                        nullptr, 0, CatalogText(table), SQL_NTS, nullptr, 0);
        if (!SQL_SUCCEEDED(rc)) {
            names.push_back("<error>");
            return names;
        }
        while (SQL_SUCCEEDED(SQLFetch(Stmt))) {
            SQLCHAR name[64] = {};
            SQLLEN length = 0;
            SQLGetData(Stmt, 4, SQL_C_CHAR, name, sizeof name, &length);
            names.emplace_back(reinterpret_cast<char*>(name));
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return names;
    };
    using TNames = std::vector<std::string>;
    EXPECT_EQ(columnNames(nullptr, "cat_types"), (TNames{"c", "i"}));
    EXPECT_EQ(columnNames(nullptr, "cat_refused"), TNames{"<error>"});
    // Read before the next call on the statement, because an ODBC function clears the diagnostics
    // of the one before.
    EXPECT_FALSE(States(SQL_HANDLE_STMT, Stmt).empty());
    EXPECT_EQ(columnNames(nullptr, "cat_types"), (TNames{"c", "i"}));
    EXPECT_EQ(columnNames("master", "cat_gone"), TNames{});
    EXPECT_EQ(columnNames(nullptr, "cat_plain"), (TNames{"a", "b"}));
    EXPECT_EQ(columnNames(nullptr, "cat_refused"), TNames{"<error>"});
    EXPECT_EQ(columnNames(nullptr, "cat_unique"), (TNames{"u", "v"}));
}

TEST_F(DirectCatalog, MetadataIdIsCopiedFromTheConnectionToANewStatement) {
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0), SQL_SUCCESS);
    SQLHSTMT second = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &second), SQL_SUCCESS);
    // Starts equal to SQL_FALSE, so the first read has to write SQL_TRUE. The second read then has
    // to turn it back, so neither check can pass on a value left untouched.
    SQLULEN value = 0;
    EXPECT_EQ(SQLGetStmtAttr(second, SQL_ATTR_METADATA_ID, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, static_cast<SQLULEN>(SQL_TRUE));
    // The statement made before keeps its own.
    EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_METADATA_ID, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, static_cast<SQLULEN>(SQL_FALSE));
    SQLFreeHandle(SQL_HANDLE_STMT, second);
}

// Connection attribute 10011 switches SQLForeignKeys off: no rows, nothing sent.
TEST_F(DirectCatalog, TheForeignKeySwitch) {
    constexpr SQLINTEGER ForeignKeys = 10011;
    const auto foreignKeys = [&] {
        EXPECT_TRUE(SQL_SUCCEEDED(SQLForeignKeys(Stmt, nullptr, 0, nullptr, 0, CatalogText("cat_parent"), SQL_NTS,
                                                 nullptr, 0, nullptr, 0, nullptr, 0)));
        size_t rows = 0;
        while (SQL_SUCCEEDED(SQLFetch(Stmt))) {
            ++rows;
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return rows;
    };
    // The one row is cat_child.pid, the only foreign key that refers to cat_parent.
    EXPECT_EQ(foreignKeys(), 1u);
    ASSERT_EQ(SQLSetConnectAttr(Dbc, ForeignKeys, reinterpret_cast<SQLPOINTER>(SQL_FALSE), 0), SQL_SUCCESS);
    // Starts at 1 so that the 0 expected below must have been written by the driver.
    SQLULEN value = 1;
    EXPECT_EQ(SQLGetConnectAttr(Dbc, ForeignKeys, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 0u);
    const size_t mark = Server->TraceLines().size();
    EXPECT_EQ(foreignKeys(), 0u);
    EXPECT_TRUE(TraceSince(mark).empty());
    ASSERT_EQ(SQLSetConnectAttr(Dbc, ForeignKeys, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0), SQL_SUCCESS);
    EXPECT_EQ(foreignKeys(), 1u);
}

TEST_F(DirectCatalog, KeyFieldNamesComeFromTheBestRowIdentifier) {
    const std::string db = Server->Database();
    const size_t mark = Server->TraceLines().size();
    EXPECT_EQ(KeyFieldNames(db, "", "cat_parent"), "id");
    // The whole trace is compared: for the current database a single request goes out, with no
    // look at the database list first. N'R', N'C', N'U' ask for the best row identifier, valid for
    // the current row, nullable columns allowed.
    EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"LANGUAGE exec [" + db + "].dbo.sp_odbc_getversioncolumns "
                                                         "N'cat_parent', NULL, N'" + db + "', N'R', N'C', N'U', 3"});
    EXPECT_EQ(KeyFieldNames(db, "dbo", "cat_child"), "k");
    // Without a primary key a unique index on a NOT NULL column serves as the key. The next table
    // has neither and gives an empty string, as does a table that does not exist, and neither
    // leaves a diagnostic.
    EXPECT_EQ(KeyFieldNames(db, "", "cat_unique"), "u");
    EXPECT_EQ(KeyFieldNames(db, "", "cat_plain"), "");
    EXPECT_EQ(KeyFieldNames(db, "", "no_such_table"), "");
    EXPECT_TRUE(States(SQL_HANDLE_STMT, Stmt).empty());
    // A catalog the server does not list: no call at all.
    const size_t unknown = Server->TraceLines().size();
    EXPECT_EQ(KeyFieldNames("no_such_db", "", "cat_parent"), "");
    // The database list is still requested, as that is how the name is found to be unknown; the
    // procedure call is what stays out.
    EXPECT_EQ(TraceSince(unknown), std::vector<std::string>{"RPC sp_odbc_databases"});
    // Another catalog the server lists: the call goes to that database.
    const size_t other = Server->TraceLines().size();
    // The returned names do not matter here; the test looks at the database the request is sent
    // to.
    KeyFieldNames("master", "", "cat_parent");
    const std::vector<std::string> sent = TraceSince(other);
    ASSERT_EQ(sent.size(), 2u);
    // A search from position 0 that must match at 0 is a prefix test, so the remaining arguments
    // are left open.
    EXPECT_EQ(sent[1].rfind("LANGUAGE exec [master].dbo.sp_odbc_getversioncolumns N'cat_parent', NULL, N'master'", 0),
              0u)
        << sent[1];
}

TEST_F(DirectCatalog, TheStatementsRecordSetAsksTheServerForItsKeyColumns) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(Stmt, CatalogText("select id, name from cat_parent"), SQL_NTS)));
    // Reads the answer to its end before the handler sends a request of its own on the same
    // connection.
    while (SQL_SUCCEEDED(SQLFetch(Stmt))) {
    }
    std::string names = "<not called>";
    ASSERT_EQ(RunInFrame<TODBCStatement>(Stmt,
                                         [&](TODBCStatement& statement) {
                                             TCRRecordSet* recordSet = statement.Engine().ResultRecordSet();
                                             // These ASSERTs leave the lambda alone, not the test.
                                             // After such a return names still holds "<not
                                             // called>", and the comparison at the end fails as
                                             // well.
                                             ASSERT_NE(recordSet, nullptr);
                                             ASSERT_TRUE(static_cast<bool>(recordSet->OnGetKeyList));
                                             ASSERT_EQ(recordSet->TablesInfo().GetCount(), 1);
                                             names = recordSet->OnGetKeyList(
                                                 *recordSet->TablesInfo().GetItem(0), "");
                                         }),
              SQL_SUCCESS);
    EXPECT_EQ(names, "id");
}

}  // namespace
}  // namespace halvik
