#pragma once

// Direct fetch at the statement: which bound columns the record set may write straight into
// the application's buffers, and the plan that points the field descriptors at those buffers
// for one read and fills the other bound columns row by row afterwards.
//
// A column goes direct only when the bound C type's layout is exactly the record set's stored
// form (a 4-byte integer into SQL_C_SLONG, a double into SQL_C_DOUBLE, stored 8-bit text
// into SQL_C_CHAR, bytes into SQL_C_BINARY ...), when it has a length/indicator variable (a
// NULL needs one), and, for text and bytes, when the buffer holds the column's largest value
// with its terminator: then nothing is ever cut, and the value, its length and a NULL's
// SQL_NULL_DATA are exactly what the transfer plan would write. Every other bound column keeps
// the transfer plan's routines. The plan is owned by its statement and used by its thread.

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "odbc/ODBC_StatementTransfer.h"

namespace halvik {

class TData;
class TCRFieldDesc;
class TCRRecordSet;

// Whether a value of `field` bound as cType (SQL_C_DEFAULT resolved) into a buffer of
// bufferLength bytes takes the stored form unchanged. `trimmed` says the store trims the text
// it hands out (then it is not the stored form).
bool FitsDirectFetch(const TFieldDesc& field, int16_t cType, SQLLEN bufferLength, bool trimmed);

class TDirectFetchPlan {
public:
    // Splits `bindings` (index = column number, 0 unused) over the record set's fields into the
    // direct columns and the rest, whose fields are marked for a record copy.
    void Build(TCRRecordSet& recordSet, std::span<const TColumnBinding> bindings, int64_t bindType);
    void Invalidate() noexcept { FValid = false; }
    bool IsValidFor(int64_t bindType) const noexcept { return FValid && bindType == FBindType; }
    bool HasDirectColumns() const noexcept { return !FDirect.empty(); }

    // Points the direct columns' field descriptors at row `firstRow` of their buffers, `offset`
    // bytes past every bound address (the bind offset): the read's first row lands there.
    // Detach takes the addresses out again; a read between the two writes into the buffers.
    void Attach(SQLLEN offset, size_t firstRow) noexcept;
    void Detach() noexcept;

    // Fills row `rowInSet` of the other bound columns from row `fetchedRow` of the record
    // set's last read, through recBuf; the columns whose state is not success are in
    // Failures() until the next call.
    TSQLState WriteRest(TCRRecordSet& recordSet, uint8_t* recBuf, size_t fetchedRow, size_t rowInSet,
                        SQLLEN offset);
    // The records of the read's rows [0, rows) that WriteRestFrom reads the other bound columns
    // from, checked once for the read (see TCRRecordSet::FetchedRecords); null: WriteRest per row.
    uint8_t* RestRecords(TCRRecordSet& recordSet, size_t rows, size_t& step);
    // As WriteRest, from the record of read row `fetchedRow` that RestRecords gave.
    TSQLState WriteRestFrom(TCRRecordSet& recordSet, uint8_t* record, size_t fetchedRow, size_t rowInSet,
                            SQLLEN offset);
    // As WriteRestFrom over all `rows` records that RestRecords gave, column by column, when
    // every other bound column has a direct routine (false: nothing written, row by row then);
    // a row that did not go through with success is marked in `redo` for WriteRestFrom.
    bool WriteRestRows(const uint8_t* records, size_t step, size_t rows, size_t firstRowInSet, SQLLEN offset,
                       std::span<uint8_t> redo) const;
    std::span<const TTransferPlan::TFailure> Failures() const noexcept { return FRest.Failures(); }

private:
    struct TDirectColumn {
        TCRFieldDesc* Field = nullptr;  // the record set's; valid while the result is open
        uint8_t* Data = nullptr;
        uint8_t* Indicator = nullptr;
        size_t DataStep = 0;
        size_t IndicatorStep = 0;
    };
    std::vector<TDirectColumn> FDirect;
    std::vector<int32_t> FRestFields;  // field indexes of the rest
    // Those of the rest the read copies into the block's records; the others (FCellFields) are
    // read from the read's cells (TCRRecordSet::FetchedCellAt), found by RestRecords.
    std::vector<int32_t> FRecordFields;
    bool FCellFields = false;
    const uint8_t* FCells = nullptr;
    size_t FCellStep = 0;
    std::vector<TColumnBinding> FRestBindings;
    TTransferPlan FRest;
    int64_t FBindType = 0;
    bool FValid = false;
};

}  // namespace halvik
