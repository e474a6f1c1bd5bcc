#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/ODBC_MetaData.h"

namespace halvik {

// The catalog answers on an ASE server: SELECTs over the database's system tables
// (sysusers, sysobjects, syscolumns, systypes, sysprocedures) and the server's type table,
// read into the fixed layouts; the type columns of SQLColumns and SQLProcedureColumns are
// rewritten by FixTypeColumns for the connection's "String Types" mode and AllowFixedTypes.
class TODBCASEMetaData : public TODBCMetaData {
public:
    using TODBCMetaData::TODBCMetaData;

    // A backslash before "_" or "%" becomes the character between square brackets (the
    // server's literal wildcard), and "[" becomes "[[]" so that it opens no character class;
    // everything else is copied.
    static std::string ConvertWildcardEscapes(std::string_view text);
    // Every "%", "_" and "[" between square brackets: a pattern that matches text alone.
    static std::string EscapeWildcards(std::string_view text);
    // UPPER(column) = the upper-cased, trimmed value (SQL_ATTR_METADATA_ID on; never
    // converted: the value is a name, not a pattern).
    static std::string IdentifierCondition(std::string_view column, std::string_view value);
    // A national-character literal whose apostrophes are doubled, so it cannot end early.
    static std::string NameLiteral(std::string_view text);
    // "[Cat].dbo." with every "]" doubled; empty for an empty catalog.
    static std::string DatabasePrefix(std::string_view catalog);
    // column LIKE the pattern of value (wildcard escapes converted).
    static std::string LikeCondition(std::string_view column, std::string_view value);

    std::string GetKeyFieldNames(TODBCStatement& statement, const std::string& catalog, const std::string& schema,
                                 const std::string& table) override;
    // The text of SQLSpecialColumns' procedure call.
    static std::string VersionColumnsCall(int16_t identifierType, const std::string& catalog,
                                          const std::string& schema, const std::string& table, int16_t scope,
                                          int16_t nullable);

protected:
    std::vector<std::string> GetSupportedTableTypes() const override;
    std::unique_ptr<TODBCResultRows> GetCatalogs(TODBCStatement& statement) override;
    std::unique_ptr<TODBCResultRows> GetSchemas(TODBCStatement& statement) override;
    std::unique_ptr<TODBCResultRows> GetTables(TODBCStatement& statement, const std::string& catalog,
                                               const std::string& schema, const std::string& table,
                                               const std::vector<std::string>& types) override;
    std::unique_ptr<TODBCResultRows> GetColumns(TODBCStatement& statement, const std::string& catalog,
                                                const std::string& schema, const std::string& table,
                                                const std::string& column) override;
    std::unique_ptr<TODBCResultRows> GetProcedures(TODBCStatement& statement, const std::string& catalog,
                                                   const std::string& schema,
                                                   const std::string& procedure) override;
    std::unique_ptr<TODBCResultRows> GetProcedureColumns(TODBCStatement& statement,
                                                         const std::string& catalog,
                                                         const std::string& schema,
                                                         const std::string& procedure,
                                                         const std::string& column) override;
    std::unique_ptr<TODBCResultRows> GetTablePrivileges(TODBCStatement& statement, const std::string& catalog,
                                                        const std::string& schema,
                                                        const std::string& table) override;
    std::unique_ptr<TODBCResultRows> GetColumnPrivileges(TODBCStatement& statement,
                                                         const std::string& catalog,
                                                         const std::string& schema, const std::string& table,
                                                         const std::string& column) override;
    std::unique_ptr<TODBCResultRows> GetPrimaryKeys(TODBCStatement& statement, const std::string& catalog,
                                                    const std::string& schema,
                                                    const std::string& table) override;
    std::unique_ptr<TODBCResultRows> GetForeignKeys(TODBCStatement& statement, const std::string& pkCatalog,
                                                    const std::string& pkSchema, const std::string& pkTable,
                                                    const std::string& fkCatalog, const std::string& fkSchema,
                                                    const std::string& fkTable) override;
    std::unique_ptr<TODBCResultRows> GetSpecialColumns(TODBCStatement& statement, int16_t identifierType,
                                                       const std::string& catalog, const std::string& schema,
                                                       const std::string& table, int16_t scope,
                                                       int16_t nullable) override;
    std::unique_ptr<TODBCResultRows> GetStatistics(TODBCStatement& statement, const std::string& catalog,
                                                   const std::string& schema, const std::string& table,
                                                   int16_t unique, int16_t reserved) override;

private:
    // The condition of one name argument: LIKE its pattern, or with SQL_ATTR_METADATA_ID on
    // IdentifierCondition.
    std::string NameCondition(std::string_view column, std::string_view value) const;
    // A pattern argument of a catalog procedure: NULL when empty; with SQL_ATTR_METADATA_ID on
    // the name with every wildcard escaped.
    std::string PatternArgument(std::string_view value) const;
    // True when schema or table is empty, or the table exists with that owner in the catalog's
    // database (the current one for an empty catalog).
    static bool OwnerObjectExists(TODBCStatement& statement, const std::string& catalog, const std::string& schema,
                                  const std::string& table);
    // True for an empty catalog, the current database, or a database the server lists.
    bool CatalogExists(TODBCStatement& statement, const std::string& catalog) const;
    // Reads sql into result; a server error "Object does not exist" leaves it empty.
    static void RunCatalogQuery(TODBCStatement& statement, const std::string& sql, TODBCResultRows& result);
    // Rewrites the type columns of result (ODBC_ASETypeInfo's FixTypeColumns).
    void FixTypeColumns(TODBCResultRows& result, bool forProcedure) const;
};

}  // namespace halvik
