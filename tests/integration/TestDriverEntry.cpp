// A driver library for the driver-manager tests: the driver's own exports, handles and ASE
// environment, with connections that log in to a fake server link, so that the paths after a
// successful connect (SQLGetFunctions as the driver manager asks it, statements, descriptors,
// transactions, the out connection string given back) run through unixODBC, isql and pyodbc.
// HALVIK_FAKE_PASSWORD, when set, is the only password that logs in.

#include <cstdlib>
#include <memory>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/odbc/FakeServerLink.h"

namespace halvik::test {
namespace {

class TEnvironmentFakeLink : public TFakeServerLink {
public:
    void Open(const TServerLinkSettings& settings) override {
        {
            std::scoped_lock lock(FakeServer().Lock);
            const char* password = std::getenv("HALVIK_FAKE_PASSWORD");
            FakeServer().RequiredPassword = password != nullptr ? password : "";
        }
        TFakeServerLink::Open(settings);
    }
};

class TLinkedConnection : public TODBCASEConnection {
public:
    using TODBCASEConnection::TODBCASEConnection;

protected:
    std::unique_ptr<TODBCServerLink> MakeServerLink() override {
        return std::make_unique<TEnvironmentFakeLink>();
    }
};

class TLinkedEnvironment : public TODBCASEEnvironment {
public:
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TLinkedEnvironment>(); }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override {
        return std::make_shared<TLinkedConnection>(
            std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
    }
};

void TestDriverStart() {
    RegisterDriverClasses(&TLinkedEnvironment::Make);
}

__attribute__((constructor)) void RecordTestDriverStart() {
    SetDriverStart(&TestDriverStart);
}

}  // namespace
}  // namespace halvik::test
