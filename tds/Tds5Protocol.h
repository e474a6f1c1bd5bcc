#pragma once

// The TDS 5.0 connection: the login record and its capability maps, the login answer
// (LOGINACK, CAPABILITY, MSG, ENVCHANGE), the server's text encoding, and the
// encrypted-password exchange (message kinds 1, 14 and 30).
//
// The RSA step of kinds 14 and 30 goes through one seam, TPasswordEncryptor: the driver's own
// keys by default (tds/Tds5ServerKey), another one where tests install it. It takes the
// server's key bytes exactly as received and the plaintext, and returns the RSA-OAEP (SHA-1)
// ciphertext. It must accept only RSA public keys (PKCS#1 or
// SubjectPublicKeyInfo, PEM or DER, with a bounded modulus) and refuse anything else before
// any key derivation runs. Kind 1 uses the engine's own arithmetic (TdsAseEncryption).
//
// Threads: used by the connection's threads one request at a time (see TTDSProtocol).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Encoding.h"
#include "tds/TdsProtocol.h"

namespace halvik {

class TTDS5CommandContext;

// A capability map: capability n (1..112) is bit (n - 1) % 8 of byte 13 - (n - 1) / 8.
using TCapabilities = std::array<uint8_t, 14>;

// The RSA step of the encrypted-password exchange; see the module comment.
class TPasswordEncryptor {
public:
    virtual ~TPasswordEncryptor() = default;
    virtual TBytes Encrypt(std::span<const uint8_t> serverKey, std::span<const uint8_t> plaintext) = 0;
};

// The program name, version text ("%d.%d.%d"), major and minor version of the server.
using TTDSLoginAckEvent =
    std::function<void(const std::string& program, const std::string& version, int major, int minor)>;

// LOGINACK status values.
namespace tdsloginack {
constexpr uint8_t Succeeded = 5;
constexpr uint8_t Failed = 6;
constexpr uint8_t Negotiate = 7;
}  // namespace tdsloginack

class TTDS5Protocol : public TTDSProtocol {
public:
    static constexpr size_t LoginRecordSize = 568;
    static constexpr size_t NameFieldSize = 30;

    TTDS5Protocol();
    ~TTDS5Protocol() override;

    // Connects the transport, sends the login, reads the answer and runs the password
    // exchange when the server asks for it. Succeeds only when the last answer carries a
    // LOGINACK with status 5; otherwise raises (after the messages event has seen the
    // server's messages).
    void Connect(const TTDSConnectionSettings& settings, TTDSErrorEvent onError, TTDSMessagesEvent onMessages,
                 TTDSInfoEvent onInfo) override;
    bool CanSendAttention() override;

    // The login record and capability token as sent (the 8 header bytes not included).
    // Raises for a name field whose encoded bytes do not fit.
    TBytes BuildLoginPayload(const TTDSConnectionSettings& settings);
    void SendLogin(const TTDSConnectionSettings& settings);
    // The reply to the server's password request (message kind 1, 14 or 30).
    void SendEncryptedPassword();

    static void SetCapability(TCapabilities& map, int number, bool value);
    static bool TestCapability(const TCapabilities& map, int number);
    static const TCapabilities& ClientRequestCapabilities();
    static const TCapabilities& ClientResponseCapabilities();
    bool HasServerCapability(int number) const { return TestCapability(FServerResponseCaps, number); }
    bool HasClientCapability(int number) const { return TestCapability(ClientResponseCapabilities(), number); }
    // Whether the server granted request capability `number` (tdscap: the protocol's own
    // numbering, one below this class's); everything counts as granted until a CAPABILITY
    // token has been read.
    bool GrantsRequest(int number) const {
        return !FServerRequestCapsRead || TestCapability(FServerRequestCaps, number + 1);
    }

    // Token readers of the login answer, called by the token dispatch with the stream after
    // the token's length; `length` is the token's length.
    void ReadCapability(TTDSReadMemoryStream& s, int64_t length);
    void ReadLoginAck(TTDSReadMemoryStream& s, int64_t length);
    void ReadMsg(TTDSReadMemoryStream& s);
    // Applies every change the token carries (database, language, character set, packet size).
    void ReadEnvChange(TTDSReadMemoryStream& s, int64_t length);

    // The encoding of a server character-set name: the server's name table first, then the
    // encoding registry by name; a name neither knows raises "Character set %s is not
    // supported" (text in it would be corrupted).
    static const Encoding& EncodingForCharset(std::string_view name);
    // The session's encoding, database and character set change with the server's ENVCHANGE,
    // which the connection's conversation may read on its own thread (see TTDSConversation)
    // while the application asks: each is read and written whole.
    const Encoding& ServerEncoding() const { return *FServerEncoding.load(std::memory_order_acquire); }
    void SetServerEncoding(const Encoding& encoding) {
        FServerEncoding.store(&encoding, std::memory_order_release);
    }

    void SetPasswordEncryptor(std::shared_ptr<TPasswordEncryptor> encryptor) { FEncryptor = std::move(encryptor); }
    void SetOnLoginAck(TTDSLoginAckEvent event) { FOnLoginAck = std::move(event); }

    TTDS5CommandContext& LoginContext() { return *FContext; }
    uint8_t ServerMajorVersion() const { return FServerMajor; }
    uint8_t ServerMinorVersion() const { return FServerMinor; }
    uint8_t LastMessageStatus() const { return FLastMessageStatus; }
    uint16_t LastMessageId() const { return FLastMessageId; }
    bool EncryptionRequested() const { return FEncryptionRequested; }
    // The status of the last LOGINACK read; -1 when the last answer had none.
    int LoginAckStatus() const { return FLoginAckStatus; }
    const TCapabilities& ServerRequestCapabilities() const { return FServerRequestCaps; }
    const TCapabilities& ServerResponseCapabilities() const { return FServerResponseCaps; }
    std::string Database() const {
        std::scoped_lock lock(FSessionLock);
        return FDatabase;
    }
    std::string CharsetName() const {
        std::scoped_lock lock(FSessionLock);
        return FCharsetName;
    }
    // Redirect state: cleared at each connect; no TDS 5.0 token sets it.
    bool Redirected() const { return FRedirected; }
    const std::string& RedirectHost() const { return FRedirectHost; }
    int32_t RedirectPort() const { return FRedirectPort; }

private:
    void ReadLoginResponse();

    std::unique_ptr<TTDS5CommandContext> FContext;
    std::shared_ptr<TPasswordEncryptor> FEncryptor;
    TTDSLoginAckEvent FOnLoginAck;
    std::atomic<const Encoding*> FServerEncoding;
    uint8_t FServerMajor = 0;
    uint8_t FServerMinor = 0;
    uint8_t FLastMessageStatus = 0;
    uint16_t FLastMessageId = 0;
    bool FEncryptionRequested = false;
    int FLoginAckStatus = -1;
    TCapabilities FServerRequestCaps{};
    bool FServerRequestCapsRead = false;
    TCapabilities FServerResponseCaps{};
    mutable std::mutex FSessionLock;  // guards FDatabase and FCharsetName
    std::string FDatabase;
    std::string FCharsetName;
    bool FRedirected = false;
    std::string FRedirectHost;
    int32_t FRedirectPort = 0;
};

}  // namespace halvik
