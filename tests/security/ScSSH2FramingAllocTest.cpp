// Packets are built and decoded without allocating: once the buffers have grown to the packet
// size, a stream of packets of that size or smaller costs no heap call; and a packet's write
// that the kernel takes at once costs none either, nor a look at what the peer acknowledged.
// Counted by replacing the global operator new of this test executable (it forwards to malloc
// and counts only while a test asks it to).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "crypto/ScAlgorithmSupport.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSHSocket.h"
#include "tests/net/LoopbackPeer.h"

namespace {

std::atomic<bool> GCounting{false};
std::atomic<size_t> GAllocations{0};

}  // namespace

void* operator new(size_t size) {
    if (GCounting.load(std::memory_order_relaxed)) {
        GAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace halvik {
namespace {

class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (auto& byte : buffer) {
            byte = 0x2b;
        }
    }
};

class TCountingSink final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override { Bytes += packet.Payload().size(); }
    void OnError(const Exception&) override { ++Errors; }
    void OnClosed() override {}

    size_t Bytes = 0;
    int Errors = 0;
};

struct TAllocSuite {
    const char* Name;
    TScSymmetricAlgorithm Cipher;
    TScHMACAlgorithm Mac;
};

TEST(SSH2FramingAllocation, NonePerPacketOnceTheBuffersHaveGrown) {
    const TAllocSuite suites[] = {
        {"aes128-ctr, hmac-sha2-256-etm", saAES128_ctr, hmacSHA2_256_etm},
        {"aes256-cbc, hmac-sha2-512", saAES256_cbc, hmacSHA2_512},
        {"3des-cbc, hmac-sha1", saTripleDES_cbc, hmacSHA1},
    };
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.Name);
        const std::vector<uint8_t> key(32, 1), iv(16, 2), macKey(64, 3);
        auto cipher = [&] {
            return CipherFactory::CreateCipher(suite.Cipher, std::span(key).first(CipherFactory::GetKeySize(suite.Cipher)),
                                               std::span(iv).first(CipherFactory::GetBlockSize(suite.Cipher)));
        };
        TSsh2Packet sender;
        sender.SetKeys(cipher(), CipherFactory::CreateHMAC(suite.Mac, macKey), IsSSHEncryptThenMac(suite.Mac));
        TCountingSink receiver;
        receiver.SetKeys(cipher(), CipherFactory::CreateHMAC(suite.Mac, macKey), IsSSHEncryptThenMac(suite.Mac));
        TDataPacket data;
        TFixedRandom random;
        const std::vector<uint8_t> payload(32768, 0x61);
        uint32_t sequence = 0;
        auto roundTrip = [&](size_t size) {
            sender.Build(std::span(payload).first(size), sequence++, random);
            const auto packet = sender.Packet();
            data.EnsureRoom(packet.size());
            std::copy(packet.begin(), packet.end(), data.FreeRoom().begin());
            data.Commit(packet.size());
            size_t need = 0;
            receiver.ProcessData(data, need);
        };
        roundTrip(payload.size());  // the buffers grow to the largest packet here
        GAllocations.store(0);
        GCounting.store(true);
        for (const size_t size : {size_t{32768}, size_t{0}, size_t{1}, size_t{1000}, size_t{32767}, size_t{32768}}) {
            roundTrip(size);
        }
        GCounting.store(false);
        EXPECT_EQ(GAllocations.load(), 0u);
        EXPECT_EQ(receiver.Errors, 0);
        EXPECT_EQ(receiver.Bytes, 32768u * 3 + 1 + 1000 + 32767);
    }
}

// TCP that counts its looks at what the peer acknowledged.
class TCountingTcp final : public TCRVioTcp {
public:
    explicit TCountingTcp(int port) : TCRVioTcp(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4) {}
    int64_t UnacknowledgedBytes() override {
        ++Looks;
        return TCRVioTcp::UnacknowledgedBytes();
    }
    std::atomic<int> Looks{0};
};

// Packets written through the SSH socket under a send time-out, to a peer that reads them all:
// each goes at once, with no allocation and no ioctl of the write rule, and none is a sign of
// the peer's life (the kernel took them into room that was there).
TEST(SSH2FramingAllocation, NoneAndNoLookPerWriteThatGoesAtOnce) {
    test::TLoopbackPeer peer([](int fd) {
        uint8_t buffer[16384];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    ASSERT_TRUE(peer.Bound());
    TCountingTcp vio(peer.Port());
    vio.SetSendTimeout(2);
    vio.Connect();
    TPlainSocket socket(vio, nullptr);
    std::atomic<int64_t> moved{0};
    const std::vector<uint8_t> packet(1000, 0x62);
    socket.Write(packet, &moved);  // anything done once per connection happens here
    GAllocations.store(0);
    GCounting.store(true);
    for (int i = 0; i < 200; ++i) {
        socket.Write(packet, &moved);
    }
    GCounting.store(false);
    EXPECT_EQ(GAllocations.load(), 0u);
    EXPECT_EQ(vio.Looks.load(), 0);
    EXPECT_EQ(moved.load(), 0);
}

}  // namespace
}  // namespace halvik
