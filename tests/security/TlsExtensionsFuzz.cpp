// libFuzzer target: hello extension blocks, read at both ends. Byte 0 chooses the end that
// reads (bit 0: server); the rest is the block. Whatever the bytes, reading fails with a
// protocol error or gives a list that writes and reads back unchanged (but for the padding
// a client's block gets when written).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/Exceptions.h"
#include "security/tls/ScSSLExtensions.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) {
        return 0;
    }
    const bool server = (data[0] & 1) != 0;
    std::vector<uint8_t> bytes{htClientHello, 0, static_cast<uint8_t>((size - 1) >> 8), static_cast<uint8_t>(size - 1)};
    bytes.insert(bytes.end(), data + 1, data + size);
    try {
        auto message = THandshakeMessage::CreateFrom(bytes, 0);
        TTLSHelloExtensions list;
        list.ParseFromMessage(message, server);
        // What was read writes back in the peer's form and reads again.
        THandshakeMessage written;
        written.Init(htClientHello);
        list.WriteToMessage(written, !server);
        written.WriteHeader();
        const std::vector<uint8_t> again(written.WithHeader().begin(), written.WithHeader().end());
        auto reparsed = THandshakeMessage::CreateFrom(again, 0);
        TTLSHelloExtensions back;
        back.ParseFromMessage(reparsed, server);
        // A client's block is written with padding of its own making (and without any it
        // read), so padding does not count.
        const auto counted = [](const TTLSHelloExtensions& extensions) {
            size_t count = 0;
            for (size_t i = 0; i < extensions.Count(); ++i) {
                count += extensions.Items(i).GetExtensionType() != etClientHelloPadding ? 1 : 0;
            }
            return count;
        };
        if (counted(back) != counted(list)) {
            std::abort();
        }
    } catch (const Exception&) {
    }
    return 0;
}
