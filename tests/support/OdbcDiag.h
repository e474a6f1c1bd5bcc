#pragma once

// A handle's diagnostic records, in order, as the ODBC API reports them (through whatever
// SQLGetDiagRec the test links: the driver manager's or the driver's own).

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

namespace halvik::test {

// One diagnostic record; Row and Column (SQL_DIAG_ROW_NUMBER, SQL_DIAG_COLUMN_NUMBER) are read
// for statement handles only.
struct TDiagRecord {
    std::string State;
    SQLINTEGER Native = 0;
    std::string Text;
    SQLLEN Row = 0;
    SQLINTEGER Column = 0;
};

inline std::vector<TDiagRecord> DiagRecords(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<TDiagRecord> records;
    for (SQLSMALLINT n = 1;; ++n) {
        SQLCHAR state[6] = {};
        SQLCHAR message[1024] = {};
        TDiagRecord record;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, n, state, &record.Native, message, sizeof(message), &length))) {
            break;
        }
        record.State = reinterpret_cast<char*>(state);
        record.Text = reinterpret_cast<char*>(message);
        if (type == SQL_HANDLE_STMT) {
            SQLGetDiagField(type, handle, n, SQL_DIAG_ROW_NUMBER, &record.Row, 0, nullptr);
            SQLGetDiagField(type, handle, n, SQL_DIAG_COLUMN_NUMBER, &record.Column, 0, nullptr);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// natives, when given, receives each record's native error number.
inline std::vector<std::string> States(SQLSMALLINT type, SQLHANDLE handle, std::vector<SQLINTEGER>* natives = nullptr) {
    std::vector<std::string> states;
    for (const TDiagRecord& record : DiagRecords(type, handle)) {
        states.push_back(record.State);
        if (natives != nullptr) {
            natives->push_back(record.Native);
        }
    }
    return states;
}

}  // namespace halvik::test
