// libFuzzer target: server flights into the TLS client after a fixed ClientHello
// (deterministic randomness, every suite offered, anonymous ones too). The input's first
// byte chooses the hello: odd offers TLS 1.0 to 1.3 (key shares, the TLS 1.3 suites; the
// records after a TLS 1.3 ServerHello reach the handshake layer as they came, so the
// encrypted flight's messages are fuzzed as plaintext), even TLS 1.0 to 1.2. Then a run of
// records: a byte (odd: change_cipher_spec, even: handshake), a 16-bit length and the
// fragment. Whatever comes, the client raises an alert error or a plain error, never
// crashes, and never takes more than the input holds.

#include <algorithm>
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
    if (size < 1 || size > 300000) {
        return 0;
    }
    const bool tls13 = (data[0] & 1) != 0;
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{1, 2, 3});
    TRecordLayer records(*random);
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.TrustServerCertificate = true;  // the chain checks have their own targets
    for (int suite = caAnon_RC4_128_MD5; suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256; ++suite) {
        options.CipherAlgorithms.push_back(static_cast<TScSSLCipherAlgorithm>(suite));
    }
    if (tls13) {
        options.Protocols = {spTls1, spTls11, spTls12, spTls13};
        for (const auto suite : {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256}) {
            options.CipherAlgorithms.push_back(suite);
        }
    }
    TClientHandshakeLayer layer(records, options, *random);
    try {
        layer.SendClientHello();
        // Our legacy session id, which a ServerHello must echo: the fuzzer cannot guess it, so
        // a 32-byte id in a record that starts with a ServerHello is replaced by it.
        const auto hello = layer.Transcript();
        const std::vector<uint8_t> sessionID(hello.begin() + 39, hello.begin() + 39 + hello[38]);
        std::vector<uint8_t> fragment;
        std::span<const uint8_t> rest(data + 1, size - 1);
        while (rest.size() >= 3) {
            const bool changeCipherSpec = (rest[0] & 1) != 0;
            const size_t length = std::min<size_t>((rest[1] << 8) | rest[2], rest.size() - 3);
            fragment.assign(rest.begin() + 3, rest.begin() + 3 + static_cast<ptrdiff_t>(length));
            rest = rest.subspan(3 + length);
            if (tls13 && fragment.size() >= 39 + 32 && fragment[0] == htServerHello && fragment[38] == 32 &&
                sessionID.size() == 32) {
                std::copy(sessionID.begin(), sessionID.end(), fragment.begin() + 39);
            }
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
