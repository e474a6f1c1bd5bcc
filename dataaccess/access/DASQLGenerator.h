#pragma once

// The SQL generator of the data-access core: the statements that write one row of a record
// set's updating table back to the server, built from the record set's key and data fields and
// two record buffers (the row's old and new values), together with one parameter position per
// marker so that the caller can bind the values.
//
// The generator builds the INSERT, UPDATE and DELETE of a row, its refresh by key, the condition
// part and the record count, and the two statements of smart fetch: the key statement (the
// query with its select list replaced by the key columns) and the data statement for a range of
// keys (the query with the keys' condition ANDed into its WHERE clause).
//
// What a generated statement writes: the INSERT lists, and the UPDATE (with modifiedFieldsOnly)
// sets, only the fields whose value was put into the new record buffer (their state bit), so
// a column the caller left out keeps its value or gets its default. The identity column is
// never set by an UPDATE, and a row-version column (FRowVersion) is neither written nor
// compared. The condition rests on the key fields, else the identity field, else on every data
// field that compares exactly (no blob, no row version); ConditionsOnKey tells which.
//
// Ownership: the generator owns its service and its text builders; the record set and its
// command belong to the caller and must outlive the generator's use of them. One thread at a
// time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"

#include "dataaccess/access/CRParamDesc.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/CRParser.h"
#include "dataaccess/storage/SQLInfo.h"

namespace halvik {

class TCRCommand;

// The kind of statement to generate (the numbers are the core's).
enum class TStatementType : uint8_t {
    _stQuery = 0,
    _stInsert = 1,
    _stUpdate = 2,
    _stDelete = 3,
    _stLock = 4,
    _stRefresh = 5,
    _stCustom = 6,
    _stRefreshQuick = 7,
    _stRefreshCheckDeleted = 8,
    _stBatchUpdate = 9,
    _stRecCount = 10,
};

// A smart-fetch statement cannot be built or does not fit the record set.
class ESmartFetchError : public Exception {
public:
    using Exception::Exception;
};

// What the data statements of one opened query share: its key fields and its text cut where
// the key condition goes (its own condition already bracketed and followed by AND).
struct TSmartFetchInfo {
    TFieldDescArray KeyFieldDescs;
    std::string SQLHead;
    std::string SQLTail;
};

// What the generator asks its owner for: the two record buffers of the row being written, the
// statement texts, and how to raise its errors. The owner (an ODBC statement) derives from it;
// the buffers it hands out stay the owner's.
class TSQLGeneratorService {
public:
    virtual ~TSQLGeneratorService() = default;

    // Raises Exception with the message.
    [[noreturn]] virtual void RaiseError(const std::string& message);
    // The row's values as the record set holds them, and the values to write.
    virtual uint8_t* GetOldRecBuf() = 0;
    virtual uint8_t* GetNewRecBuf() = 0;
    virtual bool IsBlobChanged(const TFieldDesc&) { return false; }
    virtual bool ParamNameUsed(std::string_view) { return false; }
    // The record set's statement after parameter parsing, and its current text.
    virtual std::string GetBaseSQL() = 0;
    virtual std::string GetSQL() = 0;
    virtual std::string GetFinalSQL() = 0;
    // A new service of the same kind over the same owner (what a copy of the generator uses).
    virtual std::unique_ptr<TSQLGeneratorService> Clone() const = 0;
};

// The service of a generator that builds statements from a query alone (smart fetch's key and
// data statements): there are no row values to read.
class TQuerySQLService : public TSQLGeneratorService {
public:
    explicit TQuerySQLService(std::string sql) : FSQL(std::move(sql)) {}
    uint8_t* GetOldRecBuf() override { return nullptr; }
    uint8_t* GetNewRecBuf() override { return nullptr; }
    std::string GetBaseSQL() override { return FSQL; }
    std::string GetSQL() override { return FSQL; }
    std::string GetFinalSQL() override { return {}; }
    std::unique_ptr<TSQLGeneratorService> Clone() const override { return std::make_unique<TQuerySQLService>(FSQL); }

private:
    std::string FSQL;
};

// The abstract generator the core knows: what a record set may ask of any generator.
class TSQLGenerator {
public:
    virtual ~TSQLGenerator() = default;
    // The statement that counts the rows of the record set's statement (its base text with
    // useBaseSQL, else its current text).
    virtual std::string GenerateRecCountSQL(bool useBaseSQL) = 0;
};

// The update-SQL generator over a record set (see the file comment).
class TDASQLGenerator : public TSQLGenerator {
public:
    explicit TDASQLGenerator(std::unique_ptr<TSQLGeneratorService> service);
    ~TDASQLGenerator() override;
    TDASQLGenerator(const TDASQLGenerator&) = delete;
    TDASQLGenerator& operator=(const TDASQLGenerator&) = delete;

    // Attaches the record set (not owned) and takes its command.
    void SetRecordSet(TCRRecordSet* recordSet);
    // A generator of the same kind with a copy of the service (Clone of the service), attached
    // to the same record set; its own builders and parameter style start anew.
    virtual std::unique_ptr<TDASQLGenerator> Clone() const;
    TCRRecordSet* RecordSet() const noexcept { return FRecordSet; }
    TSQLGeneratorService& Service() noexcept { return *FService; }
    const TSQLGeneratorService& Service() const noexcept { return *FService; }

    // The statement of statementType for the record set's updating table and the service's
    // record buffers; paramsInfo receives one entry per marker, its positions 1-based inside
    // the builder it names (BuilderOffset turns them into positions in the result). Empty when
    // the record set has no updating table or the statement has nothing to write. Raises, through
    // the service, "TableInfo name must be provided", "Key fields not found" and, for a kind this
    // generator does not build, "Bad statement type".
    std::string GenerateSQL(TDAParamsInfo& paramsInfo, TStatementType statementType, bool modifiedFieldsOnly,
                            int32_t index = -1);
    // "SELECT COUNT(*) FROM (" + the statement + ")"; an empty statement raises "No SQL statement
    // provided". The text is also left in the statement builder.
    std::string GenerateRecCountSQL(bool useBaseSQL) override;

    // "SELECT * FROM " + table (normalised) + LF, then "ORDER BY " + orderFields + LF when
    // orderFields (trimmed) is not empty.
    std::string GenerateTableSQL(std::string_view table, std::string_view orderFields) const;
    // "SELECT " + text.
    static std::string GenerateSelectValues(std::string_view text);
    // "DELETE FROM " + table (normalised).
    std::string GenerateEmptyTableSQL(std::string_view table) const;
    // The record set's statement with the condition 1=0 ANDed into its WHERE clause: its
    // columns without its rows.
    std::string GenerateEmptySelectSQL() const;

    // Smart fetch. The key statement of sql: its select list (what stands between SELECT, with
    // ALL or TOP n kept, and FROM) replaced by the key fields and then the prefetched fields.
    // Empty when the query's rows are not the rows of its table one for one (DISTINCT, GROUP
    // BY, HAVING, UNION, an aggregate in the select list), when ORDER BY names a column by its
    // number (the list it counts in is gone), or when it has no SELECT ... FROM. Raises
    // ESmartFetchError "Key fields not found" when the record set has no key and no identity.
    std::string GenerateSmartFetchKeySQL(std::string_view sql, const TFieldDescArray& prefetched);
    // Fills info for the data statements of sql: its key fields and the text around the key
    // condition. Raises ESmartFetchError "Only SELECT statement is allowed" for a text that has
    // no place for a condition, and "Key fields not found".
    void CheckSmartFetchSQL(std::string_view sql, TSmartFetchInfo& info);
    // The data statement for the rows whose key values the records hold (record buffers of the
    // record set): ((K = @P_0_K) OR (K IS NULL) ...) between info's head and tail. paramsInfo
    // gets one entry per marker, keyValues the value each stands for, in the same order. Raises
    // ESmartFetchError "There is no data to fetch" without a record.
    std::string GenerateSmartFetchDataSQL(TDAParamsInfo& paramsInfo, std::vector<TVariant>& keyValues,
                                          const TSmartFetchInfo& info, std::span<uint8_t* const> keyRows);

    // Empties every builder and forgets the cached record buffers.
    virtual void Clear();

    // The field's value in recBuf is NULL.
    virtual bool FieldIsNullInBuf(TCRFieldDesc& field, uint8_t* recBuf);
    // The field's value differs between the two records: for a blob, the new record's blob
    // holds an edit it can roll back or the service says it changed; otherwise NULL against a
    // value, or two values that compare unequal byte for byte (ordinal text).
    virtual bool FieldValueChangedInBuf(TCRFieldDesc& field, uint8_t* oldRecBuf, uint8_t* newRecBuf);
    // The same between the service's old and new record buffers.
    virtual bool FieldValueChanged(TCRFieldDesc& field);
    // What stands before the field's name when statements name it with its table: its table's
    // alias, else the table's name, normalised; empty for a field without table information.
    virtual std::string GetFieldTableName(const TCRFieldDesc& field) const;
    // sql with its ORDER BY list replaced by fields (';' read as ','); empty fields remove it.
    std::string SetOrderBy(std::string_view sql, std::string_view fields) const;

    // The dialect: the command's, else the default one; and its lexer.
    virtual const TSQLInfo& GetSQLInfo() const;
    virtual TSQLParserClass ParserClass() const;
    // Names are always quoted when the command's property 21 is set.
    bool GetQuoteNames() const;
    // name unchanged unless quoting is forced or the dialect needs quotes for it.
    std::string QuoteName(std::string_view name) const;
    // The table's name as the generated statements write it: with the database and owner the
    // server named for it (a bare name would find the user's own table of that name first),
    // each part quoted on its own; a #temp table, or one the server named no owner for, as
    // its name stands.
    std::string TableNameText(const TCRTableInfo& table) const;
    // The field's quoted actual name; withTable puts the table's alias (or name) before it when
    // the statement reads more than one table.
    std::string QualifiedFieldName(TCRFieldDesc& field, bool withTable) const;

    // Where a builder's text starts in the joined statement (only the field, value, condition
    // and tail builders hold markers).
    int32_t BuilderOffset(const void* builder) const;
    // Turns the last generated statement's named markers in sql into "?" (a command numbers
    // those itself, in text order); the parameters in that order.
    std::vector<const TDAParamInfo*> PlainMarkers(std::string& sql, const TDAParamsInfo& params) const;

    // Parameter style.
    virtual int32_t GetMaxParamNameLength() const { return 2147483647; }
    virtual char GetParamNamePrefix() const { return ':'; }
    virtual bool UseUnnamedParams() const { return UnnamedParams; }
    virtual std::string GetParamMarker() const { return "?"; }

    // Writes one parameter marker for field into sb and records its position (see the .cpp).
    virtual void AddParam(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field,
                          TStatementType statementType, TParamDirection paramType, int32_t index, bool old,
                          bool addAlways);
    // One condition per key field; else on the identity field; else per data field that is no
    // blob and no row version; "Key fields not found" when none could be written.
    virtual void GenerateConditions(TDAParamsInfo& paramsInfo, std::string& sb, TStatementType statementType,
                                    const TFieldDescArray& keyFields, const TFieldDescArray& dataFields,
                                    int32_t index);

    // The last generated condition compares key fields or the identity field: it finds one row
    // at most. False when it compares the data fields, which duplicate rows share.
    bool ConditionsOnKey() const noexcept { return FConditionsOnKey; }
    // The fields the last generated condition compares. Without a key, rows that agree in these
    // may still differ in a column left out (a blob, the row version, a column not selected).
    const TFieldDescArray& ConditionFields() const noexcept { return FConditionFields; }
    // The field number a refresh column is selected as ("_3" for field index 3), and back (-1
    // for any other text).
    static std::string GetRefreshAlias(int32_t index);
    static int32_t DecodeParamIndex(std::string_view alias);

    // Markers are written as GetParamMarker instead of by name (the records keep the names).
    bool UnnamedParams = true;
    // The lock statement compares the key fields instead of every data field.
    bool KeyCondition = false;

protected:
    virtual void GenerateInsertSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, bool modifiedFieldsOnly, int32_t index);
    // The core writes no lock statement.
    virtual void GenerateLockSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                 const TFieldDescArray& dataFields, int32_t index);
    // "UPDATE t SET f = p, ... WHERE conditions"; empty when no field is to be set.
    virtual void GenerateUpdateSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, bool modifiedFieldsOnly, int32_t index);
    // "DELETE FROM t WHERE conditions".
    virtual void GenerateDeleteSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, int32_t index);
    // "SELECT f AS _i, ... FROM t [alias] WHERE conditions" over the new values of the key; with
    // record set property 30 or 81, the record set's own statement (its base text) with the
    // key condition as its WHERE clause, the field names qualified by their tables.
    virtual void GenerateRefreshSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                    const TFieldDescArray& dataFields);
    // The select list of the refresh by key: every data field, or the key fields without data
    // fields.
    virtual void GenerateRefreshSelectPart(const TFieldDescArray& keyFields, const TFieldDescArray& dataFields);
    // The table of the refresh by key: its full name, then its alias when it has one.
    virtual void GenerateRefreshFromPart();
    // The statement's current text with the key condition (old values) ANDed into its WHERE.
    virtual void GenerateRefreshQuickSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields);
    // Which of the rows still exist: "SELECT k1, k2 AS K2 FROM <the statement's FROM> [WHERE
    // <its WHERE>] ORDER BY k1, k2". Raises "Key fields not found" without a key field.
    virtual void GenerateSelectSQL(const TFieldDescArray& keyFields);
    // A key parameter of a data statement: the marker for field in sb, and the value it stands
    // for (the field's value in keyRow) appended to keyValues.
    virtual void AddKeyParam(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field, int32_t index,
                             uint8_t* keyRow, std::vector<TVariant>& keyValues);
    virtual void AddFieldToInsertSQL(TDAParamsInfo& paramsInfo, TCRFieldDesc& field, int32_t index);
    virtual void AddFieldToUpdateSQL(TDAParamsInfo& paramsInfo, TCRFieldDesc& field, int32_t index);
    virtual void AddFieldToRefreshSQL(TCRFieldDesc& field);
    virtual void AddFieldToCondition(TDAParamsInfo& paramsInfo, std::string& sb, TCRFieldDesc& field,
                                     TStatementType statementType, int32_t index);
    // The field's value in the old (old true) or new record buffer is NULL.
    virtual bool FieldIsNull(TCRFieldDesc& field, bool old);
    // A value was put into the field of the new record buffer (its state bit).
    bool FieldChanged(TCRFieldDesc& field);
    // Record set properties 81 or 30: refreshes run the record set's own statement.
    bool RefreshByStatement() const;
    TCRCommand* Command() const noexcept { return FCommand; }
    TCRTableInfo* TableInfo() const noexcept { return FTableInfo; }
    std::string JoinBuilders() const;
    // Puts text into the header and tail around the conditions builder: the text holds the
    // condition mark once (where the conditions go); the parameter positions in the
    // conditions builder stay as they are.
    void WrapConditions(const std::string& text);

    std::string FHeaderSB;
    std::string FFieldsSB;
    std::string FMiddleSB;
    std::string FValuesSB;
    std::string FConditionsSB;
    std::string FTailSB;

private:
    std::string BuildSQL(TDAParamsInfo& paramsInfo, TStatementType statementType,
                         const TFieldDescArray& keyFields, const TFieldDescArray& dataFields,
                         bool modifiedFieldsOnly, int32_t index);
    uint8_t* OldRecBuf();
    uint8_t* NewRecBuf();

    std::unique_ptr<TSQLGeneratorService> FService;
    TCRRecordSet* FRecordSet = nullptr;  // not owned
    TCRCommand* FCommand = nullptr;      // the record set's; not owned
    TCRTableInfo* FTableInfo = nullptr;  // the record set's updating table; not owned
    uint8_t* FOldRecBuf = nullptr;       // the service's, cached
    uint8_t* FNewRecBuf = nullptr;
    bool FConditionsOnKey = false;
    TFieldDescArray FConditionFields;  // not owned
};

}  // namespace halvik
