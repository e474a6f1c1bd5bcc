// libFuzzer target: handshake reassembly. The input is cut into handshake records (a
// length byte, then its bytes); a message of type KeyUpdate installs new read keys, so the
// key-change rules run too. Whatever the bytes, the layer fails with an alert, never keeps
// more than one message's bound and never crashes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/tls/ScHandshakeLayer.h"

using namespace halvik;

namespace {

class TFuzzHandshake final : public THandshakeLayer {
public:
    using THandshakeLayer::THandshakeLayer;

protected:
    void ProcessHandshakeMessage(THandshakeMessage& message) override {
        if (message.MessageType() == htKeyUpdate) {
            auto cipher = TCipherSuites::CreateCipher(caAES_128_GCM_SHA256);
            cipher->SetMode(cmGCM);
            cipher->SetKey(std::vector<uint8_t>(16, 1));
            InstallRemoteKeys(std::move(cipher), std::vector<uint8_t>(12, 2), nullptr);
        }
        while (message.RestCount() > 0) {
            message.ReadByte();
        }
    }
    bool ChangeCipherSpecExpected() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{2});
    TRecordLayer layer(*random);
    TFuzzHandshake handshake(layer, ceClient);
    size_t pos = 0;
    try {
        while (pos < size) {
            const size_t n = std::min<size_t>(data[pos], size - pos - 1);
            const std::span<const uint8_t> record(data + pos + 1, n);
            pos += 1 + n;
            if (n == 1 && record[0] == 1) {
                handshake.ProcessChangeCipherSpec(record);
            } else {
                handshake.ProcessHandshakeRecord(record);
            }
            if (handshake.PendingBytes() > 4 + THandshakeLayer::MaxMessageSize) {
                __builtin_trap();
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
