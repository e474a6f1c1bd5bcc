// libFuzzer target: server flights into the TLS 1.0-1.2 client after a fixed ClientHello
// (deterministic randomness, every suite offered, anonymous ones too). The input is a run
// of records: a byte (odd: change_cipher_spec, even: handshake), a 16-bit length and the
// fragment. Whatever comes, the client raises an alert error or a plain error, never
// crashes, and never takes more than the input holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScRNG.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/ScRecordLayer.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300000) {
        return 0;
    }
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{1, 2, 3});
    TRecordLayer records(*random);
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.TrustServerCertificate = true;  // the chain checks have their own targets
    for (int suite = caAnon_RC4_128_MD5; suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256; ++suite) {
        options.CipherAlgorithms.push_back(static_cast<TScSSLCipherAlgorithm>(suite));
    }
    TClientHandshakeLayer layer(records, options, *random);
    try {
        layer.SendClientHello();
        std::span<const uint8_t> rest(data, size);
        while (rest.size() >= 3) {
            const bool changeCipherSpec = (rest[0] & 1) != 0;
            const size_t length = std::min<size_t>((rest[1] << 8) | rest[2], rest.size() - 3);
            const auto fragment = rest.subspan(3, length);
            rest = rest.subspan(3 + length);
            if (changeCipherSpec) {
                layer.ProcessChangeCipherSpec(fragment);
            } else {
                layer.ProcessHandshakeRecord(fragment);
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
