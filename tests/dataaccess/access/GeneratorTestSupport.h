#pragma once

// A record set whose columns, tables and keys a test sets up, its two record buffers, and a
// generator service over them: what the SQL generator reads, without a server.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/DASQLGenerator.h"
#include "tests/dataaccess/access/DacTestSupport.h"

namespace halvik::test {

struct GenColumn {
    const char* Name;
    TDataType Type = TDataType::dtInt32;
    uint16_t Length = 0;
    int Table = 0;  // index into the record set's tables; -1: no table
    bool ReadOnly = false;
    bool AutoIncrement = false;
    bool Ignored = false;
    const char* ActualName = nullptr;  // the field's name when null
};

// A command of a chosen dialect.
class DialectCommand : public FakeCommand {
public:
    std::unique_ptr<TSQLInfo> CreateSQLInfo() override {
        return MakeInfo ? MakeInfo() : std::make_unique<TSQLInfo>(&MakeSQLParser);
    }
    TSQLParserClass GetParserClass() const override { return Parser; }

    std::function<std::unique_ptr<TSQLInfo>()> MakeInfo;
    TSQLParserClass Parser = &MakeSQLParser;
};

// Opens on no rows with the columns given; tables, key fields and buffers come after Open.
class GeneratorRecordSet : public FakeRecordSet {
public:
    std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<DialectCommand>(); }
    DialectCommand& Dialect() { return static_cast<DialectCommand&>(GetCommand()); }

    bool IdentityIsDataField() override { return IdentityData; }

    std::vector<GenColumn> Columns;
    bool IdentityData = false;

protected:
    void DescribeFields() override {
        uint16_t number = 0;
        for (const GenColumn& column : Columns) {
            auto base = CreateFieldDesc();
            auto* field = static_cast<TCRFieldDesc*>(base.get());
            field->SetDataType(column.Type);
            field->FLength = column.Length;
            field->FName = column.Name;
            field->FActualName = column.ActualName != nullptr ? column.ActualName : column.Name;
            field->FFieldNo = ++number;
            field->FReadOnly = column.ReadOnly;
            field->FAutoIncrement = column.AutoIncrement;
            field->FIgnored = column.Ignored;
            FieldDescs().Add(std::move(base));
        }
    }
};

// Answers the generator from two buffers of a record set and two statement texts.
class TestGeneratorService : public TSQLGeneratorService {
public:
    uint8_t* GetOldRecBuf() override { return OldBuf; }
    uint8_t* GetNewRecBuf() override { return NewBuf; }
    std::string GetBaseSQL() override { return BaseSQL; }
    std::string GetSQL() override { return SQL; }
    std::string GetFinalSQL() override { return {}; }
    std::unique_ptr<TSQLGeneratorService> Clone() const override {
        return std::make_unique<TestGeneratorService>(*this);
    }

    uint8_t* OldBuf = nullptr;  // not owned
    uint8_t* NewBuf = nullptr;
    std::string BaseSQL;
    std::string SQL;
};

// A record set over the columns and tables given, with a generator of type G attached and the
// old and new record buffers (every field NULL) that its service hands out.
template <class G>
struct GeneratorFixture {
    GeneratorFixture(std::vector<GenColumn> columns, std::vector<std::pair<std::string, std::string>> tables,
                     const std::function<void(GeneratorRecordSet&)>& setup = nullptr) {
        RecordSet = std::make_unique<GeneratorRecordSet>();
        RecordSet->Columns = std::move(columns);
        RecordSet->SetMapRules(std::make_unique<FakeMapRules>());
        // The server names no key columns (property 83 or an identity field give them).
        RecordSet->OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string(); };
        if (setup) {
            setup(*RecordSet);
        }
        RecordSet->SetSQL("SELECT * FROM t");
        RecordSet->Open();
        for (const auto& [name, alias] : tables) {
            TCRTableInfo* table = RecordSet->TablesInfo().Add();
            table->SetTableName(name);
            table->SetTableAlias(alias);
        }
        for (size_t i = 0; i < RecordSet->FieldDescs().Count(); ++i) {
            const int table = RecordSet->Columns[i].Table;
            static_cast<TCRFieldDesc*>(RecordSet->FieldDescs()[i])->FTableInfo =
                table >= 0 && table < RecordSet->TablesInfo().GetCount()
                    ? RecordSet->TablesInfo().GetItem(table)
                    : nullptr;
        }
        OldBuf = RecordSet->AllocRecBuf();
        NewBuf = RecordSet->AllocRecBuf();
        RecordSet->InitRecord(OldBuf.get());
        RecordSet->InitRecord(NewBuf.get());
        auto service = std::make_unique<TestGeneratorService>();
        Service = service.get();
        Service->OldBuf = OldBuf.get();
        Service->NewBuf = NewBuf.get();
        Generator = std::make_unique<G>(std::move(service));
        Generator->SetRecordSet(RecordSet.get());
    }
    ~GeneratorFixture() {
        Generator.reset();
        RecordSet->FreeComplexFields(OldBuf.get(), true);
        RecordSet->FreeComplexFields(NewBuf.get(), true);
    }

    TFieldDesc& Field(const char* name) { return *RecordSet->FieldByName(name); }
    // Puts the value into both buffers (the row as read, unchanged).
    void SetRow(const char* name, const TVariant& value) {
        RecordSet->PutFieldAsVariant(Field(name), OldBuf.get(), value);
        RecordSet->PutFieldAsVariant(Field(name), NewBuf.get(), value);
    }

    // The generated text, and each marker as it stands in the text with its field and flag:
    // "@Old_k=k/old".
    std::vector<std::string> Markers(const std::string& sql, const TDAParamsInfo& params) const {
        std::vector<std::string> out;
        for (const TDAParamInfo& p : params) {
            const int32_t at = Generator->BuilderOffset(p.Builder) + p.StartPosition - 1;
            std::string marker =
                sql.substr(static_cast<size_t>(at), static_cast<size_t>(p.EndPosition - p.StartPosition));
            out.push_back(marker + "=" + p.Field->FName + (p.Old != 0 ? "/old" : "/new") + " " + p.ParamName);
        }
        return out;
    }

    std::unique_ptr<GeneratorRecordSet> RecordSet;
    TRecBuf OldBuf;
    TRecBuf NewBuf;
    TestGeneratorService* Service = nullptr;  // owned by the generator
    std::unique_ptr<G> Generator;
};

}  // namespace halvik::test
