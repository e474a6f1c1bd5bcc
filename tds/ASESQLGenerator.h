#pragma once

// The ASE dialect of generated SQL: the session-setting statements the ASE connection and
// connector send (ANSI nulls, current database, quoted identifiers, isolation level, text size)
// and the record-count statement of a query.

#include <string>
#include <string_view>

#include "dataaccess/CRTransaction.h"

namespace halvik {

class TCustomASESQLGenerator {
public:
    // "SET ANSINULL ON" / "SET ANSINULL OFF".
    static std::string AnsiNullSQL(bool value);
    // "USE [name]" with every "]" of the name doubled; "USE master" for an empty name.
    static std::string UseDatabaseSQL(std::string_view database);
    // "SET QUOTED_IDENTIFIER ON" / "SET QUOTED_IDENTIFIER OFF".
    static std::string QuotedIdentifierSQL(bool value);
    // "SET TRANSACTION ISOLATION LEVEL ..."; raises "Unsupported transaction isolation level"
    // for a level ASE has no statement for (snapshot, custom).
    static std::string IsolationLevelSQL(TCRIsolationLevel level);
    // "SET TEXTSIZE " followed by the size.
    static std::string TextSizeSQL(std::string_view size);

    // The statement that counts the rows of a query: its ORDER BY removed, then a plain
    // "SELECT COUNT(*) FROM ..." when the select list can simply be replaced, else the query
    // wrapped as a derived table (DISTINCT, ALL, TOP, UNION, GROUP BY, or no FROM). A text
    // without SELECT comes back unchanged.
    static std::string GenerateRecCountSQL(std::string_view sql);
};

}  // namespace halvik
