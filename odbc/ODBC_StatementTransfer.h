#pragma once

// Value transfer between a result's record buffer and application buffers: the general
// conversion of a value into the form a C type receives, the write of that form into a
// buffer (in pieces for SQLGetData), and the transfer plan that fills bound columns.
//
// The plan is made once per result and binding: for each bound column it chooses a direct
// routine (record bytes straight into the buffer: whole numbers and floating point into the
// number C types; whole numbers, floating point, timestamps and stored numerics as text into
// SQL_C_CHAR or SQL_C_WCHAR, the same text the general path writes; 8-bit text into SQL_C_CHAR)
// or the general path through a variant. A fetch then costs one indirect
// call per cell (none for the common text routines of a block written column by column, whose
// loops have them inline) and allocates nothing on the direct routines.

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/DataTypes.h"
#include "odbc/ODBC_Errors.h"

namespace halvik {

class TBlob;

class TData;
class TFieldDesc;

// A bound column as its ARD record gives it. SQLBindCol binds one variable for the length and
// the indicator; a record whose two pointers differ has SeparateLength set: the length goes to
// Length, SQL_NULL_DATA to Indicator. A SQL_C_NUMERIC target takes Precision and Scale (-1:
// the column's own).
struct TColumnBinding {
    int16_t CType = 0;
    void* Data = nullptr;
    SQLLEN BufferLength = 0;
    SQLLEN* Indicator = nullptr;
    SQLLEN* Length = nullptr;
    bool SeparateLength = false;
    int16_t Precision = -1;
    int16_t Scale = -1;
};

// A value converted into the form an application buffer receives: fixed-size values in
// Fixed, text and bytes in Bytes (UTF-8, UTF-16 or raw, without a terminator).
struct TTargetValue {
    bool IsNull = false;
    bool Variable = false;
    std::string Bytes;
    uint8_t Fixed[32] = {};
    int32_t FixedSize = 0;
    // Bytes of Bytes that a buffer must take for the value to arrive at all (a number's whole
    // digits, a number's own bytes): a smaller buffer gets 22003 instead of a cut value.
    size_t MinimumBytes = 0;
};

// Brings a SQL_C_NUMERIC structure (19 bytes at numeric) to `precision` (1 to 38; 0 means 38)
// and `scale` digits, rounding half away from zero: 01S07 when fraction digits were dropped,
// 22003 (structure unchanged) when the value needs more digits than the precision.
TSQLState RescaleNumeric(uint8_t* numeric, int16_t precision, int16_t scale);

// Length and indicator variables of row-wise bound arrays need not be aligned.
SQLLEN LoadLen(const SQLLEN* p);
void StoreLen(SQLLEN* p, SQLLEN v);

// Size of one element of a column-wise bound array of cType.
SQLLEN ElementSize(int16_t cType, SQLLEN bufferLength);

// Converts a value of internal type `type` into the form C type cType receives.
TSQLState ToTarget(const TVariant& value, TDataType type, uint16_t subType, int16_t scale, int16_t cType,
                   TTargetValue& out);

// Reads a field of a record as ToTarget takes it for cType: the field's value, but a unitext's
// stored bytes for SQL_C_BINARY (the server's bytes: a value cut at an odd byte keeps its last
// one, which its text, in whole UTF-16 units, leaves out).
void ReadFieldValue(TData& data, const TFieldDesc& field, uint8_t* recBuf, int16_t cType, TVariant& value);

// Writes a converted value into an application buffer from byte offset `offset` of its
// variable form; the length written to strLen (or else indicator) is what remains from
// offset. Returns 01004 when the buffer took less than what remains; `taken` is what it took.
TSQLState WriteTarget(const TTargetValue& value, int16_t cType, void* target, SQLLEN bufferLength,
                      SQLLEN* strLen, SQLLEN* indicator, size_t offset, size_t& taken);
// The same for the content of a blob whose bytes are the value's C form as they are (binary
// data, 8-bit text as SQL_C_CHAR, UTF-16 text as SQL_C_WCHAR or SQL_C_BINARY): each piece is
// read from the blob into the buffer, and the value is never copied whole.
TSQLState WriteBlobTarget(const TBlob& blob, int16_t cType, void* target, SQLLEN bufferLength, SQLLEN* strLen,
                          SQLLEN* indicator, size_t offset, size_t& taken);

// A routine that moves one value from its record bytes (data, and the value length for text)
// straight into an application buffer; writes the length into `length` when given.
using TDirectTransfer = TSQLState (*)(const uint8_t* data, uint16_t valueLength, void* target,
                                      SQLLEN bufferLength, SQLLEN* length);

// One bound column with a direct routine over a block of rows (see TTransferPlan::WriteRows):
// rows records, one every RecordStep bytes from Records, each with its null flag (1: NULL), data
// and value length (-1: none) at these offsets; the buffers of the first row and their steps. A
// row whose value does not go through with success is marked in Redo (one byte a row).
struct TDirectColumnRun {
    TDirectTransfer Direct = nullptr;
    const uint8_t* Records = nullptr;
    size_t RecordStep = 0;
    size_t Rows = 0;
    int32_t NullAt = 0;
    int32_t DataAt = 0;
    int32_t LengthAt = -1;
    // Without a value length (LengthAt -1): what the routine is told in its place (a numeric
    // cell's precision, and its scale in the high byte).
    uint16_t Shape = 0;
    uint8_t* Target = nullptr;
    SQLLEN TargetStep = 0;
    uint8_t* Indicator = nullptr;
    SQLLEN IndicatorStep = 0;
    SQLLEN BufferLength = 0;
    uint8_t* Redo = nullptr;
};
// Writes a run; chosen once per plan for its routine, so that the common text routines run in a
// loop of their own with the routine inline instead of one call through a pointer per value.
using TDirectColumnWriter = void (*)(const TDirectColumnRun& run);

// The direct routine from a field of `type` into cType (SQL_C_DEFAULT resolved), or nullptr
// where the value takes the general path. `trimmed` says the store trims text it hands out.
TDirectTransfer FindDirectTransfer(const TFieldDesc& field, int16_t cType, bool trimmed);

// The bound columns of one result, each with its routine chosen once.
class TTransferPlan {
public:
    // Chooses the routines for `bindings` (index = column number, 0 unused) over `fields`.
    // bindType is the ARD's bind type (SQL_BIND_BY_COLUMN or a row-wise structure size).
    void Build(TData& data, std::span<const TColumnBinding> bindings, int64_t bindType);
    // The result or the bindings changed: the plan is made again when next needed, and the
    // routes of GetDataRoute are found again.
    void Invalidate() noexcept {
        FValid = false;
        FRoutes.clear();
    }
    bool IsValidFor(int64_t bindType) const noexcept { return FValid && bindType == FBindType; }
    bool IsEmpty() const noexcept { return FSteps.empty(); }

    // Fills row rowInSet of the bound buffers from the record recBuf, `offset` bytes past
    // every bound address (the bind offset). Returns the highest state; each column whose
    // state is not success is in Failures() until the next call.
    TSQLState WriteRow(TData& data, uint8_t* recBuf, size_t rowInSet, SQLLEN offset);
    // Fills rows firstRowInSet.. of the bound buffers from `rows` records, one every
    // recordStep bytes from records, column by column (each column's step read once per
    // block). Only when every bound column has a direct routine (HasOnlyDirectSteps). A row
    // with a value that did not go through with success is marked in `redo` (one byte a row,
    // set to 1; the caller clears it): writing it again with WriteRow gives the same values
    // and names its failures.
    // The columns marked with ReadFromCells are read from `cells` instead, one row every
    // cellStep bytes, where their values lie as in a record.
    void WriteRows(const uint8_t* records, size_t recordStep, const uint8_t* cells, size_t cellStep, size_t rows,
                   size_t firstRowInSet, SQLLEN offset, std::span<uint8_t> redo) const;
    // WriteRows reads column `column` (1-based) from the cells: its null flag (1: NULL) and its
    // data at the cell's offsets of a row's cells, in the cell's form, and no value length.
    // False when no step of the plan has that column, its stored form has a value length, or
    // no routine of its C type reads that form (an 8-byte datetime's and a numeric's are read
    // only as narrow text, a numeric's only at the column's own scale).
    bool ReadFromCells(int32_t column, const TFetchedCell& cell) noexcept;
    bool HasOnlyDirectSteps() const noexcept { return FOnlyDirect; }

    struct TFailure {
        int32_t Column = 0;
        TSQLState State = TSQLState::ssSuccess;
    };
    std::span<const TFailure> Failures() const noexcept { return {FFailures.data(), FFailureCount}; }

    // SQLGetData's direct routine for column `column` (1-based) of data into cType (SQL_C_DEFAULT
    // resolved here; a fixed-size C type, SQL_C_CHAR or SQL_C_WCHAR), or nullptr where the value
    // takes the general path. Found once per column and C type until Invalidate, so that a
    // call per cell does not look it up again.
    TDirectTransfer GetDataRoute(TData& data, size_t column, int16_t cType);

    // A column's SQLGetData route with where its value lies in a record of the result, so that
    // a call per cell reads the record without the field's description.
    struct TGetDataRoute {
        int16_t CType = 0;
        bool Known = false;
        bool HasValueLen = false;
        TDirectTransfer Direct = nullptr;  // nullptr: the general path
        int32_t NullOffset = 0;            // the null flag's byte
        int32_t DataOffset = 0;
        int32_t LengthOffset = 0;  // the value length's, where HasValueLen
    };
    // The route GetDataRoute already found for column and cType, else null.
    const TGetDataRoute* KnownGetDataRoute(size_t column, int16_t cType) const noexcept {
        if (column - 1 < FRoutes.size()) {
            const TGetDataRoute& route = FRoutes[column - 1];
            if (route.Known && route.CType == cType) {
                return &route;
            }
        }
        return nullptr;
    }
    // GetDataRoute's route whole, found now when not known; column must be one of data's.
    const TGetDataRoute& FindGetDataRoute(TData& data, size_t column, int16_t cType);

private:
    struct TStep {
        const TFieldDesc* Field = nullptr;
        int32_t Column = 0;
        int16_t CType = 0;
        TDirectTransfer Direct = nullptr;  // nullptr: the general path
        uint8_t* Data = nullptr;
        SQLLEN* Indicator = nullptr;
        SQLLEN* Length = nullptr;  // set only when it is not Indicator
        SQLLEN BufferLength = 0;
        SQLLEN DataStep = 0;
        SQLLEN IndicatorStep = 0;
        int16_t Precision = -1;
        int16_t Scale = -1;
        // Where the field lies in a record, taken once per plan: its null flag, its data and
        // its value length (-1: none).
        int32_t NullAt = 0;
        int32_t DataAt = 0;
        int32_t LengthAt = -1;
        // Where WriteRows finds it in the cells instead (CellNullAt -1: in the records).
        int32_t CellNullAt = -1;
        int32_t CellDataAt = 0;
        // Its routine there: Direct, or one that reads the cell's form, and what that routine is
        // told in place of a value length (a numeric's precision, and its scale in the high byte).
        TDirectTransfer CellDirect = nullptr;
        // WriteRows' loops over the records (Direct) and over the cells (CellDirect).
        TDirectColumnWriter Writer = nullptr;
        TDirectColumnWriter CellWriter = nullptr;
        uint16_t CellShape = 0;
    };
    TSQLState WriteGeneral(TData& data, const TStep& step, uint8_t* recBuf, void* target, SQLLEN* indicator,
                           SQLLEN* length);

    std::vector<TStep> FSteps;
    // A column's last SQLGetData route (index = column number - 1).
    std::vector<TGetDataRoute> FRoutes;
    std::vector<TFailure> FFailures;
    size_t FFailureCount = 0;
    int64_t FBindType = 0;
    bool FValid = false;
    bool FOnlyDirect = false;  // every step has a direct routine
    // The general path's scratch values, kept between rows.
    TVariant FValue;
    TTargetValue FTarget;
};

}  // namespace halvik
