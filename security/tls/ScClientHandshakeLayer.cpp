#include "security/tls/ScClientHandshakeLayer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "crypto/ScConstantTime.h"
#include "crypto/ScRNG.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

constexpr uint16_t kCertificateAuthoritiesCode = 47;  // RFC 8446 4.2.4
// The groups we offer and accept in a ServerKeyExchange: x25519, secp256r1, secp384r1.
constexpr std::array<uint16_t, 3> kGroups{29, 23, 24};
// The TLS 1.2 signature schemes we offer: PSS and ECDSA first, then PKCS #1; no SHA-1.
constexpr std::array<uint16_t, 9> kSchemes{0x0804, 0x0805, 0x0806, 0x0403, 0x0503,
                                           0x0603, 0x0401, 0x0501, 0x0601};
// RFC 5246 / 8446 4.1.3: the last eight bytes of a server random that negotiated TLS 1.1 or
// lower although it has TLS 1.2.
constexpr std::array<uint8_t, 8> kDowngradeTls12{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
// The same with 0x01: TLS 1.2 or lower from a server that has TLS 1.3.
constexpr std::array<uint8_t, 8> kDowngradeTls13{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
// RFC 8446 4.1.3: the random of a HelloRetryRequest, SHA-256("HelloRetryRequest").
constexpr std::array<uint8_t, 32> kHelloRetryRandom{
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// With TLS 1.3 offered the groups go on with secp521r1 and the RFC 7919 groups, which only
// a TLS 1.3 key share uses; the first hello carries one x25519 share.
constexpr std::array<uint16_t, 6> kTls13OnlyGroups{25, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
constexpr uint16_t kFirstShareGroup = 29;
// The most tickets a connection keeps: a server may send any number.
constexpr size_t kMaxTickets = 8;

// The largest finite-field prime we take from a server (RFC 7919 goes to 8192 bits).
constexpr size_t kMaxDHBits = 10000;
// Tries for a Diffie-Hellman secret as long as the prime before the server's value is
// taken for one of a small subgroup: an honest value is short once in 256 tries.
constexpr int kDHTries = 8;

bool IsTls13Suite(TScSSLCipherAlgorithm suite) {
    return suite >= caAES_128_GCM_SHA256 && suite <= caCHACHA20_POLY1305_SHA256;
}

// Every key exchange of TLS 1.0 to 1.2 and the TLS 1.3 suites, with a record cipher the
// record layer runs.
bool IsSupportedSuite(TScSSLCipherAlgorithm suite) {
    return ((suite >= caAnon_RC4_128_MD5 && suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256) ||
            IsTls13Suite(suite)) &&
           TCipherSuites::Info(suite).Cipher != scNone;
}

// SSL 3.0's suites: CBC or stream with SHA-1 or MD5, and no elliptic-curve key exchange.
bool Ssl3Suite(TScSSLCipherAlgorithm suite) {
    const auto& info = TCipherSuites::Info(suite);
    return info.Mode != cmGCM && (info.Hash == haSHA1 || info.Hash == haMD5) &&
           TClientHandshakeLayer::KeyExchangeOf(suite) != TClientHandshakeLayer::kxECDHE;
}

// The versions the suite runs in: the TLS 1.3 suites only there; the SHA-256/384 and AEAD
// suites only in TLS 1.2, single DES not in TLS 1.2 (RFC 5246 1.2).
bool SuiteRunsIn(TScSSLCipherAlgorithm suite, TScSSLProtocol protocol) {
    if (IsTls13Suite(suite) || protocol == spTls13) {
        return IsTls13Suite(suite) && protocol == spTls13;
    }
    const auto& info = TCipherSuites::Info(suite);
    const bool tls12Only = info.Mode == cmGCM || info.Hash == haSHA2_256 || info.Hash == haSHA2_384;
    if (protocol == spSsl3) {
        return Ssl3Suite(suite);
    }
    return protocol >= spTls1 && protocol <= spTls12 && (!tls12Only || protocol == spTls12) &&
           (info.Cipher != sc1DES || protocol < spTls12);
}

// The alert of a check that raised without one: the message's form, a value out of range,
// an extension we did not ask for, else the handshake as such.
TScAlertDescription AlertFor(TScErrorCode code) {
    switch (code) {
        case seInvalidMessage:
        case seWrongExtensionData:
            return adDecodeError;
        case seIllegalKeyShareParameters:
        case seWrongECPointFormat:
        case seInvalidEllipticCurveName:
        case seECurveDomainTypeNotSupported:
        case seInvalidSignatureSchemeAlgorithm:
            return adIllegalParameter;
        case seUnsupportedExtension:
            return adUnsupportedExtension;
        case seMissingExtension:
            return adMissingExtension;
        default:
            return adHandshakeFailure;
    }
}

// The ECDSA scheme of a curve (RFC 8446 4.2.3 ties each to one); 0 for another curve.
uint16_t EcdsaSchemeOf(TScECName curve) {
    switch (curve) {
        case secp256r1: return 0x0403;
        case secp384r1: return 0x0503;
        case secp521r1: return 0x0603;
        default: return 0;
    }
}

bool IsIpLiteral(const std::string& name) {
    return name.find(':') != std::string::npos ||
           (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }));
}

}  // namespace

TClientHandshakeLayer::TKeyExchange TClientHandshakeLayer::KeyExchangeOf(TScSSLCipherAlgorithm suite) {
    if (suite >= caAnon_RC4_128_MD5 && suite <= caAnon_AES_256_CBC_SHA256) {
        return kxAnon;
    }
    if (suite >= caRSA_RC4_128_MD5 && suite <= caRSA_AES_256_GCM_SHA384) {
        return kxRSA;
    }
    if (suite >= caDHE_RSA_DES_56_CBC_SHA && suite <= caDHE_RSA_CHACHA20_POLY1305_SHA256) {
        return kxDHE;
    }
    return kxECDHE;
}

const std::vector<TScSSLCipherAlgorithm>& TClientHandshakeLayer::DefaultSuites() {
    static const std::vector<TScSSLCipherAlgorithm> suites{caAES_128_GCM_SHA256,
                                                           caAES_256_GCM_SHA384,
                                                           caCHACHA20_POLY1305_SHA256,
                                                           caECDHE_ECDSA_AES_128_GCM_SHA256,
                                                           caECDHE_ECDSA_AES_256_GCM_SHA384,
                                                           caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
                                                           caECDHE_RSA_AES_128_GCM_SHA256,
                                                           caECDHE_RSA_AES_256_GCM_SHA384,
                                                           caECDHE_RSA_CHACHA20_POLY1305_SHA256,
                                                           caECDHE_ECDSA_AES_128_CBC_SHA256,
                                                           caECDHE_ECDSA_AES_256_CBC_SHA384,
                                                           caECDHE_RSA_AES_128_CBC_SHA256,
                                                           caECDHE_RSA_AES_256_CBC_SHA384,
                                                           caECDHE_ECDSA_AES_128_CBC_SHA,
                                                           caECDHE_ECDSA_AES_256_CBC_SHA,
                                                           caECDHE_RSA_AES_128_CBC_SHA,
                                                           caECDHE_RSA_AES_256_CBC_SHA,
                                                           caDHE_RSA_AES_128_GCM_SHA256,
                                                           caDHE_RSA_AES_256_GCM_SHA384,
                                                           caDHE_RSA_CHACHA20_POLY1305_SHA256,
                                                           caDHE_RSA_AES_128_CBC_SHA256,
                                                           caDHE_RSA_AES_256_CBC_SHA256,
                                                           caDHE_RSA_AES_128_CBC_SHA,
                                                           caDHE_RSA_AES_256_CBC_SHA,
                                                           caRSA_AES_128_GCM_SHA256,
                                                           caRSA_AES_256_GCM_SHA384,
                                                           caRSA_AES_128_CBC_SHA256,
                                                           caRSA_AES_256_CBC_SHA256,
                                                           caRSA_AES_128_CBC_SHA,
                                                           caRSA_AES_256_CBC_SHA};
    return suites;
}

std::vector<TScSSLCipherAlgorithm> TClientHandshakeLayer::OfferedSuites(const TScSecurityOptions& options,
                                                                        TScSSLProtocols protocols) {
    const auto& wanted = options.CipherAlgorithms.empty() ? DefaultSuites() : options.CipherAlgorithms;
    std::vector<TScSSLCipherAlgorithm> result;
    for (const auto suite : wanted) {
        if (!IsSupportedSuite(suite) || std::find(result.begin(), result.end(), suite) != result.end()) {
            continue;
        }
        for (int p = spSsl3; p <= spTls13; ++p) {
            if (protocols.Contains(static_cast<TScSSLProtocol>(p)) &&
                SuiteRunsIn(suite, static_cast<TScSSLProtocol>(p))) {
                result.push_back(suite);
                break;
            }
        }
    }
    return result;
}

TClientHandshakeLayer::TClientHandshakeLayer(TRecordLayer& recordLayer, const TScSecurityOptions& options,
                                             IScRandom& random)
    : THandshakeLayer(recordLayer, ceClient), FOptions(options), FRandom(random) {
    // SSL 3.0 is offered only when the options name it; the default is TLS 1.0 to 1.2.
    const TScSSLProtocols requested =
        options.Protocols.IsEmpty() ? TScSSLProtocols{spTls1, spTls11, spTls12} : options.Protocols;
    for (const auto p : {spSsl3, spTls1, spTls11, spTls12, spTls13}) {
        if (requested.Contains(p)) {
            FProtocols.Include(p);
        }
    }
}

TClientHandshakeLayer::~TClientHandshakeLayer() = default;

void TClientHandshakeLayer::Renegotiate() {
    if (FStep != stDone) {
        return;
    }
    // RFC 5746: only over a connection both ends know to be the one they renegotiate.
    if (!FSecureRenegotiation) {
        throw EScError(seRenegotiationDenied);
    }
    SendClientHello();
}

void TClientHandshakeLayer::SendClientHello() {
    std::scoped_lock lock(RecordLayer().SendLock(), SessionInfoLock());
    if (FStep != stIdle && FStep != stDone) {
        return;  // a handshake runs
    }
    FRenegotiation = FStep == stDone;
    FFinishedSent = false;
    FAbbreviated = false;
    if (FProtocols.IsEmpty()) {
        throw EScError(seNotAgreeOnProtocol);
    }
    TScSSLProtocols protocols = FProtocols;
    if (FRenegotiation) {
        // The version stays what the connection runs; a server may not change it.
        protocols = TScSSLProtocols{SessionInfo().Protocol};
        ClearTranscript();
        FSynced = 0;
        FCertificateRequested = false;
        FRequest = {};
        FServerPoint.clear();
        FDHPrime.clear();
        FDHGenerator.clear();
        FDHServerValue.clear();
        RecordLayer().SetHandshaking(true);
    }
    FHighest = TScSSLVersionHelper::Highest(protocols);
    FTls13Offered = protocols.Contains(spTls13);
    // A renegotiation keeps the session's suite, as it keeps its version.
    FOffered = FRenegotiation ? std::vector<TScSSLCipherAlgorithm>{SessionInfo().CipherSuite}
                              : OfferedSuites(FOptions, protocols);
    if (FOffered.empty()) {
        throw EScError(seCipherNotSupported);
    }
    FGroups.assign(kGroups.begin(), kGroups.end());
    if (FTls13Offered) {
        FGroups.insert(FGroups.end(), kTls13OnlyGroups.begin(), kTls13OnlyGroups.end());
        FShares = std::make_unique<TTLSKeyShareExtension>();
        FShares->AddGroup(kFirstShareGroup, FRandom);
    }
    FSchemes.assign(kSchemes.begin(), kSchemes.end());
    if (!FRenegotiation) {
        RecordLayer().SetProtocol(TScSSLVersionHelper::Lowest(FProtocols));
        RecordLayer().SetVersionBytes(3, 1);
    }
    FHelloRetried = false;
    FCookie.clear();
    SecureWipe(FPsk);
    FPsk.clear();
    FPskTicket = nullptr;

    // Resumption: a valid session of the options. TLS 1.3 resumes by the session's newest
    // ticket (a PSK with its binder); earlier versions by its ticket when it has one (with
    // a fresh session id the server echoes when it accepts, RFC 5077 3.4), else by its id.
    // A renegotiation offers none and asks for a full handshake.
    FOfferedSessionID.clear();
    std::vector<uint8_t> ticket;
    const TScSSLSessionInfo* saved = FRenegotiation ? nullptr : FOptions.SessionInfo;
    if (saved != nullptr && saved->Valid && !saved->MasterSecret.empty() &&
        protocols.Contains(saved->Protocol) &&
        std::find(FOffered.begin(), FOffered.end(), saved->CipherSuite) != FOffered.end() &&
        SessionServesHost(*saved)) {
        if (saved->Protocol == spTls13) {
            const auto now = static_cast<uint32_t>(std::time(nullptr));
            if (!saved->Tickets.empty() && !saved->Tickets.back()->Ticket.empty() &&
                now - saved->Tickets.back()->CreationTime <= saved->Tickets.back()->Lifetime) {
                SessionInfo().Assign(*saved);
                FPskTicket = SessionInfo().Tickets.back().get();
                FPskSuite = saved->CipherSuite;
                const TTls13HandshakeProtocol keys(ceClient, FPskSuite);
                FPsk = keys.TicketPsk(saved->MasterSecret, FPskTicket->Nonce);
            }
        } else {
            SessionInfo().Assign(*saved);
            if (!saved->Tickets.empty() && !saved->Tickets.back()->Ticket.empty()) {
                ticket = saved->Tickets.back()->Ticket;
                FOfferedSessionID.assign(32, 0);
                FRandom.Random(FOfferedSessionID);
            } else {
                FOfferedSessionID = saved->SessionID;
            }
        }
    }
    // RFC 8446 D.4: with TLS 1.3 offered the legacy session id is never empty.
    FLegacySessionID = FOfferedSessionID;
    if (FLegacySessionID.empty() && FTls13Offered) {
        FLegacySessionID.assign(32, 0);
        FRandom.Random(FLegacySessionID);
    }
    FSessionTicketData = std::move(ticket);

    const auto version = TScSSLVersionHelper::ToCode(FHighest);
    FClientVersion.assign(version.begin(), version.end());
    FClientRandom.assign(32, 0);
    FRandom.Random(FClientRandom);
    THandshakeMessage hello;
    WriteClientHello(hello);
    FStep = stServerHello;
}

bool TClientHandshakeLayer::SessionServesHost(const TScSSLSessionInfo& session) const {
    // Where a full handshake would check no name, a resumption checks none either.
    if (FOptions.TrustServerCertificate || FOptions.HostName.empty()) {
        return true;
    }
    if (!session.RemoteCertificate) {
        return KeyExchangeOf(session.CipherSuite) == kxAnon;  // no certificate to name anyone
    }
    return TScTLSCertificateChain::NamesHost(*session.RemoteCertificate, FOptions.HostName);
}

void TClientHandshakeLayer::WriteClientHello(THandshakeMessage& hello) {
    hello.Init(htClientHello);
    hello.WriteBytes(FClientVersion);
    hello.WriteBytes(FClientRandom);
    hello.WriteBytes8(FLegacySessionID);
    std::vector<uint8_t> suites;
    for (const auto suite : FOffered) {
        const uint16_t code = TCipherSuites::Info(suite).Code;
        suites.push_back(static_cast<uint8_t>(code >> 8));
        suites.push_back(static_cast<uint8_t>(code));
    }
    if (!FRenegotiation) {
        suites.push_back(0x00);  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 3.3)
        suites.push_back(0xFF);
    }
    hello.WriteBytes16(suites);
    hello.WriteBytes8(std::vector<uint8_t>{0});  // null compression only

    TTLSHelloExtensions list;
    if (FRenegotiation) {
        // RFC 5746 3.5: our verify_data of the handshake before.
        auto renegotiation = std::make_unique<TTLSRenegotiationIndicationExtension>();
        renegotiation->Connection.assign(FClientVerifyData.begin(), FClientVerifyData.end());
        list.Add(std::move(renegotiation));
    }
    if (!FOptions.HostName.empty() && !IsIpLiteral(FOptions.HostName)) {
        auto name = std::make_unique<TTLSServerNameExtension>();
        name->Names = {FOptions.HostName};
        list.Add(std::move(name));
    }
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    groups->Codes = FGroups;
    list.Add(std::move(groups));
    list.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());
    if (FHighest >= spTls12) {
        auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        schemes->Codes = FSchemes;
        list.Add(std::move(schemes));
    }
    if (FOptions.ExtendedMasterSecretMode != emsmDisable) {
        list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    }
    // max_fragment_length (RFC 6066 4) and record_size_limit (RFC 8449: the most we take in a
    // record) when the options' hello extensions ask for them.
    FMaxFragmentCode = 0;
    FRecordSizeLimit = 0;
    FAlpnOffered.clear();
    if (const auto* wanted = FOptions.ClientHelloExtensions) {
        if (const auto* asked = wanted->Find<TTLSMaxFragmentLengthExtension>()) {
            auto fragment = std::make_unique<TTLSMaxFragmentLengthExtension>();
            fragment->Code = FMaxFragmentCode = asked->Code;
            list.Add(std::move(fragment));
        }
        if (const auto* asked = wanted->Find<TTLSRecordSizeLimitExtension>()) {
            auto limit = std::make_unique<TTLSRecordSizeLimitExtension>();
            limit->Limit = FRecordSizeLimit = asked->Limit;
            list.Add(std::move(limit));
        }
        if (const auto* asked = wanted->Find<TTLSApplicationLayerProtocolNegotiationExtension>();
            asked != nullptr && !asked->ProtocolNames.empty()) {
            auto alpn = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
            alpn->ProtocolNames = FAlpnOffered = asked->ProtocolNames;
            list.Add(std::move(alpn));
        }
    }
    // session_ticket (RFC 5077): empty asks for a ticket, with one resumes by it.
    auto sessionTicket = std::make_unique<TTLSSessionTicketExtension>();
    sessionTicket->Ticket = FSessionTicketData;
    list.Add(std::move(sessionTicket));
    const bool withPsk = FTls13Offered && !FPsk.empty();
    if (FTls13Offered) {
        // Every enabled version from TLS 1.3 down, so that an older server still finds its own.
        auto versions = std::make_unique<TTLSSupportedVersionsExtension>();
        versions->Versions = FProtocols;
        list.Add(std::move(versions));
        auto shares = std::make_unique<TTLSKeyShareExtension>();
        for (const auto& entry : FShares->Entries) {
            shares->Entries.emplace_back(entry.Group, entry.KeyExchange);
        }
        list.Add(std::move(shares));
        if (!FCookie.empty()) {
            auto cookie = std::make_unique<TTLSCookieExtension>();
            cookie->Cookie = FCookie;
            list.Add(std::move(cookie));
        }
        // psk_dhe_ke alone: a resumption keeps forward secrecy, and a server's answer always
        // carries a key share.
        list.Add(std::make_unique<TTLSPskKeyExchangeModesExtension>());
        list.Add(std::make_unique<TTLSPostHandshakeAuthExtension>());
        if (withPsk) {
            auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
            psk->AddTicket(*FPskTicket, SuitePrfHash(FPskSuite) == haSHA2_384 ? 48 : 32,
                           static_cast<uint32_t>(std::time(nullptr)));
            list.Add(std::move(psk));
        }
    }
    list.WriteToMessage(hello, false);
    if (withPsk) {
        // The binder covers the transcript before this hello: nothing, or message_hash and
        // the HelloRetryRequest.
        if (Protocol() != nullptr) {
            SyncTranscript();
            static_cast<TTls13HandshakeProtocol*>(Protocol())->UpdatePskBinder(hello, FPsk);
        } else {
            TTls13HandshakeProtocol binder(ceClient, FPskSuite);
            binder.UpdatePskBinder(hello, FPsk);
        }
    }
    SendHandshakeMessage(hello);
}

void TClientHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& message) {
    const auto type = message.MessageType();
    if (type == htHelloRequest) {
        if (FStep != stDone || Protocol() == nullptr || Protocol()->GetProtocol() == spTls13) {
            Unexpected();
        }
        if (!message.Body().empty()) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        // Without secure renegotiation (RFC 5746) the server could splice a handshake of
        // its own making in front of ours: refused, as the issue of a new one would be.
        if (!FSecureRenegotiation) {
            RecordLayer().SendAlert(adHandshakeFailure, seRenegotiationDenied);
        }
        StartRenegotiation();
        return;
    }
    try {
        if (FStep == stDone && Protocol() != nullptr && Protocol()->GetProtocol() == spTls13) {
            // After a TLS 1.3 handshake: tickets, key updates (taken by the base) and
            // certificate requests, in any order (RFC 8446 4.6).
            if (type == htNewSessionTicket) {
                ProcessNewSessionTicket(message);
            } else if (type == htCertificateRequest) {
                ReadTls13CertificateRequest(message, false);
            } else {
                Unexpected();
            }
            return;
        }
        switch (FStep) {
            case stServerHello:
                if (type != htServerHello) {
                    Unexpected();
                }
                ProcessServerHello(message);
                if (Protocol()->GetProtocol() != spTls13) {
                    FStep = FAbbreviated ? stServerChangeCipherSpec
                                         : (FKeyExchange == kxAnon ? stKeyExchange : stCertificate);
                }
                return;
            case stEncryptedExtensions:
                if (type != htEncryptedExtensions) {
                    Unexpected();
                }
                ProcessEncryptedExtensions(message);
                FStep = FAbbreviated ? stServerFinished13 : stServerCertificate;
                return;
            case stServerCertificate:
                if (type == htCertificateRequest && !FCertificateRequested) {
                    ReadTls13CertificateRequest(message, true);
                    return;
                }
                if (type != htCertificate) {
                    Unexpected();
                }
                ProcessTls13Certificate(message);
                FStep = stServerCertificateVerify;
                return;
            case stServerCertificateVerify:
                if (type != htCertificateVerify) {
                    Unexpected();
                }
                ProcessTls13CertificateVerify(message);
                FStep = stServerFinished13;
                return;
            case stServerFinished13:
                if (type != htFinished) {
                    Unexpected();
                }
                SyncTranscript();
                Protocol()->VerifyFinished(message.Body());
                // The application secrets hash the transcript through this Finished; the
                // read side moves to them here, as this message ends the record.
                SyncTranscriptWith(message);
                Protocol()->ComputeApplicationSecrets();
                {
                    auto keys = Protocol()->CreateCipherSuite(cpRemote, {});
                    InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
                }
                return;  // our flight follows once the message is in the transcript (DoNextStep)
            case stCertificate:
                if (type != htCertificate) {
                    Unexpected();  // every suite but the anonymous ones has a server certificate
                }
                ProcessCertificate(
                    message,
                    FOptions.VerifyOptions(FKeyExchange == kxRSA ? TScTLSKeyUse::kuKeyEncipherment
                                                                 : TScTLSKeyUse::kuSignature),
                    FOptions.TrustServerCertificate);
                // RSA key transport has no ServerKeyExchange (RFC 5246 7.4.3).
                FStep = FKeyExchange == kxRSA ? stHelloDone : stKeyExchange;
                return;
            case stKeyExchange:
                if (type != htServerKeyExchange) {
                    Unexpected();  // DHE, ECDHE and anonymous DH need the server's parameters
                }
                ProcessServerKeyExchange(message);
                FStep = stHelloDone;
                return;
            case stHelloDone:
                // An anonymous server may not ask for a certificate (RFC 5246 7.4.4).
                if (type == htCertificateRequest && !FCertificateRequested && FKeyExchange != kxAnon) {
                    FRequest = ReadCertificateRequest(message, Protocol()->GetProtocol() == spTls12);
                    FCertificateRequested = true;
                    return;
                }
                if (type != htServerHelloDone) {
                    Unexpected();
                }
                if (!message.Body().empty()) {
                    RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
                }
                return;  // our flight follows once the message is in the transcript (DoNextStep)
            case stServerChangeCipherSpec:
                // RFC 5077 3.3: the ticket comes right before the server's change_cipher_spec.
                if (type != htNewSessionTicket || !FTicketAcknowledged || FTicketReceived) {
                    Unexpected();
                }
                SessionInfo().Tickets.clear();
                Protocol()->ReadNewSessionTicket(message, SessionInfo());
                FTicketReceived = true;
                return;
            case stServerFinished:
                if (type != htFinished) {
                    Unexpected();
                }
                ProcessFinished(message);
                FStep = stDone;  // a resumed session sends its own Finished next (DoNextStep)
                return;
            default:
                Unexpected();
        }
    } catch (...) {
        RaiseWithAlert();
    }
}

[[noreturn]] void TClientHandshakeLayer::RaiseWithAlert() {
    try {
        throw;
    } catch (const EScAlertError&) {
        throw;  // sent already
    } catch (const EScProtocolError& e) {
        RecordLayer().SendAlert(e.Alert(), e.ErrorCode());
    } catch (const EScError& e) {
        // A check that raised without an alert still tells the peer why.
        RecordLayer().SendAlert(AlertFor(e.ErrorCode()), e.ErrorCode());
    } catch (const Exception&) {
        RecordLayer().SendAlert(adInternalError, seInternalError);
    }
}

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& message) {
    const uint8_t major = message.ReadByte();
    const uint8_t minor = message.ReadByte();
    const auto random = message.ReadBytes(32);
    const uint8_t idLength = message.ReadByte();
    if (idLength > 32) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    const auto sessionID = message.ReadBytes(idLength);
    const uint16_t code = message.ReadWord();
    if (message.ReadByte() != 0) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCompressionAlgorithm);
    }
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, false);  // the server's forms

    const bool retry = std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), random.begin());
    if (retry || extensions.Find<TTLSSupportedVersionsExtension>() != nullptr) {
        // TLS 1.3 (RFC 8446 4.1.3): the legacy version 3,3 and supported_versions, which
        // only a hello that offered TLS 1.3 may get back.
        if (!FTls13Offered) {
            RecordLayer().SendAlert(retry ? adIllegalParameter : adUnsupportedExtension, seUnsupportedExtension);
        }
        if (major != 3 || minor != 3 || extensions.Find<TTLSSupportedVersionsExtension>() == nullptr) {
            RecordLayer().SendAlert(adIllegalParameter, seNotAgreeOnProtocol);
        }
        if (!retry) {
            FServerRandom = random;
        }
        ProcessTls13ServerHello(message, retry, sessionID, code, extensions);
        return;
    }
    // After a HelloRetryRequest only a TLS 1.3 answer fits.
    if (FHelloRetried) {
        RecordLayer().SendAlert(adIllegalParameter, seNotAgreeOnProtocol);
    }
    TScSSLProtocol protocol = spSsl3;
    if (major != 3 || minor > 3) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    protocol = TScSSLVersionHelper::FromCode(major, minor);
    if (!FProtocols.Contains(protocol)) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    FServerRandom = random;
    // RFC 8446 4.1.3: a server that has a higher version than it answered says so in its
    // random's last bytes; an attacker who forced the lower one cannot change them.
    const auto tail = FServerRandom.end() - 8;
    const bool tls13Sentinel = std::equal(kDowngradeTls13.begin(), kDowngradeTls13.end(), tail);
    const bool tls12Sentinel = std::equal(kDowngradeTls12.begin(), kDowngradeTls12.end(), tail);
    if ((FTls13Offered && (tls13Sentinel || tls12Sentinel)) ||
        (protocol < spTls12 && FHighest >= spTls12 && tls12Sentinel)) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalRandomParameter);
    }
    if (FRenegotiation) {
        CheckRenegotiationKeepsSession(protocol, code, extensions);
    }
    const auto chosen = std::find_if(FOffered.begin(), FOffered.end(),
                                     [code](auto suite) { return TCipherSuites::Info(suite).Code == code; });
    if (chosen == FOffered.end() || !SuiteRunsIn(*chosen, protocol)) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
    }
    // RFC 5246 7.4.1.4: only what we asked for may come back.
    for (size_t i = 0; i < extensions.Count(); ++i) {
        const auto kind = extensions.Items(i).GetExtensionType();
        const bool asked =
            kind == etRenegotiationIndication || kind == etEllipticCurvePointFormats ||
            kind == etServerName || kind == etSessionTicket ||
            (kind == etMaxFragmentLength && FMaxFragmentCode != 0) ||
            (kind == etRecordSizeLimit && FRecordSizeLimit != 0) ||
            (kind == etApplicationLayerProtocolNegotiation && !FAlpnOffered.empty()) ||
            (kind == etExtendedMasterSecret && FOptions.ExtendedMasterSecretMode != emsmDisable);
        if (!asked) {
            RecordLayer().SendAlert(adUnsupportedExtension, seUnsupportedExtension);
        }
    }
    TakeSelectedProtocol(extensions);
    const auto* renegotiation = extensions.Find<TTLSRenegotiationIndicationExtension>();
    if (!FRenegotiation) {
        // RFC 5746 3.4: the first handshake's renegotiation_info is empty.
        if (renegotiation != nullptr && !renegotiation->Connection.empty()) {
            RecordLayer().SendAlert(adHandshakeFailure, seInvalidRenegotiationInfo);
        }
        FSecureRenegotiation = renegotiation != nullptr;
    } else {
        // RFC 5746 3.5: both verify_data of the handshake before, ours first.
        std::vector<uint8_t> expected(FClientVerifyData.begin(), FClientVerifyData.end());
        expected.insert(expected.end(), FServerVerifyData.begin(), FServerVerifyData.end());
        if (renegotiation == nullptr || renegotiation->Connection.size() != expected.size() ||
            !ConstantTimeEquals(renegotiation->Connection, expected)) {
            RecordLayer().SendAlert(adHandshakeFailure, seInvalidRenegotiationInfo);
        }
    }
    FExtendedMasterSecret = extensions.Find<TTLSExtendedMasterSecretExtension>() != nullptr;
    if (!FExtendedMasterSecret && FOptions.ExtendedMasterSecretMode == emsmRequire) {
        RecordLayer().SendAlert(adHandshakeFailure, seMissingExtension);
    }
    ApplyRecordLimits(extensions, 0);
    FTicketAcknowledged = extensions.Find<TTLSSessionTicketExtension>() != nullptr;
    FTicketReceived = false;
    // The server resumes by echoing the id we offered (also for a ticket).
    FAbbreviated = !FOfferedSessionID.empty() && sessionID == FOfferedSessionID;
    if (FAbbreviated) {
        // RFC 5246 7.4.1.3 and RFC 7627 5.3: the session's version, suite and master-secret
        // form, or nothing.
        if (protocol != SessionInfo().Protocol || *chosen != SessionInfo().CipherSuite) {
            RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
        }
        if (FExtendedMasterSecret != SessionInfo().ExtendedMasterSecretUsed) {
            RecordLayer().SendAlert(adHandshakeFailure, seUnsupportedExtension);
        }
    } else {
        SessionInfo().Clear();
        SessionInfo().SessionID = sessionID;
    }
    RecordLayer().SetProtocol(protocol);
    SetProtocol(THandshakeProtocolService::Create(protocol, ceClient, *chosen));
    SessionInfo().Protocol = protocol;
    SessionInfo().CipherSuite = *chosen;
    FKeyExchange = KeyExchangeOf(*chosen);
    if (FAbbreviated) {
        Protocol()->SetMasterSecret(SessionInfo().MasterSecret);
    }
    SessionInfo().ExtendedMasterSecretUsed = FExtendedMasterSecret;
}

void TClientHandshakeLayer::CheckRenegotiationKeepsSession(TScSSLProtocol protocol, uint16_t suite,
                                                           const TTLSHelloExtensions& extensions) {
    if (protocol != SessionInfo().Protocol) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    if (suite != TCipherSuites::Info(SessionInfo().CipherSuite).Code) {
        RecordLayer().SendAlert(adIllegalParameter, seVerifyEncAlgFailed);
    }
    // RFC 7627 5.3 holds an abbreviated handshake to the session's master-secret form; a
    // renegotiation that dropped the extension would lose the binding to this connection.
    if ((extensions.Find<TTLSExtendedMasterSecretExtension>() != nullptr) != SessionInfo().ExtendedMasterSecretUsed) {
        RecordLayer().SendAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
    }
}

void TClientHandshakeLayer::ProcessTls13ServerHello(THandshakeMessage& message, bool retry,
                                                    std::span<const uint8_t> sessionID, uint16_t code,
                                                    const TTLSHelloExtensions& extensions) {
    (void)message;
    // RFC 8446 4.1.3: our legacy session id comes back as it went.
    if (sessionID.size() != FLegacySessionID.size() ||
        !std::equal(sessionID.begin(), sessionID.end(), FLegacySessionID.begin())) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalSessionIDParameter);
    }
    const auto chosen = std::find_if(FOffered.begin(), FOffered.end(),
                                     [code](auto suite) { return TCipherSuites::Info(suite).Code == code; });
    if (chosen == FOffered.end() || !IsTls13Suite(*chosen)) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
    }
    // Only what we sent may come back; a cookie only in a HelloRetryRequest, pre_shared_key
    // only in a ServerHello and only when we offered one.
    for (size_t i = 0; i < extensions.Count(); ++i) {
        const auto kind = extensions.Items(i).GetExtensionType();
        const bool allowed = kind == etSupportedVersions || kind == etKeyShare ||
                             (kind == etCookie && retry) || (kind == etPreSharedKey && !retry && !FPsk.empty());
        if (!allowed) {
            RecordLayer().SendAlert(adUnsupportedExtension, seUnsupportedExtension);
        }
    }
    if (retry) {
        ProcessHelloRetryRequest(*chosen, extensions);
        return;
    }
    // A HelloRetryRequest fixed the suite (RFC 8446 4.1.4).
    if (FHelloRetried && Protocol()->Suite() != *chosen) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
    }
    // psk_dhe_ke is all we offer: every answer carries one share, of a group we sent one for.
    const auto* share = extensions.Find<TTLSKeyShareExtension>();
    if (share == nullptr) {
        RecordLayer().SendAlert(adMissingExtension, seIllegalKeyShareParameters);
    }
    if (share->HelloRetry || share->Entries.size() != 1 ||
        std::none_of(FShares->Entries.begin(), FShares->Entries.end(),
                     [&](const auto& entry) { return entry.Group == share->Entries.front().Group; })) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
    const auto* psk = extensions.Find<TTLSPreSharedKeyExtension>();
    FAbbreviated = psk != nullptr;
    // RFC 8446 4.2.11: the PSK's hash must be the suite's.
    if (FAbbreviated && SuitePrfHash(*chosen) != SuitePrfHash(FPskSuite)) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
    }
    if (Protocol() == nullptr) {
        RecordLayer().SetProtocol(spTls13);
        SetProtocol(THandshakeProtocolService::Create(spTls13, ceClient, *chosen));
    }
    SyncTranscript();
    Protocol()->ComputeEarlySecret(FAbbreviated ? std::span<const uint8_t>(FPsk) : std::span<const uint8_t>());
    if (!FAbbreviated) {
        FPskTicket = nullptr;
        SessionInfo().Clear();
    }
    SessionInfo().Protocol = spTls13;
    SessionInfo().CipherSuite = *chosen;
    SessionInfo().SessionID.clear();
    FKeyExchange = kxECDHE;

    TSecureBytes shared;
    try {
        shared = FShares->SharedSecret(share->Entries.front().Group, share->Entries.front().KeyExchange);
    } catch (const EScProtocolError&) {
        throw;
    } catch (const EScError&) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
    FShares.reset();
    SyncTranscriptWith(message);
    Protocol()->ComputeHandshakeSecrets(shared);
    SecureWipe(shared);
    // RFC 8446 D.4: the compatibility change_cipher_spec goes before our first encrypted
    // record (once, also after a HelloRetryRequest).
    if (!FHelloRetried) {
        const std::array<uint8_t, 1> change{1};
        RecordLayer().SendMessage(change, ctChangeCipherSpec);
    }
    auto local = Protocol()->CreateCipherSuite(cpLocal, {});
    InstallLocalKeys(std::move(local.Cipher), local.IV, std::move(local.Mac));
    auto remote = Protocol()->CreateCipherSuite(cpRemote, {});
    InstallRemoteKeys(std::move(remote.Cipher), remote.IV, std::move(remote.Mac));
    FStep = stEncryptedExtensions;
}

void TClientHandshakeLayer::ProcessHelloRetryRequest(TScSSLCipherAlgorithm suite,
                                                     const TTLSHelloExtensions& extensions) {
    // RFC 8446 4.1.4: one per handshake.
    if (FHelloRetried) {
        RecordLayer().SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
    }
    FHelloRetried = true;
    const auto* share = extensions.Find<TTLSKeyShareExtension>();
    const auto* cookie = extensions.Find<TTLSCookieExtension>();
    if (share != nullptr) {
        // The group asked for: one we listed and sent no share for.
        const uint16_t group = share->Entries.empty() ? 0 : share->Entries.front().Group;
        if (!share->HelloRetry || std::find(FGroups.begin(), FGroups.end(), group) == FGroups.end() ||
            std::any_of(FShares->Entries.begin(), FShares->Entries.end(),
                        [group](const auto& entry) { return entry.Group == group; })) {
            RecordLayer().SendAlert(adIllegalParameter, seVerifyKeyExAlgFailed);
        }
        FShares = std::make_unique<TTLSKeyShareExtension>();
        FShares->AddGroup(group, FRandom);
    }
    // A stateless server's request may carry a cookie alone: our shares stay. One that would
    // change nothing in our hello is refused.
    if (cookie != nullptr) {
        if (cookie->Cookie.empty()) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        FCookie = cookie->Cookie;
    }
    if (share == nullptr && cookie == nullptr) {
        RecordLayer().SendAlert(adIllegalParameter, seWrongExtensionData);
    }
    // RFC 8446 4.4.1: the first hello becomes message_hash in the transcript.
    RecordLayer().SetProtocol(spTls13);
    SetProtocol(THandshakeProtocolService::Create(spTls13, ceClient, suite));
    SyncTranscript();
    Protocol()->SaveTranscriptHash();
    Protocol()->ReplaceTranscriptByHash();
    // A PSK whose hash the suite does not have cannot be used with it (RFC 8446 4.1.4).
    if (!FPsk.empty() && SuitePrfHash(FPskSuite) != SuitePrfHash(suite)) {
        SecureWipe(FPsk);
        FPsk.clear();
    }
}

void TClientHandshakeLayer::TakeSelectedProtocol(const TTLSHelloExtensions& extensions) {
    auto* answers = FOptions.ServerHelloExtensions;
    const auto* alpn = extensions.Find<TTLSApplicationLayerProtocolNegotiationExtension>();
    if (alpn == nullptr) {
        if (answers != nullptr) {
            answers->Remove(etApplicationLayerProtocolNegotiation);
        }
        return;
    }
    // RFC 7301 3.1: exactly one of the names we offered.
    if (alpn->ProtocolNames.size() != 1 ||
        std::find(FAlpnOffered.begin(), FAlpnOffered.end(), alpn->ProtocolNames[0]) == FAlpnOffered.end()) {
        RecordLayer().SendAlert(adIllegalParameter, seWrongExtensionData);
    }
    if (answers != nullptr) {
        answers->Remove(etApplicationLayerProtocolNegotiation);
        auto selected = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
        selected->ProtocolNames = alpn->ProtocolNames;
        answers->Add(std::move(selected));
    }
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(THandshakeMessage& message) {
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, false);
    if (message.RestCount() != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    for (size_t i = 0; i < extensions.Count(); ++i) {
        const auto kind = extensions.Items(i).GetExtensionType();
        // RFC 8446 4.2: supported_groups may tell us the server's preference; the rest only
        // when we asked.
        const bool asked = kind == etServerName || kind == etSupportedGroups ||
                           (kind == etMaxFragmentLength && FMaxFragmentCode != 0) ||
                           (kind == etRecordSizeLimit && FRecordSizeLimit != 0) ||
                           (kind == etApplicationLayerProtocolNegotiation && !FAlpnOffered.empty());
        if (!asked) {
            RecordLayer().SendAlert(adUnsupportedExtension, seUnsupportedExtension);
        }
    }
    TakeSelectedProtocol(extensions);
    ApplyRecordLimits(extensions, 1);
}

void TClientHandshakeLayer::ReadTls13CertificateRequest(THandshakeMessage& message, bool duringHandshake) {
    // RFC 8446 4.3.2: an empty context during the handshake; after it the context the
    // answer repeats. signature_algorithms is required.
    TTLSHelloExtensions extensions;
    try {
        THandshakeMessage context = message.ReadWindow(message.ReadByte());
        FRequestContext = context.ReadBytes(context.RestCount());
    } catch (const EScError&) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    if (duringHandshake && !FRequestContext.empty()) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);
    }
    extensions.ParseFromMessage(message, true);  // the request's extensions are in the client's form
    if (message.RestCount() != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    // signature_algorithms itself, not signature_algorithms_cert (a class derived from it).
    const TTLSSignatureAlgorithmsExtension* schemes = nullptr;
    for (size_t i = 0; i < extensions.Count(); ++i) {
        if (extensions.Items(i).GetExtensionType() == etSignatureAlgorithms) {
            schemes = static_cast<const TTLSSignatureAlgorithmsExtension*>(&extensions.Items(i));
        }
    }
    if (schemes == nullptr) {
        RecordLayer().SendAlert(adMissingExtension, seMissingExtension);
    }
    FRequest = {};
    FRequest.SignatureSchemes = schemes->Codes;
    // RFC 8446 4.2.4: certificate_authorities, a 16-bit list of 16-bit-length names.
    for (size_t i = 0; i < extensions.Count(); ++i) {
        const auto* unknown = dynamic_cast<const TTLSUnknownExtension*>(&extensions.Items(i));
        if (unknown == nullptr || unknown->Code != kCertificateAuthoritiesCode) {
            continue;
        }
        const auto& data = unknown->Data;
        if (data.size() < 2 || static_cast<size_t>((data[0] << 8) | data[1]) != data.size() - 2) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        for (size_t pos = 2; pos < data.size();) {
            const size_t length = pos + 2 <= data.size() ? static_cast<size_t>((data[pos] << 8) | data[pos + 1]) : 0;
            if (length == 0 || pos + 2 + length > data.size()) {
                RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
            }
            FRequest.Authorities.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos + 2),
                                              data.begin() + static_cast<ptrdiff_t>(pos + 2 + length));
            pos += 2 + length;
        }
    }
    FCertificateRequested = true;
}

void TClientHandshakeLayer::ProcessTls13Certificate(THandshakeMessage& message) {
    // RFC 8446 4.4.2: the context is empty (we asked nothing), each entry is followed by
    // its extensions. The entries without them make the list of earlier versions, which
    // the base reads and checks.
    std::vector<uint8_t> chain;
    try {
        if (message.ReadByte() != 0) {
            RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);
        }
        THandshakeMessage list = message.ReadWindow(message.ReadInt24());
        if (message.RestCount() != 0) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        chain = Tls13CertificateListAsTls12(list);
    } catch (const EScAlertError&) {
        throw;
    } catch (const EScError&) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    THandshakeMessage converted;
    converted.Init(htCertificate);
    converted.WriteBytes24(chain);
    converted.WriteHeader();
    const std::vector<uint8_t> bytes(converted.WithHeader().begin(), converted.WithHeader().end());
    auto view = THandshakeMessage::CreateFrom(bytes, 0);
    ProcessCertificate(view, FOptions.VerifyOptions(TScTLSKeyUse::kuSignature), FOptions.TrustServerCertificate);
}

void TClientHandshakeLayer::ProcessTls13CertificateVerify(THandshakeMessage& message) {
    // RFC 8446 4.2.3 and 4.4.3: a scheme we offered that TLS 1.3 allows: rsa_pss_rsae_* for
    // an RSA key (never rsa_pkcs1_*, and rsa_pss_pss_* needs a PSS key, which we do not
    // take), and for an ECDSA key the scheme of its own curve.
    const auto body = message.Body();
    if (body.size() < 2) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    const uint16_t scheme = static_cast<uint16_t>((body[0] << 8) | body[1]);
    const auto& certificate = RemoteCertificate();
    if (!certificate) {
        RecordLayer().SendAlert(adHandshakeFailure, seServerCertificateNotReceived);
    }
    bool fits = false;
    if (certificate->GetKeyFamily() == TScKeyFamily::kyRSA) {
        fits = scheme >= 0x0804 && scheme <= 0x0806;
    } else if (certificate->GetKeyFamily() == TScKeyFamily::kyEC) {
        fits = scheme != 0 && scheme == EcdsaSchemeOf(certificate->GetKey()->GetECData().Curve);
    }
    if (!fits || std::find(FSchemes.begin(), FSchemes.end(), scheme) == FSchemes.end()) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
    }
    SyncTranscript();
    Protocol()->VerifyCertificateVerify(message, certificate.get());
}

void TClientHandshakeLayer::SyncTranscriptWith(const THandshakeMessage& message) {
    SyncTranscript();
    Protocol()->AddToTranscript(message.WithHeader());
    FSynced += message.WithHeader().size();
}

std::optional<TScSSLSignatureScheme> TClientHandshakeLayer::Tls13ClientScheme(
    const TScCertificate& certificate) const {
    std::vector<uint16_t> candidates;
    if (certificate.GetKeyFamily() == TScKeyFamily::kyRSA) {
        candidates = {0x0804, 0x0805, 0x0806};
    } else if (certificate.GetKeyFamily() == TScKeyFamily::kyEC) {
        if (const uint16_t code = EcdsaSchemeOf(certificate.GetKey()->GetECData().Curve)) {
            candidates = {code};
        }
    }
    for (const uint16_t code : candidates) {
        const auto& asked = FRequest.SignatureSchemes;
        if (std::find(asked.begin(), asked.end(), code) != asked.end()) {
            return SignatureSchemeInfo(code)->Scheme;
        }
    }
    return std::nullopt;
}

void TClientHandshakeLayer::SendTls13ClientAuthentication(bool withFinished) {
    if (FCertificateRequested) {
        // The chooser runs as in TLS 1.2, with the authorities of the request's
        // certificate_authorities extension. After a resumption the session's certificate is
        // not ours to repeat: the answer is empty (RFC 8446 4.4.2).
        std::vector<std::shared_ptr<TScCertificate>> certificates;
        if (FOptions.OnCertificateRequest && !FAbbreviated) {
            FOptions.OnCertificateRequest(FRequest.Authorities, certificates);
        }
        std::optional<TScSSLSignatureScheme> scheme;
        if (!certificates.empty()) {
            scheme = Tls13ClientScheme(*certificates.front());
            if (!scheme) {
                certificates.clear();
            }
        }
        THandshakeMessage certificate;
        certificate.Init(htCertificate);
        certificate.WriteBytes8(FRequestContext);
        WriteTls13CertificateList(certificate, certificates);
        SendHandshakeMessage(certificate);
        if (scheme) {
            SyncTranscript();
            THandshakeMessage verify;
            verify.Init(htCertificateVerify);
            Protocol()->WriteCertificateVerify(verify, *certificates.front(), *scheme);
            SendHandshakeMessage(verify);
        }
    }
    if (withFinished) {
        SyncTranscript();
        THandshakeMessage finished;
        finished.Init(htFinished);
        Protocol()->WriteFinished(finished);
        SendHandshakeMessage(finished);
    }
    FCertificateRequested = false;
}

void TClientHandshakeLayer::SendTls13ClientFlight() {
    // Under our handshake keys: the answer to a CertificateRequest and Finished.
    SendTls13ClientAuthentication(true);
    FFinishedSent = true;
    SyncTranscript();
    Protocol()->ComputeResumptionSecret();
    auto& keys13 = static_cast<TTls13HandshakeProtocol&>(*Protocol());
    keys13.ForgetHandshakeSecrets();
    auto local = Protocol()->CreateCipherSuite(cpLocal, {});
    InstallLocalKeys(std::move(local.Cipher), local.IV, std::move(local.Mac));
    // The transcript through our Finished is what each post-handshake authentication
    // continues; the layer's copy is dropped, and nothing after the handshake joins it
    // but an authentication's own messages.
    FHandshakeTranscriptLength = Protocol()->Transcript().size();
    ClearTranscript();
    FSynced = 0;
    SessionInfo().SetValid(true);
    FStep = stDone;
    RenegotiationDone();
    RecordLayer().SetHandshaking(false);
}

void TClientHandshakeLayer::ProcessNewSessionTicket(THandshakeMessage& message) {
    Protocol()->ReadNewSessionTicket(message, SessionInfo());
    auto& tickets = SessionInfo().Tickets;
    if (tickets.size() > kMaxTickets) {
        tickets.erase(tickets.begin(), tickets.end() - static_cast<ptrdiff_t>(kMaxTickets));
    }
}

void TClientHandshakeLayer::AnswerPostHandshakeRequest() {
    // RFC 8446 4.4: the handshake's transcript, then this request, our Certificate and
    // CertificateVerify; the Finished is keyed by our application secret in force.
    Protocol()->TruncateTranscript(FHandshakeTranscriptLength);
    FSynced = 0;
    SyncTranscript();
    SendTls13ClientAuthentication(true);
    Protocol()->TruncateTranscript(FHandshakeTranscriptLength);
}

void TClientHandshakeLayer::ApplyRecordLimits(const TTLSHelloExtensions& extensions, size_t typeBytes) {
    // RFC 6066 4: the server echoes the length we asked for, or leaves it out; both ends then
    // keep their records to it.
    // RFC 8449 5: a server answers one of max_fragment_length and record_size_limit, never both.
    const auto* fragment = extensions.Find<TTLSMaxFragmentLengthExtension>();
    const auto* sizeLimit = extensions.Find<TTLSRecordSizeLimitExtension>();
    if (fragment != nullptr && sizeLimit != nullptr) {
        RecordLayer().SendAlert(adIllegalParameter, seWrongExtensionData);
    }
    if (fragment != nullptr) {
        if (fragment->Code != FMaxFragmentCode) {
            RecordLayer().SendAlert(adIllegalParameter, seWrongExtensionData);
        }
        RecordLayer().SetSendLimit(fragment->Length());
        RecordLayer().SetReceiveLimit(fragment->Length());
    }
    // RFC 8449 4: the limit counts the plaintext, in TLS 1.3 with the inner content type, so
    // below TLS 1.3 2^14 + 1 is 2^14. We send no more than the server takes, and take no more
    // than we announced.
    if (sizeLimit != nullptr) {
        RecordLayer().SetSendLimit(std::min<size_t>(sizeLimit->Limit - typeBytes, TRecordLayer::MaxFragment));
        RecordLayer().SetReceiveLimit(std::min<size_t>(FRecordSizeLimit - typeBytes, TRecordLayer::MaxFragment));
    }
}

void TClientHandshakeLayer::ProcessServerKeyExchange(THandshakeMessage& message) {
    if (FKeyExchange == kxECDHE) {
        ReadECParameters(message);
    } else {
        ReadDHParameters(message);
    }
    if (FKeyExchange == kxAnon) {
        if (message.RestCount() != 0) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        return;
    }
    if (Protocol()->GetProtocol() == spTls12) {
        // The scheme must be one we offered (this refuses rsa_pss_pss, which we do not).
        const auto body = message.Body();
        const size_t at = message.ReadPos() - message.StartPos();
        if (body.size() < at + 2) {
            RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
        }
        const uint16_t scheme = static_cast<uint16_t>((body[at] << 8) | body[at + 1]);
        if (std::find(FSchemes.begin(), FSchemes.end(), scheme) == FSchemes.end()) {
            RecordLayer().SendAlert(adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
        }
    }
    Protocol()->VerifyKeyExchangeSignature(message, RemoteCertificate().get(), Randoms());
    if (message.RestCount() != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
}

void TClientHandshakeLayer::ReadECParameters(THandshakeMessage& message) {
    // ECParameters: named_curve (3) and a group we offered (RFC 8422 5.4), then the point.
    if (message.ReadByte() != 3) {
        RecordLayer().SendAlert(adIllegalParameter, seECurveDomainTypeNotSupported);
    }
    FGroup = message.ReadWord();
    if (std::find(FGroups.begin(), FGroups.end(), FGroup) == FGroups.end()) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidEllipticCurveName);
    }
    const uint8_t length = message.ReadByte();
    FServerPoint = message.ReadBytes(length);
    if (FServerPoint.empty()) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
}

void TClientHandshakeLayer::ReadDHParameters(THandshakeMessage& message) {
    // ServerDHParams (RFC 5246 7.4.3): p, g and Ys, each with a 16-bit length. The size that
    // counts is p's bit length, not its length field (zero bytes in front would pass a
    // short prime); p is odd and not absurdly large, 1 < g < p-1 and 1 < Ys < p-1.
    FDHPrime = message.ReadBytes(message.ReadWord());
    FDHGenerator = message.ReadBytes(message.ReadWord());
    FDHServerValue = message.ReadBytes(message.ReadWord());
    const TBigInteger p = TBigInteger::CreateFromBytes(FDHPrime);
    const size_t bits = p.BitCount();
    if (bits > kMaxDHBits || !p.IsOdd()) {
        RecordLayer().SendAlert(adIllegalParameter, seErrorDiffieHelmanKeyLength);
    }
    if (bits < static_cast<size_t>(std::max(FOptions.MinDHKeyLength, 0))) {
        RecordLayer().SendAlert(adInsufficientSecurity, seErrorDiffieHelmanKeyLength);
    }
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger top = p.SubtractInt(1);
    for (const auto* value : {&FDHGenerator, &FDHServerValue}) {
        const TBigInteger v = TBigInteger::CreateFromBytes(*value);
        if (!v.GreaterThan(one) || !v.LessThan(top)) {
            RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
        }
    }
    // Kept in minimal form: the lengths computed later are p's own.
    FDHPrime = p.GetBytes();
}

void TClientHandshakeLayer::DoNextStep(TScHandshakeType type) {
    if (Protocol() != nullptr && Protocol()->GetProtocol() == spTls13) {
        try {
            if (type == htServerHello && FStep == stServerHello) {
                // A HelloRetryRequest: the compatibility change_cipher_spec (RFC 8446 D.4),
                // then the same hello with the new share, the cookie and the PSK's new binder.
                const std::array<uint8_t, 1> change{1};
                RecordLayer().SendMessage(change, ctChangeCipherSpec);
                THandshakeMessage hello;
                WriteClientHello(hello);
            } else if (type == htFinished && FStep == stServerFinished13) {
                SendTls13ClientFlight();
            } else if (FStep == stDone) {
                if (type == htCertificateRequest) {
                    AnswerPostHandshakeRequest();
                }
                // Tickets and key updates never join the transcript (RFC 8446 4.4.1).
                ClearTranscript();
                FSynced = 0;
            }
        } catch (...) {
            RaiseWithAlert();
        }
        return;
    }
    if (type == htFinished && FStep == stDone && FAbbreviated && !FFinishedSent) {
        // A resumed session: our change_cipher_spec and Finished follow the server's.
        try {
            SendChangeCipherSpecAndFinished();
            CompleteHandshake();
        } catch (...) {
            RaiseWithAlert();
        }
        return;
    }
    if (type != htServerHelloDone || FStep != stHelloDone) {
        return;
    }
    try {
        SendClientFlight();
    } catch (...) {
        RaiseWithAlert();
    }
    FStep = stServerChangeCipherSpec;
}

std::optional<TScSSLSignatureScheme> TClientHandshakeLayer::ClientScheme(
    const TScCertificate& certificate) const {
    const auto key = certificate.GetKey();
    std::vector<uint16_t> candidates;
    if (key->GetAlgorithm() == aaRSA) {
        // Every RSA key is rsaEncryption: PSS in its rsae form when the server takes it.
        candidates = {0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
    } else if (key->GetAlgorithm() == aaEC) {
        switch (key->GetECData().Curve) {
            case secp256r1:
                candidates = {0x0403};
                break;
            case secp384r1:
                candidates = {0x0503};
                break;
            case secp521r1:
                candidates = {0x0603};
                break;
            default:
                break;
        }
    }
    for (const uint16_t code : candidates) {
        const auto& asked = FRequest.SignatureSchemes;
        if (std::find(asked.begin(), asked.end(), code) != asked.end()) {
            return SignatureSchemeInfo(code)->Scheme;
        }
    }
    return std::nullopt;
}

TSecureBytes TClientHandshakeLayer::WriteDHKeyExchange(THandshakeMessage& exchange) {
    if (FDHPrime.empty()) {
        Unexpected();
    }
    const TBigInteger p = TBigInteger::CreateFromBytes(FDHPrime);
    const TBigInteger g = TBigInteger::CreateFromBytes(FDHGenerator);
    const TBigInteger ys = TBigInteger::CreateFromBytes(FDHServerValue);
    const size_t primeBytes = FDHPrime.size();
    TSecureBytes x(p.BitCount() < 2048 ? 64 : 128);
    // The secret is taken only at p's full length, so its leading zeros never show in the
    // time the PRF takes. A server value of a small subgroup may never give one: after a
    // few tries it is refused rather than looped on.
    for (int attempt = 0; attempt < kDHTries; ++attempt) {
        FRandom.Random(x);
        x[0] &= 0x7F;
        if (x[0] == 0) {
            x[0] = 1;
        }
        const TBigInteger exponent = TBigInteger::CreateFromBytes(x);
        auto z = ys.ModPow(exponent, p, TExponentPrivacy::epSecret).GetBytes();
        if (z.size() != primeBytes) {
            SecureWipe(z);
            continue;
        }
        SecureWipe(x);
        const auto yc =
            g.ModPow(exponent, p, TExponentPrivacy::epSecret).GetBytesPadded(static_cast<int>(primeBytes));
        exchange.WriteBytes16(yc);
        TSecureBytes premaster(z.begin(), z.end());
        SecureWipe(z);
        return premaster;
    }
    SecureWipe(x);
    RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
}

TSecureBytes TClientHandshakeLayer::WriteKeyExchange(THandshakeMessage& exchange) {
    switch (FKeyExchange) {
        case kxRSA: {
            // RFC 5246 7.4.7.1: the version this handshake's ClientHello offered, then 46
            // random bytes, under the server's RSA key (PKCS #1 v1.5).
            if (!RemoteCertificate()) {
                RecordLayer().SendAlert(adHandshakeFailure, seServerCertificateNotReceived);
            }
            TSecureBytes premaster(48);
            premaster[0] = FClientVersion[0];
            premaster[1] = FClientVersion[1];
            FRandom.Random(std::span(premaster).subspan(2));
            const auto encrypted = RemoteCertificate()->GetKey()->Encrypt(premaster, pmPKCS2);
            if (Protocol()->GetProtocol() == spSsl3) {
                exchange.WriteBytes(encrypted);  // SSL 3.0: the body is the ciphertext
            } else {
                exchange.WriteBytes16(encrypted);
            }
            return premaster;
        }
        case kxDHE:
        case kxAnon:
            return WriteDHKeyExchange(exchange);
        case kxECDHE:
            break;
    }
    if (FServerPoint.empty()) {
        Unexpected();
    }
    FShare = std::make_unique<TTLSKeyShareExtension>();
    auto& entry = FShare->AddGroup(FGroup, FRandom);
    exchange.WriteBytes8(entry.KeyExchange);
    TSecureBytes premaster;
    try {
        premaster = FShare->SharedSecret(FGroup, FServerPoint);
    } catch (const EScError& e) {
        RecordLayer().SendAlert(adIllegalParameter, e.ErrorCode());  // a point off the curve
    }
    FShare.reset();
    return premaster;
}

void TClientHandshakeLayer::SendClientFlight() {
    FFinishedSent = false;
    std::vector<std::shared_ptr<TScCertificate>> certificates;
    std::optional<TScSSLSignatureScheme> scheme;
    if (FCertificateRequested) {
        if (FOptions.OnCertificateRequest) {
            FOptions.OnCertificateRequest(FRequest.Authorities, certificates);
        }
        // In TLS 1.2 the first certificate must sign with a scheme the server asked for;
        // without one (or without a private key) we send none and the server decides
        // (RFC 5246 7.4.6).
        if (!certificates.empty() && Protocol()->GetProtocol() == spTls12) {
            scheme = ClientScheme(*certificates.front());
            if (!scheme) {
                certificates.clear();
            }
        }
        THandshakeMessage certificate;
        certificate.Init(htCertificate);
        WriteCertificateList(certificate, certificates);
        SendHandshakeMessage(certificate);
    }
    THandshakeMessage exchange;
    exchange.Init(htClientKeyExchange);
    TSecureBytes premaster = WriteKeyExchange(exchange);
    SendHandshakeMessage(exchange);
    SyncTranscript();
    const auto randoms = Randoms();
    Protocol()->ComputeMasterSecret(premaster, randoms, FExtendedMasterSecret);
    SecureWipe(premaster);

    if (!certificates.empty()) {
        THandshakeMessage verify;
        verify.Init(htCertificateVerify);
        Protocol()->WriteCertificateVerify(verify, *certificates.front(),
                                           scheme.value_or(ssRSA_PKCS1_SHA256));
        SendHandshakeMessage(verify);
    }

    SendChangeCipherSpecAndFinished();
}

void TClientHandshakeLayer::SendChangeCipherSpecAndFinished() {
    const std::array<uint8_t, 1> change{1};
    RecordLayer().SendMessage(change, ctChangeCipherSpec);
    auto keys = Protocol()->CreateCipherSuite(cpLocal, Randoms());
    InstallLocalKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));

    THandshakeMessage finished;
    finished.Init(htFinished);
    SyncTranscript();
    Protocol()->WriteFinished(finished);
    FClientVerifyData.assign(finished.Body().begin(), finished.Body().end());
    SendHandshakeMessage(finished);
    FFinishedSent = true;
}

void TClientHandshakeLayer::CompleteHandshake() {
    SessionInfo().SetMasterSecret(Protocol()->MasterSecret());
    SessionInfo().ExtendedMasterSecretUsed = FExtendedMasterSecret;
    SessionInfo().SetValid(true);
    FStep = stDone;
    RenegotiationDone();
    RecordLayer().SetHandshaking(false);
}

void TClientHandshakeLayer::ChangeRemoteCipher() {
    auto keys = Protocol()->CreateCipherSuite(cpRemote, Randoms());
    InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    FStep = stServerFinished;
}

void TClientHandshakeLayer::ProcessFinished(THandshakeMessage& message) {
    SyncTranscript();
    Protocol()->VerifyFinished(message.Body());
    FServerVerifyData.assign(message.Body().begin(), message.Body().end());
    if (!FAbbreviated) {
        CompleteHandshake();
    }
}

}  // namespace halvik
