#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvik {

// The driver-information class: the driver's short name and its version text, the source
// of SQL_DRIVER_VER.
class TODBCDriverInfo {
public:
    virtual ~TODBCDriverInfo() = default;
    virtual std::string_view ShortName() const = 0;
    virtual std::string_view VersionText() const = 0;
};

// "3.4.1" gives "03.04.0100": the first four dot-separated parts (a missing or non-numeric
// part counts as 0), each at least two digits, the third and fourth run together.
std::string FormatDriverVersion(std::string_view versionText);

// The file name, without its folder, of the module this code is linked into (the driver
// library); empty when the platform cannot tell.
std::string GetDriverFileName();

// The comma-separated words that are not ODBC reserved keywords (exact comparison).
std::string BuildKeywordList(std::span<const std::string_view> words);
// The ODBC reserved keywords, as published, without "PLI" and "ZONE".
std::span<const std::string_view> OdbcReservedKeywords();

// The width SQLGetInfo writes a numeric answer with.
enum class TInfoWidth : uint8_t { iw16, iw32 };

struct TInfoNumber {
    uint16_t InfoType;
    TInfoWidth Width;
    uint32_t Value;
};

// The numeric answers every connection gives, by info type; a server class overrides values
// (never widths) through TODBCConnection::GetInfoNumber.
std::optional<TInfoNumber> FindGenericInfoNumber(uint16_t infoType) noexcept;

// "Y"/"N" answers every connection gives; empty for other info types.
std::optional<bool> FindGenericInfoFlag(uint16_t infoType) noexcept;

// SQLGetFunctions: whether one function id is offered; and the two arrays.
bool IsFunctionSupported(uint16_t functionId) noexcept;
// SQL_API_ODBC3_ALL_FUNCTIONS: the bitmap of SQL_API_ODBC3_ALL_FUNCTIONS_SIZE words.
void FillOdbc3Functions(std::span<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE> bitmap) noexcept;
// SQL_API_ALL_FUNCTIONS: 100 flags.
void FillOdbc2Functions(std::span<SQLUSMALLINT, 100> flags) noexcept;

// Watches the info types a client asks SQLGetInfo for, in order, and recognises two kinds of
// client by their sequences. Feed returns the client flags (58, 61) the call completes.
class TClientDetectors {
public:
    struct TFlags {
        bool Flag58 = false;
        bool Flag61 = false;
    };

    TFlags Feed(uint16_t infoType) noexcept;
    void Reset() noexcept { *this = TClientDetectors(); }

private:
    struct TDetector {
        int Position = 0;  // -1: finished
        int Misses = 0;
    };
    TDetector FCompatible;
    TDetector FAlternateLong;
    TDetector FAlternateShort;
};

}  // namespace halvik
