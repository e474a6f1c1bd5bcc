#pragma once

// TLS hello extensions (RFC 5246, 6066, 7627, 7685, 8446, 8449, 8701): one class per
// extension type over a common base, and the list that reads and writes the extensions
// block of ClientHello, ServerHello and EncryptedExtensions. Which extensions a hello
// carries and how answers are judged is the handshake layers' business; this module fixes
// what each extension holds, writes and accepts.
//
// Malformed input raises EScProtocolError carrying the alert the handshake layer sends:
// decode_error for a block or an extension that overruns, leaves bytes or is followed by
// bytes, and for vectors whose lengths disagree; illegal_parameter for values out of range.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSLMessages.h"
#include "security/tls/ScSSLTypes.h"

namespace halvik {

class IScRandom;
class TScKey;

// A peer's malformed message: the alert to send and the error to raise after it.
class EScProtocolError : public EScError {
public:
    EScProtocolError(TScAlertDescription alert, TScErrorCode code) : EScError(code), FAlert(alert) {}
    TScAlertDescription Alert() const noexcept { return FAlert; }

private:
    TScAlertDescription FAlert;
};

enum TTLSExtensionType : uint8_t {
    etUnknown, etServerName, etMaxFragmentLength, etRecordSizeLimit, etExtendedMasterSecret, etSessionTicket,
    etSignatureAlgorithms, etCertificateStatusRequest, etSignedCertificateTimestamp,
    etApplicationLayerProtocolNegotiation, etSupportedGroups, etEllipticCurvePointFormats,
    etRenegotiationIndication, etClientHelloPadding, etSupportedVersions, etPskKeyExchangeModes, etPreSharedKey,
    etEarlyData, etCookie, etSignatureAlgorithmsCert, etKeyShare, etPostHandshakeAuth, etGrease, etTLSChannelId
};

// One extension. IsServer is the local end: it selects the server's or the client's wire
// form (writing as server writes the server's form, parsing as server reads the client's).
class TTLSHelloExtension {
public:
    virtual ~TTLSHelloExtension() = default;
    virtual TTLSExtensionType GetExtensionType() const = 0;
    virtual uint16_t GetTypeCode() const;
    // The extension_data.
    virtual void WriteData(THandshakeMessage& message) const = 0;
    // Reads the extension_data from a message that holds exactly it; must consume it all.
    virtual void ParseData(THandshakeMessage& message) = 0;

    bool IsServer = false;
};

// An extension this stack does not interpret: kept with its code and bytes.
class TTLSUnknownExtension final : public TTLSHelloExtension {
public:
    explicit TTLSUnknownExtension(uint16_t code = 0xFFFF) : Code(code) {}
    TTLSExtensionType GetExtensionType() const override { return etUnknown; }
    uint16_t GetTypeCode() const override { return Code; }
    void WriteData(THandshakeMessage& message) const override { message.WriteBytes(Data); }
    void ParseData(THandshakeMessage& message) override { Data = message.ReadBytes(message.RestCount()); }
    uint16_t Code;
    std::vector<uint8_t> Data;
};

// RFC 8701: a reserved value a client sends to keep peers tolerant; carries no data.
class TTLSGreaseExtension final : public TTLSHelloExtension {
public:
    explicit TTLSGreaseExtension(uint16_t value = 0x0A0A) : Value(value) {}
    TTLSExtensionType GetExtensionType() const override { return etGrease; }
    uint16_t GetTypeCode() const override { return Value; }
    void WriteData(THandshakeMessage&) const override {}
    void ParseData(THandshakeMessage& message) override { message.SkipBytes(message.RestCount()); }
    static bool IsGreaseValue(uint16_t code) { return (code & 0x0F0F) == 0x0A0A && (code >> 8) == (code & 0xFF); }
    // One of the 16 values 0x0A0A, 0x1A1A, ... 0xFAFA, drawn from random.
    static uint16_t RandomValue(IScRandom& random);
    uint16_t Value;
};

class TTLSServerNameExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etServerName; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    std::vector<std::string> Names;
};

class TTLSSupportedVersionsExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSupportedVersions; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    TScSSLProtocol Selected = spSsl3;
    TScSSLProtocols Versions;
};

// A list of 16-bit codes with a 16-bit length: supported_groups, signature_algorithms and
// signature_algorithms_cert. Codes are kept as they came (GREASE and unknown ones included);
// the handshake layers pick what they know.
class TTLSCodeListExtension : public TTLSHelloExtension {
public:
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    std::vector<uint16_t> Codes;
};

class TTLSSupportedGroupsExtension final : public TTLSCodeListExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSupportedGroups; }
    // The client's GREASE value (0: none) is written before the groups.
    void WriteData(THandshakeMessage& message) const override;
    uint16_t Grease = 0;
};

class TTLSSignatureAlgorithmsExtension : public TTLSCodeListExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSignatureAlgorithms; }
};

class TTLSSignatureAlgorithmsCertExtension final : public TTLSSignatureAlgorithmsExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSignatureAlgorithmsCert; }
};

// An 8-bit-length list of bytes: ec_point_formats, psk_key_exchange_modes.
class TTLSByteListExtension : public TTLSHelloExtension {
public:
    void WriteData(THandshakeMessage& message) const override { message.WriteBytes8(Bytes); }
    void ParseData(THandshakeMessage& message) override;
    std::vector<uint8_t> Bytes;
};

class TTLSEllipticCurvePointFormatsExtension final : public TTLSByteListExtension {
public:
    TTLSEllipticCurvePointFormatsExtension() { Bytes = {0}; }
    TTLSExtensionType GetExtensionType() const override { return etEllipticCurvePointFormats; }
};

class TTLSPskKeyExchangeModesExtension final : public TTLSByteListExtension {
public:
    TTLSPskKeyExchangeModesExtension() { Bytes = {1}; }
    TTLSExtensionType GetExtensionType() const override { return etPskKeyExchangeModes; }
};

class TTLSRecordSizeLimitExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etRecordSizeLimit; }
    void WriteData(THandshakeMessage& message) const override { message.WriteWord(Limit); }
    // RFC 8449 4: below 64 is illegal_parameter; so is a server's limit above 2^14 + 1 (no
    // version we speak allows more). A server takes a client's higher limit as it comes: it
    // may come from a version or extension we do not know, and the send limit caps it.
    void ParseData(THandshakeMessage& message) override;
    uint16_t Limit = 16384;
};

class TTLSMaxFragmentLengthExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etMaxFragmentLength; }
    void WriteData(THandshakeMessage& message) const override { message.WriteByte(Code); }
    void ParseData(THandshakeMessage& message) override;
    // 512, 1024, 2048, 4096 for codes 1 to 4.
    size_t Length() const { return size_t{256} << Code; }
    uint8_t Code = 1;
};

// Extensions whose data is empty; any byte is decode_error.
class TTLSEmptyExtension : public TTLSHelloExtension {
public:
    void WriteData(THandshakeMessage&) const override {}
    void ParseData(THandshakeMessage& message) override;
};

class TTLSExtendedMasterSecretExtension final : public TTLSEmptyExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etExtendedMasterSecret; }
};

class TTLSPostHandshakeAuthExtension final : public TTLSEmptyExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etPostHandshakeAuth; }
};

// session_ticket (RFC 5077): a client's empty one asks for a ticket, a full one resumes by
// it; a server's answer is empty. The ticket is the whole extension_data.
class TTLSSessionTicketExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSessionTicket; }
    void WriteData(THandshakeMessage& message) const override { message.WriteBytes(Ticket); }
    void ParseData(THandshakeMessage& message) override { Ticket = message.ReadBytes(message.RestCount()); }
    std::vector<uint8_t> Ticket;
};

// status_request (RFC 6066 8): we ask for OCSP with no responder list and no request
// extensions (01 0000 0000). A server's answer is empty; a client's request is read whole
// and not used.
class TTLSCertificateStatusRequestExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etCertificateStatusRequest; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override { message.SkipBytes(message.RestCount()); }
};

// signed_certificate_timestamp (RFC 6962 3.3.1): empty when asked for; a server's list is
// skipped (the certificate's own SCT list is what we read).
class TTLSSignedCertificateTimestampExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etSignedCertificateTimestamp; }
    void WriteData(THandshakeMessage&) const override {}
    void ParseData(THandshakeMessage& message) override { message.SkipBytes(message.RestCount()); }
};

// padding (RFC 7685): PaddingLength zero bytes. The list writes its own padding; one read
// from a hello keeps its length.
class TTLSClientHelloPaddingExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etClientHelloPadding; }
    void WriteData(THandshakeMessage& message) const override { message.Skip(PaddingLength); }
    void ParseData(THandshakeMessage& message) override;
    size_t PaddingLength = 0;
};

// application_layer_protocol_negotiation (RFC 7301 3.1): a 16-bit list of protocol names,
// each with an 8-bit length. An empty list, an empty name and a name of more than 255 bytes
// are decode_error when read (and refused when written: seInvalidInputArgs). A server
// answers with exactly one name.
class TTLSApplicationLayerProtocolNegotiationExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etApplicationLayerProtocolNegotiation; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    std::vector<std::string> ProtocolNames;
};

// channel_id (code 0x7550, draft-balfanz-tls-channelid): carries nothing in a hello.
class TTLSChannelIdExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etTLSChannelId; }
    void WriteData(THandshakeMessage&) const override {}
    void ParseData(THandshakeMessage& message) override { message.SkipBytes(message.RestCount()); }
};

// renegotiation_info (RFC 5746): the renegotiated_connection bytes.
class TTLSRenegotiationIndicationExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etRenegotiationIndication; }
    void WriteData(THandshakeMessage& message) const override { message.WriteBytes8(Connection); }
    void ParseData(THandshakeMessage& message) override;
    std::vector<uint8_t> Connection;
};

class TTLSEarlyDataExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etEarlyData; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    uint32_t MaxEarlyDataSize = 0;
};

class TTLSCookieExtension final : public TTLSHelloExtension {
public:
    TTLSExtensionType GetExtensionType() const override { return etCookie; }
    void WriteData(THandshakeMessage& message) const override { message.WriteBytes16(Cookie); }
    void ParseData(THandshakeMessage& message) override;
    std::vector<uint8_t> Cookie;
};

// key_share (RFC 8446 4.2.8). Shares are checked as they are read: a finite-field share
// must be the prime's length with 1 < Y < p - 1 (RFC 8446 4.2.8.1), an x25519 share 32
// bytes, a prime-curve share an uncompressed point on the curve (illegal_parameter
// otherwise); a client must get exactly one share of a known group.
class TTLSKeyShareExtension final : public TTLSHelloExtension {
public:
    struct TEntry {
        TEntry(uint16_t group, std::vector<uint8_t> keyExchange = {})
            : Group(group), KeyExchange(std::move(keyExchange)) {}
        uint16_t Group;
        std::vector<uint8_t> KeyExchange;
        // Our own key pair for the group (kept for the shared secret): the curve's key,
        // or the finite-field exponent.
        std::shared_ptr<TScKey> Key;
        TSecureBytes Exponent;
    };
    TTLSExtensionType GetExtensionType() const override { return etKeyShare; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;

    // A share of our own for the group: a fresh key pair on x25519 or a prime curve (the
    // public point uncompressed), or for an RFC 7919 group an exponent of len(p)/16 random
    // bytes and 2^x mod p as len(p)/8 bytes. A group already present is
    // seDuplicateKExNamedGroup; a group we cannot compute with seInvalidEllipticCurveName.
    TEntry& AddGroup(uint16_t group, IScRandom& random);
    // The secret of our share for group with the peer's share (already checked when
    // parsed): the x-coordinate or X25519 value, or for finite fields peer^x mod p padded
    // to the prime's length (RFC 8446 7.4.1). seInvalidInputArgs when we hold no share
    // of the group.
    TSecureBytes SharedSecret(uint16_t group, std::span<const uint8_t> peerShare) const;

    std::vector<TEntry> Entries;
    bool HelloRetry = false;  // the server's HelloRetryRequest form: the group alone
    uint16_t Grease = 0;      // the client's GREASE entry (group, one zero byte); 0: none
};

// pre_shared_key (RFC 8446 4.2.11). The client's identities and binders must pair up
// one to one; the server may select only an identity the client offered (we offer one).
class TTLSPreSharedKeyExtension final : public TTLSHelloExtension {
public:
    struct TIdentity {
        std::vector<uint8_t> Identity;
        uint32_t ObfuscatedAge = 0;
        std::vector<uint8_t> Binder;
    };
    TTLSExtensionType GetExtensionType() const override { return etPreSharedKey; }
    void WriteData(THandshakeMessage& message) const override;
    void ParseData(THandshakeMessage& message) override;
    // A client's identity for a received ticket with a zeroed binder of binderLength
    // bytes, to be filled over the written hello: the obfuscated age is the ticket's age
    // in milliseconds plus its age_add (RFC 8446 4.2.11.1). A ticket older than its
    // lifetime is seSesionTicketTimeExpired.
    void AddTicket(const TScNewSessionTicket& ticket, size_t binderLength, uint32_t nowSeconds);

    std::vector<TIdentity> Identities;
    uint16_t SelectedIdentity = 0;
};

// The extensions of one message, owned, in order.
class TTLSHelloExtensions {
public:
    size_t Count() const { return FItems.size(); }
    TTLSHelloExtension& Items(size_t index) const { return *FItems.at(index); }
    // Appends; a second extension of a type (or of an unknown code) raises
    // EScProtocolError illegal_parameter seExtensionClassDuplicated (RFC 8446 4.2); a second
    // GREASE extension is dropped.
    void Add(std::unique_ptr<TTLSHelloExtension> extension);
    template <class T>
    T* Find() const {
        for (const auto& item : FItems) {
            if (auto* found = dynamic_cast<T*>(item.get())) {
                return found;
            }
        }
        return nullptr;
    }
    void Clear() { FItems.clear(); }
    // Takes out (and frees) the extensions of that type.
    void Remove(TTLSExtensionType type) {
        std::erase_if(FItems, [type](const auto& item) { return item->GetExtensionType() == type; });
    }

    // The block: a 16-bit length, then per extension its code, a 16-bit length and its
    // data. Nothing at all for an empty list. A GREASE extension goes first and
    // pre_shared_key last (RFC 8446 4.2.11). A client's hello without pre_shared_key that
    // would stay below 512 bytes gets a padding extension that makes it 512 (RFC 7685:
    // some middleboxes stall on hellos of 256 to 511 bytes); a padding extension in the
    // list is never written as such.
    void WriteToMessage(THandshakeMessage& message, bool isServer) const;
    // Reads the block that ends the message (nothing when the message has ended). An
    // extension that overruns the block, one whose data is not read exactly, and bytes
    // after the block are decode_error.
    void ParseFromMessage(THandshakeMessage& message, bool isServer);

    // The class for a type code (unknown codes keep their code).
    static std::unique_ptr<TTLSHelloExtension> CreateForCode(uint16_t code);
    // A copy of one extension: written in its end's form and read back into a new one.
    static std::unique_ptr<TTLSHelloExtension> Copy(const TTLSHelloExtension& source);
    // Clears the list and appends a copy of each of source's extensions.
    void Assign(const TTLSHelloExtensions& source);

private:
    std::vector<std::unique_ptr<TTLSHelloExtension>> FItems;
};

}  // namespace halvik
