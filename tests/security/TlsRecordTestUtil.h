#pragma once

// Helpers of the record-layer tests: ciphers and MACs from fixed keys, the bytes a record
// layer queued, records fed to a layer in pieces, and the failure a call raised.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScRecordLayer.h"
#include "tests/support/VectorFile.h"  // ToHex, for messages

namespace halvik::test {

// Hex digits to bytes, anything else (blanks, line breaks of a published trace) skipped.
std::vector<uint8_t> Hex(std::string_view hex);
// One labelled value of the RFC 8448 simple 1-RTT trace (tests/data/vectors/tls13), under
// the step that names it ("{server} derive secret ...").
struct TTraceValue {
    std::string Step;
    std::string Label;
    std::vector<uint8_t> Bytes;
};
// The octets of a trace line ("16 03 01 ..."); "(empty)" and words are no octets.
std::vector<uint8_t> TraceOctets(const std::string& text);
std::vector<TTraceValue> ReadTrace();
// The first value with this label under a step that starts with step; throws when none.
const std::vector<uint8_t>& TraceValue(const std::vector<TTraceValue>& trace, std::string_view step,
                                       std::string_view label);

// The code of the EScError the call raised; seInternalError when it raised none.
TScErrorCode ErrorOf(const std::function<void()>& call);

// The suite's cipher with its mode and key set (and iv, when given, for TLS 1.0 CBC).
std::unique_ptr<TSymmetricAlgorithm> SuiteCipher(TScSSLCipherAlgorithm suite, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv = {});
// The suite's record HMAC (null for AEAD suites).
std::unique_ptr<THashAlgorithm> SuiteMac(TScSSLCipherAlgorithm suite, std::span<const uint8_t> key);

// Everything the layer has queued, taken out of its pipe.
std::vector<uint8_t> DrainPipe(TRecordLayer& layer);

// Collects the handshake and change_cipher_spec records a layer hands on.
class TRecordSink final : public IHandshakeRecords {
public:
    TScSSLStatus ProcessHandshakeRecord(std::span<const uint8_t> data) override;
    TScSSLStatus ProcessChangeCipherSpec(std::span<const uint8_t> data) override;
    // Says a handshake message waits for its rest (a split message's first part came).
    bool MessagePending() const override { return Pending; }
    bool Pending = false;
    std::vector<uint8_t> Handshake;
    std::vector<uint8_t> ChangeCipherSpec;
};

// The outcome of feeding bytes to ProcessRecords: the alert sent and the error raised
// (adCloseNotify / seInternalError-free when none), and the code of any other EScError.
struct TRecordOutcome {
    bool Failed = false;
    bool AlertSent = false;
    TScAlertDescription Alert = adCloseNotify;
    TScErrorCode Code = seInternalError;
    std::string Message;  // the text of the error raised
    TScSSLStatus Status = ssMessageIncomplete;
};

// Feeds bytes to layer.ProcessRecords in pieces of at most step bytes (0: all at once),
// through input; stops at the first failure.
TRecordOutcome FeedRecords(TRecordLayer& layer, TRecordMessage& input, TReceiveBuffer& receive,
                           std::span<const uint8_t> bytes, size_t step = 0);

// A stand-in for the real handshakes: the client sends a ClientHello and switches its write
// keys; the server answers with a ServerHello and switches both; keys are fixed per
// direction (AES-128-GCM). A KeyUpdate installs new read keys (a key change). A HelloRequest
// is answered at once with a Finished of one byte, as a renegotiation's flight is sent from
// the receiving thread. The server may hold its answer until the test releases it.
class TTestHandshake final : public THandshakeLayer {
public:
    TTestHandshake(TRecordLayer& layer, TScSSLConnectionEnd end);

    void SendClientHello() override;
    void Hold();
    void Release();

protected:
    void ProcessHandshakeMessage(THandshakeMessage& message) override;

private:
    std::mutex FHoldLock;  // guards FHeld
    std::condition_variable FHoldEvent;
    bool FHeld = false;
};

}  // namespace halvik::test
