/*
 * Turns a TSQLState value into its five-character SQLSTATE codes and its message text by indexing
 * one constant table. The enumeration's value is the key: value n is found at index n - 1, so the
 * table has to follow the enumeration's order row for row. GetSQLStateInfo does the range check
 * and the lookup, and GetSQLStateText builds on it to choose between a row's ODBC 2 and ODBC 3
 * codes by the version passed in. The data is constexpr and neither function changes any state, so
 * no setup call is needed before the first lookup.
 */
#include "odbc/ODBC_Errors.h"

#include <array>

namespace halvik {

namespace {

// Rows in TSQLState order, from 01000 (value 1) to IM015 (value 120).
constexpr std::array<TSQLStateInfo, SQLStateCount> SQLStateTable = {{
    {"", "01000", "General warning"},
    {"01S04", "01001", "Cursor operation conflict"},
    {"", "01002", "Disconnect error"},
    {"", "01003", "NULL value eliminated in set function"},
    {"", "01004", "String data, right-truncated"},
    {"", "01006", "Privilege not revoked"},
    {"", "01007", "Privilege not granted"},
    {"", "01S00", "Invalid connection string attribute"},
    {"", "01S01", "Error in row"},
    {"", "01S02", "Option value changed"},
    {"", "01S06", "Attempt to fetch before the result set returned the first rowset"},
    {"", "01S07", "Fractional truncation"},
    {"", "01S08", "Error saving File DSN"},
    {"", "01S09", "Invalid keyword"},
    {"", "02000", ""},
    {"", "07001", "Wrong number of parameters"},
    {"", "07002", "COUNT field incorrect"},
    {"24000", "07005", "Prepared statement not a cursor-specification"},
    {"", "07006", "Restricted data type attribute violation"},
    {"S1002", "07009", "Invalid descriptor index"},
    {"", "07S01", "Invalid use of default parameter"},
    {"", "08001", "Client unable to establish connection"},
    {"", "08002", "Connection name in use"},
    {"", "08003", "Connection not open"},
    {"", "08004", "Server rejected the connection"},
    {"", "08007", "Connection failure during transaction"},
    {"", "08S01", "Communication link failure"},
    {"", "21S01", "Insert value list does not match column list"},
    {"", "21S02", "Degree of derived table does not match column list"},
    {"", "22001", "String data, right-truncated"},
    {"", "22002", "Indicator variable required but not supplied"},
    {"", "22003", "Numeric value out of range"},
    {"22008", "22007", "Invalid datetime format"},
    {"", "22008", "Datetime field overflow"},
    {"", "22012", "Division by zero"},
    {"", "22015", "Interval field overflow"},
    {"22005", "22018", "Invalid character value for cast specification"},
    {"", "22019", "Invalid escape character"},
    {"", "22025", "Invalid escape sequence"},
    {"", "22026", "String data, length mismatch"},
    {"", "23000", "Integrity constraint violation"},
    {"", "24000", "Invalid cursor state"},
    {"", "25000", "Invalid transaction state"},
    {"", "25S01", "Transaction state"},
    {"", "25S02", "Transaction is still active"},
    {"", "25S03", "Transaction is rolled back"},
    {"", "28000", "Invalid authorization specification"},
    {"", "34000", "Invalid cursor name"},
    {"", "3C000", "Duplicate cursor name"},
    {"", "3D000", "Invalid catalog name"},
    {"", "3F000", "Invalid schema name"},
    {"", "40001", "Serialization failure"},
    {"", "40002", "Integrity constraint violation"},
    {"", "40003", "Statement completion unknown"},
    {"37000", "42000", "Syntax error or access violation"},
    {"S0001", "42S01", "Base table or view already exists"},
    {"S0002", "42S02", "Base table or view not found"},
    {"S0011", "42S11", "Index already exists"},
    {"S0012", "42S12", "Index not found"},
    {"S0021", "42S21", "Column already exists"},
    {"S0022", "42S22", "Column not found"},
    {"S0023", "42S23", ""},
    {"", "44000", "WITH CHECK OPTION violation"},
    {"S1000", "HY000", "General error"},
    {"S1001", "HY001", "Memory allocation error"},
    {"S1003", "HY003", "Invalid application buffer type"},
    {"S1004", "HY004", "Invalid SQL data type"},
    {"S1010", "HY007", "Associated statement is not prepared"},
    {"S1008", "HY008", "Operation canceled"},
    {"S1009", "HY009", "Invalid use of null pointer"},
    {"S1010", "HY010", "Function sequence error"},
    {"S1011", "HY011", "Attribute cannot be set now"},
    {"S1012", "HY012", "Invalid transaction operation code"},
    {"", "HY013", "Memory management error"},
    {"", "HY014", "Limit on the number of handles exceeded"},
    {"", "HY015", "No cursor name available"},
    {"", "HY016", "Cannot modify an implementation row descriptor"},
    {"", "HY017", "Invalid use of an automatically allocated descriptor handle"},
    {"70100", "HY018", "Server declined cancel request"},
    {"22003", "HY019", "Non-character and non-binary data sent in pieces"},
    {"", "HY020", "Attempt to concatenate a null value"},
    {"", "HY021", "Inconsistent descriptor information"},
    {"S1009", "HY024", "Invalid attribute value"},
    {"S1090", "HY090", "Invalid string or buffer length"},
    {"S1091", "HY091", "Invalid descriptor field identifier"},
    {"S1092", "HY092", "Invalid attribute/option identifier"},
    {"", "HY095", "Function type out of range"},
    {"S1096", "HY096", "Invalid information type"},
    {"S1097", "HY097", "Column type out of range"},
    {"S1098", "HY098", "Scope type out of range"},
    {"S1099", "HY099", "Nullable type out of range"},
    {"S1100", "HY100", "Uniqueness option type out of range"},
    {"S1101", "HY101", "Accuracy option type out of range"},
    {"S1103", "HY103", "Invalid retrieval code"},
    {"S1104", "HY104", "Invalid precision or scale value"},
    {"S1105", "HY105", "Invalid parameter type"},
    {"S1106", "HY106", "Fetch type out of range"},
    {"S1107", "HY107", "Row value out of range"},
    {"S1108", "HY108", ""},
    {"S1109", "HY109", "Invalid cursor position"},
    {"S1110", "HY110", "Invalid driver completion"},
    {"S1111", "HY111", "Invalid bookmark value"},
    {"S1C00", "HYC00", "Optional feature not implemented"},
    {"S1T00", "HYT00", "Timeout expired"},
    {"", "HYT01", "Connection timeout expired"},
    {"", "IM001", "Driver does not support this function"},
    {"", "IM002", "Data source name not found and no default driver specified"},
    {"", "IM003", "Specified driver could not be loaded"},
    {"", "IM004", "Driver's SQLAllocHandle on SQL_HANDLE_ENV failed"},
    {"", "IM005", "Driver's SQLAllocHandle on SQL_HANDLE_DBC failed"},
    {"", "IM006", "Driver's SQLSetConnectAttr failed"},
    {"", "IM007", "No data source or driver specified; dialog prohibited"},
    {"", "IM008", "Dialog failed"},
    {"", "IM009", "Unable to load translation DLL"},
    {"", "IM010", "Data source name too long"},
    {"", "IM011", "Driver name too long"},
    {"", "IM012", "DRIVER keyword syntax error"},
    {"", "IM013", "Trace file error"},
    {"", "IM014", "Invalid name of File DSN"},
    {"", "IM015", "Corrupt file data source"},
}};

// Ties the last enumerator to the table size, so a state added before ssIM015 without raising
// SQLStateCount stops the build. Only the count is compared: two swapped rows still compile, and
// since std::array fills rows left out of the initializer with default values, so does a table
// that is one row short. A new state therefore needs its enumerator, its row at the same position
// and the new count together.
static_assert(static_cast<size_t>(TSQLState::ssIM015) == SQLStateCount,
              "the enumeration and the table must have the same rows");

// A named object with static storage rather than a temporary, because GetSQLStateInfo returns a
// reference that must outlive the call.
constexpr TSQLStateInfo EmptyRow{"", "", ""};

}  // namespace

// Gives the row for a state by position, without a search. It does not fail on a value that has no
// row: the caller gets EmptyRow, so the reference can be read without a check first. Both possible
// results live as long as the program, so callers may keep the reference.
const TSQLStateInfo& GetSQLStateInfo(TSQLState state) noexcept {
    const auto ordinal = static_cast<size_t>(state);
    // Value 0 has no row and must be caught here: the subtraction below is unsigned and would wrap
    // to a huge index. The upper bound is inclusive, as value 120 (IM015) is the last row.
    if (ordinal == 0 || ordinal > SQLStateCount) {
        return EmptyRow;
    }
    // Values start at 1 and indexes at 0: 01000 (value 1) reads index 0, and IM015 (value 120)
    // reads index 119.
    return SQLStateTable[ordinal - 1];
}

// Picks the code an application of the given ODBC version expects: for HY000, version 2 gets S1000
// and version 3 gets HY000. The mapping to ODBC 2 can't be reversed, since HY007 and HY010 both
// become S1010, so keep the TSQLState itself where the exact state matters later.
std::string_view GetSQLStateText(TSQLState state, int32_t odbcVersion) noexcept {
    const TSQLStateInfo& info = GetSQLStateInfo(state);
    // Both conditions are needed: only some rows carry a separate ODBC 2 code, and without the
    // second test an ODBC 2 caller would get a blank state for the others.
    if (odbcVersion <= 2 && !info.Odbc2.empty()) {
        return info.Odbc2;
    }
    // Also reached for version 2 or lower when the row has no older code, and for a state out of
    // range, where it reads EmptyRow.
    return info.Odbc3;
}

}  // namespace halvik
