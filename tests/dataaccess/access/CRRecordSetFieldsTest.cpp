// The record set's update information (updating table, key, data and identity fields) and
// the mapping of field values through the real converter registry.

#include <gtest/gtest.h>

#include "dataaccess/access/CRProps.h"
#include "tests/dataaccess/access/DacTestSupport.h"

namespace halvik::test {
namespace {

// Tests how a record set finds the table, key fields and data fields of an update, and how mapping
// rules convert its values. ColumnsRecordSet turns a list of ColumnSpec into field descriptions at
// open and delivers a single row. OpenColumns builds and opens such a set, and OpenTwoTables also
// links its fields to two tables. The tests of key and data fields call PrepareUpdateInfo first,
// then change properties or handlers and ask again. The mapping tests add rules by column name or
// database type and follow lookup, reading and writing.
struct ColumnSpec {
    const char* Name;
    TDataType Type;
    uint16_t Length = 0;
    uint16_t DBType = 0;
    bool AutoIncrement = false;
    bool ReadOnly = false;
};

// A record set over one row of described columns; text columns hold "abc", others 0.
class ColumnsRecordSet : public FakeRecordSet {
public:
    std::vector<ColumnSpec> Columns;

protected:
    // Called while the record set opens, so Columns must be filled before that.
    void DescribeFields() override {
        uint16_t number = 0;
        for (const auto& column : Columns) {
            auto field = CreateFieldDesc();
            // The cast is unchecked: CreateFieldDesc has to create a TCRFieldDesc here, which
            // carries the database type and length.
            auto* cr = static_cast<TCRFieldDesc*>(field.get());
            field->SetDataType(column.Type);
            field->FLength = column.Length;
            field->FName = column.Name;
            field->FActualName = column.Name;
            // Field numbers start at 1, hence the increment before use.
            field->FFieldNo = ++number;
            field->FAutoIncrement = column.AutoIncrement;
            field->FReadOnly = column.ReadOnly;
            cr->FDBType = column.DBType;
            cr->FDBLength = column.Length;
            // Ownership moves to the list, so this comes last; field is null afterwards.
            FieldDescs().Add(std::move(field));
        }
    }
    // Produced is the memory between calls: while it is 0 one row is delivered, after that a count
    // of 0 tells the caller that nothing is left.
    void ReadRows(TBlockHeader* block, bool, int32_t& count) override {
        count = Produced == 0 ? 1 : 0;
        if (count == 1) {
            uint8_t* row = ItemRow(BlockItem(block, 0));
            // Zeroing the whole row gives the integer columns their 0 and leaves no old bytes
            // behind; text columns are written over it afterwards.
            std::memset(row, 0, static_cast<size_t>(RecordSize()));
            for (const auto& field : FieldDescs()) {
                if (field->DataType() == TDataType::dtString) {
                    // The fifth argument is false, so the text is stored in the column's own type.
                    // With true it would go through the mapping, and "abc" could not become an
                    // integer.
                    PutField(*field, row, "abc", 3, false, false);
                }
            }
        }
        Produced += count;
        // Set on the first read already, since there is no second row to wait for.
        Command().SetCursorState(TCursorState::csFetched);
    }
};

std::unique_ptr<ColumnsRecordSet> OpenColumns(std::vector<ColumnSpec> columns, TCRConnection* connection = nullptr) {
    auto rs = std::make_unique<ColumnsRecordSet>();
    rs->Columns = std::move(columns);
    rs->SetMapRules(std::make_unique<FakeMapRules>());
    if (connection != nullptr) {
        // The connection brings map rules of its own, which FindMapRule consults besides those of
        // the record set.
        rs->GetCommand().SetConnection(connection);
    }
    rs->SetSQL("SELECT * FROM t");
    rs->Open();
    return rs;
}

// Two tables t1 (alias a) and t2 (alias b); fields k1, k2 and v of t1, w of t2.
std::unique_ptr<ColumnsRecordSet> OpenTwoTables(bool identity = false) {
    // With identity set, k1 becomes an auto-increment field; ro is the read-only one.
    auto rs = OpenColumns({{"k1", TDataType::dtInt32, 0, 0, identity},
                           {"k2", TDataType::dtInt32},
                           {"v", TDataType::dtInt32},
                           {"ro", TDataType::dtInt32, 0, 0, false, true},
                           {"w", TDataType::dtInt32}});
    auto& tables = rs->TablesInfo();
    tables.Add()->SetTableName("t1");
    tables.GetItem(0)->SetTableAlias("a");
    tables.Add()->SetTableName("t2");
    tables.GetItem(1)->SetTableAlias("b");
    // Index 4 is w, the one field of t2; indexes 0 to 3 belong to t1. The links are set by hand
    // after the open because the descriptions exist only then.
    for (size_t i = 0; i < rs->FieldDescs().Count(); ++i) {
        static_cast<TCRFieldDesc*>(rs->FieldDescs()[i])->FTableInfo = tables.GetItem(i == 4 ? 1 : 0);
    }
    return rs;
}

std::vector<std::string> Names(const TFieldDescArray& fields) {
    std::vector<std::string> names;
    for (const auto* field : fields) {
        names.push_back(field->FName);
    }
    return names;
}

TEST(CRRecordSetUpdateInfo, UpdatingTableByNameAliasOrFirst) {
    auto rs = OpenTwoTables();
    rs->PrepareUpdateInfo();
    // With no table named, the first one is taken.
    EXPECT_EQ(rs->UpdatingTableIndex(), 0);
    rs->SetProp(propUpdatingTable, TVariant("b"));
    // Setting the property is enough to choose again; PrepareUpdateInfo need not be repeated. Here
    // "b" matches the alias of t2.
    EXPECT_EQ(rs->UpdatingTableIndex(), 1);
    // A table that has an alias is still found by its own name.
    rs->SetProp(propUpdatingTable, TVariant("t1"));
    EXPECT_EQ(rs->UpdatingTableIndex(), 0);
    try {
        // The unknown name is refused when it is set, not at a later update.
        rs->SetProp(propUpdatingTable, TVariant("nowhere"));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Wrong UpdatingTable value - table nowhere is unknown");
    }
    // Two owners' tables of one name (as the server names them): owner.table picks one.
    auto owned = OpenTwoTables();
    for (int32_t i = 0; i < 2; ++i) {
        TCRTableInfo& table = *owned->TablesInfo().GetItem(i);
        // Without aliases and with equal names, only the schema can tell the two tables apart.
        table.SetTableAlias("");
        table.SetTableName("t");
        table.SetCatalog("db");
        table.SetSchema(i == 0 ? "dbo" : "bob");
    }
    owned->SetProp(propUpdatingTable, TVariant("bob.t"));
    EXPECT_EQ(owned->UpdatingTableIndex(), 1);
    // Three parts are read as catalog, schema and table.
    owned->SetProp(propUpdatingTable, TVariant("db.dbo.t"));
    EXPECT_EQ(owned->UpdatingTableIndex(), 0);
    // A catalog that is given must match too: bob.t exists, but in db.
    EXPECT_THROW(owned->SetProp(propUpdatingTable, TVariant("other.bob.t")), Exception);
    // No table parsed: the named table is added and used.
    auto bare = OpenColumns({{"x", TDataType::dtInt32}});
    bare->SetProp(propUpdatingTable, TVariant("u"));
    ASSERT_NE(bare->GetUpdatingTableInfo(), nullptr);
    EXPECT_EQ(bare->GetUpdatingTableInfo()->TableName(), "u");
}

TEST(CRRecordSetUpdateInfo, KeyFieldTextAndDataFields) {
    auto rs = OpenTwoTables();
    rs->PrepareUpdateInfo();
    // Blanks around the names are dropped, and the closing semicolon adds no empty third name.
    rs->SetProp(propKeyFields, TVariant("  k1 ; k2 ;"));
    EXPECT_EQ(Names(rs->GetKeyFieldDescs(false)), (std::vector<std::string>{"k1", "k2"}));
    // Here the unknown name is accepted at first; it fails only when GetKeyFieldDescs resolves it
    // to a field.
    rs->SetProp(propKeyFields, TVariant("k1;nope"));
    try {
        rs->GetKeyFieldDescs(false);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field nope not found");
    }
    // Data fields of the updating table: the read-only field and the other table's are not.
    EXPECT_EQ(Names(rs->GetDataFieldDescs(false)), (std::vector<std::string>{"k1", "k2", "v"}));
}

TEST(CRRecordSetUpdateInfo, IdentityIsTheOnlyKeyAndTheHandlerIsNotAsked) {
    auto rs = OpenTwoTables(true);
    int asked = 0;
    rs->OnGetKeyList = [&](const TCRTableInfo&, std::string_view) {
        ++asked;
        // A different field from the identity, so asking the handler would show in the key as well
        // as in the counter.
        return std::string("k2");
    };
    rs->PrepareUpdateInfo();
    ASSERT_NE(rs->IdentityField(), nullptr);
    // k1 is auto-increment and so identifies a row alone; no further key field is needed.
    EXPECT_EQ(Names(rs->GetKeyFieldDescs(false)), (std::vector<std::string>{"k1"}));
    EXPECT_EQ(asked, 0);
    // The identity field is a data field only when the record set says so.
    EXPECT_EQ(Names(rs->GetDataFieldDescs(false)), (std::vector<std::string>{"k2", "v"}));
}

TEST(CRRecordSetUpdateInfo, APartialKeyIsNoKey) {
    auto rs = OpenTwoTables();
    rs->PrepareUpdateInfo();
    rs->OnGetKeyList = [](const TCRTableInfo& table, std::string_view) {
        // t1 has k1 but no k3. The whole answer is dropped instead of keeping k1, because part of
        // a key may match several rows and an update would then change too many. Unlike an unknown
        // name in propKeyFields, this raises no error.
        return std::string(table.TableName() == "t1" ? "k1;k3" : "");
    };
    EXPECT_TRUE(rs->GetKeyFieldDescs(false).empty());
    rs->OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string("k1; k2"); };
    // Setting the property makes the next call resolve the key again, and that call asks the
    // handler installed above.
    rs->SetProp(propKeyFields, TVariant(""));
    EXPECT_EQ(Names(rs->GetKeyFieldDescs(false)), (std::vector<std::string>{"k1", "k2"}));
}

TEST(CRRecordSetUpdateInfo, CachesFollowRebuiltFields) {
    auto rs = OpenTwoTables();
    rs->PrepareUpdateInfo();
    rs->SetProp(propKeyFields, TVariant("k1"));
    // This call fills the cache with pointers to field descriptions that the close and open below
    // replace.
    const TFieldDescArray before = rs->GetKeyFieldDescs(false);
    rs->Close();
    rs->Open();
    const TFieldDescArray after = rs->GetKeyFieldDescs(false);
    ASSERT_EQ(after.size(), 1u);
    // Equal pointers prove that the key was resolved again from the new descriptions; a matching
    // name alone would not.
    EXPECT_EQ(after[0], rs->FindField("k1"));
    EXPECT_EQ(after[0]->FName, "k1");  // reads live memory (ASan)
}

// Mapping rules through the real converter registry.
class Mapping : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The type registry is reached through a global
    // function and not through a fixture object, so the two types are registered here instead of
    // before each test.
    static void SetUpTestSuite() {
        DBTypeInfos().Add(701, "int", false, false);
        DBTypeInfos().Add(702, "varchar", true, false);
    }
};

TEST_F(Mapping, LookupOrder) {
    FakeConnection connection;
    connection.MapRules().AddRule("", 701, -1, -1, -1, -1, ToCode(TDataType::dtString), -1, -1, false, "");
    connection.MapRules().AddRule("B", 0, -1, -1, -1, -1, ToCode(TDataType::dtInt64), -1, -1, false, "");
    auto rs = OpenColumns({{"x", TDataType::dtInt32, 0, 701}}, &connection);
    rs->MapRules()->AddRule("", 701, -1, -1, -1, -1, ToCode(TDataType::dtFloat), -1, -1, false, "");
    rs->MapRules()->AddRule("A", 0, -1, -1, -1, -1, ToCode(TDataType::dtInt16), -1, -1, false, "");
    // Record set and connection each hold a rule for type 701 and a rule for one column. A
    // column's rule wins over a type's rule, even when the column's rule sits on the connection
    // (B) and the type's on the record set. Between two type rules the record set's wins (C).
    EXPECT_EQ(rs->FindMapRule("A", 701, -1, -1)->FieldType, ToCode(TDataType::dtInt16));
    EXPECT_EQ(rs->FindMapRule("B", 701, -1, -1)->FieldType, ToCode(TDataType::dtInt64));
    EXPECT_EQ(rs->FindMapRule("C", 701, -1, -1)->FieldType, ToCode(TDataType::dtFloat));
    rs->MapRules()->Clear();
    // With the record set's rules gone, the connection's rule for 701 applies.
    EXPECT_EQ(rs->FindMapRule("C", 701, -1, -1)->FieldType, ToCode(TDataType::dtString));
    // No rule speaks of column C or type 703, so the answer is null.
    EXPECT_EQ(rs->FindMapRule("C", 703, -1, -1), nullptr);
}

TEST_F(Mapping, RulesThatAskForNothingGiveNoConverter) {
    auto rs = OpenColumns({{"x", TDataType::dtInt32, 0, 701}});
    rs->MapRules()->AddRule("", 701, -1, -1, -1, -1, ToCode(TDataType::dtInt32), -1, -1, false, "");
    const TCRMapRule* rule = nullptr;
    // The rule asks for the type that the field already has, so there is nothing to convert, and
    // the rule is not reported either.
    EXPECT_EQ(rs->CheckFetchConverter("x", TDataType::dtInt32, 701, 0, 0, rule), nullptr);
    EXPECT_EQ(rule, nullptr);
    rs->MapRules()->Clear();
    rs->MapRules()->AddRule("", 702, -1, -1, -1, -1, ToCode(TDataType::dtString), -1, -1, false, "");
    // dtExtString and dtString differ as types, yet both hold text, so this rule also counts as
    // asking for nothing.
    EXPECT_EQ(rs->CheckFetchConverter("s", TDataType::dtExtString, 702, 10, 0, rule), nullptr);
    EXPECT_EQ(rule, nullptr);
}

TEST_F(Mapping, MappedLengthAndReadErrors) {
    // Builds a set whose text column s maps to an integer and whose integer column n maps to text.
    // The rules must be in place before Open, because the field descriptions receive their
    // converters and mapped lengths there.
    auto make = [](int32_t ruleLength, bool ignore) {
        auto rs = std::make_unique<ColumnsRecordSet>();
        rs->Columns = {{"s", TDataType::dtString, 10, 702}, {"n", TDataType::dtInt32, 0, 701}};
        rs->SetMapRules(std::make_unique<FakeMapRules>());
        rs->MapRules()->AddRule("s", 0, -1, -1, -1, -1, ToCode(TDataType::dtInt32), -1, -1, ignore, "");
        rs->MapRules()->AddRule("n", 0, -1, -1, -1, -1, ToCode(TDataType::dtString), ruleLength, -1, false, "");
        rs->SetSQL("SELECT * FROM t");
        rs->Open();
        return rs;
    };
    auto rs = make(30, false);
    auto* text = static_cast<TCRFieldDesc*>(rs->FindField("s"));
    auto* number = static_cast<TCRFieldDesc*>(rs->FindField("n"));
    ASSERT_NE(number->OnDemandConverter(), nullptr);
    EXPECT_EQ(number->GetMapDataType(), TDataType::dtString);
    // A length given in the rule is taken as it stands.
    EXPECT_EQ(number->FMapLength, 30);
    auto unbounded = make(-1, false);
    auto* n2 = static_cast<TCRFieldDesc*>(unbounded->FindField("n"));
    const TOnDemandConverter* converter = n2->OnDemandConverter();
    ASSERT_NE(converter, nullptr);
    // Without a length in the rule the converter's own function decides, called with the column's
    // length of 0; a converter that has none gives 20.
    EXPECT_EQ(n2->FMapLength, converter->LengthConverter != nullptr ? converter->LengthConverter(0) : 20);
    // "abc" is no integer.
    rs->GetNextRecord(nullptr);
    uint8_t* row = rs->ItemRow(rs->CurrentItem());
    TVariant value;
    try {
        rs->GetMappedFieldAsVariant(*text, row, value, false, false);
        FAIL() << "converted";
    } catch (const EDataMappingError& e) {
        const std::string message = e.what();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the field's name.
        EXPECT_EQ(message.rfind("Field: s\r\n", 0), 0u) << message;
        EXPECT_NE(message.find("abc"), std::string::npos) << message;
    }
    // The same text and rule, but with errors ignored.
    auto ignoring = make(30, true);
    ignoring->GetNextRecord(nullptr);
    EXPECT_NO_THROW(ignoring->GetMappedFieldAsVariant(*ignoring->FindField("s"),
                                                      ignoring->ItemRow(ignoring->CurrentItem()), value, false, false));
    rs->GetMappedFieldAsVariant(*number, row, value, false, false);
    // The stored integer 0 is read through its mapped type, as text.
    EXPECT_EQ(value.AsString(), "0");
    // Writing through the mapped type converts back into the stored integer.
    rs->PutField(*number, row, "123", 3, true, false);
    int32_t stored = 0;
    // Reads the stored bytes themselves, without the mapping; the copy makes no assumption about
    // their alignment.
    std::memcpy(&stored, TData::FieldData(*number, row), sizeof(stored));
    EXPECT_EQ(stored, 123);
    // The rule for n does not ignore errors, so text that is no number is refused on writing too.
    EXPECT_THROW(rs->PutField(*number, row, "abc", 3, true, false), EDataMappingError);
}

}  // namespace
}  // namespace halvik::test
