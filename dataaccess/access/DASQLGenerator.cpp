/*
 * Builds the SQL text for a record set's inserts, updates, deletes, refreshes and counts, and both
 * smart fetch statements. A statement is written into six string builders, which JoinBuilders
 * joins in a fixed order, so the parts may be filled in any order. Each parameter marker is
 * recorded by builder and position; BuilderOffset and PlainMarkers turn that into a place in the
 * joined text, valid only until the builders change. GenerateSQL picks the fields and BuildSQL the
 * statement kind. CheckSmartFetchSQL must fill the TSmartFetchInfo that GenerateSmartFetchDataSQL
 * reads.
 */
#include "dataaccess/access/DASQLGenerator.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/Blob.h"

namespace halvik {

namespace {

constexpr char LF = '\n';

// Keyword codes of the core lexer that decide whether a query can be read by key.
constexpr int32_t lxALL = 100;
constexpr int32_t lxDISTINCT = 110;
constexpr int32_t lxGROUP = 118;
constexpr int32_t lxHAVING = 119;
constexpr int32_t lxIntoWord = 123;
constexpr int32_t lxUNION = 152;

// Stands where the key condition goes while the text around it is cut; no query holds it.
constexpr std::string_view ConditionMark = "\x01";

// Compares without regard to case, byte by byte. The sizes are compared first because std::equal
// takes its length from a alone. The casts are needed because toupper is undefined for a negative
// char.
bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Matches whole names only: "count" is an aggregate, "COUNTER" is not. The caller must still check
// that a bracket follows, since a column may carry such a name.
bool IsAggregateName(std::string_view name) {
    for (std::string_view aggregate : {"COUNT", "COUNT_BIG", "SUM", "AVG", "MIN", "MAX", "STDEV", "STDDEV",
                                       "STDEVP", "STDDEV_POP", "STDDEV_SAMP", "VAR", "VARP", "VARIANCE",
                                       "VAR_POP", "VAR_SAMP", "LIST"}) {
        if (SameWord(name, aggregate)) {
            return true;
        }
    }
    return false;
}

// Walks the significant lexemes of a text (no blanks, no comments) with their bracket depth.
class TLexemWalk {
public:
    // Keeps a reference, so the parser must outlive the walk. The walk reads forward only, and its
    // bracket depth starts at 0 at the parser's current position.
    explicit TLexemWalk(TSQLParser& parser) : FParser(parser) {}
    // Returns the next lexeme's code, or lkEnd when the text is used up. For "(a)" Depth gives 0,
    // 1, 0: an opening bracket is counted after its own depth is noted, a closing one reports the
    // depth already lowered. A lexeme at depth 0 therefore belongs to the outermost query.
    int32_t Next() {
        while (true) {
            FCode = FParser.GetNext(FLexem);
            if (FCode == lkBlank || FCode == lkComment) {
                continue;
            }
            if (FCode == lxLeftBracket) {
                FDepthBefore = FDepth++;
            } else if (FCode == lxRightBracket) {
                FDepthBefore = FDepth--;
            } else {
                FDepthBefore = FDepth;
            }
            return FCode;
        }
    }
    // The depth the lexeme stands at (a bracket counts at the outer depth).
    int32_t Depth() const noexcept { return FCode == lxRightBracket ? FDepth : FDepthBefore; }
    const std::string& Lexem() const noexcept { return FLexem; }
    int32_t Code() const noexcept { return FCode; }
    // 0-based start and end of the lexeme.
    size_t Start() const { return static_cast<size_t>(FParser.PrevPos()); }
    size_t End() const { return static_cast<size_t>(FParser.CurrPos()); }

private:
    TSQLParser& FParser;
    std::string FLexem;
    int32_t FCode = lkBlank;
    int32_t FDepth = 0;
    int32_t FDepthBefore = 0;
};

}  // namespace

// Callers carry on after this call as if it never returns: BuildSQL would go on with a null table.
// It must therefore throw.
void TSQLGeneratorService::RaiseError(const std::string& message) {
    throw Exception(message);
}

TDASQLGenerator::TDASQLGenerator(std::unique_ptr<TSQLGeneratorService> service)
    : FService(std::move(service)) {
    // Later methods use FService without checking it, so a missing service has to be caught here.
    HALVIK_ASSERT(FService != nullptr, "TDASQLGenerator: no service");
    for (std::string* sb : {&FHeaderSB, &FFieldsSB, &FMiddleSB, &FValuesSB, &FConditionsSB, &FTailSB}) {
        sb->reserve(100);
    }
}

TDASQLGenerator::~TDASQLGenerator() = default;

// The command is taken from the record set and kept beside it, so both change together. With
// nullptr the generator still works for plain text: GetSQLInfo and ParserClass fall back to
// defaults and names are not quoted by option.
void TDASQLGenerator::SetRecordSet(TCRRecordSet* recordSet) {
    FRecordSet = recordSet;
    FCommand = recordSet != nullptr ? &recordSet->GetCommand() : nullptr;
}

// The copy gets its own service but works on the same record set. Builders and cached row buffers
// are not carried over, so a half-built statement stays with the original.
std::unique_ptr<TDASQLGenerator> TDASQLGenerator::Clone() const {
    auto copy = std::make_unique<TDASQLGenerator>(FService->Clone());
    copy->SetRecordSet(FRecordSet);
    return copy;
}

// Also forgets the cached row buffers, so the next statement asks the service for its rows again.
// Without that, a second statement could take its NULL checks from the row of the first.
void TDASQLGenerator::Clear() {
    for (std::string* sb : {&FHeaderSB, &FFieldsSB, &FMiddleSB, &FValuesSB, &FConditionsSB, &FTailSB}) {
        sb->clear();
    }
    FOldRecBuf = nullptr;
    FNewRecBuf = nullptr;
}

const TSQLInfo& TDASQLGenerator::GetSQLInfo() const {
    return FCommand != nullptr ? FCommand->GetSQLInfo() : DefaultSQLInfo();
}

TSQLParserClass TDASQLGenerator::ParserClass() const {
    return FCommand != nullptr ? FCommand->GetParserClass() : &MakeSQLParser;
}

bool TDASQLGenerator::GetQuoteNames() const {
    if (FCommand == nullptr) {
        return false;
    }
    TVariant value;
    // A command that does not know the property counts as one with quoting switched off.
    return FCommand->GetProp(propQuoteNames, value) && value.AsBoolean();
}

std::string TDASQLGenerator::SetOrderBy(std::string_view sql, std::string_view fields) const {
    return SetOrderByClause(sql, fields, ParserClass());
}

std::string TDASQLGenerator::QuoteName(std::string_view name) const {
    const TSQLInfo& info = GetSQLInfo();
    // The option quotes every name; without it only a name that cannot stand bare is quoted.
    if (!GetQuoteNames() && !info.QuotesNeeded(name)) {
        return std::string(name);
    }
    return info.Quote(name);
}

std::string TDASQLGenerator::TableNameText(const TCRTableInfo& table) const {
    // Names starting with '#' are temporary tables in SQL Server. They are written from their full
    // name, without putting catalog and schema in front.
    const bool temporary = !table.TableName().empty() && table.TableName().front() == '#';
    if ((table.Catalog().empty() && table.Schema().empty()) || temporary) {
        return GetSQLInfo().NormalizeName(table.GetTableNameFull(), GetQuoteNames(), false);
    }
    std::string text;
    if (!table.Catalog().empty()) {
        text += QuoteName(table.Catalog());
        text += '.';
    }
    if (!table.Schema().empty()) {
        text += QuoteName(table.Schema());
    }
    // The dot is written even when the schema is empty: catalog "db" and table "t" give "db..t",
    // which keeps "db" in the catalog's place. With only a schema "s" the result is "s.t".
    text += '.';
    text += QuoteName(table.TableName());
    return text;
}

std::string TDASQLGenerator::QualifiedFieldName(TCRFieldDesc& field, bool withTable) const {
    const TSQLInfo& info = GetSQLInfo();
    std::string name = field.ActualNameQuoted(info, GetQuoteNames());
    // With exactly one table a bare column name is unambiguous. Otherwise the table goes in front,
    // unless the field belongs to none, as with a computed column.
    if (withTable && FRecordSet != nullptr && FRecordSet->TablesInfo().GetCount() != 1) {
        if (const std::string table = GetFieldTableName(field); !table.empty()) {
            name = table + "." + name;
        }
    }
    return name;
}

std::string TDASQLGenerator::GetFieldTableName(const TCRFieldDesc& field) const {
    if (field.FTableInfo == nullptr) {
        return {};
    }
    const TCRTableInfo& table = *field.FTableInfo;
    // Once a query gives a table an alias, its columns can be reached only through that alias, so
    // the alias wins over the table name.
    const std::string& name = table.TableAlias().empty() ? table.TableName() : table.TableAlias();
    return GetSQLInfo().NormalizeName(name, GetQuoteNames(), false);
}

bool TDASQLGenerator::RefreshByStatement() const {
    if (FRecordSet == nullptr) {
        return false;
    }
    TVariant value;
    // Either property is enough. The result decides whether a refresh runs through the record
    // set's own statement or reads the updating table directly, and with that how its condition
    // names the fields.
    return (FRecordSet->GetProp(propRSOption81, value) && value.AsBoolean()) ||
           (FRecordSet->GetProp(propRSOption30, value) && value.AsBoolean());
}

uint8_t* TDASQLGenerator::OldRecBuf() {
    // The service is asked once per statement and the pointer is kept until Clear. A null answer
    // is not remembered, so the next call asks again.
    if (FOldRecBuf == nullptr) {
        FOldRecBuf = FService->GetOldRecBuf();
    }
    return FOldRecBuf;
}

uint8_t* TDASQLGenerator::NewRecBuf() {
    if (FNewRecBuf == nullptr) {
        FNewRecBuf = FService->GetNewRecBuf();
    }
    return FNewRecBuf;
}

bool TDASQLGenerator::FieldIsNullInBuf(TCRFieldDesc& field, uint8_t* recBuf) {
    HALVIK_ASSERT(recBuf != nullptr, "TDASQLGenerator: the service gave no record buffer");
    return FRecordSet->GetNull(field, recBuf);
}

bool TDASQLGenerator::FieldIsNull(TCRFieldDesc& field, bool old) {
    return FieldIsNullInBuf(field, old ? OldRecBuf() : NewRecBuf());
}

bool TDASQLGenerator::FieldValueChangedInBuf(TCRFieldDesc& field, uint8_t* oldRecBuf, uint8_t* newRecBuf) {
    HALVIK_ASSERT(oldRecBuf != nullptr && newRecBuf != nullptr, "TDASQLGenerator: the service gave no record buffer");
    // Blobs are not compared by content: one counts as changed when its new value can be rolled
    // back or the service says so. The blob pointer may be null, in which case only the service
    // decides.
    if (field.IsBlob()) {
        const auto* blob = static_cast<const TBlob*>(TData::FieldPointer(field, newRecBuf));
        return (blob != nullptr && blob->CanRollback()) || FService->IsBlobChanged(field);
    }
    const bool oldNull = FRecordSet->GetNull(field, oldRecBuf);
    const bool newNull = FRecordSet->GetNull(field, newRecBuf);
    // NULL is settled before any data is read: two NULLs are equal, and NULL against a value is a
    // change.
    if (oldNull || newNull) {
        return oldNull != newNull;
    }
    // Only fields that store a value length have one to read; the others pass 0.
    const int32_t length = field.HasValueLen() ? TData::ValueLength(field, oldRecBuf) : 0;
    return FRecordSet->CompareFieldValue(TData::FieldData(field, oldRecBuf), length, field.DataType(), field,
                                         newRecBuf, coOrdinalCompare) != 0;
}

bool TDASQLGenerator::FieldValueChanged(TCRFieldDesc& field) {
    return FieldValueChangedInBuf(field, OldRecBuf(), NewRecBuf());
}

// Reads the record set's changed mark for the field. Unlike FieldValueChanged it does not look at
// the old row, so a field set to the value it already had can still count as changed.
bool TDASQLGenerator::FieldChanged(TCRFieldDesc& field) {
    uint8_t* buffer = NewRecBuf();
    HALVIK_ASSERT(buffer != nullptr, "TDASQLGenerator: the service gave no record buffer");
    return FRecordSet->GetChanged(field, buffer);
}

std::string TDASQLGenerator::JoinBuilders() const {
    std::string sql;
    sql.reserve(FHeaderSB.size() + FFieldsSB.size() + FMiddleSB.size() + FValuesSB.size() +
                FConditionsSB.size() + FTailSB.size());
    // BuilderOffset adds up sizes in this same order. A change to the order here must be made
    // there too, or markers will be looked for in the wrong place.
    for (const std::string* sb : {&FHeaderSB, &FFieldsSB, &FMiddleSB, &FValuesSB, &FConditionsSB, &FTailSB}) {
        sql += *sb;
    }
    return sql;
}

// Replaces every recorded marker in sql with "?" and returns the parameters in the order they
// stand in the text, ready for binding by position. The sql passed in must be the text just joined
// from the current builders, because the offsets are worked out from their present sizes.
std::vector<const TDAParamInfo*> TDASQLGenerator::PlainMarkers(std::string& sql, const TDAParamsInfo& params) const {
    std::vector<std::pair<int32_t, const TDAParamInfo*>> markers;
    for (const TDAParamInfo& param : params) {
        // StartPosition counts from 1 within its builder. With 20 characters in front of the
        // builder and a start of 5, the marker begins at offset 24 of the text.
        markers.emplace_back(BuilderOffset(param.Builder) + param.StartPosition - 1, &param);
    }
    std::sort(markers.begin(), markers.end());
    // Goes from the last marker to the first: a named marker and "?" differ in length, so
    // replacing an early one would shift all offsets after it.
    for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        sql.replace(static_cast<size_t>(it->first),
                    static_cast<size_t>(it->second->EndPosition - it->second->StartPosition), "?");
    }
    std::vector<const TDAParamInfo*> ordered;
    ordered.reserve(markers.size());
    for (const auto& marker : markers) {
        ordered.push_back(marker.second);
    }
    return ordered;
}

int32_t TDASQLGenerator::BuilderOffset(const void* builder) const {
    // Adds up the builders that stand before the given one. Only the fields, values, conditions
    // and tail builders are accepted; any other pointer fails the assertion. Ask only when the
    // statement is complete, since a builder that grows later moves everything behind it.
    size_t offset = FHeaderSB.size() + FFieldsSB.size();
    if (builder == &FFieldsSB) {
        return static_cast<int32_t>(FHeaderSB.size());
    }
    offset += FMiddleSB.size();
    if (builder == &FValuesSB) {
        return static_cast<int32_t>(offset);
    }
    offset += FValuesSB.size();
    if (builder == &FConditionsSB) {
        return static_cast<int32_t>(offset);
    }
    offset += FConditionsSB.size();
    HALVIK_ASSERT(builder == &FTailSB, "BuilderOffset: the builder holds no parameter markers");
    return static_cast<int32_t>(offset);
}

std::string TDASQLGenerator::GenerateSQL(TDAParamsInfo& paramsInfo, TStatementType statementType,
                                         bool modifiedFieldsOnly, int32_t index) {
    HALVIK_ASSERT(FRecordSet != nullptr, "GenerateSQL: no record set");
    // Comes before the updating table is asked for. A negative table index means there is no table
    // to write to, and the caller gets an empty text rather than an exception.
    FRecordSet->PrepareUpdateInfo();
    if (FRecordSet->UpdatingTableIndex() < 0) {
        return {};
    }
    // Only a refresh through the record set's own statement can show more than one table, so only
    // then are the key and data fields of all tables taken. Every other statement concerns the
    // updating table alone.
    const bool forAllTables = statementType == TStatementType::_stRefresh && RefreshByStatement() &&
                              FRecordSet->TablesInfo().GetCount() != 1;
    const TFieldDescArray keyFields = FRecordSet->GetKeyFieldDescs(forAllTables);
    const TFieldDescArray dataFields = FRecordSet->GetDataFieldDescs(forAllTables);
    return BuildSQL(paramsInfo, statementType, keyFields, dataFields, modifiedFieldsOnly, index);
}

std::string TDASQLGenerator::BuildSQL(TDAParamsInfo& paramsInfo, TStatementType statementType,
                                      const TFieldDescArray& keyFields, const TFieldDescArray& dataFields,
                                      bool modifiedFieldsOnly, int32_t index) {
    // Fails before Clear, so after an exception here the builders and paramsInfo still hold the
    // previous statement.
    TCRTableInfo* table = FRecordSet->GetUpdatingTableInfo();
    if (table == nullptr || table->TableName().empty()) {
        FService->RaiseError("TableInfo name must be provided");
    }
    Clear();
    // The entries added from here on point to this generator's builders and to the record set's
    // fields. They are meaningful only until the next statement is built.
    paramsInfo.clear();
    FTableInfo = table;
    switch (statementType) {
        case TStatementType::_stInsert:
            GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
            break;
        case TStatementType::_stUpdate:
            GenerateUpdateSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
            break;
        case TStatementType::_stDelete:
            GenerateDeleteSQL(paramsInfo, keyFields, dataFields, index);
            break;
        case TStatementType::_stRefresh:
            GenerateRefreshSQL(paramsInfo, keyFields, dataFields);
            break;
        case TStatementType::_stRefreshQuick:
            GenerateRefreshQuickSQL(paramsInfo, keyFields, dataFields);
            break;
        case TStatementType::_stRefreshCheckDeleted:
            GenerateSelectSQL(keyFields);
            break;
        case TStatementType::_stLock:
            GenerateLockSQL(paramsInfo, keyFields, dataFields, index);
            break;
        case TStatementType::_stRecCount:
            GenerateRecCountSQL(true);
            break;
        default:
            FService->RaiseError("Bad statement type");
    }
    // The result is empty when a generator wrote nothing, as for an update with no changed field.
    // Callers must expect an empty text.
    return JoinBuilders();
}

// Steps: the field's name (blanks become '_' where a named parameter cannot be quoted), the
// prefixes ("Old_" for an old value, "P_<index>_" for a row of an array), the field number in
// place of a name that is too long or could only be written quoted, then the marker.
void TDASQLGenerator::AddParam(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field,
                               TStatementType statementType, TParamDirection paramType, int32_t index,
                               bool old, bool addAlways) {
    const TSQLInfo& info = GetSQLInfo();
    const bool quotedAllowed = info.ParamQuoteAllowed();
    std::string name = field.FName;
    if (!quotedAllowed && !UseUnnamedParams()) {
        std::replace(name.begin(), name.end(), ' ', '_');
    }
    std::string prefix = old ? "Old_" : "";
    // When the service reports the name as taken, the refresh parameter gets index 1: "Id" becomes
    // "P_1_Id" and the two names stay apart.
    if (statementType == TStatementType::_stRefresh && FService->ParamNameUsed(name)) {
        index = 1;
    }
    // A negative index means no row prefix. An old value of field "Name" in row 2 is called
    // "P_2_Old_Name", and the same value with index -1 is "Old_Name".
    if (index >= 0) {
        prefix = "P_" + std::to_string(index) + "_" + prefix;
    }
    bool quotable = true;
    // An empty name would leave a bare prefix character in the text.
    if (name.empty() || static_cast<int64_t>(prefix.size() + name.size()) > GetMaxParamNameLength() ||
        (!quotedAllowed && info.QuotesNeeded(name))) {
        // The length test counts the prefix too. For field number 7 and prefix "P_12_" the name
        // becomes "P_12_7", which stays distinct per row and per field.
        name = std::to_string(field.FFieldNo);
        quotable = false;
    }
    name = prefix + name;
    // The prefix goes inside the quotes, as the whole name is one identifier. A name replaced by
    // the field number no longer needs quotes for the field's sake, so only the general option
    // still quotes it.
    if (quotedAllowed && (GetQuoteNames() || (quotable && info.QuotesNeeded(field.FName)))) {
        name = info.Quote(name);
    }
    const size_t start = sb.size();
    // With unnamed markers the text holds just the marker; the name is still recorded in
    // paramsInfo.
    if (UseUnnamedParams()) {
        sb += GetParamMarker();
    } else {
        sb += GetParamNamePrefix();
        sb += name;
    }
    // Without addAlways, a second use of the same field and name shares the first entry. The
    // marker is already in the text by then, but its position is not recorded. An entry only ever
    // widens to input/output here, never back.
    if (!addAlways) {
        for (TDAParamInfo& existing : paramsInfo) {
            if (existing.Field == &field && existing.ParamName == name) {
                if (paramType == TParamDirection::pdInputOutput) {
                    existing.ParamType = TParamDirection::pdInputOutput;
                }
                return;
            }
        }
    }
    TDAParamInfo param;
    param.Field = &field;
    param.Old = old ? 1 : 0;
    param.ParamName = std::move(name);
    param.ParamType = paramType;
    param.Builder = &sb;
    // Positions count from 1 and the end is one past the marker. A "?" appended to a builder of 4
    // characters gets start 5 and end 6.
    param.StartPosition = static_cast<int32_t>(start) + 1;
    param.EndPosition = static_cast<int32_t>(sb.size()) + 1;
    paramsInfo.push_back(std::move(param));
}

void TDASQLGenerator::AddFieldToInsertSQL(TDAParamsInfo& paramsInfo, TCRFieldDesc& field, int32_t index) {
    if (!FFieldsSB.empty()) {
        FFieldsSB += ", ";
    }
    if (!FValuesSB.empty()) {
        FValuesSB += ", ";
    }
    FFieldsSB += field.ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
    // The column and its marker are added in the same step, which keeps the column list and the
    // VALUES list in step.
    AddParam(paramsInfo, FValuesSB, field, TStatementType::_stInsert, TParamDirection::pdInput, index, false,
             true);
}

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray&,
                                        const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                        int32_t index) {
    const TCRFieldDesc* identity = FRecordSet->IdentityField();
    for (TCRFieldDesc* field : dataFields) {
        if (field->FIgnored || field->FRowVersion) {
            continue;
        }
        // The identity field is written only when it holds a value or was set, so the server can
        // otherwise assign it. With modifiedFieldsOnly the same test serves all fields: one that
        // is NULL and was never touched is left out and takes the column's default.
        if ((!modifiedFieldsOnly && field != identity) || !FieldIsNull(*field, false) ||
            FieldChanged(*field)) {
            AddFieldToInsertSQL(paramsInfo, *field, index);
        }
    }
    // The frame can be written after the fields because markers are recorded relative to
    // FValuesSB, and their place in the text is worked out later.
    FHeaderSB += "INSERT INTO ";
    FHeaderSB += TableNameText(*FTableInfo);
    FHeaderSB += LF;
    FHeaderSB += "  (";
    FMiddleSB += ')';
    FMiddleSB += LF;
    FMiddleSB += "VALUES";
    FMiddleSB += LF;
    FMiddleSB += "  (";
    FTailSB += ')';
}

void TDASQLGenerator::AddFieldToUpdateSQL(TDAParamsInfo& paramsInfo, TCRFieldDesc& field, int32_t index) {
    if (!FFieldsSB.empty()) {
        FFieldsSB += ", ";
    }
    FFieldsSB += field.ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
    FFieldsSB += " = ";
    AddParam(paramsInfo, FFieldsSB, field, TStatementType::_stUpdate, TParamDirection::pdInput, index, false,
             true);
}

// The state bit, not a comparison of values, chooses the fields with modifiedFieldsOnly: a field
// the caller put no value into is left alone on the server, whatever the new buffer holds.
void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                        const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                        int32_t index) {
    const TCRFieldDesc* identity = FRecordSet->IdentityField();
    for (TCRFieldDesc* field : dataFields) {
        if (field->FIgnored || field->FRowVersion || field == identity) {
            continue;
        }
        if (!modifiedFieldsOnly || FieldChanged(*field)) {
            AddFieldToUpdateSQL(paramsInfo, *field, index);
        }
    }
    // With nothing to set, all builders are still empty and so is the resulting text; no UPDATE is
    // generated.
    if (FFieldsSB.empty()) {
        return;
    }
    FHeaderSB += "UPDATE ";
    FHeaderSB += TableNameText(*FTableInfo);
    FHeaderSB += "\nSET\n  ";
    FMiddleSB += "\nWHERE\n  ";
    // Conditions use the old values, so the row is found by the key it has on the server even when
    // the update changes that key.
    GenerateConditions(paramsInfo, FConditionsSB, TStatementType::_stUpdate, keyFields, dataFields, index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                        const TFieldDescArray& dataFields, int32_t index) {
    FHeaderSB += "DELETE FROM ";
    FHeaderSB += TableNameText(*FTableInfo);
    FHeaderSB += "\nWHERE\n  ";
    GenerateConditions(paramsInfo, FConditionsSB, TStatementType::_stDelete, keyFields, dataFields, index);
}

std::string TDASQLGenerator::GetRefreshAlias(int32_t index) { return "_" + std::to_string(index); }

// Reads back the number written by GetRefreshAlias: "_12" gives 12, and anything that is not '_'
// followed by digits gives -1. At most nine digits are accepted, so the largest value, 999999999,
// fits into int32_t.
int32_t TDASQLGenerator::DecodeParamIndex(std::string_view alias) {
    if (alias.size() < 2 || alias.size() > 10 || alias[0] != '_') {
        return -1;
    }
    int32_t value = 0;
    for (char ch : alias.substr(1)) {
        if (ch < '0' || ch > '9') {
            return -1;
        }
        value = value * 10 + (ch - '0');
    }
    return value;
}

void TDASQLGenerator::AddFieldToRefreshSQL(TCRFieldDesc& field) {
    if (!FFieldsSB.empty()) {
        FFieldsSB += ", ";
    }
    FFieldsSB += field.ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
    FFieldsSB += " AS ";
    // The alias carries the field number less one, so field number 1 is selected as "_0". The
    // result columns can thus be matched to fields whatever their real names are.
    FFieldsSB += GetRefreshAlias(static_cast<int32_t>(field.FFieldNo) - 1);
}

void TDASQLGenerator::GenerateRefreshSelectPart(const TFieldDescArray& keyFields,
                                                const TFieldDescArray& dataFields) {
    // With no data fields the key fields are selected instead, since a select list may not be
    // empty.
    for (TCRFieldDesc* field : dataFields.empty() ? keyFields : dataFields) {
        AddFieldToRefreshSQL(*field);
    }
}

void TDASQLGenerator::GenerateRefreshFromPart() {
    const TSQLInfo& info = GetSQLInfo();
    FMiddleSB += TableNameText(*FTableInfo);
    if (!FTableInfo->TableAlias().empty()) {
        FMiddleSB += ' ';
        FMiddleSB += info.NormalizeName(FTableInfo->TableAlias(), GetQuoteNames(), false);
    }
}

// Puts the text before the mark into the header and the text after it into the tail, so that the
// condition builder stands exactly where the mark was. The fields, middle and values builders must
// be empty, because JoinBuilders would write them between the header and the condition.
void TDASQLGenerator::WrapConditions(const std::string& text) {
    const size_t mark = text.find(ConditionMark);
    HALVIK_ASSERT(mark != std::string::npos, "TDASQLGenerator: the condition was not placed");
    FHeaderSB = text.substr(0, mark);
    FTailSB = text.substr(mark + ConditionMark.size());
}

// Through the record set's statement, the refresh reads the row as the statement shows it
// (every table of a join, computed columns): the key condition replaces the statement's WHERE.
// The condition keeps its own builder (the mark stands for it while the text is put together),
// so its parameter positions stay valid.
void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields) {
    GenerateConditions(paramsInfo, FConditionsSB, TStatementType::_stRefresh, keyFields, dataFields, -1);
    if (!RefreshByStatement()) {
        FHeaderSB += "SELECT ";
        // This way of reading takes just the updating table, and each column is selected under its
        // numbered alias.
        GenerateRefreshSelectPart(keyFields, dataFields);
        FMiddleSB += " FROM ";
        GenerateRefreshFromPart();
        FMiddleSB += "\nWHERE\n  ";
        return;
    }
    if (FConditionsSB.empty()) {
        FHeaderSB = FService->GetSQL();
        return;
    }
    const std::string sql = FService->GetBaseSQL();
    const std::string condition = "\n  " + std::string(ConditionMark);
    // Key fields alone identify the row, so the statement's own WHERE can go. Without them the
    // condition may compare plain data values, which other rows can share, so it is added to the
    // existing WHERE instead.
    WrapConditions(keyFields.empty() ? AddWhere(sql, condition, ParserClass(), false, "")
                                     : SetWhere(sql, condition, ParserClass(), false, ""));
}

void TDASQLGenerator::GenerateRefreshQuickSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                              const TFieldDescArray& dataFields) {
    GenerateConditions(paramsInfo, FConditionsSB, TStatementType::_stRefreshQuick, keyFields, dataFields, -1);
    // The condition is added to the current statement text. A row that no longer meets the
    // statement's own WHERE therefore does not come back.
    WrapConditions(AddWhere(FService->GetSQL(), ConditionMark, ParserClass(), false, ""));
}

void TDASQLGenerator::GenerateSelectSQL(const TFieldDescArray& keyFields) {
    if (keyFields.empty()) {
        FService->RaiseError("Key fields not found");
    }
    for (TCRFieldDesc* field : keyFields) {
        // The select list and the ORDER BY list grow together, so one test serves for both
        // separators. Only the select list gets an alias. Keys a and b give "SELECT a, b FROM t
        // ORDER BY a, b".
        if (!FFieldsSB.empty()) {
            FFieldsSB += ", ";
            FTailSB += ", ";
        }
        const std::string name = QualifiedFieldName(*field, true);
        FFieldsSB += name;
        FTailSB += name;
        if (!SameWord(field->FActualName, field->FName)) {
            FFieldsSB += " AS ";
            FFieldsSB += QuoteName(field->FName);
        }
    }
    const std::string sql = FService->GetSQL();
    FHeaderSB = "SELECT ";
    FMiddleSB = " FROM ";
    FMiddleSB += GetFromClause(sql, ParserClass(), false, "");
    // The query's own condition is kept, so only keys of rows it still returns are listed.
    if (const std::string where = GetWhereClause(sql, ParserClass(), false, ""); !where.empty()) {
        FMiddleSB += " WHERE ";
        FMiddleSB += where;
    }
    FMiddleSB += " ORDER BY ";
}

std::string TDASQLGenerator::GenerateTableSQL(std::string_view table, std::string_view orderFields) const {
    std::string sql = "SELECT * FROM ";
    sql += GetSQLInfo().NormalizeName(table, GetQuoteNames(), false);
    sql += LF;
    // Blanks are trimmed first so that an order of blanks alone adds no empty ORDER BY clause. The
    // order fields themselves go into the text as given, without quoting.
    while (!orderFields.empty() && std::isspace(static_cast<unsigned char>(orderFields.front()))) {
        orderFields.remove_prefix(1);
    }
    while (!orderFields.empty() && std::isspace(static_cast<unsigned char>(orderFields.back()))) {
        orderFields.remove_suffix(1);
    }
    if (!orderFields.empty()) {
        sql += "ORDER BY ";
        sql += orderFields;
        sql += LF;
    }
    return sql;
}

std::string TDASQLGenerator::GenerateSelectValues(std::string_view text) {
    return "SELECT " + std::string(text);
}

std::string TDASQLGenerator::GenerateEmptyTableSQL(std::string_view table) const {
    return "DELETE FROM " + GetSQLInfo().NormalizeName(table, GetQuoteNames(), false);
}

std::string TDASQLGenerator::GenerateEmptySelectSQL() const {
    HALVIK_ASSERT(FRecordSet != nullptr, "GenerateEmptySelectSQL: no record set");
    // The condition holds for no row, so the statement describes the query's columns without
    // bringing data.
    return AddWhere(FRecordSet->GetCommand().UserSQL(), "1=0", ParserClass(), false, "");
}

// Writes nothing here, so BuildSQL returns an empty text for a lock statement.
void TDASQLGenerator::GenerateLockSQL(TDAParamsInfo&, const TFieldDescArray&, const TFieldDescArray&,
                                      int32_t) {}

void TDASQLGenerator::AddFieldToCondition(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field,
                                          TStatementType statementType, int32_t index) {
    if (!sb.empty()) {
        sb += " AND ";
    }
    // Only a full refresh looks for the row by its new values; update, delete and quick refresh
    // use the old ones.
    const bool old = statementType != TStatementType::_stRefresh;
    // A condition that goes into the record set's own statement names its fields with their
    // tables: in a join, a bare column name may be another table's too.
    const bool inStatement = (!old && RefreshByStatement()) || statementType == TStatementType::_stRefreshQuick;
    sb += QualifiedFieldName(field, inStatement);
    // "= NULL" is never true in SQL, so a NULL value needs IS NULL. No parameter is added for it,
    // and the number of parameters can be smaller than the number of condition fields.
    if (FieldIsNull(field, old)) {
        sb += " IS NULL";
        return;
    }
    sb += " = ";
    AddParam(paramsInfo, sb, field, statementType, TParamDirection::pdInput, index, old, true);
}

void TDASQLGenerator::GenerateConditions(TDAParamsInfo& paramsInfo, std::string& sb,
                                         TStatementType statementType, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields, int32_t index) {
    // Chooses the fields that identify the row: the key fields if given, else the identity field,
    // else every comparable data field. FConditionFields and FConditionsOnKey keep the choice for
    // later use.
    const size_t before = sb.size();
    FConditionsOnKey = true;
    FConditionFields.clear();
    if (!keyFields.empty()) {
        FConditionFields = keyFields;
    } else if (TCRFieldDesc* identity = FRecordSet->IdentityField(); identity != nullptr) {
        FConditionFields.push_back(identity);
    } else {
        // The condition now rests on data values, so it may match more than one row.
        FConditionsOnKey = false;
        for (TCRFieldDesc* field : dataFields) {
            // Blobs are not suited to an equality test, and row versions are left out as well.
            if (!field->IsBlob() && !field->FRowVersion) {
                FConditionFields.push_back(field);
            }
        }
    }
    for (TCRFieldDesc* field : FConditionFields) {
        AddFieldToCondition(paramsInfo, sb, *field, statementType, index);
    }
    // Nothing was added, so the statement would have no condition. An update or delete must not go
    // on like that, as it would touch the whole table.
    if (sb.size() == before) {
        FService->RaiseError("Key fields not found");
    }
}

std::string TDASQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
    const std::string sql = useBaseSQL ? FService->GetBaseSQL() : FService->GetSQL();
    if (sql.empty()) {
        FService->RaiseError("No SQL statement provided");
    }
    // The query becomes a derived table, so its rows are counted as it returns them, with DISTINCT
    // and grouping applied.
    FHeaderSB = "SELECT COUNT(*) FROM (" + sql + ")";
    return FHeaderSB;
}

// The select list is cut out by lexemes, so that names and strings holding keywords do not
// confuse it; a query whose rows are not one per table row (DISTINCT, GROUP BY, HAVING, UNION,
// an aggregate) would read other keys than the query's rows, and gets no key statement.
std::string TDASQLGenerator::GenerateSmartFetchKeySQL(std::string_view sql, const TFieldDescArray& prefetched) {
    // Keeps the query's text and exchanges only its select list: with key id, "SELECT name FROM t
    // WHERE a = 1 ORDER BY name" becomes "SELECT id FROM t WHERE a = 1 ORDER BY name". An empty
    // result means the query cannot be read by key, while missing key fields raise
    // ESmartFetchError. Parameter markers inside the dropped select list disappear with it.
    HALVIK_ASSERT(FRecordSet != nullptr, "GenerateSmartFetchKeySQL: no record set");
    Clear();
    auto parser = ParserClass()(sql);
    parser->SkipBlanks = false;
    parser->SkipComments = true;
    TLexemWalk walk(*parser);
    int32_t code = lkEnd;
    // Looks for the SELECT outside all brackets. In "WITH c AS (SELECT a FROM t) SELECT a FROM c"
    // the first SELECT stands at depth 1 and is passed over.
    while ((code = walk.Next()) != lkEnd) {
        if (walk.Depth() == 0 && code == lxSELECT) {
            break;
        }
    }
    if (code != lxSELECT) {
        return {};
    }
    // ALL and TOP n stay in front of the key list.
    size_t listStart = walk.End();
    code = walk.Next();
    if (code == lxDISTINCT) {
        return {};
    }
    if (code == lxALL) {
        listStart = walk.End();
        code = walk.Next();
    }
    // TOP limits the rows, so the key statement needs it too. For "SELECT TOP 10 name FROM t" the
    // list starts after "10", and for "TOP (n)" after the closing bracket.
    if (code != lkEnd && SameWord(walk.Lexem(), "TOP")) {
        code = walk.Next();
        if (code == lxLeftBracket) {
            // A closing bracket reports the outer depth, so inner brackets end at depth 1 or more
            // and only the one matching TOP's own bracket stops the loop.
            while ((code = walk.Next()) != lkEnd && !(code == lxRightBracket && walk.Depth() == 0)) {
            }
        }
        if (code == lkEnd) {
            return {};
        }
        listStart = walk.End();
        code = walk.Next();
    }
    size_t fromStart = std::string::npos;
    bool afterName = false;     // the previous lexeme names an aggregate of this query
    int32_t subquery = -1;      // the depth of the subquery the walk is in; -1: none
    for (; code != lkEnd; code = walk.Next()) {
        // An aggregate call folds many rows into one, so there is no key per result row. Only the
        // name and the bracket are looked at, so a windowed call such as SUM(x) OVER (...) is
        // refused as well.
        if (code == lxLeftBracket && afterName) {
            return {};
        }
        afterName = false;
        // The closing bracket of a subquery reports the depth outside it, which is what ends the
        // subquery here.
        if (subquery >= 0 && walk.Depth() < subquery) {
            subquery = -1;
        }
        // Only the outermost subquery is remembered; those nested in it end before it does.
        if (code == lxSELECT && walk.Depth() > 0 && subquery < 0) {
            subquery = walk.Depth();
        }
        // The FROM of a subquery in the select list stands deeper than 0 and is not mistaken for
        // the query's own.
        if (walk.Depth() == 0 && code == lxFROM) {
            fromStart = walk.Start();
            break;
        }
        if (walk.Depth() == 0 && (code == lxIntoWord || code == lxDISTINCT)) {
            return {};
        }
        // An aggregate inside a subquery, as in (SELECT MAX(x) FROM u), yields one value per outer
        // row and does no harm. A string literal that spells an aggregate's name is not a call.
        afterName = subquery < 0 && code != lkString && IsAggregateName(walk.Lexem());
    }
    if (fromStart == std::string::npos) {
        return {};
    }
    // A second table in FROM (a comma or a JOIN) may repeat the updating table's rows: its key
    // no longer names one row of the result.
    bool inFrom = true;
    bool inOrderBy = false;
    bool afterDot = false;
    std::vector<std::string> orderNames;  // unqualified names in ORDER BY
    while ((code = walk.Next()) != lkEnd) {
        // Whatever stands in brackets, such as a subquery with its own GROUP BY or the commas of a
        // function call, does not change the shape of the outer query.
        if (walk.Depth() != 0) {
            continue;
        }
        if (code == lxGROUP || code == lxHAVING || code == lxUNION || SameWord(walk.Lexem(), "EXCEPT") ||
            SameWord(walk.Lexem(), "INTERSECT") || SameWord(walk.Lexem(), "COMPUTE")) {
            return {};
        }
        // From here on commas separate ORDER BY items, not tables, and must not be taken for a
        // join.
        if (code == lxWHERE || code == lxORDER) {
            inFrom = false;
        }
        if (inFrom && (code == lxComma || SameWord(walk.Lexem(), "JOIN"))) {
            return {};
        }
        if (code == lxORDER) {
            inOrderBy = true;
        } else if (inOrderBy && code == lkNumber) {
            // "ORDER BY 2" means the second column of the select list, which is another column in
            // the key statement. Any bare number after ORDER BY is refused, including the one in
            // "OFFSET 10 ROWS".
            return {};
        } else if (inOrderBy && walk.Lexem() == ".") {
            if (!afterDot && !orderNames.empty()) {
                orderNames.pop_back();  // a qualifier: t.k names the table's column
            }
            afterDot = true;
            continue;
        } else if (inOrderBy && code == lkIdent && !afterDot) {
            orderNames.push_back(walk.Lexem());
        }
        afterDot = false;
    }
    // The key fields come first in the list, and the prefetched ones follow; a prefetched field
    // that is itself a key is not selected twice.
    TFieldDescArray fields = FRecordSet->GetKeyFieldDescs(false);
    if (fields.empty()) {
        throw ESmartFetchError("Key fields not found");
    }
    const size_t keyCount = fields.size();
    for (TCRFieldDesc* field : prefetched) {
        if (std::find(fields.begin(), fields.begin() + static_cast<ptrdiff_t>(keyCount), field) ==
            fields.begin() + static_cast<ptrdiff_t>(keyCount)) {
            fields.push_back(field);
        }
    }
    // ORDER BY a label the select list defines (an alias, an expression's name) orders the key
    // statement as the query only when the key statement defines that label too.
    for (const std::string& name : orderNames) {
        const std::string plain = GetSQLInfo().NormalizeName(name, false, true);
        for (const auto& item : FRecordSet->FieldDescs()) {
            auto* field = dynamic_cast<TCRFieldDesc*>(item.get());
            if (field == nullptr || !SameWord(field->FName, plain)) {
                continue;
            }
            // A field without a table is computed, and one whose column name differs from its
            // field name was renamed. For "SELECT id, a + b AS total FROM t ORDER BY total" the
            // key statement would select id alone, and "total" would mean nothing to the server.
            const bool alias = field->FTableInfo == nullptr || !SameWord(field->FActualName, field->FName);
            if (alias && std::find(fields.begin(), fields.end(), field) == fields.end()) {
                return {};
            }
        }
    }
    for (TCRFieldDesc* field : fields) {
        if (!FFieldsSB.empty()) {
            FFieldsSB += ", ";
        }
        // Each column is selected under the name the record set knows it by, with an alias only
        // where the two names differ.
        FFieldsSB += QualifiedFieldName(*field, true);
        if (!SameWord(field->FActualName, field->FName)) {
            FFieldsSB += " AS ";
            FFieldsSB += QuoteName(field->FName);
        }
    }
    // listStart is one past the last word kept, so the blank after it is added by hand. The same
    // goes for the blank in front of FROM.
    FHeaderSB.assign(sql.substr(0, listStart));
    FHeaderSB += ' ';
    FMiddleSB = ' ';
    FMiddleSB.append(sql.substr(fromStart));
    return JoinBuilders();
}

// Splits the query at the place where the key condition belongs and stores both halves in info.
// This needs doing once per query; each data statement then only puts a new condition between the
// halves.
void TDASQLGenerator::CheckSmartFetchSQL(std::string_view sql, TSmartFetchInfo& info) {
    HALVIK_ASSERT(FRecordSet != nullptr, "CheckSmartFetchSQL: no record set");
    info.KeyFieldDescs = FRecordSet->GetKeyFieldDescs(false);
    if (info.KeyFieldDescs.empty()) {
        throw ESmartFetchError("Key fields not found");
    }
    // The mark stands in for the condition, so the text can be cut before any key is known. A
    // start of -1 means that the text offers no place for a WHERE.
    const TWherePosition where = FindWherePosition(sql, ConditionMark, ParserClass(), true, "");
    if (where.StartPos == -1) {
        throw ESmartFetchError("Only SELECT statement is allowed");
    }
    std::string text(sql);
    // The end is inserted first, because inserting at the start would shift the end position.
    text.insert(static_cast<size_t>(where.EndPos), where.Condition);
    // A range that is not empty is the query's own condition. It is put in brackets because AND
    // binds tighter than OR: "x = 1 OR y = 2 AND key" would return every row with x = 1.
    if (where.EndPos >= where.StartPos) {
        text.insert(static_cast<size_t>(where.StartPos - 1), "(");
    }
    const size_t mark = text.find(ConditionMark);
    HALVIK_ASSERT(mark != std::string::npos, "CheckSmartFetchSQL: the condition was not placed");
    info.SQLHead = text.substr(0, mark);
    info.SQLTail = text.substr(mark + ConditionMark.size());
}

void TDASQLGenerator::AddKeyParam(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field, int32_t index,
                                  uint8_t* keyRow, std::vector<TVariant>& keyValues) {
    // Each call adds exactly one entry to paramsInfo and one to keyValues, so the value at
    // position n belongs to the parameter at position n. The key value is read from keyRow, which
    // must be a record buffer of this record set.
    AddParam(paramsInfo, sb, field, TStatementType::_stCustom, TParamDirection::pdInput, index, false, true);
    TVariant value;
    FRecordSet->GetFieldAsVariant(field, keyRow, value);
    keyValues.push_back(std::move(value));
}

std::string TDASQLGenerator::GenerateSmartFetchDataSQL(TDAParamsInfo& paramsInfo, std::vector<TVariant>& keyValues,
                                                       const TSmartFetchInfo& info,
                                                       std::span<uint8_t* const> keyRows) {
    HALVIK_ASSERT(FRecordSet != nullptr, "GenerateSmartFetchDataSQL: no record set");
    // Needs info as CheckSmartFetchSQL filled it for the same query, and at least one key row. For
    // the single key id and two rows the condition is "((id = ?) OR (id = ?))"; for keys a and b
    // each row adds "((a = ?) AND (b = ?))".
    Clear();
    paramsInfo.clear();
    keyValues.clear();
    if (keyRows.empty()) {
        throw ESmartFetchError("There is no data to fetch");
    }
    if (info.KeyFieldDescs.empty()) {
        throw ESmartFetchError("Key fields not found");
    }
    const bool several = info.KeyFieldDescs.size() > 1;
    // The outer brackets keep the OR list together when the query's own condition is joined to it
    // by AND.
    FConditionsSB += '(';
    for (size_t i = 0; i < keyRows.size(); ++i) {
        if (i > 0) {
            FConditionsSB += " OR ";
        }
        if (several) {
            FConditionsSB += '(';
        }
        for (size_t k = 0; k < info.KeyFieldDescs.size(); ++k) {
            TCRFieldDesc& field = *info.KeyFieldDescs[k];
            if (k > 0) {
                FConditionsSB += " AND ";
            }
            FConditionsSB += '(';
            FConditionsSB += QualifiedFieldName(field, true);
            // A NULL key part brings neither a parameter nor a value, so the count of keyValues
            // cannot be worked out as rows times key fields.
            if (FRecordSet->GetNull(field, keyRows[i])) {
                FConditionsSB += " IS NULL";
            } else {
                FConditionsSB += " = ";
                // The row's place in keyRows serves as the index, so named parameters stay
                // distinct per row: "P_0_id", "P_1_id".
                AddKeyParam(paramsInfo, FConditionsSB, field, static_cast<int32_t>(i), keyRows[i], keyValues);
            }
            FConditionsSB += ')';
        }
        if (several) {
            FConditionsSB += ')';
        }
    }
    FConditionsSB += ')';
    // Head and tail may be set after the condition, since marker positions are relative to
    // FConditionsSB. Offsets into the whole text come out right only from here on.
    FHeaderSB = info.SQLHead;
    FTailSB = info.SQLTail;
    return JoinBuilders();
}

}  // namespace halvik
