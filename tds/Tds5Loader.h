#pragma once

// The bulk loader of the TDS servers. Prepare reads the target table's columns with
// "select top 0 * from" its quoted name and builds one INSERT whose values are named "@"
// parameters; every parameter holds an array of one value per row of a batch, and a full batch
// (1,000 rows unless option 2010 says otherwise) goes to the server in one array execution of
// the insert command (TTDS5Command: a prepared statement of several rows, executed until the
// batch is through). DoLoad sends the last, partial batch; Finish ends the run.
//
// Each row is stored into its batch exactly once, when the first value of the next row arrives
// (or at DoLoad), and only after that call passed its checks; a failed call leaves the loader as
// it was. A batch of several rows runs inside a transaction (the application's, or one of its
// own that it commits), so that a batch the server refuses leaves no row behind; it stays
// pending, and the next call that needs it sent, or DoLoad, sends it again.
//
// Threads: one thread at a time; the insert command takes the connection's protocol lock for
// each request it sends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRLoader.h"

namespace halvik {

class TCRCommand;
class TCRFieldDesc;
class TCRRecordSet;
class TParamDesc;

// The loader's batch size (rows per array execution); 0 means the default.
inline constexpr int32_t propLoaderBatchSize = 2010;

// A loader column with the insert command's parameter that carries its values; skipped (no
// parameter) when the table's field is one the server fills itself.
class TSqlLoaderColumn : public TCRLoaderColumn {
public:
    bool Skipped = false;
    TParamDesc* Param = nullptr;  // not owned: the insert command's; null when skipped
};

class TTDSLoader : public TCRLoader {
public:
    // Rows per batch when the batch size is left at 0.
    static constexpr int32_t DefaultBatchSize = 1000;

    // The core's read-only skip is off: the loader leaves out only the fields IsSkippedColumn
    // names, whatever the table marks read-only.
    TTDSLoader();
    ~TTDSLoader() override;

    std::unique_ptr<TCRLoaderColumn> CreateColumn() override;
    void Reset() override;
    // Starts a run: reads the table's columns, builds the INSERT and its parameters. Throws
    // "TableName must be defined", Exception "Table fields count < Columns.Count", the record
    // set's "Field %s not found" for a column the table does not have, and server errors; a
    // failed preparation leaves no run behind.
    void Prepare() override;
    // Stores the row being filled (unless it is stored already) and sends every row not yet
    // sent.
    void DoLoad() override;
    // Ends the run: frees the table's record set, the insert command and the row's values.
    void Finish() override;
    // Checks the call first (see TCRLoader::PutColumnData); then, for the first value of the
    // next row, stores the row being filled into the batch and sends a full batch.
    void PutColumnData(int32_t col, int32_t row, const TVariant& value) override;

    int32_t RowsPerBatch() const noexcept { return FRowsPerBatch; }
    // The table's name as the statements use it, each part quoted where it needs quotes.
    const std::string& QuotedTableName() const noexcept { return FQuotedTableName; }
    // The insert command of the run; null outside a run.
    TCRCommand* InsertCommand() const noexcept { return FInsertCommand.get(); }

protected:
    bool IsPutColumnDataAllowed() override { return FInsertCommand != nullptr; }
    // Whether a field of the table gets no parameter.
    virtual bool IsSkippedColumn(const TCRFieldDesc& field) = 0;
    // The placeholder of a parameter in the VALUES list.
    virtual std::string GetValuePlaceholder(const TParamDesc& param);
    // Rows per batch the run asks for; 0 for the default.
    virtual int32_t BatchSize() const { return 0; }

private:
    void ComposeTableName();
    void BuildInsert();
    // The row being filled into the batch at its index there; its values are cleared with
    // option 95.
    void StoreBatchRow();
    // Sends the rows stored since the last batch.
    void ExecuteBatch();
    // Frees what a run holds.
    void ReleaseRun() noexcept;

    int32_t FRowsPerBatch = 0;
    std::unique_ptr<TCRRecordSet> FTableRecordSet;  // the table's columns
    std::unique_ptr<TCRCommand> FInsertCommand;
    std::string FQuotedTableName;
    // What the run sends for each column, fixed at Prepare (columns added later are refused).
    struct TRunColumn {
        TParamDesc* Param = nullptr;  // the insert command's; null for a skipped column
        bool LargeObject = false;     // text or image: an empty value is sent as NULL
    };
    std::vector<TRunColumn> FRunColumns;
    std::vector<TVariant> FRowValues;  // the row being filled, one value per run column
    // The 0-based index of the row last stored into the batch, so that no row is stored twice
    // (a batch that failed to send keeps its rows); -1 when none.
    int32_t FStoredRow = -1;
};

// The ASE loader: option 2010 sets the batch size; a timestamp (row-version) column gets no
// parameter, nor a read-only one while the core's read-only skip is on.
class TTDS5Loader : public TTDSLoader {
public:
    // Option 2010 (a batch size of 0 or more); the rest go to the core.
    bool SetProp(int32_t id, const TVariant& value) override;
    bool GetProp(int32_t id, TVariant& value) override;

protected:
    bool IsSkippedColumn(const TCRFieldDesc& field) override;
    int32_t BatchSize() const override { return FBatchSize; }

private:
    int32_t FBatchSize = 0;
};

}  // namespace halvik
