/*
 * Tests a row store held in memory by comparing what it returns with worked-out expectations: a
 * long random run against a plain vector, then short tests of bookmarks, heap value ownership,
 * cached updates, filters, sharing and sort columns. Most go through a helper that owns one store
 * and one scratch record buffer, fills the buffer to add a row and reads rows back into the same
 * buffer. Adding a row leaves the store positioned on it, and a full walk leaves it past the last
 * row, so a test that needs a position afterwards has to set it again. Record numbers count from
 * 1, while the vector's indexes count from 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::TestMemData;

// A store of rows (ID, K nullable sort key, S heap string) and helpers to read them back.
class Store {
public:
    // The one buffer allocated here serves both for building rows and for reading them back, so a
    // read overwrites whatever Fill last put there.
    Store() : FData({{TDataType::dtInt32, 0, "ID"}, {TDataType::dtInt32, 0, "K"}, {TDataType::dtExtString, 20, "S"}}) {
        FData.Start();
        FRec = FData.AllocRecBuf();
    }

    TestMemData& Data() { return FData; }

    // Builds a row in FRec without storing it. An empty key skips the PutField for K, which leaves
    // the field as InitRecord set it, and that reads as NULL. S is derived from the id, so id 7
    // gives "row7", and IdOfRow can later tell whether the heap string still belongs to its row.
    void Fill(int id, std::optional<int> key) {
        FData.InitRecord(FRec.get());
        FData.CreateComplexFields(FRec.get(), true);
        FData.PutField(FData.Field(0), FRec.get(), &id, 4, false, false);
        if (key) {
            FData.PutField(FData.Field(1), FRec.get(), &*key, 4, false, false);
        }
        const std::string text = "row" + std::to_string(id);
        FData.PutField(FData.Field(2), FRec.get(), text.data(), static_cast<uint16_t>(text.size()), false, false);
    }
    void Append(int id, std::optional<int> key) {
        Fill(id, key);
        FData.AppendRecord(FRec.get());
    }
    void Insert(int id, std::optional<int> key) {
        Fill(id, key);
        FData.InsertRecord(FRec.get());
    }
    // Works on a scratch buffer or on a stored row. The ID is copied straight out of the field's
    // bytes, while S goes through GetField and must match the text Fill derived from that id. A
    // mismatch is recorded as a test failure, yet the id is still returned.
    int IdOfRow(uint8_t* row) {
        int32_t id;
        std::memcpy(&id, TData::FieldData(FData.Field(0), row), 4);
        char text[32];
        uint16_t len = 0;
        bool blank = false;
        FData.GetField(FData.Field(2), row, text, len, false, blank);
        EXPECT_EQ(std::string(text, len), "row" + std::to_string(id));
        return id;
    }
    // The check for a current item comes first so that being before the first row, past the last
    // one or in an empty store gives nullopt. On a row, the record is copied into FRec and
    // replaces its contents.
    std::optional<int> CurrentId() {
        if (FData.CurrentItem() == nullptr) {
            return std::nullopt;
        }
        FData.GetRecord(FRec.get());
        return IdOfRow(FRec.get());
    }
    // The rows in list order, walking with GetNextRecord; checks record numbers on the way.
    std::vector<int> Walk() {
        std::vector<int> ids;
        // SetToBegin stands before the first row, so the first GetNextRecord delivers row 1. The
        // loop ends at EOF, and the caller's earlier position is lost. The expected record number
        // is simply the count of ids gathered so far.
        FData.SetToBegin();
        while (true) {
            FData.GetNextRecord(FRec.get());
            if (FData.GetEOF()) {
                break;
            }
            ids.push_back(IdOfRow(FRec.get()));
            EXPECT_EQ(FData.GetRecordNo(), static_cast<int32_t>(ids.size()));
        }
        return ids;
    }

private:
    // Members are destroyed in reverse order of declaration, so the buffer goes first and the
    // store that allocated it goes last.
    TestMemData FData;
    TRecBuf FRec;
};

// A store of rows (ID, K, S) for the tests of one behaviour each.
class RecordStore : public testing::Test {
protected:
    // Appends rows 1 to count, each keyed by its id.
    void AppendIds(int count) {
        for (int id = 1; id <= count; ++id) {
            store.Append(id, id);
        }
    }
    // Appends a row and returns its bookmark.
    TRecBookmark AppendMarked(int id, std::optional<int> key) {
        // Relies on Append leaving the store on the new row, because GetBookmark marks the current
        // row. This holds for a sorted store too, where the row may not be the last.
        store.Append(id, key);
        TRecBookmark bookmark;
        data.GetBookmark(bookmark);
        return bookmark;
    }

    Store store;
    // A shorthand bound to the store above. It has to be declared after it, since members are
    // initialised in declaration order.
    TestMemData& data = store.Data();
};

struct ModelRow {
    int Id;
    std::optional<int> Key;
    int Saved;  // natural position saved at the first sort, 0 for none
};

enum class SortState { None, Asc, Desc };

// A strict ordering: equal keys, two NULLs among them, give false both ways, so stable sorts keep
// such rows in their present order. Descending only flips the sign test. For key 3 against NULL,
// cmp gives 1, so ascending puts NULL first and descending puts 3 first.
bool KeyLess(const ModelRow& a, const ModelRow& b, SortState sort) {
    // NULL keys first ascending; the descending order reverses the whole comparison.
    auto cmp = [](const std::optional<int>& x, const std::optional<int>& y) {
        if (!x && !y) {
            return 0;
        }
        if (!x) {
            return -1;
        }
        if (!y) {
            return 1;
        }
        return *x < *y ? -1 : (*x > *y ? 1 : 0);
    };
    const int c = cmp(a.Key, b.Key);
    return sort == SortState::Desc ? c > 0 : c < 0;
}

// Thousands of mixed inserts, deletes, sorts, bookmarks and moves against a vector model.
TEST(RecordStoreModel, RandomOperationsMatchVectorModel) {
    Store store;
    TestMemData& data = store.Data();
    std::vector<ModelRow> model;
    int current = -1;  // index in model; -1 when not on a row
    SortState sort = SortState::None;
    bool orderSaved = false;
    int nextId = 1;
    std::vector<std::pair<TRecBookmark, int>> bookmarks;
    // The seed is fixed, and the draws use plain remainders of the generator's standard output, so
    // a run repeats exactly and the step number in a failure message can be reached again.
    std::mt19937 rng(3124);

    // Compares the whole list and the record count, then undoes the side effect of Walk, which
    // ends at EOF, by going back to the row the model regards as current.
    auto checkAll = [&](int step) {
        std::vector<int> expected;
        for (const auto& row : model) {
            expected.push_back(row.Id);
        }
        ASSERT_EQ(store.Walk(), expected) << "step " << step;
        ASSERT_EQ(data.GetRecordCount(), static_cast<int32_t>(model.size()));
        // Back to the model's position.
        if (current >= 0) {
            data.SetRecordNo(current + 1);
            ASSERT_EQ(store.CurrentId(), model[static_cast<size_t>(current)].Id) << "step " << step;
        } else {
            data.SetToBegin();
        }
    };

    for (int step = 0; step < 4000; ++step) {
        // The draw picks an operation by range, but a branch whose extra condition fails passes
        // the draw on. With 150 rows, a draw below 30 becomes a delete when there is a current
        // row, and with no current row it becomes a SetRecordNo. A draw of 65 to 74 with no
        // bookmarks reaches the sort branch. Draws from 90 up change nothing.
        const unsigned op = rng() % 100;
        // About one key in five is NULL and the others lie in 0 to 19. With up to 150 rows, equal
        // keys are frequent, which exercises the order of ties.
        const std::optional<int> key = rng() % 5 == 0 ? std::nullopt : std::optional<int>(static_cast<int>(rng() % 20));
        if (op < 30 && model.size() < 150) {
            const int id = nextId++;
            if (sort == SortState::None && current >= 0 && rng() % 2 == 0) {
                store.Insert(id, key);
                // The new row takes the current row's place and becomes current itself, so the
                // index stays as it is: with current at 2, the new row sits at index 2 and the old
                // one moves to 3.
                model.insert(model.begin() + current, ModelRow{id, key, 0});
            } else {
                store.Append(id, key);
                ModelRow row{id, key, 0};
                if (sort == SortState::None) {
                    model.push_back(row);
                    current = static_cast<int>(model.size()) - 1;
                } else {
                    // A row added to a sorted store goes after the rows with an equal key, which
                    // is what upper_bound finds. In ascending keys 1, 3, 3, 5, a new 3 lands at
                    // index 3.
                    const auto at = std::upper_bound(model.begin(), model.end(), row,
                                                     [sort](const ModelRow& a, const ModelRow& b) { return KeyLess(a, b, sort); });
                    // The index is taken before the insertion, because inserting into the vector
                    // invalidates the iterator.
                    current = static_cast<int>(at - model.begin());
                    model.insert(at, row);
                }
            }
            ASSERT_EQ(store.CurrentId(), id) << "step " << step;
        } else if (op < 45 && current >= 0) {
            data.DeleteRecord();
            model.erase(model.begin() + current);
            // After a delete the following row becomes current, so the index can stay. Deleting
            // the last row falls back to the new last one: with five rows and current at 4, four
            // remain and current becomes 3. An emptied store has no current row.
            if (model.empty()) {
                current = -1;
            } else if (current >= static_cast<int>(model.size())) {
                current = static_cast<int>(model.size()) - 1;
            }
            ASSERT_EQ(store.CurrentId(), current >= 0 ? std::optional<int>(model[static_cast<size_t>(current)].Id)
                                                     : std::nullopt)
                << "step " << step;
        } else if (op < 55) {
            // The range reaches one past each end: with three rows it yields 0 to 4. Numbers 1 to
            // 3 move the position, while 0 and 4 must leave the current row where it was.
            const int recNo = static_cast<int>(rng() % (model.size() + 2));
            data.SetRecordNo(recNo);
            if (recNo >= 1 && recNo <= static_cast<int>(model.size())) {
                current = recNo - 1;
            }
            if (current >= 0) {
                ASSERT_EQ(store.CurrentId(), model[static_cast<size_t>(current)].Id) << "step " << step;
            }
        } else if (op < 65) {
            if (current >= 0) {
                TRecBookmark bookmark;
                data.GetBookmark(bookmark);
                bookmarks.emplace_back(bookmark, model[static_cast<size_t>(current)].Id);
                // Keeps the latest 20 bookmarks and drops the oldest. Bookmarks of deleted rows
                // are left in on purpose for the next branch, which needs them to try positions
                // that are gone.
                if (bookmarks.size() > 20) {
                    bookmarks.erase(bookmarks.begin());
                }
            }
        } else if (op < 75 && !bookmarks.empty()) {
            const auto& [bookmark, id] = bookmarks[rng() % bookmarks.size()];
            // The id is copied by an init capture, since a structured binding cannot be captured
            // by its plain name before C++20.
            const auto alive = std::find_if(model.begin(), model.end(), [id = id](const ModelRow& r) { return r.Id == id; });
            // A bookmark of a released row is validated without reading released memory.
            const bool positioned = data.SetToBookmark(&bookmark);
            if (alive != model.end()) {
                ASSERT_TRUE(positioned);
                ASSERT_EQ(store.CurrentId(), id) << "step " << step;
                current = static_cast<int>(alive - model.begin());
            } else {
                // For a deleted row the result of either call is not compared with the model, and
                // SetToBookmark may have moved the store. checkAll therefore verifies the rows and
                // brings the position back, and the continue skips the common end of the step,
                // whose work it has done.
                data.BookmarkValid(&bookmark);
                checkAll(step);
                continue;
            }
        } else if (op < 80) {
            const unsigned choice = rng() % 3;
            const SortState next = choice == 0 ? SortState::None : (choice == 1 ? SortState::Asc : SortState::Desc);
            const int currentId = current >= 0 ? model[static_cast<size_t>(current)].Id : -1;
            // Setting the sort that is already in force must change neither the order nor the
            // current row, so the model is left alone here.
            if (next == sort) {
                data.SetIndexFieldNames(next == SortState::None ? "" : (next == SortState::Asc ? "K" : "K DESC"));
            } else if (next != SortState::None) {
                // The natural order is saved by the first sort of a non-empty store.
                if (!orderSaved && !model.empty()) {
                    // Positions are saved from 1 because 0 marks a row without one. Switching
                    // straight from ascending to descending does not save again, or the first
                    // sorted order would be taken for the natural one.
                    for (size_t i = 0; i < model.size(); ++i) {
                        model[i].Saved = static_cast<int>(i) + 1;
                    }
                    orderSaved = true;
                }
                // Sorting starts from the present order, not the natural one, so rows with equal
                // keys keep the relative order that an earlier sort gave them.
                std::stable_sort(model.begin(), model.end(),
                                 [next](const ModelRow& a, const ModelRow& b) { return KeyLess(a, b, next); });
                data.SetIndexFieldNames(next == SortState::Asc ? "K" : "K DESC");
            } else {
                if (sort != SortState::None && orderSaved) {
                    // Rows with a saved position come first by that position, and rows added while
                    // sorted (Saved 0) follow in their present order. Saved values 3, 0, 1, 0
                    // become 1, 3, 0, 0. All are then cleared so that the next sort saves afresh.
                    std::stable_sort(model.begin(), model.end(), [](const ModelRow& a, const ModelRow& b) {
                        if (a.Saved == b.Saved || a.Saved < 1) {
                            return false;
                        }
                        return b.Saved < 1 || a.Saved < b.Saved;
                    });
                    for (auto& row : model) {
                        row.Saved = 0;
                    }
                    orderSaved = false;
                }
                data.SetIndexFieldNames("");
                if (sort != SortState::None) {
                    data.SortItems();
                }
            }
            sort = next;
            if (currentId >= 0) {
                // Sorting reorders rows but removes none, so the id is found, and the store is
                // expected to stay on the same row at its new index.
                const auto it = std::find_if(model.begin(), model.end(), [currentId](const ModelRow& r) { return r.Id == currentId; });
                current = static_cast<int>(it - model.begin());
                ASSERT_EQ(store.CurrentId(), currentId);
            }
        } else if (op < 90) {
            // Next or prior.
            if (rng() % 2 == 0) {
                data.GetNextRecord(nullptr);
                // Index -1 stands for the position before the first row, so next goes from -1 to 0
                // in a non-empty store and from the last row to -1. Prior gives -1 from the first
                // row and from -1.
                current = current + 1 < static_cast<int>(model.size()) ? current + 1 : -1;
            } else {
                data.GetPriorRecord(nullptr);
                current = current > 0 ? current - 1 : -1;
            }
            ASSERT_EQ(store.CurrentId(), current >= 0 ? std::optional<int>(model[static_cast<size_t>(current)].Id)
                                                     : std::nullopt)
                << "step " << step;
            if (current < 0) {
                data.SetToBegin();
            }
        }
        if (current < 0) {
            data.SetToBegin();  // the model's "no row" is the position before the first
        }
        if (step % 10 == 0) {
            checkAll(step);
        }
    }
    checkAll(-1);
}

TEST_F(RecordStore, DataIdAndBookmarksAcrossReopen) {
    const TRecBookmark bookmark = AppendMarked(1, 1);
    EXPECT_EQ(bookmark.DataId, data.DataId());
    EXPECT_EQ(bookmark.RecNo, 1);
    const int32_t before = data.DataId();
    data.Close();
    data.Start();
    EXPECT_GT(data.DataId(), before);
    store.Append(2, 2);
    store.Append(3, 3);
    data.SetToBegin();
    // The old bookmark is no longer this data's: positioning falls back to its record number.
    EXPECT_TRUE(data.SetToBookmark(&bookmark));
    // The bookmark was taken on record 1 of the earlier data. After the reopen, record 1 is the
    // row with id 2, so the fallback lands on a different row than the one marked.
    EXPECT_EQ(store.CurrentId(), 2);
}

TEST_F(RecordStore, BookmarkOfADeletedRowStaysInvalidWhenItsSlotIsReused) {
    AppendIds(3);
    const TRecBookmark second = [&] {
        data.SetToBegin();
        data.GetNextRecord(nullptr);
        data.GetNextRecord(nullptr);
        TRecBookmark bookmark;
        data.GetBookmark(bookmark);
        return bookmark;
    }();
    const TRecBookmark third = [&] {
        data.GetNextRecord(nullptr);
        TRecBookmark bookmark;
        data.GetBookmark(bookmark);
        return bookmark;
    }();
    data.SetToBookmark(&second);
    data.DeleteRecord();
    const TRecBookmark appended = AppendMarked(9, 9);
    EXPECT_EQ(appended.Item, second.Item);  // the freed slot holds the new row
    EXPECT_FALSE(data.BookmarkValid(&second));
    // The item address in the old bookmark is in use again, so the address alone cannot tell the
    // two rows apart. The bookmark must be refused even though its slot holds a live row, while
    // the one taken after the reuse works.
    EXPECT_FALSE(data.SetToBookmark(&second));
    EXPECT_TRUE(data.BookmarkValid(&appended));
    EXPECT_TRUE(data.SetToBookmark(&third));
    EXPECT_EQ(store.CurrentId(), 3);
    EXPECT_TRUE(data.SetToBookmark(&appended));
    EXPECT_EQ(store.CurrentId(), 9);
}

TEST(RecordStoreOwnership, OneBufferReusedForAppendsWithoutInitRecord) {
    // The stored row owns the heap string after the append; writing the next value into the
    // same buffer must neither free it nor make every row read the last value.
    TestMemData data({{TDataType::dtExtString, 20, "S"}});
    data.Start();
    TRecBuf buffer = data.AllocRecBuf();
    data.InitRecord(buffer.get());
    for (const char* text : {"first", "second", "third"}) {
        data.PutField(data.Field(0), buffer.get(), text, static_cast<uint16_t>(std::strlen(text)), false, false);
        data.AppendRecord(buffer.get());
    }
    std::vector<std::string> read;
    data.SetToBegin();
    for (data.GetNextRecord(buffer.get()); !data.GetEOF(); data.GetNextRecord(buffer.get())) {
        char text[32];
        uint16_t len = 0;
        bool blank = false;
        // Reads the stored row itself rather than the buffer, so a string shared by mistake
        // between rows would show up as repeated text.
        data.GetField(data.Field(0), data.ItemRow(data.CurrentItem()), text, len, false, blank);
        read.emplace_back(text, len);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"first", "second", "third"}));
}

// The heap-held text kinds, each with a writer that puts text into a row buffer.
struct HeapWriter {
    const char* Name;
    TDataType Type;
    void (*Write)(TestMemData& data, uint8_t* rec, const std::string& text);
};

// dtExtString is listed twice because its text can enter the buffer by two routes, the raw
// PutField and the variant. The lambdas capture nothing, which lets them convert to the plain
// function pointer in Write.
const HeapWriter kHeapWriters[] = {
    {"ExtStringPutField", TDataType::dtExtString,
     [](TestMemData& data, uint8_t* rec, const std::string& text) {
         data.PutField(data.Field(0), rec, text.data(), static_cast<uint16_t>(text.size()), false, false);
     }},
    {"ExtStringVariant", TDataType::dtExtString,
     [](TestMemData& data, uint8_t* rec, const std::string& text) {
         data.PutFieldAsVariant(data.Field(0), rec, TVariant(text));
     }},
    {"ExtWideStringVariant", TDataType::dtExtWideString,
     [](TestMemData& data, uint8_t* rec, const std::string& text) {
         data.PutFieldAsVariant(data.Field(0), rec, TVariant(text));
     }},
    {"ExtVarBytesVariant", TDataType::dtExtVarBytes,
     [](TestMemData& data, uint8_t* rec, const std::string& text) {
         data.PutFieldAsVariant(data.Field(0), rec, TVariant(std::vector<uint8_t>(text.begin(), text.end())));
     }},
};

// Moves with a null buffer and reads the stored rows directly, so the caller's record buffer keeps
// whatever it shares with a row. Byte values are turned into strings so that the different kinds
// can be compared in one way. The store is left at EOF.
std::vector<std::string> StoredTexts(TestMemData& data) {
    std::vector<std::string> texts;
    data.SetToBegin();
    for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr)) {
        TVariant value;
        data.GetFieldAsVariant(data.Field(0), data.ItemRow(data.CurrentItem()), value);
        if (value.VarType() == TVarType::varBytes) {
            const std::vector<uint8_t> bytes = value.AsBytes();
            texts.emplace_back(bytes.begin(), bytes.end());
        } else {
            texts.push_back(value.AsString());
        }
    }
    return texts;
}

TEST(RecordStoreOwnership, ChangingARowReadBackLeavesTheStoredRow) {
    // A row read into a buffer shares its heap values with the stored row; writing a field
    // of the buffer freed the stored row's value and the next allocation reused it, so the
    // first row read "fourt". Long texts too (heap buffers above the pooled sizes).
    for (const HeapWriter& writer : kHeapWriters) {
        for (const size_t size : {size_t{0}, size_t{3000}}) {
            SCOPED_TRACE(std::string(writer.Name) + " padded to " + std::to_string(size));
            auto text = [size](const char* word) { return word + std::string(size, '.'); };
            TestMemData data({{writer.Type, 8000, "S"}});
            data.Start();
            TRecBuf buffer = data.AllocRecBuf();
            data.InitRecord(buffer.get());
            writer.Write(data, buffer.get(), text("first"));
            data.AppendRecord(buffer.get());
            // Read the stored row back, change the buffer twice (the second write replaces the
            // buffer's own value) and append it as a new row.
            data.SetToBegin();
            data.GetNextRecord(buffer.get());
            writer.Write(data, buffer.get(), text("second"));
            writer.Write(data, buffer.get(), text("fourth"));
            data.AppendRecord(buffer.get());
            EXPECT_EQ(StoredTexts(data), (std::vector<std::string>{text("first"), text("fourth")}));
            // Read back and changed in place, with and without the edit that gives the stored
            // row copies first; null and a value again on the way.
            for (const bool edit : {false, true}) {
                // Both passes change the first row, first to "third" and then to "fifth", so only
                // "fifth" remains for the check after the loop. SetNull drops the buffer's value
                // before the new one is written, covering the step through NULL.
                data.SetToBegin();
                data.GetNextRecord(buffer.get());
                if (edit) {
                    data.EditRecord(buffer.get());
                }
                data.SetNull(data.Field(0), buffer.get(), true);
                writer.Write(data, buffer.get(), text(edit ? "fifth" : "third"));
                data.PostRecord(buffer.get());
            }
            EXPECT_EQ(StoredTexts(data), (std::vector<std::string>{text("fifth"), text("fourth")}));
            // The buffer now shares the updated row's value again.
            writer.Write(data, buffer.get(), text("sixth"));
            data.AppendRecord(buffer.get());
            EXPECT_EQ(StoredTexts(data), (std::vector<std::string>{text("fifth"), text("fourth"), text("sixth")}));
            data.Close();
        }
    }
}

TEST_F(RecordStore, RowsStayUnmodified) {
    EXPECT_EQ(data.GetUpdateStatus(), TItemStatus::isUnmodified);
    EXPECT_EQ(data.GetUpdateResult(), TUpdateRecAction::urNone);
    // Even a freshly appended row reports isUnmodified and has no update pending.
    store.Append(1, 1);
    EXPECT_EQ(data.GetUpdateStatus(), TItemStatus::isUnmodified);
    EXPECT_EQ(data.GetUpdateResult(), TUpdateRecAction::urNone);
    EXPECT_FALSE(data.GetUpdatesPending());
}

// The cached-update operations find nothing to apply, commit, cancel, restore or revert: each
// leaves the rows, their order, the record count, the position and every row's status alone,
// whether called with no current row, on a row, or at EOF.
TEST_F(RecordStore, CachedUpdateOperationsChangeNothing) {
    const std::vector<std::pair<const char*, std::function<void(TData&)>>> operations = {
        {"ApplyAll", [](TData& d) { d.ApplyUpdates(AllUpdateRecKinds); }},
        {"ApplyDeletes", [](TData& d) { d.ApplyUpdates(UpdateRecKindBit(TUpdateRecKind::ukDelete)); }},
        {"ApplyNone", [](TData& d) { d.ApplyUpdates(0); }},
        {"Commit", [](TData& d) { d.CommitUpdates(); }},
        {"Cancel", [](TData& d) { d.CancelUpdates(); }},
        {"Restore", [](TData& d) { d.RestoreUpdates(); }},
        {"Revert", [](TData& d) { d.RevertRecord(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        operation(data);  // no rows at all
        EXPECT_EQ(data.GetRecordCount(), 0);
    }
    AppendIds(3);
    store.Append(9, std::nullopt);
    const std::vector<int> rows = store.Walk();
    ASSERT_EQ(rows, (std::vector<int>{1, 2, 3, 9}));
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // Record 2 lies in the middle and record 4 is the last row, the one with a NULL key. The
        // item pointer is compared as well as the number, so replacing the row by another at the
        // same place would be noticed.
        for (int32_t recordNo : {2, 4}) {
            data.SetRecordNo(recordNo);
            TItemHeader* current = data.CurrentItem();
            operation(data);
            EXPECT_EQ(data.CurrentItem(), current);
            EXPECT_EQ(data.GetRecordNo(), recordNo);
            EXPECT_EQ(data.GetUpdateStatus(), TItemStatus::isUnmodified);
            EXPECT_EQ(data.GetUpdateResult(), TUpdateRecAction::urNone);
        }
        data.SetToEnd();
        operation(data);
        EXPECT_TRUE(data.GetEOF());
        EXPECT_FALSE(data.GetUpdatesPending());
        EXPECT_FALSE(data.GetUpdatesPendingNotApplied());
        EXPECT_EQ(data.GetRecordCount(), 4);
        EXPECT_EQ(store.Walk(), rows);
    }
}

TEST_F(RecordStore, InsertBeforeFirstShiftsOffset) {
    AppendIds(5);
    data.SetToBegin();
    data.GetNextRecord(nullptr);
    store.Insert(6, 0);
    // The row in front has Order 0 but record number 1, so an Order must not be used as a record
    // number directly. The walk below confirms that the numbers still run from 1 to 6.
    EXPECT_EQ(data.CurrentItem()->Order, 0);
    EXPECT_EQ(data.GetRecordNo(), 1);
    EXPECT_EQ(store.Walk(), (std::vector<int>{6, 1, 2, 3, 4, 5}));
}

TEST_F(RecordStore, BookmarkComparisonAndValidity) {
    const TRecBookmark first = AppendMarked(1, 5);
    const TRecBookmark second = AppendMarked(2, 4);
    EXPECT_EQ(data.CompareBookmarks(nullptr, nullptr), 0);
    // A missing bookmark counts as later than a given one, and two missing ones are equal.
    EXPECT_EQ(data.CompareBookmarks(&first, nullptr), -1);
    EXPECT_EQ(data.CompareBookmarks(nullptr, &first), 1);
    EXPECT_EQ(data.CompareBookmarks(&first, &second), -1);
    data.SetIndexFieldNames("K");  // items keep their identity; order follows the sort
    // The keys are 5 for the first row and 4 for the second, so sorting by K puts the second in
    // front and the result changes sign.
    EXPECT_EQ(data.CompareBookmarks(&first, &second), 1);
    EXPECT_TRUE(data.BookmarkValid(&first));
    // Release the second row (and with it the only used slot of no block) and compare again.
    data.SetToBookmark(&second);
    data.DeleteRecord();
    // With one row gone the list order can no longer decide. The record numbers stored when the
    // bookmarks were taken, 1 and 2, do, and they give the order from before the sort.
    EXPECT_EQ(data.CompareBookmarks(&first, &second), -1);  // by record numbers
    EXPECT_FALSE(data.BookmarkValid(nullptr));
}

TEST_F(RecordStore, ReleasedBlockIsNotRead) {
    TRecBookmark bookmark = AppendMarked(1, 1);
    bookmark.RecNo = -1;  // only the item can position it
    data.DeleteRecord();  // the block of the only item is freed
    // The bookmark's item now points into freed memory, so these calls have to reject it without
    // following the pointer.
    EXPECT_FALSE(data.GotoItem(bookmark.Item));
    EXPECT_FALSE(data.SetToBookmark(&bookmark));
    EXPECT_FALSE(data.BookmarkValid(&bookmark));
}

TEST_F(RecordStore, FilterHidesRows) {
    AppendIds(6);
    data.FilterFunc1 = [this](uint8_t* row) {
        int32_t id;
        std::memcpy(&id, TData::FieldData(data.Field(0), row), 4);
        return id % 2 == 0;
    };
    // Assigning the function by itself filters nothing; FilterUpdated applies it. The same call is
    // needed after the function is removed, or the odd ids would stay hidden.
    data.FilterUpdated();
    EXPECT_EQ(data.GetRecordCount(), 3);
    EXPECT_EQ(store.Walk(), (std::vector<int>{2, 4, 6}));
    // Record numbers address visible rows only, so with 2, 4 and 6 showing, number 2 is the row
    // with id 4.
    data.SetRecordNo(2);
    EXPECT_EQ(store.CurrentId(), 4);
    data.FilterFunc1 = nullptr;
    data.FilterUpdated();
    EXPECT_EQ(store.Walk(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(RecordStore, SharersSeeTheRowsAndCloseWithTheSource) {
    TestMemData& source = data;
    AppendIds(3);
    // Created without fields of its own: after ShareData it uses the source's descriptor list, the
    // same object. That is why IdOfRow, which goes by the source's fields, can read a buffer
    // filled by the sharer.
    TestMemData sharer({});
    sharer.ShareData(&source);
    EXPECT_EQ(sharer.SharedSource(), &source);
    EXPECT_TRUE(sharer.Active());
    EXPECT_EQ(&sharer.FieldDescs(), &source.FieldDescs());
    EXPECT_EQ(sharer.GetRecordCount(), 3);
    TRecBuf rec = sharer.AllocRecBuf();
    sharer.SetToBegin();
    sharer.GetNextRecord(rec.get());
    sharer.GetNextRecord(rec.get());
    EXPECT_EQ(store.IdOfRow(rec.get()), 2);
    // The source's position is its own.
    EXPECT_EQ(store.CurrentId(), 3);
    store.Append(4, 4);
    EXPECT_EQ(sharer.GetRecordCount(), 4);
    sharer.SetToEnd();
    sharer.GetPriorRecord(rec.get());
    EXPECT_EQ(store.IdOfRow(rec.get()), 4);
    // Freeing the sharer's rows leaves the source's alone.
    sharer.Close();
    EXPECT_EQ(sharer.SharedSource(), nullptr);
    EXPECT_EQ(store.Walk(), (std::vector<int>{1, 2, 3, 4}));
    // Closing the source closes its sharers.
    TestMemData second({});
    second.ShareData(&source);
    bool closedByHook = false;
    TestMemData third({});
    third.ShareData(&source);
    // With this hook the sharer closes itself when the source closes, whereas the second sharer
    // has no hook and must end up inactive all the same.
    third.OnSharerClose = [&closedByHook, &third] {
        closedByHook = true;
        third.Close();
    };
    source.Close();
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.SharedSource(), nullptr);
    EXPECT_TRUE(closedByHook);
    EXPECT_EQ(third.SharedSource(), nullptr);
}

struct IndexNamesCase {
    const char* Name;
    std::string Text;
    std::string Error;  // empty: parses
    // Also checked after an error: columns parsed before the faulty word stay in the list. "A DESC
    // ASC" leaves column A, so 1 is expected, while an unknown field name leaves 0.
    size_t Columns;
};

const IndexNamesCase kIndexNamesCases[] = {
    {"DescThenAsc", "A DESC; B", "", 2},
    {"Commas", ",A,,B CIS", "", 2},
    {"TwoOrderWords", "A DESC ASC", "Invalid IndexFieldNames format!", 1},
    {"TwoTypeWords", "A CIS BIN", "Invalid IndexFieldNames format!", 1},
    {"UnknownWord", "A UP", "Invalid IndexFieldNames format!", 1},
    {"Symbol", "A = B", "Invalid IndexFieldNames format!", 1},
    {"BracketName", "[Two Words] BIN", "", 1},
    {"QuotedName", "'A'", "", 1},
    {"MissingField", "Nope", "Field Nope not found", 0},
    {"Blank", "   ", "", 0},
};

class IndexFieldNames : public testing::TestWithParam<IndexNamesCase> {};

TEST_P(IndexFieldNames, Parse) {
    const auto& c = GetParam();
    TestMemData data({{TDataType::dtInt32, 0, "A"}, {TDataType::dtString, 5, "B"}, {TDataType::dtInt32, 0, "Two Words"}});
    data.Start();
    if (c.Error.empty()) {
        data.SetIndexFieldNames(c.Text);
    } else {
        try {
            data.SetIndexFieldNames(c.Text);
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
    }
    EXPECT_EQ(data.SortColumns().size(), c.Columns);
}

INSTANTIATE_TEST_SUITE_P(Table, IndexFieldNames, testing::ValuesIn(kIndexNamesCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(IndexFieldNames, ColumnOptions) {
    TestMemData data({{TDataType::dtInt32, 0, "A"}, {TDataType::dtString, 5, "B"}});
    data.Start();
    // The word after a name sets that column's options alone: DESC affects A, and CIS makes B
    // compare without regard to case, which GetSortOptions reports as a flag.
    data.SetIndexFieldNames("A DESC; B CIS");
    ASSERT_EQ(data.SortColumns().size(), 2u);
    EXPECT_EQ(data.SortColumns()[0].DescendingOrder, 1);
    EXPECT_EQ(data.SortColumns()[1].SortType, TSortType::stCaseInsensitive);
    EXPECT_EQ(data.GetSortOptions(data.SortColumns()[1]), coCaseInsensitive);
}

TEST_F(RecordStore, NullsFirstAscendingLastDescending) {
    store.Append(1, 3);
    store.Append(2, std::nullopt);
    store.Append(3, 1);
    data.SetIndexFieldNames("K");
    // The keys are 3, NULL and 1 for ids 1, 2 and 3. Ascending order is NULL, 1, 3, giving ids 2,
    // 3, 1, and descending is the exact reverse.
    EXPECT_EQ(store.Walk(), (std::vector<int>{2, 3, 1}));
    data.SetIndexFieldNames("K DESC");
    EXPECT_EQ(store.Walk(), (std::vector<int>{1, 3, 2}));
    // Restoring the natural order puts rows inserted while sorted at the end.
    store.Append(4, 2);
    data.SetIndexFieldNames("");
    data.SortItems();
    // Key 2 put row 4 between keys 3 and 1 while the descending sort was on. Having no place in
    // the natural order, it now follows the three rows that do.
    EXPECT_EQ(store.Walk(), (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace halvik
