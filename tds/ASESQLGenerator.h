#pragma once

// The ASE dialect of generated SQL: the session-setting statements the ASE connection and
// connector send (ANSI nulls, current database, quoted identifiers, isolation level, text size),
// and the generator of a record set's base-table statements with ASE rules: named "@"
// parameters, the INSERT, the lock statement and the record count.

#include <memory>
#include <string>
#include <string_view>

#include "dataaccess/access/CRTransaction.h"
#include "dataaccess/access/DASQLGenerator.h"

namespace halvik {

// The generator itself is owned and used as the core's (DASQLGenerator.h); the session
// statements are plain functions of their argument.
class TCustomASESQLGenerator : public TDASQLGenerator {
public:
    explicit TCustomASESQLGenerator(std::unique_ptr<TSQLGeneratorService> service);
    std::unique_ptr<TDASQLGenerator> Clone() const override;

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

    // The statement that counts the rows of the record set's statement (the service's base
    // text with useBaseSQL, else its current text): its ORDER BY removed, then a plain
    // "SELECT COUNT(*) FROM ..." when the select list can simply be replaced, else the query
    // wrapped as a derived table (DISTINCT, ALL, TOP, UNION, GROUP BY, or no FROM). A text
    // without SELECT comes back unchanged; an empty one raises "No SQL statement provided".
    // The result is also left in the statement builder.
    std::string GenerateRecCountSQL(bool useBaseSQL) override;

    // The ASE dialect and lexer also without a command.
    const TSQLInfo& GetSQLInfo() const override;
    TSQLParserClass ParserClass() const override;
    // '@' (':' only when UnnamedParams has been switched off), and always by name.
    char GetParamNamePrefix() const override { return UnnamedParams ? '@' : ':'; }
    bool UseUnnamedParams() const override { return false; }

protected:
    // The core's INSERT; when it put no field in, again with every field. A record set
    // without any data field gives no statement.
    void GenerateInsertSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                           const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                           int32_t index) override;
    // "UPDATE t SET first data field = @param WHERE conditions": bound with the row's current
    // values it takes the row's lock without changing it; only with two data fields or more. The
    // conditions compare the identity column where the record set has one, else the data fields
    // (the key fields with KeyCondition) and the read-only key fields.
    void GenerateLockSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                         const TFieldDescArray& dataFields, int32_t index) override;

private:
    std::string CountSQL(std::string_view sql) const;
};

}  // namespace halvik
