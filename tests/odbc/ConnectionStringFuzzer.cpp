// Connection-string splitting on arbitrary text: no crash, only the parser's own error, and
// whatever it accepts reads back unchanged once written out. The same for the builder over
// the driver's keys (passwords encoded on the way out, decoded on the way in), and password
// decoding on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_ConnectionString.h"

namespace {

void CheckBuilderRoundTrip(std::string_view text) {
    // The ASE connection's keys, without a connection: the builder only reads the table.
    static const auto environment = halvik::TODBCASEEnvironment::Make();
    static const halvik::TODBCASEConnection connection(environment);
    halvik::TODBCConnectionStringBuilder builder(connection.GetSettingKeys());
    try {
        builder.Parse(text);
    } catch (const halvik::Exception&) {
        return;
    }
    const std::string out = builder.Build();
    halvik::TODBCConnectionStringBuilder again(connection.GetSettingKeys());
    again.Parse(out);
    if (again.Build() != out || again.DroppedPair()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = halvik::DecodePassword(text);
    if (!decoded.empty() && halvik::DecodePassword(halvik::EncodePassword(decoded)) != decoded) {
        std::abort();
    }
    CheckBuilderRoundTrip(text);
    halvik::TDataSourceKeys keys;
    try {
        keys = halvik::SplitDataSourceKeys(text);
    } catch (const halvik::Exception&) {
        return 0;
    }
    const halvik::TDataSourceKeys again = halvik::SplitDataSourceKeys(keys.Rest);
    if (again.Rest != keys.Rest || again.Driver != keys.Driver) {
        std::abort();
    }
    return 0;
}
