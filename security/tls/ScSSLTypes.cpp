/*
 * Translates between TLS wire codes and the enumerations used in code, picks protocol versions,
 * and derives the finite-field group primes. It also implements the cipher suite list and the
 * copying and clearing of session state. Unknown input is handled differently by each lookup:
 * content and handshake types fall back to a placeholder value, alert names to an empty view,
 * while an unknown compression code throws. The primes are computed together on first use from one
 * shared string of digits and then served by reference.
 */
#include "security/tls/ScSSLTypes.h"

#include "crypto/ScError.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

// The finite-field group primes of RFC 7919 appendix A: for b bits,
// p = 2^b - 2^(b-64) + (floor(2^(b-130) * e) + X) * 2^64 - 1 with the appendix's X. The
// binary digits of e are shared: floor(2^(b-130) * e) is the digit string below shifted.

// floor(2^8062 * e), the digits the 8192-bit group needs (and the smaller ones a prefix of).
constexpr const char EDigitsHex[] =
    "ADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FB"
    "CC939DCE249B3EF97D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD6561"
    "2433F51F5F066ED0856365553DED1AF3B557135E7F57C935984F0C70E0E68B77"
    "E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61"
    "D108A94BB2C8E3FBB96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB19"
    "0B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F619172FE9CE98583FF"
    "8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2"
    "C6F34A26C1B2EFFA886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C0238"
    "61B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91CAEFE130985139270"
    "B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69E"
    "E86D2BC522363A0DABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF"
    "3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB7930E9E4E58857B6"
    "AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318A"
    "ED6A1E012D9E6832A907600A918130C46DC778F971AD0038092999A333CB8B7A"
    "1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF8EC9B55A7F88A46B"
    "4DB5A851F44182E1C68A007E5E0DD9020BFD64B645036C7A4E677D2C38532A3A"
    "23BA4442CAF53EA63BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3A"
    "CDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477A52471F7A9A96910"
    "B855322EDB6340D8A00EF092350511E30ABEC1FFF9E3A26E7FB29F8C183023C3"
    "587E38DA0077D9B4763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6"
    "B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538CD72B03746AE77F5E"
    "62292C311562A846505DC82DB854338AE49F5235C95B91178CCF2DD5CACEF403"
    "EC9D1810C6272B045B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1"
    "A41D570D7938DAD4A40E329CCFF46AAA36AD004CF600C8381E425A31D951AE64"
    "FDB23FCEC9509D43687FEB69EDD1CC5E0B8CC3BDF64B10EF86B63142A3AB8829"
    "555B2F747C932665CB2C0F1CC01BD70229388839D2AF05E454504AC78B758282"
    "2846C0BA35C35F5C59160CC046FD8251541FC68C9C86B022BB7099876A460E74"
    "51A8A93109703FEE1C217E6C3826E52C51AA691E0E423CFC99E9E31650C1217B"
    "624816CDAD9A95F9D5B8019488D9C0A0A1FE3075A577E23183F81D4A3F2FA457"
    "1EFC8CE0BA8A4FE8B6855DFE72B0A66EDED2FBABFBE58A30FAFABE1C5D71A87E"
    "2F741EF8C1FE86FEA6BBFDE530677F0D97D11D49F7A8443D0822E506A9F4614E"
    "011E2A94838FF88CD68C8BB7C51EEF6D";

// Bits is the size of the prime and fixes every shift in MakeGroupPrime; X is the only other value
// that differs between groups.
struct TGroupDefinition {
    int Bits;
    int64_t X;
};
// The order must match the values of TScFiniteFieldGroupType, because GetGroupPrime uses the group
// as an index into primes built in this order.
constexpr TGroupDefinition Groups[] = {
    {2048, 560316}, {3072, 2625351}, {4096, 5736041}, {6144, 15705020}, {8192, 10965728},
};

// Evaluates the formula above for one group. The result has its top 64 and its bottom 64 bits all
// set, with the digits of e plus X between them.
TBigInteger MakeGroupPrime(const TBigInteger& eDigits, const TGroupDefinition& group) {
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    // For 2048 bits the shift is 6144, which turns floor(2^8062 * e) into floor(2^1918 * e), and
    // 1918 is 2048 - 130. For 8192 bits the shift is 0. X must be added before the shift left by
    // 64, since the formula scales both together.
    const TBigInteger middle =
        eDigits.ShiftRight(8192 - group.Bits).Add(TBigInteger::CreateFromInt64(group.X)).ShiftLeft(64);
    return one.ShiftLeft(group.Bits).Subtract(one.ShiftLeft(group.Bits - 64)).Add(middle).SubtractInt(1);
}

struct TAlertName {
    TScAlertDescription Description;
    std::string_view Name;
};
// Searched from the front by AlertDescriptionName, so the order carries no meaning; an alert
// without an entry here has no name.
constexpr TAlertName AlertNames[] = {
    {adCloseNotify, "close_notify"},
    {adUnexpectedMessage, "unexpected_message"},
    {adBadRecordMac, "bad_record_mac"},
    {adDecryptionFailed, "decryption_failed"},
    {adRecordOverflow, "record_overflow"},
    {adDecompressionFailure, "decompression_failure"},
    {adHandshakeFailure, "handshake_failure"},
    {adBadCertificate, "bad_certificate"},
    {adUnsupportedCertificate, "unsupported_certificate"},
    {adCertificateRevoked, "certificate_revoked"},
    {adCertificateExpired, "certificate_expired"},
    {adCertificateUnknown, "certificate_unknown"},
    {adIllegalParameter, "illegal_parameter"},
    {adUnknownCa, "unknown_ca"},
    {adAccessDenied, "access_denied"},
    {adDecodeError, "decode_error"},
    {adDecryptError, "decrypt_error"},
    {adExportRestriction, "export_restriction"},
    {adProtocolVersion, "protocol_version"},
    {adInsufficientSecurity, "insufficient_security"},
    {adInternalError, "internal_error"},
    {adInappropriateFallback, "inappropriate_fallback"},
    {adUserCanceled, "user_canceled"},
    {adNoRenegotiation, "no_renegotiation"},
    {adMissingExtension, "missing_extension"},
    {adUnsupportedExtension, "unsupported_extension"},
    {adUnrecognizedName, "unrecognized_name"},
    {adBadCertificateStatusResponse, "bad_certificate_status_response"},
    {adUnknownPskIdentity, "unknown_psk_identity"},
    {adCertificateRequired, "certificate_required"},
    {adNoApplicationProtocol, "no_application_protocol"},
};

}  // namespace

// Takes the raw byte, so a code received from the peer needs no check first. An unlisted code
// gives an empty view; the others point at string literals and stay valid for the whole run.
std::string_view AlertDescriptionName(uint8_t description) {
    for (const TAlertName& alert : AlertNames) {
        if (alert.Description == description) {
            return alert.Name;
        }
    }
    return {};
}

std::string TScSSLCipherSuiteItem::GetAsString() const {
    return std::string(TCipherSuites::CipherSuiteToName(CipherAlgorithm));
}

void TScSSLCipherSuiteItem::SetAsString(std::string_view name) {
    CipherAlgorithm = TCipherSuites::NameToCipherSuite(name);
}

void TScSSLCipherSuites::Add(TScSSLCipherAlgorithm suite) {
    // The qualified name calls the base collection's Add, which receives ownership of the new
    // item.
    TScCollection::Add(std::make_unique<TScSSLCipherSuiteItem>(suite));
}

// Returns the suites in list order, with duplicates kept.
std::vector<TScSSLCipherAlgorithm> TScSSLCipherSuites::GetCipherSuites() const {
    std::vector<TScSSLCipherAlgorithm> suites;
    suites.reserve(Count());
    for (size_t i = 0; i < Count(); ++i) {
        // The cast is unchecked, so every item in the collection must be a TScSSLCipherSuiteItem.
        suites.push_back(static_cast<const TScSSLCipherSuiteItem&>(Items(i)).CipherAlgorithm);
    }
    return suites;
}

TScSSLSessionInfo::~TScSSLSessionInfo() = default;

void TScSSLSessionInfo::Assign(const TScSSLSessionInfo& source) {
    // Set directly, because SetValid would also run Clear when the source is not valid.
    Valid = source.Valid;
    CipherSuite = source.CipherSuite;
    Compression = source.Compression;
    Protocol = source.Protocol;
    RemoteCertificate = source.RemoteCertificate;
    DisableInsertEmptyFragment = source.DisableInsertEmptyFragment;
    SessionID = source.SessionID;
    SetMasterSecret(source.MasterSecret);
    ExtendedMasterSecretUsed = source.ExtendedMasterSecretUsed;
    TicketNonce = source.TicketNonce;
    // Tickets are cloned, so the two sessions own separate objects and clearing one leaves the
    // other's intact. The source must be a different object, since this list is emptied before the
    // source's is read.
    Tickets.clear();
    for (const auto& ticket : source.Tickets) {
        Tickets.push_back(ticket->Clone());
    }
    TicketCounter = source.TicketCounter;
}

void TScSSLSessionInfo::SetMasterSecret(std::span<const uint8_t> secret) {
    MasterSecret.assign(secret.begin(), secret.end());
}

// Drops the secret and the tickets, which resumption depends on, but keeps descriptive fields such
// as CipherSuite, Protocol and SessionID.
void TScSSLSessionInfo::Clear() {
    MasterSecret.clear();  // the secure buffer wipes what it held
    ExtendedMasterSecretUsed = false;
    Tickets.clear();
}

// Invalidating also destroys the secret and tickets, so a later SetValid(true) restores only the
// flag.
void TScSSLSessionInfo::SetValid(bool value) {
    Valid = value;
    if (!value) {
        Clear();
    }
}

std::array<uint8_t, 2> TScSSLVersionHelper::ToCode(TScSSLProtocol protocol) {
    switch (protocol) {
        case spSsl3: return {3, 0};
        case spTls1: return {3, 1};
        case spTls11: return {3, 2};
        // Covers TLS 1.3 as well as 1.2: TLS 1.3 keeps 3.3 in the old version fields and
        // negotiates its real version in an extension.
        default: return {3, 3};
    }
}

// Folds the two bytes into one number to compare: 3.1 becomes 31 and gives spTls1. 3.4 becomes 34
// and gives spTls12, so spTls13 never comes from here. Values below 31 give spSsl3.
TScSSLProtocol TScSSLVersionHelper::FromCode(uint8_t major, uint8_t minor) {
    const int value = major * 10 + minor;
    if (value > 32) {
        return spTls12;
    }
    if (value == 32) {
        return spTls11;
    }
    return value == 31 ? spTls1 : spSsl3;
}

// Relies on the enumerators rising with the protocol version, as do Highest and TryNegotiate. An
// empty set gives spSsl3, the same answer as a set holding only that, so a caller that cares must
// test for it.
TScSSLProtocol TScSSLVersionHelper::Lowest(TScSSLProtocols protocols) {
    for (int p = spSsl3; p <= spTls13; ++p) {
        if (protocols.Contains(static_cast<TScSSLProtocol>(p))) {
            return static_cast<TScSSLProtocol>(p);
        }
    }
    return spSsl3;
}

TScSSLProtocol TScSSLVersionHelper::Highest(TScSSLProtocols protocols) {
    for (int p = spTls13; p >= spSsl3; --p) {
        if (protocols.Contains(static_cast<TScSSLProtocol>(p))) {
            return static_cast<TScSSLProtocol>(p);
        }
    }
    return spSsl3;
}

// Walks down from the requested version, so the result is never above it. With spTls1 and spTls12
// enabled, a request for spTls11 gives spTls1. If nothing at or below the request is enabled, it
// returns false and leaves result untouched.
bool TScSSLVersionHelper::TryNegotiate(TScSSLProtocols protocols, TScSSLProtocol requested, TScSSLProtocol& result) {
    for (int p = requested; p >= spSsl3; --p) {
        if (protocols.Contains(static_cast<TScSSLProtocol>(p))) {
            result = static_cast<TScSSLProtocol>(p);
            return true;
        }
    }
    return false;
}

TScSSLProtocol TScSSLVersionHelper::Negotiate(TScSSLProtocols protocols, TScSSLProtocol requested) {
    // Has no value until TryNegotiate succeeds; the throw below keeps it from being returned
    // unset.
    TScSSLProtocol result;
    if (!TryNegotiate(protocols, requested, result)) {
        throw EScError(seNotAgreeOnProtocol);
    }
    return result;
}

TScCompression TScCompressionHelper::FromCode(uint8_t code) {
    switch (code) {
        case 0: return csNone;
        case 1: return csRequired;
        default: throw EScError(seInvalidCompressionAlgorithm);
    }
}

std::vector<uint8_t> TScCompressionHelper::GetCodes(TScCompression compression) {
    if (compression == csNone) {
        return {0};
    }
    // Code 0 stays in the list even for csRequired, because TLS obliges a client to offer null
    // compression.
    return {0, 1};
}

// Relies on the first five enumerators being 0 to 4 in wire order: 22 becomes 2, and
// ContentTypeToByte turns it back into 22. Anything outside 20 to 24 is ctUnknown, which is
// written as 0, so the original byte is lost.
TScContentType TScLayersHelper::ContentTypeFromByte(uint8_t code) {
    return code >= 20 && code <= 24 ? static_cast<TScContentType>(code - 20) : ctUnknown;
}

uint8_t TScLayersHelper::ContentTypeToByte(TScContentType type) {
    return type == ctUnknown ? 0 : static_cast<uint8_t>(type + 20);
}

// The enumerators carry the wire codes themselves, so a listed code only needs a cast. A new
// message type must be added to this list, or THandshakeMessage::CreateFrom will report it as
// htNothing.
TScHandshakeType TScLayersHelper::HandshakeTypeFromByte(uint8_t code) {
    switch (code) {
        case htHelloRequest: case htClientHello: case htServerHello: case htNewSessionTicket:
        case htEndOfEarlyData: case htEncryptedExtensions: case htCertificate:
        case htServerKeyExchange: case htCertificateRequest: case htServerHelloDone:
        case htCertificateVerify: case htClientKeyExchange: case htFinished: case htKeyUpdate:
        case htMessageHash:
            return static_cast<TScHandshakeType>(code);
        default:
            return htNothing;
    }
}

const TBigInteger& TScLayersHelper::GetGroupPrime(TScFiniteFieldGroupType group) {
    // Built once, on first use, by whichever thread comes first; read-only afterwards.
    static const std::array<TBigInteger, 5> primes = [] {
        // Parsed once for all five primes; each group shifts its own prefix out of it.
        const TBigInteger eDigits = TBigInteger::CreateFromString(EDigitsHex, 16);
        return std::array<TBigInteger, 5>{MakeGroupPrime(eDigits, Groups[0]), MakeGroupPrime(eDigits, Groups[1]),
                                          MakeGroupPrime(eDigits, Groups[2]), MakeGroupPrime(eDigits, Groups[3]),
                                          MakeGroupPrime(eDigits, Groups[4])};
    }();
    // at() throws std::out_of_range for a value past the last group instead of reading beyond the
    // array.
    return primes.at(group);
}

// Takes no group because all five share the generator 2. The reference is to a static and stays
// valid.
const TBigInteger& TScLayersHelper::GetGroupGenerator() {
    static const TBigInteger generator = TBigInteger::CreateFromInt64(2);
    return generator;
}

}  // namespace halvik
