/*
 * Opens a query as a list of its keys and reads the other fields of a row only once that row is
 * touched. Open describes the query, runs a key statement and appends one record per key row;
 * Touch picks a range of neighbouring unread rows, FetchRange reads them with one data statement,
 * and MergeDataRows matches the result to the records by key value. FItems and FStatus run in
 * parallel and are indexed by row number, so Open must have returned true before rows are touched
 * or released. FCopies holds the plan for one source only, which is why PlanCopies runs again
 * before CopyValues reads from another reader.
 */
#include "dataaccess/access/CRSmartFetch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/CRParser.h"

namespace halvik {

namespace {

constexpr const char* FieldsDiffer = "Fields of received result set do not correspond to fields of source dataset";

// A reader that keeps every row it reads (the merge looks rows up in any order).
std::unique_ptr<TCRRecordSet> MakeReader(TCRConnection& connection) {
    std::unique_ptr<TCRRecordSet> reader = connection.CreateRecordSet();
    reader->SetProp(propUniDirectional, false);
    reader->SetProp(propFetchAll, true);
    return reader;
}

}  // namespace

TCRSmartFetch::TCRSmartFetch(TCRRecordSet& recordSet, TDASQLGenerator& generator, TCRConnection& connection)
    : FRecordSet(recordSet), FGenerator(generator), FConnection(connection) {}

// Returns false when the query cannot be read by keys: unsuitable parameters, no place for a
// condition, markers that do not add up, no updating table, or a statement the generator rejects.
// Other errors are thrown. A query without rows still returns true, with FItems empty.
bool TCRSmartFetch::Open(std::string_view sql) {
    FItems.clear();
    FStatus.clear();
    FHeld.clear();
    FReleaseBuf.reset();  // the fields may be others now
    FFetchedRows = 0;
    FKeyIndexes.clear();
    FPrefetchIndexes.clear();
    FKeyStatements = 0;
    FDataStatements = 0;
    // Taken while the command still has the caller's text and values, because each later SetSQL is
    // followed by BindMarkers, which writes these kept values back.
    if (!TakeQueryParams()) {
        return false;
    }
    const std::string describe = AddWhere(sql, "1=0", FGenerator.ParserClass(), true, "");
    if (describe == sql) {
        return false;  // no SELECT to put a condition into
    }
    // The fields come from the query itself, without its rows; the text is the query's again
    // (with its parameters' values) as soon as they are described.
    const auto restore = [&] {
        FRecordSet.SetSQL(sql);
        return BindMarkers(FRecordSet.GetCommand(), {}, {}, {}, {});
    };
    FRecordSet.SetSQL(describe);
    try {
        // With no generated markers passed, each marker has to belong to a query parameter, so
        // this fails as soon as the two counts differ.
        if (!BindMarkers(FRecordSet.GetCommand(), {}, {}, {}, {})) {
            restore();
            return false;
        }
        FRecordSet.Open();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    std::string keySQL;
    // Record set property 86: fields read together with the keys, so that reading them never
    // fetches a range. A name that is no field of the query is the caller's error.
    TVariant option86;
    FRecordSet.GetProp(propRSText86, option86);
    const std::string prefetchedNames = option86.IsEmptyOrNull() ? std::string() : option86.AsString();
    TFieldDescArray prefetched;
    try {
        prefetched = FRecordSet.ParseFieldNames(prefetchedNames, true);
    } catch (...) {
        // The record set is open from the describing step, so it is closed before the error
        // reaches the caller.
        FRecordSet.Close();
        throw;
    }
    try {
        FRecordSet.PrepareUpdateInfo();
        // Without an updating table keySQL stays empty, which leads to the same false return as a
        // rejected statement.
        if (FRecordSet.UpdatingTableIndex() >= 0) {
            keySQL = FGenerator.GenerateSmartFetchKeySQL(sql, prefetched);
        }
        if (!keySQL.empty()) {
            FGenerator.CheckSmartFetchSQL(sql, FInfo);
        }
    } catch (const ESmartFetchError&) {
        // CheckSmartFetchSQL may throw after the key statement has been generated; clearing the
        // text makes that case end in the false return below too.
        keySQL.clear();
    }
    if (keySQL.empty()) {
        FRecordSet.Close();
        return false;
    }
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    // Keys are kept as positions, not descriptors, because the data reader has descriptors of its
    // own. The same index then finds a key field in either record set.
    for (TCRFieldDesc* key : FInfo.KeyFieldDescs) {
        size_t index = 0;
        while (index < fields.Count() && fields[index] != key) {
            ++index;
        }
        HALVIK_ASSERT(index < fields.Count(), "TCRSmartFetch: a key field is not a field of the record set");
        FKeyIndexes.push_back(index);
    }
    // The key statement's columns: the keys, then the prefetched fields that are no key (as the
    // generator lists them).
    for (TCRFieldDesc* field : prefetched) {
        for (size_t index = 0; index < fields.Count(); ++index) {
            // Leaves out prefetched fields that are keys or are already listed. With key index 0
            // and prefetched fields at 2, 0 and 2, FPrefetchIndexes becomes just {2}.
            if (fields[index] == field && std::find(FKeyIndexes.begin(), FKeyIndexes.end(), index) == FKeyIndexes.end() &&
                std::find(FPrefetchIndexes.begin(), FPrefetchIndexes.end(), index) == FPrefetchIndexes.end()) {
                FPrefetchIndexes.push_back(index);
            }
        }
    }
    for (size_t index = 0; index < fields.Count(); ++index) {
        if (auto* field = dynamic_cast<TCRFieldDesc*>(fields[index])) {
            const bool withKeys = IsKeyRead(index);
            field->FSmartFetchKey = withKeys;
            // Key fields get this flag as well, but only when prefetched names were given. Without
            // such names, touching a key field reads the row's range like touching any other
            // field.
            field->FSmartFetchPrefetched = withKeys && !prefetchedNames.empty();
        }
    }

    std::unique_ptr<TCRRecordSet> keys = MakeReader(FConnection);
    keys->SetSQL(keySQL);
    // A marker of the query's select list is gone from the key statement: its rows cannot be
    // told to be the query's.
    if (!BindMarkers(keys->GetCommand(), {}, {}, {}, {})) {
        FRecordSet.Close();
        return false;
    }
    keys->Open();
    ++FKeyStatements;
    // The columns are paired by position below, so a different count would put values into the
    // wrong fields.
    if (keys->FieldDescs().Count() != FKeyIndexes.size() + FPrefetchIndexes.size()) {
        throw ESmartFetchError(FieldsDiffer);
    }
    FSourceFields.clear();
    FDestFields.clear();
    for (size_t k = 0; k < FKeyIndexes.size() + FPrefetchIndexes.size(); ++k) {
        FSourceFields.push_back(keys->FieldDescs()[k]);
        // With FKeyIndexes {0} and FPrefetchIndexes {3, 5}, columns 0, 1 and 2 of the key
        // statement go to fields 0, 3 and 5.
        FDestFields.push_back(fields[k < FKeyIndexes.size() ? FKeyIndexes[k] : FPrefetchIndexes[k - FKeyIndexes.size()]]);
    }
    PlanCopies(*keys, FSourceFields, FDestFields);
    TRecBuf keyRow = keys->AllocRecBuf();
    FRow = FRecordSet.AllocRecBuf();
    uint8_t* row = FRow.get();
    while (true) {
        keys->GetNextRecord(keyRow.get());
        if (keys->GetEOF()) {
            break;
        }
        FRecordSet.InitRecord(row);
        FRecordSet.CreateComplexFields(row, true);
        CopyValues(*keys, keyRow.get(), row);
        FRecordSet.AppendRecord(row);
        // The record just appended is the current one, so its place in FItems is the row number
        // that Touch and Release take.
        FItems.push_back(FRecordSet.CurrentItem());
    }
    keys->Close();
    FStatus.assign(FItems.size(), TFetchedStatus::fsNotFetched);
    return true;
}

// Rows already fetched return at once, and so do rows marked deleted, which are therefore not
// asked for again.
void TCRSmartFetch::Touch(size_t row) {
    if (Status(row) != TFetchedStatus::fsNotFetched) {
        return;
    }
    const size_t perRow = std::max<size_t>(FKeyIndexes.size(), 1);
    // Each row costs one parameter per key field. If MaxKeyParams were 1000, two key fields would
    // allow 500 rows, and a FetchRows of 800 would be cut to 500. The inner maximum of 1 keeps the
    // upper bound of clamp from falling below its lower one when a key has more fields than
    // MaxKeyParams.
    const size_t limit = std::clamp<size_t>(FetchRows, 1, std::max<size_t>(MaxKeyParams / perRow, 1));
    // The untouched rows from this one on, then those before it.
    std::vector<size_t> rows;
    // Both walks stop at the first row that is not unread, so the range has no gaps. With a limit
    // of 5 and ten unread rows, touching row 7 takes 7, 8 and 9, then 6 and 5.
    for (size_t r = row; r < FStatus.size() && rows.size() < limit && FStatus[r] == TFetchedStatus::fsNotFetched;
         ++r) {
        rows.push_back(r);
    }
    for (size_t r = row; r > 0 && rows.size() < limit && FStatus[r - 1] == TFetchedStatus::fsNotFetched; --r) {
        rows.push_back(r - 1);
    }
    // The backward walk added its rows in descending order. MergeDataRows gives data rows with
    // equal keys to the rows in the order listed, so the list has to follow the row order.
    std::sort(rows.begin(), rows.end());
    FetchRange(rows);
}

// Spares the statement when the field's value already came with the keys. A field that is no
// TCRFieldDesc carries no such flag and takes the normal way.
void TCRSmartFetch::Touch(size_t row, const TFieldDesc& field) {
    const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
    if (crField != nullptr && crField->FSmartFetchPrefetched) {
        return;
    }
    Touch(row);
}

bool TCRSmartFetch::IsKeyRead(size_t index) const {
    return std::find(FKeyIndexes.begin(), FKeyIndexes.end(), index) != FKeyIndexes.end() ||
           std::find(FPrefetchIndexes.begin(), FPrefetchIndexes.end(), index) != FPrefetchIndexes.end();
}

// Rows past the end are ignored, and deleted rows keep their status. A released row may still be
// listed in FHeld; ReleaseFetched checks the status again for that reason.
void TCRSmartFetch::Release(size_t first, size_t count) {
    for (size_t r = first; r < first + count && r < FStatus.size(); ++r) {
        if (FStatus[r] == TFetchedStatus::fsFetched) {
            ReleaseRow(r);
        }
    }
}

// Gives the bytes by which two key values are compared. The view points into recBuf or into
// scratch, so it holds only until either changes; two values compared with each other need
// separate scratch strings.
std::string_view TCRSmartFetch::KeyValue(TCRRecordSet& rs, const TFieldDesc& field, uint8_t* recBuf,
                                         std::string& scratch) {
    const auto text = [](const void* data, size_t bytes, size_t unit) {
        const auto* p = static_cast<const char*>(data);
        if (p == nullptr) {
            return std::string_view();
        }
        // Trailing blanks do not make another key (the server compares text without them).
        while (bytes >= unit && p[bytes - unit] == ' ' && (unit == 1 || p[bytes - 1] == 0)) {
            bytes -= unit;
        }
        return std::string_view(p, bytes);
    };
    switch (field.DataType()) {
        case TDataType::dtString:
            return text(TData::FieldData(field, recBuf), TData::ValueLength(field, recBuf), 1);
        case TDataType::dtExtString:
            return text(TData::FieldPointer(field, recBuf), TData::ValueLength(field, recBuf), 1);
        case TDataType::dtWideString:
            // The length counts characters here, so it is doubled to get bytes.
            return text(TData::FieldData(field, recBuf), 2 * size_t{TData::ValueLength(field, recBuf)}, 2);
        case TDataType::dtExtWideString:
            return text(TData::FieldPointer(field, recBuf), 2 * size_t{TData::ValueLength(field, recBuf)}, 2);
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
            // Binary keys are not trimmed: a trailing byte 20 is part of the value.
            return {reinterpret_cast<const char*>(TData::FieldData(field, recBuf)), TData::ValueLength(field, recBuf)};
        case TDataType::dtExtVarBytes: {
            const void* bytes = TData::FieldPointer(field, recBuf);
            if (bytes == nullptr) {
                return {};
            }
            return {static_cast<const char*>(bytes), TData::ValueLength(field, recBuf)};
        }
        default:
            break;
    }
    if (IsIntegerDataType(field.DataType()) || field.DataType() == TDataType::dtBoolean) {
        // FSize includes a two-byte length when the field has one, so a size of 6 with a length
        // leaves 4 bytes of value.
        return {reinterpret_cast<const char*>(TData::FieldData(field, recBuf)),
                static_cast<size_t>(field.FSize - (field.HasValueLen() ? 2 : 0))};
    }
    // Other kinds by their value: a date's text form drops its fraction of a second, so its
    // bits tell rows apart.
    rs.GetFieldAsVariant(field, recBuf, FValue);
    scratch = FValue.VarType() == TVarType::varDate ? std::to_string(std::bit_cast<uint64_t>(FValue.AsDouble()))
                                                    : FValue.AsString();
    return scratch;
}

// Has to agree with SameKey: both go through KeyValue and treat NULL apart, so equal keys get
// equal hashes. Otherwise the probe in MergeDataRows would miss a matching row. Different keys
// with one hash only cost an extra SameKey call.
size_t TCRSmartFetch::KeyHash(TCRRecordSet& rs, const TFieldDescs& fields, uint8_t* recBuf) {
    size_t hash = 0;
    for (size_t index : FKeyIndexes) {
        const TFieldDesc& field = *fields[index];
        const size_t part = rs.IsNullFlag(field, recBuf)
                                ? 0x9E3779B9u
                                : std::hash<std::string_view>()(KeyValue(rs, field, recBuf, FKeyScratchA));
        // Multiplying after each field makes the order count, so the keys (1, 2) and (2, 1)
        // normally get different hashes.
        hash = (hash ^ part) * 0x100000001B3ull + 0x7F4A7C15u;
    }
    return hash;
}

// Unlike an SQL comparison, NULL equals NULL here, and NULL differs from an empty text. Each side
// has its own scratch string, since the second KeyValue would otherwise overwrite the text the
// first view points to.
bool TCRSmartFetch::SameKey(TCRRecordSet& a, const TFieldDescs& aFields, uint8_t* aRow, TCRRecordSet& b,
                            const TFieldDescs& bFields, uint8_t* bRow) {
    for (size_t index : FKeyIndexes) {
        const TFieldDesc& aField = *aFields[index];
        const TFieldDesc& bField = *bFields[index];
        const bool aNull = a.IsNullFlag(aField, aRow);
        if (aNull != b.IsNullFlag(bField, bRow)) {
            return false;
        }
        if (!aNull && KeyValue(a, aField, aRow, FKeyScratchA) != KeyValue(b, bField, bRow, FKeyScratchB)) {
            return false;
        }
    }
    return true;
}

// Chooses the way of copying once per field, so that CopyValues need not decide it for each row.
// Both lists are paired by index. The plan keeps pointers to the source's descriptors and must not
// be used after that source is gone.
void TCRSmartFetch::PlanCopies(const TCRRecordSet& source, const std::vector<const TFieldDesc*>& sourceFields,
                               const std::vector<const TFieldDesc*>& destFields) {
    FCopies.clear();
    for (size_t i = 0; i < destFields.size(); ++i) {
        const TFieldDesc& from = *sourceFields[i];
        const TFieldDesc& to = *destFields[i];
        TCopyKind kind = TCopyKind::ckVariant;
        // Raw copying needs the same layout on both sides; any difference in type, size, length,
        // parent or rules leaves the field to the slower variant conversion.
        const bool sameShape = from.DataType() == to.DataType() && from.FSize == to.FSize &&
                               from.FLength == to.FLength && from.HasValueLen() == to.HasValueLen() &&
                               !from.HasParent() && !to.HasParent() && &source.Rules() == &FRecordSet.Rules();
        if (sameShape && !to.IsBlob() && !to.IsObject() && to.DataType() != TDataType::dtVariant) {
            if (to.DataType() == TDataType::dtExtString || to.DataType() == TDataType::dtExtWideString) {
                // The slot of such a field refers to text stored elsewhere. Copying the slot would
                // leave two records with one text, so the text goes through PutField.
                kind = TCopyKind::ckHeapText;
            } else if (!IsHeapDataType(to.DataType()) && !to.IsComplex()) {
                kind = TCopyKind::ckBytes;
            }
        }
        FCopies.push_back({&from, &to, kind});
    }
}

// The row must already be initialised or loaded, since only planned fields are written and the
// others keep what they had.
void TCRSmartFetch::CopyValues(TCRRecordSet& source, uint8_t* sourceRow, uint8_t* row) {
    for (const TFieldCopy& copy : FCopies) {
        const TFieldDesc& from = *copy.Source;
        const TFieldDesc& to = *copy.Dest;
        switch (copy.Kind) {
            case TCopyKind::ckBytes: {
                const bool isNull = source.IsNullFlag(from, sourceRow);
                if (!isNull) {
                    // The field's slot: its value length (when it has one) and its data.
                    std::memcpy(row + to.FOffset, sourceRow + from.FOffset, static_cast<size_t>(to.FSize));
                }
                // This path bypasses PutField, so it sets the null indicator and the changed mark
                // itself. For NULL the old data bytes stay in the slot and only the indicator
                // counts.
                row[FRecordSet.IndicatorOffset(to)] = isNull ? 1 : 0;
                FRecordSet.SetChanged(to, row, true);
                break;
            }
            case TCopyKind::ckHeapText: {
                if (source.IsNullFlag(from, sourceRow)) {
                    FRecordSet.PutField(to, row, nullptr, 0, false, true);
                    break;
                }
                // A text that is not NULL but has no pointer is an empty string and must not turn
                // into NULL. The two-byte zero ends both one-byte and two-byte text.
                static constexpr char16_t Empty[1] = {};
                const void* text = TData::FieldPointer(from, sourceRow);
                FRecordSet.PutField(to, row, text != nullptr ? text : Empty,
                                    text != nullptr ? TData::ValueLength(from, sourceRow) : 0, false, true);
                break;
            }
            case TCopyKind::ckVariant:
                source.GetFieldAsVariant(from, sourceRow, FValue);
                // A NULL text or image of the key row has no blob yet: the stored row takes one.
                if (to.IsBlob() && TData::FieldPointer(to, row) == nullptr) {
                    FRecordSet.CreateComplexField(row, to);
                }
                FRecordSet.PutFieldAsVariant(to, row, FValue.IsEmptyOrNull() ? TVariant::Null() : FValue);
                break;
        }
    }
}

void TCRSmartFetch::ReleaseFetched() {
    for (size_t r : FHeld) {
        // A row that was released and fetched again is listed twice in FHeld; the status test
        // keeps the second entry from releasing it, and lowering FFetchedRows, once more.
        if (FStatus[r] == TFetchedStatus::fsFetched) {
            ReleaseRow(r);
        }
    }
    FHeld.clear();
}

// Expects a fetched row, as it lowers FFetchedRows unconditionally. It also moves the record set's
// current position to that row and does not move it back.
void TCRSmartFetch::ReleaseRow(size_t row) {
    if (!FReleaseBuf) {
        FReleaseBuf = FRecordSet.AllocRecBuf();
    }
    uint8_t* scratch = FReleaseBuf.get();
    FRecordSet.GotoItem(FItems[row]);
    // The whole record is loaded first because UpdateRecord writes all of it back; the keys must
    // survive, or the row could not be read again.
    FRecordSet.GetRecord(scratch);
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    for (size_t f = 0; f < fields.Count(); ++f) {
        if (fields[f]->FFieldDescKind == TFieldDescKind::fdkData && !IsKeyRead(f)) {
            FRecordSet.PutFieldAsVariant(*fields[f], scratch, TVariant::Null());
        }
    }
    FRecordSet.UpdateRecord(scratch);
    FStatus[row] = TFetchedStatus::fsNotFetched;
    --FFetchedRows;
}

// Keeps a copy of the query's parameters for every statement built from it. Only single input
// values qualify: output, array and blob parameters make it return false, with the list emptied so
// that no partial set remains.
bool TCRSmartFetch::TakeQueryParams() {
    FQueryParams.clear();
    const TParamDescs& params = FRecordSet.GetCommand().Params();
    for (size_t i = 0; i < params.Count(); ++i) {
        const TParamDesc& param = *params.GetItem(i);
        const TParamDirection direction = param.GetParamType();
        if ((direction != TParamDirection::pdInput && direction != TParamDirection::pdUnknown) ||
            param.GetArraySize() > 1 || param.IsBlobDataType()) {
            FQueryParams.clear();
            return false;
        }
        TQueryParam kept;
        kept.DataType = param.GetDataType();
        kept.SubDataType = param.GetSubDataType();
        kept.Size = param.GetSize();
        kept.Precision = param.GetPrecision();
        kept.Scale = param.GetScale();
        kept.Value = param.GetNull() ? TVariant::Null() : param.GetValue();
        FQueryParams.push_back(std::move(kept));
    }
    return true;
}

// Walks the markers in text order and gives each one either the next generated value or the next
// query parameter. With markers at offsets 20, 40 and 55 and generated positions {40, 55}, the
// first takes FQueryParams[0] and the others take generated[0] and generated[1].
// generatedPositions must be ascending and parallel to generated.
bool TCRSmartFetch::BindMarkers(TCRCommand& command, const std::vector<int32_t>& generatedPositions,
                                const std::vector<const TDAParamInfo*>& generated, const TDAParamsInfo& params,
                                const std::vector<TVariant>& values) const {
    const TDAParamsInfo& markers = command.ParamsInfo();
    if (markers.size() != command.Params().Count() ||
        markers.size() != generatedPositions.size() + FQueryParams.size()) {
        return false;
    }
    size_t nextGenerated = 0;
    size_t nextQuery = 0;
    for (size_t i = 0; i < markers.size(); ++i) {
        TParamDesc* param = markers[i].ParamRef != nullptr ? markers[i].ParamRef : command.Params().GetItem(i);
        param->SetParamType(TParamDirection::pdInput);
        if (nextGenerated < generatedPositions.size() &&
            markers[i].StartPosition - 1 == generatedPositions[nextGenerated]) {
            const TDAParamInfo* marker = generated[nextGenerated++];
            param->SetDataType(ValueDataType(marker->Field->DataType()));
            // The marker's index within params selects its value, so the pointers in generated
            // must point into this very params vector, and values must run parallel to it.
            param->SetValue(values[static_cast<size_t>(marker - params.data())]);
            continue;
        }
        // The counts matched above, so running out here means that some generated position met no
        // marker.
        if (nextQuery == FQueryParams.size()) {
            return false;
        }
        const TQueryParam& kept = FQueryParams[nextQuery++];
        param->SetDataType(kept.DataType);
        param->SetSubDataType(kept.SubDataType);
        param->SetSize(kept.Size);
        param->SetPrecision(kept.Precision);
        param->SetScale(kept.Scale);
        if (kept.Value.IsEmptyOrNull()) {
            param->SetNull(true);
        } else {
            param->SetValue(kept.Value);
        }
    }
    return nextGenerated == generatedPositions.size() && nextQuery == FQueryParams.size();
}

// Runs a data statement and returns its open reader. The marker positions are worked out first,
// from the offsets the generator recorded for the text before its markers became plain.
std::unique_ptr<TCRRecordSet> TCRSmartFetch::OpenReader(std::string sql, const TDAParamsInfo& params,
                                                        const std::vector<TVariant>& values) {
    // Where the generated markers stand once each has become a plain "?" (the query's own
    // markers are plain already).
    std::vector<std::pair<int32_t, int32_t>> spans;
    spans.reserve(params.size());
    for (const TDAParamInfo& param : params) {
        spans.emplace_back(FGenerator.BuilderOffset(param.Builder) + param.StartPosition - 1,
                           param.EndPosition - param.StartPosition);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<int32_t> positions;
    positions.reserve(spans.size());
    int32_t shift = 0;
    for (const auto& [start, length] : spans) {
        // Each earlier marker of the given length shrank to one character. Markers of length 4 at
        // 30 and 50 end up at 30 and 47, the second moved left by 3.
        positions.push_back(start - shift);
        shift += length - 1;
    }
    const std::vector<const TDAParamInfo*> markers = FGenerator.PlainMarkers(sql, params);
    std::unique_ptr<TCRRecordSet> reader = MakeReader(FConnection);
    reader->SetSQL(sql);
    if (!BindMarkers(reader->GetCommand(), positions, markers, params, values)) {
        throw ESmartFetchError("The data statement's parameters do not match its markers");
    }
    reader->Open();
    return reader;
}

// Statuses change only in MergeDataRows, so if the statement cannot be built or opened, the rows
// stay unread and the next Touch tries them again.
void TCRSmartFetch::FetchRange(const std::vector<size_t>& rows) {
    if (rows.empty()) {
        return;
    }
    FKeyRows.clear();
    for (size_t r : rows) {
        FKeyRows.push_back(FRecordSet.ItemRow(FItems[r]));
    }
    TDAParamsInfo params;
    std::vector<TVariant> values;
    const std::string sql = FGenerator.GenerateSmartFetchDataSQL(params, values, FInfo, FKeyRows);
    std::unique_ptr<TCRRecordSet> reader = OpenReader(sql, params, values);
    ++FDataStatements;
    MergeDataRows(*reader, rows);
    reader->Close();
}

// Expects the data statement to return the record set's columns in the same order and types, and
// marks each listed row as fetched or deleted. Data rows that match no listed row are left unused.
void TCRSmartFetch::MergeDataRows(TCRRecordSet& dataRows, std::span<const size_t> rows) {
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    const TFieldDescs& received = dataRows.FieldDescs();
    if (received.Count() != fields.Count()) {
        throw ESmartFetchError(FieldsDiffer);
    }
    FSourceFields.clear();
    FDestFields.clear();
    for (size_t i = 0; i < fields.Count(); ++i) {
        if (received[i]->DataType() != fields[i]->DataType()) {
            throw ESmartFetchError(FieldsDiffer);
        }
        // Types are compared for every field, but only data fields are copied.
        if (fields[i]->FFieldDescKind == TFieldDescKind::fdkData) {
            FSourceFields.push_back(received[i]);
            FDestFields.push_back(fields[i]);
        }
    }
    PlanCopies(dataRows, FSourceFields, FDestFields);
    if (!FRow) {
        FRow = FRecordSet.AllocRecBuf();
    }

    // The data rows into an open-addressed table of at least twice their number of slots.
    // Linear probing keeps rows of one key in the order they came, so the first one not yet
    // taken is the one a row gets.
    FDataItems.clear();
    TRecBuf dataRow = dataRows.AllocRecBuf();
    dataRows.SetToBegin();
    while (true) {
        dataRows.GetNextRecord(dataRow.get());
        if (dataRows.GetEOF()) {
            break;
        }
        FDataItems.push_back(dataRows.CurrentItem());
    }
    // A power of two lets the mask replace a division: 25 data rows give 50, rounded up to 64
    // slots with mask 63, and no rows give 16. At least half the slots stay empty, which ends
    // every probe.
    const size_t capacity = std::bit_ceil(std::max<size_t>(2 * FDataItems.size(), 16));
    const size_t mask = capacity - 1;
    FSlots.assign(capacity, TDataSlot{0, nullptr, false});
    for (TItemHeader* item : FDataItems) {
        const size_t hash = KeyHash(dataRows, received, dataRows.ItemRow(item));
        size_t slot = hash & mask;
        while (FSlots[slot].Item != nullptr) {
            slot = (slot + 1) & mask;
        }
        FSlots[slot] = TDataSlot{hash, item, false};
    }

    uint8_t* row = FRow.get();
    for (size_t r : rows) {
        TItemHeader* item = FItems[r];
        uint8_t* keyRow = FRecordSet.ItemRow(item);
        const size_t hash = KeyHash(FRecordSet, fields, keyRow);
        TDataSlot* match = nullptr;
        // Starts at the same slot as the insertion and stops at the first empty one. Taken slots
        // are skipped but not emptied, since a gap would hide the entries behind them.
        for (size_t slot = hash & mask; FSlots[slot].Item != nullptr; slot = (slot + 1) & mask) {
            TDataSlot& candidate = FSlots[slot];
            if (!candidate.Taken && candidate.Hash == hash &&
                SameKey(dataRows, received, dataRows.ItemRow(candidate.Item), FRecordSet, fields, keyRow)) {
                match = &candidate;
                break;
            }
        }
        // No unused data row has this key. That also happens when duplicates run short: of two
        // rows with key 7 and one data row, the second is marked deleted. Its record keeps the
        // values it had.
        if (match == nullptr) {
            FStatus[r] = TFetchedStatus::fsDeleted;
            continue;
        }
        match->Taken = true;
        FRecordSet.GotoItem(item);
        // Loading the stored record first keeps the fields that the copy plan leaves out.
        FRecordSet.GetRecord(row);
        CopyValues(dataRows, dataRows.ItemRow(match->Item), row);
        FRecordSet.UpdateRecord(row);
        FStatus[r] = TFetchedStatus::fsFetched;
        ++FFetchedRows;
        if (ReleaseFetchedRows) {
            // Remembered only in this mode, so that ReleaseFetched can empty these rows again.
            FHeld.push_back(r);
        }
    }
}

}  // namespace halvik
