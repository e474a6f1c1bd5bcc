#pragma once

// One input of the TDS 5.0 token fuzz target (tests/tds/Tds5TokenFuzz.cpp), replayed through the
// real token dispatch and value decoders; the unit tests replay the seed corpus and the inputs
// that once broke the engine (tests/data/tds5-tokens) the same way. Byte 0 picks the path: even,
// the answer to the login (LOGINACK, CAPABILITY, MSG and PARAMFMT/PARAMS flowing into the
// password exchange, kind 1 needing no key); odd, the answer to a language request whose rows
// are all decoded into variants (or, with bit 1 set, into record blocks of 1 to 8 rows, bits 2-4,
// through the fast row path). The rest is the token stream, cut into 512-byte packets. Every
// packet is read on the calling thread (no background reader).
//
// A malformed answer raises Exception, which ends the replay: its text is returned (empty when
// the answer was read to its end). EAssertionFailed (a broken rule of the code, never a
// condition the server's bytes may bring about) is passed on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Assert.h"
#include "tds/Tds5CommandContext.h"
#include "tds/Tds5Protocol.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik::test {

inline std::string ReplayTokenAnswer(const uint8_t* data, size_t size) {
    if (size < 1) {
        return {};
    }
    const std::vector<uint8_t> tokens(data + 1, data + size);
    std::vector<uint8_t> packets = MakePackets(tokens, 512);
    // A second answer for the password messages.
    const std::vector<uint8_t> again = MakePackets(tokens, 512);
    packets.insert(packets.end(), again.begin(), again.end());
    TTDS5Protocol protocol;
    protocol.SetVio(std::make_unique<TMemoryVio>(packets));
    auto onError = [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); };
    auto onMessages = [](const TTDSServerErrorContextArray&, void*) {};
    try {
        if ((data[0] & 1) == 0) {
            TTDSConnectionSettings settings;
            settings.UserName = "u";
            settings.Password = "p";
            settings.CltIntName = "h";
            protocol.Connect(settings, onError, onMessages, nullptr);
            return {};
        }
        protocol.TTDSProtocol::Connect(TTDSConnectionSettings{}, onError, onMessages, nullptr);
        protocol.SetMaxPacketSize(512);
        TTDS5CommandContext context(&protocol);
        context.FNoBackgroundRead = true;
        context.FSQL = "x";
        context.InitCommand();
        context.SendLanguage(false);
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
    } catch (const EAssertionFailed&) {
        throw;
    } catch (const Exception& e) {
        return e.what();  // malformed answers are expected to raise
    }
    return {};
}

}  // namespace halvik::test
