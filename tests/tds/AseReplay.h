#pragma once

// An ASE record set over a canned TDS 5.0 response instead of a server: the response is made
// into packets once, and each Start puts it into the command's stream again (read from an
// in-memory transport) with its first tokens decoded, as an execution leaves it. Used by the
// record set's tests and its fetch benchmark.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataaccess/access/CRProps.h"
#include "tds/Tds5Classes.h"
#include "tds/Tds5CommandContext.h"
#include "tds/Tds5Protocol.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik::test {

// One column of a ROWFMT token: its name, status (0x20: nullable), user type, TDS type and the
// length, precision and scale bytes that follow the type (as the type's format wants them).
struct TReplayColumn {
    std::string Name;
    uint8_t Status = 0x20;
    int32_t UserType = 0;
    uint8_t TdsType = 0;
    std::vector<uint8_t> Format;
};

// A ROWFMT token of the columns.
inline std::vector<uint8_t> RowFormatToken(const std::vector<TReplayColumn>& columns) {
    std::vector<uint8_t> body;
    PutLE16(body, static_cast<uint16_t>(columns.size()));
    for (const TReplayColumn& column : columns) {
        body.push_back(static_cast<uint8_t>(column.Name.size()));
        body.insert(body.end(), column.Name.begin(), column.Name.end());
        body.push_back(column.Status);
        PutLE32(body, static_cast<uint32_t>(column.UserType));
        body.push_back(column.TdsType);
        body.insert(body.end(), column.Format.begin(), column.Format.end());
        body.push_back(0);  // no locale
    }
    std::vector<uint8_t> token = {0xEE};
    PutLE16(token, static_cast<uint16_t>(body.size()));
    token.insert(token.end(), body.begin(), body.end());
    return token;
}

// The packets of a response, replayed into a protocol object's stream on demand.
class TReplay {
public:
    TReplay(const std::vector<uint8_t>& tokens, size_t packetSize)
        : Response(MakePackets(tokens, packetSize)) {
        auto vio = std::make_unique<TMemoryVio>(Response);
        FMemory = vio.get();
        Protocol.SetVio(std::move(vio));
        Protocol.TTDSProtocol::Connect(
            TTDSConnectionSettings{},
            [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); },
            [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
        Protocol.SetMaxPacketSize(static_cast<uint16_t>(packetSize));
    }
    // The whole response in the context's stream, its first tokens decoded.
    void Start(TTDS5CommandContext& context) {
        FMemory->Rewind();
        context.InitCommand();
        context.ReadStream().Clear();
        context.SetResponseComplete(false);
        Protocol.SetResponseComplete(false);
        context.ReadResponse();
    }

    std::vector<uint8_t> Response;
    TTDS5Protocol Protocol;

private:
    TMemoryVio* FMemory = nullptr;
};

// A record set whose execution finds the replayed response already in its command's stream.
class TReplayRecordSet : public TTDS5RecordSet {
public:
    // Forward-only over the replay's protocol, `fetchRows` rows a block (0: the default).
    void ForwardOnlyOver(TReplay& replay, int32_t fetchRows = 0) {
        SetProp(propUniDirectional, true);
        if (fetchRows != 0) {
            SetProp(propFetchRows, fetchRows);
        }
        Command().BindProtocol(&replay.Protocol);
    }

protected:
    void ExecuteCommand(int32_t, int32_t) override { Command().SetCursorState(TCursorState::csExecuted); }
};

}  // namespace halvik::test
