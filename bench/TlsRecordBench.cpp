// TLS record protection and unprotection of full 16 KiB records with fixed keys: the
// record layer's own path (in-place MAC, padding, encryption, AEAD, sequence numbers),
// side by side with `openssl speed -evp` (bench/tls_vs_openssl.py). Nothing is allocated
// per record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"

using namespace halvik;

namespace {

// The most plaintext one TLS record may carry.
constexpr size_t RecordData = 16384;
constexpr size_t Batch = 64;  // records sealed ahead for the opening benchmark

// Makes a fresh cipher on each call, owned by the caller. The key is the same byte repeated to the
// suite's key length, so ciphers made separately for the writer and the reader share it.
std::unique_ptr<TSymmetricAlgorithm> Cipher(TScSSLCipherAlgorithm suite) {
    auto cipher = TCipherSuites::CreateCipher(suite);
    cipher->SetMode(TCipherSuites::Info(suite).Mode);
    cipher->SetKey(std::vector<uint8_t>(TCipherSuites::Info(suite).KeyLength, 0x42));
    return cipher;
}

const std::vector<uint8_t> kIV(12, 0x24);

// A fixed seed, so each benchmark starts from the same random sequence.
std::unique_ptr<IScRandom> Random() {
    return TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{1});
}

template <TScSSLCipherAlgorithm Suite, TScSSLProtocol Protocol>
void BM_Seal(benchmark::State& state) {
    auto random = Random();
    TRecordLayer layer(*random);
    layer.SetProtocol(Protocol);
    layer.SetLocalCipher(Cipher(Suite), kIV, nullptr);
    const std::vector<uint8_t> data(RecordData, 0x5a);
    // Room for the plaintext, the 5-byte record header and the layer's headroom, allocated once
    // and reused by each iteration.
    std::vector<uint8_t> out(RecordData + 5 + TRecordLayer::Headroom);
    for (auto _ : state) {
        benchmark::DoNotOptimize(layer.ProtectRecord(ctApplicationData, data, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordData));
}

// Seals a batch of records before timing starts, then opens them in a cycle, with writer and
// reader sharing key and IV.
template <TScSSLCipherAlgorithm Suite, TScSSLProtocol Protocol>
void BM_Open(benchmark::State& state) {
    auto random = Random();
    TRecordLayer writer(*random);
    writer.SetProtocol(Protocol);
    writer.SetLocalCipher(Cipher(Suite), kIV, nullptr);
    const std::vector<uint8_t> data(RecordData, 0x5a);
    std::vector<std::vector<uint8_t>> records(Batch, std::vector<uint8_t>(RecordData + 5 + TRecordLayer::Headroom));
    // Sealed in order by one writer, so each record is bound to its place in the sequence and must
    // be opened in the same order. The resize cuts the buffer to the sealed length, which the loop
    // below uses as the input size.
    for (auto& record : records) {
        record.resize(writer.ProtectRecord(ctApplicationData, data, record));
    }
    TRecordLayer reader(*random);
    reader.SetProtocol(Protocol);
    reader.SetHandshaking(false);
    TRecordMessage input;
    TReceiveBuffer receive(16384);
    // Starts at the end of a batch so that the first iteration installs the reader's key.
    size_t next = Batch;
    for (auto _ : state) {
        // Without this restart the 65th open would expect sequence number 64 but get record 0, and
        // authentication would fail. The key setup is inside the timed loop, spread over 64
        // records.
        if (next == Batch) {
            // A new key restarts the sequence at the first sealed record; once per batch.
            reader.SetRemoteCipher(Cipher(Suite), kIV, nullptr);
            next = 0;
        }
        const auto& record = records[next++];
        // Opening works in place, so the sealed record is copied to keep it intact for the next
        // batch; the copy is part of the measured time.
        std::memcpy(input.Buffer.data(), record.data(), record.size());
        input.Offset = 0;
        input.Count = record.size();
        size_t needed = 0;
        reader.ProcessRecords(input, receive, needed);
        // Drops the opened plaintext, which fills the 16384-byte buffer, to make room for the next
        // record.
        receive.Skip(RecordData);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordData));
}

}  // namespace

// Suite and protocol must fit together: the ECDHE suites belong to TLS 1.2, while
// caAES_128_GCM_SHA256 is a TLS 1.3 suite.
BENCHMARK(BM_Seal<caECDHE_RSA_AES_128_GCM_SHA256, spTls12>)->Name("SealAES128GCM");
BENCHMARK(BM_Open<caECDHE_RSA_AES_128_GCM_SHA256, spTls12>)->Name("OpenAES128GCM");
BENCHMARK(BM_Seal<caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12>)->Name("SealChaCha20Poly1305");
BENCHMARK(BM_Open<caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12>)->Name("OpenChaCha20Poly1305");
BENCHMARK(BM_Seal<caAES_128_GCM_SHA256, spTls13>)->Name("SealTls13AES128GCM");
BENCHMARK(BM_Open<caAES_128_GCM_SHA256, spTls13>)->Name("OpenTls13AES128GCM");
