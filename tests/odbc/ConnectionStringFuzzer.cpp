// Connection-string splitting on arbitrary text: no crash, only the parser's own error, and
// whatever it accepts reads back unchanged once written out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Exceptions.h"
#include "odbc/ODBC_ConnectionString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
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
