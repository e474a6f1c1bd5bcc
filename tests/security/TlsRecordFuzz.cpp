// libFuzzer target: TLS record unprotection with fixed keys.
//
// Byte 0 chooses the suite and version (no keys; AES-GCM, ChaCha20-Poly1305, CBC with
// SHA-1 and SHA-384 in TLS 1.2, chained CBC in TLS 1.0, RC4, AES-GCM in TLS 1.3), byte 1
// the size of the pieces the rest arrives in. Whatever the bytes, the layer fails with an
// alert or a peer's alert, never reads outside its buffer and never buffers more than one
// record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"

using namespace halvik;

namespace {

struct TSuite {
    TScSSLCipherAlgorithm Suite;
    TScSSLProtocol Protocol;
};

constexpr TSuite Suites[] = {
    {caNone, spTls12},
    {caECDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12},
    {caRSA_AES_128_CBC_SHA, spTls12},
    {caECDHE_RSA_AES_256_CBC_SHA384, spTls12},
    {caRSA_AES_128_CBC_SHA, spTls1},
    {caRSA_RC4_128_SHA, spTls1},
    {caAES_128_GCM_SHA256, spTls13},
};

class TSink final : public IHandshakeRecords {
public:
    TScSSLStatus ProcessHandshakeRecord(std::span<const uint8_t>) override { return ssOK; }
    TScSSLStatus ProcessChangeCipherSpec(std::span<const uint8_t>) override { return ssMessageIncomplete; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const TSuite& suite = Suites[data[0] % std::size(Suites)];
    const size_t step = data[1] == 0 ? size : data[1];
    static auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{1});
    TRecordLayer layer(*random);
    TSink sink;
    layer.SetHandshakeRecords(&sink);
    layer.SetProtocol(suite.Protocol);
    layer.SetHandshaking((data[0] & 0x80) != 0);
    if (suite.Suite != caNone) {
        const auto& info = TCipherSuites::Info(suite.Suite);
        auto cipher = TCipherSuites::CreateCipher(suite.Suite);
        cipher->SetMode(info.Mode);
        cipher->SetKey(std::vector<uint8_t>(info.KeyLength, 0x42));
        if (info.Mode == cmCBC && suite.Protocol == spTls1) {
            cipher->SetIV(std::vector<uint8_t>(info.IVLength, 0x24));
        }
        std::unique_ptr<THashAlgorithm> mac;
        const std::vector<uint8_t> macKey(48, 0x11);
        if (info.Mode != cmGCM) {
            mac = info.Hash == haSHA2_384 ? std::unique_ptr<THashAlgorithm>(THMAC::Create<THash_SHA2_384>(macKey))
                                          : std::unique_ptr<THashAlgorithm>(THMAC::Create<THash_SHA1>(macKey));
        }
        layer.SetRemoteCipher(std::move(cipher), std::vector<uint8_t>(12, 0x33), std::move(mac));
    }
    TRecordMessage input;
    TReceiveBuffer receive(16384);
    size_t pos = 2;
    try {
        while (pos < size) {
            const size_t n = std::min(step, size - pos);
            input.EnsureCapacity(n);
            std::memcpy(input.Buffer.data() + input.Count, data + pos, n);
            input.Count += n;
            pos += n;
            size_t needed = 0;
            if (layer.ProcessRecords(input, receive, needed) == ssShuttedDown) {
                break;
            }
            // Nothing but one record in progress is ever kept.
            if (input.Count - input.Offset > 5 + 16384 + TRecordLayer::Expansion12) {
                __builtin_trap();
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
