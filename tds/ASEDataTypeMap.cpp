#include "tds/ASEDataTypeMap.h"

#include <mutex>
#include <string_view>

#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"

namespace halvik {

namespace {

struct TAseDBType {
    uint16_t Code;
    std::string_view Name;
    bool HasLength;
    bool HasScale;
};

// In registration order.
constexpr TAseDBType kAseDBTypes[] = {
    {asetype::dbChar, "Char", true, false},
    {asetype::dbNChar, "NChar", true, false},
    {asetype::dbUniChar, "UniChar", true, false},
    {asetype::dbNVarChar, "NVarChar", true, false},
    {asetype::dbVarChar, "VarChar", true, false},
    {asetype::dbUniVarChar, "UniVarChar", true, false},
    {asetype::dbTinyInt, "TinyInt", false, false},
    {asetype::dbSmallInt, "SmallInt", false, false},
    {asetype::dbUSmallInt, "USmallInt", false, false},
    {asetype::dbInteger, "Integer", false, false},
    {asetype::dbUInteger, "UInteger", false, false},
    {asetype::dbBigint, "Bigint", false, false},
    {asetype::dbUBigint, "UBigint", false, false},
    {asetype::dbDecimal, "Decimal", false, false},
    {asetype::dbFloat, "Float", false, false},
    {asetype::dbDouble, "Double", false, false},
    {asetype::dbReal, "Real", true, false},
    {asetype::dbNumeric, "Numeric", true, true},
    {asetype::dbDate, "Date", false, false},
    {asetype::dbTime, "Time", false, false},
    {asetype::dbDateTime, "DateTime", false, false},
    {asetype::dbBit, "Bit", false, false},
    {asetype::dbBinary, "Binary", true, false},
    {asetype::dbVarBinary, "VarBinary", true, false},
    {asetype::dbImage, "Image", false, false},
    {asetype::dbText, "Text", false, false},
    {asetype::dbUniText, "UniText", false, false},
    {asetype::dbXml, "Xml", false, false},
    {asetype::dbSmallmoney, "Smallmoney", false, false},
    {asetype::dbMoney, "Money", false, false},
    {asetype::dbSmalldatetime, "Smalldatetime", false, false},
    {asetype::dbTimestamp, "Timestamp", false, false},
};

// A fetch converter: a data type a column may be fetched as and the field type it is held in
// while fetching (internal data-type codes; 5 and 6 are the fixed-length text kinds of the
// mapping rules); a scale of 0 limits it to scale-0 columns, -1 admits any.
struct TAseFetch {
    uint16_t DBType;
    uint16_t DataType;
    uint16_t FieldType;
    int32_t Scale;
};

constexpr TAseFetch kAseFetchConverters[] = {
    // DECIMAL: as a double, as a currency (held as a double), as a packed decimal; with scale
    // 0 also as any integer of 16 bits or more, held as a packed decimal while fetching; as
    // text through the packed decimal.
    {asetype::dbDecimal, 16, 16, -1},
    {asetype::dbDecimal, 19, 16, -1},
    {asetype::dbDecimal, 20, 20, -1},
    {asetype::dbDecimal, 8, 20, 0},
    {asetype::dbDecimal, 9, 20, 0},
    {asetype::dbDecimal, 10, 20, 0},
    {asetype::dbDecimal, 12, 20, 0},
    {asetype::dbDecimal, 13, 20, 0},
    {asetype::dbDecimal, 14, 20, 0},
    {asetype::dbDecimal, 1, 20, -1},
    {asetype::dbDecimal, 3, 20, -1},
    // TINYINT is unsigned: held as a byte whatever it is fetched as.
    {asetype::dbTinyInt, 8, 11, -1},
    {asetype::dbTinyInt, 9, 11, -1},
    {asetype::dbTinyInt, 10, 11, -1},
    {asetype::dbTinyInt, 12, 11, -1},
    {asetype::dbTinyInt, 13, 11, -1},
    {asetype::dbTinyInt, 14, 11, -1},
    {asetype::dbTinyInt, 1, 11, -1},
    {asetype::dbTinyInt, 3, 11, -1},
    {asetype::dbUSmallInt, 9, 9, -1},
    {asetype::dbUInteger, 10, 10, -1},
    {asetype::dbUBigint, 10, 10, -1},
    {asetype::dbChar, 1, 1, -1},
    {asetype::dbChar, 5, 1, -1},
    {asetype::dbChar, 3, 3, -1},
    {asetype::dbChar, 6, 3, -1},
    {asetype::dbVarChar, 1, 1, -1},
    {asetype::dbVarChar, 3, 3, -1},
    {asetype::dbUniChar, 1, 1, -1},
    {asetype::dbUniChar, 5, 1, -1},
    {asetype::dbUniChar, 3, 3, -1},
    {asetype::dbUniChar, 6, 3, -1},
    {asetype::dbUniVarChar, 1, 1, -1},
    {asetype::dbUniVarChar, 3, 3, -1},
    {asetype::dbText, 32, 32, -1},
    {asetype::dbText, 33, 33, -1},
    {asetype::dbText, 1, 32, -1},
    {asetype::dbText, 3, 32, -1},
    {asetype::dbUniText, 32, 32, -1},
    {asetype::dbUniText, 33, 33, -1},
    {asetype::dbUniText, 1, 33, -1},
    {asetype::dbUniText, 3, 33, -1},
    {asetype::dbXml, 32, 32, -1},
    {asetype::dbXml, 33, 33, -1},
    {asetype::dbXml, 1, 33, -1},
    {asetype::dbXml, 3, 33, -1},
};

std::once_flag gAseTypesOnce;
TASEConverterManager* gAseManager = nullptr;

}  // namespace

TASEConverterManager::TASEConverterManager() {
    for (const TAseFetch& f : kAseFetchConverters) {
        AddFetchConverterForRange(f.DBType, -1, -1, f.Scale, f.Scale, f.DataType, f.FieldType, nullptr, nullptr);
    }
}

void InitAseDataTypeMap() {
    std::call_once(gAseTypesOnce, [] {
        for (const TAseDBType& t : kAseDBTypes) {
            DBTypeInfos().Add(t.Code, t.Name, t.HasLength, t.HasScale);
        }
        // Lives until the process ends: connections on any thread read it until then.
        static TASEConverterManager manager;
        // The ODBC C-type converters join it here, before anyone can read it: a registry
        // filled after the first connection could be read half filled by another thread.
        RegisterODBCConverters(manager);
        gAseManager = &manager;
    });
}

TASEConverterManager& AseConverterManager() {
    InitAseDataTypeMap();
    return *gAseManager;
}

}  // namespace halvik
