/*
 * Runs the data-access core with no server behind it by overriding its virtual calls with
 * counters, failure switches and an event log. A connection creates commands, record sets and
 * transactions, and shares its log with the transactions, so connects and transaction steps land
 * in one sequence. A record set makes its own command, restarts its row counter on execution,
 * fills blocks on request and tells the command through its cursor state when the rows run out.
 * Tests set the public fields before the call they should affect and read the counters afterwards.
 */
#pragma once

// Fake server-specific classes over the data-access core: a command whose cursor state the
// test drives, a transaction that records what it is asked to do, a record set that reads
// synthetic rows, and a connection that ties them together.

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/access/CRTransaction.h"
#include "dataaccess/convert/CRMapRules.h"

namespace halvik::test {

using TEventLog = std::vector<std::string>;

// The converter registry of the tests (the 748 pairs between internal types).
inline const TConverterManager& TestConverterManager() {
    // Built on the first call and then shared. Because the function is inline, sources that
    // include this header all get the same instance.
    static const TConverterManager manager;
    return manager;
}

class FakeMapRules : public TCRMapRules {
public:
    const TConverterManager& GetConverterManager() const override { return TestConverterManager(); }
};

class FakeTransaction : public TCRTransaction {
public:
    explicit FakeTransaction(TEventLog* log) : FLog(log) {}
    void StartTransaction() override {
        Record("begin");
        FActive = true;
    }
    void Commit() override {
        Record("commit");
        FActive = false;
    }
    void Rollback() override {
        Record("rollback");
        FActive = false;
    }
    // Savepoint calls are only logged; unlike the three calls above they leave FActive as it was.
    void Savepoint(std::string_view name) override { Record("savepoint " + std::string(name)); }
    void RollbackToSavepoint(std::string_view name) override { Record("rollback to " + std::string(name)); }

private:
    void Record(std::string event) {
        if (FLog != nullptr) {
            FLog->push_back(std::move(event));
        }
    }
    // Not owned and may be null, in which case nothing is recorded. A transaction made by
    // FakeConnection points at that connection's Log, so it must not record anything after the
    // connection is gone.
    TEventLog* FLog;
};

class FakeCommand : public TCRCommand {
public:
    TSQLParserClass GetParserClass() const override { return &MakeSQLParser; }
    // Relies on the order of the TCursorState values: any state at or after csPrepared counts as
    // prepared.
    bool GetPrepared() override { return FState >= TCursorState::csPrepared; }
    void Execute() override {
        // Counted before the failure check, so failed attempts are included. With FailExecutions
        // at 2, two calls throw and the third succeeds, leaving Executions at 3. A failed call
        // does not change the cursor state.
        ++Executions;
        if (FailExecutions > 0) {
            --FailExecutions;
            throw ECRError(1, "execute failed");
        }
        FState = TCursorState::csExecuted;
    }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    // ChunkRows of 0 means no limit, so the whole batch goes in one chunk.
    int32_t GetBatchIters(int32_t iters) override { return ChunkRows > 0 ? std::min(iters, ChunkRows) : iters; }
    // Runs the batch as the server command does: one chunk of ChunkRows rows after another.
    void ExecuteBatchSQL(int32_t iters, int32_t offset) override {
        // With 10 iterations and ChunkRows at 4 the base class gets 4, 4 and 2 rows at offsets 0,
        // 4 and 8 past the given one. For 0 iterations the chunk size is 0 too, but the loop is
        // never entered.
        const int32_t chunk = GetBatchIters(iters);
        for (int32_t done = 0; done < iters; done += chunk) {
            ++Chunks;
            // Chunks is 1-based here and is not reset between batches, so FailChunk counts over
            // the life of the command and its default of 0 never matches. Chunks ahead of the
            // failing one have already been executed.
            if (Chunks == FailChunk) {
                throw ECRError(2, "chunk failed");
            }
            TCRCommand::ExecuteBatchSQL(std::min(chunk, iters - done), offset + done);
        }
    }

    int Executions = 0;
    int FailExecutions = 0;
    int32_t ChunkRows = 0;
    int Chunks = 0;
    int FailChunk = 0;

private:
    TCursorState FState = TCursorState::csInactive;
};

// Reads TotalRows synthetic rows: field ID holds the row number (1-based); with WithText a
// heap string field NAME holds "row<n>". Fails in block FailAtBlock (1-based) after writing
// half of it.
class FakeRecordSet : public TCRRecordSet {
public:
    std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<FakeCommand>(); }
    // The cast is unchecked, so a subclass that overrides CreateCommand must still return a
    // FakeCommand or a class derived from it.
    FakeCommand& Command() { return static_cast<FakeCommand&>(GetCommand()); }

    int64_t TotalRows = 0;
    int64_t Produced = 0;
    int Blocks = 0;
    int FailAtBlock = 0;
    bool WithText = false;
    int ExtraFields = 0;  // further int32 fields C1, C2, ... after ID (and NAME)
    bool FailClose = false;
    uint16_t LargestBlock = 0;

    // Puts the counters where a very long result would have brought them.
    void PresetCounts(int32_t records, int32_t fetched) {
        FRecordCount = records;
        SetFetchedRows(fetched);
    }
    int32_t Fetched() const { return FetchedRows(); }

    int32_t IdAt(TItemHeader* item) {
        // Depends on ID being the first field described. The bytes are copied out, so the field
        // need not be aligned for int32_t within the row.
        int32_t value;
        std::memcpy(&value, FieldData(*FieldDescs()[0], ItemRow(item)), sizeof(value));
        return value;
    }

protected:
    // Every execution starts the synthetic result again.
    void ExecuteCommand(int32_t iters, int32_t offset) override {
        // Reset ahead of the base call, so rows read from then on are numbered from 1 and
        // FailAtBlock counts the blocks of this execution. LargestBlock is kept across executions.
        Produced = 0;
        Blocks = 0;
        TCRRecordSet::ExecuteCommand(iters, offset);
    }
    void DescribeFields() override {
        // WriteRow and IdAt find fields by position, so ID must stay at index 0 and NAME, when
        // present, at index 1.
        AddField("ID", TDataType::dtInt32, 0, 1);
        if (WithText) {
            AddField("NAME", TDataType::dtExtString, 20, 2);
        }
        for (int i = 1; i <= ExtraFields; ++i) {
            const std::string name = "C" + std::to_string(i);
            // The field number continues from the fields already added: C1 gets 2 after ID alone
            // and 3 after ID and NAME.
            AddField(name.c_str(), TDataType::dtInt32, 0, static_cast<uint16_t>(FieldDescs().Count() + 1));
        }
    }
    void ReadRows(TBlockHeader* block, bool, int32_t& count) override {
        // With 25 rows and blocks of 10, three reads give 10, 10 and 5, and the short third one
        // marks the end. With exactly 20 rows the second block is full, so the end shows only when
        // a further read returns 0 rows.
        ++Blocks;
        LargestBlock = std::max(LargestBlock, block->ItemCount);
        const int64_t left = TotalRows - Produced;
        // The minimum is taken in 64 bits, so narrowing cannot overflow even when TotalRows
        // exceeds the int32_t range.
        int32_t rows = static_cast<int32_t>(std::min<int64_t>(left, block->ItemCount));
        const bool fail = Blocks == FailAtBlock;
        if (fail) {
            // A failing block of 10 writes 5 rows, and a block of one row still writes that row.
            // The throw below comes before Produced and count are updated, so these rows are never
            // reported, although with WithText they already hold heap buffers.
            rows = std::max(rows / 2, 1);
        }
        for (int32_t i = 0; i < rows; ++i) {
            uint8_t* row = ItemRow(BlockItem(block, static_cast<size_t>(i)));
            WriteRow(row, Produced + i + 1);
        }
        if (fail) {
            throw ECRError(3, "lost link while reading rows");
        }
        Produced += rows;
        count = rows;
        if (rows < block->ItemCount) {
            Command().SetCursorState(TCursorState::csFetched);
        }
    }
    void InternalClose() override {
        // The base class closes first, so the simulated failure surfaces after its work is done.
        TCRRecordSet::InternalClose();
        if (FailClose) {
            throw ECRError(4, "close failed");
        }
    }

private:
    void AddField(const char* name, TDataType type, uint16_t length, uint16_t number) {
        auto field = CreateFieldDesc();
        field->SetDataType(type);
        field->FLength = length;
        field->FName = name;
        field->FActualName = name;
        field->FFieldNo = number;
        FieldDescs().Add(std::move(field));
    }
    void WriteRow(uint8_t* row, int64_t number) {
        const TFieldDesc& id = *FieldDescs()[0];
        const auto value = static_cast<int32_t>(number);
        std::memcpy(FieldData(id, row), &value, sizeof(value));
        // An indicator of 0 marks a value as present and 1 marks it as NULL.
        row[IndicatorOffset(id)] = 0;
        if (WithText) {
            const TFieldDesc& name = *FieldDescs()[1];
            const std::string text = "row" + std::to_string(number);
            // The row stores only a pointer to this heap buffer. For row 12 the buffer takes 6
            // bytes, "row12" with its terminator, while the recorded length is 5.
            auto* buffer = static_cast<char*>(StringHeap().NewBuf(static_cast<int32_t>(text.size() + 1)));
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            SetFieldPointer(name, row, buffer);
            SetValueLength(name, row, static_cast<uint16_t>(text.size()));
            row[IndicatorOffset(name)] = 0;
        }
        for (size_t i = WithText ? 2 : 1; i < FieldDescs().Count(); ++i) {
            row[IndicatorOffset(*FieldDescs()[i])] = 1;  // the extra fields read NULL
        }
    }
};

class FakeConnection : public TCRConnection {
public:
    // Called from this constructor because virtual calls made during it reach the overrides below;
    // from a base class constructor they would not.
    FakeConnection() { Init(); }
    ~FakeConnection() override = default;

    std::unique_ptr<TCRCommand> CreateCommand() override {
        // Counts only commands requested from the connection. Those a FakeRecordSet makes for
        // itself are not included.
        ++CommandsCreated;
        return std::make_unique<FakeCommand>();
    }
    std::unique_ptr<TCRRecordSet> CreateRecordSet() override {
        auto recordSet = std::make_unique<FakeRecordSet>();
        // Copied at creation and not cleared: later record sets get the same number until a test
        // changes it, and existing ones are unaffected.
        recordSet->TotalRows = RowsOfNextRecordSet;
        return recordSet;
    }
    std::unique_ptr<TCRTransaction> CreateTransaction() override { return std::make_unique<FakeTransaction>(&Log); }
    std::unique_ptr<TCRMapRules> CreateMapRules() override { return std::make_unique<FakeMapRules>(); }
    void Connect(std::string_view connectString) override {
        // Logged before the failure check, so attempts that fail appear too: FailConnects at 2
        // gives three "connect" entries by the time one succeeds.
        Log.push_back("connect");
        if (FailConnects > 0) {
            --FailConnects;
            throw ECRError(5, "server down");
        }
        FConnected = true;
        TCRConnection::Connect(connectString);
    }
    void Disconnect() override {
        // Writes the timeout in force at this moment, which shows whether a property change
        // reached the connection before it closed; untouched it reads "disconnect timeout=15".
        Log.push_back("disconnect timeout=" + std::to_string(FTimeout));
        FConnected = false;
    }
    void Ping() override {}
    void AssignConnect(TCRConnection*) override {}
    bool CheckIsValid() override { return true; }
    std::string GetServerVersion() override { return "1"; }
    std::string GetServerVersionFull() override { return "1"; }
    std::string GetClientVersion() override { return "1"; }
    bool SetProp(int32_t id, const TVariant& value) override {
        // Property 4 is kept in FTimeout by this class; other ids go to the base class, in GetProp
        // as well.
        if (id == 4) {
            FTimeout = value.AsInt32();
            return true;
        }
        return TCRConnection::SetProp(id, value);
    }
    bool GetProp(int32_t id, TVariant& value) override {
        if (id == 4) {
            value = FTimeout;
            return true;
        }
        return TCRConnection::GetProp(id, value);
    }

    TEventLog Log;
    int FailConnects = 0;
    int CommandsCreated = 0;
    int64_t RowsOfNextRecordSet = 0;

private:
    int32_t FTimeout = 15;
};

}  // namespace halvik::test
