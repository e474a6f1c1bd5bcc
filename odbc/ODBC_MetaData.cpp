#include "odbc/ODBC_MetaData.h"

#include <utility>

#include "base/Exceptions.h"
#include "dataaccess/CRConnection.h"
#include "dataaccess/CRProps.h"
#include "dataaccess/CRRecordSet.h"
#include "dataaccess/FieldDesc.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

constexpr TDataType Text = TDataType::dtString;
constexpr TDataType Small = TDataType::dtInt16;
constexpr TDataType Integer = TDataType::dtInt32;

// Leading and trailing blanks and control characters (every code up to 32) removed.
std::string TrimControls(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// A name between the dialect's quote characters (double quotes or square brackets) loses them.
std::string UnQuote(std::string text) {
    if (text.size() >= 2 &&
        ((text.front() == '"' && text.back() == '"') || (text.front() == '[' && text.back() == ']'))) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

void AddColumns(TODBCResultRows& result, std::initializer_list<std::pair<const char*, TDataType>> columns) {
    for (const auto& [name, type] : columns) {
        result.AddColumn(name, type, type == Text ? 128 : 0);
    }
}

void Open(TODBCStatement& statement, std::unique_ptr<TODBCResultRows> result) {
    statement.Engine().OpenLocalResult(std::move(result));
}

std::unique_ptr<TCRRecordSet> OpenPrivate(TODBCStatement& statement, const std::string& sql) {
    TCRConnection* core = statement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    std::unique_ptr<TCRRecordSet> recordSet = core->CreateRecordSet();
    recordSet->SetProp(propFetchAll, false);
    recordSet->SetProp(propUniDirectional, true);
    recordSet->SetSQL(sql);
    recordSet->Open();
    return recordSet;
}

// Closes a private record set on every path.
struct TCloser {
    TCRRecordSet& RecordSet;
    ~TCloser() {
        try {
            if (RecordSet.Active()) {
                RecordSet.Close();
            }
        } catch (...) {
            // Closing reports nothing the answer needs.
        }
    }
};

}  // namespace

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateTablesFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"TABLE_TYPE", Text},
                         {"REMARKS", Text}});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateColumnsFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"COLUMN_NAME", Text},
                         {"DATA_TYPE", Small},
                         {"TYPE_NAME", Text},
                         {"COLUMN_SIZE", Integer},
                         {"BUFFER_LENGTH", Integer},
                         {"DECIMAL_DIGITS", Small},
                         {"NUM_PREC_RADIX", Small},
                         {"NULLABLE", Small},
                         {"REMARKS", Text},
                         {"COLUMN_DEF", Text},
                         {"SQL_DATA_TYPE", Small},
                         {"SQL_DATETIME_SUB", Small},
                         {"CHAR_OCTET_LENGTH", Integer},
                         {"ORDINAL_POSITION", Integer}});
    result->AddColumn("IS_NULLABLE", Text, 3);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateProceduresFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"PROCEDURE_CAT", Text},
                         {"PROCEDURE_SCHEM", Text},
                         {"PROCEDURE_NAME", Text},
                         {"NUM_INPUT_PARAMS", Integer},
                         {"NUM_OUTPUT_PARAMS", Integer},
                         {"NUM_RESULT_SETS", Integer},
                         {"REMARKS", Text},
                         {"PROCEDURE_TYPE", Small}});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateProcedureColumnsFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"PROCEDURE_CAT", Text},
                         {"PROCEDURE_SCHEM", Text},
                         {"PROCEDURE_NAME", Text},
                         {"COLUMN_NAME", Text},
                         {"COLUMN_TYPE", Small},
                         {"DATA_TYPE", Small},
                         {"TYPE_NAME", Text},
                         {"COLUMN_SIZE", Integer},
                         {"BUFFER_LENGTH", Integer},
                         {"DECIMAL_DIGITS", Small},
                         {"NUM_PREC_RADIX", Small},
                         {"NULLABLE", Small},
                         {"REMARKS", Text},
                         {"COLUMN_DEF", Text},
                         {"SQL_DATA_TYPE", Small},
                         {"SQL_DATETIME_SUB", Small},
                         {"CHAR_OCTET_LENGTH", Integer},
                         {"ORDINAL_POSITION", Integer}});
    result->AddColumn("IS_NULLABLE", Text, 3);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateTablePrivilegesFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"GRANTOR", Text},
                         {"GRANTEE", Text},
                         {"PRIVILEGE", Text}});
    result->AddColumn("IS_GRANTABLE", Text, 3);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateColumnPrivilegesFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"COLUMN_NAME", Text},
                         {"GRANTOR", Text},
                         {"GRANTEE", Text},
                         {"PRIVILEGE", Text}});
    result->AddColumn("IS_GRANTABLE", Text, 3);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreatePrimaryKeysFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"COLUMN_NAME", Text},
                         {"KEY_SEQ", Small},
                         {"PK_NAME", Text}});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateForeignKeysFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"PKTABLE_CAT", Text},
                         {"PKTABLE_SCHEM", Text},
                         {"PKTABLE_NAME", Text},
                         {"PKCOLUMN_NAME", Text},
                         {"FKTABLE_CAT", Text},
                         {"FKTABLE_SCHEM", Text},
                         {"FKTABLE_NAME", Text},
                         {"FKCOLUMN_NAME", Text},
                         {"KEY_SEQ", Small},
                         {"UPDATE_RULE", Small},
                         {"DELETE_RULE", Small},
                         {"FK_NAME", Text},
                         {"PK_NAME", Text},
                         {"DEFERRABILITY", Small}});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateSpecialColumnsFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"SCOPE", Small},
                         {"COLUMN_NAME", Text},
                         {"DATA_TYPE", Small},
                         {"TYPE_NAME", Text},
                         {"COLUMN_SIZE", Integer},
                         {"BUFFER_LENGTH", Integer},
                         {"DECIMAL_DIGITS", Small},
                         {"PSEUDO_COLUMN", Small}});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateStatisticsFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"NON_UNIQUE", Small},
                         {"INDEX_QUALIFIER", Text},
                         {"INDEX_NAME", Text},
                         {"TYPE", Small},
                         {"ORDINAL_POSITION", Small},
                         {"COLUMN_NAME", Text}});
    // Fixed-length text of one character: described as SQL_CHAR(1).
    result->AddColumn("ASC_OR_DESC", Text, 1, dtFixedString);
    AddColumns(*result, {{"CARDINALITY", Integer}, {"PAGES", Integer}, {"FILTER_CONDITION", Text}});
    return result;
}

bool TODBCMetaData::HasWildcards(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' || (text[i] == '_' && (i == 0 || text[i - 1] != '\\'))) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> TODBCMetaData::SplitTableTypes(std::string_view text) {
    std::string plain;
    for (const char c : text) {
        if (c != '\'') {
            plain += c;
        }
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = plain.find(',', start);
        parts.push_back(TrimControls(std::string_view(plain).substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

bool TODBCMetaData::IsKindSupported(TODBCMetaDataKind) const {
    return true;
}

bool TODBCMetaData::AnyEmpty(std::initializer_list<const TCatalogArg*> args) const {
    if (FConnection.EmptyStringsAsNullInMetadata()) {
        return false;
    }
    for (const TCatalogArg* arg : args) {
        if (arg->has_value() && (*arg)->empty()) {
            return true;
        }
    }
    return false;
}

std::string TODBCMetaData::Normalise(const TCatalogArg& arg, std::string_view whenEmpty) {
    if (!arg || arg->empty()) {
        return std::string(whenEmpty);
    }
    return UnQuote(*arg);
}

std::string TODBCMetaData::NormaliseCatalog(const TCatalogArg& arg, bool currentWhenEmpty) const {
    std::string catalog = arg ? TrimControls(*arg) : std::string();
    if (catalog.empty()) {
        return currentWhenEmpty ? FConnection.GetCurrentCatalog() : std::string();
    }
    return UnQuote(std::move(catalog));
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::GetCatalogs(TODBCStatement&) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    result->AddRow({TVariant(FConnection.GetCurrentCatalog())});
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCMetaData::GetSchemas(TODBCStatement&) {
    return CreateTablesFields();
}

void TODBCMetaData::ListCatalogs(TODBCStatement& statement) {
    Open(statement, GetCatalogs(statement));
}

void TODBCMetaData::ListSchemas(TODBCStatement& statement) {
    Open(statement,
         IsKindSupported(TODBCMetaDataKind::mkSchemas) ? GetSchemas(statement) : CreateTablesFields());
}

void TODBCMetaData::ListTableTypes(TODBCStatement& statement) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    for (std::string& type : GetSupportedTableTypes()) {
        result->AddRow({TVariant::Null(), TVariant::Null(), TVariant::Null(), TVariant(std::move(type))});
    }
    Open(statement, std::move(result));
}

void TODBCMetaData::Tables(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                           TCatalogArg table, TCatalogArg tableTypes) {
    if (!IsKindSupported(TODBCMetaDataKind::mkTables) || AnyEmpty({&catalog, &schema, &table, &tableTypes})) {
        Open(statement, CreateTablesFields());
        return;
    }
    const std::string types = tableTypes && !tableTypes->empty() ? *tableTypes : std::string("%");
    Open(statement, GetTables(statement, NormaliseCatalog(catalog, false), Normalise(schema, "%"),
                              Normalise(table, "%"), SplitTableTypes(types)));
}

void TODBCMetaData::Columns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                            TCatalogArg table, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkColumns) || AnyEmpty({&catalog, &schema, &table, &column})) {
        Open(statement, CreateColumnsFields());
        return;
    }
    Open(statement, GetColumns(statement, NormaliseCatalog(catalog, true), Normalise(schema, "%"),
                               Normalise(table, "%"), Normalise(column, "%")));
}

void TODBCMetaData::Procedures(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                               TCatalogArg procedure) {
    if (!IsKindSupported(TODBCMetaDataKind::mkProcedures) || AnyEmpty({&catalog, &schema, &procedure})) {
        Open(statement, CreateProceduresFields());
        return;
    }
    Open(statement, GetProcedures(statement, NormaliseCatalog(catalog, true), Normalise(schema, "%"),
                                  Normalise(procedure, "%")));
}

void TODBCMetaData::ProcedureColumns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                     TCatalogArg procedure, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkProcedureColumns) ||
        AnyEmpty({&catalog, &schema, &procedure, &column})) {
        Open(statement, CreateProcedureColumnsFields());
        return;
    }
    Open(statement, GetProcedureColumns(statement, NormaliseCatalog(catalog, true), Normalise(schema, "%"),
                                        Normalise(procedure, "%"), Normalise(column, "%")));
}

void TODBCMetaData::TablePrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                    TCatalogArg table) {
    if (!IsKindSupported(TODBCMetaDataKind::mkTablePrivileges) || AnyEmpty({&catalog, &schema, &table})) {
        Open(statement, CreateTablePrivilegesFields());
        return;
    }
    Open(statement, GetTablePrivileges(statement, NormaliseCatalog(catalog, true), Normalise(schema, "%"),
                                       Normalise(table, "%")));
}

void TODBCMetaData::ColumnPrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                     TCatalogArg table, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkColumnPrivileges) ||
        AnyEmpty({&catalog, &schema, &table, &column})) {
        Open(statement, CreateColumnPrivilegesFields());
        return;
    }
    Open(statement, GetColumnPrivileges(statement, NormaliseCatalog(catalog, false), Normalise(schema, ""),
                                        Normalise(table, ""), Normalise(column, "%")));
}

void TODBCMetaData::PrimaryKeys(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                TCatalogArg table) {
    if (!IsKindSupported(TODBCMetaDataKind::mkPrimaryKeys) || AnyEmpty({&catalog, &schema, &table})) {
        Open(statement, CreatePrimaryKeysFields());
        return;
    }
    Open(statement, GetPrimaryKeys(statement, NormaliseCatalog(catalog, true), Normalise(schema, ""),
                                   Normalise(table, "")));
}

void TODBCMetaData::ForeignKeys(TODBCStatement& statement, TCatalogArg pkCatalog, TCatalogArg pkSchema,
                                TCatalogArg pkTable, TCatalogArg fkCatalog, TCatalogArg fkSchema,
                                TCatalogArg fkTable) {
    const auto empty = [](const TCatalogArg& arg) { return !arg || arg->empty(); };
    bool none = !IsKindSupported(TODBCMetaDataKind::mkForeignKeys);
    if (!none && !FConnection.EmptyStringsAsNullInMetadata()) {
        const auto given = [](const TCatalogArg& arg) { return arg && arg->empty(); };
        none = given(pkSchema) || given(fkSchema) || (given(pkCatalog) && !empty(pkTable)) ||
               (given(fkCatalog) && !empty(fkTable)) || (empty(pkTable) && empty(fkTable));
    }
    if (none) {
        Open(statement, CreateForeignKeysFields());
        return;
    }
    Open(statement, GetForeignKeys(statement, NormaliseCatalog(pkCatalog, false), Normalise(pkSchema, ""),
                                   Normalise(pkTable, ""), NormaliseCatalog(fkCatalog, false),
                                   Normalise(fkSchema, ""), Normalise(fkTable, "")));
}

void TODBCMetaData::SpecialColumns(TODBCStatement& statement, int16_t identifierType, TCatalogArg catalog,
                                   TCatalogArg schema, TCatalogArg table, int16_t scope, int16_t nullable) {
    if (!IsKindSupported(TODBCMetaDataKind::mkSpecialColumns) || AnyEmpty({&catalog, &schema, &table})) {
        Open(statement, CreateSpecialColumnsFields());
        return;
    }
    Open(statement, GetSpecialColumns(statement, identifierType, NormaliseCatalog(catalog, true),
                                      Normalise(schema, ""), Normalise(table, ""), scope, nullable));
}

void TODBCMetaData::Statistics(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                               TCatalogArg table, int16_t unique, int16_t reserved) {
    if (!IsKindSupported(TODBCMetaDataKind::mkStatistics) || AnyEmpty({&catalog, &schema, &table})) {
        Open(statement, CreateStatisticsFields());
        return;
    }
    Open(statement, GetStatistics(statement, NormaliseCatalog(catalog, true), Normalise(schema, ""),
                                  Normalise(table, ""), unique, reserved));
}

void TODBCMetaData::ReadQuery(TODBCStatement& statement, const std::string& sql, TODBCResultRows& result) {
    std::unique_ptr<TCRRecordSet> recordSet = OpenPrivate(statement, sql);
    TCloser closer{*recordSet};
    std::vector<const TFieldDesc*> sources(result.ColumnCount(), nullptr);
    for (size_t c = 0; c < sources.size(); ++c) {
        sources[c] = recordSet->FindField(result.ColumnName(c));
    }
    TRecBuf buffer = recordSet->AllocRecBuf();
    while (true) {
        recordSet->GetNextRecord(buffer.get());
        if (recordSet->GetEOF()) {
            break;
        }
        std::vector<TVariant> values(sources.size(), TVariant::Null());
        for (size_t c = 0; c < sources.size(); ++c) {
            if (sources[c] != nullptr) {
                recordSet->GetFieldAsVariant(*sources[c], buffer.get(), values[c]);
                if (values[c].IsEmpty()) {
                    values[c] = TVariant::Null();
                }
            }
        }
        result.AddRow(std::move(values));
    }
}

std::vector<std::string> TODBCMetaData::ReadFirstColumn(TODBCStatement& statement, const std::string& sql) {
    std::unique_ptr<TCRRecordSet> recordSet = OpenPrivate(statement, sql);
    TCloser closer{*recordSet};
    std::vector<std::string> names;
    if (recordSet->FieldDescs().Count() == 0) {
        return names;
    }
    const TFieldDesc& field = *recordSet->FieldDescs()[0];
    TRecBuf buffer = recordSet->AllocRecBuf();
    while (true) {
        recordSet->GetNextRecord(buffer.get());
        if (recordSet->GetEOF()) {
            break;
        }
        TVariant value;
        recordSet->GetFieldAsVariant(field, buffer.get(), value);
        if (!value.IsEmptyOrNull()) {
            names.push_back(value.AsString());
        }
    }
    return names;
}

}  // namespace halvik
