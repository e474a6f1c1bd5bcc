/*
 * Turns TLS hello extensions into wire bytes and back, and does the key-share arithmetic that goes
 * with them. A container writes its items as one length-prefixed block and parses such a block by
 * creating an object for each code and letting it read its own data. IsServer tells an extension
 * which side it is working for, so it must be set before WriteData or ParseData: a server writes
 * the form a client reads, and the reverse. For key shares, AddGroup has to come before
 * SharedSecret, because it stores the private half that SharedSecret uses. Malformed peer data
 * raises EScProtocolError carrying the alert to send.
 */
#include "security/tls/ScSSLExtensions.h"

#include <algorithm>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScRNG.h"
#include "crypto/ScECBinary.h"
#include "crypto/ScECPrime.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"

namespace halvik {

namespace {

// Pairs an extension type with its code on the wire.
struct TCodeRow {
    TTLSExtensionType Type;
    uint16_t Code;
};

// Searched in both directions: GetTypeCode goes from type to code, CreateForCode from code to
// type. A type must stand here once and also have a case in CreateForCode, or its extension is
// parsed as an unknown one. GREASE has no row, since its code is one of sixteen values and is
// recognised by IsGreaseValue.
constexpr TCodeRow Codes[] = {
    {etServerName, 0}, {etMaxFragmentLength, 1}, {etCertificateStatusRequest, 5}, {etSupportedGroups, 10},
    {etEllipticCurvePointFormats, 11}, {etSignatureAlgorithms, 13}, {etApplicationLayerProtocolNegotiation, 16},
    {etSignedCertificateTimestamp, 18}, {etClientHelloPadding, 21}, {etExtendedMasterSecret, 23},
    {etRecordSizeLimit, 28}, {etSessionTicket, 35}, {etPreSharedKey, 41}, {etEarlyData, 42},
    {etSupportedVersions, 43}, {etCookie, 44}, {etPskKeyExchangeModes, 45}, {etPostHandshakeAuth, 49},
    {etSignatureAlgorithmsCert, 50}, {etKeyShare, 51}, {etRenegotiationIndication, 0xFF01},
    {etTLSChannelId, 0x7550},
};

// For data whose structure is broken: lengths that disagree, or a list that is empty where it must
// not be. Data that is well formed but holds a forbidden value goes to IllegalParameter, so that
// the peer gets the matching alert.
[[noreturn]] void DecodeError() {
    throw EScProtocolError(adDecodeError, seWrongExtensionData);
}

[[noreturn]] void IllegalParameter(TScErrorCode code = seWrongExtensionData) {
    throw EScProtocolError(adIllegalParameter, code);
}

// The vector of a 8- or 16-bit length; its bytes must lie inside the message.
THandshakeMessage Vector16(THandshakeMessage& message) {
    // Reading the window also moves the message past it, so the caller goes on with the next field
    // while the window bounds what belongs to this vector. The nested lists below depend on that.
    return message.ReadWindow(message.ReadWord());
}
THandshakeMessage Vector8(THandshakeMessage& message) {
    return message.ReadWindow(message.ReadByte());
}

void ExpectEnd(const THandshakeMessage& message) {
    if (message.RestCount() != 0) {
        DecodeError();
    }
}

// RFC 7919 group codes 0x0100 to 0x0104.
bool IsFiniteFieldGroup(uint16_t group) {
    return group >= 0x0100 && group <= 0x0104;
}

// Checks a peer's public value before it is used: the range for a finite-field group, the length
// for x25519, the point for other curves. A group that GroupCodeToCurve does not know passes
// unchecked, so that a peer may offer groups we lack.
void CheckShare(uint16_t group, std::span<const uint8_t> share) {
    if (IsFiniteFieldGroup(group)) {
        // The enum value is the offset from 0x0100, so TScFiniteFieldGroupType has to keep the
        // order of the group codes.
        const TBigInteger& p = TScLayersHelper::GetGroupPrime(static_cast<TScFiniteFieldGroupType>(group - 0x0100));
        // The share must be padded to the full length of the prime: for a 2048-bit prime that is
        // 256 bytes, even when the number itself would fit in fewer.
        if (share.size() != p.GetBytes().size()) {
            IllegalParameter();
        }
        // RFC 8446 4.2.8.1 and RFC 7919 5.1: 1 < Y < p - 1.
        const TBigInteger y = TBigInteger::CreateFromBytes(share);
        if (!y.GreaterThan(TBigInteger::CreateFromInt64(1)) || !y.LessThan(p.SubtractInt(1))) {
            IllegalParameter();
        }
        return;
    }
    TScECName curve;
    try {
        curve = TCipherSuites::GroupCodeToCurve(group);
    } catch (const EScError&) {
        return;  // a group we do not know: not ours to judge
    }
    // An x25519 share is a bare 32-byte coordinate without a format byte, so there is no point
    // encoding to check, and this case must return before the curve lookup below.
    if (curve == x25519) {
        if (share.size() != 32) {
            IllegalParameter(seWrongECPointFormat);
        }
        return;
    }
    // The prime curves are looked up first; a null result means the curve is one of the binary
    // ones.
    const TScECPrimeGroup* ec = TScECPrimeGroup::Get(curve);
    if (ec == nullptr) {
        ec = ECBinaryGroup(curve);
    }
    // With a 32-byte field the share is 65 bytes: the format byte 4, then X at offset 1 and Y at
    // offset 33. The length is tested first, because the subspans of the later test would
    // otherwise reach past the share.
    const size_t field = ec->FieldSize();
    // RFC 8446 4.2.8.2: the uncompressed form only, and a point on the curve.
    if (share.size() != 1 + 2 * field || share[0] != 4 ||
        !ec->IsOnCurve(share.subspan(1, field), share.subspan(1 + field, field))) {
        IllegalParameter(seWrongECPointFormat);
    }
}

}  // namespace

// Builds one of the sixteen reserved values 0x0A0A, 0x1A1A to 0xFAFA from the low four bits of a
// random byte. For the byte 0x37 the index is 7, and 0x7000, 0x0A00, 0x70 and 0x0A combine to
// 0x7A7A.
uint16_t TTLSGreaseExtension::RandomValue(IScRandom& random) {
    uint8_t byte = 0;
    random.Random(std::span(&byte, 1));
    const uint16_t index = byte & 0x0F;
    return static_cast<uint16_t>((index << 12) | 0x0A00 | (index << 4) | 0x0A);
}

// Looks the code up by type; a type without a row yields 0xFFFF.
uint16_t TTLSHelloExtension::GetTypeCode() const {
    for (const auto& row : Codes) {
        if (row.Type == GetExtensionType()) {
            return row.Code;
        }
    }
    return 0xFFFF;
}

void TTLSServerNameExtension::WriteData(THandshakeMessage& message) const {
    if (IsServer) {
        return;  // the server's answer is empty (RFC 6066 3)
    }
    // The length is not known yet, so a zero holds its place and is overwritten at the end. One
    // name of 5 bytes takes 1 + 2 + 5 = 8 bytes; EndPos is then 10 past lengthPos, and subtracting
    // the field's own 2 bytes gives 8. The other writers with a length position work the same way.
    const size_t lengthPos = message.WriteWord(0);
    for (const auto& name : Names) {
        message.WriteByte(0);
        message.WriteBytes16(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - lengthPos - 2), lengthPos);
}

void TTLSServerNameExtension::ParseData(THandshakeMessage& message) {
    Names.clear();
    // RFC 6066 3: the server's acknowledgement is empty; a client's extension holds a list
    // of at least one name.
    if (message.RestCount() == 0) {
        // Here IsServer means that we are the server reading a client's hello, where an empty body
        // is an error. As a client we accept it as the acknowledgement, and Names stays empty.
        if (IsServer) {
            DecodeError();
        }
        return;
    }
    THandshakeMessage list = Vector16(message);
    if (list.RestCount() == 0) {
        DecodeError();
    }
    while (list.RestCount() > 0) {
        if (list.ReadByte() != 0) {
            DecodeError();  // only host_name is defined
        }
        THandshakeMessage name = Vector16(list);
        const auto bytes = name.ReadSpan(name.RestCount());
        Names.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

void TTLSSupportedVersionsExtension::WriteData(THandshakeMessage& message) const {
    if (IsServer) {
        message.WriteWord(0x0304);
        return;
    }
    // The versions go out in descending order, the newest first, whatever the set holds. For TLS
    // 1.3 and 1.2 the body is the length byte 4, then 3, 4, 3, 3.
    std::vector<uint8_t> versions;
    if (Versions.Contains(spTls13)) {
        versions.insert(versions.end(), {3, 4});
    }
    for (TScSSLProtocol p : {spTls12, spTls11, spTls1}) {
        if (Versions.Contains(p)) {
            const auto code = TScSSLVersionHelper::ToCode(p);
            versions.insert(versions.end(), code.begin(), code.end());
        }
    }
    message.WriteBytes8(versions);
}

void TTLSSupportedVersionsExtension::ParseData(THandshakeMessage& message) {
    // Both results are reset first. Selected is filled when a client reads the server's choice,
    // Versions when a server reads the client's list; on the server Selected stays at spSsl3.
    Selected = spSsl3;
    Versions = {};
    if (!IsServer) {
        // RFC 8446 4.2.1: the server selects TLS 1.3, nothing else.
        if (message.ReadWord() != 0x0304) {
            IllegalParameter();
        }
        Selected = spTls13;
        return;
    }
    THandshakeMessage list = Vector8(message);
    if (list.RestCount() % 2 != 0) {
        DecodeError();
    }
    while (list.RestCount() > 0) {
        const uint16_t version = list.ReadWord();
        // Versions we do not know, GREASE values among them, are passed over without an error; a
        // list of nothing else leaves Versions empty.
        switch (version) {
            case 0x0304: Versions.Include(spTls13); break;
            case 0x0303: Versions.Include(spTls12); break;
            case 0x0302: Versions.Include(spTls11); break;
            case 0x0301: Versions.Include(spTls1); break;
            default: break;
        }
    }
}

void TTLSCodeListExtension::WriteData(THandshakeMessage& message) const {
    // Codes is the member list here, which hides the table of the same name at the top.
    message.WriteWord(static_cast<uint16_t>(Codes.size() * 2));
    for (uint16_t code : Codes) {
        message.WriteWord(code);
    }
}

void TTLSCodeListExtension::ParseData(THandshakeMessage& message) {
    Codes.clear();
    THandshakeMessage list = Vector16(message);
    // Groups and signature schemes alike are lists of at least one code (RFC 8446 4.2.3 and
    // 4.2.7, RFC 8422 5.1.1, RFC 5246 7.4.1.4.1).
    if (list.RestCount() == 0 || list.RestCount() % 2 != 0) {
        DecodeError();
    }
    while (list.RestCount() > 0) {
        Codes.push_back(list.ReadWord());
    }
}

void TTLSSupportedGroupsExtension::WriteData(THandshakeMessage& message) const {
    // The GREASE value is counted in the length and goes before the real groups: three codes and a
    // GREASE value give 8 bytes. A Grease of 0 means none is sent.
    message.WriteWord(static_cast<uint16_t>(Codes.size() * 2 + (Grease != 0 ? 2 : 0)));
    if (Grease != 0) {
        message.WriteWord(Grease);
    }
    for (uint16_t code : Codes) {
        message.WriteWord(code);
    }
}

void TTLSByteListExtension::ParseData(THandshakeMessage& message) {
    THandshakeMessage list = Vector8(message);
    // Point formats and PSK modes alike are lists of at least one byte (RFC 8422 5.1.2,
    // RFC 8446 4.2.9).
    if (list.RestCount() == 0) {
        DecodeError();
    }
    Bytes = list.ReadBytes(list.RestCount());
}

void TTLSRecordSizeLimitExtension::ParseData(THandshakeMessage& message) {
    Limit = message.ReadWord();
    // The upper bound applies to a server's answer alone. A client may announce a larger limit
    // than we know, for the sake of later protocol versions, so a server must not refuse it.
    if (Limit < 64 || (!IsServer && Limit > 16385)) {
        IllegalParameter();
    }
}

void TTLSMaxFragmentLengthExtension::ParseData(THandshakeMessage& message) {
    Code = message.ReadByte();
    // The codes 1 to 4 stand for 512, 1024, 2048 and 4096 bytes; 0 and anything above 4 have no
    // meaning.
    if (Code < 1 || Code > 4) {
        IllegalParameter();
    }
}

void TTLSEmptyExtension::ParseData(THandshakeMessage& message) {
    ExpectEnd(message);
}

// Only extracts the bytes; comparing them with the handshake's verify data is left to the caller.
// Connection is empty in a first handshake.
void TTLSRenegotiationIndicationExtension::ParseData(THandshakeMessage& message) {
    THandshakeMessage connection = Vector8(message);
    Connection = connection.ReadBytes(connection.RestCount());
}

// Has two wire forms: an empty body, or four bytes with a size. A size of 0 selects the empty
// form, and ParseData tells the two apart by whether bytes are there, so a size of 0 and no size
// read back alike.
void TTLSEarlyDataExtension::WriteData(THandshakeMessage& message) const {
    if (MaxEarlyDataSize != 0) {
        message.WriteInt32(MaxEarlyDataSize);
    }
}

void TTLSEarlyDataExtension::ParseData(THandshakeMessage& message) {
    MaxEarlyDataSize = message.RestCount() == 0 ? 0 : message.ReadInt32();
}

void TTLSCookieExtension::ParseData(THandshakeMessage& message) {
    THandshakeMessage cookie = Vector16(message);
    if (cookie.RestCount() == 0) {
        DecodeError();  // RFC 8446 4.2.2: opaque cookie<1..2^16-1>
    }
    Cookie = cookie.ReadBytes(cookie.RestCount());
}

// A server writes its single entry without a list length: the group and share, or the group alone
// for a HelloRetryRequest. A client writes a list, which may be empty.
void TTLSKeyShareExtension::WriteData(THandshakeMessage& message) const {
    if (IsServer) {
        if (Entries.empty()) {
            throw EScError(seInvalidInputArgs);
        }
        message.WriteWord(Entries.front().Group);
        if (!HelloRetry) {
            message.WriteBytes16(Entries.front().KeyExchange);
        }
        return;
    }
    const size_t lengthPos = message.WriteWord(0);
    if (Grease != 0) {
        // RFC 8701: a GREASE group with one byte of key_exchange, before the real ones.
        message.WriteWord(Grease);
        message.WriteBytes16(std::vector<uint8_t>{0});
    }
    for (const auto& entry : Entries) {
        message.WriteWord(entry.Group);
        message.WriteBytes16(entry.KeyExchange);
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - lengthPos - 2), lengthPos);
}

// Makes a fresh key pair for the group and appends it. The entry keeps the private half, an
// exponent or a key object, next to the public bytes that WriteData sends. A group already present
// raises, as does one that GroupCodeToCurve refuses, and Entries is then unchanged.
TTLSKeyShareExtension::TEntry& TTLSKeyShareExtension::AddGroup(uint16_t group, IScRandom& random) {
    for (const auto& entry : Entries) {
        if (entry.Group == group) {
            throw EScError(seDuplicateKExNamedGroup);
        }
    }
    TEntry entry(group);
    if (IsFiniteFieldGroup(group)) {
        const TBigInteger& p = TScLayersHelper::GetGroupPrime(static_cast<TScFiniteFieldGroupType>(group - 0x0100));
        // This length sizes both values: with a 256-byte prime the exponent gets 128 random bytes,
        // while the public value is padded to 256, because a leading zero byte must not shorten
        // the share.
        const size_t primeBytes = p.GetBytes().size();
        // An exponent of half the prime's bytes (len(p)/16 for len in bits).
        entry.Exponent.resize(primeBytes / 2);
        random.Random(entry.Exponent);
        const TBigInteger x = TBigInteger::CreateFromBytes(entry.Exponent);
        entry.KeyExchange = TScLayersHelper::GetGroupGenerator()
                                .ModPow(x, p, TExponentPrivacy::epSecret)
                                .GetBytesPadded(static_cast<int>(primeBytes));
    } else {
        const TScECName curve = TCipherSuites::GroupCodeToCurve(group);
        entry.Key = TScKey::Create();
        entry.Key->GenerateEC(curve, &random);
        entry.KeyExchange = entry.Key->GetECData().Public;
    }
    Entries.push_back(std::move(entry));
    return Entries.back();
}

// Combines our private half for the group with the peer's share. An entry that came from ParseData
// holds just a public value, so asking for its secret raises, as does a group that has no entry.
TSecureBytes TTLSKeyShareExtension::SharedSecret(uint16_t group, std::span<const uint8_t> peerShare) const {
    for (const auto& entry : Entries) {
        if (entry.Group != group) {
            continue;
        }
        if (entry.Key) {
            return entry.Key->DeriveSecret(peerShare);
        }
        if (entry.Exponent.empty()) {
            break;
        }
        // The share is a parameter and need not have come through ParseData, so its range is
        // checked here, before our exponent touches it.
        CheckShare(group, peerShare);
        const TBigInteger& p = TScLayersHelper::GetGroupPrime(static_cast<TScFiniteFieldGroupType>(group - 0x0100));
        const TBigInteger x = TBigInteger::CreateFromBytes(entry.Exponent);
        // Padded to the prime's length: both sides derive keys from these bytes, and dropping a
        // leading zero on one side would give different keys.
        const auto secret = TBigInteger::CreateFromBytes(peerShare)
                                .ModPow(x, p, TExponentPrivacy::epSecret)
                                .GetBytesPadded(static_cast<int>(p.GetBytes().size()));
        TSecureBytes result(secret.begin(), secret.end());
        return result;
    }
    throw EScError(seInvalidInputArgs);
}

void TTLSKeyShareExtension::ParseData(THandshakeMessage& message) {
    Entries.clear();
    HelloRetry = false;
    if (!IsServer) {
        // The server's one share, or the HelloRetryRequest's group alone.
        const uint16_t group = message.ReadWord();
        // The length alone tells the two forms apart: nothing after the group means a
        // HelloRetryRequest, and the entry then has an empty share.
        if (message.RestCount() == 0) {
            HelloRetry = true;
            Entries.push_back({group, {}});
            return;
        }
        THandshakeMessage share = Vector16(message);
        Entries.push_back({group, share.ReadBytes(share.RestCount())});
        CheckShare(group, Entries.back().KeyExchange);
        return;
    }
    THandshakeMessage list = Vector16(message);
    // An empty list is accepted: a client may send one to have the server name a group.
    while (list.RestCount() > 0) {
        const uint16_t group = list.ReadWord();
        THandshakeMessage share = Vector16(list);
        for (const auto& entry : Entries) {
            if (entry.Group == group) {
                IllegalParameter(seDuplicateKExNamedGroup);  // RFC 8446 4.2.8
            }
        }
        Entries.push_back({group, share.ReadBytes(share.RestCount())});
        // A GREASE entry is kept in Entries, and so counts in the search for duplicates, but its
        // share has no meaning to check.
        if (!TTLSGreaseExtension::IsGreaseValue(group)) {
            CheckShare(group, Entries.back().KeyExchange);
        }
    }
}

// A client writes two parallel lists, first the identities with their ages, then the binders in
// the same order. With a 100-byte ticket and a 32-byte binder the lists are 2 + 100 + 4 = 106 and
// 1 + 32 = 33 bytes long.
void TTLSPreSharedKeyExtension::WriteData(THandshakeMessage& message) const {
    if (IsServer) {
        message.WriteWord(SelectedIdentity);
        return;
    }
    const size_t identitiesPos = message.WriteWord(0);
    for (const auto& identity : Identities) {
        message.WriteBytes16(identity.Identity);
        message.WriteInt32(identity.ObfuscatedAge);
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - identitiesPos - 2), identitiesPos);
    const size_t bindersPos = message.WriteWord(0);
    for (const auto& identity : Identities) {
        message.WriteBytes8(identity.Binder);
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - bindersPos - 2), bindersPos);
}

void TTLSPreSharedKeyExtension::AddTicket(const TScNewSessionTicket& ticket, size_t binderLength,
                                          uint32_t nowSeconds) {
    // A clock that stands before the ticket's creation counts as age 0, as the unsigned
    // subtraction would otherwise wrap to a huge age. An age equal to Lifetime is still accepted.
    const uint32_t age = nowSeconds > ticket.CreationTime ? nowSeconds - ticket.CreationTime : 0;
    if (age > ticket.Lifetime) {
        throw EScError(seSesionTicketTimeExpired);
    }
    TIdentity identity;
    identity.Identity = ticket.Ticket;
    // Seconds become milliseconds, and the sum may wrap: 10 seconds with an AgeAdd of 4294967295
    // gives 9999.
    identity.ObfuscatedAge = age * 1000 + ticket.AgeAdd;  // modulo 2^32 (RFC 8446 4.2.11.1)
    // Zeros hold the binder's place, so that the lengths in the hello are final before the binder
    // is computed over the part in front of the binders.
    identity.Binder.assign(binderLength, 0);
    Identities.push_back(std::move(identity));
}

void TTLSPreSharedKeyExtension::ParseData(THandshakeMessage& message) {
    Identities.clear();
    if (!IsServer) {
        SelectedIdentity = message.ReadWord();
        // We offer one identity; RFC 8446 4.2.11: an index outside what was offered.
        if (SelectedIdentity != 0) {
            IllegalParameter();
        }
        return;
    }
    THandshakeMessage identities = Vector16(message);
    while (identities.RestCount() > 0) {
        TIdentity identity;
        THandshakeMessage bytes = Vector16(identities);
        identity.Identity = bytes.ReadBytes(bytes.RestCount());
        identity.ObfuscatedAge = identities.ReadInt32();
        Identities.push_back(std::move(identity));
    }
    THandshakeMessage binders = Vector16(message);
    // Counts the binders and pairs each with the identity at the same place. With two identities,
    // a third binder raises inside the loop and a single one raises after it; no identities at all
    // raise as well.
    size_t index = 0;
    while (binders.RestCount() > 0) {
        THandshakeMessage binder = Vector8(binders);
        // RFC 8446 4.2.11: one binder per identity, in order.
        if (index >= Identities.size()) {
            DecodeError();
        }
        Identities[index++].Binder = binder.ReadBytes(binder.RestCount());
    }
    if (Identities.empty() || index != Identities.size()) {
        DecodeError();
    }
}

// Keeps one extension of each type. Unknown ones share the type etUnknown, so they are told apart
// by code and several may stand side by side. A second GREASE extension is dropped without an
// error; any other duplicate raises and leaves the list as it was.
void TTLSHelloExtensions::Add(std::unique_ptr<TTLSHelloExtension> extension) {
    for (const auto& item : FItems) {
        const bool same = item->GetExtensionType() == extension->GetExtensionType() &&
                          (extension->GetExtensionType() != etUnknown ||
                           item->GetTypeCode() == extension->GetTypeCode());
        if (same) {
            if (extension->GetExtensionType() == etGrease) {
                return;
            }
            IllegalParameter(seExtensionClassDuplicated);
        }
    }
    FItems.push_back(std::move(extension));
}

std::unique_ptr<TTLSHelloExtension> TTLSHelloExtensions::CreateForCode(uint16_t code) {
    // GREASE is tested first because it has no row in the table and would otherwise become an
    // unknown extension.
    if (TTLSGreaseExtension::IsGreaseValue(code)) {
        return std::make_unique<TTLSGreaseExtension>(code);
    }
    TTLSExtensionType type = etUnknown;
    for (const auto& row : Codes) {
        if (row.Code == code) {
            type = row.Type;
        }
    }
    switch (type) {
        case etServerName: return std::make_unique<TTLSServerNameExtension>();
        case etMaxFragmentLength: return std::make_unique<TTLSMaxFragmentLengthExtension>();
        case etRecordSizeLimit: return std::make_unique<TTLSRecordSizeLimitExtension>();
        case etExtendedMasterSecret: return std::make_unique<TTLSExtendedMasterSecretExtension>();
        case etSignatureAlgorithms: return std::make_unique<TTLSSignatureAlgorithmsExtension>();
        case etSignatureAlgorithmsCert: return std::make_unique<TTLSSignatureAlgorithmsCertExtension>();
        case etSupportedGroups: return std::make_unique<TTLSSupportedGroupsExtension>();
        case etEllipticCurvePointFormats: return std::make_unique<TTLSEllipticCurvePointFormatsExtension>();
        case etRenegotiationIndication: return std::make_unique<TTLSRenegotiationIndicationExtension>();
        case etSupportedVersions: return std::make_unique<TTLSSupportedVersionsExtension>();
        case etPskKeyExchangeModes: return std::make_unique<TTLSPskKeyExchangeModesExtension>();
        case etPreSharedKey: return std::make_unique<TTLSPreSharedKeyExtension>();
        case etEarlyData: return std::make_unique<TTLSEarlyDataExtension>();
        case etCookie: return std::make_unique<TTLSCookieExtension>();
        case etKeyShare: return std::make_unique<TTLSKeyShareExtension>();
        case etPostHandshakeAuth: return std::make_unique<TTLSPostHandshakeAuthExtension>();
        case etSessionTicket: return std::make_unique<TTLSSessionTicketExtension>();
        case etCertificateStatusRequest: return std::make_unique<TTLSCertificateStatusRequestExtension>();
        case etSignedCertificateTimestamp: return std::make_unique<TTLSSignedCertificateTimestampExtension>();
        case etApplicationLayerProtocolNegotiation:
            return std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
        case etClientHelloPadding: return std::make_unique<TTLSClientHelloPaddingExtension>();
        case etTLSChannelId: return std::make_unique<TTLSChannelIdExtension>();
        default:
            // The code is handed on, so that an extension we do not know still reports it and Add
            // can recognise its duplicate.
            return std::make_unique<TTLSUnknownExtension>(code);
    }
}

// Writes the block in a fixed order: GREASE, the others as they were added, the padding, and the
// pre-shared key at the end. Without items nothing is written, not even a block length.
void TTLSHelloExtensions::WriteToMessage(THandshakeMessage& message, bool isServer) const {
    if (FItems.empty()) {
        return;
    }
    const size_t blockPos = message.WriteWord(0);
    auto writeOne = [&](TTLSHelloExtension& item) {
        // Set before WriteData, which chooses its form by it. The items change although the method
        // is const, and they keep this side afterwards.
        item.IsServer = isServer;
        message.WriteWord(item.GetTypeCode());
        const size_t lengthPos = message.WriteWord(0);
        item.WriteData(message);
        message.SetWord(static_cast<uint16_t>(message.EndPos() - lengthPos - 2), lengthPos);
    };
    TTLSHelloExtension* grease = nullptr;
    TTLSHelloExtension* preSharedKey = nullptr;
    std::vector<TTLSHelloExtension*> order;
    for (const auto& item : FItems) {
        const TTLSExtensionType type = item->GetExtensionType();
        if (type == etGrease && grease == nullptr) {
            grease = item.get();
        } else if (type == etPreSharedKey) {
            preSharedKey = item.get();  // RFC 8446 4.2.11: the last extension of the hello
        } else if (type != etClientHelloPadding) {
            // A padding extension in the list is left out, since the padding is worked out afresh
            // below from the size of the hello.
            order.push_back(item.get());
        }
    }
    if (grease != nullptr) {
        order.insert(order.begin(), grease);
    }
    for (auto* item : order) {
        writeOne(*item);
    }
    if (!isServer && preSharedKey == nullptr) {
        // The hello so far with its header, plus the padding extension's own 4 bytes.
        const size_t length = message.EndPos() - message.StartPos() + 4 + 4;
        // Brings a short client hello to exactly 512 bytes. With 292 bytes so far, length is 300
        // and the padding carries 212: 292 + 4 + 4 + 212 = 512. From 504 bytes on, none is added.
        if (length < 512) {
            message.WriteWord(21);
            message.WriteWord(static_cast<uint16_t>(512 - length));
            message.Skip(512 - length);
        }
    }
    if (preSharedKey != nullptr) {
        writeOne(*preSharedKey);
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - blockPos - 2), blockPos);
}

// Adds the extensions of a received hello to the list, which is not cleared first. isServer is the
// reading side. A message with nothing left is a hello without extensions and is accepted.
void TTLSHelloExtensions::ParseFromMessage(THandshakeMessage& message, bool isServer) {
    if (message.RestCount() == 0) {
        return;
    }
    try {
        THandshakeMessage block = Vector16(message);
        // The block ends the hello: bytes after it are a framing error.
        ExpectEnd(message);
        while (block.RestCount() > 0) {
            const uint16_t code = block.ReadWord();
            THandshakeMessage data = Vector16(block);
            auto extension = CreateForCode(code);
            extension->IsServer = isServer;
            extension->ParseData(data);
            // An extension must use up its data exactly. This one check covers them all, so a
            // ParseData need not look for trailing bytes itself.
            ExpectEnd(data);
            Add(std::move(extension));
        }
    } catch (const EScProtocolError&) {
        throw;
    } catch (const EScError& e) {
        // A read past a vector's end: the lengths disagree.
        throw EScProtocolError(adDecodeError, e.ErrorCode());
    }
}

// Copies by writing the source and parsing the result, so that no type needs copy code of its own.
// Only what goes over the wire survives: a copied key share has its public values but no private
// half, and SharedSecret raises on it. What the source writes must also pass the checks of
// ParseData.
std::unique_ptr<TTLSHelloExtension> TTLSHelloExtensions::Copy(const TTLSHelloExtension& source) {
    THandshakeMessage written;
    // The message type serves just to build a valid message around the data; it does not affect
    // the copy.
    written.Init(htClientHello);
    source.WriteData(written);
    written.WriteHeader();
    THandshakeMessage data = THandshakeMessage::CreateFrom(written.WithHeader(), 0);
    auto copy = CreateForCode(source.GetTypeCode());
    copy->IsServer = !source.IsServer;  // reads the form source wrote
    copy->ParseData(data);
    copy->IsServer = source.IsServer;
    return copy;
}

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& source) {
    // Without this test, Clear would empty the source before it is copied.
    if (&source == this) {
        return;
    }
    Clear();
    for (const auto& item : source.FItems) {
        Add(Copy(*item));
    }
}

// ---- typed extensions of a few bytes ---------------------------------------------------

void TTLSCertificateStatusRequestExtension::WriteData(THandshakeMessage& message) const {
    message.WriteByte(1);   // ocsp
    message.WriteWord(0);   // responder_id_list
    message.WriteWord(0);   // request_extensions
}

void TTLSClientHelloPaddingExtension::ParseData(THandshakeMessage& message) {
    // The content is not examined. Skipping all of it leaves nothing over for the check in
    // ParseFromMessage.
    PaddingLength = message.RestCount();
    message.SkipBytes(PaddingLength);
}

void TTLSApplicationLayerProtocolNegotiationExtension::WriteData(THandshakeMessage& message) const {
    const size_t listPos = message.WriteWord(0);
    for (const auto& name : ProtocolNames) {
        // Each name has a length of one byte and may not be empty, hence 1 to 255. The name h2 is
        // written as 2, 'h', '2', which makes a list length of 3. A bad name is our own caller's
        // mistake, so it raises a plain EScError and not a protocol error.
        if (name.empty() || name.size() > 255) {
            throw EScError(seInvalidInputArgs);
        }
        message.WriteByte(static_cast<uint8_t>(name.size()));
        message.WriteBytes(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    }
    message.SetWord(static_cast<uint16_t>(message.EndPos() - listPos - 2), listPos);
}

void TTLSApplicationLayerProtocolNegotiationExtension::ParseData(THandshakeMessage& message) {
    ProtocolNames.clear();
    THandshakeMessage list = Vector16(message);
    if (list.RestCount() == 0) {
        DecodeError();
    }
    while (list.RestCount() > 0) {
        const uint8_t length = list.ReadByte();
        // The mirror of the writer's rule: an empty name from the peer is malformed, like the
        // empty list above.
        if (length == 0) {
            DecodeError();
        }
        const auto name = list.ReadBytes(length);
        ProtocolNames.emplace_back(name.begin(), name.end());
    }
}

}  // namespace halvik
