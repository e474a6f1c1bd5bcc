#pragma once

// The ASE vocabulary of the type-mapping framework: the names and codes of the server's
// database types that mapping rules may name (registered in DBTypeInfos()), the fetch
// converters that say which internal data types a column of each may be stored as, and the
// date and time text formats of ASE mapping rules.
//
// Threads: the registry entries and the converter registry are built once, on first use
// (InitAseDataTypeMap), and only read afterwards, from any thread.

#include <cstdint>
#include <string>

#include "dataaccess/convert/CRDataTypeMap.h"

namespace halvik {

// The ASE database type codes (above GetDBTypeBase, 700).
namespace asetype {
inline constexpr uint16_t dbChar = 701;
inline constexpr uint16_t dbUniChar = 702;
inline constexpr uint16_t dbVarChar = 703;
inline constexpr uint16_t dbUniVarChar = 704;
inline constexpr uint16_t dbSmallInt = 705;
inline constexpr uint16_t dbTinyInt = 706;
inline constexpr uint16_t dbInteger = 707;
inline constexpr uint16_t dbBigint = 708;
inline constexpr uint16_t dbDecimal = 709;
inline constexpr uint16_t dbFloat = 710;
inline constexpr uint16_t dbDouble = 711;
inline constexpr uint16_t dbReal = 712;
inline constexpr uint16_t dbNumeric = 713;
inline constexpr uint16_t dbDate = 714;
inline constexpr uint16_t dbTime = 715;
inline constexpr uint16_t dbDateTime = 716;
inline constexpr uint16_t dbBit = 717;
inline constexpr uint16_t dbBinary = 718;
inline constexpr uint16_t dbVarBinary = 719;
inline constexpr uint16_t dbImage = 720;
inline constexpr uint16_t dbText = 721;
inline constexpr uint16_t dbUniText = 722;
inline constexpr uint16_t dbXml = 723;
inline constexpr uint16_t dbUSmallInt = 724;
inline constexpr uint16_t dbUInteger = 725;
inline constexpr uint16_t dbUBigint = 726;
inline constexpr uint16_t dbNChar = 751;
inline constexpr uint16_t dbNVarChar = 752;
inline constexpr uint16_t dbMoney = 753;
inline constexpr uint16_t dbSmallmoney = 754;
inline constexpr uint16_t dbSmalldatetime = 755;
inline constexpr uint16_t dbTimestamp = 756;
}  // namespace asetype

// The converter registry of ASE connections: the general converters plus the ASE fetch
// converters, with ASE's date and time text formats.
class TASEConverterManager : public TConverterManager {
public:
    TASEConverterManager();

    std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
    std::string GetTimeFormat() const override { return "hh:mm:ss.zzz"; }
    std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:mm:ss.zzz"; }
    uint16_t GetDBTypeBase() const override { return 700; }
};

// Registers the ASE database types in DBTypeInfos() and builds the process-wide registry;
// runs once, later calls return at once.
void InitAseDataTypeMap();

// The process-wide registry of every ASE connection and of the ODBC layer: the internal
// converters, the ASE fetch converters and the ODBC C-type converters, built whole by
// InitAseDataTypeMap on first use; read-only afterwards, safe from any thread.
TASEConverterManager& AseConverterManager();

}  // namespace halvik
