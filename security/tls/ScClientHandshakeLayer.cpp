#include "security/tls/ScClientHandshakeLayer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/ScRNG.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

// The groups we offer and accept in a ServerKeyExchange: x25519, secp256r1, secp384r1.
constexpr std::array<uint16_t, 3> kGroups{29, 23, 24};
// The TLS 1.2 signature schemes we offer: PSS and ECDSA first, then PKCS #1; no SHA-1.
constexpr std::array<uint16_t, 9> kSchemes{0x0804, 0x0805, 0x0806, 0x0403, 0x0503,
                                           0x0603, 0x0401, 0x0501, 0x0601};
// RFC 5246 / 8446 4.1.3: the last eight bytes of a server random that negotiated TLS 1.1 or
// lower although it has TLS 1.2.
constexpr std::array<uint8_t, 8> kDowngradeTls12{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

bool IsEcdheSuite(TScSSLCipherAlgorithm suite) {
    return suite >= caECDHE_RSA_RC4_128_SHA && suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256;
}

// The suites whose record protection this layer runs: AES (CBC or GCM) and ChaCha20-Poly1305.
bool IsSupportedSuite(TScSSLCipherAlgorithm suite) {
    if (!IsEcdheSuite(suite)) {
        return false;
    }
    const auto cipher = TCipherSuites::Info(suite).Cipher;
    return cipher == scAES || cipher == scChaCha20Poly1305;
}

// The versions the suite runs in: the SHA-256/384 and AEAD suites only in TLS 1.2.
bool SuiteRunsIn(TScSSLCipherAlgorithm suite, TScSSLProtocol protocol) {
    const auto& info = TCipherSuites::Info(suite);
    const bool tls12Only = info.Mode != cmCBC || info.Hash != haSHA1;
    return protocol >= spTls1 && protocol <= spTls12 && (!tls12Only || protocol == spTls12);
}

bool IsIpLiteral(const std::string& name) {
    return name.find(':') != std::string::npos ||
           (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }));
}

}  // namespace

const std::vector<TScSSLCipherAlgorithm>& TClientHandshakeLayer::DefaultSuites() {
    static const std::vector<TScSSLCipherAlgorithm> suites{caECDHE_ECDSA_AES_128_GCM_SHA256,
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
                                                           caECDHE_RSA_AES_256_CBC_SHA};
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
        for (int p = spTls1; p <= spTls12; ++p) {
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
    // TLS 1.3 and SSL 3.0 are not spoken yet: the set offered is what remains of 1.0 to 1.2.
    const TScSSLProtocols requested =
        options.Protocols.IsEmpty() ? TScSSLProtocols{spTls1, spTls11, spTls12} : options.Protocols;
    for (const auto p : {spTls1, spTls11, spTls12}) {
        if (requested.Contains(p)) {
            FProtocols.Include(p);
        }
    }
}

TClientHandshakeLayer::~TClientHandshakeLayer() = default;

[[noreturn]] void TClientHandshakeLayer::Unexpected() {
    RecordLayer().SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
}

void TClientHandshakeLayer::SendClientHello() {
    if (FStep != stIdle) {
        return;  // renegotiation is not offered: a server's request is left unanswered
    }
    if (FProtocols.IsEmpty()) {
        throw EScError(seNotAgreeOnProtocol);
    }
    FHighest = TScSSLVersionHelper::Highest(FProtocols);
    FOffered = OfferedSuites(FOptions, FProtocols);
    if (FOffered.empty()) {
        throw EScError(seCipherNotSupported);
    }
    FGroups.assign(kGroups.begin(), kGroups.end());
    FSchemes.assign(kSchemes.begin(), kSchemes.end());
    RecordLayer().SetProtocol(TScSSLVersionHelper::Lowest(FProtocols));
    RecordLayer().SetVersionBytes(3, 1);

    THandshakeMessage hello;
    hello.Init(htClientHello);
    const auto version = TScSSLVersionHelper::ToCode(FHighest);
    hello.WriteByte(version[0]);
    hello.WriteByte(version[1]);
    FClientRandom.assign(32, 0);
    FRandom.Random(FClientRandom);
    hello.WriteBytes(FClientRandom);
    hello.WriteByte(0);  // no session to resume
    std::vector<uint8_t> suites;
    for (const auto suite : FOffered) {
        const uint16_t code = TCipherSuites::Info(suite).Code;
        suites.push_back(static_cast<uint8_t>(code >> 8));
        suites.push_back(static_cast<uint8_t>(code));
    }
    suites.push_back(0x00);  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 3.3)
    suites.push_back(0xFF);
    hello.WriteBytes16(suites);
    hello.WriteBytes8(std::vector<uint8_t>{0});  // null compression only

    TTLSHelloExtensions list;
    if (!FOptions.HostName.empty() && !IsIpLiteral(FOptions.HostName)) {
        auto name = std::make_unique<TTLSServerNameExtension>();
        name->Names = {FOptions.HostName};
        list.Add(std::move(name));
    }
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    groups->Codes = FGroups;
    list.Add(std::move(groups));
    list.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());
    if (FHighest == spTls12) {
        auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        schemes->Codes = FSchemes;
        list.Add(std::move(schemes));
    }
    if (FOptions.ExtendedMasterSecretMode != emsmDisable) {
        list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    }
    list.WriteToMessage(hello, false);
    SendHandshakeMessage(hello);
    FStep = stServerHello;
}

void TClientHandshakeLayer::SyncTranscript() {
    const auto all = Transcript();
    Protocol()->AddToTranscript(all.subspan(FSynced));
    FSynced = all.size();
}

std::vector<uint8_t> TClientHandshakeLayer::Randoms() const {
    std::vector<uint8_t> randoms(FClientRandom);
    randoms.insert(randoms.end(), FServerRandom.begin(), FServerRandom.end());
    return randoms;
}

void TClientHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& message) {
    const auto type = message.MessageType();
    if (type == htHelloRequest) {
        if (FStep != stDone) {
            Unexpected();
        }
        // RFC 5246 7.4.1.1: a client that does not renegotiate may answer no_renegotiation.
        RecordLayer().SendAlertRecord(adNoRenegotiation);
        return;
    }
    try {
        switch (FStep) {
            case stServerHello:
                if (type != htServerHello) {
                    Unexpected();
                }
                ProcessServerHello(message);
                FStep = stCertificate;
                return;
            case stCertificate:
                if (type != htCertificate) {
                    Unexpected();  // every suite we offer has a server certificate
                }
                ProcessCertificate(message, FOptions.VerifyOptions(TScTLSKeyUse::kuSignature),
                                   FOptions.TrustServerCertificate);
                FStep = stKeyExchange;
                return;
            case stKeyExchange:
                if (type != htServerKeyExchange) {
                    Unexpected();  // ECDHE without ServerKeyExchange
                }
                ProcessServerKeyExchange(message);
                FStep = stHelloDone;
                return;
            case stHelloDone:
                if (type == htCertificateRequest && !FCertificateRequested) {
                    ReadCertificateRequest(message);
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
            case stServerFinished:
                if (type != htFinished) {
                    Unexpected();
                }
                ProcessFinished(message);
                FStep = stDone;
                return;
            default:
                Unexpected();
        }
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

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& message) {
    const uint8_t major = message.ReadByte();
    const uint8_t minor = message.ReadByte();
    TScSSLProtocol protocol = spSsl3;
    if (major != 3 || minor < 1 || minor > 3) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    protocol = TScSSLVersionHelper::FromCode(major, minor);
    if (!FProtocols.Contains(protocol)) {
        RecordLayer().SendAlert(adProtocolVersion, seNotAgreeOnProtocol);
    }
    FServerRandom = message.ReadBytes(32);
    if (protocol < spTls12 && FHighest == spTls12 &&
        std::equal(kDowngradeTls12.begin(), kDowngradeTls12.end(), FServerRandom.end() - 8)) {
        RecordLayer().SendAlert(adIllegalParameter, seNotAgreeOnProtocol);
    }
    const uint8_t idLength = message.ReadByte();
    if (idLength > 32) {
        RecordLayer().SendAlert(adDecodeError, seInvalidMessage);
    }
    SessionInfo().SessionID = message.ReadBytes(idLength);
    const uint16_t code = message.ReadWord();
    const auto chosen = std::find_if(FOffered.begin(), FOffered.end(),
                                     [code](auto suite) { return TCipherSuites::Info(suite).Code == code; });
    if (chosen == FOffered.end() || !SuiteRunsIn(*chosen, protocol)) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCipherAlgorithm);
    }
    if (message.ReadByte() != 0) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidCompressionAlgorithm);
    }
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, true);
    // RFC 5246 7.4.1.4: only what we asked for may come back.
    for (size_t i = 0; i < extensions.Count(); ++i) {
        const auto kind = extensions.Items(i).GetExtensionType();
        const bool asked =
            kind == etRenegotiationIndication || kind == etEllipticCurvePointFormats ||
            kind == etServerName ||
            (kind == etExtendedMasterSecret && FOptions.ExtendedMasterSecretMode != emsmDisable);
        if (!asked) {
            RecordLayer().SendAlert(adUnsupportedExtension, seUnsupportedExtension);
        }
    }
    // RFC 5746 3.4: the first handshake's renegotiation_info is empty.
    if (const auto* renegotiation = extensions.Find<TTLSRenegotiationIndicationExtension>();
        renegotiation != nullptr && !renegotiation->Connection.empty()) {
        RecordLayer().SendAlert(adHandshakeFailure, seInvalidRenegotiationInfo);
    }
    FExtendedMasterSecret = extensions.Find<TTLSExtendedMasterSecretExtension>() != nullptr;
    if (!FExtendedMasterSecret && FOptions.ExtendedMasterSecretMode == emsmRequire) {
        RecordLayer().SendAlert(adHandshakeFailure, seMissingExtension);
    }
    RecordLayer().SetProtocol(protocol);
    SetProtocol(THandshakeProtocolService::Create(protocol, ceClient, *chosen));
    SessionInfo().Protocol = protocol;
    SessionInfo().CipherSuite = *chosen;
    SessionInfo().ExtendedMasterSecretUsed = FExtendedMasterSecret;
}

void TClientHandshakeLayer::ProcessServerKeyExchange(THandshakeMessage& message) {
    // ECParameters: named_curve (3) and a group we offered (RFC 8422 5.4), then the point.
    if (message.ReadByte() != 3) {
        RecordLayer().SendAlert(adIllegalParameter, seInvalidEllipticCurveName);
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
    if (Protocol()->GetProtocol() == spTls12) {
        // The scheme must be one we offered.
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

void TClientHandshakeLayer::DoNextStep(TScHandshakeType type) {
    if (type != htServerHelloDone || FStep != stHelloDone) {
        return;
    }
    SendClientFlight();
    FStep = stServerChangeCipherSpec;
}

void TClientHandshakeLayer::SendClientFlight() {
    if (FCertificateRequested) {
        // No client certificate: an empty list, and the server decides (RFC 5246 7.4.6).
        THandshakeMessage certificate;
        certificate.Init(htCertificate);
        WriteCertificateList(certificate, {});
        SendHandshakeMessage(certificate);
    }
    FShare = std::make_unique<TTLSKeyShareExtension>();
    TSecureBytes premaster;
    try {
        auto& entry = FShare->AddGroup(FGroup, FRandom);
        THandshakeMessage exchange;
        exchange.Init(htClientKeyExchange);
        exchange.WriteBytes8(entry.KeyExchange);
        premaster = FShare->SharedSecret(FGroup, FServerPoint);
        SendHandshakeMessage(exchange);
    } catch (const EScAlertError&) {
        throw;
    } catch (const EScError& e) {
        RecordLayer().SendAlert(adIllegalParameter, e.ErrorCode());  // a point off the curve
    }
    SyncTranscript();
    const auto randoms = Randoms();
    Protocol()->ComputeMasterSecret(premaster, randoms, FExtendedMasterSecret);
    SecureWipe(premaster);
    FShare.reset();

    const std::array<uint8_t, 1> change{1};
    RecordLayer().SendMessage(change, ctChangeCipherSpec);
    auto keys = Protocol()->CreateCipherSuite(cpLocal, randoms);
    InstallLocalKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));

    THandshakeMessage finished;
    finished.Init(htFinished);
    Protocol()->WriteFinished(finished);
    SendHandshakeMessage(finished);
}

void TClientHandshakeLayer::ChangeRemoteCipher() {
    auto keys = Protocol()->CreateCipherSuite(cpRemote, Randoms());
    InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    FStep = stServerFinished;
}

void TClientHandshakeLayer::ProcessFinished(THandshakeMessage& message) {
    SyncTranscript();
    Protocol()->VerifyFinished(message.Body());
    SessionInfo().SetMasterSecret(Protocol()->MasterSecret());
    SessionInfo().SetValid(true);
    RecordLayer().SetHandshaking(false);
}

}  // namespace halvik
