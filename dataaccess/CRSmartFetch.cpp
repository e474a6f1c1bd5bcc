/*
 * Opens a query by reading its keys first and fills in the other fields when a row is touched.
 * Open describes the query without rows, then appends one record per row of a separate key
 * statement. Touch gathers neighbouring unfetched rows, and FetchRange loads them with one data
 * statement, pairing received and stored rows by key text. FItems and FStatus run parallel, one
 * entry per row, and FKeyIndexes names the key fields for every later step. Releasing a row blanks
 * its non-key data, so it can be fetched again. Rows may be touched after Open has returned true.
 */
#include "dataaccess/CRSmartFetch.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

#include "base/Exceptions.h"
#include "dataaccess/CRConnection.h"
#include "dataaccess/CRParser.h"
#include "dataaccess/CRProps.h"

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

bool TCRSmartFetch::Open(std::string_view sql) {
    // The row lists are emptied before the first early return, so a declined query leaves none of
    // the previous query's rows behind.
    FItems.clear();
    FStatus.clear();
    FHeld.clear();
    FReleaseBuf.reset();  // the fields may be others now
    FFetchedRows = 0;
    FKeyIndexes.clear();
    FKeyStatements = 0;
    FDataStatements = 0;
    // The parameters are copied before the first SetSQL, because BindMarkers fills each new text
    // from these copies.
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
        // With no generated markers, each marker must pair with a kept parameter; a differing
        // count puts the query text back and declines.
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
    // A query without an updating table, an empty key statement and an ESmartFetchError all end as
    // an empty keySQL and share the exit below; other exceptions pass on to the caller.
    try {
        FRecordSet.PrepareUpdateInfo();
        if (FRecordSet.UpdatingTableIndex() >= 0) {
            keySQL = FGenerator.GenerateSmartFetchKeySQL(sql, {});
        }
        if (!keySQL.empty()) {
            FGenerator.CheckSmartFetchSQL(sql, FInfo);
        }
    } catch (const ESmartFetchError&) {
        keySQL.clear();
    }
    if (keySQL.empty()) {
        FRecordSet.Close();
        return false;
    }
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    // Key descriptors are matched by address and turned into field positions, in the key
    // statement's column order: keys that are the first and fourth fields give {0, 3}.
    for (TCRFieldDesc* key : FInfo.KeyFieldDescs) {
        size_t index = 0;
        while (index < fields.Count() && fields[index] != key) {
            ++index;
        }
        HALVIK_ASSERT(index < fields.Count(), "TCRSmartFetch: a key field is not a field of the record set");
        FKeyIndexes.push_back(index);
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
    // The copy loop reads key column k into field FKeyIndexes[k], so both counts have to agree.
    if (keys->FieldDescs().Count() != FKeyIndexes.size()) {
        throw ESmartFetchError(FieldsDiffer);
    }
    TRecBuf keyRow = keys->AllocRecBuf();
    TRecBuf row = FRecordSet.AllocRecBuf();
    TVariant value;
    while (true) {
        keys->GetNextRecord(keyRow.get());
        if (keys->GetEOF()) {
            break;
        }
        FRecordSet.InitRecord(row.get());
        FRecordSet.CreateComplexFields(row.get(), true);
        for (size_t k = 0; k < FKeyIndexes.size(); ++k) {
            keys->GetFieldAsVariant(*keys->FieldDescs()[k], keyRow.get(), value);
            FRecordSet.PutFieldAsVariant(*fields[FKeyIndexes[k]], row.get(),
                                         value.IsEmptyOrNull() ? TVariant::Null() : value);
        }
        FRecordSet.AppendRecord(row.get());
        // The item is taken right after its append, so FItems follows the key statement's row
        // order and GotoItem can return to any row later.
        FItems.push_back(FRecordSet.CurrentItem());
    }
    keys->Close();
    FStatus.assign(FItems.size(), TFetchedStatus::fsNotFetched);
    return true;
}

// A fetched or deleted row returns at once, so a row found missing is not asked for again until
// the next Open.
void TCRSmartFetch::Touch(size_t row) {
    if (Status(row) != TFetchedStatus::fsNotFetched) {
        return;
    }
    // Each row counts as one parameter per key field. With two key fields and a MaxKeyParams of
    // 100, for instance, a batch holds at most 50 rows, or FetchRows if that is smaller. The max
    // calls prevent a division by zero and keep the upper bound at 1 or more, as std::clamp
    // requires.
    const size_t perRow = std::max<size_t>(FKeyIndexes.size(), 1);
    const size_t limit = std::clamp<size_t>(FetchRows, 1, std::max<size_t>(MaxKeyParams / perRow, 1));
    // The untouched rows from this one on, then those before it.
    std::vector<size_t> rows;
    // Each direction stops at the first row that is not waiting. With limit 4, touched row 5 and
    // row 7 already fetched, this takes 5 and 6, the next loop adds 4 and 3, and sorting gives 3
    // to 6.
    for (size_t r = row; r < FStatus.size() && rows.size() < limit && FStatus[r] == TFetchedStatus::fsNotFetched;
         ++r) {
        rows.push_back(r);
    }
    // Looking at r - 1 while r > 0 keeps the unsigned index from wrapping at row 0.
    for (size_t r = row; r > 0 && rows.size() < limit && FStatus[r - 1] == TFetchedStatus::fsNotFetched; --r) {
        rows.push_back(r - 1);
    }
    std::sort(rows.begin(), rows.end());
    FetchRange(rows);
}

void TCRSmartFetch::Release(size_t first, size_t count) {
    for (size_t r = first; r < first + count && r < FStatus.size(); ++r) {
        if (FStatus[r] == TFetchedStatus::fsFetched) {
            ReleaseRow(r);
        }
    }
}

void TCRSmartFetch::ReleaseFetched() {
    // FHeld may still list a row that Release has emptied, or list it twice after a reload; the
    // status check keeps it from being released and counted down again.
    for (size_t r : FHeld) {
        if (FStatus[r] == TFetchedStatus::fsFetched) {
            ReleaseRow(r);
        }
    }
    FHeld.clear();
}

// Expects a fetched row, since it lowers FFetchedRows; both callers check this. The key fields
// keep their values because FetchRange builds the next data statement from them. The record set's
// current position moves to this row.
void TCRSmartFetch::ReleaseRow(size_t row) {
    if (!FReleaseBuf) {
        FReleaseBuf = FRecordSet.AllocRecBuf();
    }
    uint8_t* scratch = FReleaseBuf.get();
    FRecordSet.GotoItem(FItems[row]);
    FRecordSet.GetRecord(scratch);
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    for (size_t f = 0; f < fields.Count(); ++f) {
        if (fields[f]->FFieldDescKind == TFieldDescKind::fdkData &&
            std::find(FKeyIndexes.begin(), FKeyIndexes.end(), f) == FKeyIndexes.end()) {
            FRecordSet.PutFieldAsVariant(*fields[f], scratch, TVariant::Null());
        }
    }
    FRecordSet.UpdateRecord(scratch);
    FStatus[row] = TFetchedStatus::fsNotFetched;
    --FFetchedRows;
}

// Builds a text that is equal for equal keys. A NULL adds the byte 0, any other value is enclosed
// in bytes 1 and 2, so NULL differs from an empty string and neighbouring values stay apart: ("1",
// "23") and ("12", "3") give different texts.
std::string TCRSmartFetch::KeyText(TCRRecordSet& rs, const std::vector<size_t>& fieldIndexes, uint8_t* recBuf) {
    std::string text;
    TVariant value;
    for (size_t index : fieldIndexes) {
        rs.GetFieldAsVariant(*rs.FieldDescs()[index], recBuf, value);
        if (value.IsEmptyOrNull()) {
            text += '\0';
            continue;
        }
        text += '\1';
        // A date's text form drops its fraction of a second: its bits tell rows apart.
        text += value.VarType() == TVarType::varDate ? std::to_string(std::bit_cast<uint64_t>(value.AsDouble()))
                                                     : value.AsString();
        text += '\2';
    }
    return text;
}

// An output direction, an array of more than one element or a large object gives false with the
// list emptied. A query without parameters succeeds with an empty list.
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
        // A null is kept as a null variant, which BindMarkers turns back into SetNull.
        kept.Value = param.GetNull() ? TVariant::Null() : param.GetValue();
        FQueryParams.push_back(std::move(kept));
    }
    return true;
}

// Walks the markers in order and merges two sources: a marker at the next generated position takes
// that generated value, any other takes the next query parameter. Positions must ascend and match
// the order of generated. With positions {50}, markers starting at 31 and 51 take a query
// parameter and a generated value. On false the command may be partly bound.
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
        // A marker without a linked parameter uses the one at its own index, which the count check
        // above makes valid.
        TParamDesc* param = markers[i].ParamRef != nullptr ? markers[i].ParamRef : command.Params().GetItem(i);
        param->SetParamType(TParamDirection::pdInput);
        // StartPosition counts from one, the generated positions from zero.
        if (nextGenerated < generatedPositions.size() &&
            markers[i].StartPosition - 1 == generatedPositions[nextGenerated]) {
            const TDAParamInfo* marker = generated[nextGenerated++];
            param->SetDataType(ValueDataType(marker->Field->DataType()));
            // The marker's distance from the start of params is the index of its value, so
            // generated must point into this very vector and values must run parallel to it.
            param->SetValue(values[static_cast<size_t>(marker - params.data())]);
            continue;
        }
        // The totals matched above, so running out of query parameters here means a generated
        // position met no marker.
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

std::unique_ptr<TCRRecordSet> TCRSmartFetch::OpenReader(std::string sql, const TDAParamsInfo& params,
                                                        const std::vector<TVariant>& values) {
    // Where the generated markers stand once each has become a plain "?" (the query's own
    // markers are plain already).
    std::vector<std::pair<int32_t, int32_t>> spans;
    spans.reserve(params.size());
    for (const TDAParamInfo& param : params) {
        // StartPosition is relative to its builder's part of the statement; adding the builder's
        // offset gives a zero-based place in the whole text. EndPosition lies just past the
        // marker.
        spans.emplace_back(FGenerator.BuilderOffset(param.Builder) + param.StartPosition - 1,
                           param.EndPosition - param.StartPosition);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<int32_t> positions;
    positions.reserve(spans.size());
    int32_t shift = 0;
    // Each marker shrinks to one character, which moves all later ones left, hence the sort. Two
    // markers of length 4 at 40 and 50 end up at 40 and 47.
    for (const auto& [start, length] : spans) {
        positions.push_back(start - shift);
        shift += length - 1;
    }
    // The markers must come back in text order, because BindMarkers steps through them and
    // positions with one index.
    const std::vector<const TDAParamInfo*> markers = FGenerator.PlainMarkers(sql, params);
    std::unique_ptr<TCRRecordSet> reader = MakeReader(FConnection);
    reader->SetSQL(sql);
    if (!BindMarkers(reader->GetCommand(), positions, markers, params, values)) {
        throw ESmartFetchError("The data statement's parameters do not match its markers");
    }
    reader->Open();
    return reader;
}

// The data rows are found by their key text in a hash, so the merge costs the same per row
// however long the range; of duplicate keys the first data row not yet taken is used.
void TCRSmartFetch::FetchRange(const std::vector<size_t>& rows) {
    if (rows.empty()) {
        return;
    }
    std::vector<TRecBuf> keyRows;
    std::vector<uint8_t*> keyPointers;
    keyRows.reserve(rows.size());
    // Entry i of rows, keyRows and keyPointers belongs to the same row. The buffers first supply
    // the key values to the generator, then receive the fetched data and are written back.
    for (size_t r : rows) {
        FRecordSet.GotoItem(FItems[r]);
        keyRows.push_back(FRecordSet.AllocRecBuf());
        FRecordSet.GetRecord(keyRows.back().get());
        keyPointers.push_back(keyRows.back().get());
    }
    TDAParamsInfo params;
    std::vector<TVariant> values;
    const std::string sql = FGenerator.GenerateSmartFetchDataSQL(params, values, FInfo, keyPointers);
    std::unique_ptr<TCRRecordSet> reader = OpenReader(sql, params, values);
    ++FDataStatements;
    const TFieldDescs& fields = FRecordSet.FieldDescs();
    const TFieldDescs& received = reader->FieldDescs();
    // Fields are copied by position, so count and types must agree; a mismatch throws before any
    // stored row or status has changed.
    if (received.Count() != fields.Count()) {
        throw ESmartFetchError(FieldsDiffer);
    }
    for (size_t i = 0; i < fields.Count(); ++i) {
        if (received[i]->DataType() != fields[i]->DataType()) {
            throw ESmartFetchError(FieldsDiffer);
        }
    }
    std::unordered_map<std::string, std::vector<TItemHeader*>> found;
    TRecBuf dataRow = reader->AllocRecBuf();
    while (true) {
        reader->GetNextRecord(dataRow.get());
        if (reader->GetEOF()) {
            break;
        }
        found[KeyText(*reader, FKeyIndexes, dataRow.get())].push_back(reader->CurrentItem());
    }
    TVariant value;
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t r = rows[i];
        const auto match = found.find(KeyText(FRecordSet, FKeyIndexes, keyPointers[i]));
        // A key with no data row left marks the row deleted. If two stored rows share a key and
        // one data row arrives, the first takes it and the second becomes deleted.
        if (match == found.end() || match->second.empty()) {
            FStatus[r] = TFetchedStatus::fsDeleted;
            continue;
        }
        TItemHeader* source = match->second.front();
        match->second.erase(match->second.begin());
        reader->GotoItem(source);
        reader->GetRecord(dataRow.get());
        uint8_t* row = keyPointers[i];
        for (size_t f = 0; f < fields.Count(); ++f) {
            // Fields of other kinds keep what the stored record already held.
            if (fields[f]->FFieldDescKind != TFieldDescKind::fdkData) {
                continue;
            }
            reader->GetFieldAsVariant(*received[f], dataRow.get(), value);
            // A NULL text or image of the key row has no blob yet: the stored row takes one.
            if (fields[f]->IsBlob() && TData::FieldPointer(*fields[f], row) == nullptr) {
                FRecordSet.CreateComplexField(row, *fields[f]);
            }
            FRecordSet.PutFieldAsVariant(*fields[f], row, value.IsEmptyOrNull() ? TVariant::Null() : value);
        }
        // Collecting the keys left the record set on the last row of the batch, so each row is
        // visited again before its buffer is written.
        FRecordSet.GotoItem(FItems[r]);
        FRecordSet.UpdateRecord(row);
        FStatus[r] = TFetchedStatus::fsFetched;
        ++FFetchedRows;
        // Rows loaded while this is off are not listed, so ReleaseFetched passes over them and
        // Release has to free them.
        if (ReleaseFetchedRows) {
            FHeld.push_back(r);
        }
    }
    reader->Close();
}

}  // namespace halvik
