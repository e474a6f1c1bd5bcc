// libFuzzer target: SSH-2 packet decoding with fixed keys, both MAC orders.
//
// Byte 0 chooses the suite (no keys; aes128-ctr with hmac-sha2-256-etm; aes128-cbc with
// hmac-sha2-256, MAC over the plain packet; 3des-cbc with hmac-md5) and the mode, byte 1 the
// size of the pieces the input arrives in.
// - Raw mode: the rest is the received byte stream. Whatever it holds, the handler reports at
//   most one error, asks for no more than a packet's worth at a time and never crashes.
// - Built mode: the rest is cut into payloads (a length byte, then the bytes), which are
//   framed with the same keys, and one bit of the stream may be flipped (two bytes choose
//   it). Unflipped, every payload comes back in order and nothing fails; flipped, the
//   packets before the flip come back and nothing at or after it does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "security/ssh/ScSSH2DataHandler.h"

using namespace halvik;

namespace {

struct TSuite {
    bool Keys;
    TScSymmetricAlgorithm Cipher;
    TScHMACAlgorithm Mac;
};

constexpr TSuite Suites[] = {
    {false, saAES128_ctr, hmacSHA1},
    {true, saAES128_ctr, hmacSHA2_256_etm},
    {true, saAES128_cbc, hmacSHA2_256},
    {true, saTripleDES_cbc, hmacMD5},
};

std::vector<uint8_t> Pattern(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

template <typename T>
void Install(T& target, const TSuite& suite) {
    if (!suite.Keys) {
        return;
    }
    target.SetKeys(CipherFactory::CreateCipher(suite.Cipher, Pattern(CipherFactory::GetKeySize(suite.Cipher), 1),
                                               Pattern(CipherFactory::GetBlockSize(suite.Cipher), 0x40)),
                   CipherFactory::CreateHMAC(suite.Mac, Pattern(CipherFactory::GetHMACSize(suite.Mac), 0x80)),
                   IsSSHEncryptThenMac(suite.Mac));
}

// The padding is not random here, so that every run of an input is the same.
class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (auto& byte : buffer) {
            byte = 0xa5;
        }
    }
};

class TCollector final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        Payloads.emplace_back(packet.Payload().begin(), packet.Payload().end());
    }
    void OnError(const Exception&) override { ++Errors; }
    void OnClosed() override {}

    std::vector<std::vector<uint8_t>> Payloads;
    int Errors = 0;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void Feed(TCollector& handler, std::span<const uint8_t> stream, size_t step) {
    TDataPacket data;
    for (size_t at = 0; at < stream.size(); at += step) {
        data.Append(stream.subspan(at, std::min(step, stream.size() - at)));
        size_t need = 0;
        handler.ProcessData(data, need);
        Check(need <= TSsh2Packet::MaxPacketLength + 64);
        Check(handler.Errors <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) {
        return 0;
    }
    const TSuite& suite = Suites[bytes[0] & 3];
    const bool built = (bytes[0] & 4) != 0;
    const size_t step = size_t{bytes[1]} * 7 + 1;
    std::span<const uint8_t> rest(bytes + 2, size - 2);

    TCollector handler;
    Install(handler, suite);
    if (!built) {
        Feed(handler, rest, step);
        return 0;
    }

    // Built mode: flip position first (0xffff: no flip), then the payloads.
    if (rest.size() < 2) {
        return 0;
    }
    const size_t flip = size_t{rest[0]} << 8 | rest[1];
    rest = rest.subspan(2);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<size_t> ends;
    std::vector<uint8_t> stream;
    TSsh2Packet sender;
    Install(sender, suite);
    TFixedRandom random;
    uint32_t sequence = 0;
    while (!rest.empty()) {
        const size_t length = std::min<size_t>(rest[0], rest.size() - 1);
        payloads.emplace_back(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(length));
        rest = rest.subspan(1 + length);
        sender.Build(payloads.back(), sequence++, random);
        stream.insert(stream.end(), sender.Packet().begin(), sender.Packet().end());
        ends.push_back(stream.size());
    }
    const bool flipped = flip != 0xffff && flip / 8 < stream.size();
    if (flipped) {
        stream[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
    }
    Feed(handler, stream, step);
    if (!flipped) {
        Check(handler.Errors == 0);
        Check(handler.Payloads == payloads);
        return 0;
    }
    // The packets wholly before the flipped byte come back unchanged; none after it does.
    size_t before = 0;
    while (before < ends.size() && ends[before] <= flip / 8) {
        ++before;
    }
    if (suite.Keys) {
        Check(handler.Payloads.size() == before);
    } else {
        // Without a MAC a flipped payload or padding bit goes through unnoticed, which is
        // why the first exchange signs what it relies on; only the count is bounded.
        Check(handler.Payloads.size() <= payloads.size());
    }
    for (size_t i = 0; i < std::min(before, handler.Payloads.size()); ++i) {
        Check(handler.Payloads[i] == payloads[i]);
    }
    return 0;
}
