#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "odbc/ODBC_Common.h"

namespace halvik {

// The environment class the driver registers at library start: the generic environment
// answering for Adaptive Server Enterprise.
class TODBCASEEnvironment : public TODBCEnvironment {
public:
    // The virtual constructor handed to RegisterDriverClasses.
    static std::shared_ptr<TODBCEnvironment> Make();

    std::string_view GetDbmsName() const override { return "Adaptive Server Enterprise"; }
    std::string_view GetCompatibleDbmsName() const override { return "Microsoft SQL Server"; }
    std::string_view GetAlternateDbmsName() const override { return "Microsoft SQL Server"; }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override;
};

// The connection class of the ASE environment: reads the server's keys from a data source
// as well as the ODBC ones.
class TODBCASEConnection : public TODBCConnection {
public:
    using TODBCConnection::TODBCConnection;

    std::span<const TSettingKey> GetSettingKeys() const override;
};

}  // namespace halvik
