#include "security/tls/ScServerHandshakeLayer.h"

#include <algorithm>
#include <ctime>

#include "crypto/ScRNG.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScRSAPadding.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScTlsRsaPremaster.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

// The elliptic-curve groups we compute with, in the order taken when the client lists none:
// x25519, secp256r1, secp384r1, secp521r1.
constexpr std::array<uint16_t, 4> kEcGroups{29, 23, 24, 25};
// RFC 7919 group codes: ffdhe2048 to ffdhe8192.
constexpr uint16_t kFirstFfdhe = 0x0100;
constexpr uint16_t kLastFfdhe = 0x0104;
// The schemes a client's CertificateVerify may use: PSS and ECDSA first, then PKCS #1.
constexpr std::array<uint16_t, 9> kVerifySchemes{0x0804, 0x0805, 0x0806, 0x0403, 0x0503,
                                                 0x0603, 0x0401, 0x0501, 0x0601};
// The TLS 1.3 schemes a client's CertificateVerify may use (no rsa_pkcs1_*, RFC 8446 4.2.3).
constexpr std::array<uint16_t, 6> kTls13VerifySchemes{0x0804, 0x0805, 0x0806, 0x0403, 0x0503, 0x0603};
// RFC 8446 4.1.3: the end of a server random that negotiated TLS 1.1 or lower although
// it speaks TLS 1.2.
constexpr std::array<uint8_t, 8> kDowngradeTls12Server{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
// The same with 0x01: a TLS 1.2 answer from a server that speaks TLS 1.3.
constexpr std::array<uint8_t, 8> kDowngradeTls13Server{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
// RFC 8446 4.1.3: the random of a HelloRetryRequest, SHA-256("HelloRetryRequest").
constexpr std::array<uint8_t, 32> kHelloRetryRandomServer{
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr uint16_t kRenegotiationScsv = 0x00FF;  // RFC 5746 3.3
constexpr uint16_t kCertificateAuthorities = 47;  // RFC 8446 4.2.4
constexpr uint16_t kFallbackScsv = 0x5600;       // RFC 7507

enum TSuiteKind : uint8_t { skNone, skRSA, skDHE_RSA, skECDHE_RSA, skECDHE_ECDSA };

// Anonymous and TLS 1.3 suites are skNone: never chosen here.
TSuiteKind KindOf(TScSSLCipherAlgorithm suite) {
    if (suite >= caRSA_RC4_128_MD5 && suite <= caRSA_AES_256_GCM_SHA384) {
        return skRSA;
    }
    if (suite >= caDHE_RSA_DES_56_CBC_SHA && suite <= caDHE_RSA_CHACHA20_POLY1305_SHA256) {
        return skDHE_RSA;
    }
    if (suite >= caECDHE_RSA_RC4_128_SHA && suite <= caECDHE_RSA_CHACHA20_POLY1305_SHA256) {
        return skECDHE_RSA;
    }
    if (suite >= caECDHE_ECDSA_RC4_128_SHA && suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256) {
        return skECDHE_ECDSA;
    }
    return skNone;
}

// The suites whose record protection we run: AES (CBC or GCM) and ChaCha20-Poly1305.
bool RecordCipherSupported(TScSSLCipherAlgorithm suite) {
    const auto cipher = TCipherSuites::Info(suite).Cipher;
    return cipher == scAES || cipher == scChaCha20Poly1305;
}

// The SHA-256/384 and AEAD suites exist only in TLS 1.2 (RFC 5246, 5288, 5289); SSL 3.0
// has no elliptic-curve key exchange (RFC 8422 is for TLS).
bool RunsIn(TScSSLCipherAlgorithm suite, TScSSLProtocol protocol) {
    const auto& info = TCipherSuites::Info(suite);
    const bool tls12Only = info.Mode != cmCBC || info.Hash != haSHA1;
    if (protocol == spSsl3) {
        return !tls12Only && (KindOf(suite) == skRSA || KindOf(suite) == skDHE_RSA);
    }
    return protocol >= spTls1 && protocol <= spTls12 && (!tls12Only || protocol == spTls12);
}

bool IsFfdhe(uint16_t group) {
    return group >= kFirstFfdhe && group <= kLastFfdhe;
}

bool IsTls13SuiteServer(TScSSLCipherAlgorithm suite) {
    return suite >= caAES_128_GCM_SHA256 && suite <= caCHACHA20_POLY1305_SHA256;
}

// The TLS 1.3 groups whose shares we take: the elliptic curves, then the finite fields.
bool IsTls13Group(uint16_t group) {
    return std::find(kEcGroups.begin(), kEcGroups.end(), group) != kEcGroups.end() || IsFfdhe(group);
}

// TLS 1.3 CertificateVerify (RFC 8446 4.2.3): an RSA key signs with rsa_pss_rsae_* (never
// rsa_pkcs1_*, and rsa_pss_pss_* needs a PSS key); an ECDSA key with the scheme of its curve.
uint16_t Tls13Scheme(const TScCertificate& certificate, std::span<const uint16_t> clientSchemes) {
    std::vector<uint16_t> ours;
    if (certificate.GetKeyFamily() == TScKeyFamily::kyRSA) {
        ours = {0x0804, 0x0805, 0x0806};
    } else if (certificate.GetKeyFamily() == TScKeyFamily::kyEC) {
        switch (certificate.GetKey()->GetECData().Curve) {
            case secp256r1: ours = {0x0403}; break;
            case secp384r1: ours = {0x0503}; break;
            case secp521r1: ours = {0x0603}; break;
            default: break;
        }
    }
    for (const uint16_t code : clientSchemes) {
        if (std::find(ours.begin(), ours.end(), code) != ours.end()) {
            return code;
        }
    }
    return 0;
}

const TBigInteger& FfdhePrime(uint16_t group) {
    return TScLayersHelper::GetGroupPrime(static_cast<TScFiniteFieldGroupType>(group - kFirstFfdhe));
}

std::vector<uint8_t> WithoutLeadingZeros(std::span<const uint8_t> bytes) {
    size_t start = 0;
    while (start + 1 < bytes.size() && bytes[start] == 0) {
        ++start;
    }
    return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()};
}

}  // namespace

const std::vector<TScSSLCipherAlgorithm>& TServerHandshakeLayer::DefaultSuites() {
    static const std::vector<TScSSLCipherAlgorithm> suites{
        caAES_128_GCM_SHA256,              caAES_256_GCM_SHA384,             caCHACHA20_POLY1305_SHA256,
        caECDHE_ECDSA_AES_128_GCM_SHA256,  caECDHE_ECDSA_AES_256_GCM_SHA384, caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
        caECDHE_RSA_AES_128_GCM_SHA256,    caECDHE_RSA_AES_256_GCM_SHA384,   caECDHE_RSA_CHACHA20_POLY1305_SHA256,
        caECDHE_ECDSA_AES_128_CBC_SHA256,  caECDHE_ECDSA_AES_256_CBC_SHA384, caECDHE_RSA_AES_128_CBC_SHA256,
        caECDHE_RSA_AES_256_CBC_SHA384,    caECDHE_ECDSA_AES_128_CBC_SHA,    caECDHE_ECDSA_AES_256_CBC_SHA,
        caECDHE_RSA_AES_128_CBC_SHA,       caECDHE_RSA_AES_256_CBC_SHA,      caDHE_RSA_AES_128_GCM_SHA256,
        caDHE_RSA_AES_256_GCM_SHA384,      caDHE_RSA_CHACHA20_POLY1305_SHA256, caDHE_RSA_AES_128_CBC_SHA256,
        caDHE_RSA_AES_256_CBC_SHA256,      caDHE_RSA_AES_128_CBC_SHA,        caDHE_RSA_AES_256_CBC_SHA,
        caRSA_AES_128_GCM_SHA256,          caRSA_AES_256_GCM_SHA384,         caRSA_AES_128_CBC_SHA256,
        caRSA_AES_256_CBC_SHA256,          caRSA_AES_128_CBC_SHA,            caRSA_AES_256_CBC_SHA};
    return suites;
}

TServerHandshakeLayer::TServerHandshakeLayer(TRecordLayer& recordLayer, const TScSecurityOptions& options,
                                             IScRandom& random)
    : THandshakeLayer(recordLayer, ceServer), FOptions(options), FRandom(random) {
    // SSL 3.0 only when the options name it.
    const TScSSLProtocols requested =
        options.Protocols.IsEmpty() ? TScSSLProtocols{spTls1, spTls11, spTls12, spTls13} : options.Protocols;
    for (const auto p : {spSsl3, spTls1, spTls11, spTls12}) {
        if (requested.Contains(p)) {
            FProtocols.Include(p);
        }
    }
    FTls13 = requested.Contains(spTls13);
    const auto& wanted = options.CipherAlgorithms.empty() ? DefaultSuites() : options.CipherAlgorithms;
    for (const auto suite : wanted) {
        if ((KindOf(suite) != skNone || IsTls13SuiteServer(suite)) && RecordCipherSupported(suite)) {
            FAllowed.push_back(suite);
        }
    }
    if (FOptions.OnCertificateRequest) {
        FOptions.OnCertificateRequest({}, FCertificates);
    }
}

TServerHandshakeLayer::~TServerHandshakeLayer() {
    SecureWipe(FPreMasterSecret);
}

void TServerHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& message) {
    const auto type = message.MessageType();
    if (FStep == stDone) {
        // TLS 1.3 has no renegotiation: a hello after the handshake is out of place.
        if (type != htClientHello || Protocol()->GetProtocol() == spTls13) {
            Unexpected();
        }
        // A new handshake when we asked for it or the options allow one, and only over a
        // connection whose ends both know its Finished (RFC 5746).
        if ((FHelloRequested || FOptions.AllowClientRenegotiation) && FSecureRenegotiation) {
            StartNewHandshake();
            WithAlerts([&] { ProcessClientHello(message); });
            return;
        }
        // Otherwise the client hears that we decline (RFC 5246 7.4.1.2, 7.2.2) and the
        // connection goes on under its keys.
        RecordLayer().SendAlertRecord(adNoRenegotiation);
        return;
    }
    WithAlerts([&] {
        switch (FStep) {
            case stClientHello:
                if (type != htClientHello) {
                    Unexpected();
                }
                if (FHelloRetry) {
                    ProcessRetriedHello(message);
                } else {
                    ProcessClientHello(message);
                }
                return;
            case stCertificate:
                if (type != htCertificate) {
                    Unexpected();
                }
                if (Protocol()->GetProtocol() == spTls13) {
                    ProcessTls13ClientCertificate(message);
                    FStep = FClientCertificateSent ? stCertificateVerify : stFinished;
                    return;
                }
                ProcessClientCertificate(message);
                FStep = stKeyExchange;
                return;
            case stKeyExchange:
                if (type != htClientKeyExchange) {
                    Unexpected();
                }
                ProcessClientKeyExchange(message);
                return;
            case stCertificateVerify:
                if (type != htCertificateVerify) {
                    Unexpected();
                }
                SyncTranscript();  // up to ClientKeyExchange: what the client signed
                Protocol()->VerifyCertificateVerify(message, RemoteCertificate().get());
                FStep = Protocol()->GetProtocol() == spTls13 ? stFinished : stChangeCipherSpec;
                return;
            case stFinished:
                if (type != htFinished) {
                    Unexpected();
                }
                ProcessFinished(message);
                return;
            default:
                Unexpected();
        }
    });
}

template <class TAction>
void TServerHandshakeLayer::WithAlerts(TAction&& action) {
    try {
        action();
    } catch (const EScProtocolError& e) {
        RecordLayer().SendAlert(e.Alert(), e.ErrorCode());
    } catch (const EScAlertError&) {
        throw;
    } catch (const EScError& e) {
        // A check that raised without an alert still tells the peer why.
        RecordLayer().SendAlert(e.ErrorCode() == seInvalidMessage ? adDecodeError : adHandshakeFailure,
                                e.ErrorCode());
    }
}

void TServerHandshakeLayer::ProcessClientHello(THandshakeMessage& message) {
    const uint8_t major = message.ReadByte();
    const uint8_t minor = message.ReadByte();
    if (major < 3) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    FClientVersion = {major, minor};
    // A version above ours means "the highest you have" (RFC 5246 E.1).
    TScSSLProtocol clientHighest =
        (major > 3 || minor >= 3) ? spTls12 : (minor == 0 ? spSsl3 : TScSSLVersionHelper::FromCode(3, minor));
    FClientRandom = message.ReadBytes(32);
    const uint8_t idLength = message.ReadByte();
    if (idLength > 32) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    FSessionId = message.ReadBytes(idLength);  // nothing is resumed; TLS 1.3 echoes it
    const uint16_t suitesLength = message.ReadWord();
    if (suitesLength == 0 || suitesLength % 2 != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    std::vector<uint16_t> suites(suitesLength / 2);
    for (auto& code : suites) {
        code = message.ReadWord();
    }
    const uint8_t compressionLength = message.ReadByte();
    if (compressionLength == 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    const auto methods = message.ReadBytes(compressionLength);
    if (std::find(methods.begin(), methods.end(), uint8_t{0}) == methods.end()) {
        RecordLayer().SendAlert(adHandshakeFailure, seVerifyCompressAlgFailed);
    }
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, true);

    const bool scsv = std::find(suites.begin(), suites.end(), kRenegotiationScsv) != suites.end();
    if (FRenegotiation && scsv) {
        RecordLayer().SendAlert(adHandshakeFailure, seInvalidRenegotiationInfo);  // RFC 5746 3.7
    }
    FSecureRenegotiation = FSecureRenegotiation || scsv;
    bool clientEms = false;
    bool clientSchemes = false;
    bool clientGroups = false;
    const TTLSSupportedVersionsExtension* versions = nullptr;
    const TTLSSessionTicketExtension* ticket = nullptr;
    const TTLSMaxFragmentLengthExtension* fragment = nullptr;
    const TTLSRecordSizeLimitExtension* sizeLimit = nullptr;
    bool renegotiationInfo = false;
    for (size_t i = 0; i < extensions.Count(); ++i) {
        auto& item = extensions.Items(i);
        switch (item.GetExtensionType()) {
            case etSupportedVersions:
                versions = static_cast<const TTLSSupportedVersionsExtension*>(&item);
                break;
            case etSupportedGroups:
                FClientGroups = static_cast<const TTLSSupportedGroupsExtension&>(item).Codes;
                clientGroups = true;
                break;
            case etSignatureAlgorithms:
                clientSchemes = true;
                FClientSchemesOffered = true;
                // rsa_pss_pss_* needs a key of the PSS algorithm, which ours never is.
                for (const uint16_t code : static_cast<const TTLSSignatureAlgorithmsExtension&>(item).Codes) {
                    if (code < 0x0809 || code > 0x080B) {
                        FClientSchemes.push_back(code);
                    }
                }
                break;
            case etEllipticCurvePointFormats:
                FClientPointFormats = true;
                break;
            case etRenegotiationIndication: {
                // RFC 5746 3.6, 3.7: empty in a first handshake, the client's last verify_data
                // in a renegotiation (compared in constant time).
                const auto& connection = static_cast<const TTLSRenegotiationIndicationExtension&>(item).Connection;
                const bool matches = FRenegotiation ? connection.size() == FClientVerifyData.size() &&
                                                          ConstantTimeEquals(connection, FClientVerifyData)
                                                    : connection.empty();
                if (!matches) {
                    RecordLayer().SendAlert(adHandshakeFailure, seInvalidRenegotiationInfo);
                }
                renegotiationInfo = true;
                FSecureRenegotiation = true;
                break;
            }
            case etExtendedMasterSecret:
                clientEms = true;
                break;
            case etSessionTicket:
                ticket = static_cast<const TTLSSessionTicketExtension*>(&item);
                break;
            case etMaxFragmentLength:
                fragment = static_cast<const TTLSMaxFragmentLengthExtension*>(&item);
                break;
            case etRecordSizeLimit:
                sizeLimit = static_cast<const TTLSRecordSizeLimitExtension*>(&item);
                break;
            case etPreSharedKey:
                // RFC 8446 4.2.11: the binders cover the hello up to this extension, the last.
                if (i + 1 != extensions.Count()) {
                    RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);
                }
                break;
            default:
                break;
        }
    }

    if (FRenegotiation && !renegotiationInfo) {
        RecordLayer().SendAlert(adMissingExtension, seRenegotiationDenied);
    }
    if (FOptions.AfterClientHello) {
        bool accept = true;
        FOptions.AfterClientHello(extensions, accept);
        if (!accept) {
            RecordLayer().SendAlert(adHandshakeFailure, seSSLNegotiationCommandFailed);
        }
    }
    const bool tls13 = versions != nullptr && versions->Versions.Contains(spTls13) && FTls13;
    ChooseRecordLimits(fragment, sizeLimit, tls13);

    if (tls13) {
        if (methods.size() != 1) {
            RecordLayer().SendAlert(adIllegalParameter, seVerifyCompressAlgFailed);  // RFC 8446 4.1.2
        }
        // RFC 8446 4.2: what TLS 1.3 cannot go without.
        if (!clientSchemes || !clientGroups || extensions.Find<TTLSKeyShareExtension>() == nullptr) {
            RecordLayer().SendAlert(adMissingExtension, seMissingExtension);
        }
        ChooseTls13(suites, extensions);
        if (extensions.Find<TTLSEarlyDataExtension>() != nullptr) {
            // RFC 8446 4.2.10: we accept no early data (EncryptedExtensions never answers
            // early_data); the client's 0-RTT records are skipped.
            RecordLayer().SkipEarlyData();
        }
        if (!FRetryDue) {
            ChoosePsk(message, extensions);  // after a HelloRetryRequest: from the second hello
        }
        return;
    }
    TScSSLProtocol protocol = spTls12;
    if (versions != nullptr) {
        // RFC 8446 4.2.1: the list, not the legacy field, says what the client speaks.
        TScSSLProtocols common;
        for (const auto p : {spTls1, spTls11, spTls12}) {
            if (versions->Versions.Contains(p) && FProtocols.Contains(p)) {
                common.Include(p);
            }
        }
        if (common.IsEmpty()) {
            RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
        }
        clientHighest = TScSSLVersionHelper::Highest(versions->Versions);
        protocol = TScSSLVersionHelper::Highest(common);
    } else if (FProtocols.IsEmpty() || !TScSSLVersionHelper::TryNegotiate(FProtocols, clientHighest, protocol)) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    // RFC 7507: a client that retries below what both ends speak was pushed down.
    if (std::find(suites.begin(), suites.end(), kFallbackScsv) != suites.end() &&
        (FTls13 || clientHighest < TScSSLVersionHelper::Highest(FProtocols))) {
        RecordLayer().SendAlert(adInappropriateFallback, seNotAgreeOnProtocol);
    }

    // SSL 3.0 has no extended master secret (RFC 7627 is for TLS).
    FExtendedMasterSecret = clientEms && FOptions.ExtendedMasterSecretMode != emsmDisable && protocol != spSsl3;
    if (!FExtendedMasterSecret && FOptions.ExtendedMasterSecretMode == emsmRequire && protocol != spSsl3) {
        RecordLayer().SendAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
    }

    if (FCertificates.empty()) {
        RecordLayer().SendAlert(adHandshakeFailure, seServerCertificateNotSpecified);
    }
    if (!FCertificates.front()->GetKey()->GetIsPrivate()) {
        RecordLayer().SendAlert(adHandshakeFailure, seCertificateMustBePrivate);
    }
    // RFC 5246 7.4.1.4.1: a client that lists signature_algorithms takes our signature only
    // by one of them. With none for our key it is refused here, before ServerHello, rather
    // than after our Certificate. RSA key transport signs nothing, yet openssl refuses it
    // alike (it takes our certificate for unusable with that client): so do we.
    if (protocol == spTls12 &&
        !KeyExchangeScheme(FCertificates.front()->GetKey()->GetAlgorithm(), FClientSchemes, FClientSchemesOffered)) {
        RecordLayer().SendAlert(adHandshakeFailure, seInvalidSignatureSchemeAlgorithm);
    }
    // A renegotiation keeps what the session runs: its version, suite and master-secret
    // form (the compression is always none: a hello without it is refused above).
    std::span<const uint16_t> candidates = suites;
    uint16_t sessionSuite = 0;
    if (FRenegotiation) {
        if (protocol != SessionInfo().Protocol) {
            RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
        }
        if (FExtendedMasterSecret != SessionInfo().ExtendedMasterSecretUsed) {
            RecordLayer().SendAlert(adHandshakeFailure, seExtendedMasterSecretModeRequired);
        }
        sessionSuite = TCipherSuites::Info(SessionInfo().CipherSuite).Code;
        if (std::find(suites.begin(), suites.end(), sessionSuite) == suites.end()) {
            RecordLayer().SendAlert(adHandshakeFailure, seVerifyEncAlgFailed);
        }
        candidates = std::span(&sessionSuite, 1);
    }
    const auto suite = ChooseSuite(candidates, protocol);
    if (suite == caNone) {
        RecordLayer().SendAlert(adHandshakeFailure, seVerifyEncAlgFailed);
    }
    RecordLayer().SetProtocol(protocol);
    SetProtocol(THandshakeProtocolService::Create(protocol, ceServer, suite));
    SessionInfo().Protocol = protocol;
    SessionInfo().CipherSuite = suite;
    SessionInfo().ExtendedMasterSecretUsed = FExtendedMasterSecret;
    // Tickets only for sessions with the extended master secret: a ticket does not say how
    // its master secret was made, and such a session must not resume without it (RFC
    // 7627 5.3), nor one without it with it.
    FTicketAnswered = ticket != nullptr && FExtendedMasterSecret && FOptions.TicketCount > 0;
    if (ticket != nullptr && !ticket->Ticket.empty() && FExtendedMasterSecret && !FRenegotiation) {
        TryResumeTicket(ticket->Ticket, suites);
    }
}

bool TServerHandshakeLayer::GroupAllowed(uint16_t group) const {
    return FOptions.AllowedGroups.empty() ||
           std::find(FOptions.AllowedGroups.begin(), FOptions.AllowedGroups.end(), group) !=
               FOptions.AllowedGroups.end();
}

void TServerHandshakeLayer::ChooseRecordLimits(const TTLSMaxFragmentLengthExtension* fragment,
                                               const TTLSRecordSizeLimitExtension* sizeLimit, bool tls13) {
    FFragmentCode = 0;
    FSizeLimitAnswer = 0;
    RecordLayer().SetSendLimit(TRecordLayer::MaxFragment);
    RecordLayer().SetReceiveLimit(TRecordLayer::MaxFragment);
    // RFC 8449 4: in TLS 1.3 the limit counts the content type byte too.
    const size_t typeByte = tls13 ? 1 : 0;
    if (sizeLimit != nullptr) {
        // RFC 8449 5: record_size_limit wins over max_fragment_length, never both answered.
        RecordLayer().SetSendLimit(std::min<size_t>(sizeLimit->Limit - typeByte, TRecordLayer::MaxFragment));
        if (FOptions.RecordSizeLimit > 0) {
            FSizeLimitAnswer = static_cast<uint16_t>(std::clamp(FOptions.RecordSizeLimit, 64, 16385));
            RecordLayer().SetReceiveLimit(std::min<size_t>(FSizeLimitAnswer - typeByte, TRecordLayer::MaxFragment));
        }
    } else if (fragment != nullptr) {
        // RFC 6066 4: both ends keep to the length asked for, which is echoed.
        FFragmentCode = fragment->Code;
        RecordLayer().SetSendLimit(fragment->Length());
        RecordLayer().SetReceiveLimit(fragment->Length());
    }
}

void TServerHandshakeLayer::AddRecordLimitAnswer(TTLSHelloExtensions& list) const {
    if (FFragmentCode != 0) {
        auto answer = std::make_unique<TTLSMaxFragmentLengthExtension>();
        answer->Code = FFragmentCode;
        list.Add(std::move(answer));
    }
    if (FSizeLimitAnswer != 0) {
        auto answer = std::make_unique<TTLSRecordSizeLimitExtension>();
        answer->Limit = FSizeLimitAnswer;
        list.Add(std::move(answer));
    }
}

std::vector<uint8_t> TServerHandshakeLayer::AuthorityNames() const {
    std::vector<uint8_t> names;
    for (const auto& authority : FOptions.CertificateRequestCAs) {
        const auto der = authority->GetSubjectName().Encode();
        names.push_back(static_cast<uint8_t>(der.size() >> 8));
        names.push_back(static_cast<uint8_t>(der.size()));
        names.insert(names.end(), der.begin(), der.end());
    }
    return names;
}

void TServerHandshakeLayer::TryResumeTicket(std::span<const uint8_t> ticket, std::span<const uint16_t> clientSuites) {
    TScSSLSessionInfo restored;
    const auto lifetime = static_cast<uint32_t>(std::max(FOptions.TicketLifetime, 0));
    const auto hooks = FOptions.TicketHooks();
    if (!Protocol()->ProcessSessionTicket(ticket, restored, lifetime, std::nullopt, &hooks)) {
        return;
    }
    const auto code = TCipherSuites::Info(restored.CipherSuite).Code;
    const bool offered = std::find(clientSuites.begin(), clientSuites.end(), code) != clientSuites.end();
    if (restored.Protocol != Protocol()->GetProtocol() || !offered || KindOf(restored.CipherSuite) == skNone ||
        std::find(FAllowed.begin(), FAllowed.end(), restored.CipherSuite) == FAllowed.end()) {
        return;  // a full handshake instead
    }
    SetProtocol(THandshakeProtocolService::Create(restored.Protocol, ceServer, restored.CipherSuite));
    Protocol()->SetMasterSecret(restored.MasterSecret);
    SessionInfo().CipherSuite = restored.CipherSuite;
    SessionInfo().SessionID = restored.SessionID;
    SessionInfo().SetMasterSecret(restored.MasterSecret);
    FResuming = true;
}

void TServerHandshakeLayer::ChoosePsk(THandshakeMessage& hello, const TTLSHelloExtensions& extensions) {
    FResuming = false;
    FPskIdentity = -1;
    const auto* offered = extensions.Find<TTLSPreSharedKeyExtension>();
    if (offered == nullptr) {
        return;
    }
    const auto* modes = extensions.Find<TTLSPskKeyExchangeModesExtension>();
    if (modes == nullptr) {
        RecordLayer().SendAlert(adMissingExtension, seMissingExtension);  // RFC 8446 4.2.9
    }
    // Only psk_dhe_ke: a resumption always gets a fresh key share.
    if (std::find(modes->Bytes.begin(), modes->Bytes.end(), uint8_t{1}) == modes->Bytes.end()) {
        return;
    }
    auto& tls13 = static_cast<TTls13HandshakeProtocol&>(*Protocol());
    size_t bindersLength = 2;
    for (const auto& identity : offered->Identities) {
        bindersLength += 1 + identity.Binder.size();
    }
    const auto lifetime = static_cast<uint32_t>(std::max(FOptions.TicketLifetime, 0));
    const auto hooks = FOptions.TicketHooks();
    for (size_t i = 0; i < offered->Identities.size(); ++i) {
        const auto& identity = offered->Identities[i];
        TScSSLSessionInfo restored;
        if (!Protocol()->ProcessSessionTicket(identity.Identity, restored, lifetime, identity.ObfuscatedAge, &hooks) ||
            restored.Protocol != spTls13 || SuitePrfHash(restored.CipherSuite) != SuitePrfHash(Protocol()->Suite())) {
            continue;  // not ours, too old, or for another hash: the next one
        }
        auto psk = tls13.TicketPsk(restored.MasterSecret, restored.TicketNonce);
        const bool bound = tls13.CheckPskBinder(hello.WithHeader(), bindersLength, psk, identity.Binder);
        SecureWipe(psk);
        if (!bound) {
            RecordLayer().SendAlert(adDecryptError, seHashVerificationNotCorrespond);  // RFC 8446 4.2.11
        }
        FResuming = true;
        FPskIdentity = static_cast<int>(i);
        return;
    }
}

void TServerHandshakeLayer::ChooseTls13(std::span<const uint16_t> clientSuites, const TTLSHelloExtensions& extensions) {
    if (FCertificates.empty()) {
        RecordLayer().SendAlert(adHandshakeFailure, seServerCertificateNotSpecified);
    }
    const auto& certificate = *FCertificates.front();
    if (!certificate.GetKey()->GetIsPrivate()) {
        RecordLayer().SendAlert(adHandshakeFailure, seCertificateMustBePrivate);
    }
    TScSSLCipherAlgorithm suite = caNone;
    for (const uint16_t code : clientSuites) {
        const auto candidate = TCipherSuites::CodeToCipherSuite(code);
        if (IsTls13SuiteServer(candidate) && std::find(FAllowed.begin(), FAllowed.end(), candidate) != FAllowed.end()) {
            suite = candidate;
            break;
        }
    }
    if (suite == caNone) {
        RecordLayer().SendAlert(adHandshakeFailure, seVerifyEncAlgFailed);
    }
    FScheme = Tls13Scheme(certificate, FClientSchemes);
    if (FScheme == 0) {
        RecordLayer().SendAlert(adHandshakeFailure, seInvalidSignatureSchemeAlgorithm);
    }
    // The client's first share we can use; else a HelloRetryRequest for its first group we
    // can (RFC 8446 4.1.1).
    const auto& shares = *extensions.Find<TTLSKeyShareExtension>();
    const auto usable = std::find_if(shares.Entries.begin(), shares.Entries.end(),
                                     [this](const auto& entry) {
                                         return IsTls13Group(entry.Group) && GroupAllowed(entry.Group) &&
                                                std::find(FClientGroups.begin(), FClientGroups.end(),
                                                          entry.Group) != FClientGroups.end();
                                     });
    if (usable != shares.Entries.end()) {
        FGroup = usable->Group;
        FClientShare = usable->KeyExchange;
    } else {
        const auto group = std::find_if(FClientGroups.begin(), FClientGroups.end(), [this](uint16_t code) {
            return IsTls13Group(code) && GroupAllowed(code);
        });
        if (group == FClientGroups.end()) {
            RecordLayer().SendAlert(adHandshakeFailure, seVerifyKeyExAlgFailed);
        }
        FGroup = *group;
        FRetryDue = true;
    }
    RecordLayer().SetProtocol(spTls13);
    SetProtocol(THandshakeProtocolService::Create(spTls13, ceServer, suite));
    SessionInfo().Protocol = spTls13;
    SessionInfo().CipherSuite = suite;
}

void TServerHandshakeLayer::ProcessRetriedHello(THandshakeMessage& message) {
    message.ReadWord();        // legacy_version
    message.ReadBytes(32);     // random
    if (message.ReadBytes(message.ReadByte()) != FSessionId) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);
    }
    const uint16_t suitesLength = message.ReadWord();
    bool suiteKept = false;
    for (uint16_t i = 0; i < suitesLength / 2; ++i) {
        suiteKept |= message.ReadWord() == TCipherSuites::Info(Protocol()->Suite()).Code;
    }
    message.ReadBytes(message.ReadByte());  // compression, checked in the first hello
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, true);
    const auto* shares = extensions.Find<TTLSKeyShareExtension>();
    // RFC 8446 4.1.2: one share, of the group we asked for, and the suite we chose still offered.
    if (!suiteKept || shares == nullptr || shares->Entries.size() != 1 || shares->Entries.front().Group != FGroup) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
    FClientShare = shares->Entries.front().KeyExchange;
    // RFC 8446 4.2.10: no early data after a HelloRetryRequest.
    if (extensions.Find<TTLSEarlyDataExtension>() != nullptr) {
        RecordLayer().SendAlert(adIllegalParameter, seWrongExtensionData);
    }
    const auto* psk = extensions.Find<TTLSPreSharedKeyExtension>();
    if (psk != nullptr && &extensions.Items(extensions.Count() - 1) != psk) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);
    }
    ChoosePsk(message, extensions);
}

void TServerHandshakeLayer::SendHelloRetryRequest() {
    SyncTranscript();
    Protocol()->SaveTranscriptHash();
    Protocol()->ReplaceTranscriptByHash();  // message_hash(ClientHello1), then the request
    THandshakeMessage retry;
    retry.Init(htServerHello);
    retry.WriteByte(3);
    retry.WriteByte(3);
    retry.WriteBytes(kHelloRetryRandomServer);
    retry.WriteBytes8(FSessionId);
    retry.WriteWord(TCipherSuites::Info(Protocol()->Suite()).Code);
    retry.WriteByte(0);
    TTLSHelloExtensions list;
    list.Add(std::make_unique<TTLSSupportedVersionsExtension>());
    auto share = std::make_unique<TTLSKeyShareExtension>();
    share->Entries.emplace_back(FGroup);
    share->HelloRetry = true;
    list.Add(std::move(share));
    list.WriteToMessage(retry, true);
    SendHandshakeMessage(retry);
    SyncTranscript();
    const std::array<uint8_t, 1> change{1};
    RecordLayer().SendMessage(change, ctChangeCipherSpec);  // RFC 8446 D.4
    FCompatSent = true;
    FRetryDue = false;
    FHelloRetry = true;
}

void TServerHandshakeLayer::SendTls13Flight() {
    SyncTranscript();
    FShare = std::make_unique<TTLSKeyShareExtension>();
    const auto& entry = FShare->AddGroup(FGroup, FRandom);
    THandshakeMessage hello;
    hello.Init(htServerHello);
    hello.WriteByte(3);
    hello.WriteByte(3);
    FServerRandom.assign(32, 0);
    FRandom.Random(FServerRandom);
    hello.WriteBytes(FServerRandom);
    hello.WriteBytes8(FSessionId);
    hello.WriteWord(TCipherSuites::Info(Protocol()->Suite()).Code);
    hello.WriteByte(0);
    TTLSHelloExtensions list;
    list.Add(std::make_unique<TTLSSupportedVersionsExtension>());
    auto share = std::make_unique<TTLSKeyShareExtension>();
    share->Entries.emplace_back(FGroup, entry.KeyExchange);
    list.Add(std::move(share));
    if (FResuming) {
        auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
        psk->SelectedIdentity = static_cast<uint16_t>(FPskIdentity);
        list.Add(std::move(psk));
    }
    list.WriteToMessage(hello, true);
    SendHandshakeMessage(hello);
    if (!FCompatSent) {
        const std::array<uint8_t, 1> change{1};
        RecordLayer().SendMessage(change, ctChangeCipherSpec);  // RFC 8446 D.4
        FCompatSent = true;
    }
    SyncTranscript();
    TSecureBytes shared;
    try {
        shared = FShare->SharedSecret(FGroup, FClientShare);
    } catch (const EScProtocolError&) {
        throw;
    } catch (const EScError&) {
        RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
    }
    Protocol()->ComputeHandshakeSecrets(shared);
    SecureWipe(shared);
    FShare.reset();
    auto local = Protocol()->CreateCipherSuite(cpLocal, {});
    InstallLocalKeys(std::move(local.Cipher), local.IV, std::move(local.Mac));
    auto remote = Protocol()->CreateCipherSuite(cpRemote, {});
    InstallRemoteKeys(std::move(remote.Cipher), remote.IV, std::move(remote.Mac));

    THandshakeMessage encrypted;
    encrypted.Init(htEncryptedExtensions);
    TTLSHelloExtensions answers;
    AddRecordLimitAnswer(answers);
    if (answers.Count() == 0) {
        encrypted.WriteWord(0);
    } else {
        answers.WriteToMessage(encrypted, true);
    }
    SendHandshakeMessage(encrypted);

    if (FResuming) {
        // The ticket's session authenticated the server once; no certificate now.
        SendTls13Finished();
        return;
    }
    if (FOptions.RequestClientCertificate) {
        // RFC 8446 4.3.2: an empty context during the handshake, and the schemes we take.
        THandshakeMessage request;
        request.Init(htCertificateRequest);
        request.WriteByte(0);
        TTLSHelloExtensions requestExtensions;
        auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        schemes->Codes.assign(kTls13VerifySchemes.begin(), kTls13VerifySchemes.end());
        requestExtensions.Add(std::move(schemes));
        if (!FOptions.CertificateRequestCAs.empty()) {
            auto authorities = std::make_unique<TTLSUnknownExtension>(kCertificateAuthorities);
            const auto names = AuthorityNames();
            authorities->Data = {static_cast<uint8_t>(names.size() >> 8), static_cast<uint8_t>(names.size())};
            authorities->Data.insert(authorities->Data.end(), names.begin(), names.end());
            requestExtensions.Add(std::move(authorities));
        }
        requestExtensions.WriteToMessage(request, true);
        SendHandshakeMessage(request);
    }

    // Certificate (RFC 8446 4.4.2): an empty context, each entry with no extensions.
    THandshakeMessage certificate;
    certificate.Init(htCertificate);
    certificate.WriteByte(0);
    WriteTls13CertificateList(certificate, FCertificates);
    SendHandshakeMessage(certificate);

    SyncTranscript();
    THandshakeMessage verify;
    verify.Init(htCertificateVerify);
    Protocol()->WriteCertificateVerify(
        verify, *FCertificates.front(),
        static_cast<TScSSLSignatureScheme>(TCipherSuites::SignatureSchemeToIndex(FScheme)));
    SendHandshakeMessage(verify);
    SendTls13Finished();
}

void TServerHandshakeLayer::SendTls13Finished() {
    SyncTranscript();
    THandshakeMessage finished;
    finished.Init(htFinished);
    Protocol()->WriteFinished(finished);
    SendHandshakeMessage(finished);
    SyncTranscript();
    // Our side moves to the application keys now; the read side keeps the client's
    // handshake keys until its Finished.
    Protocol()->ComputeApplicationSecrets();
    auto application = Protocol()->CreateCipherSuite(cpLocal, {});
    InstallLocalKeys(std::move(application.Cipher), application.IV, std::move(application.Mac));
    FStep = FOptions.RequestClientCertificate && !FResuming ? stCertificate : stFinished;
}

void TServerHandshakeLayer::ProcessTls13ClientCertificate(THandshakeMessage& message) {
    if (message.ReadByte() != 0) {
        message.SkipBytes(message.RestCount());
        RecordLayer().SendAlert(adIllegalParameter, seInvalidMessage);  // we sent an empty context
    }
    THandshakeMessage list = message.ReadWindow(message.ReadInt24());
    if (message.RestCount() != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    // The entries without their extensions: the list of earlier versions, which the base
    // reads and checks.
    const std::vector<uint8_t> chain = Tls13CertificateListAsTls12(list);
    THandshakeMessage converted;
    converted.Init(htCertificate);
    converted.WriteBytes24(chain);
    converted.WriteHeader();
    const auto bytes = std::vector<uint8_t>(converted.WithHeader().begin(), converted.WithHeader().end());
    auto view = THandshakeMessage::CreateFrom(bytes, 0);
    ProcessClientCertificate(view);
}

void TServerHandshakeLayer::CompleteTls13(THandshakeMessage& message) {
    SyncTranscript();
    Protocol()->VerifyFinished(message.Body());
    auto keys = Protocol()->CreateCipherSuite(cpRemote, {});
    InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    FStep = stDone;  // the resumption secret and the tickets follow (DoNextStep)
}

void TServerHandshakeLayer::SendNewSessionTickets(int count) {
    std::scoped_lock lock(RecordLayer().SendLock(), SessionInfoLock());
    if (Protocol() == nullptr || Protocol()->GetProtocol() != spTls13 || FStep != stDone) {
        throw EScError(seInvalidInputArgs);
    }
    const auto lifetime = static_cast<uint32_t>(std::max(FOptions.TicketLifetime, 0));
    THandshakeMessage ticket;
    const auto hooks = FOptions.TicketHooks();
    for (int i = 0; i < count; ++i) {
        ticket.Init(htNewSessionTicket);
        Protocol()->WriteNewSessionTicket(ticket, SessionInfo(), lifetime, FRandom, &hooks);
        ticket.WriteHeader();
        // RFC 8446 4.4.1: post-handshake messages stay out of the transcript.
        RecordLayer().SendMessage(ticket.WithHeader(), ctHandshake);
    }
}

TScSSLCipherAlgorithm TServerHandshakeLayer::ChooseSuite(std::span<const uint16_t> clientSuites,
                                                         TScSSLProtocol protocol) {
    const bool rsaKey = FCertificates.front()->GetKeyFamily() == TScKeyFamily::kyRSA;
    bool ecKey = FCertificates.front()->GetKeyFamily() == TScKeyFamily::kyEC;
    if (ecKey && !FClientGroups.empty()) {
        // RFC 8422 5.1: the curve of our ECDSA key must be one the client lists too.
        const uint16_t keyGroup = TCipherSuites::Info(FCertificates.front()->GetKey()->GetECData().Curve).GroupCode;
        ecKey = std::find(FClientGroups.begin(), FClientGroups.end(), keyGroup) != FClientGroups.end();
    }
    // The client's first curve we allow (our first when it lists none).
    uint16_t ecGroup = 0;
    const auto isEc = [](uint16_t group) {
        return std::find(kEcGroups.begin(), kEcGroups.end(), group) != kEcGroups.end();
    };
    for (const uint16_t group : FClientGroups.empty() ? std::span<const uint16_t>(kEcGroups)
                                                      : std::span<const uint16_t>(FClientGroups)) {
        if (isEc(group) && GroupAllowed(group)) {
            ecGroup = group;
            break;
        }
    }
    // RFC 7919 4: the client's first finite-field group, ffdhe2048 when it names none (or
    // our first allowed one). A client that names only groups we do not allow gets no DHE.
    uint16_t dhGroup = 0;
    const auto listed = std::find_if(FClientGroups.begin(), FClientGroups.end(), IsFfdhe);
    if (listed == FClientGroups.end()) {
        for (uint16_t group = kFirstFfdhe; group <= kLastFfdhe && dhGroup == 0; ++group) {
            dhGroup = GroupAllowed(group) ? group : 0;
        }
    } else {
        for (auto it = listed; it != FClientGroups.end() && dhGroup == 0; ++it) {
            dhGroup = IsFfdhe(*it) && GroupAllowed(*it) ? *it : 0;
        }
    }
    for (const uint16_t code : clientSuites) {
        const auto suite = TCipherSuites::CodeToCipherSuite(code);
        if (suite == caNone || std::find(FAllowed.begin(), FAllowed.end(), suite) == FAllowed.end() ||
            !RunsIn(suite, protocol)) {
            continue;
        }
        switch (KindOf(suite)) {
            case skRSA:
                if (rsaKey) {
                    FKeyExchange = kxRSA;
                    return suite;
                }
                break;
            case skDHE_RSA:
                if (rsaKey && dhGroup != 0) {
                    FKeyExchange = kxDHE;
                    FGroup = dhGroup;
                    return suite;
                }
                break;
            case skECDHE_RSA:
            case skECDHE_ECDSA:
                if ((KindOf(suite) == skECDHE_RSA ? rsaKey : ecKey) && ecGroup != 0) {
                    FKeyExchange = kxECDHE;
                    FGroup = ecGroup;
                    return suite;
                }
                break;
            case skNone:
                break;
        }
    }
    return caNone;
}

void TServerHandshakeLayer::DoNextStep(TScHandshakeType type) {
    WithAlerts([&] {
        if (type == htClientHello) {
            if (FStep == stDone) {
                ClearTranscript();  // the refused hello: nothing keeps it
                return;
            }
            if (Protocol()->GetProtocol() != spTls13) {
                SendServerFlight();
            } else if (FRetryDue) {
                SendHelloRetryRequest();
            } else {
                SendTls13Flight();
            }
        } else if (type == htClientKeyExchange && FStep == stKeyExchange) {
            SyncTranscript();  // the extended master secret hashes through ClientKeyExchange
            Protocol()->ComputeMasterSecret(FPreMasterSecret, Randoms(), FExtendedMasterSecret);
            SecureWipe(FPreMasterSecret);
            FPreMasterSecret.clear();
            FShare.reset();
            FStep = FClientCertificateSent ? stCertificateVerify : stChangeCipherSpec;
        } else if (type == htFinished && FStep == stDone && Protocol()->GetProtocol() == spTls13) {
            if (!SessionInfo().Valid) {
                SyncTranscript();  // through the client's Finished
                Protocol()->ComputeResumptionSecret();
                EndHandshake();
                SendNewSessionTickets(FOptions.TicketCount);
            }
        } else if (type == htFinished && FStep == stDone) {
            if (FResuming) {
                EndHandshake();  // our Finished went first
            } else {
                SendServerFinishedFlight();
            }
        }
    });
}

void TServerHandshakeLayer::SendServerHello() {
    const auto protocol = Protocol()->GetProtocol();
    THandshakeMessage hello;
    hello.Init(htServerHello);
    const auto version = TScSSLVersionHelper::ToCode(protocol);
    hello.WriteByte(version[0]);
    hello.WriteByte(version[1]);
    FServerRandom.assign(32, 0);
    FRandom.Random(FServerRandom);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < 4; ++i) {
        FServerRandom[static_cast<size_t>(i)] = static_cast<uint8_t>(now >> (24 - 8 * i));
    }
    if (protocol < spTls12 && (FTls13 || FProtocols.Contains(spTls12))) {
        std::copy(kDowngradeTls12Server.begin(), kDowngradeTls12Server.end(), FServerRandom.end() - 8);
    } else if (protocol == spTls12 && FTls13) {
        std::copy(kDowngradeTls13Server.begin(), kDowngradeTls13Server.end(), FServerRandom.end() - 8);
    }
    hello.WriteBytes(FServerRandom);
    // The client's id echoed tells it the ticket resumes (RFC 5077 3.4); else none: we
    // keep no sessions by id.
    hello.WriteBytes8(FResuming ? FSessionId : std::vector<uint8_t>{});
    hello.WriteWord(TCipherSuites::Info(Protocol()->Suite()).Code);
    hello.WriteByte(0);  // no compression
    TTLSHelloExtensions list;
    if (FSecureRenegotiation) {
        auto info = std::make_unique<TTLSRenegotiationIndicationExtension>();
        if (FRenegotiation) {
            // RFC 5746 3.7: both ends' verify_data of the handshake before.
            info->Connection = FClientVerifyData;
            info->Connection.insert(info->Connection.end(), FServerVerifyData.begin(), FServerVerifyData.end());
        }
        list.Add(std::move(info));
    }
    if (FExtendedMasterSecret) {
        list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    }
    if (FKeyExchange == kxECDHE && FClientPointFormats && !FResuming) {
        list.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());  // uncompressed only
    }
    if (FTicketAnswered) {
        list.Add(std::make_unique<TTLSSessionTicketExtension>());  // empty: a ticket follows
    }
    AddRecordLimitAnswer(list);
    list.WriteToMessage(hello, true);
    SendHandshakeMessage(hello);
}

void TServerHandshakeLayer::SendServerFlight() {
    SendServerHello();
    if (FResuming) {
        // RFC 5077 3.1: the abbreviated handshake, our Finished first.
        SyncTranscript();
        SendTicketAndFinished();
        FStep = stChangeCipherSpec;
        return;
    }
    const auto protocol = Protocol()->GetProtocol();
    THandshakeMessage certificate;
    certificate.Init(htCertificate);
    WriteCertificateList(certificate, FCertificates);
    SendHandshakeMessage(certificate);

    if (FKeyExchange != kxRSA) {
        SendServerKeyExchange();
    }
    if (FOptions.RequestClientCertificate) {
        THandshakeMessage request;
        request.Init(htCertificateRequest);
        request.WriteBytes8(std::vector<uint8_t>{1, 64});  // rsa_sign, ecdsa_sign
        if (protocol == spTls12) {
            std::vector<uint8_t> schemes;
            for (const uint16_t code : kVerifySchemes) {
                schemes.push_back(static_cast<uint8_t>(code >> 8));
                schemes.push_back(static_cast<uint8_t>(code));
            }
            request.WriteBytes16(schemes);
        }
        request.WriteBytes16(AuthorityNames());  // none: any authority
        SendHandshakeMessage(request);
    }
    THandshakeMessage done;
    done.Init(htServerHelloDone);
    SendHandshakeMessage(done);
    FStep = FOptions.RequestClientCertificate ? stCertificate : stKeyExchange;
}

void TServerHandshakeLayer::SendServerKeyExchange() {
    THandshakeMessage exchange;
    exchange.Init(htServerKeyExchange);
    FShare = std::make_unique<TTLSKeyShareExtension>();
    const auto& entry = FShare->AddGroup(FGroup, FRandom);
    if (FKeyExchange == kxDHE) {
        // ServerDHParams (RFC 5246 7.4.3): p, g and Ys in minimal big-endian form.
        exchange.WriteBytes16(FfdhePrime(FGroup).GetBytes());
        exchange.WriteBytes16(std::vector<uint8_t>{2});
        exchange.WriteBytes16(WithoutLeadingZeros(entry.KeyExchange));
    } else {
        // ServerECDHParams (RFC 8422 5.4): a named curve and our point.
        exchange.WriteByte(3);
        exchange.WriteWord(FGroup);
        exchange.WriteBytes8(entry.KeyExchange);
    }
    Protocol()->WriteKeyExchangeSignature(exchange, FCertificates.front().get(), Randoms(), FClientSchemes,
                                          FClientSchemesOffered);
    SendHandshakeMessage(exchange);
}

void TServerHandshakeLayer::ProcessClientCertificate(THandshakeMessage& message) {
    const auto body = message.Body();
    if (body.size() == 3 && body[0] == 0 && body[1] == 0 && body[2] == 0) {
        FClientCertificateSent = false;  // none: the handshake goes on without client authentication
        return;
    }
    // The client's chain: clientAuth, and no host name (a client has none to match).
    auto verify = FOptions.VerifyOptions(TScTLSKeyUse::kuSignature);
    verify.HostName.clear();
    verify.ClientCertificate = true;
    ProcessCertificate(message, verify, FOptions.TrustServerCertificate);
    FClientCertificateSent = true;
}

TSecureBytes TServerHandshakeLayer::DhePremaster(uint16_t group, const TTLSKeyShareExtension& share,
                                                 std::span<const uint8_t> clientPublic) {
    const size_t primeBytes = FfdhePrime(group).GetBytes().size();
    if (clientPublic.empty() || clientPublic.size() > primeBytes) {
        throw EScProtocolError(adIllegalParameter, seIllegalKeyShareParameters);
    }
    // Yc may come in minimal form: padded to the prime's length it is a share like TLS 1.3's,
    // whose range the share check enforces.
    std::vector<uint8_t> padded(primeBytes - clientPublic.size(), 0);
    padded.insert(padded.end(), clientPublic.begin(), clientPublic.end());
    TSecureBytes z;
    try {
        z = share.SharedSecret(group, padded);
    } catch (const EScProtocolError&) {
        throw EScProtocolError(adIllegalParameter, seIllegalKeyShareParameters);
    }
    size_t zeros = 0;
    while (zeros + 1 < z.size() && z[zeros] == 0) {
        ++zeros;
    }
    TSecureBytes premaster(z.begin() + static_cast<std::ptrdiff_t>(zeros), z.end());
    SecureWipe(z);
    return premaster;
}

void TServerHandshakeLayer::ProcessClientKeyExchange(THandshakeMessage& message) {
    switch (FKeyExchange) {
        case kxECDHE: {
            const uint8_t length = message.ReadByte();
            const auto point = message.ReadBytes(length);
            if (point.empty() || message.RestCount() != 0) {
                RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
            }
            try {
                FPreMasterSecret = FShare->SharedSecret(FGroup, point);
            } catch (const EScError&) {
                // Off the curve, or an all-zero x25519 result.
                RecordLayer().SendAlert(adIllegalParameter, seIllegalKeyShareParameters);
            }
            break;
        }
        case kxDHE: {
            const uint16_t length = message.ReadWord();
            const auto yc = message.ReadBytes(length);
            if (message.RestCount() != 0) {
                RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
            }
            FPreMasterSecret = DhePremaster(FGroup, *FShare, yc);
            break;
        }
        case kxRSA:
            ProcessRsaKeyExchange(message);
            break;
        case kxNone:
            Unexpected();
    }
}

void TServerHandshakeLayer::ProcessRsaKeyExchange(THandshakeMessage& message) {
    // The stand-in is drawn before anything is decrypted, so that neither the time nor
    // the random source's use tells a good padding from a bad one.
    std::array<uint8_t, tlsrsa::PremasterSize> standIn{};
    FRandom.Random(standIn);
    // SSL 3.0 sends the ciphertext as the whole body, later versions with a length.
    const size_t length = Protocol()->GetProtocol() == spSsl3 ? message.RestCount() : message.ReadWord();
    const auto ciphertext = message.ReadBytes(length);
    if (message.RestCount() != 0) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    const auto& key = *FCertificates.front()->GetKey();
    TScUnpadResult decrypted;
    try {
        decrypted = key.DecryptWithMask(ciphertext, pmPKCS2);
    } catch (const EScError&) {
        // A ciphertext of the wrong length (public): the stand-in, as for a bad padding.
        decrypted = TScUnpadResult{};
    }
    FPreMasterSecret.assign(tlsrsa::PremasterSize, 0);
    tlsrsa::SelectPremaster(decrypted.Block, decrypted.Length, decrypted.Valid, FClientVersion[0], FClientVersion[1],
                            standIn, std::span<uint8_t, tlsrsa::PremasterSize>(FPreMasterSecret.data(),
                                                                               tlsrsa::PremasterSize));
    SecureWipe(decrypted.Block);
    SecureWipe(standIn);
}

void TServerHandshakeLayer::ChangeRemoteCipher() {
    auto keys = Protocol()->CreateCipherSuite(cpRemote, Randoms());
    InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    FStep = stFinished;
}

void TServerHandshakeLayer::ProcessFinished(THandshakeMessage& message) {
    if (Protocol()->GetProtocol() == spTls13) {
        CompleteTls13(message);
        return;
    }
    SyncTranscript();
    Protocol()->VerifyFinished(message.Body());
    FClientVerifyData.assign(message.Body().begin(), message.Body().end());
    FStep = stDone;  // our ChangeCipherSpec and Finished follow (DoNextStep)
}

void TServerHandshakeLayer::SendServerFinishedFlight() {
    SendTicketAndFinished();
    EndHandshake();
}

void TServerHandshakeLayer::SendTicketAndFinished() {
    if (FTicketAnswered) {
        // RFC 5077 3.3: the ticket goes right before our change_cipher_spec.
        THandshakeMessage ticket;
        ticket.Init(htNewSessionTicket);
        const auto hooks = FOptions.TicketHooks();
        Protocol()->WriteNewSessionTicket(ticket, SessionInfo(),
                                          static_cast<uint32_t>(std::max(FOptions.TicketLifetime, 0)), FRandom,
                                          &hooks);
        SendHandshakeMessage(ticket);
    }
    SyncTranscript();  // with the client's Finished, and our ticket
    const auto randoms = Randoms();
    const std::array<uint8_t, 1> change{1};
    RecordLayer().SendMessage(change, ctChangeCipherSpec);
    auto keys = Protocol()->CreateCipherSuite(cpLocal, randoms);
    InstallLocalKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    THandshakeMessage finished;
    finished.Init(htFinished);
    Protocol()->WriteFinished(finished);
    SendHandshakeMessage(finished);
    FServerVerifyData.assign(finished.Body().begin(), finished.Body().end());
    SessionInfo().SetMasterSecret(Protocol()->MasterSecret());
}

void TServerHandshakeLayer::EndHandshake() {
    SessionInfo().SetValid(true);
    ClearTranscript();
    FSynced = 0;
    FHelloRequested = false;
    RenegotiationDone();
    RecordLayer().SetHandshaking(false);
}

void TServerHandshakeLayer::Renegotiate() {
    if (FStep != stDone) {
        return;  // a handshake runs
    }
    // TLS 1.3 renews keys with KeyUpdate (the base's way); a new handshake exists only
    // below it, and only where both ends bind it to this connection's Finished.
    if (Protocol()->GetProtocol() == spTls13 || !FSecureRenegotiation) {
        throw EScError(seRenegotiationDenied);
    }
    // No handshake runs until the client's hello comes (StartNewHandshake): the client may
    // ignore the request (RFC 5246 7.4.1.1), and data sent before its hello is legal. The
    // writers pause for the time a prompt answer takes, so that no record of ours crosses
    // that hello; after it they go on under the keys in force.
    FHelloRequested = true;
    THandshakeMessage request;
    request.Init(htHelloRequest);
    SendHandshakeMessage(request);
    RecordLayer().PauseWriters(HelloAnswerWaitMs);
}

void TServerHandshakeLayer::StartNewHandshake() {
    ClearTranscript();
    FSynced = 0;
    {
        // Under the send lock, which a writer holds from its check of the flag to its
        // record: a record of ours either goes before our answer to this hello or waits.
        std::scoped_lock lock(RecordLayer().SendLock());
        RecordLayer().SetHandshaking(true);
    }
    FRenegotiation = true;
    FStep = stClientHello;
    FKeyExchange = kxNone;
    FClientGroups.clear();
    FClientSchemes.clear();
    FClientSchemesOffered = false;
    FClientPointFormats = false;
    FExtendedMasterSecret = false;
    FClientCertificateSent = false;
    FTicketAnswered = false;
    FResuming = false;
    FGroup = 0;
    FShare.reset();
    SecureWipe(FPreMasterSecret);
    FPreMasterSecret.clear();
}

}  // namespace halvik
