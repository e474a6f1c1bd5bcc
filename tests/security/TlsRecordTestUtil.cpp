#include "tests/security/TlsRecordTestUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "security/tls/ScReceiveBuffer.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik::test {

std::vector<uint8_t> Hex(std::string_view hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    return FromHex(digits);
}

// The octets of a trace line ("16 03 01 ..."); "(empty)" and words are no octets.
std::vector<uint8_t> TraceOctets(const std::string& text) {
    std::istringstream words(text);
    std::string bytes;
    for (std::string word; words >> word;) {
        if (word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
            std::isxdigit(static_cast<unsigned char>(word[1]))) {
            bytes += word;
        }
    }
    return Hex(bytes);
}

std::vector<TTraceValue> ReadTrace() {
    std::ifstream file(VectorsDir() + "/tls13/rfc8448-simple-1rtt.txt");
    std::string line;
    while (std::getline(file, line) && line.find("RFC 8448 text begins") == std::string::npos) {
    }
    std::vector<TTraceValue> values;
    const std::regex step(R"(^   \{(client|server)\}\s+(.*)$)");
    const std::regex value(R"(^\s+(\S.*?) \((\d+) octets\):\s*(.*)$)");
    std::string currentStep;
    bool inValue = false;
    std::smatch match;
    while (std::getline(file, line)) {
        if (std::regex_match(line, match, step)) {
            currentStep = "{" + match[1].str() + "} " + match[2].str();
            if (!currentStep.empty() && currentStep.back() == ':') {
                currentStep.pop_back();
            }
            inValue = false;
        } else if (std::regex_match(line, match, value)) {
            values.push_back({currentStep, match[1].str(), TraceOctets(match[3].str())});
            inValue = true;
        } else if (line.find_first_not_of(' ') == std::string::npos) {
            inValue = false;
        } else if (inValue && line.rfind("      ", 0) == 0) {
            const auto more = TraceOctets(line);
            values.back().Bytes.insert(values.back().Bytes.end(), more.begin(), more.end());
        }
    }
    return values;
}

const std::vector<uint8_t>& TraceValue(const std::vector<TTraceValue>& trace, std::string_view step,
                                       std::string_view label) {
    for (const auto& v : trace) {
        if (v.Step.rfind(step, 0) == 0 && v.Label == label) {
            return v.Bytes;
        }
    }
    throw std::runtime_error("no " + std::string(label) + " under " + std::string(step));
}

TScErrorCode ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return seInternalError;
}

std::unique_ptr<TSymmetricAlgorithm> SuiteCipher(TScSSLCipherAlgorithm suite, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv) {
    auto cipher = TCipherSuites::CreateCipher(suite);
    cipher->SetMode(TCipherSuites::Info(suite).Mode);
    cipher->SetKey(key);
    if (!iv.empty()) {
        cipher->SetIV(iv);
    }
    return cipher;
}

std::unique_ptr<THashAlgorithm> SuiteMac(TScSSLCipherAlgorithm suite, std::span<const uint8_t> key) {
    const auto& info = TCipherSuites::Info(suite);
    if (info.Mode == cmGCM) {
        return nullptr;
    }
    switch (info.Hash) {
        case haMD5: return THMAC::Create<THash_MD5>(key);
        case haSHA1: return THMAC::Create<THash_SHA1>(key);
        case haSHA2_256: return THMAC::Create<THash_SHA2_256>(key);
        case haSHA2_384: return THMAC::Create<THash_SHA2_384>(key);
        default: return nullptr;
    }
}

std::vector<uint8_t> DrainPipe(TRecordLayer& layer) {
    std::vector<uint8_t> bytes;
    TScReadResult result;
    auto& reader = layer.Pipe().Reader();
    if (!reader.TryRead(result) || !result.Buffer) {
        return bytes;
    }
    TScSequencePosition position = result.Buffer->GetStart();
    TScMemoryRef memory;
    while (result.Buffer->TryGet(position, memory)) {
        bytes.insert(bytes.end(), memory.Data(), memory.Data() + memory.Count);
        if (position.Segment == nullptr) {
            break;
        }
    }
    reader.AdvanceTo(result.Buffer->GetEnd());
    return bytes;
}

TScSSLStatus TRecordSink::ProcessHandshakeRecord(std::span<const uint8_t> data) {
    Handshake.insert(Handshake.end(), data.begin(), data.end());
    return ssOK;
}

TScSSLStatus TRecordSink::ProcessChangeCipherSpec(std::span<const uint8_t> data) {
    ChangeCipherSpec.insert(ChangeCipherSpec.end(), data.begin(), data.end());
    return ssMessageIncomplete;
}

TRecordOutcome FeedRecords(TRecordLayer& layer, TRecordMessage& input, TReceiveBuffer& receive,
                           std::span<const uint8_t> bytes, size_t step) {
    TRecordOutcome outcome;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t n = step == 0 ? bytes.size() - pos : std::min(step, bytes.size() - pos);
        input.EnsureCapacity(n);
        std::memcpy(input.Buffer.data() + input.Count, bytes.data() + pos, n);
        input.Count += n;
        pos += n;
        try {
            size_t needed = 0;
            outcome.Status = layer.ProcessRecords(input, receive, needed);
        } catch (const EScAlertError& e) {
            outcome.Failed = true;
            outcome.AlertSent = true;
            outcome.Alert = e.Alert();
            outcome.Code = e.ErrorCode();
            outcome.Message = e.what();
            return outcome;
        } catch (const EScError& e) {
            outcome.Failed = true;
            outcome.Code = e.ErrorCode();
            outcome.Message = e.what();
            return outcome;
        }
    }
    return outcome;
}


namespace {

constexpr TScSSLCipherAlgorithm FixedSuite = caECDHE_RSA_AES_128_GCM_SHA256;
const std::vector<uint8_t> FixedSalt{1, 2, 3, 4};

std::unique_ptr<TSymmetricAlgorithm> FixedCipher(uint8_t direction) {
    return SuiteCipher(FixedSuite, std::vector<uint8_t>(16, direction));
}

}  // namespace

TTestHandshake::TTestHandshake(TRecordLayer& layer, TScSSLConnectionEnd end) : THandshakeLayer(layer, end) {
    layer.SetProtocol(spTls12);
}

void TTestHandshake::SendClientHello() {
    if (ConnectionEnd() != ceClient) {
        return;
    }
    THandshakeMessage hello;
    hello.Init(htClientHello);
    hello.WriteBytes16(std::vector<uint8_t>{'h', 'i'});
    SendHandshakeMessage(hello);
    InstallLocalKeys(FixedCipher(0xC1), FixedSalt, nullptr);
}

void TTestHandshake::Hold() {
    std::scoped_lock lock(FHoldLock);
    FHeld = true;
}

void TTestHandshake::Release() {
    {
        std::scoped_lock lock(FHoldLock);
        FHeld = false;
    }
    FHoldEvent.notify_all();
}

void TTestHandshake::ProcessHandshakeMessage(THandshakeMessage& message) {
    switch (message.MessageType()) {
        case htClientHello: {
            std::unique_lock lock(FHoldLock);
            FHoldEvent.wait(lock, [&] { return !FHeld; });
            lock.unlock();
            InstallRemoteKeys(FixedCipher(0xC1), FixedSalt, nullptr);
            THandshakeMessage answer;
            answer.Init(htServerHello);
            answer.WriteByte(1);
            SendHandshakeMessage(answer);
            InstallLocalKeys(FixedCipher(0x5E), FixedSalt, nullptr);
            RecordLayer().SetHandshaking(false);
            break;
        }
        case htServerHello:
            InstallRemoteKeys(FixedCipher(0x5E), FixedSalt, nullptr);
            RecordLayer().SetHandshaking(false);
            break;
        case htKeyUpdate:
            InstallRemoteKeys(FixedCipher(message.ReadByte()), FixedSalt, nullptr);
            break;
        case htHelloRequest: {
            THandshakeMessage answer;
            answer.Init(htFinished);
            answer.WriteByte(1);
            SendHandshakeMessage(answer);
            break;
        }
        default:
            break;
    }
}

}  // namespace halvik::test
