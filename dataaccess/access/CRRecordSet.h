#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/MemData.h"
#include "dataaccess/storage/SQLInfo.h"

namespace halvik {

class TCRConnection;

using TFieldDescArray = std::vector<TCRFieldDesc*>;

// The database-neutral record set: a record store that owns a command, executes it and pulls
// the rows of its result into the store block by block. Reading rows off the wire is the
// descendant's ReadRows, which writes up to a block's ItemCount rows into the block's items.
//
// A block holds at most 65,535 rows; FetchRows may be larger: one FetchNext then reads
// min(FetchRows, rows left) rows in as many blocks as it needs, so a rowset always comes from
// one read. In forward-only mode (and when the cursor can fetch backwards) the first block of
// the store is reused for every read, so a forward-only result of any size needs one block
// and no allocation per row.
//
// One thread at a time works on a record set, except CancelOpen, which another thread may
// call while a fetch runs, and the call cancel (SetCallCancel), which another thread may set
// while a call reads. Record sets that share one store may fetch from different
// threads: FetchNext runs under the store owner's fetch lock. While a descendant fetches on a
// thread of its own (SetBackgroundFetch), the caller's walk through the rows (GetNextRecord,
// GetPriorRecord, SetToBegin, SetToEnd, GetEOF, GetBOF, GetRecordCount, SetIndexFieldNames)
// takes that lock too.
class TCRRecordSet : public TMemData {
public:
    // The most rows one block holds (its item count is 16-bit).
    static constexpr int32_t MaxBlockRows = 65535;
    static constexpr int32_t DefaultFetchRows = 25;

    explicit TCRRecordSet(const TDataTypeRules& rules = TDataTypeRules::Default());
    ~TCRRecordSet() override;

    // Creates the command of the descendant (called on first need).
    virtual std::unique_ptr<TCRCommand> CreateCommand() = 0;
    virtual void SetCommand(std::unique_ptr<TCRCommand> command);
    // The command, made on first need: only on the thread that works on the record set.
    TCRCommand& GetCommand();
    // The command if it was made, else null; makes nothing. For another thread (a cancel),
    // which must never make or replace the command the record set's own thread may be using.
    TCRCommand* ExistingCommand() const noexcept { return FCommand.get(); }
    TCRConnection* GetConnection();
    std::unique_ptr<TFieldDesc> CreateFieldDesc() override;

    // Update information (key fields, updating table, identity field).
    virtual bool SkipColumnsInfoParsing() { return true; }
    virtual bool UseAllKeyFields() { return false; }
    virtual bool IdentityIsDataField() { return false; }
    virtual TFieldDescArray DetectKeyFieldDescs(int32_t mode);
    virtual TFieldDescArray GetDataFieldDescsForMode(int32_t mode);
    virtual int32_t GetIdentityFieldIndex(std::string_view) { return -1; }
    virtual void FillColumnsInfo() {}
    virtual void DetectIdentityField();

    virtual bool HasCursorCommand();
    // Writes up to block->ItemCount rows into the block's items in block order; count := the
    // number written. Sets the command's cursor state to csFetched when the result ends.
    virtual void ReadRows(TBlockHeader* block, bool fetchBack, int32_t& count);
    virtual void FinishFetch(bool) {}
    // Whether a block may be read now; false when the result has no further row (the rows
    // already read are then left as they are).
    virtual bool FetchNextBlock(bool) { return true; }
    // Reads one block; true when rows were read.
    virtual bool Fetch(bool fetchBack);
    virtual bool CanFetchBack() { return false; }
    virtual void DoBeforeFetch(bool& cancel);
    virtual void DoAfterFetch();
    virtual bool IsFullRefresh() { return FieldDescs().Count() == 0; }
    virtual void FinishCommand();
    virtual void ExecuteCommand(int32_t iters, int32_t offset);
    virtual void Execute(bool disableInitFields);
    virtual void FetchAll();
    // May be called from another thread: the fetching thread stops before its next block.
    virtual void CancelOpen() { FOpenCanceled.store(true, std::memory_order_release); }
    bool OpenCanceled() const noexcept { return FOpenCanceled.load(std::memory_order_acquire); }
    // The mark CancelOpen sets, for a read that checks it between rows.
    const std::atomic<bool>& OpenCanceledMark() const noexcept { return FOpenCanceled; }
    // The cancel request of the call that reads through this record set (its owner's call:
    // set while that call runs, for that call alone, and cleared by the owner when the call
    // ends), or null. It stops that call's reads as CancelOpen does, and nothing after it. A
    // read for another reader (see SetForeignRead) does not look at it.
    void SetCallCancel(const std::atomic<bool>* request) noexcept { FCallCancel = request; }
    bool CallCancelRequested() const noexcept {
        return FCallCancel != nullptr && FCallCancel->load(std::memory_order_acquire);
    }
    // Whether the read now running is the owner's call's own (a call cancel applies to it).
    bool ReadsForCall() const noexcept { return FCallCancel != nullptr && !FForeignRead; }
    // The mark a read checks between rows: the call cancel for the owner's call's reads, the
    // CancelOpen mark otherwise.
    const std::atomic<bool>& ReadStopMark() const noexcept {
        return ReadsForCall() ? *FCallCancel : FOpenCanceled;
    }
    // Whether the read now running is to stop (CancelOpen, or a cancel of the call it reads for).
    bool ReadCancelled() const noexcept {
        return OpenCanceled() || (ReadsForCall() && CallCancelRequested());
    }
    virtual bool IsCursorCommand() { return HasCursorCommand(); }

    // Direct fetch. With DirectFetch on, a read stores each field that has an application
    // buffer (TCRFieldDesc::FAppValue) straight into that buffer, block row r at application
    // row r, and into the block's records only the fields marked FRecordCopy; the rows are
    // counted but not linked into the store (it stays empty), and one FetchNext reads one
    // block. The received cells of the block stay until the next read or the close, for the
    // three operations below. Only a descendant that answers SupportsDirectFetch stores so;
    // the base refuses the others with an assertion.
    virtual bool SupportsDirectFetch() const { return false; }
    // True while the cells of a direct read hold its rows.
    virtual bool CanGetFetchedRecord() { return false; }
    // The whole row `row` (0-based in the block last read) into recBuf: its values are
    // stored into the row's record of the block, which owns what they reference, and the
    // record is copied. Raises "Operation is not allowed when the recordset is closed" when
    // nothing is being fetched and "Invalid record number" for a row outside the block.
    virtual void GetFetchedRecord(uint8_t* recBuf, int32_t row);
    // One field's value of row `row` into the row's record of the block (field index 0-based
    // in FieldDescs), and, when recBuf is given, the field's slot (indicator, length and data)
    // into recBuf as well. The same refusals as GetFetchedRecord.
    virtual void GetFetchedFieldValue(int32_t row, int32_t fieldIndex, uint8_t* recBuf);
    // The fields `fieldIndexes` of row `row` stored into the row's record of the block, checked
    // once for the row; returns that record, laid out as a record buffer, for reading those
    // fields (until the next read). The base reads them one by one into recBuf and returns it.
    virtual uint8_t* GetFetchedFields(int32_t row, std::span<const int32_t> fieldIndexes, uint8_t* recBuf);
    // The records of rows [0, rows) of the block, checked once for all of them, when the fields
    // `fieldIndexes` are in them already as GetFetchedFields would leave them: the first record,
    // and in step the distance from one to the next. Null when a row or field needs
    // GetFetchedFields (which the base always does).
    virtual uint8_t* FetchedRecords(int32_t rows, std::span<const int32_t> fieldIndexes, size_t& step);
    // Where a direct read keeps field `fieldIndex` in its received cells when a cell holds the
    // field's stored form byte for byte (a fixed-size number without a value length), or a form
    // a reader converts from itself (an 8-byte datetime's days and ticks, a numeric's sign and
    // magnitude): the cell's null byte (1: NULL) and data offsets from a row's first cell. A
    // reader of the whole block may then take it from the cells (FetchedCells) instead of a
    // record copy; GetFetchedFields still stores it into the records on demand. False (the
    // base): never. `cell.Form` says how the cell holds it: TCellForm::cfStored, or a received
    // form a reader that knows it converts itself (the base's records are never in another).
    // The store refuses no cell of such a field that the read kept, so that no refusal moves
    // from the block's read to the row's write.
    virtual bool FetchedCellAt(int32_t fieldIndex, TFetchedCell& cell);
    // The cells of the last direct read's rows [0, rows), one row every `step` bytes, checked
    // once for all of them; null when the read kept none (the base never does).
    virtual const uint8_t* FetchedCells(int32_t rows, size_t& step);
    virtual void SetSQL(std::string_view text);
    virtual bool SetProp(int32_t id, const TVariant& value);
    virtual bool GetProp(int32_t id, TVariant& value);

    // Navigation that fetches on demand.
    void GetNextRecord(uint8_t* recBuf) override;
    void GetPriorRecord(uint8_t* recBuf) override;
    void SetToBegin() override;
    void SetToEnd() override;
    bool GetEOF() const override;
    bool GetBOF() const override;
    // Forward-only: a row before the last is unlinked; at the last row the next block is read
    // into the reused block and the current row becomes its first.
    void DeleteRecord() override;
    // Between rowsets: releases the blocks read before the current item's block (all blocks
    // without a current item).
    void ReleaseFetchedBlocks();
    int32_t GetRecordCount() const override;
    void Reopen() override;
    void SortItems() override;
    void SetIndexFieldNames(const std::string& value) override;
    bool FetchNext(bool fetchBack) override;

    // Field-state bits (property 91): with them on, every record carries one bit per field
    // after its indicator bytes, set when a value is put into the field and cleared by
    // InitRecord. Without them GetChanged answers false and SetChanged does nothing.
    bool FieldStateBits() const noexcept { return FFieldStateBits; }
    bool GetChanged(const TFieldDesc& field, const uint8_t* recBuf) const override;
    void SetChanged(const TFieldDesc& field, uint8_t* recBuf, bool value) override;
    void InitRecord(uint8_t* recBuf) override;

    // Update information.
    void PrepareUpdateInfo();
    TCRTableInfo* GetUpdatingTableInfo();
    // Key fields (cached per mode); raises "Field %s not found" for a property-83 name the
    // result lacks.
    TFieldDescArray GetKeyFieldDescs(bool forAllTables);
    // The fields a list of names (separated by ';') names: by label, or (with a table) by the
    // table's column each field's value comes from. An unknown name raises "Field %s not
    // found" with raiseOnUnknown, else gives an empty list.
    TFieldDescArray ParseFieldNames(std::string_view text, bool raiseOnUnknown, const TCRTableInfo* table = nullptr);
    TFieldDescArray GetDataFieldDescs(bool forAllTables);
    TCRTablesInfo& TablesInfo() noexcept { return FTablesInfo; }
    TCRFieldDesc* IdentityField() const noexcept { return FIdentityField; }
    int32_t UpdatingTableIndex() const noexcept { return FUpdatingTableIndex; }
    // Answers the key column names of a table (its name, and the database and owner the server
    // named for it), separated by ";".
    std::function<std::string(const TCRTableInfo& table, std::string_view indexName)> OnGetKeyList;

    // Value mapping.
    TCRMapRules* MapRules() noexcept { return FMapRules.get(); }
    void SetMapRules(std::unique_ptr<TCRMapRules> rules) { FMapRules = std::move(rules); }
    const TCRMapRule* FindMapRule(std::string_view fieldName, uint16_t dbType, int32_t length, int32_t scale);
    const TFetchConverter* GetFetchConverter(std::string_view fieldName, uint16_t dbType, int32_t length,
                                             int32_t scale);
    const TOnDemandConverter* CheckFetchConverter(std::string_view fieldName, TDataType dataType, uint16_t dbType,
                                                  int32_t length, int32_t scale, const TCRMapRule*& rule);
    void GetFieldData(const TFieldDesc& field, const uint8_t* source, uint16_t& len, void* dest,
                      bool needConvert) override;
    // A field with a decrypt method reads as its plain value (text and binary kinds; the
    // stored form stays in the record).
    TMappedValue GetMappedFieldBuf(const TFieldDesc& field, const uint8_t* data, uint16_t len) override;
    // Value encryption: the fields named by property 42 get the two methods (an encryptor's,
    // bound to it; TCREncryptorUtils gives them), now and whenever the fields are described
    // again. Empty methods switch it off.
    void SetEncryptor(TFieldEncryptMethod encrypt, TFieldDecryptMethod decrypt);
    // A value given in the mapped type is converted back into the field's stored type;
    // a failure raises EDataMappingError after the value length is set to 0.
    void PutFieldData(const TFieldDesc& field, uint8_t* dest, uint8_t* lenPtr, const void* source, uint16_t len,
                      bool needConvert, bool noRound) override;

    // State read by descendants and tests.
    bool UniDirectional() const noexcept { return FUniDirectional; }
    int32_t FetchRows() const noexcept { return FFetchRows; }
    bool FetchAllMode() const noexcept { return FFetchAllMode; }
    bool CountComplete() const noexcept { return FCountComplete; }
    int32_t RowsFetched() const noexcept { return FRowsFetched; }
    bool InReadRows() const noexcept { return FInReadRows; }
    bool DirectFetch = false;
    // Called before each block with an in/out cancel flag.
    std::function<void(bool& cancel)> OnBeforeFetch;
    // Called by the server record set after each block it read.
    std::function<void()> OnAfterFetch;

    // The locks a caller holds around its reads of the store (a fetch, a close), so that
    // another thread that reads this record set's pending rows into the store meanwhile (a
    // second command on the same connection) waits for it, or it for that thread. Taken in the
    // lock order: the connection's, the command's, then the fetch lock; this base takes only
    // the fetch lock, and none while rows are fetched in the background (the caller waits for
    // that thread under the fetch lock instead).
    struct TStoreLock {
        std::unique_lock<std::recursive_mutex> Protocol;
        std::unique_lock<std::recursive_mutex> Command;
        std::unique_lock<std::recursive_mutex> Fetch;
    };
    [[nodiscard]] virtual TStoreLock LockStore();
    // For a forward read of the next rows rows that lie in the store already (no read from the
    // server, so none of the connection's locks is needed): the fetch lock alone, held. Not held
    // when a row would have to be read, while rows are fetched in the background, or when a
    // descendant needs more than the fetch lock; the caller then takes LockStore. Rows ahead of
    // the current one stay where they are until this record set's own next read, so what holds
    // under the lock holds for the fetch made under it.
    [[nodiscard]] virtual std::unique_lock<std::recursive_mutex> LockStagedRows(size_t rows);
    // The one-row forward step of a row that lies in the store already: under the fetch lock,
    // returned held, the next visible row becomes the current one with its record copied into
    // recBuf, as GetNextRecord would make it without a read. Not held, and nothing changed, in
    // the cases LockStagedRows(1) lets go; the caller then takes LockStore and GetNextRecord.
    [[nodiscard]] virtual std::unique_lock<std::recursive_mutex> StepStagedRow(uint8_t* recBuf);
    // After a StepStagedRow that found no row: true when the result has none left, in the store
    // or to read (its command read the whole result), the store then standing past its end as
    // GetNextRecord leaves it (no current row, the end mark set); false, nothing changed, when
    // a read has to tell (the caller then takes LockStore and GetNextRecord).
    virtual bool StepPastLastRow();

protected:
    // Marks the reads that follow as another command's (true) until marked back: that command
    // reads this record set's pending rows into its store on its own thread, and a cancel of
    // this record set's reader's call must not cost those rows. Under the store's locks.
    void SetForeignRead(bool foreign) noexcept { FForeignRead = foreign; }
    void InternalPrepare() override;
    void InternalUnprepare() override;
    void InternalOpen() override;
    void InternalClose() override;
    void InternalInitFieldDescs() override;
    // Releases the values of a direct read's rows too, then frees the store.
    void FreeData() override;
    // The data layout, then the field-state bytes when property 91 is on.
    void ComputeRecordLayout() override;
    // Opens: executes and reads the first block (all rows in fetch-all mode).
    void OpenResult(bool disableInitFields);
    virtual void InitFieldsForFetch();
    virtual void ProcessFetchedBlock(TBlockHeader* block, int32_t count, bool fetchBack);
    // Zeroes the by-reference slots of every row of a block, so that a failed read releases
    // nothing it did not create.
    void ClearComplexFields(TBlockHeader* block);
    TItemHeader* BlockItem(TBlockHeader* block, size_t index) noexcept {
        return FetchBlocks().ItemAt(block, index);
    }
    // For ReadRows of a forward read into the store: makes the slots [first, first + count) of
    // the block fetched rows (item header, serial, number, field-state bits) while they are
    // still in the cache, so that the block's set-up after the read passes over them. Slices
    // must come in order from slot 0; anything else is left to the set-up.
    void PrepareFetchedItems(TBlockHeader* block, size_t first, size_t count) noexcept;
    // Rows are being fetched on another thread from here on: the caller's reads take the fetch
    // lock, and a caller that runs out of rows waits for that thread instead of reading
    // itself. The fetching thread ends it as its last step (EndBackgroundFetch, under the fetch
    // lock), so that a caller that finds it ended sees every row that thread wrote.
    void BeginBackgroundFetch() noexcept { FBackgroundFetch.store(true, std::memory_order_release); }
    void EndBackgroundFetch();
    bool BackgroundFetch() const noexcept { return FBackgroundFetch.load(std::memory_order_acquire); }
    // Whether the calling thread is the one that fetches in the background.
    virtual bool InBackgroundFetch() const { return false; }
    // The fetch lock while a background fetch runs; an empty lock otherwise. Inline: each
    // step through the rows asks.
    std::unique_lock<std::recursive_mutex> LockIfBackgroundFetch() const {
        if (!BackgroundFetch()) [[likely]] {
            return {};
        }
        return std::unique_lock(FFetchLock);
    }
    std::recursive_mutex& FetchLock() const noexcept { return FFetchLock; }
    // Whether describing fields involves more than the result's columns: a mapping rule of the
    // record set or its connection (which may name a converter), or an encryptor (whose
    // methods the fields hold).
    bool FieldsTakeRulesOrEncryptor();

private:
    // The first item a forward step looks at (nullptr: none in the store); the fetch lock held.
    TItemHeader* StagedAfterCurrent();
    // A forward step's end: item (visible) current, its record copied into recBuf (if any).
    void StepTo(TItemHeader* item, uint8_t* recBuf);
    // More rows after last (nullptr: any): from the background fetch while it runs, else read.
    bool FetchMore(std::unique_lock<std::recursive_mutex>& lock, const TItemHeader* last);
    void InitFetchedBlock(TBlockHeader* block, int32_t count, bool fetchBack, int32_t lastOrder);
    // Slots [first, first + count) of a block as fetched rows numbered from firstOrder at slot 0.
    void InitItems(TBlockHeader* block, size_t first, size_t count, int64_t firstOrder) noexcept;
    // The counts of a direct read's rows, which stay out of the store's item list.
    void CountDirectBlock(TBlockHeader* block, int32_t count);
    void ReleaseBlockRows(TBlockHeader* block);
    void EmptyStoreKeepingCount();
    // The field-state offset of the layout in use (the source's while sharing its store).
    int32_t StateBitsOffset() const noexcept;
    void InvalidateUpdateCaches();
    void AttachMappedConverters();
    // Hands the encryptor's methods to the fields property 42 names (and takes them from the
    // others); raises "Field %s not found" for a name that is no field.
    void AttachEncryptor();
    std::optional<TMappedValue> DecryptedValue(const TCRFieldDesc& field, const uint8_t* data, uint16_t len);
    void ResolveUpdatingTable();
    static bool IsCompatibleType(uint16_t ruleType, TDataType dataType);
    bool RuleFitsField(const TCRMapRule& rule, const TCRFieldDesc& field) const;
    [[noreturn]] void RaiseMappingError(const TCRFieldDesc& field, TConvertStatus status, const void* value,
                                        uint16_t len, TDataType type);

    std::unique_ptr<TCRCommand> FCommand;
    std::unique_ptr<TCRMapRules> FMapRules;
    TCRTablesInfo FTablesInfo;
    bool FUniDirectional = false;
    int32_t FFetchRows = DefaultFetchRows;
    bool FFetchAllMode = false;
    bool FKeepFetchAll = false;
    bool FCountComplete = false;
    std::atomic<bool> FOpenCanceled{false};
    const std::atomic<bool>* FCallCancel = nullptr;  // see SetCallCancel; the owner's
    // The reads now running are another command's, which needs the connection (see
    // SetForeignRead); set and read under the store's locks.
    bool FForeignRead = false;
    // Held by FetchNext for a whole rowset: serialises the reads into this store, also those
    // that record sets sharing it run (each goes through its source's FetchNext), and, during a
    // background fetch, the caller's reads of the row list (which may fetch in turn).
    mutable std::recursive_mutex FFetchLock;
    std::atomic<bool> FBackgroundFetch{false};
    // Signalled (under FFetchLock) when a background fetch added rows or ended.
    std::condition_variable_any FRowsAdded;
    int32_t FRowsFetched = 0;
    bool FInReadRows = false;
    // The read under way: whether ReadRows may prepare its items, the number its first row
    // takes, and how many leading slots are prepared.
    bool FPrepareItems = false;
    int64_t FFirstOrder = 0;
    size_t FItemsPrepared = 0;
    // The block of the last direct read: its rows are not linked into the store, so their
    // by-reference values are released by the next read that reuses it, or by the close.
    TBlockHeader* FDirectBlock = nullptr;
    bool FFieldStateBits = false;
    // Offset of the field-state bytes in a record; -1 when the layout has none.
    int32_t FStateBitsOffset = -1;
    // Rows of the block the next Fetch reads, and whether it is the first block of a rowset.
    int32_t FBlockRows = DefaultFetchRows;
    bool FRowsetStart = true;
    // Stored options.
    bool FInlineStrings = true;
    bool FOption30 = false, FOption37 = false, FOption38 = false, FOption81 = false, FOption82 = false;
    uint8_t FOption39 = 0;
    bool FDynamicCursor = true;
    std::string FOption86;
    std::string FEncryptedFields;
    TFieldEncryptMethod FEncryptMethod;
    TFieldDecryptMethod FDecryptMethod;
    bool FEncryptorAttached = false;  // some field may hold the methods (AttachEncryptor)

    // Update information.
    std::string FKeyFields;
    std::string FUpdatingTable;
    int32_t FUpdatingTableIndex = -1;
    bool FUpdatingTableAdded = false;
    TCRFieldDesc* FIdentityField = nullptr;  // one of our field descriptors
    bool FUpdateInfoPrepared = false;
    TFieldDescArray FKeyFieldsCache[2];
    bool FKeyFieldsCacheValid[2] = {false, false};
    TFieldDescArray FDataFieldsCache[2];
    bool FDataFieldsCacheValid[2] = {false, false};

    TConvertInfo FConvertInfo;
};

}  // namespace halvik
