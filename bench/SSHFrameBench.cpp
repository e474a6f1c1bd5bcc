// SSH-2 packet framing against the bare cryptography it wraps: 32 KiB payloads with
// aes128-ctr and hmac-sha2-256-etm@openssh.com, each iteration one packet sent and received.
//
// BM_SSHFrameRoundTrip builds the packet (payload copied in, padding, encrypt, MAC), moves it
// into the receive buffer as the socket would, and decodes it (MAC verified, decrypted,
// payload handed on). BM_RawCipherAndHmac does the same cryptography on the same number of
// bytes: encrypt and MAC, the same move, MAC and decrypt. Their ratio is the framing's cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScRNG.h"
#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/ssh/ScSSH2DataHandler.h"

using namespace halvik;

namespace {

constexpr size_t PayloadSize = 32768;

std::vector<uint8_t> Pattern(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

std::unique_ptr<TSymmetricAlgorithm> Cipher() {
    return CipherFactory::CreateCipher(saAES128_ctr, Pattern(16, 1), Pattern(16, 0x40));
}

std::unique_ptr<IHashTransform> Mac() {
    return CipherFactory::CreateHMAC(hmacSHA2_256_etm, Pattern(32, 0x80));
}

class TSink final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        benchmark::DoNotOptimize(packet.Payload().data());
        ++Packets;
    }
    void OnError(const Exception&) override { ++Errors; }
    void OnClosed() override {}

    size_t Packets = 0;
    size_t Errors = 0;
};

void BM_SSHFrameRoundTrip(benchmark::State& state) {
    const std::vector<uint8_t> payload(PayloadSize, 0x5a);
    auto random = std::make_unique<TScRandomLFSR>();
    TSsh2Packet sender;
    sender.SetKeys(Cipher(), Mac(), true);
    TSink receiver;
    receiver.SetKeys(Cipher(), Mac(), true);
    TDataPacket data;
    uint32_t sequence = 0;
    for (auto _ : state) {
        sender.Build(payload, sequence++, *random);
        const auto packet = sender.Packet();
        data.EnsureRoom(packet.size());
        std::memcpy(data.FreeRoom().data(), packet.data(), packet.size());
        data.Commit(packet.size());
        size_t need = 0;
        receiver.ProcessData(data, need);
    }
    if (receiver.Errors != 0 || receiver.Packets != static_cast<size_t>(state.iterations())) {
        state.SkipWithError("packets lost");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PayloadSize));
}

void BM_RawCipherAndHmac(benchmark::State& state) {
    // The bytes the framing encrypts and authenticates: packet_length, padding_length,
    // payload, padding (32 KiB payload: 4 + 1 + 32768 + 15).
    constexpr size_t Encrypted = 1 + PayloadSize + 15;
    std::vector<uint8_t> wire(4 + Encrypted + 32, 0x5a);
    std::vector<uint8_t> received(wire.size());
    auto encryptor = Cipher();
    auto decryptor = Cipher();
    auto sendMacObject = Mac();
    auto receiveMacObject = Mac();
    auto& sendMac = dynamic_cast<THashAlgorithm&>(*sendMacObject);
    auto& receiveMac = dynamic_cast<THashAlgorithm&>(*receiveMacObject);
    uint8_t sequence[4] = {};
    uint8_t tag[32];
    size_t bad = 0;
    for (auto _ : state) {
        encryptor->EncodeInPlace(std::span<uint8_t>(wire).subspan(4, Encrypted));
        sendMac.Initialize();
        sendMac.TransformBlock(sequence);
        sendMac.TransformBlock(std::span<const uint8_t>(wire).first(4 + Encrypted));
        sendMac.Final(std::span<uint8_t>(wire).subspan(4 + Encrypted, 32));
        std::memcpy(received.data(), wire.data(), wire.size());
        receiveMac.Initialize();
        receiveMac.TransformBlock(sequence);
        receiveMac.TransformBlock(std::span<const uint8_t>(received).first(4 + Encrypted));
        receiveMac.Final(tag);
        bad += ConstantTimeEquals(tag, std::span<const uint8_t>(received).subspan(4 + Encrypted, 32)) ? 0 : 1;
        decryptor->DecodeInPlace(std::span<uint8_t>(received).subspan(4, Encrypted));
        benchmark::DoNotOptimize(received.data());
    }
    if (bad != 0) {
        state.SkipWithError("MAC mismatch");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PayloadSize));
}

BENCHMARK(BM_SSHFrameRoundTrip);
BENCHMARK(BM_RawCipherAndHmac);

}  // namespace
