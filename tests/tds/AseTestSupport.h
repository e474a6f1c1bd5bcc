/*
 * Sets up an ASE connection with the test server's address and login, runs a statement on it and
 * returns the result as variants. A test passes the connection to Query, which opens a record set,
 * lets ReadAll drain it and closes it again. The trace helper counts the server's trace lines that
 * begin with a prefix.
 */
#pragma once

// A connected ASE connection against the project's test server, and helpers to run
// statements and read result sets through the ASE record set.

#include <memory>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRProps.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Classes.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

inline TestServerOptions AsePlainOptions(bool trace = true) {
    TestServerOptions options;
    options.Auth = "plain";
    options.Password = "";
    options.Trace = trace;
    return options;
}

inline std::unique_ptr<TASEConnection> MakeAseConnection(const TestServer& server, const std::string& database = {}) {
    auto connection = std::make_unique<TASEConnection>();
    connection->SetProp(propDirect, true);
    connection->SetProp(propServer, server.Host());
    connection->SetProp(propPort, static_cast<int32_t>(server.Port()));
    connection->SetProp(propUsername, server.User());
    connection->SetProp(propPassword, server.Password());
    if (!database.empty()) {
        connection->SetProp(propDatabase, database);
    }
    // The IPv6 loopback address needs the IP version set; other hosts leave that property at its
    // default.
    if (server.Host() == "::1") {
        connection->SetProp(propIPVersion, uint8_t{1});
    }
    return connection;
}

// Every row of the record set as variants.
inline std::vector<std::vector<TVariant>> ReadAll(TCRRecordSet& recordSet) {
    std::vector<std::vector<TVariant>> rows;
    TRecBuf buffer = recordSet.AllocRecBuf();
    recordSet.SetToBegin();
    for (;;) {
        recordSet.GetNextRecord(buffer.get());
        // The end shows up only after a read, so it is tested before the buffer's fields are
        // taken; an empty result gives no rows.
        if (recordSet.GetEOF()) {
            break;
        }
        std::vector<TVariant> row;
        for (size_t i = 0; i < recordSet.FieldDescs().Count(); ++i) {
            TVariant value;
            recordSet.GetFieldAsVariant(*recordSet.FieldDescs()[i], buffer.get(), value);
            row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::vector<std::vector<TVariant>> Query(TASEConnection& connection, const std::string& sql) {
    std::unique_ptr<TCRRecordSet> recordSet = connection.CreateRecordSet();
    recordSet->SetSQL(sql);
    recordSet->Open();
    auto rows = ReadAll(*recordSet);
    recordSet->Close();
    return rows;
}

inline size_t CountTrace(const TestServer& server, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : server.TraceLines()) {
        // Searching backwards from position 0 can match only at the start of the line.
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace halvik::test
