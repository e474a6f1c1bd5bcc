// Fuzz target: arbitrary bytes as what the peer of a session-multiplexed connection sends.
// The packet handler must raise or deliver, never crash, over-read, allocate beyond the
// payload cap or wait for bytes that cannot come.
// Input: byte 0 picks how many sessions are open (1 to 4) and how the reads are sized; the
// rest arrives on the connection.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tds/TdsSMPProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvik;
    if (size < 1) {
        return 0;
    }
    const size_t sessions = 1 + (data[0] & 3);
    const size_t readSize = 1 + (data[0] >> 2) * 97;
    const uint8_t* incoming = data + 1;
    const size_t incomingSize = size - 1;
    size_t pos = 0;
    TSMPProtocol protocol([](std::span<const uint8_t> bytes) { return static_cast<int32_t>(bytes.size()); },
                          [&](std::span<uint8_t> dest) -> int32_t {
                              const size_t n = std::min(dest.size(), incomingSize - pos);
                              std::memcpy(dest.data(), incoming + pos, n);
                              pos += n;
                              return static_cast<int32_t>(n);
                          });
    std::vector<uint16_t> sids;
    for (size_t i = 0; i < sessions; ++i) {
        sids.push_back(protocol.CreateSession());
    }
    std::vector<uint8_t> buffer(readSize);
    try {
        // Read the sessions in turn; a read with nothing queued receives the next packet.
        for (size_t round = 0; round < 100000; ++round) {
            const uint16_t sid = sids[round % sids.size()];
            if (!protocol.HasSession(sid)) {
                continue;
            }
            protocol.ReadData(sid, buffer);
            if (round % 7 == 0 && protocol.HasSession(sid)) {
                protocol.WriteData(sid, std::span<const uint8_t>(buffer.data(), 1));
            }
            if (protocol.SessionCount() == 0) {
                break;
            }
        }
    } catch (const Exception&) {
        // Malformed streams are expected to raise.
    }
    return 0;
}
