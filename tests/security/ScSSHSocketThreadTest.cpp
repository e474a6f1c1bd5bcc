// The receive pump of the SSH socket on the transport's receive thread: packets larger than
// one receive are completed with synchronous reads, a framing error is reported once and
// closes the socket, and the peer's close reaches the handler.

#include "security/ssh/ScSSHSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::TLoopbackPeer;
using Bytes = std::vector<uint8_t>;

class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (auto& byte : buffer) {
            byte = 0x11;
        }
    }
};

// Records on the receive thread; the test thread waits for it.
class TPumpRecorder final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        std::scoped_lock lock(FLock);
        FPayloads.emplace_back(packet.Payload().begin(), packet.Payload().end());
        FChanged.notify_all();
    }
    void OnError(const Exception& error) override {
        std::scoped_lock lock(FLock);
        const auto* scError = dynamic_cast<const EScError*>(&error);
        FErrors.push_back(scError ? scError->ErrorCode() : seInternalError);
        FChanged.notify_all();
    }
    void OnClosed() override {
        std::scoped_lock lock(FLock);
        ++FCloses;
        FChanged.notify_all();
    }

    // Waits up to 10 seconds for a close; returns what was recorded.
    void WaitForClose(std::vector<Bytes>& payloads, std::vector<TScErrorCode>& errors, int& closes) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FCloses > 0; });
        payloads = FPayloads;
        errors = FErrors;
        closes = FCloses;
    }

private:
    std::mutex FLock;  // guards the records
    std::condition_variable FChanged;
    std::vector<Bytes> FPayloads;
    std::vector<TScErrorCode> FErrors;
    int FCloses = 0;
};

Bytes Frame(TSsh2Packet& packet, const Bytes& payload) {
    TFixedRandom random;
    packet.Build(payload, 0, random);
    return Bytes(packet.Packet().begin(), packet.Packet().end());
}

struct TPumpCase {
    const char* Name;
    bool BadPacketLast;  // a packet_length of 0 after the good packets
};

TEST(SSHSocketPump, PacketsFlowToTheHandlerOnTheReceiveThread) {
    const std::vector<Bytes> payloads = {Bytes(1, 21), Bytes(20000, 0x42), Bytes(100, 7), Bytes(60000, 0x99)};
    for (const TPumpCase& row : {TPumpCase{"peer closes", false}, TPumpCase{"bad length", true}}) {
        SCOPED_TRACE(row.Name);
        TSsh2Packet sender;
        Bytes stream;
        for (const auto& payload : payloads) {
            const Bytes packet = Frame(sender, payload);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        if (row.BadPacketLast) {
            const Bytes bad = {0, 0, 0, 0, 4, 0, 0, 0};
            stream.insert(stream.end(), bad.begin(), bad.end());
        }
        TLoopbackPeer peer([&](int fd) {
            // In pieces, so that packets straddle receives.
            for (size_t at = 0; at < stream.size(); at += 3000) {
                TLoopbackPeer::SendAll(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                 stream.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(stream.size(), at + 3000))));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (row.BadPacketLast) {
                TLoopbackPeer::WaitForClose(fd);  // the client must close, not the peer
            }
        });
        TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
        vio.Connect();
        TPumpRecorder handler;
        {
            TPlainSocket socket(vio, &handler);
            socket.BeginReceive();
            std::vector<Bytes> received;
            std::vector<TScErrorCode> errors;
            int closes = 0;
            handler.WaitForClose(received, errors, closes);
            EXPECT_EQ(closes, 1);
            EXPECT_EQ(received, payloads);
            if (row.BadPacketLast) {
                EXPECT_EQ(errors, std::vector<TScErrorCode>{seInvalidPacketSize});
            } else {
                EXPECT_TRUE(errors.empty());
            }
        }
        std::vector<Bytes> received;
        std::vector<TScErrorCode> errors;
        int closes = 0;
        handler.WaitForClose(received, errors, closes);
        EXPECT_EQ(closes, 1);  // the destructor's close does not report again
    }
}

}  // namespace
}  // namespace halvik
