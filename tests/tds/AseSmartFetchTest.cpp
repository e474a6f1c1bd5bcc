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
        recordSet->OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string("k"); };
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

// Property 86 names fields read with the keys: their values are in the store from the open
// on, reading them fetches nothing, and a release keeps them; the other fields still come by
// range. With property 86 empty a key field read fetches the range; a name that is no field of
// the query is refused at the open.
TEST_F(SmartFetch, PrefetchedFieldsComeWithTheKeys) {
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    auto connection = test::MakeAseConnection(*Server);
    connection->Connect("");
    connection->ExecuteSQL("create table sf_pre (k int primary key, v varchar(40) null, w int null)");
    for (size_t k = 1; k <= 30; ++k) {
        const std::string n = std::to_string(k);
        connection->ExecuteSQL("insert into sf_pre values (" + n + ", 'v" + n + "', " + n + "0)");
    }
    const std::string sql = "select k, v, w from sf_pre order by k";
    const auto open = [&](std::unique_ptr<TCRRecordSet>& recordSet, std::unique_ptr<TCustomASESQLGenerator>& generator,
                          const char* prefetched) {
        recordSet = connection->CreateRecordSet();
        recordSet->SetProp(propUniDirectional, false);
        recordSet->SetProp(propRSText86, TVariant(prefetched));
        recordSet->OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string("k"); };
        generator = std::make_unique<TCustomASESQLGenerator>(std::make_unique<TQuerySQLService>(sql));
        generator->SetRecordSet(recordSet.get());
        auto fetch = std::make_unique<TCRSmartFetch>(*recordSet, *generator, *connection);
        fetch->FetchRows = 10;
        return fetch;
    };
    const auto field = [](TCRRecordSet& rs, size_t f) -> TCRFieldDesc& {
        return *static_cast<TCRFieldDesc*>(rs.FieldDescs()[f]);
    };

    std::unique_ptr<TCRRecordSet> recordSet;
    std::unique_ptr<TCustomASESQLGenerator> generator;
    auto fetch = open(recordSet, generator, "v");
    ASSERT_TRUE(fetch->Open(sql));
    ASSERT_EQ(fetch->RowCount(), 30u);
    EXPECT_TRUE(field(*recordSet, 0).FSmartFetchKey && field(*recordSet, 0).FSmartFetchPrefetched);
    EXPECT_TRUE(field(*recordSet, 1).FSmartFetchKey && field(*recordSet, 1).FSmartFetchPrefetched);
    EXPECT_FALSE(field(*recordSet, 2).FSmartFetchKey || field(*recordSet, 2).FSmartFetchPrefetched);
    for (size_t r = 0; r < 30; ++r) {
        fetch->Touch(r, field(*recordSet, 0));
        fetch->Touch(r, field(*recordSet, 1));
        EXPECT_EQ(StoredValue(*recordSet, *fetch, r, 1), "v" + std::to_string(r + 1));
        EXPECT_EQ(StoredValue(*recordSet, *fetch, r, 2), "NULL");
    }
    EXPECT_EQ(fetch->DataStatements(), 0u);
    EXPECT_EQ(fetch->FetchedRows(), 0u);
    fetch->Touch(4, field(*recordSet, 2));
    EXPECT_EQ(fetch->DataStatements(), 1u);
    EXPECT_EQ(StoredValue(*recordSet, *fetch, 4, 2), "50");
    fetch->Release(0, 30);
    EXPECT_EQ(StoredValue(*recordSet, *fetch, 4, 1), "v5");
    EXPECT_EQ(StoredValue(*recordSet, *fetch, 4, 2), "NULL");
    recordSet->Close();

    // Without property 86 the key field read is what fetches the range.
    fetch = open(recordSet, generator, "");
    ASSERT_TRUE(fetch->Open(sql));
    EXPECT_TRUE(field(*recordSet, 0).FSmartFetchKey);
    EXPECT_FALSE(field(*recordSet, 0).FSmartFetchPrefetched);
    EXPECT_FALSE(field(*recordSet, 1).FSmartFetchKey);
    EXPECT_EQ(StoredValue(*recordSet, *fetch, 0, 1), "NULL");
    fetch->Touch(0, field(*recordSet, 0));
    EXPECT_EQ(fetch->DataStatements(), 1u);
    EXPECT_EQ(StoredValue(*recordSet, *fetch, 0, 1), "v1");
    recordSet->Close();

    fetch = open(recordSet, generator, "v;nope");
    try {
        fetch->Open(sql);
        ADD_FAILURE() << "an unknown prefetched field was taken";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field nope not found");
    }
    EXPECT_FALSE(recordSet->Active());
}

}  // namespace
}  // namespace halvik
