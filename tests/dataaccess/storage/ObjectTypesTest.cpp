/*
 * Checks how a nested object type is addressed by attribute name and how a child field of a record
 * reaches its value inside the parent's object. The chain test builds two linked types and parses
 * dotted and indexed paths over them. The child field test stores an object pointer in the parent
 * field's record slot, then reads, writes and nulls the child through the record, comparing
 * against the map held by the stand-alone object class. The object has to be placed in the record
 * before the child can hold a value.
 */
#include "dataaccess/storage/ObjectTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

// The raw pointer is taken before the move into the type's list, which then owns the attribute; it
// stays usable as long as the type keeps that entry.
TAttribute* AddAttribute(TObjectType& type, const std::string& name, TDataType dataType) {
    auto attribute = std::make_unique<TAttribute>();
    attribute->FName = name;
    attribute->FDataType = dataType;
    TAttribute* raw = attribute.get();
    type.FAttributes.push_back(std::move(attribute));
    return raw;
}

TEST(ObjectTypes, AttributeChains) {
    auto address = MakeShared<TObjectType>();
    AddAttribute(*address, "CITY", TDataType::dtString);
    auto person = MakeShared<TObjectType>();
    AddAttribute(*person, "NAME", TDataType::dtString);
    TAttribute* addr = AddAttribute(*person, "ADDRESS", TDataType::dtObject);
    addr->SetObjectType(address.Get());
    // One reference is the local handle, the second was taken by SetObjectType.
    EXPECT_EQ(address->RefCount(), 2);

    auto chain = person->ParseAttributeChain("address.city");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->Attribute, addr);
    ASSERT_NE(chain->Next, nullptr);
    EXPECT_EQ(chain->Next->Attribute->GetName(), "CITY");
    EXPECT_EQ(chain->Next->Prev, chain.get());
    EXPECT_EQ(person->ParseAttributeChain("NAME.X"), nullptr);  // NAME is not an object
    EXPECT_EQ(person->ParseAttributeChain("NOPE"), nullptr);
    // The index belongs to the chain node it follows, so ADDRESS carries 3 and CITY comes as the
    // next node. A non-numeric index or a missing bracket makes the whole parse give null.
    auto indexed = person->ParseAttributeChain("ADDRESS[3].CITY");
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->Index, 3);
    EXPECT_EQ(person->ParseAttributeChain("ADDRESS[x]"), nullptr);
    EXPECT_EQ(person->ParseAttributeChain("ADDRESS[3"), nullptr);
    EXPECT_EQ(person->FindAttribute("name")->GetName(), "NAME");
    EXPECT_EQ(TData::GetArrayFieldName(3), "[3]");
}

// An object value that keeps its attribute values as texts.
class TextObject : public TDBObject {
public:
    TAttributeValue GetAttributeValue(std::string_view name) override {
        const auto it = FValues.find(std::string(name));
        if (it == FValues.end()) {
            return TAttributeValue{};
        }
        // The copy includes the terminator but the reported length does not: "Oslo" takes 5 bytes
        // and reports 4. No pointer to the buffer is kept here, so releasing it falls to the
        // receiver.
        void* copy = std::malloc(it->second.size() + 1);
        std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
        return TAttributeValue{copy, static_cast<uint16_t>(it->second.size()), false, false};
    }
    void SetAttributeValue(std::string_view name, const void* source, uint16_t len) override {
        // A null source removes the entry, so null and absent are one state; an empty text with a
        // non-null source still counts as a value.
        if (source == nullptr) {
            FValues.erase(std::string(name));
        } else {
            FValues[std::string(name)] = std::string(static_cast<const char*>(source), len);
        }
    }
    bool GetAttributeIsNull(std::string_view name) override { return FValues.count(std::string(name)) == 0; }

    std::map<std::string, std::string> FValues;
};

class ObjectData : public test::TestMemData {
public:
    ObjectData() : TestMemData({{TDataType::dtObject, 0, "ADDR"}, {TDataType::dtString, 20, "CITY"}}) {}

protected:
    // The base call has to come first, because it creates the descriptors that are linked here.
    void DescribeFields() override {
        TestMemData::DescribeFields();
        FieldDescs()[1]->SetParentField(FieldDescs()[0]);
    }
};

TEST(ObjectTypes, ChildFieldsReachTheParentObject) {
    ObjectData data;
    data.Start();
    EXPECT_EQ(data.RecordSize(), 10);  // the child takes no room: 8 bytes, two indicators
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    // Clears the 8-byte pointer slot, so that the first read finds no object.
    std::memset(TData::FieldData(data.Field(0), rec.get()), 0, 8);
    const TFieldDesc& city = data.Field(1);
    // The non-zero length and the false blank flag are there so the checks below prove that
    // GetField wrote both.
    char out[32] = "untouched";
    uint16_t len = 5;
    bool blank = false;
    // Without an object the child reads as NULL with length 0.
    data.GetField(city, rec.get(), out, len, false, blank);
    EXPECT_TRUE(blank);
    EXPECT_EQ(len, 0);
    auto object = MakeShared<TextObject>();
    TData::SetFieldPointer(data.Field(0), rec.get(), object.Get());
    data.PutField(city, rec.get(), "Oslo", 4, false, false);
    EXPECT_EQ(object->FValues["CITY"], "Oslo");
    data.GetField(city, rec.get(), out, len, false, blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(len, 4);
    EXPECT_STREQ(out, "Oslo");
    data.SetNull(city, rec.get(), true);
    EXPECT_TRUE(data.GetNull(city, rec.get()));
    // The path leaves out the topmost parent, which comes back through the second argument: "CITY"
    // together with the ADDR field.
    const TFieldDesc* top = nullptr;
    EXPECT_EQ(TData::GetChildFieldPath(city, top), "CITY");
    EXPECT_EQ(top, &data.Field(0));
}

}  // namespace
}  // namespace halvik
