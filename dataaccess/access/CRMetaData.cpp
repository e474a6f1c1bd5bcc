/*
 * Answers questions about a database's schema as rows of an in-memory table. GetMetaData prepares
 * a record set for the connection, normalises the kind and dispatches to one getter. The kinds and
 * restrictions lists are filled here from the Kinds table; the other getters throw. An answer is
 * built in a fixed order: a field layout through SetFields, OpenResult, then InitRecord,
 * SetFieldValue and AppendRecord for each row. FData is shared by successive answers, so one built
 * in it lasts only until the next GetMetaData call.
 */
#include "dataaccess/access/CRMetaData.h"

#include <algorithm>
#include <utility>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {

namespace {

constexpr TDataType Text = TDataType::dtString;
constexpr TDataType Integer = TDataType::dtInt32;
constexpr TDataType Memo = TDataType::dtMemo;

// Restrictions does not own its names. The lists written inside the initializer of Kinds live as
// long as Kinds does; a TKind assembled from a temporary list would be left dangling.
struct TKind {
    std::string_view Name;
    std::initializer_list<std::string_view> Restrictions;
};

// The kinds as the kinds list reports them (sorted, ASCII case-insensitive).
const TKind Kinds[] = {
    {"Columns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}},
    {"ConstraintColumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"}},
    {"Constraints", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}},
    {"IndexColumns", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
    {"Indexes", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"}},
    {"MetaDataKinds", {}},
    {"ProcedureParameters", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"}},
    {"Procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
    {"Restrictions", {"METADATA_NAME"}},
    {"Tables", {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}},
};

// Unlike std::tolower this ignores the locale, so bytes outside A to Z pass through unchanged and
// a kind name folds the same way everywhere.
char Lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Serves restriction names, restriction values and type names as well as kinds. The result is a
// copy, so it may outlive the text.
std::string TrimmedKind(std::string_view text) {
    return std::string(TrimBlanks(text));
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

// The pointer leads into the static Kinds table, so it stays valid; nullptr means an unknown name
// and has to be tested for.
const TKind* FindKind(std::string_view name) noexcept {
    for (const TKind& kind : Kinds) {
        if (SameText(kind.Name, name)) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace

// ---- TDataHelper ----

void TDataHelper::AllocBuffer() {
    // Dropping the old buffer first leaves FRecordBuffer empty, not stale, if the allocation
    // throws.
    FRecordBuffer.reset();
    FRecordBuffer = FData.AllocRecBuf();
}

// One buffer serves all rows, so this runs before the values of each new row are set. Complex
// fields are created only after the record itself is initialised.
void TDataHelper::InitRecord() {
    FData.InitRecord(FRecordBuffer.get());
    if (FData.HasComplexFields()) {
        FData.CreateComplexFields(FRecordBuffer.get(), true);
    }
}

void TDataHelper::AppendRecord() {
    FData.AppendRecord(FRecordBuffer.get());
}

// Fetches first and tests for the end afterwards, which suits a while loop whose body reads the
// row just fetched.
bool TDataHelper::NextRecord() {
    FData.GetNextRecord(FRecordBuffer.get());
    return !FData.GetEOF();
}

// Field numbers are 1-based: number 1 is descriptor 0, and with three fields both 0 and 4 throw.
// The test for less than 1 comes first because a negative number cast to size_t would become huge.
const TFieldDesc& TDataHelper::Field(int fieldNo) const {
    if (fieldNo < 1 || static_cast<size_t>(fieldNo) > FData.FieldDescs().Count()) {
        throw Exception("Field number " + std::to_string(fieldNo) + " is out of range");
    }
    return *FData.FieldDescs()[static_cast<size_t>(fieldNo - 1)];
}

TVariant TDataHelper::GetFieldValue(int fieldNo) {
    TVariant value;
    FData.GetFieldAsVariant(Field(fieldNo), FRecordBuffer.get(), value);
    // An empty variant is turned into Null, so callers and CopyRecord meet one form of "no value".
    return value.IsEmpty() ? TVariant::Null() : value;
}

void TDataHelper::SetFieldValue(int fieldNo, const TVariant& value) {
    FData.PutFieldAsVariant(Field(fieldNo), FRecordBuffer.get(), value);
}

// ---- TCRMetaData ----

TCRMetaData::TCRMetaData() : FData(std::make_unique<TMemData>()) {
    // SetFields lays out the fields by hand before the table is opened, so Open must not describe
    // them itself.
    FData->DescribeFieldsOnOpen = false;
    // The helper works on *FData, so FData has to exist first and must not be replaced while the
    // helper is in use.
    FDataHelper = std::make_unique<TDataHelper>(*FData);
}

TCRMetaData::~TCRMetaData() = default;

std::unique_ptr<TCRRecordSet> TCRMetaData::CreateRecordSet(TCRConnection& connection) {
    return connection.CreateRecordSet();
}

TData& TCRMetaData::GetMetaData(TCRConnection& connection, std::string_view kind,
                                const TMetaRestrictions& restrictions) {
    FData->Close();
    // The record set may still be open from the previous call, for example when a getter threw
    // before it reached CloseRecordSet.
    if (FRecordSet != nullptr && FRecordSet->Active()) {
        FRecordSet->Close();
    }
    // The record set is kept between calls and rebuilt only when a different connection object is
    // passed; the comparison is by address.
    if (FRecordSet == nullptr || FConnection != &connection) {
        // The helper refers to the old record set, so it goes before that record set is replaced.
        FRecordSetHelper.reset();
        FRecordSet = CreateRecordSet(connection);
        if (TCRMapRules* rules = FRecordSet->MapRules()) {
            rules->Enabled = false;
        }
        // Set once, when the record set is created; later calls on the same connection skip this
        // block and count on the settings still holding.
        FRecordSet->SetProp(propFetchAll, true);
        FRecordSet->SetProp(propInlineStrings, false);
        FRecordSetHelper = std::make_unique<TDataHelper>(*FRecordSet);
    }
    FConnection = &connection;
    // The dispatch table is compared exactly and holds lower-case names, so " Tables " has to
    // become "tables" here.
    TData& answer = InternalGetMetaData(LowerCase(TrimmedKind(kind)), restrictions);
    // Filling may leave the position anywhere; the caller always starts reading from the
    // beginning.
    answer.SetToBegin();
    return answer;
}

TData& TCRMetaData::InternalGetMetaData(const std::string& kind, const TMetaRestrictions& restrictions) {
    using TGet = TData& (TCRMetaData::*)(const TMetaRestrictions&);
    // Maps a lower-case kind to its getter. "databases" is accepted here although the Kinds table,
    // and so the kinds list, does not name it.
    static constexpr std::pair<std::string_view, TGet> Dispatch[] = {
        {"restrictions", &TCRMetaData::GetRestrictions},
        {"tables", &TCRMetaData::GetTables},
        {"columns", &TCRMetaData::GetColumns},
        {"procedures", &TCRMetaData::GetProcedures},
        {"procedureparameters", &TCRMetaData::GetProcedureParameters},
        {"indexes", &TCRMetaData::GetIndexes},
        {"indexcolumns", &TCRMetaData::GetIndexColumns},
        {"constraints", &TCRMetaData::GetConstraints},
        {"constraintcolumns", &TCRMetaData::GetConstraintColumns},
        {"databases", &TCRMetaData::GetDatabases},
    };
    // A blank kind asks for the list of kinds, which takes no restrictions.
    if (kind.empty() || kind == "metadatakinds") {
        return GetMetaDataKinds();
    }
    for (const auto& [name, get] : Dispatch) {
        if (kind == name) {
            return (this->*get)(restrictions);
        }
    }
    // "datatypes", "users", "roles", "userdefinedtypes", "packages" and anything else.
    Unsupported();
}

// Has to throw on every path: InternalGetMetaData and the getters that call it have no return
// statement after the call.
void TCRMetaData::Unsupported() {
    throw Exception("Unsupported metadata kind");
}

std::vector<std::string> TCRMetaData::GetMetaDataKindsList() {
    std::vector<std::string> names;
    for (const TKind& kind : Kinds) {
        names.emplace_back(kind.Name);
    }
    return names;
}

// An unknown kind gives an empty list, the same answer as "MetaDataKinds", which has no
// restrictions; the caller cannot tell the two apart.
std::vector<std::string> TCRMetaData::GetRestrictionsList(std::string_view kind) {
    std::vector<std::string> names;
    if (const TKind* found = FindKind(TrimmedKind(kind))) {
        names.assign(found->Restrictions.begin(), found->Restrictions.end());
    }
    return names;
}

// Turns a comma-separated list into sorted, upper-case, distinct names. For "view, table,view"
// VIEW is stored, TABLE is inserted before it and the second VIEW is dropped, giving TABLE, VIEW.
std::vector<std::string> TCRMetaData::ParseTypes(std::string_view text) {
    std::vector<std::string> list;
    size_t start = 0;
    // The test allows start to equal the size, so the empty text and the part after a trailing
    // comma still take one pass; substr is valid there and the empty part is dropped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        std::string part = TrimmedKind(text.substr(start, comma - start));
        std::transform(part.begin(), part.end(), part.begin(), Upper);
        if (!part.empty()) {
            // lower_bound finds both the place that keeps the list sorted and an equal entry, if
            // there is one.
            auto at = std::lower_bound(list.begin(), list.end(), part);
            if (at == list.end() || *at != part) {
                list.insert(at, std::move(part));
            }
        }
        start = comma + 1;
    }
    // The result has at least one element: a blank text yields a single empty string, so a loop
    // over the types still runs once.
    if (list.empty()) {
        list.emplace_back();
    }
    return list;
}

// The first matching item wins, and items without "=" are skipped. The split is at the first "=",
// so "TABLE_NAME = a=b" gives "a=b". A missing restriction and an empty one both return an empty
// string.
std::string TCRMetaData::RestrictionValue(const TMetaRestrictions& restrictions, std::string_view name) {
    for (const std::string& item : restrictions) {
        const size_t equals = item.find('=');
        if (equals != std::string::npos && SameText(TrimmedKind(std::string_view(item).substr(0, equals)), name)) {
            return TrimmedKind(std::string_view(item).substr(equals + 1));
        }
    }
    return {};
}

TData& TCRMetaData::GetMetaDataKinds() {
    CreateMetaDataKindsFields();
    // The layout has to be complete before the table opens, and the row buffer exists only after
    // OpenResult.
    OpenResult();
    for (const TKind& kind : Kinds) {
        FDataHelper->InitRecord();
        FDataHelper->SetFieldValue(1, TVariant(std::string(kind.Name)));
        FDataHelper->AppendRecord();
    }
    return *FData;
}

TData& TCRMetaData::GetRestrictions(const TMetaRestrictions& restrictions) {
    // The kinds list names the restriction METADATA_NAME; METAINFO_NAME is read as well.
    std::string kind = RestrictionValue(restrictions, "METADATA_NAME");
    // The second name is also tried when METADATA_NAME is present but blank.
    if (kind.empty()) {
        kind = RestrictionValue(restrictions, "METAINFO_NAME");
    }
    // Rows for one requested kind therefore report it in lower case ("tables"), while the full
    // list keeps the spelling of Kinds ("Tables").
    kind = LowerCase(kind);
    CreateRestrictionsFields();
    OpenResult();
    const auto append = [this](std::string_view kindName, std::string_view restriction) {
        FDataHelper->InitRecord();
        FDataHelper->SetFieldValue(1, TVariant(std::string(kindName)));
        FDataHelper->SetFieldValue(2, TVariant(std::string(restriction)));
        FDataHelper->AppendRecord();
    };
    // One kind yields only its own rows, four for "tables"; an unknown kind yields an empty table,
    // not an error.
    if (!kind.empty()) {
        for (const std::string& name : GetRestrictionsList(kind)) {
            append(kind, name);
        }
    } else {
        // Without a filter each kind adds one row per restriction, 35 in all; MetaDataKinds adds
        // none.
        for (const TKind& k : Kinds) {
            for (std::string_view name : k.Restrictions) {
                append(k.Name, name);
            }
        }
    }
    return *FData;
}

// These getters only refuse. The kinds list is fixed, so it names kinds such as "Tables" even
// where the getter throws.
TData& TCRMetaData::GetTables(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetColumns(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetProcedures(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetProcedureParameters(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetIndexes(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetIndexColumns(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetConstraints(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetConstraintColumns(const TMetaRestrictions&) { Unsupported(); }
TData& TCRMetaData::GetDatabases(const TMetaRestrictions&) { Unsupported(); }

// Replaces the whole layout of the result table. It closes the table first, because the fields of
// an open one are in use by its records.
void TCRMetaData::SetFields(std::initializer_list<TColumn> columns) {
    FData->Close();
    static_cast<TData&>(*FData).ClearFields();  // public on TData
    uint16_t number = 0;
    for (const TColumn& column : columns) {
        auto field = FData->CreateFieldDesc();
        field->SetDataType(column.Type);
        field->FLength = column.Length;
        field->FName = column.Name;
        field->FActualName = column.Name;
        // Numbers run from 1 in list order and match the positions that TDataHelper::Field looks
        // up. Reordering a layout therefore changes the numbers that SetFieldValue and CopyRecord
        // must be given.
        field->FFieldNo = ++number;
        FData->FieldDescs().Add(std::move(field));
    }
    // Runs once, after the last descriptor is in, and before OpenResult opens the table.
    FData->InitFields();
}

void TCRMetaData::CreateMetaDataKindsFields() {
    SetFields({{"METADATA_NAME", Text, 50}});
}

void TCRMetaData::CreateRestrictionsFields() {
    SetFields({{"METADATA_NAME", Text, 50}, {"RESTRICTION_NAME", Text, 50}});
}

// The fields follow the order of this kind's restrictions in Kinds, so TABLE_NAME is field 3 and
// TABLE_TYPE field 4.
void TCRMetaData::CreateTablesFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"TABLE_TYPE", Text, 50}});
}

// Fields 1 to 4 match the restrictions of "Columns". Length 0 goes with the integer and memo
// fields, which have no declared text length.
void TCRMetaData::CreateColumnsFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"COLUMN_NAME", Text, 100},
               {"POSITION", Integer, 0},
               {"DATA_TYPE", Text, 50},
               {"DATA_LENGTH", Integer, 0},
               {"DATA_PRECISION", Integer, 0},
               {"DATA_SCALE", Integer, 0},
               {"NULLABLE", Integer, 0},
               {"DEFAULT_VALUE", Memo, 0}});
}

void TCRMetaData::CreateProceduresFields() {
    SetFields({{"PROCEDURE_CATALOG", Text, 100},
               {"PROCEDURE_SCHEMA", Text, 100},
               {"PROCEDURE_NAME", Text, 100},
               {"PROCEDURE_TYPE", Text, 50}});
}

// DIRECTION sits at field 6, so DATA_TYPE and the fields after it are numbered one higher than in
// the columns layout: DATA_TYPE is 7 here and 6 there.
void TCRMetaData::CreateProcedureParametersFields() {
    SetFields({{"PROCEDURE_CATALOG", Text, 100},
               {"PROCEDURE_SCHEMA", Text, 100},
               {"PROCEDURE_NAME", Text, 100},
               {"PARAMETER_NAME", Text, 100},
               {"POSITION", Integer, 0},
               {"DIRECTION", Text, 10},
               {"DATA_TYPE", Text, 50},
               {"DATA_LENGTH", Integer, 0},
               {"DATA_PRECISION", Integer, 0},
               {"DATA_SCALE", Integer, 0}});
}

// The index has its own catalog and schema fields, so INDEX_NAME is field 6, although it is the
// fourth restriction of "Indexes".
void TCRMetaData::CreateIndexesFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"INDEX_CATALOG", Text, 100},
               {"INDEX_SCHEMA", Text, 100},
               {"INDEX_NAME", Text, 100},
               {"UNIQUE", Integer, 0}});
}

// Shares its first six fields with the indexes layout; field 7 is COLUMN_NAME here and UNIQUE
// there.
void TCRMetaData::CreateIndexColumnsFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"INDEX_CATALOG", Text, 100},
               {"INDEX_SCHEMA", Text, 100},
               {"INDEX_NAME", Text, 100},
               {"COLUMN_NAME", Text, 100},
               {"COLUMN_POSITION", Integer, 0},
               {"SORT_ORDER", Text, 4}});
}

// The first five fields follow the restrictions of "Constraints"; the index fields come after them
// as 6 to 8.
void TCRMetaData::CreateConstraintsFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"CONSTRAINT_NAME", Text, 100},
               {"CONSTRAINT_TYPE", Text, 100},
               {"INDEX_CATALOG", Text, 100},
               {"INDEX_SCHEMA", Text, 100},
               {"INDEX_NAME", Text, 100}});
}

void TCRMetaData::CreateConstraintColumnsFields() {
    SetFields({{"TABLE_CATALOG", Text, 100},
               {"TABLE_SCHEMA", Text, 100},
               {"TABLE_NAME", Text, 100},
               {"CONSTRAINT_NAME", Text, 100},
               {"COLUMN_NAME", Text, 100},
               {"COLUMN_POSITION", Integer, 0}});
}

void TCRMetaData::CreateDatabasesFields() {
    SetFields({{"DATABASE_NAME", Text, 100}});
}

// Call after a layout method and before the first InitRecord; the buffer is allocated anew for
// each layout.
void TCRMetaData::OpenResult() {
    FData->Open();
    FDataHelper->AllocBuffer();
}

// Needs FRecordSet and its helper, which GetMetaData creates, so it works only from within a
// getter. The buffer is allocated after Open, when the fields of the query are in place.
void TCRMetaData::OpenRecordSet(const std::string& sql) {
    FRecordSet->SetSQL(sql);
    FRecordSet->Open();
    FRecordSetHelper->AllocBuffer();
}

void TCRMetaData::CloseRecordSet() {
    FRecordSet->Close();
}

// Pairs the two lists by position: sources {1, 3} with dests {2, 4} copy field 1 to 2 and field 3
// to 4. Only sources bounds the loop, so dests must be at least as long. The caller runs
// InitRecord before and AppendRecord after.
void TCRMetaData::CopyRecord(std::initializer_list<int> sources, std::initializer_list<int> dests) {
    auto dest = dests.begin();
    for (int source : sources) {
        FDataHelper->SetFieldValue(*dest++, FRecordSetHelper->GetFieldValue(source));
    }
}

}  // namespace halvik
