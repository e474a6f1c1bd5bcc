#pragma once

// Smart fetch: the rows of a keyset-driven cursor read in two steps. Opening reads only the
// key columns of every row of the query (the key statement), which gives the cursor its rows,
// their number and their order; the other columns of a row are read when the row is first
// touched, together with those of up to FetchRows untouched rows around it, by one statement
// whose WHERE clause lists their keys (the data statement). A row the data statement no longer
// returns (deleted, or its key changed, since the key read) is marked deleted and keeps its
// place: its number never shows another row's values. Released rows are read again on their
// next touch (a refresh). A dynamic cursor releases the rows it read whenever its rowset moves
// on (ReleaseFetchedRows), so the store holds every key row and about one range of full rows,
// and a row another connection changed shows its new values at the next range.
//
// The record set holds one item per key row, in key order; the fetched state of each row is
// kept beside the store, one byte per row. Rows are owned by the record set's store and
// handed out by copy, so no row is freed while a caller holds it.
//
// Ownership: the record set, its generator and the connection belong to the caller and must
// outlive this object; the readers of the key and data statements are made on the connection
// for each statement and freed when read. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/access/CRParamDesc.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/access/DASQLGenerator.h"

namespace halvik {

class TCRConnection;

enum class TFetchedStatus : uint8_t {
    fsNotFetched = 0,  // only the key fields hold the row's values
    fsFetched = 1,     // every field holds the row's values
    fsDeleted = 2,     // the server no longer returns the row
};

class TCRSmartFetch {
public:
    // The most key values one data statement sends as parameters.
    static constexpr size_t MaxKeyParams = 1000;

    TCRSmartFetch(TCRRecordSet& recordSet, TDASQLGenerator& generator, TCRConnection& connection);
    TCRSmartFetch(const TCRSmartFetch&) = delete;
    TCRSmartFetch& operator=(const TCRSmartFetch&) = delete;

    // Opens the (closed, unprepared) record set over sql for smart fetch (the fields named by
    // the record set's property 86 are read with the keys; a name that is no field raises
    // "Field %s not found" and leaves the record set closed): its fields are
    // described by the query with a condition that holds for no row, then every key row is read
    // into the store. False when the query cannot be read by key (no base table, no key or
    // identity column, DISTINCT, grouping and the like): the record set is then closed again.
    // Either way the record set's statement text is sql afterwards. Errors of the server go on.
    // The query's own parameters are the values its command holds at the call (input values
    // only, one value each; otherwise false): they are kept and sent with the key statement and
    // with every data statement, as the query's markers stand in each.
    bool Open(std::string_view sql);

    size_t RowCount() const noexcept { return FItems.size(); }
    // The store item of row (0-based).
    TItemHeader* Item(size_t row) const { return FItems[row]; }
    // A row appended to the store after the open counts as fetched.
    TFetchedStatus Status(size_t row) const noexcept {
        return row < FStatus.size() ? FStatus[row] : TFetchedStatus::fsFetched;
    }
    // Reads the row's data (with that of the untouched rows around it) unless it has it.
    void Touch(size_t row);
    // The same before field is read: nothing for a field the key statement brought (record
    // set property 86 names the fields read with the keys; with it empty, a key field also
    // fetches the row's range).
    void Touch(size_t row, const TFieldDesc& field);
    // The fetched rows of [first, first + count) are read again on their next touch; their
    // values other than the key's are freed.
    void Release(size_t first, size_t count);
    // Merges the rows of an open data statement (dataRows, fields as the record set's) into the
    // store rows given (ascending, not fetched): each takes the values of the first data row of
    // its key not yet taken, or is marked deleted when none is left. Data rows are found by a
    // hash of their key, so the cost per row does not grow with the range; values are copied
    // in their stored form, and nothing is allocated per row beyond the values the store keeps.
    void MergeDataRows(TCRRecordSet& dataRows, std::span<const size_t> rows);
    // With ReleaseFetchedRows, the rows read since the last call are released (a dynamic cursor
    // calls it when its rowset moves on). Without, rows keep their values until Release.
    bool ReleaseFetchedRows = false;
    void ReleaseFetched();
    // Rows whose every field the store holds now (rows added after the open not counted).
    size_t FetchedRows() const noexcept { return FFetchedRows; }

    // Rows per data statement (at least 1).
    size_t FetchRows = 25;
    // Statements run since the open (the key statement, the data statements).
    size_t KeyStatements() const noexcept { return FKeyStatements; }
    size_t DataStatements() const noexcept { return FDataStatements; }

private:
    // How one value goes from a row of a reader into a row of the store.
    enum class TCopyKind : uint8_t {
        ckBytes,     // in the record: data, value length and indicator copied as they are
        ckHeapText,  // text in the string heap: put into the store's own heap
        ckVariant,   // anything else (blobs, heap bytes, fields that differ): through a variant
    };
    struct TFieldCopy {
        const TFieldDesc* Source;
        const TFieldDesc* Dest;
        TCopyKind Kind;
    };
    // A data row in the open-addressed table of MergeDataRows (Item nullptr: a free slot).
    struct TDataSlot {
        size_t Hash;
        TItemHeader* Item;
        bool Taken;
    };

    void FetchRange(const std::vector<size_t>& rows);
    // The copy plan of each pair of fields (the destination fields of the record set).
    void PlanCopies(const TCRRecordSet& source, const std::vector<const TFieldDesc*>& sourceFields,
                    const std::vector<const TFieldDesc*>& destFields);
    // Copies the planned values of sourceRow (a record of source) into row (a record buffer
    // of the record set).
    void CopyValues(TCRRecordSet& source, uint8_t* sourceRow, uint8_t* row);
    // The key of a record of rs (fields: rs's descriptors in the record set's order).
    size_t KeyHash(TCRRecordSet& rs, const TFieldDescs& fields, uint8_t* recBuf);
    bool SameKey(TCRRecordSet& a, const TFieldDescs& aFields, uint8_t* aRow, TCRRecordSet& b,
                 const TFieldDescs& bFields, uint8_t* bRow);
    // One key value in a form equal for equal values: the stored bytes of text (without
    // trailing blanks), binaries and integers; the variant's text for other kinds.
    std::string_view KeyValue(TCRRecordSet& rs, const TFieldDesc& field, uint8_t* recBuf, std::string& scratch);
    // One parameter of the query, as its command held it at the open.
    struct TQueryParam {
        TDataType DataType = TDataType::dtUnknown;
        uint16_t SubDataType = 0;
        int32_t Size = 0;
        int32_t Precision = 0;
        int32_t Scale = 0;
        TVariant Value;
    };
    // Keeps the values of the record set's command's parameters; false when one cannot travel
    // with the key and data statements (not an input, an array, a large object).
    bool TakeQueryParams();
    // Binds the markers of command's text: those at the generated positions (0-based, ascending,
    // in the text's coordinates) from the generated parameters in order, every other one from
    // the query's parameters in order. False when the query's markers do not all stand there.
    bool BindMarkers(TCRCommand& command, const std::vector<int32_t>& generatedPositions,
                     const std::vector<const TDAParamInfo*>& generated, const TDAParamsInfo& params,
                     const std::vector<TVariant>& values) const;

    // Row's status becomes fsNotFetched and its stored values other than the key's NULL.
    void ReleaseRow(size_t row);
    // A reader of a generated statement on the connection, its markers bound to values.
    std::unique_ptr<TCRRecordSet> OpenReader(std::string sql, const TDAParamsInfo& params,
                                             const std::vector<TVariant>& values);

    TCRRecordSet& FRecordSet;
    TDASQLGenerator& FGenerator;
    TCRConnection& FConnection;
    TSmartFetchInfo FInfo;
    // A field at this position in the record set's fields comes with the key statement.
    bool IsKeyRead(size_t index) const;

    std::vector<size_t> FKeyIndexes;       // the key fields' positions in the record set's fields
    std::vector<size_t> FPrefetchIndexes;  // those of the prefetched fields that are no key
    std::vector<TItemHeader*> FItems;
    std::vector<TFetchedStatus> FStatus;
    // Kept between ranges, so that a merge allocates nothing per row.
    std::vector<TFieldCopy> FCopies;
    std::vector<TDataSlot> FSlots;
    std::vector<TItemHeader*> FDataItems;
    std::vector<uint8_t*> FKeyRows;
    std::vector<const TFieldDesc*> FSourceFields;
    std::vector<const TFieldDesc*> FDestFields;
    TRecBuf FRow;
    TVariant FValue;
    std::string FKeyScratchA;
    std::string FKeyScratchB;
    std::vector<TQueryParam> FQueryParams;
    std::vector<size_t> FHeld;  // with ReleaseFetchedRows: the rows read since ReleaseFetched
    size_t FFetchedRows = 0;
    TRecBuf FReleaseBuf;  // the record buffer ReleaseRow works in, made at its first use
    size_t FKeyStatements = 0;
    size_t FDataStatements = 0;
};

}  // namespace halvik
