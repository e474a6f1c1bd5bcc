// A record set given a value encryptor: the fields its encrypted-fields property names read
// back as their plain values, through the encryptor's methods bound by TCREncryptorUtils.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/background/CREncryption.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "tests/dataaccess/access/GeneratorTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;

// A record set given an encryptor reads the fields its encrypted-fields property names as their
// plain values: 8-bit and UTF-16 text stored as hex, binary stored as bytes; a value stored
// before encryption was switched on reads as it is, and so does every other field.
TEST(EncryptedRecordSet, NamedFieldsReadBackPlain) {
    TCREncryptor encryptor;
    encryptor.SetPassword("record set password");
    test::GeneratorRecordSet rs;
    rs.Columns = {{"k"},
                  {"secret", TDataType::dtString, 250},
                  {"wsecret", TDataType::dtWideString, 250},
                  {"bin", TDataType::dtVarBytes, 200},
                  {"plain", TDataType::dtString, 250},
                  {"heap", TDataType::dtExtString, 250}};
    rs.SetMapRules(std::make_unique<test::FakeMapRules>());
    rs.OnGetKeyList = [](const TCRTableInfo&, std::string_view) { return std::string(); };
    rs.SetProp(propEncryptedFields, TVariant("secret; wsecret;bin;heap"));
    rs.SetEncryptor(TCREncryptorUtils::GetEncryptMethod(encryptor), TCREncryptorUtils::GetDecryptMethod(encryptor));
    rs.SetSQL("SELECT * FROM t");
    rs.Open();
    const auto field = [&](const char* name) -> TFieldDesc& { return *rs.FieldByName(name); };
    for (const char* name : {"secret", "wsecret", "bin", "heap"}) {
        EXPECT_TRUE(static_cast<bool>(static_cast<TCRFieldDesc&>(field(name)).FDecryptMethod)) << name;
    }
    EXPECT_FALSE(static_cast<bool>(static_cast<TCRFieldDesc&>(field("plain")).FDecryptMethod));

    const std::string text = "it's a secret";
    const std::u16string wide = u"\u00e9t\u00e9 \u20ac";
    const std::vector<uint8_t> bytes = {0, 1, 2, 0xFE, 0xFF, 0};
    const auto asBytes = [](const void* p, size_t n) {
        return std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
    };
    const std::vector<uint8_t> storedText = encryptor.EncryptValue(asBytes(text.data(), text.size()), dtString);
    const std::vector<uint8_t> storedWide = encryptor.EncryptValue(asBytes(wide.data(), 2 * wide.size()), dtWideString);
    const std::vector<uint8_t> storedBytes = encryptor.EncryptValue(bytes, dtBytes);
    const std::string hexText(storedText.begin(), storedText.end());
    std::u16string hexWide(storedWide.size() / 2, u'\0');
    std::memcpy(hexWide.data(), storedWide.data(), storedWide.size());

    TRecBuf row = rs.AllocRecBuf();
    rs.InitRecord(row.get());
    rs.CreateComplexFields(row.get(), true);
    rs.PutFieldAsVariant(field("secret"), row.get(), TVariant(hexText));
    rs.PutFieldAsVariant(field("wsecret"), row.get(), TVariant(hexWide));
    rs.PutFieldAsVariant(field("bin"), row.get(), TVariant(storedBytes));
    rs.PutFieldAsVariant(field("plain"), row.get(), TVariant(hexText));
    rs.PutFieldAsVariant(field("heap"), row.get(), TVariant("stored before encryption"));
    const auto read = [&](const char* name) {
        TVariant value;
        rs.GetMappedFieldAsVariant(field(name), row.get(), value, false, false);
        return value;
    };
    EXPECT_EQ(read("secret").AsString(), text);
    EXPECT_EQ(read("wsecret").AsWideString(), wide);
    EXPECT_EQ(read("bin").AsBytes(), bytes);
    EXPECT_EQ(read("plain").AsString(), hexText);
    EXPECT_EQ(read("heap").AsString(), "stored before encryption");
    rs.PutFieldAsVariant(field("heap"), row.get(), TVariant(hexText));
    EXPECT_EQ(read("heap").AsString(), text);

    // Without the encryptor the stored form shows.
    rs.SetEncryptor(nullptr, nullptr);
    EXPECT_EQ(read("secret").AsString(), hexText);
    rs.FreeComplexFields(row.get(), true);

    // A name that is no field of the result.
    rs.SetProp(propEncryptedFields, TVariant("secret;nope"));
    try {
        rs.SetEncryptor(TCREncryptorUtils::GetEncryptMethod(encryptor), TCREncryptorUtils::GetDecryptMethod(encryptor));
        ADD_FAILURE() << "an unknown field was taken";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field nope not found");
    }
}

}  // namespace
}  // namespace halvik
