// TMemData: the item list, navigation, record numbers, bookmarks, filtering and sorting of the
// in-memory record store.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRParser.h"
#include "dataaccess/storage/MemData.h"

namespace halvik {

namespace {

// Identity of each opening of a record store, copied into bookmarks; the first opening in
// the process gets 2.
std::atomic<int32_t> DataIdCounter{1};

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// to unsigned char are needed because std::toupper is undefined for negative char values.
bool SameKeyword(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void InvalidIndexFieldNames() { throw Exception("Invalid IndexFieldNames format!"); }

}  // namespace

// FBlockManager and FSortColumns are plain pointers that start at the store's own objects;
// ShareData redirects them and UnshareData brings them back. Members are initialised in
// declaration order, so the owning pointers must be declared before the plain ones.
TMemData::TMemData(const TDataTypeRules& rules)
    : TData(rules),
      FOwnBlockManager(std::make_unique<TBlockManager>()),
      FOwnSortColumns(std::make_unique<std::vector<TSortColumn>>()),
      FBlockManager(FOwnBlockManager.get()),
      FSortColumns(FOwnSortColumns.get()) {
    InitData();
}

TMemData::~TMemData() {
    try {
        Close();  // closes the sharers and frees the rows
    } catch (...) {
        // Releasing row values cannot fail for a consistent store; nothing more to do here.
    }
}

void TMemData::InitData() {
    TData::InitData();
    FFirstItem = nullptr;
    FLastItem = nullptr;
    FCurrentItem = nullptr;
    FFetchedRows = 0;
    FOrderSaved = false;
    // A sharer works on the block manager of its source, so resetting the free list here would
    // disturb rows it does not own. It also takes no new identity.
    if (SharedSource() == nullptr) {
        FBlockManager->ResetFreeList();
        // fetch_add returns the value before the addition, so adding 1 gives the new counter
        // value. Two stores opened at the same time on different threads still get different
        // identities.
        FDataId = DataIdCounter.fetch_add(1) + 1;
    }
}

// Sharing copies pointers to the list, block manager and sort columns, not the rows. A source that
// is not a TMemData gets no more than the base class handling.
void TMemData::ShareData(TData* source) {
    TData::ShareData(source);
    auto* store = dynamic_cast<TMemData*>(source);
    if (store == nullptr) {
        return;
    }
    FBlockManager = store->FBlockManager;
    FSortColumns = store->FSortColumns;
    FIndexFieldNames = store->FIndexFieldNames;
    FFirstItem = store->FFirstItem;
    FLastItem = store->FLastItem;
    FOrderSaved = store->FOrderSaved;
    // With the same identity, a bookmark taken in one of the sharing stores is treated by the
    // other as its own and resolved through the item pointer.
    FDataId = store->FDataId;
    // The position is not shared: each store moves its own FCurrentItem over the common list.
    FCurrentItem = nullptr;
    FActive = true;
}

// Nothing is freed here, since the rows belong to the source. The store just drops its pointers
// into them and returns to its own, separate block manager and sort columns.
void TMemData::UnshareData() {
    FActive = false;
    TData::UnshareData();
    FBlockManager = FOwnBlockManager.get();
    FSortColumns = FOwnSortColumns.get();
    FFirstItem = nullptr;
    FLastItem = nullptr;
    FCurrentItem = nullptr;
}

// The head and tail are copies in each sharer, so they go stale when the source links or unlinks
// an end item. This takes them over again and leaves the sharer's own position alone.
void TMemData::SyncSharedState() {
    if (auto* store = dynamic_cast<TMemData*>(SharedSource()); store != nullptr) {
        FOrderSaved = store->FOrderSaved;
        FFirstItem = store->FFirstItem;
        FLastItem = store->FLastItem;
    }
    TData::SyncSharedState();
}

void TMemData::FreeData() {
    // A sharer forgets the list without releasing values or blocks, which are still in use by the
    // source.
    if (SharedSource() != nullptr) {
        FFirstItem = nullptr;
        FLastItem = nullptr;
        FCurrentItem = nullptr;
        TData::FreeData();
        return;
    }
    // Walking all rows is needed only if some top-level complex field has a type kept outside the
    // string heap, or if the heap has large buffers. Otherwise clearing the heap releases the
    // values in one step.
    bool releaseRows = false;
    for (const auto& field : FieldDescs()) {
        if (field && field->IsComplex() && !field->HasParent()) {
            releaseRows = releaseRows || !IsHeapDataType(field->DataType()) || StringHeap().HasLargeBufs();
        }
    }
    // This walk reads the items and their values, so it has to come before the heap is cleared and
    // the blocks are freed.
    if (releaseRows) {
        for (TItemHeader* item = FFirstItem; item != nullptr; item = item->Next) {
            FreeComplexFields(ItemRow(item), true);
        }
    }
    StringHeap().Clear();
    FBlockManager->FreeAllBlocks();
    FFirstItem = nullptr;
    FLastItem = nullptr;
    FCurrentItem = nullptr;
    TData::FreeData();
}

// The base class call comes first because the record size and the field lookup in
// ParseIndexFieldNames depend on the fields it sets up.
void TMemData::InternalInitFields() {
    TData::InternalInitFields();
    FBlockManager->RecordSize = RecordSize();
    ParseIndexFieldNames();
}

// Sort columns hold plain TFieldDesc pointers, so they are dropped before the base class clears
// the fields.
void TMemData::ClearFields() {
    ClearSortColumns();
    TData::ClearFields();
}

// Links a new item at the tail without making it current; InternalInsertRecord does that. The
// Order given here is provisional, as the last item may be omitted and carry 0, and ReorderItems
// settles it afterwards.
TItemHeader* TMemData::AppendItem() {
    TItemHeader* item = FBlockManager->AllocItem();
    InitItem(item);
    item->Prev = FLastItem;
    item->Next = nullptr;
    if (FLastItem != nullptr) {
        FLastItem->Next = item;
        item->Order = FLastItem->Order + 1;
    } else {
        FFirstItem = item;
        item->Order = 1;
    }
    FLastItem = item;
    return item;
}

// The new item goes in front of the current one, at the tail at EOF or in an empty list, and at
// the head at BOF. Outside those cases a current item is required, because its links are read.
// Numbering is left to ReorderItems.
TItemHeader* TMemData::InsertItem() {
    if (GetEOF() || FFirstItem == nullptr) {
        return AppendItem();
    }
    if (GetBOF()) {
        FCurrentItem = FFirstItem;
    }
    TItemHeader* item = FBlockManager->AllocItem();
    InitItem(item);
    TItemHeader* before = FCurrentItem;
    item->Next = before;
    item->Prev = before->Prev;
    if (before->Prev != nullptr) {
        before->Prev->Next = item;
    } else {
        FFirstItem = item;
    }
    before->Prev = item;
    return item;
}

void TMemData::ReleaseItemValues(TItemHeader* item) { FreeComplexFields(ItemRow(item), true); }

// Unlinks the item, then frees its values and its slot. If it was current, the position passes to
// the next item, or to the previous one when the tail is removed. Record counts and numbers are
// left to the caller.
void TMemData::DeleteItem(TItemHeader* item) {
    if (item->Prev == nullptr && item->Next == nullptr) {
        FFirstItem = nullptr;
        FLastItem = nullptr;
        FCurrentItem = nullptr;
        FBOF = true;
        FEOF = true;
    } else if (item->Prev == nullptr) {
        FFirstItem = item->Next;
        FFirstItem->Prev = nullptr;
        if (FCurrentItem == item) {
            FCurrentItem = FFirstItem;
        }
    } else if (item->Next == nullptr) {
        FLastItem = item->Prev;
        FLastItem->Next = nullptr;
        if (FCurrentItem == item) {
            FCurrentItem = FLastItem;
        }
    } else {
        item->Prev->Next = item->Next;
        item->Next->Prev = item->Prev;
        if (FCurrentItem == item) {
            FCurrentItem = item->Next;
        }
    }
    // The values are reached through the row, so they must be released before the slot goes back
    // to the block manager.
    ReleaseItemValues(item);
    FBlockManager->FreeItem(item);
}

// The filter is not consulted, so the position can land on an omitted item; GetRecord then moves
// on to the next visible one.
bool TMemData::GotoItem(TItemHeader* item) {
    if (!IsLive(item)) {
        return false;
    }
    FCurrentItem = item;
    FBOF = false;
    FEOF = false;
    return true;
}

bool TMemData::IsItemValid(TItemHeader* item) const {
    if (item == nullptr) {
        return false;
    }
    if (item == FCurrentItem) {
        return true;
    }
    // The argument is compared by address and never dereferenced, so a pointer to an item that is
    // gone can be passed in. The price is a walk over the list for any item but the current one.
    for (TItemHeader* p = FFirstItem; p != nullptr; p = p->Next) {
        if (p == item) {
            return p->Mark == ItemUsedMark;
        }
    }
    return false;
}

// The position is before the first row, with no current item; the next forward step picks the
// first visible one. For an empty list FEOF keeps its value, so a store can be at BOF and EOF at
// once.
void TMemData::SetToBegin() {
    FCurrentItem = nullptr;
    FBOF = true;
    if (FFirstItem != nullptr) {
        FEOF = false;
    }
}

void TMemData::SetToEnd() {
    FCurrentItem = nullptr;
    FEOF = true;
    if (FFirstItem != nullptr) {
        FBOF = false;
    }
}

void TMemData::StepRecord(uint8_t* recBuf, bool forward) {
    // Moving forward starts after BOF and may end at EOF; moving back is the mirror image.
    bool& startFlag = forward ? FBOF : FEOF;
    bool& endFlag = forward ? FEOF : FBOF;
    // Items may sit unaligned inside their blocks: the links are read as fields, not
    // through member pointers.
    auto step = [forward](const TItemHeader* item) { return forward ? item->Next : item->Prev; };
    TItemHeader* const first = forward ? FFirstItem : FLastItem;
    // Already past the end in this direction: the position and the buffer stay as they are.
    if (forward ? GetEOF() : GetBOF()) {
        return;
    }
    TItemHeader* item;
    // Leaving the start clears its flag even when no visible row follows. If the filter hides
    // every row, a forward step from BOF therefore ends with FBOF false and FEOF true.
    if (forward ? GetBOF() : GetEOF()) {
        startFlag = false;
        item = first;
    } else {
        item = FCurrentItem != nullptr ? step(FCurrentItem) : first;
    }
    while (item != nullptr && OmitRecord(item)) {
        item = step(item);
    }
    // No visible row is left. With rows A and B, B omitted, a forward step from A ends here with
    // no current item and FEOF set, and recBuf is not written.
    if (item == nullptr) {
        FCurrentItem = nullptr;
        endFlag = true;
        return;
    }
    FCurrentItem = item;
    FBOF = false;
    FEOF = false;
    if (recBuf != nullptr) {
        GetRecord(recBuf);
    }
}

void TMemData::GetNextRecord(uint8_t* recBuf) {
    StepRecord(recBuf, true);
}

void TMemData::GetPriorRecord(uint8_t* recBuf) {
    StepRecord(recBuf, false);
}

// Reading can move the position: if there is no current item, or it is omitted, this steps to the
// next visible row. At BOF or EOF, or if that step finds nothing, recBuf stays unfilled.
void TMemData::GetRecord(uint8_t* recBuf) {
    if (GetEOF() || GetBOF()) {
        return;
    }
    if (FCurrentItem == nullptr || OmitRecord(FCurrentItem)) {
        GetNextRecord(recBuf);
        return;
    }
    FBlockManager->GetRecord(FCurrentItem, recBuf);
}

void TMemData::GetOldRecord(uint8_t* recBuf) { GetRecord(recBuf); }

void TMemData::PutRecord(const uint8_t* recBuf) {
    HALVIK_ASSERT(FCurrentItem != nullptr, "PutRecord without a current item");
    // The stored filter verdict belongs to the old values, so it is dropped and the filter runs
    // again on the new ones.
    FCurrentItem->FilterState = TItemFilterState::fsNotChecked;
    FBlockManager->PutRecord(FCurrentItem, recBuf);
    ForgetOwnedValues(ItemRow(FCurrentItem));
}

// Links an item at the position, stores the buffer in it, moves it to its sorted place, then
// counts and renumbers. The order matters: comparing needs the stored row, and ReorderItems needs
// the final place and count.
void TMemData::InternalInsertRecord(uint8_t* recBuf) {
    TItemHeader* previous = FCurrentItem;
    FCurrentItem = InsertItem();
    FBOF = false;
    FEOF = false;
    PutRecord(recBuf);
    // Blobs are committed while the buffer still has their pointers; these are cleared at the end
    // of this method.
    if (HasBlobFields()) {
        for (const auto& field : FieldDescs()) {
            if (field && field->IsBlob() && !field->HasParent()) {
                if (auto* blob = static_cast<TBlob*>(FieldPointer(*field, recBuf)); blob != nullptr) {
                    blob->Commit();
                }
            }
        }
    }
    // The new item sits just before the previous current one, so comparing these two tells which
    // way to move. With 10, 20, 30 and the position on 20, inserting 25 gives a positive
    // direction; the item passes 20 and stops before 30.
    if (!FSortColumns->empty()) {
        const int direction = previous == nullptr ? -1 : CompareRecords(recBuf, ItemRow(previous));
        MoveSortedItem(direction);
    }
    // The count must include the new row before ReorderItems runs, which uses FRecordCount to
    // choose the side to renumber and, at times, as the starting number.
    if (!OmitRecord(FCurrentItem)) {
        ++FRecordCount;
    }
    ReorderItems(FCurrentItem, TReorderOption::roInsert);
    // The stored row now owns the buffer's by-reference values: the buffer lets go of them,
    // so that writing its next row into it replaces nothing the stored row holds.
    if (HasComplexFields()) {
        for (const auto& field : FieldDescs()) {
            if (field && field->IsComplex() && !field->HasParent() &&
                field->FFieldDescKind != TFieldDescKind::fdkCalculated) {
                SetFieldPointer(*field, recBuf, nullptr);
            }
        }
        ForgetOwnedValues(recBuf);
    }
}

void TMemData::InsertRecord(uint8_t* recBuf) {
    // This runs before any item is linked, so an exception from it stops the insert with the list
    // still unchanged.
    DoInsertRecord();
    InternalInsertRecord(recBuf);
}

void TMemData::AppendRecord(uint8_t* recBuf) {
    // SetToEnd sets FEOF, which makes InsertItem take its append branch. In a sorted store the row
    // then moves from the tail to its sorted place.
    SetToEnd();
    InsertRecord(recBuf);
}

void TMemData::UpdateRecord(uint8_t* recBuf) {
    HALVIK_ASSERT(FCurrentItem != nullptr, "UpdateRecord without a current item");
    DoUpdateRecord();
    FPosting = false;
    // The old and new keys are compared before PutRecord overwrites the old ones. Changing 20 to
    // 35 in an ascending 10, 20, 30 gives a positive direction, so the item later moves towards
    // the tail, past 30.
    const int direction = FSortColumns->empty() ? 0 : CompareRecords(recBuf, ItemRow(FCurrentItem));
    // This too must be read before PutRecord, which resets FilterState.
    const bool wasVisible = FCurrentItem->FilterState != TItemFilterState::fsOmitted;
    PutRecord(recBuf);
    ForgetOwnedValues(recBuf);  // the stored row holds the buffer's heap values now
    // A changed key moves the item, and the full reorder recounts the visible rows. With equal
    // keys the item keeps its place, so only the count may need adjusting.
    if (direction != 0) {
        MoveSortedItem(direction);
        ReorderItems(nullptr, TReorderOption::roFull);
    } else if (wasVisible && OmitRecord(FCurrentItem)) {
        --FRecordCount;
    }
}

void TMemData::PostRecord(uint8_t* recBuf) {
    // FilterFunc1 is set aside while the base class posts, so it cannot hide the row halfway
    // through. The explicit nullptr is needed because a move does not guarantee an empty source.
    // Both the normal and the exception path put the function back.
    auto saved = std::move(FilterFunc1);
    FilterFunc1 = nullptr;
    try {
        TData::PostRecord(recBuf);
    } catch (...) {
        FilterFunc1 = std::move(saved);
        throw;
    }
    FilterFunc1 = std::move(saved);
    if (FilterFunc1 && FCurrentItem != nullptr) {
        // Any verdict reached during posting was made without FilterFunc1, so the row has to be
        // checked again.
        FCurrentItem->FilterState = TItemFilterState::fsNotChecked;
        if (OmitRecord(FCurrentItem)) {
            --FRecordCount;
        }
    }
}

void TMemData::DeleteRecord() {
    HALVIK_ASSERT(FCurrentItem != nullptr, "DeleteRecord without a current item");
    // At the last fetched row more rows are requested first, so that the position can pass to a
    // following row after the delete instead of falling back to the previous one.
    if (FCurrentItem->Next == nullptr) {
        FetchNext(false);
    }
    CheckFetched(ItemRow(FCurrentItem));
    DoDeleteRecord();
    DeleteCurrentItem();
}

void TMemData::DeleteCurrentItem() {
    // Visibility is read while the item still exists; DeleteItem frees it and leaves FCurrentItem
    // on a neighbour, or null for an emptied list. The count is lowered before ReorderItems, which
    // relies on it.
    const bool wasVisible = !OmitRecord(FCurrentItem);
    DeleteItem(FCurrentItem);
    if (wasVisible) {
        --FRecordCount;
    }
    ReorderItems(FCurrentItem, TReorderOption::roDelete);
}

// Order is relative: the record number is Order plus FRecordNoOffset. This lets a change near the
// head shift the numbers of all later rows by altering one offset. Without a current item the
// number is 0.
int32_t TMemData::GetRecordNo() const {
    return FCurrentItem == nullptr ? 0 : FCurrentItem->Order + FRecordNoOffset;
}

// Searches from the head, the current item or the last visible item, whichever promises the
// shorter walk. If the number is below 1 or is not found, the position stays where it was.
void TMemData::SetRecordNo(int32_t value) {
    if (FFirstItem == nullptr || value < 1) {
        return;
    }
    TItemHeader* start = FCurrentItem != nullptr ? FCurrentItem : FFirstItem;
    TItemHeader* last = FLastItem;
    // Omitted items carry Order 0 after reordering, so the last visible item is needed to measure
    // the distance from the tail.
    while (last != nullptr && OmitRecord(last)) {
        last = last->Prev;
    }
    if (last == nullptr) {
        return;
    }
    auto distance = [this, value](const TItemHeader* item) {
        return std::abs(static_cast<int64_t>(item->Order) + FRecordNoOffset - value);
    };
    TItemHeader* from;
    bool forward;
    // The head is roughly value steps away. With 100 rows and the position on 60, going to 10
    // compares 90 and 50 with 10 and starts at the head; going to 55 starts at the current item, 5
    // steps back.
    if (distance(last) > value && distance(start) > value) {
        from = FFirstItem;
        forward = true;
    } else {
        from = distance(start) <= distance(last) ? start : last;
        forward = from->Order + FRecordNoOffset < value;
    }
    for (TItemHeader* item = from; item != nullptr;) {
        if (!OmitRecord(item) && item->Order + FRecordNoOffset == value) {
            FCurrentItem = item;
            FBOF = false;
            FEOF = false;
            return;
        }
        if (forward) {
            // The target may lie beyond the rows fetched so far, so more are requested at the tail
            // before giving up.
            if (item->Next == nullptr && !FetchNext(false)) {
                return;
            }
            item = item->Next;
        } else {
            item = item->Prev;
        }
    }
}

// Renumbers visible items after a change and gives omitted ones Order 0. roFull numbers the whole
// list from 1 and recounts it; the other modes renumber from the given item towards one end and
// expect FRecordCount to be up to date.
void TMemData::ReorderItems(TItemHeader* item, TReorderOption mode) {
    if (mode == TReorderOption::roFull) {
        item = FFirstItem;
    }
    // The list is empty or has no item to start from. FRecordCount is not touched on this path.
    if (item == nullptr) {
        NotifySharers();
        return;
    }
    int32_t neighbour = 0;
    if (mode != TReorderOption::roFull) {
        if (item->Next != nullptr) {
            neighbour = item->Next->Order;
        } else if (item->Prev != nullptr) {
            neighbour = item->Prev->Order;
        } else {
            item->Order = OmitRecord(item) ? 0 : 1;
            FRecordNoOffset = 0;
            return;
        }
    }
    // Fixed before the loop, because FOrderSaved turns true at the first item while the remaining
    // ones still need their order saved.
    const bool saveOrders = mode == TReorderOption::roFull && !FOrderSaved;
    int32_t n;
    // A neighbour in the upper half means the tail is probably nearer. With 10 rows and offset 0
    // the limit is 5: neighbour 8 renumbers towards the tail, neighbour 2 towards the head.
    if (mode == TReorderOption::roFull || neighbour > (FRecordCount + FRecordNoOffset) / 2) {
        // Kept because FRecordNoOffset may be set to 0 below, while the Orders not yet rewritten
        // are still relative to the old offset.
        const int32_t oldOffset = FRecordNoOffset;
        TItemHeader* visible = item->Prev;
        while (visible != nullptr && OmitRecord(visible)) {
            visible = visible->Prev;
        }
        if (visible != nullptr) {
            n = visible->Order + 1;
        } else {
            n = 1;
            FRecordNoOffset = 0;
        }
        for (TItemHeader* p = item; p != nullptr; p = p->Next) {
            if (saveOrders) {
                // The record number, not the raw Order: after inserts before the first row an
                // Order can be 0 or below, which would read as "no saved order".
                p->SavedOrder = OmitRecord(p) ? 0 : p->Order + oldOffset;
                FOrderSaved = true;
            }
            p->Order = OmitRecord(p) ? 0 : n++;
        }
    } else {
        TItemHeader* visible = item->Next;
        while (visible != nullptr && OmitRecord(visible)) {
            visible = visible->Next;
        }
        // Later items keep their Order and the offset shifts their numbers. Inserting before the
        // first of rows 1 to 5 gives the new item Order 0 and offset 1, so it reads as 1 and the
        // old first row as 2. Deleting the first of 10 visible rows makes the offset -1, so Order
        // 2 reads as 1.
        if (visible != nullptr) {
            n = visible->Order - 1;
            if (mode == TReorderOption::roDelete) {
                --FRecordNoOffset;
            } else if (mode == TReorderOption::roInsert && !OmitRecord(item)) {
                ++FRecordNoOffset;
            }
        } else {
            // No visible item follows, so numbering counts down from the total and needs no
            // offset.
            n = FRecordCount;
            FRecordNoOffset = 0;
        }
        for (TItemHeader* p = item; p != nullptr; p = p->Prev) {
            p->Order = OmitRecord(p) ? 0 : n--;
        }
    }
    if (mode == TReorderOption::roFull) {
        // n is one past the last number given: three visible rows leave it at 4, so the count is
        // 3.
        FRecordCount = n - 1;
    }
    NotifySharers();
}

// Backward numbering counts down from the Order the item already has; forward numbering continues
// from the nearest visible item before it, or from 1. Unlike ReorderItems, this leaves the Order
// of omitted items and FRecordNoOffset alone.
void TMemData::RenumberItems(TItemHeader* item, bool countNew, bool backward) {
    if (item == nullptr) {
        return;
    }
    if (backward) {
        int32_t n = item->Order;
        for (TItemHeader* p = item; p != nullptr; p = p->Prev) {
            if (!OmitRecord(p)) {
                p->Order = n--;
            }
        }
        return;
    }
    TItemHeader* visible = item->Prev;
    while (visible != nullptr && OmitRecord(visible)) {
        visible = visible->Prev;
    }
    int32_t n = visible != nullptr ? visible->Order + 1 : 1;
    for (TItemHeader* p = item; p != nullptr; p = p->Next) {
        if (!OmitRecord(p)) {
            p->Order = n++;
            if (!countNew) {
                ++FRecordCount;
            }
        }
    }
}

// Runs the filters on one item and stores the verdict in FilterState. The first filter that
// rejects the row ends the evaluation, so later ones may not be called. A null item counts as
// omitted.
bool TMemData::CheckOmitted(TItemHeader* item) {
    if (item == nullptr) {
        return true;
    }
    uint8_t* row = ItemRow(item);
    const TFilter* filter = Filter();
    const TExpressionNode* root = filter != nullptr ? filter->Root() : nullptr;
    // EvaluateExpression is given no buffer, so FFilterRecBuf has to point at the row before the
    // expression runs.
    FFilterRecBuf = row;
    // Computing calculated fields for each row is costly, so it is done only if FilterFunc1 or
    // FilterFunc2 is set or the expression uses such fields.
    if (FCalcRecordSize > 0 && (FilterFunc1 || FilterFunc2 || (root != nullptr && root->UsesCalcFields))) {
        FFilterRecBuf = FillCalcBuffer(FSortRecBuf1, row);
    }
    uint8_t* buf = FFilterRecBuf;
    const bool hidden = (FilterFunc1 && !FilterFunc1(buf)) || (FilterFunc2 && !FilterFunc2(buf)) ||
                        (root != nullptr && !IsTrue(EvaluateExpression(root))) || (FilterFunc3 && !FilterFunc3(buf));
    item->FilterState = hidden ? TItemFilterState::fsOmitted : TItemFilterState::fsNotOmitted;
    return hidden;
}

bool TMemData::IsFiltered() const noexcept {
    const TFilter* filter = Filter();
    return FilterFunc1 || FilterFunc2 || (filter != nullptr && filter->Root() != nullptr);
}

void TMemData::SetFilterMode(TItemTypes value) {
    if (value == FFilterItemTypes) {
        return;
    }
    TData::SetFilterMode(value);
    if (Active()) {
        FilterUpdated();
    }
}

void TMemData::SetCurrentRecBuf(uint8_t* buf) {
    // A null buffer falls back to the row of the current item, and to null when there is none.
    FFilterRecBuf = buf != nullptr ? buf : (FCurrentItem != nullptr ? ItemRow(FCurrentItem) : nullptr);
}

// Applies only when the record has no separate calculated part; the callback then works directly
// on the stored rows. A null bound means that end of the list, and toItem is included. If toItem
// does not follow fromItem, the walk runs to the tail.
void TMemData::CalcItemFields(TItemHeader* fromItem, TItemHeader* toItem) {
    if (!OnGetCachedBuffer || FCalcRecordSize >= 1) {
        return;
    }
    TItemHeader* item = fromItem != nullptr ? fromItem : FFirstItem;
    TItemHeader* last = toItem != nullptr ? toItem : FLastItem;
    for (; item != nullptr; item = item->Next) {
        OnGetCachedBuffer(ItemRow(item), nullptr);
        if (item == last) {
            break;
        }
    }
}

// Copies the stored part of the row into the scratch buffer and has the calculated part filled in
// there. The result lasts until the same scratch buffer is refilled or FreeSortRecBufs runs, which
// is why CompareRecords uses two.
uint8_t* TMemData::FillCalcBuffer(TRecBuf& scratch, const uint8_t* row) {
    const int32_t size = FRecordSize + FCalcRecordSize;
    if (FSortRecBufSize != size) {
        // The layout changed since the buffers were made: both are made again at the new size.
        FreeSortRecBufs();
        FSortRecBufSize = size;
    }
    // Also true after the size change above, because scratch refers to one of the buffers just
    // freed.
    if (!scratch) {
        scratch = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(1, size)));
    }
    uint8_t* buf = scratch.get();
    std::memcpy(buf, row, static_cast<size_t>(FRecordSize));
    if (OnGetCachedBuffer) {
        OnGetCachedBuffer(buf, row);
    } else {
        // Nothing computes the calculated fields: they read as NULL, never as stale bytes.
        for (const auto& field : FieldDescs()) {
            if (field != nullptr && field->FFieldDescKind == TFieldDescKind::fdkCalculated) {
                buf[IndicatorOffset(*field)] = 1;
            }
        }
    }
    return buf;
}

void TMemData::FreeSortRecBufs() noexcept {
    for (TRecBuf* scratch : {&FSortRecBuf1, &FSortRecBuf2}) {
        // CheckOmitted can leave FFilterRecBuf pointing into a scratch buffer, so the pointer is
        // cleared before that memory goes.
        if (*scratch && FFilterRecBuf == scratch->get()) {
            FFilterRecBuf = nullptr;
        }
        scratch->reset();
    }
    FSortRecBufSize = 0;
}

void TMemData::FilterUpdated() {
    for (TItemHeader* item = FFirstItem; item != nullptr; item = item->Next) {
        item->FilterState = TItemFilterState::fsNotChecked;
    }
    ReorderItems(nullptr, TReorderOption::roFull);
    // ReorderItems returns early for an empty list and leaves the count alone, so it is set to 0
    // here.
    if (FFirstItem == nullptr) {
        FRecordCount = 0;
    }
    FEOF = FRecordCount == 0;
}

void TMemData::GetBookmark(TRecBookmark& bookmark) {
    bookmark.DataId = FDataId;
    bookmark.Item = FCurrentItem;
    // A RecNo of -1 stands for no current row, and BookmarkValid tests for it.
    bookmark.RecNo = FCurrentItem != nullptr ? GetRecordNo() : -1;
    bookmark.Serial = FCurrentItem != nullptr ? FBlockManager->ItemSerial(FCurrentItem) : 0;
}

bool TMemData::SetToBookmark(const TRecBookmark* bookmark) {
    if (bookmark != nullptr && bookmark->DataId == FDataId && bookmark->Item != nullptr) {
        // A bookmark of this store points at its row or at nothing: a deleted row's slot may
        // hold another row now, which the record number would find as well.
        return IsBookmarkedItem(bookmark) && GotoItem(bookmark->Item);
    }
    // A bookmark from another opening, or one without an item, is left to the base class; its item
    // pointer is not followed here.
    return TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) {
    if (bookmark == nullptr) {
        return false;
    }
    if (bookmark->DataId == FDataId && bookmark->Item != nullptr && !IsBookmarkedItem(bookmark)) {
        return false;  // the row was deleted, even when its slot holds another row now
    }
    // The identity is tested first, so an item pointer from another store never reaches IsLive or
    // the Order test below.
    const bool ours = bookmark->DataId == FDataId && IsLive(bookmark->Item);
    // For a bookmark of another opening the record number decides: RecNo 7 is valid with 10 rows
    // and invalid with 5.
    bool result = (bookmark->RecNo != -1 && bookmark->RecNo <= FRecordCount) ||
                  (ours && bookmark->Item->Order != -1 && bookmark->Item->Order <= FRecordCount);
    if (result && ours && IsFiltered()) {
        result = !OmitRecord(bookmark->Item);
    }
    return result;
}

int TMemData::CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) {
    if (a == nullptr || b == nullptr) {
        return TData::CompareBookmarks(a, b);
    }
    if (a->DataId == b->DataId && a->DataId == FDataId) {
        if (a->Item == b->Item) {
            return 0;
        }
        if (IsBookmarkedItem(a) && IsBookmarkedItem(b)) {
            // Raw Orders are enough here, since the same offset would be added to both sides.
            return a->Item->Order < b->Item->Order ? -1 : (a->Item->Order > b->Item->Order ? 1 : 0);
        }
    }
    return TData::CompareBookmarks(a, b);
}

// These defaults hold for a field name without keywords: ascending and case-sensitive.
void TMemData::InitSortColumn(TSortColumn& column) {
    column.DescendingOrder = 0;
    column.SortType = TSortType::stCaseSensitive;
}

void TMemData::ClearSortColumns() {
    FreeSortRecBufs();
    // In a sharer FSortColumns points at the source's list, which must survive. The scratch
    // buffers belong to each store and are freed in both cases.
    if (SharedSource() == nullptr) {
        FSortColumns->clear();
    }
}

void TMemData::SetIndexFieldNames(const std::string& value) {
    if (value == FIndexFieldNames) {
        return;
    }
    FIndexFieldNames = value;
    // An active store is parsed and sorted at once, a prepared one only parsed. In other states
    // the text waits for InternalInitFields. An empty value removes the columns, and SortItems
    // then restores the saved natural order.
    if (Active()) {
        ParseIndexFieldNames();
        SortItems();
    } else if (Prepared()) {
        ParseIndexFieldNames();
    }
}

// Turns the text into sort columns. For example, "Name DESC CIS; [Unit Price]" gives Name,
// descending and case-insensitive, then Unit Price with the defaults. Blank text gives no columns,
// and an unknown field throws.
void TMemData::ParseIndexFieldNames() {
    ClearSortColumns();
    if (std::all_of(FIndexFieldNames.begin(), FIndexFieldNames.end(),
                    [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); })) {
        return;
    }
    TParser parser(FIndexFieldNames);
    // Quotes stay on the lexem so that the name can be looked up as written first and without its
    // quotes second.
    parser.KeepStringQuotes = true;
    parser.UpperKeywords = false;
    std::string lexem;
    int32_t code = parser.GetNext(lexem);
    while (code != lkEnd) {
        // Separators are skipped wherever a column may start, so "A;;B" gives two columns.
        if (code == lxComma || code == lxSemicolon) {
            code = parser.GetNext(lexem);
            continue;
        }
        std::string name;
        if (code == 23) {  // "[": the name runs to "]", blanks included
            parser.SkipBlanks = false;
            while ((code = parser.GetNext(lexem)) != lkEnd && code != 25) {
                name += lexem;
            }
            parser.SkipBlanks = true;
        } else if (code == lkIdent || code == lkNumber || code == lkString) {
            name = lexem;
        } else {
            InvalidIndexFieldNames();
        }
        TFieldDesc* field = FindField(name);
        // The size test demands at least one character between the quotes, so an empty quoted name
        // is not looked up a second time.
        if (field == nullptr && name.size() > 2 &&
            ((name.front() == '\'' && name.back() == '\'') || (name.front() == '"' && name.back() == '"'))) {
            field = FindField(name.substr(1, name.size() - 2));
        }
        if (field == nullptr) {
            throw Exception("Field " + name + " not found");
        }
        TSortColumn column;
        column.FieldDesc = field;
        InitSortColumn(column);
        // Each keyword group may appear once per column, in either order: "A DESC CIS" and "A CIS
        // DESC" are accepted, while "A ASC DESC" is rejected.
        bool orderSet = false;
        bool typeSet = false;
        while (true) {
            code = parser.GetNext(lexem);
            if (code == lkEnd || code == lxComma || code == lxSemicolon) {
                break;
            }
            if (code != lkIdent) {
                FSortColumns->push_back(column);
                InvalidIndexFieldNames();
            }
            bool* group = nullptr;
            if (SameKeyword(lexem, "DESC") || SameKeyword(lexem, "ASC")) {
                group = &orderSet;
                column.DescendingOrder = SameKeyword(lexem, "DESC") ? 1 : 0;
            } else if (SameKeyword(lexem, "CIS") || SameKeyword(lexem, "CS") || SameKeyword(lexem, "BIN")) {
                group = &typeSet;
                column.SortType = SameKeyword(lexem, "CIS")  ? TSortType::stCaseInsensitive
                                  : SameKeyword(lexem, "CS") ? TSortType::stCaseSensitive
                                                          : TSortType::stBinary;
            }
            // Rejects a word that belongs to neither group as well as a second word from the same
            // group.
            if (group == nullptr || *group) {
                FSortColumns->push_back(column);
                InvalidIndexFieldNames();
            }
            *group = true;
        }
        FSortColumns->push_back(column);
    }
}

// The first column that differs decides; later ones are not looked at. A negative result puts
// recBuf1 first, and 0 means equal in all sort columns.
int TMemData::CompareRecords(uint8_t* recBuf1, uint8_t* recBuf2) {
    uint8_t* calcBuf1 = nullptr;
    uint8_t* calcBuf2 = nullptr;
    for (const TSortColumn& column : *FSortColumns) {
        const TFieldDesc& field = *column.FieldDesc;
        uint8_t* buf1 = recBuf1;
        uint8_t* buf2 = recBuf2;
        if (field.FFieldDescKind == TFieldDescKind::fdkCalculated) {
            // Calculated values are not kept in rows: both records are computed once per call.
            if (calcBuf1 == nullptr) {
                calcBuf1 = FillCalcBuffer(FSortRecBuf1, recBuf1);
                calcBuf2 = FillCalcBuffer(FSortRecBuf2, recBuf2);
            }
            buf1 = calcBuf1;
            buf2 = calcBuf2;
        }
        const int sign = column.DescendingOrder == 1 ? -1 : 1;
        const TCompareOptions options = GetSortOptions(column);
        const bool null1 = GetNull(field, buf1);
        const bool null2 = GetNull(field, buf2);
        int result;
        // Without coInvertNullOrder a NULL ranks below any value. The sign is applied afterwards,
        // so for an ascending column NULL against 5 gives -1, and for a descending one 1.
        if (null1 && !null2) {
            result = (options & coInvertNullOrder) != 0 ? 1 : -1;
        } else if (!null1 && null2) {
            result = (options & coInvertNullOrder) != 0 ? -1 : 1;
        } else if (null1 && null2) {
            result = 0;
        } else {
            const int32_t length = field.HasValueLen() ? ValueLength(field, buf1) : 0;
            result = CompareFieldValue(FieldData(field, buf1), length, field.DataType(), field, buf2, options);
        }
        if (result != 0) {
            return result * sign;
        }
    }
    return 0;
}

// Only links change, not rows, so FCurrentItem and other item pointers keep referring to the same
// record. The Order values are not exchanged; callers renumber afterwards.
void TMemData::SwapItems(TItemHeader* a, TItemHeader* b) {
    if (a == b) {
        return;
    }
    // Exchange the places of the two items; works for adjacent and distant items.
    TItemHeader* aPrev = a->Prev;
    TItemHeader* aNext = a->Next;
    TItemHeader* bPrev = b->Prev;
    TItemHeader* bNext = b->Next;
    // Neighbours need their own cases: the general exchange would give a its own address as Prev,
    // because b->Prev is a.
    if (aNext == b) {
        a->Prev = b;
        a->Next = bNext;
        b->Prev = aPrev;
        b->Next = a;
    } else if (bNext == a) {
        b->Prev = a;
        b->Next = aNext;
        a->Prev = bPrev;
        a->Next = b;
    } else {
        a->Prev = bPrev;
        a->Next = bNext;
        b->Prev = aPrev;
        b->Next = aNext;
    }
    // With the items' own links set, the surrounding items are pointed back at them. A missing
    // neighbour means the item is now the head or tail.
    for (TItemHeader* item : {a, b}) {
        if (item->Prev != nullptr) {
            item->Prev->Next = item;
        } else {
            FFirstItem = item;
        }
        if (item->Next != nullptr) {
            item->Next->Prev = item;
        } else {
            FLastItem = item;
        }
    }
}

// Moves the current item step by step, assuming the other items are already sorted. The strict
// comparisons stop it at an equal key, so it ends before equal rows when moving towards the tail
// and after them when moving towards the head.
void TMemData::MoveSortedItem(int direction) {
    if (direction > 0) {
        while (FCurrentItem->Next != nullptr && CompareRecords(ItemRow(FCurrentItem), ItemRow(FCurrentItem->Next)) > 0) {
            SwapItems(FCurrentItem, FCurrentItem->Next);
        }
    } else if (direction < 0) {
        while (FCurrentItem->Prev != nullptr && CompareRecords(ItemRow(FCurrentItem), ItemRow(FCurrentItem->Prev)) < 0) {
            SwapItems(FCurrentItem->Prev, FCurrentItem);
        }
    }
}

// Sorts by the current columns or, without columns, goes back to the order saved before the first
// sort. With neither there is nothing to do.
void TMemData::SortItems() {
    if ((FSortColumns->empty() && !FOrderSaved) || FFirstItem == nullptr) {
        return;
    }
    std::vector<TItemHeader*> items;
    for (TItemHeader* item = FFirstItem; item != nullptr; item = item->Next) {
        items.push_back(item);
    }
    if (!FSortColumns->empty()) {
        // A stable sort keeps rows with equal keys in the order they already had.
        std::stable_sort(items.begin(), items.end(), [this](TItemHeader* a, TItemHeader* b) {
            return CompareRecords(ItemRow(a), ItemRow(b)) < 0;
        });
    } else {
        // Natural order; items without a saved order (inserted while sorted) go last.
        std::stable_sort(items.begin(), items.end(), [](TItemHeader* a, TItemHeader* b) {
            // Equal saved orders must give false, as std::stable_sort requires a strict ordering.
            // Saved orders 3, 0, 1 come out as 1, 3, 0.
            if (a->SavedOrder == b->SavedOrder) {
                return false;
            }
            if (a->SavedOrder < 1) {
                return false;
            }
            if (b->SavedOrder < 1) {
                return true;
            }
            return a->SavedOrder < b->SavedOrder;
        });
    }
    // The list is relinked from the sorted pointers; the items themselves stay in their slots, so
    // pointers to them remain usable.
    for (size_t i = 0; i < items.size(); ++i) {
        items[i]->Prev = i > 0 ? items[i - 1] : nullptr;
        items[i]->Next = i + 1 < items.size() ? items[i + 1] : nullptr;
    }
    FFirstItem = items.front();
    FLastItem = items.back();
    if (!FSortColumns->empty()) {
        ReorderItems(nullptr, TReorderOption::roFull);
    } else {
        // Setting the flag keeps the full reorder from saving orders again. It is cleared
        // afterwards because the natural order is back, so the next sort saves it afresh.
        FOrderSaved = true;
        ReorderItems(nullptr, TReorderOption::roFull);
        FOrderSaved = false;
    }
}

}  // namespace halvik
