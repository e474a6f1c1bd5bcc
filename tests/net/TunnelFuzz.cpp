// Fuzz target for what the HTTP tunnel and the request take from a script or a server: the
// answer flag, the connect-info lines (both read in pieces whose size the first input byte
// chooses) and the Digest challenge of a 401 answer. No input may crash, hang or trip a
// sanitizer; an accepted challenge never yields a header value with CR, LF or NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/CRVioHttp.h"
#include "net/ScHttp.h"
#include "net/ScHttpRequest.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int32_t piece = 1 + data[0] % 16;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    const TCRVioHttp::TReader read = [&](uint8_t* buffer, int32_t count) {
        const size_t n = std::min({body.size() - at, static_cast<size_t>(count), static_cast<size_t>(piece)});
        std::memcpy(buffer, body.data() + at, n);
        at += n;
        return static_cast<int32_t>(n);
    };
    try {
        TCRVioHttp::CheckFlag(read);
        int32_t port = 0;
        int32_t period = 0;
        TCRVioHttp::ParseConnectInfo(read, data[0] % 40, port, period);
        if (period < 1000) {
            std::abort();
        }
    } catch (const Exception&) {
    }
    TScDigestInput input{"Digest " + body, "GET", "/a", "user", "password", "c"};
    try {
        const std::string value = DigestAuthorization(input);
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            std::abort();
        }
    } catch (const Exception&) {
    }
    return 0;
}
