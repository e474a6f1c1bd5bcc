/*
 * Answers the fixed questions an ODBC client asks about the driver: info values, supported
 * functions, version text, module file name and keywords. The answers come from constant tables,
 * so the lookups keep no state and need no order of calls. Numeric answers carry the width they
 * are written with and are found by binary search, which rests on a compile-time check of the row
 * order; the other tables are scanned. The one stateful piece is the client detector, which has to
 * be fed the requested info types in call order, since it recognises a client by that order.
 */
#include "odbc/ODBC_Info.h"

#include <dlfcn.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>

namespace halvik {

namespace {

using namespace std::string_view_literals;

// The width is stored in each numeric row because SQLGetInfo writes either 16 or 32 bits into the
// client's buffer, depending on the info type. A wrong width would write past a 16-bit buffer or
// leave half of a 32-bit one unset.
constexpr TInfoWidth W16 = TInfoWidth::iw16;
constexpr TInfoWidth W32 = TInfoWidth::iw32;

// What a static cursor does: scrolling, bookmarks, SQL_LOCK_NO_CHANGE, SQLSetPos position,
// refresh, update and delete, and SQLBulkOperations' add, update, delete and fetch by bookmark.
constexpr uint32_t BookmarkAttributes1 = SQL_CA1_BOOKMARK | SQL_CA1_BULK_UPDATE_BY_BOOKMARK |
                                         SQL_CA1_BULK_DELETE_BY_BOOKMARK | SQL_CA1_BULK_FETCH_BY_BOOKMARK;
// Used by the static, dynamic and keyset rows of the table below, so a bit added or removed here
// changes what is reported for three cursor types at once. The forward-only row has its own value.
constexpr uint32_t StaticCursorAttributes1 = SQL_CA1_NEXT | SQL_CA1_ABSOLUTE | SQL_CA1_RELATIVE |
                                             SQL_CA1_LOCK_NO_CHANGE | SQL_CA1_POS_POSITION | SQL_CA1_POS_UPDATE |
                                             SQL_CA1_POS_DELETE | SQL_CA1_POS_REFRESH | SQL_CA1_BULK_ADD |
                                             BookmarkAttributes1;
// Read-only concurrency (the updates compare the key, or every exact column, not a row version
// or the values read), the maximum rows of every statement, exact row counts, and the rows the
// cursor added and updated show in it.
constexpr uint32_t StaticCursorAttributes2 =
    SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_SENSITIVITY_ADDITIONS | SQL_CA2_SENSITIVITY_UPDATES |
    SQL_CA2_MAX_ROWS_SELECT | SQL_CA2_MAX_ROWS_INSERT | SQL_CA2_MAX_ROWS_DELETE | SQL_CA2_MAX_ROWS_UPDATE |
    SQL_CA2_MAX_ROWS_CATALOG | SQL_CA2_CRC_EXACT;

// Numeric answers, sorted by info type (looked up by binary search). Info types are written
// as numbers where a header name is ambiguous: 104 is SQL_MAX_ROW_SIZE, 105
// SQL_MAX_STATEMENT_LEN. A statement delivers one result, so batches are not offered and
// a parameter array gives one total count (SQL_PARC_NO_BATCH).
constexpr TInfoNumber GenericNumbers[] = {
    {SQL_MAX_DRIVER_CONNECTIONS, W16, 0},
    {SQL_MAX_CONCURRENT_ACTIVITIES, W16, 0},
    {SQL_ODBC_API_CONFORMANCE, W16, 1},
    {SQL_ODBC_SQL_CONFORMANCE, W16, 1},
    {SQL_CONCAT_NULL_BEHAVIOR, W16, 0},
    {SQL_CURSOR_COMMIT_BEHAVIOR, W16, 2},
    {SQL_CURSOR_ROLLBACK_BEHAVIOR, W16, 2},
    {SQL_DEFAULT_TXN_ISOLATION, W32, 2},
    {SQL_IDENTIFIER_CASE, W16, SQL_IC_MIXED},
    {SQL_MAX_COLUMN_NAME_LEN, W16, 0},
    {SQL_MAX_CURSOR_NAME_LEN, W16, 0},
    {SQL_MAX_SCHEMA_NAME_LEN, W16, 0},
    {SQL_MAX_PROCEDURE_NAME_LEN, W16, 0},
    {SQL_MAX_CATALOG_NAME_LEN, W16, 0},
    {SQL_MAX_TABLE_NAME_LEN, W16, 0},
    {SQL_SCROLL_CONCURRENCY, W32, 11},
    {SQL_SCROLL_OPTIONS, W32, 23},
    {SQL_TXN_CAPABLE, W16, 3},
    {SQL_CONVERT_FUNCTIONS, W32, 3},
    {SQL_NUMERIC_FUNCTIONS, W32, 16777215},
    {SQL_STRING_FUNCTIONS, W32, 14647295},
    {SQL_SYSTEM_FUNCTIONS, W32, 7},
    {SQL_TIMEDATE_FUNCTIONS, W32, 2097151},
    {SQL_CONVERT_BIGINT, W32, 0},
    {SQL_CONVERT_BINARY, W32, 0},
    {SQL_CONVERT_BIT, W32, 0},
    {SQL_CONVERT_CHAR, W32, 0},
    {SQL_CONVERT_DATE, W32, 0},
    {SQL_CONVERT_DECIMAL, W32, 0},
    {SQL_CONVERT_DOUBLE, W32, 0},
    {SQL_CONVERT_FLOAT, W32, 0},
    {SQL_CONVERT_INTEGER, W32, 0},
    {SQL_CONVERT_LONGVARCHAR, W32, 0},
    {SQL_CONVERT_NUMERIC, W32, 0},
    {SQL_CONVERT_REAL, W32, 0},
    {SQL_CONVERT_SMALLINT, W32, 0},
    {SQL_CONVERT_TIME, W32, 0},
    {SQL_CONVERT_TIMESTAMP, W32, 0},
    {SQL_CONVERT_TINYINT, W32, 0},
    {SQL_CONVERT_VARBINARY, W32, 0},
    {SQL_CONVERT_VARCHAR, W32, 0},
    {SQL_CONVERT_LONGVARBINARY, W32, 0},
    {SQL_TXN_ISOLATION_OPTION, W32, 15},
    {SQL_CORRELATION_NAME, W16, 2},
    {SQL_NON_NULLABLE_COLUMNS, W16, 1},
    {SQL_LOCK_TYPES, W32, 1},
    {SQL_POS_OPERATIONS, W32, SQL_POS_POSITION | SQL_POS_REFRESH | SQL_POS_UPDATE | SQL_POS_DELETE | SQL_POS_ADD},
    {SQL_GETDATA_EXTENSIONS, W32, 21},
    {SQL_BOOKMARK_PERSISTENCE, W32, 88},
    // Rows added and updated through the cursor show in it; a deleted row leaves a hole
    // (SQL_ROW_DELETED) rather than leaving the cursor.
    {SQL_STATIC_SENSITIVITY, W32, SQL_SS_ADDITIONS | SQL_SS_UPDATES},
    {SQL_FILE_USAGE, W16, 0},
    {SQL_NULL_COLLATION, W16, 0},
    {SQL_ALTER_TABLE, W32, 0},
    {SQL_GROUP_BY, W16, 3},
    {SQL_SCHEMA_USAGE, W32, 31},
    {SQL_CATALOG_USAGE, W32, 31},
    {SQL_QUOTED_IDENTIFIER_CASE, W16, 3},
    {SQL_SUBQUERIES, W32, 31},
    {SQL_UNION, W32, 3},
    {SQL_MAX_COLUMNS_IN_GROUP_BY, W16, 0},
    {SQL_MAX_COLUMNS_IN_INDEX, W16, 0},
    {SQL_MAX_COLUMNS_IN_ORDER_BY, W16, 0},
    {SQL_MAX_COLUMNS_IN_SELECT, W16, 0},
    {SQL_MAX_COLUMNS_IN_TABLE, W16, 0},
    {SQL_MAX_INDEX_SIZE, W32, 0},
    {104, W32, 0},  // SQL_MAX_ROW_SIZE
    {105, W32, 0},  // SQL_MAX_STATEMENT_LEN
    {SQL_MAX_TABLES_IN_SELECT, W16, 0},
    {SQL_MAX_USER_NAME_LEN, W16, 0},
    {SQL_MAX_CHAR_LITERAL_LEN, W32, 0},
    {SQL_TIMEDATE_ADD_INTERVALS, W32, 0},
    {SQL_TIMEDATE_DIFF_INTERVALS, W32, 0},
    {SQL_MAX_BINARY_LITERAL_LEN, W32, 0},
    {SQL_CATALOG_LOCATION, W16, 1},
    {SQL_OJ_CAPABILITIES, W32, 123},
    {SQL_ACTIVE_ENVIRONMENTS, W16, 0},
    {SQL_ALTER_DOMAIN, W32, 0},
    {SQL_SQL_CONFORMANCE, W32, 4},
    {SQL_DATETIME_LITERALS, W32, 0},
    {SQL_BATCH_ROW_COUNT, W32, 0},
    {SQL_BATCH_SUPPORT, W32, 0},
    {SQL_CONVERT_WCHAR, W32, 0},
    {SQL_CONVERT_INTERVAL_DAY_TIME, W32, 0},
    {SQL_CONVERT_INTERVAL_YEAR_MONTH, W32, 0},
    {SQL_CONVERT_WLONGVARCHAR, W32, 0},
    {SQL_CONVERT_WVARCHAR, W32, 0},
    {SQL_CREATE_ASSERTION, W32, 0},
    {SQL_CREATE_CHARACTER_SET, W32, 0},
    {SQL_CREATE_COLLATION, W32, 0},
    {SQL_CREATE_DOMAIN, W32, 0},
    {SQL_CREATE_SCHEMA, W32, 3},
    {SQL_CREATE_TABLE, W32, 0},
    {SQL_CREATE_TRANSLATION, W32, 0},
    {SQL_CREATE_VIEW, W32, 15},
    {SQL_DROP_ASSERTION, W32, 0},
    {SQL_DROP_CHARACTER_SET, W32, 0},
    {SQL_DROP_COLLATION, W32, 0},
    {SQL_DROP_DOMAIN, W32, 0},
    {SQL_DROP_SCHEMA, W32, 1},
    {SQL_DROP_TABLE, W32, 7},
    {SQL_DROP_TRANSLATION, W32, 0},
    {SQL_DROP_VIEW, W32, 7},
    // A dynamic cursor reads its rows by key as a keyset-driven one does (its row numbers are
    // its bookmarks): it does what a static cursor does.
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES1, W32, StaticCursorAttributes1},
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES2, W32, StaticCursorAttributes2},
    // No WHERE CURRENT OF, no SELECT FOR UPDATE; only read-only concurrency.
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, W32, SQL_CA1_NEXT},
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, W32,
     SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_MAX_ROWS_SELECT | SQL_CA2_MAX_ROWS_DELETE | SQL_CA2_MAX_ROWS_UPDATE |
         SQL_CA2_MAX_ROWS_CATALOG},
    {SQL_INDEX_KEYWORDS, W32, 3},
    {SQL_INFO_SCHEMA_VIEWS, W32, 0},
    // A keyset-driven cursor does what a static one does (a query it cannot read by key runs static).
    {SQL_KEYSET_CURSOR_ATTRIBUTES1, W32, StaticCursorAttributes1},
    {SQL_KEYSET_CURSOR_ATTRIBUTES2, W32, StaticCursorAttributes2},
    {SQL_ODBC_INTERFACE_CONFORMANCE, W32, 3},
    {SQL_PARAM_ARRAY_ROW_COUNTS, W32, SQL_PARC_NO_BATCH},
    {SQL_PARAM_ARRAY_SELECTS, W32, 1},
    {SQL_SQL92_DATETIME_FUNCTIONS, W32, 7},
    {SQL_SQL92_FOREIGN_KEY_DELETE_RULE, W32, 15},
    {SQL_SQL92_FOREIGN_KEY_UPDATE_RULE, W32, 15},
    {SQL_SQL92_GRANT, W32, 8176},
    {SQL_SQL92_NUMERIC_VALUE_FUNCTIONS, W32, 63},
    {SQL_SQL92_PREDICATES, W32, 15879},
    {SQL_SQL92_RELATIONAL_JOIN_OPERATORS, W32, 0},
    {SQL_SQL92_REVOKE, W32, 0},
    {SQL_SQL92_ROW_VALUE_CONSTRUCTOR, W32, 15},
    {SQL_SQL92_STRING_FUNCTIONS, W32, 255},
    {SQL_SQL92_VALUE_EXPRESSIONS, W32, 15},
    {SQL_STANDARD_CLI_CONFORMANCE, W32, 2},
    {SQL_STATIC_CURSOR_ATTRIBUTES1, W32, StaticCursorAttributes1},
    {SQL_STATIC_CURSOR_ATTRIBUTES2, W32, StaticCursorAttributes2},
    {SQL_AGGREGATE_FUNCTIONS, W32, 127},
    {SQL_DDL_INDEX, W32, 3},
    {SQL_INSERT_STATEMENT, W32, 7},
    {SQL_CONVERT_GUID, W32, 0},
    {SQL_DTC_TRANSITION_COST, W32, 0},
    {SQL_CURSOR_SENSITIVITY, W32, 1},
    {SQL_MAX_IDENTIFIER_LEN, W16, 0},
    {SQL_ASYNC_MODE, W32, 0},
    {SQL_MAX_ASYNC_CONCURRENT_STATEMENTS, W32, 0},
};

// Holds when each info type is greater than the one before it. An empty or one-row table passes,
// because the loop starts at the second row.
constexpr bool IsSortedByType(std::span<const TInfoNumber> rows) {
    for (size_t i = 1; i < rows.size(); ++i) {
        // The test is >= and not >, so a repeated type fails as well as a misplaced one: 104
        // followed by 105 passes, 104 followed by 104 does not.
        if (rows[i - 1].InfoType >= rows[i].InfoType) {
            return false;
        }
    }
    return true;
}
// Checked while compiling, so a row put in the wrong place stops the build. Without it the binary
// search in FindGenericInfoNumber could miss rows that are in the table.
static_assert(IsSortedByType(GenericNumbers), "info rows must be sorted and unique");

// An answer that SQLGetInfo gives as the text "Y" or "N". It has no width, unlike TInfoNumber,
// since the answer is a character string.
struct TInfoFlag {
    uint16_t InfoType;
    bool Value;
};

// The order of these rows is free, because FindGenericInfoFlag scans them from the start. If a
// type were listed twice, the first row would win.
constexpr TInfoFlag GenericFlags[] = {
    {SQL_ROW_UPDATES, false},
    {SQL_ACCESSIBLE_TABLES, true},
    {SQL_ACCESSIBLE_PROCEDURES, true},
    {SQL_PROCEDURES, true},
    {SQL_DATA_SOURCE_READ_ONLY, false},
    {SQL_EXPRESSIONS_IN_ORDERBY, true},
    {SQL_MULT_RESULT_SETS, false},
    {SQL_MULTIPLE_ACTIVE_TXN, false},
    {SQL_OUTER_JOINS, true},
    {SQL_INTEGRITY, true},
    {SQL_COLUMN_ALIAS, true},
    {SQL_ORDER_BY_COLUMNS_IN_SELECT, false},
    {SQL_MAX_ROW_SIZE_INCLUDES_LONG, false},
    {SQL_NEED_LONG_DATA_LEN, false},
    {SQL_LIKE_ESCAPE_CLAUSE, true},
    {SQL_DESCRIBE_PARAMETER, false},
    {SQL_CATALOG_NAME, true},
};

// The functions the driver offers one by one (SQLGetFunctions with a single id). Every one
// is an export of the library: an id reported here that the driver manager cannot bind
// makes it call a null pointer.
constexpr uint16_t SupportedFunctions[] = {
    SQL_API_SQLBINDCOL,          SQL_API_SQLCANCEL,         SQL_API_SQLCOLATTRIBUTE,
    SQL_API_SQLCONNECT,          SQL_API_SQLDESCRIBECOL,    SQL_API_SQLDISCONNECT,
    SQL_API_SQLEXECDIRECT,       SQL_API_SQLEXECUTE,        SQL_API_SQLFETCH,
    SQL_API_SQLFREESTMT,         SQL_API_SQLGETCURSORNAME,  SQL_API_SQLNUMRESULTCOLS,
    SQL_API_SQLPREPARE,          SQL_API_SQLROWCOUNT,       SQL_API_SQLSETCURSORNAME,
    SQL_API_SQLBULKOPERATIONS,   SQL_API_SQLCOLUMNS,        SQL_API_SQLDRIVERCONNECT,
    SQL_API_SQLGETDATA,          SQL_API_SQLGETFUNCTIONS,   SQL_API_SQLGETINFO,
    SQL_API_SQLGETTYPEINFO,      SQL_API_SQLPARAMDATA,      SQL_API_SQLPUTDATA,
    SQL_API_SQLSPECIALCOLUMNS,   SQL_API_SQLSTATISTICS,     SQL_API_SQLTABLES,
    SQL_API_SQLCOLUMNPRIVILEGES, SQL_API_SQLDESCRIBEPARAM,  SQL_API_SQLEXTENDEDFETCH,
    SQL_API_SQLFOREIGNKEYS,      SQL_API_SQLMORERESULTS,    SQL_API_SQLNATIVESQL,
    SQL_API_SQLNUMPARAMS,        SQL_API_SQLPRIMARYKEYS,    SQL_API_SQLPROCEDURECOLUMNS,
    SQL_API_SQLPROCEDURES,       SQL_API_SQLSETPOS,         SQL_API_SQLTABLEPRIVILEGES,
    SQL_API_SQLBINDPARAMETER,    SQL_API_SQLALLOCHANDLE,    SQL_API_SQLCLOSECURSOR,
    SQL_API_SQLCOPYDESC,         SQL_API_SQLENDTRAN,        SQL_API_SQLFREEHANDLE,
    SQL_API_SQLGETCONNECTATTR,   SQL_API_SQLGETDESCFIELD,   SQL_API_SQLGETDESCREC,
    SQL_API_SQLGETDIAGFIELD,     SQL_API_SQLGETDIAGREC,     SQL_API_SQLGETENVATTR,
    SQL_API_SQLGETSTMTATTR,      SQL_API_SQLSETCONNECTATTR, SQL_API_SQLSETDESCFIELD,
    SQL_API_SQLSETDESCREC,       SQL_API_SQLSETENVATTR,     SQL_API_SQLSETSTMTATTR,
    SQL_API_SQLFETCHSCROLL,
};

// The compatible client's sequence; after it the detector waits for SQL_QUOTED_IDENTIFIER_CASE.
constexpr uint16_t CompatibleSequence[] = {23,  24,  81,  79,  83,  78,  81, 72, 82, 44, 43, 144,
                                           150, 167, 146, 151, 168, 111, 16, 23, 24, 46, 17};
// Kept out of the sequence because it is matched by another rule: once the 23 entries above are
// through, other info types may come in between in any number before this one arrives.
constexpr uint16_t CompatibleFinal = SQL_QUOTED_IDENTIFIER_CASE;
// Both alternate sequences are matched strictly from the first call fed to the detector. The short
// one equals the last three entries of the long one, but it is not found in the middle of a longer
// run: a client that starts with 23 has already ended the short detector.
constexpr uint16_t AlternateLongSequence[] = {23, 24, 81, 52, 105, 17};
constexpr uint16_t AlternateShortSequence[] = {52, 105, 17};
// Marks a detector that has completed as well as one that has failed. Neither takes further input
// until Reset, so a sequence is reported at most once.
constexpr int Finished = -1;

// Advances a detector that gives up at the first mismatch; true when it completed.
template <size_t N>
bool FeedStrict(int& position, const uint16_t (&sequence)[N], uint16_t infoType) {
    // Has to come before the array access, since the finished position is -1 and no valid index.
    if (position == Finished) {
        return false;
    }
    // The call that breaks the sequence is not tried again as a new beginning. With the short
    // sequence, 52, 52, 105, 17 ends at the second 52 and is never recognised.
    if (sequence[position] != infoType) {
        position = Finished;
        return false;
    }
    // For the short sequence N is 3: 52 moves the position to 1, 105 to 2, and 17 to 3, which
    // completes it. Position N is replaced by the finished mark at once, so the next call cannot
    // index past the array.
    if (++position == static_cast<int>(N)) {
        position = Finished;
        return true;
    }
    return false;
}

// The published list of ODBC reserved keywords without "PLI" and "ZONE".
constexpr std::string_view ReservedKeywords[] = {
    "ABSOLUTE"sv,
    "ACTION"sv,
    "ADA"sv,
    "ADD"sv,
    "ALL"sv,
    "ALLOCATE"sv,
    "ALTER"sv,
    "AND"sv,
    "ANY"sv,
    "ARE"sv,
    "AS"sv,
    "ASC"sv,
    "ASSERTION"sv,
    "AT"sv,
    "AUTHORIZATION"sv,
    "AVG"sv,
    "BEGIN"sv,
    "BETWEEN"sv,
    "BIT"sv,
    "BIT_LENGTH"sv,
    "BOTH"sv,
    "BY"sv,
    "CASCADE"sv,
    "CASCADED"sv,
    "CASE"sv,
    "CAST"sv,
    "CATALOG"sv,
    "CHAR"sv,
    "CHAR_LENGTH"sv,
    "CHARACTER"sv,
    "CHARACTER_LENGTH"sv,
    "CHECK"sv,
    "CLOSE"sv,
    "COALESCE"sv,
    "COLLATE"sv,
    "COLLATION"sv,
    "COLUMN"sv,
    "COMMIT"sv,
    "CONNECT"sv,
    "CONNECTION"sv,
    "CONSTRAINT"sv,
    "CONSTRAINTS"sv,
    "CONTINUE"sv,
    "CONVERT"sv,
    "CORRESPONDING"sv,
    "COUNT"sv,
    "CREATE"sv,
    "CROSS"sv,
    "CURRENT"sv,
    "CURRENT_DATE"sv,
    "CURRENT_TIME"sv,
    "CURRENT_TIMESTAMP"sv,
    "CURRENT_USER"sv,
    "CURSOR"sv,
    "DATE"sv,
    "DAY"sv,
    "DEALLOCATE"sv,
    "DEC"sv,
    "DECIMAL"sv,
    "DECLARE"sv,
    "DEFAULT"sv,
    "DEFERRABLE"sv,
    "DEFERRED"sv,
    "DELETE"sv,
    "DESC"sv,
    "DESCRIBE"sv,
    "DESCRIPTOR"sv,
    "DIAGNOSTICS"sv,
    "DISCONNECT"sv,
    "DISTINCT"sv,
    "DOMAIN"sv,
    "DOUBLE"sv,
    "DROP"sv,
    "ELSE"sv,
    "END"sv,
    "END-EXEC"sv,
    "ESCAPE"sv,
    "EXCEPT"sv,
    "EXCEPTION"sv,
    "EXEC"sv,
    "EXECUTE"sv,
    "EXISTS"sv,
    "EXTERNAL"sv,
    "EXTRACT"sv,
    "FALSE"sv,
    "FETCH"sv,
    "FIRST"sv,
    "FLOAT"sv,
    "FOR"sv,
    "FOREIGN"sv,
    "FORTRAN"sv,
    "FOUND"sv,
    "FROM"sv,
    "FULL"sv,
    "GET"sv,
    "GLOBAL"sv,
    "GO"sv,
    "GOTO"sv,
    "GRANT"sv,
    "GROUP"sv,
    "HAVING"sv,
    "HOUR"sv,
    "IDENTITY"sv,
    "IMMEDIATE"sv,
    "IN"sv,
    "INCLUDE"sv,
    "INDEX"sv,
    "INDICATOR"sv,
    "INITIALLY"sv,
    "INNER"sv,
    "INPUT"sv,
    "INSENSITIVE"sv,
    "INSERT"sv,
    "INT"sv,
    "INTEGER"sv,
    "INTERSECT"sv,
    "INTERVAL"sv,
    "INTO"sv,
    "IS"sv,
    "ISOLATION"sv,
    "JOIN"sv,
    "KEY"sv,
    "LANGUAGE"sv,
    "LAST"sv,
    "LEADING"sv,
    "LEFT"sv,
    "LEVEL"sv,
    "LIKE"sv,
    "LOCAL"sv,
    "LOWER"sv,
    "MATCH"sv,
    "MAX"sv,
    "MIN"sv,
    "MINUTE"sv,
    "MODULE"sv,
    "MONTH"sv,
    "NAMES"sv,
    "NATIONAL"sv,
    "NATURAL"sv,
    "NCHAR"sv,
    "NEXT"sv,
    "NO"sv,
    "NONE"sv,
    "NOT"sv,
    "NULL"sv,
    "NULLIF"sv,
    "NUMERIC"sv,
    "OCTET_LENGTH"sv,
    "OF"sv,
    "ON"sv,
    "ONLY"sv,
    "OPEN"sv,
    "OPTION"sv,
    "OR"sv,
    "ORDER"sv,
    "OUTER"sv,
    "OUTPUT"sv,
    "OVERLAPS"sv,
    "PAD"sv,
    "PARTIAL"sv,
    "PASCAL"sv,
    "POSITION"sv,
    "PRECISION"sv,
    "PREPARE"sv,
    "PRESERVE"sv,
    "PRIMARY"sv,
    "PRIOR"sv,
    "PRIVILEGES"sv,
    "PROCEDURE"sv,
    "PUBLIC"sv,
    "READ"sv,
    "REAL"sv,
    "REFERENCES"sv,
    "RELATIVE"sv,
    "RESTRICT"sv,
    "REVOKE"sv,
    "RIGHT"sv,
    "ROLLBACK"sv,
    "ROWS"sv,
    "SCHEMA"sv,
    "SCROLL"sv,
    "SECOND"sv,
    "SECTION"sv,
    "SELECT"sv,
    "SESSION"sv,
    "SESSION_USER"sv,
    "SET"sv,
    "SIZE"sv,
    "SMALLINT"sv,
    "SOME"sv,
    "SPACE"sv,
    "SQL"sv,
    "SQLCA"sv,
    "SQLCODE"sv,
    "SQLERROR"sv,
    "SQLSTATE"sv,
    "SQLWARNING"sv,
    "SUBSTRING"sv,
    "SUM"sv,
    "SYSTEM_USER"sv,
    "TABLE"sv,
    "TEMPORARY"sv,
    "THEN"sv,
    "TIME"sv,
    "TIMESTAMP"sv,
    "TIMEZONE_HOUR"sv,
    "TIMEZONE_MINUTE"sv,
    "TO"sv,
    "TRAILING"sv,
    "TRANSACTION"sv,
    "TRANSLATE"sv,
    "TRANSLATION"sv,
    "TRIM"sv,
    "TRUE"sv,
    "UNION"sv,
    "UNIQUE"sv,
    "UNKNOWN"sv,
    "UPDATE"sv,
    "UPPER"sv,
    "USAGE"sv,
    "USER"sv,
    "USING"sv,
    "VALUE"sv,
    "VALUES"sv,
    "VARCHAR"sv,
    "VARYING"sv,
    "VIEW"sv,
    "WHEN"sv,
    "WHENEVER"sv,
    "WHERE"sv,
    "WITH"sv,
    "WORK"sv,
    "WRITE"sv,
    "YEAR"sv,
};
// Catches a word dropped or added by accident while editing. It checks the count only, not the
// spelling or the order, and has to be changed together with the list.
static_assert(std::size(ReservedKeywords) == 234);

// An address inside this module, for dladdr.
void ModuleAnchor() {}

}  // namespace

// Cuts the text at the dots, one part per turn of the loop. For "3.4.1" the parts start at offsets
// 0, 2 and 4; the next start would be 6, past the length of 5, so the loop ends and the fourth
// part keeps its initial 0.
std::string FormatDriverVersion(std::string_view versionText) {
    int parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int& part : parts) {
        // A start equal to the length is still allowed and gives an empty part, as after the dot
        // in "3."; a start beyond it would make substr throw.
        if (start > versionText.size()) {
            break;
        }
        // When no dot is left, find returns npos, and the minimum turns that into the end of the
        // text, so the last part runs to the end.
        const size_t end = std::min(versionText.find('.', start), versionText.size());
        const std::string_view digits = versionText.substr(start, end - start);
        int value = 0;
        // An empty part, or one of more than six digits, counts as not numeric.
        bool numeric = !digits.empty() && digits.size() <= 6;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                // One foreign character voids the whole part and not just its tail: "4b2" becomes
                // 0, not 4.
                numeric = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        // A bad part does not affect its neighbours: "3.x.1" gives "03.00.0100".
        part = numeric ? value : 0;
        start = end + 1;
    }
    // A part is at most 999999, so the longest result has 24 digits, two dots and the terminator,
    // 27 bytes in all. The two digits in the format are a minimum and not a limit: "10.123.4"
    // gives "10.123.0400".
    char text[48];
    std::snprintf(text, sizeof(text), "%02d.%02d.%02d%02d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

// Asks the dynamic loader which loaded module holds the address of ModuleAnchor. The anchor has
// internal linkage, so its address lies in the module this code was linked into and cannot resolve
// to a function of the same name in another library.
std::string GetDriverFileName() {
    Dl_info info{};
    // dladdr reports failure with 0, unlike most C calls. The name is tested separately, before a
    // string view is built from it, because a view cannot be made from a null pointer.
    if (dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string_view path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // A path without a slash is already a file name and is returned whole; "/usr/lib/libdriver.so"
    // gives "libdriver.so". The result is a copy, so it does not depend on memory owned by the
    // loader.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The span points at a constant table with static storage, so it stays valid as long as the module
// is loaded and the caller has nothing to free.
std::span<const std::string_view> OdbcReservedKeywords() {
    return ReservedKeywords;
}

// Keeps the order of the input and does not remove duplicates. {"SELECT", "ILIKE", "TOP"} gives
// "ILIKE,TOP"; a lower-case "select" would stay in the list, because the comparison respects case.
std::string BuildKeywordList(std::span<const std::string_view> words) {
    std::string list;
    for (const std::string_view word : words) {
        if (std::find(std::begin(ReservedKeywords), std::end(ReservedKeywords), word) !=
            std::end(ReservedKeywords)) {
            continue;
        }
        // Tests the list and not the loop position, so reserved words skipped at the beginning
        // leave no leading comma.
        if (!list.empty()) {
            list += ',';
        }
        list += word;
    }
    return list;
}

// Returns a copy of the row, so a caller may replace the value with its own without touching the
// shared table.
std::optional<TInfoNumber> FindGenericInfoNumber(uint16_t infoType) noexcept {
    const auto* found =
        std::lower_bound(std::begin(GenericNumbers), std::end(GenericNumbers), infoType,
                         [](const TInfoNumber& row, uint16_t type) { return row.InfoType < type; });
    // For an unknown type lower_bound stops at the next larger row, or at the end when there is
    // none. The end has to be tested first, since it must not be dereferenced, and the type then
    // decides whether the row is the one asked for.
    if (found == std::end(GenericNumbers) || found->InfoType != infoType) {
        return std::nullopt;
    }
    return *found;
}

// An empty result and false are different answers: false means the client is told "N", empty means
// the type is not in this table. A caller must test for a value before using it.
std::optional<bool> FindGenericInfoFlag(uint16_t infoType) noexcept {
    for (const TInfoFlag& row : GenericFlags) {
        if (row.InfoType == infoType) {
            return row.Value;
        }
    }
    return std::nullopt;
}

// Looks at the whole table, so it also answers true for the cursor-name functions and
// SQLColAttribute, which the bulk answers below leave out in one or the other array.
bool IsFunctionSupported(uint16_t functionId) noexcept {
    return std::find(std::begin(SupportedFunctions), std::end(SupportedFunctions), functionId) !=
           std::end(SupportedFunctions);
}

// Produces the layout that the SQL_FUNC_EXISTS macro reads: one bit per function id, 16 ids to a
// word. The fixed extent of the span makes the caller supply the full size.
void FillOdbc3Functions(std::span<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE> bitmap) noexcept {
    // The loop only sets bits, so whatever the buffer held before has to be cleared first.
    std::fill(bitmap.begin(), bitmap.end(), SQLUSMALLINT{0});
    for (const uint16_t id : SupportedFunctions) {
        // The cursor-name functions always fail (IM001): the bitmap does not offer them.
        if (id == SQL_API_SQLGETCURSORNAME || id == SQL_API_SQLSETCURSORNAME) {
            continue;
        }
        // The upper part of the id picks the word and the low four bits pick the bit in it: id
        // 1001 is 62 * 16 + 9, so it sets bit 9 of word 62.
        bitmap[id >> 4] |= static_cast<SQLUSMALLINT>(1u << (id & 0xF));
    }
}

// The older form of the answer, with one whole element per function id instead of one bit, so the
// id is the index itself.
void FillOdbc2Functions(std::span<SQLUSMALLINT, 100> flags) noexcept {
    std::fill(flags.begin(), flags.end(), SQLUSMALLINT{SQL_FALSE});
    for (const uint16_t id : SupportedFunctions) {
        // The ids of functions introduced with ODBC 3 start above 1000 and would write far past
        // the 100 flags, so the size test is needed for memory and not just for form.
        // SQLColAttribute has a small id that would fit, and needs its own test to stay SQL_FALSE.
        if (id < flags.size() && id != SQL_API_SQLCOLATTRIBUTE) {
            flags[id] = SQL_TRUE;
        }
    }
}

// Each call goes to all three detectors, which advance independently of one another. A flag is set
// only in the result of the call that completes a sequence; later calls return it as false, so the
// caller has to remember it.
TClientDetectors::TFlags TClientDetectors::Feed(uint16_t infoType) noexcept {
    TFlags flags;
    // The compatible client: one stray call between two matches is forgiven.
    constexpr int sequenceLength = static_cast<int>(std::size(CompatibleSequence));
    if (FCompatible.Position != Finished) {
        // This position is one past the last entry, so it has to be handled before the branch that
        // indexes the sequence.
        if (FCompatible.Position == sequenceLength) {
            // Anything else is ignored here without counting as a miss, so the wait has no limit.
            if (infoType == CompatibleFinal) {
                flags.Flag58 = true;
                FCompatible.Position = Finished;
            }
        } else if (CompatibleSequence[FCompatible.Position] == infoType) {
            ++FCompatible.Position;
            // Starting the count again gives each gap its own allowance. 23, 99, 24, 99, 81 is
            // still on track, while 23, 99, 99 ends the detector at the second stray call.
            FCompatible.Misses = 0;
        } else if (++FCompatible.Misses > 1) {
            FCompatible.Position = Finished;
        }
    }
    // Both detectors are fed before their results are combined. Written as one || expression, a
    // completed long sequence would keep the short detector from seeing the call.
    const bool longDone = FeedStrict(FAlternateLong.Position, AlternateLongSequence, infoType);
    const bool shortDone = FeedStrict(FAlternateShort.Position, AlternateShortSequence, infoType);
    // Either sequence raises the same flag. They cannot both complete, since one needs 23 as the
    // first call and the other 52.
    flags.Flag61 = longDone || shortDone;
    return flags;
}

}  // namespace halvik
