// TCRRecordSet: opening, executing and fetching blocks of rows into the record store.
//
// Lock order: the fetch lock (FetchNext), then the store's sharers-list lock, which is taken
// inside it while the sharers are told the new state.

#include "dataaccess/access/CRRecordSet.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"

namespace halvik {

namespace {

// Counters of rows and record numbers stop at the largest 32-bit value instead of
// overflowing: a forward-only result may hold more rows than they can count.
int32_t SaturatingAdd(int32_t value, int64_t delta) noexcept {
    // The sum is formed in 64 bits, so the addition cannot wrap before it is compared. With value
    // 2147483600 and delta 100 the sum 2147483700 exceeds INT32_MAX and 2147483647 is returned.
    // Only the upper limit is tested, which suits the callers here: they add row counts greater
    // than zero.
    const int64_t sum = static_cast<int64_t>(value) + delta;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

}  // namespace

TCRRecordSet::TCRRecordSet(const TDataTypeRules& rules) : TMemData(rules) {}

TCRRecordSet::~TCRRecordSet() {
    // An exception that left the destructor would end the program, so none is let out. Virtual
    // calls made during Close reach the versions of this class or its bases, because the derived
    // parts are already destroyed.
    try {
        Close();
    } catch (...) {
        // Closing releases row values and the command's cursor; nothing more can be done here.
    }
    // The command goes after Close, since closing may still reach it through GetCommand, which
    // would create a new one if the pointer were already empty.
    FCommand.reset();
}

// Takes ownership and destroys the command held before, so references obtained earlier from
// GetCommand are no longer valid afterwards.
void TCRRecordSet::SetCommand(std::unique_ptr<TCRCommand> command) { FCommand = std::move(command); }

// Creates the command on first use, so the other methods can call this without testing for null.
// The object stays owned by the record set.
TCRCommand& TCRRecordSet::GetCommand() {
    if (FCommand == nullptr) {
        SetCommand(CreateCommand());
    }
    return *FCommand;
}

TCRConnection* TCRRecordSet::GetConnection() { return GetCommand().GetConnection(); }

std::unique_ptr<TFieldDesc> TCRRecordSet::CreateFieldDesc() { return std::make_unique<TCRFieldDesc>(Rules()); }

bool TCRRecordSet::HasCursorCommand() { return GetCommand().GetCommandType() == TCommandType::ctCursor; }

// The base version reports zero rows, which Fetch takes as the end of the result: it gives the
// block back and returns false. A record set that delivers rows has to override it.
void TCRRecordSet::ReadRows(TBlockHeader*, bool, int32_t& count) { count = 0; }

void TCRRecordSet::SetSQL(std::string_view text) { GetCommand().SetSQL(text); }

void TCRRecordSet::InternalPrepare() { GetCommand().Prepare(); }

void TCRRecordSet::InternalUnprepare() {
    GetCommand().Unprepare();
    FTablesInfo.Clear();
}

// The flag is lowered only after the unprepare has succeeded; if that throws, the record set still
// counts as prepared.
void TCRRecordSet::FinishCommand() {
    InternalUnprepare();
    FPrepared = false;
}

void TCRRecordSet::InternalOpen() { OpenResult(false); }

// Resets the state left by an earlier result, then executes and reads the first rows. InternalOpen
// passes false, while Reopen passes true to keep the field descriptors it already has.
void TCRRecordSet::OpenResult(bool disableInitFields) {
    FOpenCanceled.store(false, std::memory_order_release);
    FCountComplete = false;
    FEOF = false;
    FRowsetStart = true;
    try {
        Execute(disableInitFields);
    } catch (...) {
        TCRCommand& command = GetCommand();
        // A command the caller prepared stays prepared for another try; one that was prepared just
        // for this opening is undone.
        if (!Prepared()) {
            InternalUnprepare();
        }
        // The comparison relies on the order of the cursor states: only one beyond csExecuting is
        // set back, to the state that matches whether the command is still prepared. The original
        // exception then goes on to the caller.
        if (command.GetCursorState() > TCursorState::csExecuting) {
            command.SetCursorState(Prepared() ? TCursorState::csPrepared : TCursorState::csInactive);
        }
        throw;
    }
}

void TCRRecordSet::InternalClose() {
    FCountComplete = false;
    FUpdateInfoPrepared = false;
}

// Runs the command, builds the fields and reads the first rows, in that order: rows cannot be laid
// out in the store before the descriptors exist.
void TCRRecordSet::Execute(bool disableInitFields) {
    TCRCommand& command = GetCommand();
    const int32_t iters = command.BatchIters();
    const int32_t offset = command.BatchOffset();
    // Only the first parameter is looked at to tell an array execution; an array size above 1
    // there is enough to select the batch path.
    const bool array = command.Params().Count() > 0 && command.Params().GetItem(0)->GetArraySize() > 1;
    if (iters != 1 || offset != 0 || array) {
        ExecuteCommand(iters, offset);
    } else {
        ExecuteCommand(1, 0);
    }
    // A prepared record set keeps the descriptors it has, unless a full refresh asks for them to
    // be built again.
    if (!disableInitFields && (!Prepared() || IsFullRefresh())) {
        InitFieldsForFetch();
    }
    // With direct fetch no rows are read while opening; the first block is read when FetchNext is
    // called later.
    if (DirectFetch) {
        return;
    }
    if (FFetchAllMode) {
        FetchAll();
    } else {
        FetchNext(false);
    }
}

void TCRRecordSet::ExecuteCommand(int32_t iters, int32_t offset) {
    TCRCommand& command = GetCommand();
    const bool array = command.Params().Count() > 0 && command.Params().GetItem(0)->GetArraySize() > 1;
    if (iters != 1 || offset != 0 || array) {
        command.ExecuteBatch(iters, offset);
    } else {
        // The batch settings are written back as one iteration from offset 0, so the plain
        // execution runs with the same values that selected this branch.
        command.SetProp(propBatchIters, int32_t{1});
        command.SetProp(propBatchOffset, int32_t{0});
        command.Execute();
    }
    FOpenCanceled.store(false, std::memory_order_release);
}

void TCRRecordSet::InitFieldsForFetch() {
    InternalInitFields();
    if (!SkipColumnsInfoParsing()) {
        FillColumnsInfo();
    }
}

void TCRRecordSet::InternalInitFieldDescs() {
    // The update caches hold descriptors of the list being rebuilt.
    InvalidateUpdateCaches();
    // The pointer refers to a descriptor of the old list, so it is cleared before the base class
    // rebuilds that list. Converters and encryptor are attached afterwards because they are set on
    // the new descriptors.
    FIdentityField = nullptr;
    TMemData::InternalInitFieldDescs();
    AttachMappedConverters();
    AttachEncryptor();
}

// Takes effect at once on the existing fields. Passing two empty methods detaches the encryptor,
// because AttachEncryptor clears the fields before it looks for methods to attach.
void TCRRecordSet::SetEncryptor(TFieldEncryptMethod encrypt, TFieldDecryptMethod decrypt) {
    FEncryptMethod = std::move(encrypt);
    FDecryptMethod = std::move(decrypt);
    AttachEncryptor();
}

bool TCRRecordSet::FieldsTakeRulesOrEncryptor() {
    // FEncryptorAttached counts even when both methods are empty: fields may still carry methods
    // that AttachEncryptor has yet to remove.
    if (FEncryptMethod || FDecryptMethod || FEncryptorAttached) {
        return true;
    }
    TCRConnection* connection = GetCommand().GetConnection();
    return (FMapRules != nullptr && FMapRules->Count() > 0) ||
           (connection != nullptr && connection->MapRules().Count() > 0);
}

void TCRRecordSet::AttachEncryptor() {
    // Only an encryptor attaches methods: without one, and with none attached before, every
    // field has none.
    if (!FEncryptMethod && !FDecryptMethod && !FEncryptorAttached) {
        return;
    }
    // All fields are cleared first, so a field no longer named in FEncryptedFields loses its
    // methods instead of keeping the old ones.
    FEncryptorAttached = false;
    for (const auto& item : FieldDescs()) {
        if (auto* field = dynamic_cast<TCRFieldDesc*>(item.get())) {
            field->FEncryptMethod = nullptr;
            field->FDecryptMethod = nullptr;
        }
    }
    // Without fields there is nothing to match the names against. InternalInitFieldDescs calls
    // this method again once the list is built.
    if ((!FEncryptMethod && !FDecryptMethod) || FieldDescs().Count() == 0) {
        return;
    }
    for (TCRFieldDesc* field : ParseFieldNames(FEncryptedFields, true)) {
        field->FEncryptMethod = FEncryptMethod;
        field->FDecryptMethod = FDecryptMethod;
        // Raised only when a field really received the methods, so the early return above stays
        // correct for a list of names that matches none.
        FEncryptorAttached = true;
    }
}

// Extends the base layout by the state bits. With FDataSize 100 and 10 fields the indicators take
// bytes 100 to 109, the state bits start at 110 and need 9 / 8 + 1 = 2 bytes, giving a record of
// 112 bytes. An offset of -1 means there are no state bits, and the base record size stands.
void TCRRecordSet::ComputeRecordLayout() {
    TMemData::ComputeRecordLayout();
    FStateBitsOffset = -1;
    const auto fieldCount = static_cast<int32_t>(FieldDescs().Count());
    if (!FFieldStateBits || fieldCount == 0) {
        return;
    }
    // The state bytes follow the indicator bytes, one bit per field number.
    FStateBitsOffset = FDataSize + fieldCount;
    int32_t size = FStateBitsOffset + (fieldCount - 1) / 8 + 1;
    // Keeps the record size even: with FDataSize 100 and 8 fields the state byte lies at 108, the
    // size is 109, and it becomes 110.
    if ((size & 1) != 0) {
        ++size;
    }
    FRecordSize = size;
}

int32_t TCRRecordSet::StateBitsOffset() const noexcept {
    // Rows in a shared store were laid out by its owner, so the owner's offset applies and not the
    // one computed here.
    if (const auto* source = dynamic_cast<const TCRRecordSet*>(SharedSource()); source != nullptr) {
        return source->FStateBitsOffset;
    }
    return FStateBitsOffset;
}

bool TCRRecordSet::GetChanged(const TFieldDesc& field, const uint8_t* recBuf) const {
    const int32_t offset = StateBitsOffset();
    // Without state bits, or for a field numbered 0, which has no bit, the answer is "not
    // changed". SetChanged ignores the same cases, so callers need not test for them.
    if (offset < 0 || field.FFieldNo == 0) {
        return false;
    }
    // Field numbers start at 1 and bits at 0. Field 10 has bit 9, which is mask 0x02 in the second
    // state byte. SetChanged must use the same mapping.
    const int32_t bit = field.FFieldNo - 1;
    return (recBuf[offset + bit / 8] & (1u << (bit % 8))) != 0;
}

void TCRRecordSet::SetChanged(const TFieldDesc& field, uint8_t* recBuf, bool value) {
    const int32_t offset = StateBitsOffset();
    if (offset < 0 || field.FFieldNo == 0) {
        return;
    }
    const int32_t bit = field.FFieldNo - 1;
    uint8_t& byte = recBuf[offset + bit / 8];
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

void TCRRecordSet::InitRecord(uint8_t* recBuf) {
    TMemData::InitRecord(recBuf);
    const int32_t offset = StateBitsOffset();
    if (offset >= 0) {
        const auto fieldCount = static_cast<int32_t>(FieldDescs().Count());
        // The length is the one ComputeRecordLayout reserved, for example 2 bytes for 10 fields. A
        // new record therefore starts with no field marked as changed.
        std::memset(recBuf + offset, 0, static_cast<size_t>((fieldCount - 1) / 8 + 1));
    }
}

void TCRRecordSet::FetchAll() {
    // Ends when a pass delivers no block, whether because the result is finished or because
    // OnBeforeFetch cancelled. An error leaves the loop as an exception.
    while (FetchNext(false)) {
    }
}

// Called by FetchNext before each block, with the fetch lock held. A cancelled read throws from
// here, outside the try block of FetchNext, so the end marks are not touched.
void TCRRecordSet::DoBeforeFetch(bool& cancel) {
    if (ReadCancelled()) {
        throw Exception("Query opening was canceled during data fetching");
    }
    cancel = false;
    if (OnBeforeFetch) {
        OnBeforeFetch(cancel);
    }
    if (cancel) {
        TCRCommand& command = GetCommand();
        const TCursorState state = command.GetCursorState();
        // A cancel from the handler marks the cursor as fetched. FetchNext then stops at its state
        // check on later calls, so the result behaves as if it ended here.
        if (state == TCursorState::csFetching || state == TCursorState::csFetchingAll) {
            command.SetCursorState(TCursorState::csFetched);
        }
    }
}

void TCRRecordSet::DoAfterFetch() { NotifySharers(); }

bool TCRRecordSet::FetchNext(bool fetchBack) {
    // A record set without its own rows lets the owner read, so the position of the cursor and the
    // block list are changed in one place only.
    if (auto* source = dynamic_cast<TCRRecordSet*>(SharedSource()); source != nullptr) {
        return source->FetchNext(fetchBack);  // reads under the owner's lock
    }
    // Record sets that share this store read through here too, maybe from other threads.
    std::scoped_lock lock(FFetchLock);
    // One rowset: min(FetchRows, rows left) rows in blocks of at most MaxBlockRows rows.
    int64_t left = FFetchRows;
    bool any = false;
    FRowsetStart = true;
    while (left > 0) {
        // The state is asked for again on each pass, since reading the block before may have
        // finished the cursor.
        const TCursorState state = GetCommand().GetCursorState();
        if (state == TCursorState::csInactive || state == TCursorState::csFetched) {
            break;
        }
        bool cancel = false;
        DoBeforeFetch(cancel);
        if (cancel) {
            break;
        }
        FBlockRows = static_cast<int32_t>(std::min<int64_t>(left, MaxBlockRows));
        bool read = false;
        try {
            read = Fetch(fetchBack);
        } catch (...) {
            // A fetch in the background leaves the caller's position alone: the caller learns
            // of the error when it reaches the rows that are missing.
            if (!InBackgroundFetch()) {
                (fetchBack ? FBOF : FEOF) = true;
            }
            DoAfterFetch();
            throw;
        }
        // Sharers are told even when nothing was read, because Fetch may have emptied the store or
        // changed its item range.
        DoAfterFetch();
        if (!read) {
            break;
        }
        if (BackgroundFetch()) {
            // Wakes callers waiting in FetchMore. The lock is still held here, so they go on only
            // after this thread has let go of it.
            FRowsAdded.notify_all();
        }
        any = true;
        // Tells Fetch that the next block belongs to the same rowset: a forward-only read then
        // adds a block instead of reusing the one just filled. It is set again after the loop so
        // that the next call starts a new rowset.
        FRowsetStart = false;
        left -= FRowsFetched;
        if (FRowsFetched < FBlockRows || DirectFetch) {
            break;  // a short block ends the result; a direct read is one block
        }
    }
    FRowsetStart = true;
    return any;
}

void TCRRecordSet::ReleaseBlockRows(TBlockHeader* block) {
    if (!HasComplexFields()) {
        return;
    }
    // Runs over all slots and not just the used ones, because a failed read may have stored values
    // before any count was set. That is correct only if unwritten slots hold null, which
    // ClearComplexFields takes care of.
    for (size_t i = 0; i < block->ItemCount; ++i) {
        FreeComplexFields(ItemRow(BlockItem(block, i)), true);
    }
}

// Nulls the complex values of a block before ReadRows fills it. Memory of a new or reused block
// would otherwise leave pointers that ReleaseBlockRows takes for live objects. Child fields and
// calculated fields are passed over.
void TCRRecordSet::ClearComplexFields(TBlockHeader* block) {
    if (!HasComplexFields()) {
        return;
    }
    for (const auto& field : FieldDescs()) {
        if (field == nullptr || !field->IsComplex() || field->HasParent() ||
            field->FFieldDescKind == TFieldDescKind::fdkCalculated) {
            continue;
        }
        for (size_t i = 0; i < block->ItemCount; ++i) {
            SetFieldPointer(*field, ItemRow(BlockItem(block, i)), nullptr);
        }
    }
}

bool TCRRecordSet::Fetch(bool fetchBack) {
    TCRCommand& command = GetCommand();
    if (command.GetCursorState() < TCursorState::csFetching) {
        command.SetCursorState(TCursorState::csFetching);
    }
    if (!FetchNextBlock(fetchBack)) {
        // Nothing to read: the result has ended, and the rows read before stay as they are.
        if (!fetchBack) {
            FCountComplete = true;
        }
        if (FetchBlocks().FirstBlock() == nullptr) {
            EmptyStoreKeepingCount();
        }
        return false;
    }
    TBlockManager& blocks = FetchBlocks();
    const auto blockRows = static_cast<uint16_t>(FBlockRows);
    // The old ends of the item list are remembered so that a read that fails or brings nothing can
    // put the list back as it was.
    TItemHeader* const oldFirst = FirstItem();
    TItemHeader* const oldLast = LastItem();
    // Numbering goes on from the rows before, also when the reused block is re-allocated.
    const int32_t lastOrder = oldLast != nullptr ? oldLast->Order : 0;
    // A direct read keeps nothing in the store: it reuses the one block like a forward-only read.
    const bool reuseMode = UniDirectional() || CanFetchBack() || DirectFetch;
    TBlockHeader* block = nullptr;
    if (reuseMode && FRowsetStart && blocks.FirstBlock() != nullptr) {
        // The blocks of the previous rowset: release their rows, keep the newest block.
        block = blocks.FirstBlock();
        // The values are released before the blocks are freed, as the pointers to them lie in the
        // rows.
        for (TBlockHeader* other = block; other != nullptr; other = other->NextBlock) {
            ReleaseBlockRows(other);
        }
        // Cleared before the block can be freed or re-allocated, so that FreeData does not later
        // release rows through an old pointer.
        FDirectBlock = nullptr;
        while (block->NextBlock != nullptr) {
            blocks.FreeBlock(block->NextBlock, false);
        }
        // The slots are about to hold rows again, so they must leave the free list before the
        // block is resized or filled.
        blocks.UnlinkFreeSlots(block);
        if (block->ItemCount != blockRows) {
            // Re-allocation may move the block, so only the returned pointer is used from here on.
            block = blocks.ReAllocBlock(block, blockRows);
        }
        // The range and the current item pointed at rows just released; they stay empty until
        // InitFetchedBlock links the new ones.
        SetItemRange(nullptr, nullptr);
        SetCurrentItem(nullptr);
    } else {
        block = blocks.AllocBlock(blockRows, false);
    }
    block->UsedItems = 0;
    ClearComplexFields(block);
    try {
        FInReadRows = true;
        FRowsFetched = 0;
        // Items may be prepared during the read only when it goes forward into the store. Going
        // backward, the numbers depend on how many rows arrive, which is not known until ReadRows
        // returns.
        FPrepareItems = !fetchBack && !DirectFetch;
        // Computed in 64 bits, so that a last number of 2147483647 does not overflow; InitItems
        // clamps the result.
        FFirstOrder = static_cast<int64_t>(lastOrder) + 1;
        FItemsPrepared = 0;
        ReadRows(block, fetchBack, FRowsFetched);
        FInReadRows = false;
        FPrepareItems = false;
        // A count outside the block is refused before any item is linked. The exception is caught
        // just below, where the block is released like after any other failed read.
        if (FRowsFetched < 0 || FRowsFetched > block->ItemCount) {
            throw Exception("ReadRows wrote " + std::to_string(FRowsFetched) + " rows into a block of " +
                            std::to_string(block->ItemCount));
        }
        if (FRowsFetched > 0) {
            if (DirectFetch) {
                FDirectBlock = block;
                // The rows are only counted. No items are linked, which is why FDirectBlock has to
                // remember the block for FreeData.
                CountDirectBlock(block, FRowsFetched);
            } else {
                InitFetchedBlock(block, FRowsFetched, fetchBack, lastOrder);
            }
            return true;
        }
    } catch (...) {
        FInReadRows = false;
        FPrepareItems = false;
        ReleaseBlockRows(block);
        if (FDirectBlock == block) {
            FDirectBlock = nullptr;
        }
        if (reuseMode) {
            // The reused block held the rows before; they are gone, so the store ends empty.
            blocks.FreeAllBlocks();
            EmptyStoreKeepingCount();
        } else {
            blocks.FreeBlock(block, false);
            // The old last item may already point into the block just freed, so both outer links
            // are cut before the former range is restored.
            if (oldLast != nullptr) {
                oldLast->Next = nullptr;
            }
            if (oldFirst != nullptr) {
                oldFirst->Prev = nullptr;
            }
            SetItemRange(oldFirst, oldLast);
        }
        throw;  // FetchNext sets the end mark, unless the read runs in the background
    }
    // Nothing read: the block goes, and the result ends.
    ReleaseBlockRows(block);
    blocks.FreeBlock(block, false);
    // At the start of a rowset the old items were in the reused block and are gone. In a later
    // block of the rowset, or when blocks are appended, the items from before are still there and
    // become the range again.
    if (reuseMode && FRowsetStart) {
        SetItemRange(nullptr, nullptr);
    } else {
        SetItemRange(oldFirst, oldLast);
    }
    FinishFetch(fetchBack);
    if (!fetchBack) {
        FCountComplete = true;
    }
    if (blocks.FirstBlock() == nullptr) {
        EmptyStoreKeepingCount();
    }
    return false;
}

void TCRRecordSet::CountDirectBlock(TBlockHeader* block, int32_t count) {
    // No slot of a direct block is an item of the store, so none counts as used.
    block->UsedItems = 0;
    // The rows are added before the flag is raised below, so the last, short block is still
    // counted: 40 rows read into a block of 100 add 40 and then complete the count. Rows read
    // after that leave the totals alone.
    if (!FCountComplete) {
        SetFetchedRows(SaturatingAdd(FetchedRows(), count));
        FRecordCount = SaturatingAdd(FRecordCount, count);
    }
    if (count < block->ItemCount) {
        FCountComplete = true;
    }
}

void TCRRecordSet::FreeData() {
    if (FDirectBlock != nullptr) {
        // Rows of a direct read are not in the item list the store releases.
        ReleaseBlockRows(FDirectBlock);
        FDirectBlock = nullptr;
    }
    TMemData::FreeData();
}

// Direct-fetch record sets must override this and GetFetchedFieldValue; without direct fetch a
// call is a programming error.
void TCRRecordSet::GetFetchedRecord(uint8_t*, int32_t) {
    HALVIK_ASSERT_FAIL("GetFetchedRecord of a record set without direct fetch");
}

void TCRRecordSet::GetFetchedFieldValue(int32_t, int32_t, uint8_t*) {
    HALVIK_ASSERT_FAIL("GetFetchedFieldValue of a record set without direct fetch");
}

// Default for direct reads: one GetFetchedFieldValue call per index, all writing into the caller's
// buffer, which is also the result. An empty list returns the buffer untouched.
uint8_t* TCRRecordSet::GetFetchedFields(int32_t row, std::span<const int32_t> fieldIndexes, uint8_t* recBuf) {
    for (const int32_t field : fieldIndexes) {
        GetFetchedFieldValue(row, field, recBuf);
    }
    return recBuf;
}

// The null result is the answer to test: the count argument is not written. FetchedCells behaves
// the same way, and FetchedCellAt reports false without filling the cell.
uint8_t* TCRRecordSet::FetchedRecords(int32_t, std::span<const int32_t>, size_t&) {
    return nullptr;
}

bool TCRRecordSet::FetchedCellAt(int32_t, TFetchedCell&) {
    return false;
}

const uint8_t* TCRRecordSet::FetchedCells(int32_t, size_t&) {
    return nullptr;
}

void TCRRecordSet::EmptyStoreKeepingCount() {
    // The rows delivered so far still count: a forward-only result ends with an empty store.
    const int32_t count = FRecordCount;
    const int32_t fetched = FetchedRows();
    InitData();
    FRecordCount = count;
    SetFetchedRows(fetched);
}

void TCRRecordSet::PrepareFetchedItems(TBlockHeader* block, size_t first, size_t count) noexcept {
    // Accepts only ranges that follow each other from slot 0. After slots 0 to 63 the next call
    // must start at 64; a repeated, skipped or overlong range is ignored, and InitFetchedBlock
    // prepares those items later.
    if (!FPrepareItems || first != FItemsPrepared || first + count > block->ItemCount) {
        return;
    }
    InitItems(block, first, count, FFirstOrder);
    FItemsPrepared = first + count;
}

// firstOrder is the number of slot 0, not of the slot named by first. With firstOrder 201, slot 3
// gets number 204 whether the block is prepared in one call or in several.
void TCRRecordSet::InitItems(TBlockHeader* block, size_t first, size_t count, int64_t firstOrder) noexcept {
    TBlockManager& blocks = FetchBlocks();
    const size_t slotSize = blocks.SlotSize();
    // A fetched row starts with no field changed; the reader writes values and indicators only.
    const int32_t stateOffset = StateBitsOffset();
    const size_t stateBytes = stateOffset >= 0 ? (FieldDescs().Count() - 1) / 8 + 1 : 0;
    // The slots lie one after another: one pass sets each item's header, links and number; the
    // last item's next link is the caller's to cut.
    blocks.StampItems(block, first, count);
    uint8_t* const base = reinterpret_cast<uint8_t*>(BlockItem(block, 0));
    for (size_t i = first; i < first + count; ++i) {
        uint8_t* const slot = base + i * slotSize;
        auto* item = reinterpret_cast<TItemHeader*>(slot);
        item->Block = block;
        item->Mark = ItemUsedMark;
        InitItem(item);
        // Links run to the neighbouring slots within the block, and its outer ends are null.
        // InitFetchedBlock joins them to the rest of the list.
        item->Prev = i > 0 ? reinterpret_cast<TItemHeader*>(slot - slotSize) : nullptr;
        item->Next = i + 1 < block->ItemCount ? reinterpret_cast<TItemHeader*>(slot + slotSize) : nullptr;
        // Numbers stop at the 32-bit limits.
        const int64_t order = firstOrder + static_cast<int64_t>(i);
        item->Order = static_cast<int32_t>(std::clamp<int64_t>(order, INT32_MIN, INT32_MAX));
        if (stateBytes != 0) {
            std::memset(slot + ItemHeaderSize + stateOffset, 0, stateBytes);
        }
    }
}

void TCRRecordSet::InitFetchedBlock(TBlockHeader* block, int32_t count, bool fetchBack, int32_t lastOrder) {
    TBlockManager& blocks = FetchBlocks();
    const auto used = static_cast<size_t>(count);
    // Forward, the rows are numbered on from the last row before; backward, down from the row
    // before the first, the block's last row nearest to it.
    int64_t firstOrder = static_cast<int64_t>(lastOrder) + 1;
    // Example going backward: the first row has number 101 and 50 rows arrive, so the block's last
    // row gets 100 and its first row 101 - 1 - 50 + 1 = 51. With an empty list the numbering ends
    // at the record count instead.
    if (fetchBack) {
        const TItemHeader* const oldFirst = FirstItem();
        const int64_t lastInBlock =
            oldFirst != nullptr ? int64_t{oldFirst->Order} - 1 : int64_t{GetRecordCount()};
        firstOrder = lastInBlock - static_cast<int64_t>(used) + 1;
    }
    // ReadRows may have prepared the leading items already (forward reads only).
    const size_t prepared = fetchBack ? 0 : std::min(FItemsPrepared, used);
    InitItems(block, prepared, used - prepared, firstOrder);
    // The last used item was linked to the slot behind it, which holds no row; that slot and those
    // after it go to the free list next.
    BlockItem(block, used - 1)->Next = nullptr;
    blocks.PushFreeSlots(block, used);
    block->UsedItems = static_cast<uint16_t>(count);
    TItemHeader* const first = BlockItem(block, 0);
    TItemHeader* const last = BlockItem(block, used - 1);
    if (!fetchBack) {
        TItemHeader* const prevLast = LastItem();
        // After a reused block the range is empty and the new rows become the whole list;
        // otherwise they are joined behind the last row.
        if (prevLast != nullptr) {
            prevLast->Next = first;
            first->Prev = prevLast;
            SetItemRange(FirstItem(), last);
        } else {
            SetItemRange(first, last);
        }
    } else {
        TItemHeader* const oldFirst = FirstItem();
        if (oldFirst != nullptr) {
            oldFirst->Prev = last;
            last->Next = oldFirst;
            SetItemRange(first, LastItem());
        } else {
            SetItemRange(first, last);
        }
    }
    FirstItem()->Prev = nullptr;
    LastItem()->Next = nullptr;
    CalcItemFields(first, last);
    ProcessFetchedBlock(block, count, fetchBack);
    if (!fetchBack) {
        if (!FCountComplete) {
            SetFetchedRows(SaturatingAdd(FetchedRows(), count));
        }
        // Raised only after ProcessFetchedBlock has run, since that method stops counting once the
        // count is complete and would leave out the rows of this last block.
        if (count < block->ItemCount) {
            FCountComplete = true;
        }
    }
}

void TCRRecordSet::ProcessFetchedBlock(TBlockHeader* block, int32_t count, bool fetchBack) {
    const bool filtered = IsFiltered() || FilterFunc3;
    if (filtered && !FFetchAllMode) {
        // Renumbering starts at the row that touches the known ones: the block's first row going
        // forward, its last row going backward. In fetch-all mode a filter does not renumber here,
        // and the plain count below applies.
        TItemHeader* start = fetchBack ? BlockItem(block, static_cast<size_t>(count) - 1) : BlockItem(block, 0);
        RenumberItems(start, !FCountComplete, fetchBack);
    } else if (!fetchBack && !FCountComplete) {
        FRecordCount = SaturatingAdd(FRecordCount, count);
    }
}

// The returned lock holds the store until the caller drops it. While rows are fetched in the
// background its Fetch member owns nothing.
TCRRecordSet::TStoreLock TCRRecordSet::LockStore() {
    TStoreLock locks;
    if (!BackgroundFetch()) {
        locks.Fetch = std::unique_lock(FFetchLock);
    }
    return locks;
}

// Returns the lock, still held, if at least the given number of visible rows after the current one
// are in the store already, and an empty lock otherwise. It neither reads nor moves. For 3 rows,
// the sequence visible, omitted, visible, visible is enough.
std::unique_lock<std::recursive_mutex> TCRRecordSet::LockStagedRows(size_t rows) {
    if (BackgroundFetch()) {
        return {};
    }
    std::unique_lock lock(FFetchLock);
    TItemHeader* item = StagedAfterCurrent();
    for (size_t found = 0; found < rows; item = item->Next) {
        // The base class is asked directly, as the lock that GetEOF of this class might take is
        // already held.
        if (item == nullptr || TMemData::GetEOF()) {
            return {};
        }
        if (!OmitRecord(item)) {
            ++found;
        }
    }
    return lock;
}

// Moves to the next visible row without reading from the command. An owned lock means the step was
// made and the row cannot be replaced while the caller holds it; an empty one means the position
// is unchanged.
std::unique_lock<std::recursive_mutex> TCRRecordSet::StepStagedRow(uint8_t* recBuf) {
    if (BackgroundFetch()) {
        return {};
    }
    std::unique_lock lock(FFetchLock);
    if (TMemData::GetEOF()) {
        return {};
    }
    TItemHeader* item = StagedAfterCurrent();
    while (item != nullptr && OmitRecord(item)) {
        item = item->Next;
    }
    if (item == nullptr) {
        return {};
    }
    StepTo(item, recBuf);
    return lock;
}

// Returns false with the position unchanged when a visible row is still staged or the cursor may
// deliver more; the caller then has to take the normal way through GetNextRecord.
bool TCRRecordSet::StepPastLastRow() {
    if (BackgroundFetch()) {
        return false;
    }
    std::scoped_lock lock(FFetchLock);
    if (TMemData::GetEOF()) {
        return true;
    }
    TItemHeader* item = StagedAfterCurrent();
    while (item != nullptr && OmitRecord(item)) {
        item = item->Next;
    }
    // GetNextRecord's end: its read would find the whole result read (FetchNext reads nothing
    // once the command's cursor is fetched).
    if (item != nullptr || GetCommand().GetCursorState() != TCursorState::csFetched) {
        return false;
    }
    SetCurrentItem(nullptr);
    FEOF = true;
    return true;
}

TItemHeader* TCRRecordSet::StagedAfterCurrent() {
    // The row GetNextRecord would step to first: after the current item, or the first while
    // before it (or without one).
    TItemHeader* item = FirstItem();
    if (item != nullptr && !TMemData::GetBOF() && CurrentItem() != nullptr) {
        item = CurrentItem()->Next;
    }
    return item;
}

void TCRRecordSet::GetNextRecord(uint8_t* recBuf) {
    auto lock = LockIfBackgroundFetch();
    // The store's own answers from here on: the lock they would take is held already.
    if (TMemData::GetEOF()) {
        return;
    }
    TItemHeader* item = nullptr;
    if (FirstItem() == nullptr) {
        if (!FetchMore(lock, nullptr)) {
            SetCurrentItem(nullptr);
            FEOF = true;
            return;
        }
        item = FirstItem();
    } else {
        item = StagedAfterCurrent();
    }
    // Passes over omitted rows and, when the staged ones run out, reads more and goes on with the
    // first new row. Several rowsets may be read before a visible row turns up or the result ends.
    for (;;) {
        while (item != nullptr && OmitRecord(item)) {
            item = item->Next;
        }
        if (item != nullptr) {
            break;
        }
        TItemHeader* const oldLast = LastItem();
        if (!FetchMore(lock, oldLast)) {
            SetCurrentItem(nullptr);
            FEOF = true;
            return;
        }
        // The order of these tests matters: a reusing read has released the old items, so oldLast
        // may only be followed after the first two tests have ruled that out.
        if (UniDirectional() || CanFetchBack() || oldLast == nullptr || oldLast->Next == nullptr) {
            item = FirstItem();
        } else {
            item = oldLast->Next;
        }
    }
    StepTo(item, recBuf);
}

// Expects an item that is visible and in the list. With a null buffer only the position changes.
void TCRRecordSet::StepTo(TItemHeader* item, uint8_t* recBuf) {
    SetCurrentItem(item);
    FBOF = false;
    FEOF = false;
    if (recBuf != nullptr) {
        // What GetRecord would do for this current, visible item, without asking again.
        BlockManager().GetRecord(item, recBuf);
    }
}

// The caller of a record set that fetches in the background waits for the fetching thread
// instead of reading itself. It reads only once that fetch has ended, and then without the
// fetch lock held: a descendant takes its own locks before the fetch lock.
bool TCRRecordSet::FetchMore(std::unique_lock<std::recursive_mutex>& lock, const TItemHeader* last) {
    // Without an owned lock there is no background fetch to wait for. The fetching thread itself
    // also reads directly, as it would otherwise wait for rows that only it can bring.
    if (!lock.owns_lock() || InBackgroundFetch()) {
        return FetchNext(false);
    }
    // The wait gives up one level of the recursive mutex. The caller must therefore not hold it a
    // second time, or the fetching thread could not get in to add rows.
    FRowsAdded.wait(lock, [&] { return LastItem() != last || !BackgroundFetch(); });
    // New rows are looked for before the end of the fetch, so rows that arrived just before it
    // ended are still delivered.
    if (LastItem() != last) {
        return true;
    }
    lock.unlock();
    const bool read = FetchNext(false);
    // Taken again because GetNextRecord goes on to walk the item list and expects the lock as it
    // was on entry.
    lock.lock();
    return read;
}

void TCRRecordSet::EndBackgroundFetch() {
    // The flag changes under the lock, so a waiter in FetchMore cannot test it, miss the
    // notification and then sleep on.
    std::scoped_lock lock(FFetchLock);
    FBackgroundFetch.store(false, std::memory_order_release);
    FRowsAdded.notify_all();
}

void TCRRecordSet::SetToBegin() {
    const auto lock = LockIfBackgroundFetch();
    TMemData::SetToBegin();
}

void TCRRecordSet::SetToEnd() {
    const auto lock = LockIfBackgroundFetch();
    TMemData::SetToEnd();
}

bool TCRRecordSet::GetEOF() const {
    const auto lock = LockIfBackgroundFetch();
    return TMemData::GetEOF();
}

bool TCRRecordSet::GetBOF() const {
    const auto lock = LockIfBackgroundFetch();
    return TMemData::GetBOF();
}

int32_t TCRRecordSet::GetRecordCount() const {
    const auto lock = LockIfBackgroundFetch();
    return FRecordCount;
}

void TCRRecordSet::GetPriorRecord(uint8_t* recBuf) {
    const auto lock = LockIfBackgroundFetch();
    // Earlier rows are not kept in this mode, so a step back always ends before the first row,
    // without a current item.
    if (UniDirectional()) {
        FBOF = true;
        SetCurrentItem(nullptr);
        return;
    }
    TMemData::GetPriorRecord(recBuf);
}

void TCRRecordSet::DeleteRecord() {
    if (!FUniDirectional) {
        TMemData::DeleteRecord();
        return;
    }
    TItemHeader* item = CurrentItem();
    HALVIK_ASSERT(item != nullptr, "DeleteRecord without a current item");
    DoDeleteRecord();
    // With a following row in the store nothing needs to be read. If just one item is left it
    // takes over the number of the deleted row: deleting row 5 before row 6 leaves a row numbered
    // 5.
    if (item->Next != nullptr) {
        const int32_t order = item->Order;
        DeleteCurrentItem();
        if (CurrentItem() != nullptr && FirstItem() == LastItem()) {
            CurrentItem()->Order = order;
        }
        return;
    }
    // Fetch continues numbering from the last item, so lowering its number closes the gap: after
    // deleting row 7 the next row read is 7 again and not 8.
    if (item->Order > 1) {
        --item->Order;
    }
    FetchNext(false);
    // The read reuses the block and replaces the deleted row, so the position is set anew on the
    // first of the rows that arrived.
    SetCurrentItem(FirstItem());
    if (FirstItem() == nullptr) {
        FEOF = true;
    }
}

// Frees the blocks older than the one with the current item, which keeps that block and the newer
// ones. Without a current item all blocks go and the item range becomes empty.
void TCRRecordSet::ReleaseFetchedBlocks() {
    TBlockManager& blocks = FetchBlocks();
    TItemHeader* current = CurrentItem();
    TBlockHeader* keep = current != nullptr ? current->Block : nullptr;
    // New blocks go to the head of the list: the ones read before the current item's block
    // follow it.
    TBlockHeader* block = keep != nullptr ? keep->NextBlock : blocks.FirstBlock();
    while (block != nullptr) {
        // Read before the block is freed, as the link is stored in the block itself.
        TBlockHeader* next = block->NextBlock;
        for (size_t i = 0; i < block->ItemCount; ++i) {
            TItemHeader* item = BlockItem(block, i);
            // Slots on the free list hold no row, so only items marked as used have values to
            // release.
            if (item->Mark == ItemUsedMark) {
                FreeComplexFields(ItemRow(item), true);
            }
        }
        blocks.FreeBlock(block, false);
        block = next;
    }
    if (keep == nullptr) {
        SetItemRange(nullptr, nullptr);
        return;
    }
    TItemHeader* first = BlockItem(keep, 0);
    // The previous item was in a block that is now gone, so the link is cut before this item
    // becomes the start of the list.
    first->Prev = nullptr;
    SetItemRange(first, LastItem());
}

// Runs the command again and keeps the field descriptors. A record set that shares a store has no
// result of its own to reopen and returns at once.
void TCRRecordSet::Reopen() {
    if (SharedSource() != nullptr) {
        return;
    }
    TCRCommand& command = GetCommand();
    // A state beyond csPrepared belongs to the old result; it is set back before the rows are
    // freed and the command is executed again.
    if (command.GetCursorState() > TCursorState::csPrepared) {
        command.SetCursorState(TCursorState::csPrepared);
    }
    FreeData();
    InitData();
    OpenResult(true);
}

void TCRRecordSet::SetIndexFieldNames(const std::string& value) {
    if (FUniDirectional && !value.empty()) {
        throw Exception("IndexFieldNames must be empty when UniDirectional is True");
    }
    const auto lock = LockIfBackgroundFetch();
    TMemData::SetIndexFieldNames(value);
}

void TCRRecordSet::SortItems() {
    if (!IndexFieldNames().empty()) {
        // Tested here as well as in SetIndexFieldNames, because forward-only mode can be switched
        // on after the index fields were set.
        if (FUniDirectional) {
            throw Exception("IndexFieldNames must be empty when UniDirectional is True");
        }
        // Sorting needs the whole result, so the remaining rows are read first; without index
        // fields nothing more is fetched.
        FetchAll();
    }
    TMemData::SortItems();
}

bool TCRRecordSet::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propUniDirectional:
            FUniDirectional = value.AsBoolean();
            // Forward-only reading and fetching everything exclude each other. Together with the
            // test under propFetchAll this holds in whichever order the two properties are set.
            if (FUniDirectional) {
                FFetchAllMode = false;
            }
            return true;
        case propFetchRows: {
            const int64_t rows = value.AsInt64();
            // Checked in 64 bits before the value is narrowed, so 3000000000 is refused instead of
            // turning into a negative count. Zero is refused too, since FetchNext would then read
            // nothing.
            if (rows < 1 || rows > INT32_MAX) {
                throw EArgumentOutOfRangeException("Rows per fetch must lie between 1 and 2147483647, not " +
                                                   std::to_string(rows));
            }
            FFetchRows = static_cast<int32_t>(rows);
            return true;
        }
        case propFetchAll:
            // While FKeepFetchAll is set the request is ignored but still reported as handled, so
            // the mode stays as it was.
            if (!FKeepFetchAll) {
                FFetchAllMode = value.AsBoolean() && !FUniDirectional;
            }
            return true;
        // These three are accepted without effect, so that setting them does not end in the error
        // for unknown properties.
        case propRSOption14:
        case propRSOption41:
        case propReadInCallerThread:
            return true;
        case propInlineStrings:
            FInlineStrings = value.AsBoolean();
            return true;
        case propIndexFieldNames:
            SetIndexFieldNames(value.AsString());
            return true;
        case propRSOption30:
            FOption30 = value.AsBoolean();
            return true;
        case propFetchOption33:
            FKeepFetchAll = value.AsBoolean();
            return true;
        case propRSOption37:
            FOption37 = value.AsBoolean();
            return true;
        case propRSOption38:
            FOption38 = value.AsBoolean();
            return true;
        case propRSOption39:
            FOption39 = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propEncryptedFields:
            // Only stores the names; they are matched with fields the next time AttachEncryptor
            // runs.
            FEncryptedFields = value.AsString();
            return true;
        case propRSOption81:
            FOption81 = value.AsBoolean();
            return true;
        case propRSOption82:
            FOption82 = value.AsBoolean();
            return true;
        case propKeyFields:
            FKeyFields = value.AsString();
            // Both cached key lists were built from the old names and must be built again.
            FKeyFieldsCacheValid[0] = FKeyFieldsCacheValid[1] = false;
            return true;
        case propUpdatingTable:
            FUpdatingTable = value.AsString();
            // Everything derived from the old table is dropped first. An open record set works out
            // the new table at once; a closed one has no result to do so from.
            FUpdateInfoPrepared = false;
            InvalidateUpdateCaches();
            FUpdatingTableIndex = -1;
            FIdentityField = nullptr;
            if (Active()) {
                ResolveUpdatingTable();
                DetectIdentityField();
            }
            return true;
        case propRSText86:
            FOption86 = value.AsString();
            return true;
        case propDynamicCursor:
            FDynamicCursor = value.AsBoolean();
            return true;
        case propFieldStateBits:
            // Acts on records when ComputeRecordLayout runs next; rows already in the store keep
            // their layout.
            FFieldStateBits = value.AsBoolean();
            return true;
        default:
            UnknownPropId(id);
    }
}

bool TCRRecordSet::GetProp(int32_t id, TVariant& value) {
    // Cleared before the id is looked at, so an unknown id does not leave an old value in the
    // caller's variant.
    value.Clear();
    switch (id) {
        case propFetchAll:
            value = FFetchAllMode;
            return true;
        case propRSOption30:
            value = FOption30;
            return true;
        case propRSOption37:
            value = FOption37;
            return true;
        case propRSOption38:
            value = FOption38;
            return true;
        case propRSOption39:
            value = static_cast<int32_t>(FOption39);
            return true;
        case propRSOption81:
            value = FOption81;
            return true;
        case propRSOption82:
            value = FOption82;
            return true;
        case propKeyFields:
            value = FKeyFields;
            return true;
        case propFieldStateBits:
            value = FFieldStateBits;
            return true;
        case propRSText86:
            value = FOption86;
            return true;
        case propEncryptedFields:
            value = FEncryptedFields;
            return true;
        default:
            UnknownPropId(id);
    }
}

}  // namespace halvik
