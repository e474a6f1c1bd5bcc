// Packets are built and decoded without allocating: once the buffers have grown to the packet
// size, a stream of packets of that size or smaller costs no heap call. Counted by replacing
// the global operator new of this test executable (it forwards to malloc and counts only
// while a test asks it to).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "crypto/ScAlgorithmSupport.h"
#include "security/ssh/ScSSH2DataHandler.h"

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

}  // namespace
}  // namespace halvik
