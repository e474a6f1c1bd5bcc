#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dataaccess/access/CRMetaData.h"

namespace halvik {

// The metadata kinds answered on an ASE server: each kind runs one catalog procedure (or a
// query on master's sysdatabases) on the catalog record set and copies the rows it needs into
// the kind's layout. Names go into the texts as literals with "'" doubled, or, in name
// positions, bare when they are plain identifiers and else between brackets with "]" doubled.
class TTDS5MetaData : public TCRMetaData {
public:
    // The text of a parameter kind of sp_odbc_getprocedurecolumns (ODBC's COLUMN_TYPE): "IN"
    // for 1, "IN/OUT" for 2, "OUT" for 4 and 5, empty for any other.
    static std::string_view DirectionText(int columnType) noexcept;
    // A literal of text with every "'" doubled.
    static std::string Literal(std::string_view text);
    // The literal of text, or NULL when it is empty.
    static std::string LiteralOrNull(std::string_view text);
    // A name in an object-name position: bare when a plain identifier, else bracketed.
    static std::string NamePart(std::string_view text);
    // A name in an argument position: bare when a plain identifier, else a literal.
    static std::string NameArgument(std::string_view text);

protected:
    std::unique_ptr<TCRRecordSet> CreateRecordSet(TCRConnection& connection) override;
    TData& GetTables(const TMetaRestrictions& restrictions) override;
    TData& GetColumns(const TMetaRestrictions& restrictions) override;
    TData& GetProcedures(const TMetaRestrictions& restrictions) override;
    TData& GetProcedureParameters(const TMetaRestrictions& restrictions) override;
    TData& GetIndexes(const TMetaRestrictions& restrictions) override;
    TData& GetIndexColumns(const TMetaRestrictions& restrictions) override;
    TData& GetConstraints(const TMetaRestrictions& restrictions) override;
    TData& GetConstraintColumns(const TMetaRestrictions& restrictions) override;
    TData& GetDatabases(const TMetaRestrictions& restrictions) override;

private:
    // TABLE_CATALOG (after listedName when given), else the session's database.
    std::string Catalog(const TMetaRestrictions& restrictions, std::string_view listedName = {}) const;
    // TABLE_SCHEMA (after listedName when given), else "dbo".
    static std::string Schema(const TMetaRestrictions& restrictions, std::string_view listedName = {});
    // TABLE_NAME; throws "TABLE_NAME restriction must be set" when empty.
    static std::string RequiredTable(const TMetaRestrictions& restrictions);
    // Source field 1 up to its first ';' and the kind's type text, rows of one
    // sp_jdbc_stored_procedures call.
    void CopyProcedures(const std::string& sql, int nameField, const char* type);
    // Rows of a procedure-parameters call; false when the server gave none.
    bool CopyParameters(const std::string& sql, bool functions);
};

}  // namespace halvik
