#pragma once

// What the statement engine's source files share: small helpers of its execute, fetch and
// attribute paths. Only those files include it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sql.h>
#include <sqlext.h>

#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Errors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_StatementTransfer.h"

namespace halvik::statement_detail {

using TState = TStatementState;

// Thrown inside a fetch or an execution that SQLCancel interrupted; becomes HY008.
struct TCancelledSignal {};

inline bool IsBefore(TState state, TState limit) {
    return static_cast<uint8_t>(state) < static_cast<uint8_t>(limit);
}

// A value of the application's buffer, which a row-wise bound array need not align.
template <class T>
T LoadValue(const uint8_t* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

inline bool IsStream(int16_t ioType) {
    return ioType == SQL_PARAM_OUTPUT_STREAM || ioType == SQL_PARAM_INPUT_OUTPUT_STREAM;
}

// Whether the server sends the parameter's value back.
inline bool IsOutput(int16_t ioType) {
    return ioType != SQL_PARAM_INPUT;
}

// A bookmark (the row's number in the result) in the form cType receives: 4 bytes for a
// variable-length bookmark, the integer's width otherwise.
inline TSQLState BookmarkTarget(uint64_t bookmark, int16_t cType, TTargetValue& value) {
    if (cType == SQL_C_VARBOOKMARK) {
        const uint32_t v = static_cast<uint32_t>(bookmark);
        value = TTargetValue();
        value.Variable = true;
        value.Bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
        return TSQLState::ssSuccess;
    }
    if (cType != SQL_C_BOOKMARK && cType != SQL_C_ULONG && cType != SQL_C_UBIGINT && cType != SQL_C_DEFAULT) {
        return TSQLState::ssHY003;
    }
    return ToTarget(TVariant(static_cast<int64_t>(bookmark)), TDataType::dtInt64, 0, 0,
                    cType == SQL_C_DEFAULT ? SQL_C_BOOKMARK : cType, value);
}

// A rowset of one row goes through the store even when its columns could go direct: a direct
// read costs a block read per call, which one row does not repay (odbc_fetch_bench under
// callgrind: 3,900 against 2,900 instructions per row for one row, 2,600 against 2,800 for two).
constexpr size_t MinDirectFetchRows = 2;

// The status of a delivered row from its worst state, counted into errors and warnings.
inline void NoteRowState(SQLUSMALLINT* statuses, size_t rowInSet, TSQLState rowState, size_t& errors,
                  bool& warnings) {
    const bool error = rowState > TSQLState::ss02000;
    errors += error ? 1 : 0;
    warnings = warnings || (rowState != TSQLState::ssSuccess && !error);
    if (statuses != nullptr) {
        statuses[rowInSet] = error                              ? SQL_ROW_ERROR
                             : rowState != TSQLState::ssSuccess ? SQL_ROW_SUCCESS_WITH_INFO
                                                                : SQL_ROW_SUCCESS;
    }
}

inline void WriteULen(SQLPOINTER value, SQLULEN v) {
    if (value != nullptr) {
        *static_cast<SQLULEN*>(value) = v;
    }
}


}  // namespace halvik::statement_detail
