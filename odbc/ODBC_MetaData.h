#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/ODBC_ResultRows.h"

namespace halvik {

class TODBCConnection;
class TODBCStatement;

// The catalog functions a server may answer (IsKindSupported).
enum class TODBCMetaDataKind : uint8_t {
    mkSchemas,
    mkTables,
    mkTablePrivileges,
    mkColumnPrivileges,
    mkColumns,
    mkPrimaryKeys,
    mkForeignKeys,
    mkSpecialColumns,
    mkStatistics,
    mkProcedures,
    mkProcedureColumns,
};

// A catalog function's argument: empty optional for a NULL pointer, else the application's
// text (possibly empty).
using TCatalogArg = std::optional<std::string>;

// The answers of the ODBC catalog functions on one connection. The exports call an entry
// operation with the statement; it normalises the arguments, decides by rule whether the
// answer is empty, otherwise asks the server class (the Get operations), and makes the answer
// the statement's open result: rows held in memory under the fixed layout of the function, so
// every answer is described alike whatever types the server's catalog query gave. Made for a
// call and dropped after it; keeps no state between calls.
class TODBCMetaData {
public:
    explicit TODBCMetaData(const TODBCConnection& connection) : FConnection(connection) {}
    virtual ~TODBCMetaData() = default;
    TODBCMetaData(const TODBCMetaData&) = delete;
    TODBCMetaData& operator=(const TODBCMetaData&) = delete;

    // SQLTables and its three enumeration forms.
    void Tables(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema, TCatalogArg table,
                TCatalogArg tableTypes);
    void ListCatalogs(TODBCStatement& statement);
    void ListSchemas(TODBCStatement& statement);
    void ListTableTypes(TODBCStatement& statement);
    void Columns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema, TCatalogArg table,
                 TCatalogArg column);
    void Procedures(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                    TCatalogArg procedure);
    void ProcedureColumns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                          TCatalogArg procedure, TCatalogArg column);
    void TablePrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                         TCatalogArg table);
    void ColumnPrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                          TCatalogArg table, TCatalogArg column);
    void PrimaryKeys(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema, TCatalogArg table);
    void ForeignKeys(TODBCStatement& statement, TCatalogArg pkCatalog, TCatalogArg pkSchema,
                     TCatalogArg pkTable, TCatalogArg fkCatalog, TCatalogArg fkSchema, TCatalogArg fkTable);
    void SpecialColumns(TODBCStatement& statement, int16_t identifierType, TCatalogArg catalog,
                        TCatalogArg schema, TCatalogArg table, int16_t scope, int16_t nullable);
    void Statistics(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema, TCatalogArg table,
                    int16_t unique, int16_t reserved);

    // SQL_ATTR_METADATA_ID of the calling statement: name arguments are identifiers, compared
    // upper-cased with "=", and a null or empty one restricts nothing.
    void SetMetadataId(bool on) noexcept { FMetadataId = on; }

    // The key columns of a table, "a;b" (SQLSpecialColumns' best row identifier); empty when
    // the server names none or fails. Generic: none.
    virtual std::string GetKeyFieldNames(TODBCStatement& statement, const std::string& catalog,
                                         const std::string& schema, const std::string& table);

    // The layouts of the answers built in memory (every column accepts NULL).
    static std::unique_ptr<TODBCResultRows> CreateTablesFields();
    static std::unique_ptr<TODBCResultRows> CreateColumnsFields();
    static std::unique_ptr<TODBCResultRows> CreateProceduresFields();
    static std::unique_ptr<TODBCResultRows> CreateProcedureColumnsFields();
    static std::unique_ptr<TODBCResultRows> CreateTablePrivilegesFields();
    static std::unique_ptr<TODBCResultRows> CreateColumnPrivilegesFields();
    static std::unique_ptr<TODBCResultRows> CreatePrimaryKeysFields();
    static std::unique_ptr<TODBCResultRows> CreateForeignKeysFields();
    static std::unique_ptr<TODBCResultRows> CreateSpecialColumnsFields();
    static std::unique_ptr<TODBCResultRows> CreateStatisticsFields();

    // True when text holds "%" anywhere, or an "_" that is first or follows no backslash.
    static bool HasWildcards(std::string_view text) noexcept;
    // The table-type list of SQLTables: apostrophes dropped, split at commas, parts trimmed.
    static std::vector<std::string> SplitTableTypes(std::string_view text);

protected:
    const TODBCConnection& Connection() const noexcept { return FConnection; }
    bool MetadataId() const noexcept { return FMetadataId; }
    // Whether a normalised name argument restricts the answer: any text but "%" for a
    // pattern, any non-empty text for an identifier (SQL_ATTR_METADATA_ID on).
    bool Restricts(const std::string& value) const noexcept {
        return FMetadataId ? !value.empty() : value != "%";
    }

    virtual bool IsKindSupported(TODBCMetaDataKind kind) const;
    // The server's table types, in the order SQL_ALL_TABLE_TYPES lists them.
    virtual std::vector<std::string> GetSupportedTableTypes() const = 0;
    // The catalogs: generic, the current database.
    virtual std::unique_ptr<TODBCResultRows> GetCatalogs(TODBCStatement& statement);
    // The schemas: generic, none.
    virtual std::unique_ptr<TODBCResultRows> GetSchemas(TODBCStatement& statement);
    // The server forms; arguments are normalised (empty patterns became "%").
    virtual std::unique_ptr<TODBCResultRows> GetTables(TODBCStatement& statement, const std::string& catalog,
                                                       const std::string& schema, const std::string& table,
                                                       const std::vector<std::string>& types) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetColumns(TODBCStatement& statement, const std::string& catalog,
                                                        const std::string& schema, const std::string& table,
                                                        const std::string& column) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetProcedures(TODBCStatement& statement,
                                                           const std::string& catalog,
                                                           const std::string& schema,
                                                           const std::string& procedure) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetProcedureColumns(TODBCStatement& statement,
                                                                 const std::string& catalog,
                                                                 const std::string& schema,
                                                                 const std::string& procedure,
                                                                 const std::string& column) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetTablePrivileges(TODBCStatement& statement,
                                                                const std::string& catalog,
                                                                const std::string& schema,
                                                                const std::string& table) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetColumnPrivileges(TODBCStatement& statement,
                                                                 const std::string& catalog,
                                                                 const std::string& schema,
                                                                 const std::string& table,
                                                                 const std::string& column) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetPrimaryKeys(TODBCStatement& statement,
                                                            const std::string& catalog,
                                                            const std::string& schema,
                                                            const std::string& table) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetForeignKeys(
        TODBCStatement& statement, const std::string& pkCatalog, const std::string& pkSchema,
        const std::string& pkTable, const std::string& fkCatalog, const std::string& fkSchema,
        const std::string& fkTable) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetSpecialColumns(
        TODBCStatement& statement, int16_t identifierType, const std::string& catalog,
        const std::string& schema, const std::string& table, int16_t scope, int16_t nullable) = 0;
    virtual std::unique_ptr<TODBCResultRows> GetStatistics(TODBCStatement& statement,
                                                           const std::string& catalog,
                                                           const std::string& schema,
                                                           const std::string& table, int16_t unique,
                                                           int16_t reserved) = 0;

    // Runs sql on the statement's private record set (its server connection's, kept by the
    // statement from one catalog call to the next) and appends its rows to result, each layout
    // column taking the server column of the same name (NULL where the server gave none).
    // Texts and whole numbers are copied into result's cells as they are; result first takes
    // over the storage of the statement's previous (closed) catalog answer.
    static void ReadQuery(TODBCStatement& statement, const std::string& sql, TODBCResultRows& result);
    // Runs sql on a private record set and gives the first column of every row as text.
    static std::vector<std::string> ReadFirstColumn(TODBCStatement& statement, const std::string& sql);

private:
    // The empty-argument rule: an empty (not NULL) argument gives the empty answer unless
    // EmptyStringsAsNullInMetadata is on.
    bool AnyEmpty(std::initializer_list<const TCatalogArg*> args) const;
    // A name argument: NULL and empty give whenEmpty ("%" an empty text for an identifier),
    // a quoted name loses its quotes.
    std::string Normalise(const TCatalogArg& arg, std::string_view whenEmpty) const;
    std::string NormaliseCatalog(const TCatalogArg& arg, bool currentWhenEmpty) const;
    // The single-default-catalog rule (UsesDefaultCatalog) for the catalog argument, and the
    // same for the schema argument: false when one names another than "default"; a match
    // (and "%") becomes "default".
    bool MatchDefaultNames(TCatalogArg& catalog, TCatalogArg& schema) const;
    // Writes "default" into the catalog (schema) columns of every row on a connection with
    // a single default catalog (schema); for a compatible client only where the argument
    // was empty.
    void FillDefaultNames(TODBCResultRows& result, std::initializer_list<std::string_view> catalogColumns,
                          std::initializer_list<std::string_view> schemaColumns, bool catalogEmpty,
                          bool schemaEmpty) const;

    const TODBCConnection& FConnection;
    bool FMetadataId = false;
};

}  // namespace halvik
