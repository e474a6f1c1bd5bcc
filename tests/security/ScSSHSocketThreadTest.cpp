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
#include "crypto/ScAlgorithmSupport.h"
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

Bytes Frame(TSsh2Packet& packet, const Bytes& payload, uint32_t sequence) {
    TFixedRandom random;
    packet.Build(payload, sequence, random);
    return Bytes(packet.Packet().begin(), packet.Packet().end());
}

struct TPumpCase {
    enum TTail { tlNone, tlZeroLength, tlFlippedCbcLength };
    const char* Name;
    TTail Tail;          // after the good packets: nothing, a packet_length of 0 (no keys), or a
                         // packet whose first cipher block was flipped (aes128-cbc, MAC after)
    bool LargestPacket;  // keys with the longest MAC and a packet of the largest size
    TScErrorCode Error;  // the one error expected, seSuccess for none
};

std::unique_ptr<TSymmetricAlgorithm> PumpCipher() {
    return CipherFactory::CreateCipher(saAES256_ctr, Bytes(32, 1), Bytes(16, 2));
}

std::unique_ptr<IHashTransform> PumpMac() {
    return CipherFactory::CreateHMAC(hmacSHA2_512_etm, Bytes(64, 3));
}

std::unique_ptr<TSymmetricAlgorithm> CbcCipher() {
    return CipherFactory::CreateCipher(saAES128_cbc, Bytes(16, 4), Bytes(16, 5));
}

std::unique_ptr<IHashTransform> CbcMac() {
    return CipherFactory::CreateHMAC(hmacSHA2_256, Bytes(32, 6));
}

TEST(SSHSocketPump, PacketsFlowToTheHandlerOnTheReceiveThread) {
    const TPumpCase cases[] = {
        {"peer closes", TPumpCase::tlNone, false, seSuccess},
        {"bad length", TPumpCase::tlZeroLength, false, seInvalidPacketSize},
        {"largest packet", TPumpCase::tlNone, true, seSuccess},
        // The peer closes while the bad length's input is being swallowed: the MAC error all
        // the same, not a plain close.
        {"peer closes during the CBC counter-measure", TPumpCase::tlFlippedCbcLength, false,
         seHashVerificationNotCorrespond},
    };
    for (const TPumpCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::vector<Bytes> payloads =
            row.LargestPacket ? std::vector<Bytes>{Bytes(133080, 0x3c), Bytes(10, 1)}
                              : std::vector<Bytes>{Bytes(1, 21), Bytes(20000, 0x42), Bytes(100, 7), Bytes(60000, 0x99)};
        TSsh2Packet sender;
        if (row.LargestPacket) {
            sender.SetKeys(PumpCipher(), PumpMac(), true);
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            sender.SetKeys(CbcCipher(), CbcMac(), false);
        }
        Bytes stream;
        uint32_t sequence = 0;
        for (const auto& payload : payloads) {
            const Bytes packet = Frame(sender, payload, sequence++);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        if (row.Tail == TPumpCase::tlZeroLength) {
            const Bytes bad = {0, 0, 0, 0, 4, 0, 0, 0};
            stream.insert(stream.end(), bad.begin(), bad.end());
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            Bytes bad = Frame(sender, Bytes(50, 5), sequence++);
            bad[0] ^= 0x80;  // the whole first block decrypts to garbage
            stream.insert(stream.end(), bad.begin(), bad.end());
        }
        TLoopbackPeer peer([&](int fd) {
            // In pieces, so that packets straddle receives; the first piece is only the first
            // length field, so that the handler then needs a whole packet at once.
            for (size_t at = 0, piece = 4; at < stream.size(); at += piece, piece = 3000) {
                TLoopbackPeer::SendAll(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                 stream.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(stream.size(), at + piece))));
                std::this_thread::sleep_for(std::chrono::milliseconds(piece == 4 ? 300 : 5));
            }
            if (row.Tail == TPumpCase::tlZeroLength) {
                TLoopbackPeer::WaitForClose(fd);  // the client must close, not the peer
            }
        });
        TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
        vio.Connect();
        TPumpRecorder handler;
        if (row.LargestPacket) {
            handler.SetKeys(PumpCipher(), PumpMac(), true);
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            handler.SetKeys(CbcCipher(), CbcMac(), false);
        }
        {
            TPlainSocket socket(vio, &handler);
            socket.BeginReceive();
            std::vector<Bytes> received;
            std::vector<TScErrorCode> errors;
            int closes = 0;
            handler.WaitForClose(received, errors, closes);
            EXPECT_EQ(closes, 1);
            EXPECT_EQ(received, payloads);
            if (row.Error != seSuccess) {
                EXPECT_EQ(errors, std::vector<TScErrorCode>{row.Error});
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
