#pragma once

#include <sql.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/Exceptions.h"

namespace halvik {

// Every diagnostic the driver posts is one of these states. The numeric order is the
// severity order of a handle's diagnostic list: a higher value sorts first. 1..14 are
// warnings (01xxx), 15 is 02000, everything above is an error.
enum class TSQLState : uint8_t {
    ssSuccess,
    ss01000,
    ss01001,
    ss01002,
    ss01003,
    ss01004,
    ss01006,
    ss01007,
    ss01S00,
    ss01S01,
    ss01S02,
    ss01S06,
    ss01S07,
    ss01S08,
    ss01S09,
    ss02000,
    ss07001,
    ss07002,
    ss07005,
    ss07006,
    ss07009,
    ss07S01,
    ss08001,
    ss08002,
    ss08003,
    ss08004,
    ss08007,
    ss08S01,
    ss21S01,
    ss21S02,
    ss22001,
    ss22002,
    ss22003,
    ss22007,
    ss22008,
    ss22012,
    ss22015,
    ss22018,
    ss22019,
    ss22025,
    ss22026,
    ss23000,
    ss24000,
    ss25000,
    ss25S01,
    ss25S02,
    ss25S03,
    ss28000,
    ss34000,
    ss3C000,
    ss3D000,
    ss3F000,
    ss40001,
    ss40002,
    ss40003,
    ss42000,
    ss42S01,
    ss42S02,
    ss42S11,
    ss42S12,
    ss42S21,
    ss42S22,
    ss42S23,
    ss44000,
    ssHY000,
    ssHY001,
    ssHY003,
    ssHY004,
    ssHY007,
    ssHY008,
    ssHY009,
    ssHY010,
    ssHY011,
    ssHY012,
    ssHY013,
    ssHY014,
    ssHY015,
    ssHY016,
    ssHY017,
    ssHY018,
    ssHY019,
    ssHY020,
    ssHY021,
    ssHY024,
    ssHY090,
    ssHY091,
    ssHY092,
    ssHY095,
    ssHY096,
    ssHY097,
    ssHY098,
    ssHY099,
    ssHY100,
    ssHY101,
    ssHY103,
    ssHY104,
    ssHY105,
    ssHY106,
    ssHY107,
    ssHY108,
    ssHY109,
    ssHY110,
    ssHY111,
    ssHYC00,
    ssHYT00,
    ssHYT01,
    ssIM001,
    ssIM002,
    ssIM003,
    ssIM004,
    ssIM005,
    ssIM006,
    ssIM007,
    ssIM008,
    ssIM009,
    ssIM010,
    ssIM011,
    ssIM012,
    ssIM013,
    ssIM014,
    ssIM015,
};

// Number of rows of the SQLSTATE table, ssSuccess excluded.
inline constexpr size_t SQLStateCount = 120;

// One row of the SQLSTATE table. Odbc2 is empty where ODBC 2.x has no code of its own.
struct TSQLStateInfo {
    std::string_view Odbc2;
    std::string_view Odbc3;
    std::string_view DefaultMessage;
};

// The table row of a state; ssSuccess gives an all-empty row.
const TSQLStateInfo& GetSQLStateInfo(TSQLState state) noexcept;

// The SQLSTATE reported for a state: the ODBC 2.x code when odbcVersion is 2 or lower
// and the row has one, else the ODBC 3.x code. Empty for ssSuccess.
std::string_view GetSQLStateText(TSQLState state, int32_t odbcVersion) noexcept;

// The return code that follows from a handle's highest state: none gives SQL_SUCCESS,
// a warning SQL_SUCCESS_WITH_INFO, anything from 02000 on SQL_ERROR.
constexpr SQLRETURN SQLStateToReturnCode(TSQLState state) noexcept {
    if (state == TSQLState::ssSuccess) {
        return SQL_SUCCESS;
    }
    return state <= TSQLState::ss01S09 ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
}

constexpr bool IsErrorState(TSQLState state) noexcept {
    return state > TSQLState::ss02000;
}

// An error that names its own SQLSTATE (a syntax error in an escape sequence is 42000);
// the call frame posts it with that state and its message, whatever the function's mapping.
class EODBCStateError : public Exception {
public:
    EODBCStateError(TSQLState state, std::string message) : Exception(std::move(message)), FState(state) {}
    TSQLState State() const noexcept { return FState; }

private:
    TSQLState FState;
};

}  // namespace halvik
