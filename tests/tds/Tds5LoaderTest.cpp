// The ASE bulk loader against the test server: the table read with "select top 0", the INSERT
// with its "@" parameters, batches as the server's trace shows them, the values read back, and
// refused calls that leave every row to reach the server once with its own values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dataaccess/access/CRCommand.h"
#include "tds/Tds5Loader.h"
#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

// A table of the benchmark's shape plus a row version, its name needing quotes.
constexpr char TableName[] = "loader tab";
constexpr char QuotedTable[] = "[loader tab]";
constexpr char CreateTable[] =
    "create table [loader tab] (id int not null, name varchar(40) null, rv timestamp, value float null, "
    "ts datetime null, amount numeric(18,4) null)";

struct TRow {
    int32_t Id = 0;
    std::string Name;
    double Value = 0;
    std::string Ts;  // "yyyy-mm-dd hh:mm:ss"
    double Amount = 0;
};

// Days since 1899-12-30 (whole seconds) as "yyyy-mm-dd hh:mm:ss".
std::string DateText(double days) {
    const auto seconds = static_cast<time_t>(std::llround((days - 25569.0) * 86400.0));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The date of row `id`.
double DayOf(int32_t id) { return 46000 + (id % 5000) * 13 / 86400.0; }

TRow MakeRow(int32_t id) {
    TRow row;
    row.Id = id;
    row.Name = "name-" + std::to_string(id * 7919 % 100003);
    row.Value = id * 0.25 - 100;
    row.Ts = DateText(DayOf(id));
    row.Amount = id * 1.5 + 0.25;
    return row;
}

// One line per row, sorted by id, folded into a 64-bit FNV-1a digest.
uint64_t Digest(const std::vector<TRow>& rows) {
    uint64_t hash = 1469598103934665603ULL;
    for (const TRow& r : rows) {
        char line[160];
        std::snprintf(line, sizeof(line), "%d|%s|%.4f|%s|%.4f\n", r.Id, r.Name.c_str(), r.Value, r.Ts.c_str(),
                      r.Amount);
        for (const char* p = line; *p != 0; ++p) {
            hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
        }
    }
    return hash;
}

class Tds5Loader : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FServer.IsRunning()) << FServer.StartError();
        FConnection = test::MakeAseConnection(FServer);
        FConnection->Connect("");
        FConnection->ExecuteSQL(CreateTable);
    }

    // A prepared loader over the table's columns id, name, rv, value, ts, amount (the row
    // version third), given no types: they come from the table.
    std::unique_ptr<TCRLoader> MakeLoader(int32_t batchSize = 0, bool clearValues = true) {
        std::unique_ptr<TCRLoader> loader = FConnection->CreateLoader();
        loader->SetTableName(TableName);
        for (const char* name : {"id", "name", "rv", "value", "ts", "amount"}) {
            loader->AddColumn(name);
        }
        if (batchSize != 0) {
            loader->SetProp(propLoaderBatchSize, batchSize);
        }
        loader->SetProp(propLoaderOption95, clearValues);
        loader->Prepare();
        return loader;
    }

    // The row's values into the loader's row `row` (1-based); the row version gets none.
    static void PutRow(TCRLoader& loader, int32_t row, const TRow& r) {
        loader.PutColumnData(0, row, r.Id);
        loader.PutColumnData(1, row, r.Name);
        loader.PutColumnData(3, row, r.Value);
        loader.PutColumnData(4, row, TVariant::Date(DayOf(r.Id)));
        loader.PutColumnData(5, row, r.Amount);
    }

    std::vector<TRow> ReadBack() {
        std::vector<TRow> rows;
        for (const auto& v : test::Query(*FConnection, "select id, name, value, ts, amount from [loader tab] order by id")) {
            TRow r;
            r.Id = v[0].AsInt32();
            r.Name = v[1].IsNull() ? "<null>" : v[1].AsString();
            r.Value = v[2].IsNull() ? -1 : v[2].AsDouble();
            r.Ts = v[3].IsNull() ? "<null>" : v[3].AsString().substr(0, 19);
            r.Amount = v[4].IsNull() ? -1 : v[4].AsDouble();
            rows.push_back(std::move(r));
        }
        return rows;
    }

    // Rows per executed INSERT batch, from the trace: the parameter rows of the DYNAMIC
    // executes between each BEGIN TRANSACTION and its COMMIT, and one row per INSERT sent as a
    // language request of its own.
    std::vector<int32_t> BatchesInTrace(int32_t paramsPerRow) const {
        std::vector<int32_t> batches;
        bool inBatch = false;
        int32_t params = 0;
        for (const std::string& line : FServer.TraceLines()) {
            if (line == "LANGUAGE BEGIN TRANSACTION") {
                inBatch = true;
                params = 0;
            } else if (line == "LANGUAGE COMMIT" && inBatch) {
                batches.push_back(params / paramsPerRow);
                inBatch = false;
            } else if (line.rfind("DYNAMIC execute", 0) == 0 || line.rfind("LANGUAGE INSERT", 0) == 0) {
                int32_t count = 0;
                for (size_t at = line.find(" || "); at != std::string::npos; at = line.find(" || ", at + 1)) {
                    ++count;
                }
                if (inBatch) {
                    params += count;
                } else {
                    batches.push_back(count / paramsPerRow);
                }
            }
        }
        return batches;
    }

    test::TestServer FServer{test::AsePlainOptions(true)};
    std::unique_ptr<TASEConnection> FConnection;
};

TEST_F(Tds5Loader, SendsBatchesOfTheDefaultSizeAndTheValuesReadBackEqual) {
    auto loader = MakeLoader();
    auto& tds = static_cast<TTDS5Loader&>(*loader);
    EXPECT_EQ(tds.RowsPerBatch(), 1000);
    EXPECT_EQ(tds.QuotedTableName(), QuotedTable);
    // The row version gets no parameter and stays out of the column list.
    EXPECT_EQ(tds.InsertCommand()->FinalSQL(),
              "INSERT INTO [loader tab] (id, name, value, ts, amount) VALUES (@p1, @p2, @p4, @p5, @p6)");
    EXPECT_EQ(tds.InsertCommand()->Params().Count(), 5u);

    std::vector<TRow> expected;
    for (int32_t i = 1; i <= 2500; ++i) {
        expected.push_back(MakeRow(i));
        PutRow(*loader, i, expected.back());
    }
    EXPECT_EQ(loader->LoadedRows(), 2000);
    loader->DoLoad();
    EXPECT_EQ(loader->LoadedRows(), 2500);
    loader->Finish();
    EXPECT_EQ(loader->LastRow(), -1);

    EXPECT_EQ(test::CountTrace(FServer, std::string("LANGUAGE select top 0 * from ") + QuotedTable), 1u);
    EXPECT_EQ(BatchesInTrace(5), (std::vector<int32_t>{1000, 1000, 500}));
    const std::vector<TRow> back = ReadBack();
    ASSERT_EQ(back.size(), expected.size());
    EXPECT_EQ(Digest(back), Digest(expected));
    // The server filled the row version of every row itself.
    auto versions = test::Query(*FConnection, "select count(distinct rv) from [loader tab] where rv is not null");
    EXPECT_EQ(versions[0][0].AsInt32(), 2500);
}

// One row is one INSERT, run once as a language request with the parameters under the names
// its text gives them; so is each row with a batch size of 1.
TEST_F(Tds5Loader, OneRowExecutesOnce) {
    for (const int32_t batchSize : {0, 1}) {
        SCOPED_TRACE(batchSize);
        FConnection->ExecuteSQL("delete from [loader tab]");
        const size_t before = FServer.TraceLines().size();
        auto loader = MakeLoader(batchSize);
        const TRow row = MakeRow(42);
        PutRow(*loader, 1, row);
        loader->DoLoad();
        loader->Finish();
        std::vector<std::string> inserts;
        const std::vector<std::string> lines = FServer.TraceLines();
        for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].find("INSERT INTO") != std::string::npos || lines[i].rfind("DYNAMIC", 0) == 0) {
                inserts.push_back(lines[i]);
            }
        }
        ASSERT_EQ(inserts.size(), 1u);
        EXPECT_EQ(inserts[0].rfind("LANGUAGE INSERT INTO [loader tab] (id, name, value, ts, amount) VALUES "
                                   "(@p1, @p2, @p4, @p5, @p6) || p1 ",
                                   0),
                  0u)
            << inserts[0];
        const std::vector<TRow> back = ReadBack();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(Digest(back), Digest({row}));
    }
}

// A call refused by its checks at the start of a row (column index equal to the count, -1, a
// row number out of step) changes nothing: the row put again afterwards reaches the server
// once, with its own values, also where a batch boundary falls.
TEST_F(Tds5Loader, RefusedCallsLeaveEveryRowToArriveOnceWithItsOwnValues) {
    auto loader = MakeLoader(2);
    std::vector<TRow> expected;
    const TVariant stray("stray");
    for (int32_t i = 1; i <= 7; ++i) {
        expected.push_back(MakeRow(i));
        if (i > 1) {
            struct TBad {
                int32_t Col;
                int32_t Row;
                const char* Message;
            };
            for (const TBad& bad : {TBad{6, i, "Invalid column number"}, TBad{-1, i, "Invalid column number"},
                                    TBad{0, i + 1, "Invalid row number"}, TBad{0, i - 2, "Invalid row number"}}) {
                try {
                    loader->PutColumnData(bad.Col, bad.Row, stray);
                    ADD_FAILURE() << "row " << i << ": column " << bad.Col << " of row " << bad.Row << " accepted";
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), bad.Message);
                }
                EXPECT_EQ(loader->LastRow(), i - 2);
            }
        }
        PutRow(*loader, i, expected.back());
    }
    loader->DoLoad();
    loader->Finish();
    EXPECT_EQ(BatchesInTrace(5), (std::vector<int32_t>{2, 2, 2, 1}));
    const std::vector<TRow> back = ReadBack();
    ASSERT_EQ(back.size(), expected.size());
    EXPECT_EQ(Digest(back), Digest(expected));
}

TEST_F(Tds5Loader, RefusesCallsOutsideItsRunLateColumnsAndValuesForARowAlreadySent) {
    std::unique_ptr<TCRLoader> loader = FConnection->CreateLoader();
    loader->SetTableName(TableName);
    loader->AddColumn("id");
    EXPECT_THROW(
        {
            try {
                loader->PutColumnData(0, 1, 1);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "The PutColumnData method must be called from the OnPutData event only");
                throw;
            }
        },
        Exception);
    loader->Prepare();
    // A column added after Prepare has no place in the INSERT.
    loader->AddColumn("name");
    EXPECT_THROW(loader->PutColumnData(1, 1, "late"), Exception);
    EXPECT_EQ(loader->LastRow(), -1);
    loader->PutColumnData(0, 1, 1);
    loader->DoLoad();
    // Row 1 is sent: a further value for it would never reach the server.
    EXPECT_THROW(loader->PutColumnData(0, 1, 2), Exception);
    loader->PutColumnData(0, 2, 2);
    loader->DoLoad();
    loader->Finish();
    auto rows = test::Query(*FConnection, "select id from [loader tab] order by id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].AsInt32(), 1);
    EXPECT_EQ(rows[1][0].AsInt32(), 2);
}

// A preparation that fails leaves no run behind, and nothing is inserted.
TEST_F(Tds5Loader, FailedPreparationsSendNoRowAndLeaveNoRun) {
    struct TCase {
        const char* Name;
        std::string Table;
        std::vector<std::string> Columns;
        std::string Message;  // empty: any error
    };
    const TCase cases[] = {
        {"BlankTableName", "  ", {"id"}, "TableName must be defined"},
        {"MoreColumnsThanFields", TableName, {"id", "name", "rv", "value", "ts", "amount", "id"},
         "Table fields count < Columns.Count"},
        {"UnknownColumn", TableName, {"id", "nosuch"}, ""},
        {"UnknownTable", "no such table", {"id"}, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<TCRLoader> loader = FConnection->CreateLoader();
        loader->SetTableName(c.Table);
        for (const std::string& name : c.Columns) {
            loader->AddColumn(name);
        }
        try {
            loader->Prepare();
            ADD_FAILURE() << "prepared";
        } catch (const std::exception& e) {
            if (!c.Message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.Message);
            }
        }
        EXPECT_THROW(loader->PutColumnData(0, 1, 1), Exception);
        // The same loader prepares again once its table and columns are right.
        loader->SetTableName(TableName);
        loader->Columns().Clear();
        loader->AddColumn("id");
        loader->Prepare();
        loader->Finish();
    }
    EXPECT_EQ(test::CountTrace(FServer, "LANGUAGE INSERT"), 0u);
    EXPECT_EQ(test::CountTrace(FServer, "DYNAMIC"), 0u);
}

// With option 95 off a value stays for the next row until it is put again; with it on (the
// default) a column not put in a row is NULL there.
TEST_F(Tds5Loader, Option95DecidesWhetherValuesCarryOver) {
    for (const bool clearValues : {true, false}) {
        SCOPED_TRACE(clearValues);
        FConnection->ExecuteSQL("delete from [loader tab]");
        auto loader = MakeLoader(0, clearValues);
        loader->PutColumnData(0, 1, 1);
        loader->PutColumnData(1, 1, "first");
        loader->PutColumnData(0, 2, 2);
        loader->DoLoad();
        loader->Finish();
        auto rows = test::Query(*FConnection, "select id, name from [loader tab] order by id");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1][1].IsNull(), clearValues);
        if (!clearValues) {
            EXPECT_EQ(rows[1][1].AsString(), "first");
        }
    }
}

// Text and image columns take the text and bytes they are given; an empty one is NULL.
TEST_F(Tds5Loader, LargeObjectColumnsTakeTextAndBytes) {
    FConnection->ExecuteSQL("create table lobs (id int not null, doc text null, img image null)");
    std::unique_ptr<TCRLoader> loader = FConnection->CreateLoader();
    loader->SetTableName("lobs");
    loader->AddColumn("id");
    loader->AddColumn("doc");  // typed by the table
    loader->AddColumn("img", TDataType::dtBlob);
    loader->Prepare();
    std::string doc;
    for (int i = 0; i < 3000; ++i) {
        doc += static_cast<char>('a' + i % 26);
    }
    const std::vector<uint8_t> img = {0, 1, 2, 0xFE, 0xFF};
    loader->PutColumnData(0, 1, 1);
    loader->PutColumnData(1, 1, doc);
    loader->PutColumnData(2, 1, TVariant(img));
    loader->PutColumnData(0, 2, 2);
    loader->PutColumnData(1, 2, "");
    loader->DoLoad();
    loader->Finish();
    auto rows = test::Query(*FConnection, "select id, doc, datalength(img), img from lobs order by id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1].AsString(), doc);
    EXPECT_EQ(rows[0][2].AsInt32(), 5);
    EXPECT_TRUE(rows[1][1].IsNull());
    EXPECT_TRUE(rows[1][3].IsNull());
}

// A batch the server refuses stays pending with its rows: once the cause is gone, DoLoad sends
// it, and every row arrives once.
TEST_F(Tds5Loader, ARefusedBatchIsSentAgainWithItsRows) {
    FConnection->ExecuteSQL("create table keyed (id int primary key, name varchar(20) null)");
    FConnection->ExecuteSQL("insert into keyed values (2, 'in the way')");
    std::unique_ptr<TCRLoader> loader = FConnection->CreateLoader();
    loader->SetTableName("keyed");
    loader->AddColumn("id");
    loader->AddColumn("name");
    loader->SetProp(propLoaderBatchSize, 2);
    loader->Prepare();
    for (int32_t id = 1; id <= 2; ++id) {
        loader->PutColumnData(0, id, id);
        loader->PutColumnData(1, id, "row " + std::to_string(id));
    }
    EXPECT_ANY_THROW(loader->PutColumnData(0, 3, 3));
    EXPECT_EQ(loader->LoadedRows(), 0);
    EXPECT_EQ(loader->LastRow(), 1);
    // Nothing of the refused batch stayed on the server.
    auto before = test::Query(*FConnection, "select id from keyed");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0][0].AsInt32(), 2);
    FConnection->ExecuteSQL("delete from keyed");
    loader->PutColumnData(0, 3, 3);
    loader->PutColumnData(1, 3, "row 3");
    loader->DoLoad();
    loader->Finish();
    auto rows = test::Query(*FConnection, "select id, name from keyed order by id");
    ASSERT_EQ(rows.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[static_cast<size_t>(i)][0].AsInt32(), i + 1);
        EXPECT_EQ(rows[static_cast<size_t>(i)][1].AsString(), "row " + std::to_string(i + 1));
    }
}

}  // namespace
}  // namespace halvik
