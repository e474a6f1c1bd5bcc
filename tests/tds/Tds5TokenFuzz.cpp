// Fuzz target: arbitrary bytes as the TDS 5.0 server's answer, through the real token
// dispatch and value decoders. Byte 0 picks the path: even, the answer to the login (LOGINACK,
// CAPABILITY, MSG and PARAMFMT/PARAMS flowing into the password exchange, kind 1 needing no
// key); odd, the answer to a language request whose rows are all decoded into variants (or,
// with bit 1 set, into record blocks through the fast row path). The
// rest is the token stream, cut into 512-byte packets. The engine must raise or finish, never
// crash, read out of bounds, allocate without bound or wait for bytes that cannot come.
// Every packet is read on the fuzzing thread (no background reader): no thread is started per
// input, and an input replays the same way. The seed corpus, real answers of the test server,
// is tests/data/tds5-tokens (made by its make-corpus.py).

#include <cstddef>
#include <cstdint>

#include "tds/Tds5CommandContext.h"
#include "tds/Tds5Protocol.h"
#include "tests/tds/TdsTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvik;
    if (size < 1) {
        return 0;
    }
    const std::vector<uint8_t> tokens(data + 1, data + size);
    std::vector<uint8_t> packets = test::MakePackets(tokens, 512);
    // A second answer for the password messages.
    const std::vector<uint8_t> again = test::MakePackets(tokens, 512);
    packets.insert(packets.end(), again.begin(), again.end());
    TTDS5Protocol protocol;
    protocol.SetVio(std::make_unique<test::TMemoryVio>(packets));
    auto onError = [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); };
    auto onMessages = [](const TTDSServerErrorContextArray&, void*) {};
    try {
        if ((data[0] & 1) == 0) {
            TTDSConnectionSettings settings;
            settings.UserName = "u";
            settings.Password = "p";
            settings.CltIntName = "h";
            protocol.Connect(settings, onError, onMessages, nullptr);
            return 0;
        }
        protocol.TTDSProtocol::Connect(TTDSConnectionSettings{}, onError, onMessages, nullptr);
        protocol.SetMaxPacketSize(512);
        TTDS5CommandContext context(&protocol);
        context.FNoBackgroundRead = true;
        context.FSQL = "x";
        context.InitCommand();
        context.SendLanguage(false);
        // Bit 1 of byte 0: the rows through the fast row path, in blocks of 1 to 8 rows.
        const bool blocks = (data[0] & 2) != 0;
        const size_t blockRows = 1 + ((data[0] >> 2) & 7);
        std::vector<uint8_t> records;
        std::vector<uint8_t> arena;
        for (int results = 0; results < 64; ++results) {
            if (blocks) {
                records.resize(context.RowLayout().RecordSize * blockRows);
                while (!records.empty() && context.FetchBlock(records, arena) > 0) {
                }
            }
            TTDSCellValues cells(context.FFieldInfos.size());
            while (context.FetchRow(cells, false)) {
                for (size_t i = 0; i < cells.size(); ++i) {
                    (void)context.CellToVariant(context.FFieldInfos[i], cells[i]);
                }
            }
            if (context.ResponseComplete() && !context.ReadStream().HasData()) {
                break;
            }
            context.InitResult();
            context.ReadNext();
        }
    } catch (const Exception&) {
        // Malformed answers are expected to raise.
    }
    return 0;
}
