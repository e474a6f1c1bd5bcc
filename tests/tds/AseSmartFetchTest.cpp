// Smart fetch on an ASE record set against the test server: the keys read at the open, the
// other columns by key when a row is touched. Without ReleaseFetchedRows every row read stays in
// the store; with it (a dynamic cursor) the rows read are let go whenever the caller moves on,
// so the store holds every key row and about one range of full rows, and a row read again shows
// what the server holds then.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dataaccess/access/CRSmartFetch.h"
#include "tds/ASESQLGenerator.h"
#include "tests/support/ServerSuite.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

constexpr size_t RowCount = 200;
constexpr size_t Rowset = 10;
constexpr size_t Range = 25;

class SmartFetch : public test::ServerSuite<SmartFetch> {
public:
    static test::TestServerOptions SuiteOptions() { return test::AsePlainOptions(false); }
};

// Field f of stored row r, as text ("NULL" for a null).
std::string StoredValue(TCRRecordSet& recordSet, TCRSmartFetch& fetch, size_t r, size_t f) {
    recordSet.GotoItem(fetch.Item(r));
    TRecBuf buffer = recordSet.AllocRecBuf();
    recordSet.GetRecord(buffer.get());
    TVariant value;
    recordSet.GetFieldAsVariant(*recordSet.FieldDescs()[f], buffer.get(), value);
    return value.IsEmptyOrNull() ? "NULL" : value.AsString();
}

// A scroll in rowsets of ten over 200 rows, ranges of 25: without release every row read stays
// (eight data statements, 200 rows held); with release the store never holds more than one range
// (one data statement per rowset), a released row's values other than the key are gone, and a
// row read again shows the server's value of that moment.
TEST_F(SmartFetch, ReleasedRowsKeepOneRangeInTheStore) {
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    connection->ExecuteSQL("create table sf_rows (k int primary key, v varchar(40) null, t text null)");
    for (size_t k = 1; k <= RowCount; ++k) {
        const std::string n = std::to_string(k);
        connection->ExecuteSQL("insert into sf_rows values (" + n + ", 'v" + n + "', 'text of row " + n + "')");
    }
    const std::string sql = "select k, v, t from sf_rows order by k";
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "kept");
        std::unique_ptr<TCRRecordSet> recordSet = connection->CreateRecordSet();
        recordSet->SetProp(propUniDirectional, false);
        // The key column, as the ODBC layer's catalog lookup names it.
        recordSet->OnGetKeyList = [](std::string_view, std::string_view) { return std::string("k"); };
        TCustomASESQLGenerator generator(std::make_unique<TQuerySQLService>(sql));
        generator.SetRecordSet(recordSet.get());
        TCRSmartFetch fetch(*recordSet, generator, *connection);
        ASSERT_TRUE(fetch.Open(sql));
        fetch.ReleaseFetchedRows = release;
        fetch.FetchRows = Range;
        ASSERT_EQ(fetch.RowCount(), RowCount);
        EXPECT_EQ(fetch.FetchedRows(), 0u);
        size_t most = 0;
        for (size_t first = 0; first < RowCount; first += Rowset) {
            fetch.ReleaseFetched();
            for (size_t r = first; r < first + Rowset; ++r) {
                fetch.Touch(r);
                ASSERT_EQ(fetch.Status(r), TFetchedStatus::fsFetched) << r;
                EXPECT_EQ(StoredValue(*recordSet, fetch, r, 1), "v" + std::to_string(r + 1));
            }
            most = std::max(most, fetch.FetchedRows());
        }
        EXPECT_EQ(fetch.KeyStatements(), 1u);
        if (!release) {
            EXPECT_EQ(most, RowCount);
            EXPECT_EQ(fetch.DataStatements(), RowCount / Range);
            EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 2), "text of row 1");
            continue;
        }
        EXPECT_LE(most, Range);
        EXPECT_GE(most, Rowset);
        EXPECT_EQ(fetch.DataStatements(), RowCount / Rowset);
        // The first rowset again: its rows were let go (only the key stays) and are read anew.
        fetch.ReleaseFetched();
        EXPECT_EQ(fetch.FetchedRows(), 0u);
        EXPECT_EQ(fetch.Status(0), TFetchedStatus::fsNotFetched);
        EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 0), "1");
        EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 1), "NULL");
        EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 2), "NULL");
        connection->ExecuteSQL("update sf_rows set v = 'changed' where k = 1");
        fetch.Touch(0);
        EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 1), "changed");
        EXPECT_EQ(StoredValue(*recordSet, fetch, 0, 2), "text of row 1");
        EXPECT_EQ(fetch.FetchedRows(), Range);
        recordSet->Close();
    }
}

}  // namespace
}  // namespace halvik
