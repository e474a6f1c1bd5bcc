// Fuzz target: arbitrary bytes as the server's answer. The engine must raise or finish,
// never crash, read out of bounds or wait for bytes that cannot come.
// Input: byte 0 picks the packet size, byte 1 the column count, the rest is the answer
// (packet headers included) as it arrives on the connection.

#include <cstddef>
#include <cstdint>

#include "tests/tds/TdsTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvik;
    if (size < 2) {
        return 0;
    }
    const uint16_t packetSize = static_cast<uint16_t>(512 + data[0] * 256);
    const size_t columns = data[1] % 5;
    test::TTestProtocol protocol;
    protocol.SetVio(std::make_unique<test::TMemoryVio>(std::vector<uint8_t>(data + 2, data + size)));
    try {
        protocol.ConnectForTest(packetSize);
        test::TTestContext context(&protocol);
        context.SetIntColumns(columns);
        context.SetResponseComplete(false);
        protocol.SetResponseComplete(false);
        context.StartResponse();
        TTDSCellValues cells(columns);
        while (context.FetchRow(cells, false)) {
        }
    } catch (const Exception&) {
        // Malformed answers are expected to raise.
    }
    return 0;
}
