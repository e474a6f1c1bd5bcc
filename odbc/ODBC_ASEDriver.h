#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "odbc/ODBC_ASEMacros.h"
#include "odbc/ODBC_Common.h"

namespace halvik {

// The driver-information class of the ASE driver.
class TODBCASEDriverInfo : public TODBCDriverInfo {
public:
    std::string_view ShortName() const override { return "ASE"; }
    std::string_view VersionText() const override { return "3.4.1"; }
};

// The environment class the driver registers at library start: the generic environment
// answering for Adaptive Server Enterprise.
class TODBCASEEnvironment : public TODBCEnvironment {
public:
    // The virtual constructor handed to RegisterDriverClasses.
    static std::shared_ptr<TODBCEnvironment> Make();

    const TODBCDriverInfo& GetDriverInfo() const override;

    std::string_view GetDbmsName() const override { return "Adaptive Server Enterprise"; }
    std::string_view GetCompatibleDbmsName() const override { return "Microsoft SQL Server"; }
    std::string_view GetAlternateDbmsName() const override { return "Microsoft SQL Server"; }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override;
};

// The connection class of the ASE environment: reads the server's keys from a data source
// as well as the ODBC ones, and gives the server's SQLGetInfo answers.
//
// The server connection classes plug in through MakeServerLink (ODBC_ServerLink.h): an ASE
// server link (ODBC_ASEServerLink.h).
class TODBCASEConnection : public TODBCConnection {
public:
    using TODBCConnection::TODBCConnection;

    std::span<const TSettingKey> GetSettingKeys() const override;
    // The current database, "master" when the server names none.
    std::string GetCurrentCatalog() const override;
    // The database user the server named at connect ('select USER': "dbo" for the database
    // owner), which is whose tables a name without an owner part finds first; the login's
    // name when the server named none.
    std::string GetCurrentSchema() const override;
    const TODBCMacros* GetMacros() const override { return &FMacros; }
    // A query goes unprepared (a language request); DML and parameter arrays are prepared.
    bool PrepareOnExecute(bool isQuery, bool isDML, size_t paramSets) const override {
        return !isQuery && (isDML || paramSets >= 2);
    }
    // ASE's 43 type rows, DATA_TYPE as the connection's ODBC behaviour numbers the date-time
    // types (ODBC 2: 9-11, ODBC 3: 91-93).
    const TODBCTypeInfos* GetTypeInfos() const override;
    // The catalog answers over ASE's system tables (ODBC_ASEMetaData.h).
    std::unique_ptr<TODBCMetaData> MakeMetaData() const override;

protected:
    std::unique_ptr<TODBCServerLink> MakeServerLink() override;
    std::optional<uint32_t> GetInfoNumber(uint16_t infoType) const override;
    std::optional<bool> GetInfoFlag(uint16_t infoType) const override;
    std::optional<std::string> GetServerInfoString(uint16_t infoType) const override;
    std::string GetReservedKeywords() const override;
    bool DefaultEmptyStringsAsNull() const override { return true; }
    // The generic step, then the rules the "String Types" setting and the compatible
    // client (client flag 58) ask for.
    void SetupMapRules() override;

private:
    TODBCASEMacros FMacros;  // stateless: statements may translate on several threads
};

}  // namespace halvik
