#pragma once

// What the SSH classes share: the algorithm lists a client offers (ciphers, MACs, key
// exchanges, host-key kinds) as collections of items, the information objects that describe
// a connection and a channel, the terminal settings of a shell, the client's identification
// and the size texts of the client options ("1G").
//
// The lists' text form is their items' SSH names joined with "," in collection order: the
// preference order of KEXINIT. The information objects are single-threaded values owned by
// the client component (connection) or the channel component (channel).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/ScUtils.h"

namespace halvik {

// SSH message numbers (RFC 4250 section 4.1: RFC 4252, 4253, 4254, 4256, 4419, 5656, 8308).
constexpr uint8_t MsgDisconnect = 1;
constexpr uint8_t MsgIgnore = 2;
constexpr uint8_t MsgUnimplemented = 3;
constexpr uint8_t MsgDebug = 4;
constexpr uint8_t MsgServiceRequest = 5;
constexpr uint8_t MsgServiceAccept = 6;
constexpr uint8_t MsgExtInfo = 7;
constexpr uint8_t MsgKexInit = 20;
constexpr uint8_t MsgNewKeys = 21;
constexpr uint8_t MsgKexDHInit = 30;   // also ECDH init
constexpr uint8_t MsgKexDHReply = 31;  // also ECDH reply and the group-exchange group
constexpr uint8_t MsgKexGexInit = 32;
constexpr uint8_t MsgKexGexReply = 33;
constexpr uint8_t MsgKexGexRequest = 34;
constexpr uint8_t MsgKexLast = 49;
constexpr uint8_t MsgUserAuthRequest = 50;
constexpr uint8_t MsgUserAuthFailure = 51;
constexpr uint8_t MsgUserAuthSuccess = 52;
constexpr uint8_t MsgUserAuthBanner = 53;
constexpr uint8_t MsgUserAuthPkOkOrInfoRequest = 60;
constexpr uint8_t MsgUserAuthInfoResponse = 61;
constexpr uint8_t MsgGlobalRequest = 80;
constexpr uint8_t MsgRequestSuccess = 81;
constexpr uint8_t MsgRequestFailure = 82;
constexpr uint8_t MsgChannelOpen = 90;
constexpr uint8_t MsgChannelOpenConfirmation = 91;
constexpr uint8_t MsgChannelOpenFailure = 92;
constexpr uint8_t MsgChannelWindowAdjust = 93;
constexpr uint8_t MsgChannelData = 94;
constexpr uint8_t MsgChannelExtendedData = 95;
constexpr uint8_t MsgChannelEof = 96;
constexpr uint8_t MsgChannelClose = 97;
constexpr uint8_t MsgChannelRequest = 98;
constexpr uint8_t MsgChannelSuccess = 99;
constexpr uint8_t MsgChannelFailure = 100;

class TScTCPConnection;
class TCRVioTcp;

enum TScChannelType : uint8_t { ctForwardedLocalToRemote, ctForwardedRemoteToLocal, ctSession };
enum TScSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };
using TScSSHAuthentications = TScEnumSet<TScSSHAuthentication>;
enum TScSSHProtocol : uint8_t { pSSH2 };

// What the server lets a user do on a connection.
enum TScSSHChannelPermission : uint8_t {
    cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP
};
using TScSSHChannelPermissions = TScEnumSet<TScSSHChannelPermission>;

// ---- Algorithm items and lists ------------------------------------------------------
//
// Each item holds one algorithm value. Its text is the value's SSH name; setting the text
// trims and lower-cases it first and raises the factory's EScError for an unknown name
// (seInvalidCipherAlgorithm, seInvalidHashAlgorithm, seInvalidKeyExchangeAlgorithm,
// seInvalidPublicKeyAlgorithm).

class TScSSHCipherItem final : public TScCollectionItem {
public:
    TScSSHCipherItem() = default;
    explicit TScSSHCipherItem(TScSymmetricAlgorithm algorithm) : Algorithm(algorithm) {}
    // Copies Algorithm into another cipher item; any other item gives seAssignError.
    void AssignTo(TScCollectionItem& dest) const;
    std::string GetAsString() const override;
    void SetAsString(std::string_view value) override;

    TScSymmetricAlgorithm Algorithm = saAES256_ctr;
};

class TScSSHHMacAlgorithmItem final : public TScCollectionItem {
public:
    TScSSHHMacAlgorithmItem() = default;
    explicit TScSSHHMacAlgorithmItem(TScHMACAlgorithm algorithm) : Algorithm(algorithm) {}
    void AssignTo(TScCollectionItem& dest) const;
    std::string GetAsString() const override;
    void SetAsString(std::string_view value) override;

    TScHMACAlgorithm Algorithm = hmacSHA2_256_etm;
};

class TScSSHKeyExchangeAlgorithmItem final : public TScCollectionItem {
public:
    TScSSHKeyExchangeAlgorithmItem() = default;
    explicit TScSSHKeyExchangeAlgorithmItem(TScKeyExchangeAlgorithm algorithm) : Algorithm(algorithm) {}
    void AssignTo(TScCollectionItem& dest) const;
    // keCurve25519Sha256 renders as its two names joined by ",".
    std::string GetAsString() const override;
    void SetAsString(std::string_view value) override;

    TScKeyExchangeAlgorithm Algorithm = keCurve25519Sha256;
};

// The text is the key kind's display name ("ssh-dss", "ssh-rsa", "ecdsa"); the names sent
// in KEXINIT come from CipherFactory::GetSSHHostKeyAlgorithms.
class TScSSHHostKeyAlgorithmItem final : public TScCollectionItem {
public:
    TScSSHHostKeyAlgorithmItem() = default;
    explicit TScSSHHostKeyAlgorithmItem(TScAsymmetricAlgorithm algorithm) : Algorithm(algorithm) {}
    void AssignTo(TScCollectionItem& dest) const;
    std::string GetAsString() const override;
    void SetAsString(std::string_view value) override;

    TScAsymmetricAlgorithm Algorithm = aaRSA;
};

// A collection whose items are all of one item class.
template <typename TItem, typename TAlgorithm>
class TScSSHAlgorithmList : public TScCollection {
public:
    TItem& Add(TAlgorithm algorithm = TItem().Algorithm) {
        auto item = std::make_unique<TItem>(algorithm);
        TItem& result = *item;
        TScCollection::Add(std::move(item));
        return result;
    }
    TItem& Item(size_t index) const { return static_cast<TItem&>(Items(index)); }

    // Replaces the items with copies of source's (nothing happens for the list itself).
    void Assign(const TScSSHAlgorithmList& source) {
        if (&source == this) {
            return;
        }
        Clear();
        for (size_t i = 0; i < source.Count(); ++i) {
            Add(source.Item(i).Algorithm);
        }
    }
};

class TScSSHCiphers final : public TScSSHAlgorithmList<TScSSHCipherItem, TScSymmetricAlgorithm> {};
class TScSSHHMacAlgorithms final : public TScSSHAlgorithmList<TScSSHHMacAlgorithmItem, TScHMACAlgorithm> {};
class TScSSHKeyExchangeAlgorithms final
    : public TScSSHAlgorithmList<TScSSHKeyExchangeAlgorithmItem, TScKeyExchangeAlgorithm> {};
class TScSSHHostKeyAlgorithms final
    : public TScSSHAlgorithmList<TScSSHHostKeyAlgorithmItem, TScAsymmetricAlgorithm> {};

// ---- Connection information ---------------------------------------------------------

// The description of one connection: what the client offered, what was negotiated, the
// server's identification, and the TCP connection under it. Read by the application and
// the protocol classes; written through TScSSHConnectionInfoUtils.
class TScSSHConnectionInfo {
public:
    using TNotifyEvent = std::function<void(TScSSHConnectionInfo& sender)>;

    TScSSHConnectionInfo();
    // Calls the destroy notification, when set, before anything is freed.
    virtual ~TScSSHConnectionInfo();

    TScSSHConnectionInfo(const TScSSHConnectionInfo&) = delete;
    TScSSHConnectionInfo& operator=(const TScSSHConnectionInfo&) = delete;

    // Texts and flag the server's user store copies in (server side only).
    const std::string& UserString1() const { return FUserString1; }
    const std::string& UserString2() const { return FUserString2; }
    const std::string& UserString3() const { return FUserString3; }
    bool UserFlag() const { return FUserFlag; }

    // The server's identification line without its line end.
    const std::string& ServerVersion() const { return FServerVersion; }
    const std::string& UserName() const { return FUserName; }
    TScAsymmetricAlgorithm HostKeyType() const { return FHostKeyType; }
    const std::string& HostKeyAlgorithm() const { return FHostKeyAlgorithm; }

    // The lists offered.
    const TScSSHCiphers& CiphersClient() const { return *FCiphersClient; }
    const TScSSHCiphers& CiphersServer() const { return *FCiphersServer; }
    const TScSSHHMacAlgorithms& HMacAlgorithms() const { return *FHMacAlgorithms; }

    // The values negotiated.
    TScSymmetricAlgorithm CipherClient() const { return FCipherClient; }
    TScSymmetricAlgorithm CipherServer() const { return FCipherServer; }
    TScHMACAlgorithm HMacClient() const { return FHMacClient; }
    TScHMACAlgorithm HMacServer() const { return FHMacServer; }
    TScCompressionAlgorithm CompressionClient() const { return FCompressionClient; }
    TScCompressionAlgorithm CompressionServer() const { return FCompressionServer; }

    TScSSHChannelPermissions ChannelPermissions() const { return FChannelPermissions; }
    // Null until a TCP connection is set.
    TScTCPConnection* TCPConnection() const { return FTCPConnection.get(); }

private:
    friend class TScSSHConnectionInfoUtils;

    std::string FUserString1;
    std::string FServerVersion;
    std::string FUserName;
    std::string FUserString2;
    std::string FUserString3;
    bool FUserFlag = false;
    TScAsymmetricAlgorithm FHostKeyType = aaRSA;
    std::string FHostKeyAlgorithm;
    std::unique_ptr<TScSSHCiphers> FCiphersClient;
    std::unique_ptr<TScSSHCiphers> FCiphersServer;
    TScSymmetricAlgorithm FCipherClient = saAES256_ctr;
    TScSymmetricAlgorithm FCipherServer = saAES256_ctr;
    std::unique_ptr<TScSSHHMacAlgorithms> FHMacAlgorithms;
    TScHMACAlgorithm FHMacClient = hmacSHA2_256_etm;
    TScHMACAlgorithm FHMacServer = hmacSHA2_256_etm;
    TScCompressionAlgorithm FCompressionClient = csaNone;
    TScCompressionAlgorithm FCompressionServer = csaNone;
    TScSSHChannelPermissions FChannelPermissions;
    TNotifyEvent FOnDestroy;
    std::unique_ptr<TScTCPConnection> FTCPConnection;
};

// A client's connection information: empty lists, every channel permission.
class TScSSHClientInfo final : public TScSSHConnectionInfo {
public:
    TScSSHClientInfo();
};

// Write access to the connection information for the protocol classes and the user store.
class TScSSHConnectionInfoUtils {
public:
    TScSSHConnectionInfoUtils() = delete;

    static void SetServerVersion(TScSSHConnectionInfo& info, std::string value);
    static void SetUserName(TScSSHConnectionInfo& info, std::string value);
    static void SetHostKeyType(TScSSHConnectionInfo& info, TScAsymmetricAlgorithm value);
    static void SetHostKeyAlgorithm(TScSSHConnectionInfo& info, std::string value);
    // Copies the items (nothing happens when value is the information's own list).
    static void SetCiphersClient(TScSSHConnectionInfo& info, const TScSSHCiphers& value);
    static void SetCiphersServer(TScSSHConnectionInfo& info, const TScSSHCiphers& value);
    static void SetHMacAlgorithms(TScSSHConnectionInfo& info, const TScSSHHMacAlgorithms& value);
    static void SetCipherClient(TScSSHConnectionInfo& info, TScSymmetricAlgorithm value);
    static void SetCipherServer(TScSSHConnectionInfo& info, TScSymmetricAlgorithm value);
    static void SetHMacClient(TScSSHConnectionInfo& info, TScHMACAlgorithm value);
    static void SetHMacServer(TScSSHConnectionInfo& info, TScHMACAlgorithm value);
    static void SetCompressionClient(TScSSHConnectionInfo& info, TScCompressionAlgorithm value);
    static void SetCompressionServer(TScSSHConnectionInfo& info, TScCompressionAlgorithm value);
    static void SetOnDestroy(TScSSHConnectionInfo& info, TScSSHConnectionInfo::TNotifyEvent value);
    // Frees the old TCP connection; the new one wraps vio without owning it (null: none).
    static void SetTCPConnection(TScSSHConnectionInfo& info, TCRVioTcp* vio);

    // The server's user store.
    static void SetUserString1(TScSSHConnectionInfo& info, std::string value);
    static void SetUserString2(TScSSHConnectionInfo& info, std::string value);
    static void SetUserString3(TScSSHConnectionInfo& info, std::string value);
    static void SetUserFlag(TScSSHConnectionInfo& info, bool value);
    // The channel permissions.
    static void SetUserByte(TScSSHConnectionInfo& info, TScSSHChannelPermissions value);
};

// ---- Channel information ------------------------------------------------------------

// The description of one channel for the channel component's events.
class TScSSHChannelInfo {
public:
    using TNotifyEvent = std::function<void(TScSSHChannelInfo& sender)>;

    TScSSHChannelInfo() = default;
    // Calls the destroy notification, when set.
    ~TScSSHChannelInfo();

    TScSSHChannelInfo(const TScSSHChannelInfo&) = delete;
    TScSSHChannelInfo& operator=(const TScSSHChannelInfo&) = delete;

    // The object the channel runs on (the client component or the connection); not owned.
    const void* Client() const { return FClient; }
    // The application may change it before the channel connects.
    bool Direct = false;
    bool Remote() const { return FRemote; }
    const std::string& DestHost() const { return FDestHost; }
    int32_t DestPort() const { return FDestPort; }
    // The channel component; not owned.
    const void* Owner() const { return FOwner; }
    bool IsSession() const { return FIsSession; }
    TNotifyEvent OnDestroy;

private:
    friend class TScSSHChannelInfoUtils;

    const void* FClient = nullptr;
    bool FRemote = false;
    std::string FDestHost;
    int32_t FDestPort = 0;
    const void* FOwner = nullptr;
    bool FIsSession = false;
};

class TScSSHChannelInfoUtils {
public:
    TScSSHChannelInfoUtils() = delete;

    static void SetClient(TScSSHChannelInfo& info, const void* client) { info.FClient = client; }
    static void SetDirect(TScSSHChannelInfo& info, bool value) { info.Direct = value; }
    static void SetRemote(TScSSHChannelInfo& info, bool value) { info.FRemote = value; }
    static void SetDestHost(TScSSHChannelInfo& info, std::string value) { info.FDestHost = std::move(value); }
    static void SetDestPort(TScSSHChannelInfo& info, int32_t value) { info.FDestPort = value; }
    static void SetOwner(TScSSHChannelInfo& info, const void* owner) { info.FOwner = owner; }
    static void SetIsSession(TScSSHChannelInfo& info, bool value) { info.FIsSession = value; }
};

// ---- Terminal -----------------------------------------------------------------------

// The terminal a shell asks for.
class TScTerminalInfo {
public:
    static constexpr std::string_view DefaultTerminalType = "vt100";

    void AssignTo(TScTerminalInfo& dest) const { dest = *this; }
    // Streamed only when it differs from "vt100".
    bool IsTerminalTypeStored() const { return TerminalType != DefaultTerminalType; }

    int32_t Cols = 80;
    int32_t Rows = 25;
    int32_t Height = 480;
    int32_t Width = 640;
    std::string TerminalType{DefaultTerminalType};
};

// ---- Identification and sizes -------------------------------------------------------

class TSshUtils {
public:
    TSshUtils() = delete;

    // "SSH-2.0-Halvik_10.5", or "SSH-1.5-Halvik-1.0" for ssh1.
    static std::string_view GetClientVersion(bool ssh1);
};

// A size text such as "1G", "1.5M", "512K" or "100" (kilobytes) in bytes. The suffix is the
// first "G", else "M", else "K" (upper case only); text is cut after it. An empty text is 0.
// A number that is not a floating-point text, negative, NaN, infinite or beyond 63 bits
// after scaling raises EConvertError.
int64_t SizeTextToInt64(std::string& text);

}  // namespace halvik
