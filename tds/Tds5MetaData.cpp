/*
 * Answers schema questions about an ASE server by running its catalog procedures and reshaping
 * their rows. Apart from the database list, a kind first turns its restrictions into quoted text,
 * then sets up the fields of its result, opens it, runs an exec text on the catalog record set,
 * copies row by row and closes that record set. Restrictions left out fall back to the session's
 * database, the owner dbo, and a pattern or NULL for the object. CopyRecord takes source positions
 * and then target positions, both counted from 1, so its lists depend on the column order of the
 * procedures.
 */
#include "tds/Tds5MetaData.h"

#include <set>
#include <tuple>

#include "base/Exceptions.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/SQLInfo.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Classes.h"

namespace halvik {

namespace {

// Decides whether a name may stand unquoted in a statement. The test is ASCII only, so a name with
// a blank, a dot, a quote or an accented letter is not plain and goes out quoted; "t_1" is plain,
// "1t" and "my table" are not.
bool IsPlainIdentifier(std::string_view text) noexcept {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    // NULL, in any case, would be read as the keyword.
    if (text.size() == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
        (text[3] | 0x20) == 'l') {
        return false;
    }
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '#' || c == '$';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The first restriction of names that is set.
std::string FirstValue(const TMetaRestrictions& restrictions, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        // Catalog and Schema pass an empty listedName when the kind has no name of its own for the
        // restriction; it is passed over rather than looked up.
        if (name.empty()) {
            continue;
        }
        std::string value = TCRMetaData::RestrictionValue(restrictions, name);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

// Cuts a value at the first stop character: "myproc;1" with ';' gives "myproc". Text without the
// character comes back whole, and null gives an empty string.
std::string UpTo(const TVariant& value, char stop) {
    if (value.IsEmptyOrNull()) {
        return {};
    }
    std::string text = value.AsString();
    const size_t at = text.find(stop);
    return at == std::string::npos ? text : text.substr(0, at);
}

// The catalog, owner and table of the current catalog row with its object name (field
// nameField): the key of a constraint or index that the procedures repeat per key column.
using TObjectKey = std::tuple<std::string, std::string, std::string, std::string>;

// Records the row's key in seen and tells whether it was absent until now. The set lives as long
// as one call of a kind, so repeated rows are dropped even when they do not follow one another.
bool IsNewObject(TDataHelper& row, int nameField, std::set<TObjectKey>& seen) {
    const auto text = [&row](int field) {
        // A null part of the key counts as an empty string, so rows that both lack an owner, say,
        // still compare equal.
        const TVariant value = row.GetFieldValue(field);
        return value.IsEmptyOrNull() ? std::string() : value.AsString();
    };
    return seen.insert(std::make_tuple(text(1), text(2), text(3), text(nameField))).second;
}

}  // namespace

std::string_view TTDS5MetaData::DirectionText(int columnType) noexcept {
    switch (columnType) {
        case 1:
            return "IN";
        case 2:
            return "IN/OUT";
        case 4:
        case 5:
            return "OUT";
        default:
            return "";
    }
}

std::string TTDS5MetaData::Literal(std::string_view text) {
    return QuoteWith(text, '\'', '\'');
}

std::string TTDS5MetaData::LiteralOrNull(std::string_view text) {
    return text.empty() ? std::string("NULL") : Literal(text);
}

std::string TTDS5MetaData::NamePart(std::string_view text) {
    // Used where a literal would be a syntax error, as in the database and owner before a
    // procedure's name: "my db" becomes [my db].
    return IsPlainIdentifier(text) ? std::string(text) : QuoteWith(text, '[', ']');
}

std::string TTDS5MetaData::NameArgument(std::string_view text) {
    // An exec argument may be a bare word, which the server takes as a string, so a plain name
    // needs no quotes here; other names become literals, not bracketed names.
    return IsPlainIdentifier(text) ? std::string(text) : Literal(text);
}

std::unique_ptr<TCRRecordSet> TTDS5MetaData::CreateRecordSet(TCRConnection& connection) {
    std::unique_ptr<TCRRecordSet> recordSet = TCRMetaData::CreateRecordSet(connection);
    // The exec texts of this class are meant to go out as language commands, so the flag is set
    // before the record set is handed on. A command of another class is left as it was.
    if (auto* command = dynamic_cast<TTDS5Command*>(&recordSet->GetCommand())) {
        command->LanguageOnly = true;
    }
    return recordSet;
}

// The kind's own restriction wins over TABLE_CATALOG, and both win over the session's database.
// The result stays empty when neither is set and the connection is not a TASEConnection.
std::string TTDS5MetaData::Catalog(const TMetaRestrictions& restrictions, std::string_view listedName) const {
    std::string value = FirstValue(restrictions, {listedName, "TABLE_CATALOG"});
    if (value.empty()) {
        if (const auto* ase = dynamic_cast<const TASEConnection*>(&Connection())) {
            value = ase->SessionDatabase();
        }
    }
    return value;
}

std::string TTDS5MetaData::Schema(const TMetaRestrictions& restrictions, std::string_view listedName) {
    std::string value = FirstValue(restrictions, {listedName, "TABLE_SCHEMA"});
    return value.empty() ? std::string("dbo") : value;
}

std::string TTDS5MetaData::RequiredTable(const TMetaRestrictions& restrictions) {
    // Checked before the callers set up their fields or run a statement, so a missing table name
    // fails without a trip to the server.
    std::string table = RestrictionValue(restrictions, "TABLE_NAME");
    if (table.empty()) {
        throw Exception("TABLE_NAME restriction must be set");
    }
    return table;
}

TData& TTDS5MetaData::GetTables(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    std::string types = RestrictionValue(restrictions, "TABLE_TYPE");
    // Without a type restriction the whole list is asked for, so that the procedure always
    // receives an explicit type list.
    if (types.empty()) {
        types = "TABLE,SYSTEM TABLE,VIEW,SYNONYM,ALIAS";
    }
    std::string table = RestrictionValue(restrictions, "TABLE_NAME");
    if (table.empty()) {
        table = "%";
    }
    // The procedure takes the types as one argument holding quoted names. TABLE and VIEW give
    // 'TABLE','VIEW' here, and the double quotes put around it below make that a single string
    // whose inner apostrophes need no further doubling.
    std::string typeList;
    for (const std::string& type : ParseTypes(types)) {
        typeList += (typeList.empty() ? "" : ",") + Literal(type);
    }
    CreateTablesFields();
    OpenResult();
    // The two dots leave out the owner of the procedure, while the name before them makes it run
    // in the requested database. The arguments are table, owner, qualifier and types, in that
    // order.
    OpenRecordSet("exec " + NamePart(catalog) + "..sp_odbc_tables " + Literal(table) + ", " + Literal(schema) +
                  ", " + Literal(catalog) + ", " + QuoteWith(typeList, '"', '"'));
    while (RecordSetHelper().NextRecord()) {
        DataHelper().InitRecord();
        CopyRecord({1, 2, 3, 4}, {1, 2, 3, 4});
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

TData& TTDS5MetaData::GetColumns(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    // An absent table is passed as NULL and not as a pattern; the column, by contrast, falls back
    // to "%" below.
    const std::string table = LiteralOrNull(RestrictionValue(restrictions, "TABLE_NAME"));
    std::string column = RestrictionValue(restrictions, "COLUMN_NAME");
    SetFields({{"TABLE_CATALOG", TDataType::dtString, 100},
               {"TABLE_SCHEMA", TDataType::dtString, 100},
               {"TABLE_NAME", TDataType::dtString, 100},
               {"COLUMN_NAME", TDataType::dtString, 100},
               {"POSITION", TDataType::dtInt32, 0},
               {"DATA_TYPE", TDataType::dtString, 50},
               {"DATA_LENGTH", TDataType::dtInt32, 0},
               {"DATA_PRECISION", TDataType::dtInt32, 0},
               {"DATA_SCALE", TDataType::dtInt32, 0}});
    // The fields must be in place before the result is opened, and rows are appended only after
    // that; the other copying kinds keep the same order.
    OpenResult();
    // The procedure's arguments are table, owner, qualifier and column: the column pattern
    // goes fourth, or it would restrict the owner.
    OpenRecordSet("exec " + NamePart(catalog) + "." + NamePart(schema) + ".sp_odbc_columns " + table + ", " +
                  Literal(schema) + ", " + Literal(catalog) + ", " +
                  Literal(column.empty() ? std::string("%") : column));
    while (RecordSetHelper().NextRecord()) {
        DataHelper().InitRecord();
        // DATA_TYPE is the server's type name (source 6), as the parameters kind reports it,
        // not ODBC's type code; DATA_PRECISION is the column size (source 7), not the radix.
        CopyRecord({1, 2, 3, 4, 17, 6, 7, 7, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

// Runs one listing and appends its rows to the result that GetProcedures has already opened, which
// lets two listings share one result. nameField says which source column holds the object's name,
// since it differs between them.
void TTDS5MetaData::CopyProcedures(const std::string& sql, int nameField, const char* type) {
    OpenRecordSet(sql);
    while (RecordSetHelper().NextRecord()) {
        DataHelper().InitRecord();
        CopyRecord({1, 2}, {1, 2});
        // The name may carry a group number after a semicolon, which is not part of the name and
        // is cut off.
        DataHelper().SetFieldValue(3, TVariant(UpTo(RecordSetHelper().GetFieldValue(nameField), ';')));
        DataHelper().SetFieldValue(4, TVariant(type));
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
}

TData& TTDS5MetaData::GetProcedures(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions, "PROCEDURE_CATALOG");
    const std::string schema = Schema(restrictions, "PROCEDURE_SCHEMA");
    const std::string procedure = LiteralOrNull(RestrictionValue(restrictions, "PROCEDURE_NAME"));
    CreateProceduresFields();
    OpenResult();
    // The two calls differ only in the last argument, 0 for procedures and 1 for functions, so the
    // common part is built once.
    const std::string head =
        "exec sp_jdbc_stored_procedures " + Literal(catalog) + ", " + Literal(schema) + ", " + procedure + ", NULL, ";
    CopyProcedures(head + "0", 3, "PROCEDURE");
    // Functions have their name in source field 6, procedures in field 3.
    CopyProcedures(head + "1", 6, "FUNCTION");
    return Data();
}

// Copies the rows of either source procedure into the one parameter layout. The two report their
// columns at different positions, hence the two copy lists; the return value lets the caller try
// the second source when the first gave nothing to keep.
bool TTDS5MetaData::CopyParameters(const std::string& sql, bool functions) {
    OpenRecordSet(sql);
    bool any = false;
    int32_t recordNo = 0;
    while (RecordSetHelper().NextRecord()) {
        // Counts every source row, also those skipped below, so the position given to a function's
        // parameter is its row number in the procedure's answer: if row 1 is skipped, the next
        // parameter gets 2.
        ++recordNo;
        const TVariant kind = RecordSetHelper().GetFieldValue(5);
        const int columnType = kind.IsEmptyOrNull() ? 0 : kind.AsInt32();
        // Such rows are dropped before any is set, so an answer made up only of them counts as no
        // parameters.
        if (columnType == 3) {
            continue;
        }
        any = true;
        DataHelper().InitRecord();
        if (functions) {
            // Source fields 8 and 9 change places on the way to the target. Targets 3, 5 and 6 are
            // not in the list because they are computed below.
            CopyRecord({1, 2, 4, 7, 9, 8, 10}, {1, 2, 4, 7, 8, 9, 10});
            const TVariant source = RecordSetHelper().GetFieldValue(3);
            const std::string name = source.IsEmptyOrNull() ? std::string() : source.AsString();
            // A qualified name loses everything up to its first dot: "pkg.calc" becomes "calc",
            // and a name without a dot stays whole.
            const size_t dot = name.find('.');
            DataHelper().SetFieldValue(3, TVariant(dot == std::string::npos ? name : name.substr(dot + 1)));
            DataHelper().SetFieldValue(5, TVariant(recordNo));
        } else {
            // Source field 8 fills both targets 8 and 9, and the position in target 5 comes from
            // source field 18 instead of the row count.
            CopyRecord({1, 2, 3, 4, 7, 8, 8, 10, 18}, {1, 2, 3, 4, 7, 8, 9, 10, 5});
        }
        DataHelper().SetFieldValue(6, TVariant(std::string(DirectionText(columnType))));
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return any;
}

TData& TTDS5MetaData::GetProcedureParameters(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions, "PROCEDURE_CATALOG");
    const std::string schema = Schema(restrictions, "PROCEDURE_SCHEMA");
    const std::string procedure = LiteralOrNull(RestrictionValue(restrictions, "PROCEDURE_NAME"));
    const std::string parameter = RestrictionValue(restrictions, "PARAMETER_NAME");
    CreateProcedureParametersFields();
    OpenResult();
    // The name is looked up as a procedure first, and only when that yields no row as a function.
    // The two take their arguments in different orders: the first starts with the procedure's
    // name, the second with the catalog.
    if (!CopyParameters("exec sp_odbc_getprocedurecolumns " + procedure + ", " + NameArgument(schema) + ", " +
                            NameArgument(catalog) + ", " + Literal(parameter.empty() ? "%" : parameter),
                        false)) {
        CopyParameters("exec sp_jdbc_getfunctioncolumns " + NameArgument(catalog) + ", " + NameArgument(schema) +
                           ", " + procedure + ", " +
                           LiteralOrNull(parameter.empty() || parameter == "%" ? std::string() : parameter),
                       true);
    }
    return Data();
}

TData& TTDS5MetaData::GetIndexes(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    const std::string table = RequiredTable(restrictions);
    // INDEX_NAME is the name the kind lists; COLUMN_NAME is read as well.
    const std::string index = FirstValue(restrictions, {"INDEX_NAME", "COLUMN_NAME"});
    CreateIndexesFields();
    OpenResult();
    OpenRecordSet("exec " + NamePart(catalog) + "." + NamePart(schema) + ".sp_odbc_getindexinfo " +
                  Literal(table) + ", " + Literal(schema) + ", " + Literal(catalog) + ", " +
                  Literal(index.empty() ? std::string("%") : index) + ", 'N'");
    // The procedure gives one row per index column; an index is listed once.
    std::set<TObjectKey> seen;
    while (RecordSetHelper().NextRecord()) {
        // Rows without an index name describe no index and are skipped. That test comes first so
        // that such a row never enters the set of seen keys.
        if (RecordSetHelper().GetFieldValue(6).IsEmptyOrNull() || !IsNewObject(RecordSetHelper(), 6, seen)) {
            continue;
        }
        DataHelper().InitRecord();
        // Source fields 1 and 2 are used twice, for the catalog and schema of the table and again
        // for those of the index.
        CopyRecord({1, 2, 3, 1, 2, 6}, {1, 2, 3, 4, 5, 6});
        // The source tells whether the index is non-unique and the result whether it is unique, so
        // the value is inverted: 0 gives 1, while 1 and null give 0.
        const TVariant nonUnique = RecordSetHelper().GetFieldValue(4);
        DataHelper().SetFieldValue(7, TVariant(int32_t{!nonUnique.IsEmptyOrNull() && nonUnique.AsInt32() == 0}));
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

TData& TTDS5MetaData::GetIndexColumns(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    const std::string table = RequiredTable(restrictions);
    const std::string index = RestrictionValue(restrictions, "INDEX_NAME");
    CreateIndexColumnsFields();
    OpenResult();
    // 'N': every index, as the Indexes kind lists them, not the unique ones only.
    OpenRecordSet("exec sp_odbc_getindexinfo " + Literal(table) + ", " + NameArgument(schema) + ", " +
                  NameArgument(catalog) + ", " + Literal(index.empty() ? std::string("%") : index) + ", 'N'");
    while (RecordSetHelper().NextRecord()) {
        // Rows without an index name are skipped here too, but nothing is deduplicated, since each
        // remaining row is a column of an index.
        if (RecordSetHelper().GetFieldValue(6).IsEmptyOrNull()) {
            continue;
        }
        DataHelper().InitRecord();
        CopyRecord({1, 2, 3, 1, 2, 6, 9, 8}, {1, 2, 3, 4, 5, 6, 7, 8});
        const TVariant order = RecordSetHelper().GetFieldValue(10);
        // Only "D" means descending; null and other texts are listed as ascending.
        const bool descending = !order.IsEmptyOrNull() && order.AsString() == "D";
        DataHelper().SetFieldValue(9, TVariant(descending ? "DESC" : "ASC"));
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

TData& TTDS5MetaData::GetConstraints(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    const std::string table = RequiredTable(restrictions);
    SetFields({{"CONSTRAINT_CATALOG", TDataType::dtString, 100},
               {"CONSTRAINT_SCHEMA", TDataType::dtString, 100},
               {"CONSTRAINT_NAME", TDataType::dtString, 100},
               {"TABLE_CATALOG", TDataType::dtString, 100},
               {"TABLE_SCHEMA", TDataType::dtString, 100},
               {"TABLE_NAME", TDataType::dtString, 100},
               {"CONSTRAINT_TYPE", TDataType::dtString, 100}});
    OpenResult();
    OpenRecordSet("exec sp_odbc_primarykey " + Literal(table) + ", " + NameArgument(schema) + ", " +
                  NameArgument(catalog));
    // The procedure gives one row per key column; a constraint is listed once.
    std::set<TObjectKey> seen;
    while (RecordSetHelper().NextRecord()) {
        // A key of three columns comes as three rows with the same constraint name in field 6; the
        // first is kept and the other two are dropped.
        if (!IsNewObject(RecordSetHelper(), 6, seen)) {
            continue;
        }
        DataHelper().InitRecord();
        // The constraint takes its catalog and schema from the table's, source fields 1 and 2, and
        // its name from field 6.
        CopyRecord({1, 2, 6, 1, 2, 3}, {1, 2, 3, 4, 5, 6});
        DataHelper().SetFieldValue(7, TVariant("PRIMARY KEY"));
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

TData& TTDS5MetaData::GetConstraintColumns(const TMetaRestrictions& restrictions) {
    const std::string catalog = Catalog(restrictions);
    const std::string schema = Schema(restrictions);
    const std::string table = RequiredTable(restrictions);
    const std::string constraint = RestrictionValue(restrictions, "CONSTRAINT_NAME");
    CreateConstraintColumnsFields();
    OpenResult();
    // The columns are read from the index information with the constraint's name as the index
    // pattern. 'Y' restricts the answer to unique indexes, where GetIndexColumns asks for all of
    // them with 'N'.
    OpenRecordSet("exec " + NamePart(catalog) + "." + NamePart(schema) + ".sp_odbc_getindexinfo " +
                  Literal(table) + ", NULL, NULL, " + Literal(constraint.empty() ? std::string("%") : constraint) +
                  ", 'Y'");
    while (RecordSetHelper().NextRecord()) {
        // A row without a column name has no constraint column to list.
        if (RecordSetHelper().GetFieldValue(9).IsEmptyOrNull()) {
            continue;
        }
        DataHelper().InitRecord();
        CopyRecord({1, 2, 3, 6, 9, 8}, {1, 2, 3, 4, 5, 6});
        DataHelper().AppendRecord();
    }
    CloseRecordSet();
    return Data();
}

TData& TTDS5MetaData::GetDatabases(const TMetaRestrictions&) {
    // The query already names its only column as the kind needs it, so nothing is copied: the
    // catalog record set itself is returned, and for that reason it is left open. The restrictions
    // are not used.
    OpenRecordSet("SELECT name AS DATABASE_NAME FROM master.dbo.sysdatabases");
    return RecordSet();
}

}  // namespace halvik
