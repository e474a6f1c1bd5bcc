// libFuzzer target: the SSH-2 connection's dispatch and the messages of an open channel, as
// the receive thread meets them once the keys are in place.
//
// Each input gets a fresh connection whose first key exchange runs against the in-process
// test server (curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256) over a transport
// that drops what is written. Channel 1 (a session, or with bit 0 of the first byte a
// direct-tcpip channel) is opened and confirmed with the server's window and maximum packet
// taken from the second byte. The rest of the input is cut into payloads (two bytes of
// length, then the bytes), each framed without keys and handed to the connection's framing
// as the receive pump would hand it: transport messages, global requests and replies,
// re-exchange messages, channel opens from the server and the messages of types 91 to 100.
// With bit 1 of the first byte, the reader takes what is buffered after each payload (the
// window is refilled as it does).
//
// Whatever the payloads, nothing escapes but through the handler's error report, the
// channel never buffers more than the window it granted, and nothing reads outside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "net/CRVio.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSHData.h"
#include "tests/security/SshKexTestServer.h"

using namespace halvik;

namespace {

// The local window and maximum packet the channel grants: small, so that short inputs reach
// the overrun and the adjust points.
constexpr uint32_t LocalWindow = 4096;
constexpr uint32_t LocalMaxPacket = 1024;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A connected transport that has nothing to read and drops what is written.
class TSinkVio final : public TCRVio {
public:
    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override { return static_cast<int32_t>(buffer.size()); }
    bool WaitForData(int32_t) override { return false; }
};

// Padding that is the same on every run.
class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (auto& byte : buffer) {
            byte = 0x5a;
        }
    }
};

// The connection with its first key exchange played by the test server: what the exchanger
// sends reaches the server as well as the transport, and the server's answers are what it
// receives. The identification lines are the server's parameters'.
class TFuzzConnection final : public TSsh2Connection {
public:
    explicit TFuzzConnection(test::TSshKexTestServer& server)
        : TSsh2Connection(WithSmallWindow(server.GetParameters())), FServer(server) {}

    void ExchangeIdentification() override {}
    void SendPayload(std::span<const uint8_t> payload) override {
        TSsh2Connection::SendPayload(payload);
        if (FExchanging) {
            FServer.SendPayload(payload);
        }
    }
    std::vector<uint8_t> ReceivePacket() override { return FServer.ReceivePacket(); }
    void EndFirstExchange() { FExchanging = false; }

private:
    static TSshConnectionParameters WithSmallWindow(TSshConnectionParameters parameters) {
        parameters.WindowSize = LocalWindow;
        parameters.MaxPacketSize = LocalMaxPacket;
        return parameters;
    }

    test::TSshKexTestServer& FServer;
    bool FExchanging = true;
};

// The Ed25519 key of the fixtures (made by ssh-keygen), read once.
std::shared_ptr<TScKey> ServerHostKey() {
    static const std::shared_ptr<TScKey> key = [] {
        auto read = TScKey::Create();
        read->ImportFromFile(HALVIK_SSH_DATA_DIR "/ed25519256.key");
        return read;
    }();
    return key;
}

// Frames payload without keys and hands it to the connection through handler; false once the
// handler has reported an error (the connection has ended).
bool Deliver(TSsh2ConnectionHandler& handler, std::span<const uint8_t> payload, uint32_t& sequence) {
    static TFixedRandom random;
    TSsh2Packet packet;
    packet.Build(payload, sequence++, random);
    TDataPacket data;
    data.Append(packet.Packet());
    size_t need = 0;
    handler.ProcessData(data, need);
    return !handler.IsFailed();
}

std::vector<uint8_t> Confirmation(int32_t localNumber, uint32_t window, uint32_t maxPacket) {
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpenConfirmation);
    out.WriteInt32(static_cast<uint32_t>(localNumber));
    out.WriteInt32(7);
    out.WriteInt32(window);
    out.WriteInt32(maxPacket);
    return std::vector<uint8_t>(out.Data().begin(), out.Data().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool direct = (bytes[0] & 1) != 0;
    const bool reads = (bytes[0] & 2) != 0;
    const uint32_t remoteWindow = uint32_t{bytes[1]} << 8;
    const uint32_t remoteMaxPacket = uint32_t{bytes[1]} * 4;
    std::span<const uint8_t> rest(bytes + 2, size - 2);

    test::TSshKexTestServer server(ServerHostKey(), {});
    TSinkVio vio;
    vio.Connect();
    TFuzzConnection connection(server);
    try {
        connection.OpenTransport(vio);
    } catch (const Exception&) {
        std::abort();  // the exchange with the test server always succeeds
    }
    connection.EndFirstExchange();

    // The connection's own framing has the keys; this one hands plain packets to the same
    // dispatch, as the pump would after decrypting them.
    TSsh2ConnectionHandler handler(connection);
    uint32_t sequence = 0;
    TSsh2Channel channel(connection, direct ? ctForwardedLocalToRemote : ctSession);
    bool alive = Deliver(handler, Confirmation(channel.LocalNumber(), remoteWindow, remoteMaxPacket), sequence);

    std::vector<uint8_t> taken(LocalWindow);
    while (alive && rest.size() >= 2) {
        const size_t length = std::min<size_t>((size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
        const std::span<const uint8_t> payload = rest.subspan(2, length);
        rest = rest.subspan(2 + length);
        alive = Deliver(handler, payload, sequence);
        Check(channel.GetDataLength() <= LocalWindow);
        Check(channel.LocalWindow() <= LocalWindow);
        // The reader's adjust waits at the send gate while an exchange runs, for a NEWKEYS
        // only this thread could deliver: it reads between exchanges.
        if (reads && channel.GetDataLength() > 0 && !connection.IsKeyExchangeInProgress()) {
            try {
                channel.ReadData(taken);
            } catch (const Exception&) {
                // The connection ended while the adjust went out.
            }
        }
    }
    // Closed first, so that the channel's CLOSE fails at once rather than wait at the gate.
    connection.Close();
    channel.Close();
    return 0;
}
