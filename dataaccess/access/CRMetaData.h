#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/MemData.h"

namespace halvik {

class TCRConnection;
class TCRRecordSet;

// One record buffer over a data (not owned): the rows of a metadata answer are built in it and
// appended, and the rows of a catalog query are read into it. Field numbers are 1-based.
class TDataHelper {
public:
    explicit TDataHelper(TData& data) : FData(data) {}
    TDataHelper(const TDataHelper&) = delete;
    TDataHelper& operator=(const TDataHelper&) = delete;

    // Frees any previous buffer and allocates one of the data's current record size.
    void AllocBuffer();
    // An empty record, with its complex values created when the data has complex fields.
    void InitRecord();
    void AppendRecord();
    // Reads the next record into the buffer; false at the end of the data.
    bool NextRecord();
    TVariant GetFieldValue(int fieldNo);
    void SetFieldValue(int fieldNo, const TVariant& value);

private:
    const TFieldDesc& Field(int fieldNo) const;

    TData& FData;
    TRecBuf FRecordBuffer;
};

// The restrictions of a metadata question: "NAME=value" texts.
using TMetaRestrictions = std::vector<std::string>;

// Answers catalog questions (a metadata kind and its restrictions) as an in-memory record set
// of a fixed layout per kind. This class lists the kinds and their restrictions; a server's
// class runs its catalog queries on its own record set and copies the rows over.
class TCRMetaData {
public:
    TCRMetaData();
    virtual ~TCRMetaData();
    TCRMetaData(const TCRMetaData&) = delete;
    TCRMetaData& operator=(const TCRMetaData&) = delete;

    // The answer, positioned before its first row (the catalog record set itself for a kind
    // the server answers directly). Throws Exception "Unsupported metadata kind" for a kind
    // neither this class nor the server's answers.
    TData& GetMetaData(TCRConnection& connection, std::string_view kind, const TMetaRestrictions& restrictions);

    // The kinds in the order the kinds list reports them.
    static std::vector<std::string> GetMetaDataKindsList();
    // The restriction names of a kind (any case); empty for an unknown kind.
    static std::vector<std::string> GetRestrictionsList(std::string_view kind);
    // Splits text at commas into trimmed, upper-cased, sorted and distinct entries; one empty
    // entry when nothing is left.
    static std::vector<std::string> ParseTypes(std::string_view text);
    // The trimmed value of the restriction name (case-insensitive); empty when absent.
    static std::string RestrictionValue(const TMetaRestrictions& restrictions, std::string_view name);

    TMemData& Data() noexcept { return *FData; }

protected:
    virtual std::unique_ptr<TCRRecordSet> CreateRecordSet(TCRConnection& connection);
    virtual TData& InternalGetMetaData(const std::string& kind, const TMetaRestrictions& restrictions);

    virtual TData& GetMetaDataKinds();
    virtual TData& GetRestrictions(const TMetaRestrictions& restrictions);
    virtual TData& GetTables(const TMetaRestrictions& restrictions);
    virtual TData& GetColumns(const TMetaRestrictions& restrictions);
    virtual TData& GetProcedures(const TMetaRestrictions& restrictions);
    virtual TData& GetProcedureParameters(const TMetaRestrictions& restrictions);
    virtual TData& GetIndexes(const TMetaRestrictions& restrictions);
    virtual TData& GetIndexColumns(const TMetaRestrictions& restrictions);
    virtual TData& GetConstraints(const TMetaRestrictions& restrictions);
    virtual TData& GetConstraintColumns(const TMetaRestrictions& restrictions);
    virtual TData& GetDatabases(const TMetaRestrictions& restrictions);

    // Column sets: each clears the result's fields, adds its columns and initialises them.
    void CreateMetaDataKindsFields();
    void CreateRestrictionsFields();
    void CreateTablesFields();
    void CreateColumnsFields();
    void CreateProceduresFields();
    void CreateProcedureParametersFields();
    void CreateIndexesFields();
    void CreateIndexColumnsFields();
    void CreateConstraintsFields();
    void CreateConstraintColumnsFields();
    void CreateDatabasesFields();

    struct TColumn {
        const char* Name;
        TDataType Type;
        uint16_t Length;
    };
    // Replaces the result's fields by columns (an own layout of a server's class).
    void SetFields(std::initializer_list<TColumn> columns);
    // Opens the result over the current fields and allocates the result buffer.
    void OpenResult();
    // Runs sql on the catalog record set and opens it; allocates its buffer.
    void OpenRecordSet(const std::string& sql);
    void CloseRecordSet();
    // Copies field sources[i] of the catalog row into field dests[i] of the result row.
    void CopyRecord(std::initializer_list<int> sources, std::initializer_list<int> dests);

    TCRConnection& Connection() const noexcept { return *FConnection; }
    TCRRecordSet& RecordSet() noexcept { return *FRecordSet; }
    TDataHelper& DataHelper() noexcept { return *FDataHelper; }
    TDataHelper& RecordSetHelper() noexcept { return *FRecordSetHelper; }

private:
    [[noreturn]] static void Unsupported();

    std::unique_ptr<TMemData> FData;
    std::unique_ptr<TDataHelper> FDataHelper;
    TCRConnection* FConnection = nullptr;  // of the current question; outlives it
    std::unique_ptr<TCRRecordSet> FRecordSet;
    std::unique_ptr<TDataHelper> FRecordSetHelper;
};

}  // namespace halvik
