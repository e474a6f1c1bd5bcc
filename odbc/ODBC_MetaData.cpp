/*
 * Answers the ODBC catalog functions (tables, columns, keys, privileges and the like) with rows
 * opened as the statement's local result. A call first checks whether its arguments can match
 * anything; if not, it opens the empty layout from the matching Create...Fields method. Otherwise
 * it normalises the arguments, has a Get... method build the rows and, in layouts with catalog and
 * schema columns, writes the fixed default names where the connection uses them. ReadQuery and
 * ReadFirstColumn run a server query on a private record set, which goes back to the statement
 * only after a complete read.
 */
#include "odbc/ODBC_MetaData.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/FieldDesc.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// Short names for the three kinds that the layouts below are made of. AddColumns also tests for
// Text to decide which columns get a width.
constexpr TDataType Text = TDataType::dtString;
constexpr TDataType Small = TDataType::dtInt16;
constexpr TDataType Integer = TDataType::dtInt32;

// Leading and trailing blanks and control characters (every code up to 32) removed.
std::string TrimControls(std::string_view text) {
    // The cast to unsigned char matters where char is signed: bytes of 128 and above, as in UTF-8
    // names, would be negative there, pass the test for 32 and be cut off. A text of blanks alone
    // ends with begin equal to end and gives an empty string.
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
    // Both ends must belong to the same pair: [a] gives a, while [a" stays as it is. The size test
    // keeps a lone quote character from counting as both its own opening and closing quote.
    if (text.size() >= 2 &&
        ((text.front() == '"' && text.back() == '"') || (text.front() == '[' && text.back() == ']'))) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The one name of a connection without catalogs (schemas) of its own.
constexpr std::string_view DefaultName = "default";

// True for a missing argument and for an empty string alike. Where the two must be told apart,
// AnyEmpty and the checks in ForeignKeys look at the argument itself.
bool IsEmpty(const TCatalogArg& arg) {
    return !arg || arg->empty();
}

// The width of the layouts' text columns, described as their size: the server's longest
// identifier (255 bytes in its character set) in UTF-8, the driver's text, where a character of
// a single- or double-byte set takes up to three bytes. Narrower, a long name came back cut.
constexpr uint16_t NameLength = 3 * 255;

// Appends the columns in list order, so a layout can be built from several calls with single
// AddColumn calls between them. Text columns get 765 bytes and number columns a width of 0; a text
// column of another width has to be added directly.
void AddColumns(TODBCResultRows& result, std::initializer_list<std::pair<const char*, TDataType>> columns) {
    for (const auto& [name, type] : columns) {
        result.AddColumn(name, type, type == Text ? NameLength : 0);
    }
}

// Last step of each catalog call: ownership of the rows passes to the statement's engine, so the
// caller must have finished filling them.
void Open(TODBCStatement& statement, std::unique_ptr<TODBCResultRows> result) {
    statement.Engine().OpenLocalResult(std::move(result));
}

// Gives a closed-over record set ready to open with sql. The one kept from the statement's last
// complete catalog read is taken if there is one, which saves creating and configuring it again;
// the caller then owns it until it is handed back.
std::unique_ptr<TCRRecordSet> PreparePrivate(TODBCStatement& statement, const std::string& sql) {
    TCRConnection* core = statement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    std::unique_ptr<TCRRecordSet> recordSet = statement.Engine().TakeCatalogRecordSet();
    // A kept record set is of use only on the connection the statement has now; one bound to
    // another connection is replaced here. The properties are set just on a new record set, since
    // a kept one was configured when it was created.
    if (!recordSet || recordSet->GetConnection() != core) {
        recordSet = core->CreateRecordSet();
        recordSet->SetProp(propFetchAll, false);
        recordSet->SetProp(propUniDirectional, true);
        // The whole answer is read at once into the function's layout: a background reader
        // would only add its hand-over (a wake-up and a wait per packet) to every call.
        recordSet->SetProp(propReadInCallerThread, true);
    }
    recordSet->SetSQL(sql);
    // Applied on each call, also for a reused record set, so the query runs under the timeout in
    // force now and not the one of an earlier call.
    statement.Engine().ApplyQueryTimeout(recordSet->GetCommand());
    return recordSet;
}

// A catalog query's answer on the statement's private record set: closed on every path, and
// after a complete read given back to the statement for its next catalog call. A cancel of the
// call reaches the query's execution and the reads of its answer.
class TPrivateAnswer {
public:
    TPrivateAnswer(TODBCStatement& statement, const std::string& sql)
        : FStatement(statement), FRecordSet(PreparePrivate(statement, sql)), FReading(statement, *FRecordSet) {
        // If this throws, the destructor body below does not run, but the members are still
        // destroyed in reverse order: FReading ends the note of the running read, then the record
        // set is freed without being given back.
        FRecordSet->Open();
    }
    // Does the closing when the read was left early by an exception; such a record set is then
    // freed with the object and not kept. After Done the pointer is null, so nothing is left to do
    // here.
    ~TPrivateAnswer() {
        try {
            if (FRecordSet && FRecordSet->Active()) {
                FRecordSet->Close();
            }
        } catch (...) {
            // Closing reports nothing the answer needs.
        }
    }
    TPrivateAnswer(const TPrivateAnswer&) = delete;
    TPrivateAnswer& operator=(const TPrivateAnswer&) = delete;

    // Valid until Done, which moves the record set away or drops it; a call after that would
    // dereference a null pointer.
    TCRRecordSet& RecordSet() noexcept { return *FRecordSet; }

    // The whole answer is read: the record set closes and goes back to the statement (a
    // record set that fails to close is dropped).
    void Done() noexcept {
        // Ended before the close, so that the statement no longer refers to this record set when
        // it is closed, handed back or dropped.
        FReading.End();
        try {
            FRecordSet->Close();
        } catch (...) {
            FRecordSet.reset();
            return;
        }
        FStatement.Engine().KeepCatalogRecordSet(std::move(FRecordSet));
    }

private:
    // The statement's note of the running catalog read, ended before the record set is given
    // back or freed.
    class TReading {
    public:
        TReading(TODBCStatement& statement, TCRRecordSet& recordSet) : FStatement(&statement) {
            statement.Engine().BeginCatalogRead(recordSet);
        }
        ~TReading() { End(); }
        TReading(const TReading&) = delete;
        TReading& operator=(const TReading&) = delete;
        void End() noexcept {
            if (FStatement != nullptr) {
                // The exchange clears the pointer before the call, so the note is ended once even
                // though both Done and the destructor call End.
                std::exchange(FStatement, nullptr)->Engine().EndCatalogRead();
            }
        }

    private:
        TODBCStatement* FStatement;
    };

    TODBCStatement& FStatement;
    std::unique_ptr<TCRRecordSet> FRecordSet;
    TReading FReading;  // after FRecordSet: ends before it is freed
};

// How ReadQuery takes one column of the server's answer into the layout: texts and whole
// numbers are copied as they are stored (the layout's own kinds), any other pairing goes
// through a variant as before.
enum class TCopy : uint8_t { cpText, cpHeapText, cpInteger, cpVariant };

// The plan for one layout column, worked out once before the rows are read so that the row loop
// need not look up fields or compare types again.
struct TSourceColumn {
    const TFieldDesc* Field = nullptr;  // nullptr: the server gave no such column (NULL)
    TCopy Copy = TCopy::cpVariant;
    bool Trim = false;  // trailing blanks dropped, as a variant read drops them
};

// Reads through memcpy because the bytes in a record buffer need not be aligned for T. The
// conversion to int64_t keeps the sign of signed types and widens unsigned ones with zeros.
template <typename T>
int64_t Load(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof(value));
    return static_cast<int64_t>(value);
}

// Widens a stored whole number according to the field's own type, not the layout's. The default
// branch reads eight bytes, so it is meant for dtInt64; SourceColumn picks this path for integer
// types other than dtUInt64.
int64_t ReadInteger(TDataType type, const uint8_t* data) {
    switch (type) {
        case TDataType::dtInt8:
            return Load<int8_t>(data);
        case TDataType::dtInt16:
            return Load<int16_t>(data);
        case TDataType::dtInt32:
            return Load<int32_t>(data);
        case TDataType::dtUInt8:
            return Load<uint8_t>(data);
        case TDataType::dtUInt16:
            return Load<uint16_t>(data);
        case TDataType::dtUInt32:
            return Load<uint32_t>(data);
        default:
            return Load<int64_t>(data);
    }
}

// Chooses the copy path from the pair of stored type and layout type. For example, a dtInt64 field
// going into an Integer column is copied as a whole number, while a dtInt32 field going into a
// Text column falls through to the variant path, which does the conversion.
TSourceColumn SourceColumn(const TCRRecordSet& recordSet, const TFieldDesc* field, TDataType target) {
    TSourceColumn source;
    source.Field = field;
    // A missing field keeps the null pointer, which ReadQuery takes as NULL. A field with a parent
    // keeps the variant path, so its value is not taken straight from the record's bytes.
    if (field == nullptr || field->HasParent()) {
        return source;
    }
    const TDataType type = field->DataType();
    if (target == TDataType::dtString && (type == TDataType::dtString || type == TDataType::dtExtString)) {
        source.Copy = type == TDataType::dtString ? TCopy::cpText : TCopy::cpHeapText;
        // Fixed and variable length texts follow separate options of the record set, so the direct
        // copy trims just where the option for that kind of field says so.
        source.Trim = field->FFixed ? recordSet.TrimFixedChar() : recordSet.TrimVarChar();
    } else if ((target == TDataType::dtInt16 || target == TDataType::dtInt32) && IsIntegerDataType(type) &&
               type != TDataType::dtUInt64) {
        // dtUInt64 is kept out because its upper half does not fit the int64_t that ReadInteger
        // returns; such a field goes through a variant.
        source.Copy = TCopy::cpInteger;
    }
    return source;
}

}  // namespace

// Besides the table list, this layout serves the lists of catalogs, schemas and table types. Those
// add rows by position, so the first four columns must stay in this order: catalog, schema, name,
// type.
std::unique_ptr<TODBCResultRows> TODBCMetaData::CreateTablesFields() {
    auto result = std::make_unique<TODBCResultRows>();
    AddColumns(*result, {{"TABLE_CAT", Text},
                         {"TABLE_SCHEM", Text},
                         {"TABLE_NAME", Text},
                         {"TABLE_TYPE", Text},
                         {"REMARKS", Text}});
    return result;
}

// ODBC fixes the order of these columns and applications may read them by number, so a new column
// belongs after the standard ones. ReadQuery fills them by name, so a query must name its columns
// as they are named here.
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
    // Added apart from the list because AddColumns would make it 765 bytes wide; three are enough
    // for YES and NO. It comes last, as column 18.
    result->AddColumn("IS_NULLABLE", Text, 3);
    return result;
}

// The catalog and schema columns have a PROCEDURE_ prefix here, and Procedures passes those same
// names to FillDefaultNames. A rename in one place alone would leave the default names unwritten.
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

// Follows the layout of Columns from DATA_TYPE on, with COLUMN_TYPE put in before it, so each
// later column stands one place further: IS_NULLABLE is number 19 here.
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
    // Three bytes hold YES or NO, and the column closes the layout.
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

// The primary key side comes first and the foreign key side second, each with its own catalog and
// schema columns. ForeignKeys names all four of them to FillDefaultNames.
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

// The one layout here with no catalog or schema columns, which is why SpecialColumns opens its
// rows without a call to FillDefaultNames.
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
    // A second call carries on after ASC_OR_DESC, which has to be column 10 and needs a width and
    // a type flag of its own, so one list could not hold the whole layout.
    AddColumns(*result, {{"CARDINALITY", Integer}, {"PAGES", Integer}, {"FILTER_CONDITION", Text}});
    return result;
}

// An underscore right after a backslash is taken as a plain character: for a\_b the answer is
// false, for a_b it is true. An empty text has no wildcards.
bool TODBCMetaData::HasWildcards(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' || (text[i] == '_' && (i == 0 || text[i - 1] != '\\'))) {
            return true;
        }
    }
    return false;
}

// Turns a type list such as 'TABLE', 'VIEW' into TABLE and VIEW. Quotes are dropped before the
// split, so a comma inside quotes separates too. The result has at least one part: an empty text
// gives one empty string, and two commas in a row give an empty part between them.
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
        // For the last part comma is npos, so the length is a very large number that substr cuts
        // to the end of the text. After a trailing comma start equals the size, which substr still
        // accepts, and the part is empty.
        parts.push_back(TrimControls(std::string_view(plain).substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

// Each kind counts as supported here. Where the answer is false, the calls that ask open their
// empty layout instead of running a query.
bool TODBCMetaData::IsKindSupported(TODBCMetaDataKind) const {
    return true;
}

// Tells a given but empty string, which can match no name, from a missing argument, which sets no
// limit. When the connection treats empty strings as null, the two mean the same and the answer is
// false.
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

// A name or pattern argument ready for a Get... method. Callers pass "%" where a missing argument
// means any name and "" where it means none was given. With FMetadataId set, the "%" default
// becomes an empty string too, so a missing argument does not turn into a pattern.
std::string TODBCMetaData::Normalise(const TCatalogArg& arg, std::string_view whenEmpty) const {
    if (!arg || arg->empty()) {
        return FMetadataId && whenEmpty == "%" ? std::string() : std::string(whenEmpty);
    }
    return UnQuote(*arg);
}

// Unlike Normalise this trims first, so a catalog of blanks alone counts as missing. Trimming
// comes before unquoting: blanks around [db] go, while blanks inside the brackets belong to the
// name and stay. With currentWhenEmpty false, a missing catalog stays an empty string for the
// Get... method to interpret.
std::string TODBCMetaData::NormaliseCatalog(const TCatalogArg& arg, bool currentWhenEmpty) const {
    std::string catalog = arg ? TrimControls(*arg) : std::string();
    if (catalog.empty()) {
        return currentWhenEmpty ? FConnection.GetCurrentCatalog() : std::string();
    }
    return UnQuote(std::move(catalog));
}

// On a connection that uses a default name, the argument can only match if it is missing, "%" or
// that name, quoted or not. "%" and "[default]" are both rewritten to default in the caller's
// copy; a missing or empty argument stays as it is, so a later IsEmpty still sees it. False means
// no row can match, and the caller opens an empty layout.
bool TODBCMetaData::MatchDefaultNames(TCatalogArg& catalog, TCatalogArg& schema) const {
    const auto match = [](TCatalogArg& arg) {
        if (!arg || arg->empty()) {
            return true;
        }
        if (*arg != "%" && !SameText(UnQuote(*arg), DefaultName)) {
            return false;
        }
        arg = std::string(DefaultName);
        return true;
    };
    return (!FConnection.UsesDefaultCatalog() || match(catalog)) &&
           (!FConnection.UsesDefaultSchema() || match(schema));
}

// Overwrites the catalog and schema cells with the default name in each row, whatever the Get...
// method put there, but only for the part, catalog or schema, that the connection uses a default
// for. The two flags tell whether the caller left that argument empty.
void TODBCMetaData::FillDefaultNames(TODBCResultRows& result, std::initializer_list<std::string_view> catalogColumns,
                                     std::initializer_list<std::string_view> schemaColumns, bool catalogEmpty,
                                     bool schemaEmpty) const {
    const bool compatible = FConnection.Environment().ClientFlag58();
    std::vector<size_t> columns;
    const auto take = [&](std::initializer_list<std::string_view> names, bool uses, bool empty) {
        // With ClientFlag58 set, the name is written only when the argument was empty. So a call
        // with schema "default" keeps the schema cells as they were built, while a call without a
        // schema gets default in them; with the flag off, both get it.
        if (!uses || (compatible && !empty)) {
            return;
        }
        // The column numbers are collected once, so the row loop below does no name comparisons. A
        // name the layout does not have is passed over.
        for (size_t c = 0; c < result.ColumnCount(); ++c) {
            for (const std::string_view name : names) {
                if (result.ColumnName(c) == name) {
                    columns.push_back(c);
                }
            }
        }
    };
    take(catalogColumns, FConnection.UsesDefaultCatalog(), catalogEmpty);
    take(schemaColumns, FConnection.UsesDefaultSchema(), schemaEmpty);
    for (size_t row = 0; row < result.RowCount(); ++row) {
        for (const size_t c : columns) {
            result.SetCellText(row, c, DefaultName);
        }
    }
}

// Gives one row with the connection's current catalog, without a query to the server.
std::unique_ptr<TODBCResultRows> TODBCMetaData::GetCatalogs(TODBCStatement&) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    result->AddRow({TVariant(FConnection.GetCurrentCatalog())});
    return result;
}

// Gives the layout without rows; ListSchemas still opens it as a valid, empty answer.
std::unique_ptr<TODBCResultRows> TODBCMetaData::GetSchemas(TODBCStatement&) {
    return CreateTablesFields();
}

std::string TODBCMetaData::GetKeyFieldNames(TODBCStatement&, const std::string&, const std::string&,
                                            const std::string&) {
    return {};
}

void TODBCMetaData::ListCatalogs(TODBCStatement& statement) {
    if (FConnection.UsesDefaultCatalog()) {
        std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
        result->AddRow({TVariant(std::string(DefaultName))});
        Open(statement, std::move(result));
        return;
    }
    Open(statement, GetCatalogs(statement));
}

void TODBCMetaData::ListSchemas(TODBCStatement& statement) {
    std::unique_ptr<TODBCResultRows> result;
    if (FConnection.UsesDefaultSchema()) {
        result = CreateTablesFields();
        // The row is filled by position: a NULL catalog, then the schema name. FillDefaultNames
        // replaces that NULL afterwards if the connection also uses a default catalog.
        result->AddRow({TVariant::Null(), TVariant(std::string(DefaultName))});
    } else {
        result = IsKindSupported(TODBCMetaDataKind::mkSchemas) ? GetSchemas(statement) : CreateTablesFields();
    }
    // The empty flags are passed as true because this call has no arguments, so ClientFlag58 does
    // not hold the catalog name back. No schema columns are named, since the rows already carry
    // their schema.
    FillDefaultNames(*result, {"TABLE_CAT"}, {}, true, true);
    Open(statement, std::move(result));
}

void TODBCMetaData::ListTableTypes(TODBCStatement& statement) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    for (std::string& type : GetSupportedTableTypes()) {
        // Three NULLs put the type into the fourth column, TABLE_TYPE.
        result->AddRow({TVariant::Null(), TVariant::Null(), TVariant::Null(), TVariant(std::move(type))});
    }
    Open(statement, std::move(result));
}

void TODBCMetaData::Tables(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                           TCatalogArg table, TCatalogArg tableTypes) {
    // The order matters: AnyEmpty has to see the arguments as the application gave them, before
    // MatchDefaultNames may rewrite the catalog and schema. The other catalog calls keep the same
    // order.
    if (!IsKindSupported(TODBCMetaDataKind::mkTables) || AnyEmpty({&catalog, &schema, &table, &tableTypes}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateTablesFields());
        return;
    }
    const std::string types = tableTypes && !tableTypes->empty() ? *tableTypes : std::string("%");
    // A missing catalog is passed on as an empty string here, not as the current catalog as in
    // Columns, so the Get... method can tell that none was asked for. Missing types become "%",
    // which SplitTableTypes returns as a single part.
    std::unique_ptr<TODBCResultRows> result = GetTables(statement, NormaliseCatalog(catalog, false),
                                                        Normalise(schema, "%"), Normalise(table, "%"),
                                                        SplitTableTypes(types));
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::Columns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                            TCatalogArg table, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkColumns) || AnyEmpty({&catalog, &schema, &table, &column}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateColumnsFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result = GetColumns(statement, NormaliseCatalog(catalog, true),
                                                         Normalise(schema, "%"), Normalise(table, "%"),
                                                         Normalise(column, "%"));
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::Procedures(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                               TCatalogArg procedure) {
    if (!IsKindSupported(TODBCMetaDataKind::mkProcedures) || AnyEmpty({&catalog, &schema, &procedure}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateProceduresFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result = GetProcedures(statement, NormaliseCatalog(catalog, true),
                                                            Normalise(schema, "%"), Normalise(procedure, "%"));
    FillDefaultNames(*result, {"PROCEDURE_CAT"}, {"PROCEDURE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::ProcedureColumns(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                     TCatalogArg procedure, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkProcedureColumns) ||
        AnyEmpty({&catalog, &schema, &procedure, &column}) || !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateProcedureColumnsFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result =
        GetProcedureColumns(statement, NormaliseCatalog(catalog, true), Normalise(schema, "%"),
                            Normalise(procedure, "%"), Normalise(column, "%"));
    FillDefaultNames(*result, {"PROCEDURE_CAT"}, {"PROCEDURE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::TablePrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                    TCatalogArg table) {
    if (!IsKindSupported(TODBCMetaDataKind::mkTablePrivileges) || AnyEmpty({&catalog, &schema, &table}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateTablePrivilegesFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result = GetTablePrivileges(statement, NormaliseCatalog(catalog, true),
                                                                 Normalise(schema, "%"), Normalise(table, "%"));
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::ColumnPrivileges(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                     TCatalogArg table, TCatalogArg column) {
    if (!IsKindSupported(TODBCMetaDataKind::mkColumnPrivileges) ||
        AnyEmpty({&catalog, &schema, &table, &column}) || !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateColumnPrivilegesFields());
        return;
    }
    // The column may default to "%", but schema and table are passed as empty strings when
    // missing, so neither turns into a pattern that takes in other tables.
    std::unique_ptr<TODBCResultRows> result =
        GetColumnPrivileges(statement, NormaliseCatalog(catalog, false), Normalise(schema, ""),
                            Normalise(table, ""), Normalise(column, "%"));
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::PrimaryKeys(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                                TCatalogArg table) {
    if (!IsKindSupported(TODBCMetaDataKind::mkPrimaryKeys) || AnyEmpty({&catalog, &schema, &table}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreatePrimaryKeysFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result = GetPrimaryKeys(statement, NormaliseCatalog(catalog, true),
                                                             Normalise(schema, ""), Normalise(table, ""));
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

void TODBCMetaData::ForeignKeys(TODBCStatement& statement, TCatalogArg pkCatalog, TCatalogArg pkSchema,
                                TCatalogArg pkTable, TCatalogArg fkCatalog, TCatalogArg fkSchema,
                                TCatalogArg fkTable) {
    // Foreign keys have a connection setting of their own; with it off, the answer is the empty
    // layout and the server is not asked.
    bool none = !IsKindSupported(TODBCMetaDataKind::mkForeignKeys) || !FConnection.ForeignKeysEnabled();
    if (!none && !FConnection.EmptyStringsAsNullInMetadata()) {
        const auto given = [](const TCatalogArg& arg) { return arg && arg->empty(); };
        // An empty schema on either side rules out a match, while an empty catalog does so only if
        // that side also names a table. With neither table given there is nothing to look up. For
        // example, pkCatalog "" with only fkTable set still goes on to the query.
        none = given(pkSchema) || given(fkSchema) || (given(pkCatalog) && !IsEmpty(pkTable)) ||
               (given(fkCatalog) && !IsEmpty(fkTable)) || (IsEmpty(pkTable) && IsEmpty(fkTable));
    }
    if (none || !MatchDefaultNames(pkCatalog, pkSchema) || !MatchDefaultNames(fkCatalog, fkSchema)) {
        Open(statement, CreateForeignKeysFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result =
        GetForeignKeys(statement, NormaliseCatalog(pkCatalog, false), Normalise(pkSchema, ""),
                       Normalise(pkTable, ""), NormaliseCatalog(fkCatalog, false), Normalise(fkSchema, ""),
                       Normalise(fkTable, ""));
    // One flag covers both sides, so each side's argument must be empty for it to be true. With
    // ClientFlag58 set, a given pkSchema alone keeps the default name out of both schema columns.
    FillDefaultNames(*result, {"PKTABLE_CAT", "FKTABLE_CAT"}, {"PKTABLE_SCHEM", "FKTABLE_SCHEM"},
                     IsEmpty(pkCatalog) && IsEmpty(fkCatalog), IsEmpty(pkSchema) && IsEmpty(fkSchema));
    Open(statement, std::move(result));
}

void TODBCMetaData::SpecialColumns(TODBCStatement& statement, int16_t identifierType, TCatalogArg catalog,
                                   TCatalogArg schema, TCatalogArg table, int16_t scope, int16_t nullable) {
    if (!IsKindSupported(TODBCMetaDataKind::mkSpecialColumns) || AnyEmpty({&catalog, &schema, &table}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateSpecialColumnsFields());
        return;
    }
    Open(statement, GetSpecialColumns(statement, identifierType, NormaliseCatalog(catalog, true),
                                      Normalise(schema, ""), Normalise(table, ""), scope, nullable));
}

void TODBCMetaData::Statistics(TODBCStatement& statement, TCatalogArg catalog, TCatalogArg schema,
                               TCatalogArg table, int16_t unique, int16_t reserved) {
    if (!IsKindSupported(TODBCMetaDataKind::mkStatistics) || AnyEmpty({&catalog, &schema, &table}) ||
        !MatchDefaultNames(catalog, schema)) {
        Open(statement, CreateStatisticsFields());
        return;
    }
    std::unique_ptr<TODBCResultRows> result = GetStatistics(statement, NormaliseCatalog(catalog, true),
                                                            Normalise(schema, ""), Normalise(table, ""),
                                                            unique, reserved);
    FillDefaultNames(*result, {"TABLE_CAT"}, {"TABLE_SCHEM"}, IsEmpty(catalog), IsEmpty(schema));
    Open(statement, std::move(result));
}

// Runs sql and appends its rows to result, matching columns by name: layout columns the query
// lacks stay NULL, and query columns the layout lacks are ignored. If anything throws before Done,
// the answer closes its record set and the next catalog call starts with a new one.
void TODBCMetaData::ReadQuery(TODBCStatement& statement, const std::string& sql, TODBCResultRows& result) {
    // The statement's last closed local result gives its storage to the new one, so repeated
    // catalog calls need not allocate it again. The cast gives null, and the step is skipped, when
    // there is none or it is of another class.
    if (auto* previous = dynamic_cast<TODBCResultRows*>(statement.Engine().ClosedLocalResult())) {
        result.TakeStorage(*previous);
    }
    TPrivateAnswer answer(statement, sql);
    TCRRecordSet* recordSet = &answer.RecordSet();
    std::vector<TSourceColumn> sources(result.ColumnCount());
    for (size_t c = 0; c < sources.size(); ++c) {
        sources[c] = SourceColumn(*recordSet, recordSet->FindField(result.ColumnName(c)), result.ColumnType(c));
    }
    TRecBuf buffer = recordSet->AllocRecBuf();
    TVariant value;
    while (true) {
        recordSet->GetNextRecord(buffer.get());
        // End of data is known only after a fetch, so the test stands between the fetch and
        // AppendRow; the other way round, the result would end with an extra empty row.
        if (recordSet->GetEOF()) {
            break;
        }
        const size_t row = result.AppendRow();
        for (size_t c = 0; c < sources.size(); ++c) {
            const TSourceColumn& source = sources[c];
            // The cell is left as AppendRow made it. The null test must come first, because the
            // bytes of a NULL field hold no value to copy.
            if (source.Field == nullptr || recordSet->GetNull(*source.Field, buffer.get())) {
                continue;
            }
            const uint8_t* data = TData::FieldData(*source.Field, buffer.get());
            switch (source.Copy) {
                case TCopy::cpText:
                case TCopy::cpHeapText: {
                    // A dtString value lies in the record itself, whereas for dtExtString the
                    // record holds a pointer to the text, which may be null. A null pointer gives
                    // length 0 and is written as an empty text.
                    const char* text = source.Copy == TCopy::cpText
                                           ? reinterpret_cast<const char*>(data)
                                           : static_cast<const char*>(TData::FieldPointer(*source.Field, buffer.get()));
                    size_t length = text == nullptr || !source.Field->HasValueLen()
                                        ? 0
                                        : TData::ValueLength(*source.Field, buffer.get());
                    if (source.Trim) {
                        // Zero bytes are dropped along with blanks: a stored length of 4 for "ab",
                        // a blank and a zero byte becomes 2. A text of blanks alone becomes empty,
                        // not NULL.
                        while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) {
                            --length;
                        }
                    }
                    result.SetCellText(row, c, std::string_view(text == nullptr ? "" : text, length));
                    break;
                }
                case TCopy::cpInteger:
                    result.SetCellInteger(row, c, ReadInteger(source.Field->DataType(), data));
                    break;
                case TCopy::cpVariant:
                    recordSet->GetFieldAsVariant(*source.Field, buffer.get(), value);
                    // The variant is moved out and filled again by the next GetFieldAsVariant, so
                    // one object serves the whole read.
                    result.SetCellVariant(row, c, std::move(value));
                    break;
            }
        }
    }
    // Reached only after the last row, since a record set may go back to the statement only once
    // its answer is fully read.
    answer.Done();
}

// Collects the first column as text, whatever that column is called. Empty and NULL values are
// left out, so the list can be shorter than the answer and its positions do not correspond to
// rows.
std::vector<std::string> TODBCMetaData::ReadFirstColumn(TODBCStatement& statement, const std::string& sql) {
    TPrivateAnswer answer(statement, sql);
    TCRRecordSet* recordSet = &answer.RecordSet();
    std::vector<std::string> names;
    if (recordSet->FieldDescs().Count() == 0) {
        // An answer without columns is complete as it stands, so the record set is still handed
        // back for the next call.
        answer.Done();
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
    answer.Done();
    return names;
}

}  // namespace halvik
