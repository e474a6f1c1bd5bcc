/*
 * Turns received handshake records into messages, runs each through the concrete layer's hooks,
 * and sends messages and key renewals the other way. A record enters at ProcessHandshakeRecord,
 * which joins it to any waiting tail and lets ProcessMessages handle one message at a time:
 * processing, transcript, key-change check, then DoNextStep. Sending and receiving share the
 * transcript, and both run under the record layer's send lock, which one thread takes again in
 * nested calls, so it has to be recursive. InstallRemoteKeys reports a read key change to the
 * message loop through a flag. The certificate helpers read and write the TLS 1.2 and 1.3 list
 * forms and check the peer's chain.
 */
#include "security/tls/ScHandshakeLayer.h"

#include <cstring>
#include <utility>

#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

// The record layer calls back into this object when a sequence limit is reached, so it gets a
// pointer to it here. By default a server renews its keys at that limit and a client does not;
// SetRenewKeysAtLimit changes that.
THandshakeLayer::THandshakeLayer(TRecordLayer& recordLayer, TScSSLConnectionEnd end)
    : FRecordLayer(recordLayer), FEnd(end), FRenewKeysAtLimit(end == ceServer) {
    FRecordLayer.SetRenegotiationTrigger(this);
}

THandshakeLayer::~THandshakeLayer() {
    // The record layer outlives this object and would otherwise keep a dangling trigger pointer.
    FRecordLayer.SetRenegotiationTrigger(nullptr);
    SecureWipe(FTranscript);
}

void THandshakeLayer::StartRenegotiation() {
    std::scoped_lock lock(FRecordLayer.SendLock());
    if (FRecordLayer.IsHandshaking() || FRenegotiating) {
        return;
    }
    // Set before anything is sent, so a SequenceLimitReached that arrives during the sending
    // returns at the check above instead of starting a second renewal.
    FRenegotiating = true;
    try {
        if (FRecordLayer.Protocol() == spTls13) {
            SendKeyUpdate(kurUpdateRequested);
        } else {
            Renegotiate();
        }
    } catch (...) {
        FRenegotiating = false;  // none started: the record layer must not wait for it
        throw;
    }
}

void THandshakeLayer::SequenceLimitReached() {
    if (FRenewKeysAtLimit) {
        StartRenegotiation();
    }
}

// Without a protocol object, or below TLS 1.3, this throws and sends nothing.
void THandshakeLayer::SendKeyUpdate(TScKeyUpdateRequest request) {
    if (FProtocol == nullptr || FProtocol->GetProtocol() != spTls13) {
        throw EScError(seInvalidInputArgs);
    }
    std::scoped_lock lock(FRecordLayer.SendLock());
    THandshakeMessage message;
    message.Init(htKeyUpdate);
    message.WriteByte(request);
    // The KeyUpdate itself must go out under the old keys, because the peer changes its read keys
    // only after reading it. Renewing first would make it undecryptable there.
    SendHandshakeMessage(message);
    RenewKeys(cpLocal);
}

// Both sides of the comparison are booleans, so equal means the client's secret. A server renewing
// cpRemote gives false == false and moves the client secret; a server renewing cpLocal gives false
// == true and moves its own. The secret has to advance before CreateCipherSuite, which derives the
// keys to install.
void THandshakeLayer::RenewKeys(TCipherPart part) {
    // The local part is this end's secret, the remote part the peer's.
    if ((FEnd == ceClient) == (part == cpLocal)) {
        FProtocol->UpdateClientTrafficSecret();
    } else {
        FProtocol->UpdateServerTrafficSecret();
    }
    auto keys = FProtocol->CreateCipherSuite(part, {});
    if (part == cpLocal) {
        InstallLocalKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    } else {
        InstallRemoteKeys(std::move(keys.Cipher), keys.IV, std::move(keys.Mac));
    }
}

void THandshakeLayer::ProcessKeyUpdate(THandshakeMessage& message) {
    if (FProtocol == nullptr || FProtocol->GetProtocol() != spTls13 || FRecordLayer.IsHandshaking()) {
        FRecordLayer.SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
    }
    if (message.Body().size() != 1) {
        FRecordLayer.SendAlert(adDecodeError, seInvalidMessage);
    }
    const uint8_t request = message.Body()[0];
    if (request != kurUpdateNotRequested && request != kurUpdateRequested) {
        FRecordLayer.SendAlert(adIllegalParameter, seInvalidMessage);
    }
    // Whichever KeyUpdate the peer sends ends our outstanding renewal, whether or not it was meant
    // as the answer to ours.
    FRenegotiating = false;
    RenewKeys(cpRemote);
    // Only noted here. ProcessMessages sends the reply after it has checked that this message
    // ended its record.
    FKeyUpdateRequested = request == kurUpdateRequested;
}

void THandshakeLayer::AddToTranscript(std::span<const uint8_t> message) {
    FTranscript.insert(FTranscript.end(), message.begin(), message.end());
}

// Passes on only the new tail: with 300 bytes synced and a transcript of 420, the protocol object
// gets the last 120. Needs a protocol object, and FSynced must not exceed the transcript's length.
void THandshakeLayer::SyncTranscript() {
    const auto all = Transcript();
    Protocol()->AddToTranscript(all.subspan(FSynced));
    FSynced = all.size();
}

std::vector<uint8_t> THandshakeLayer::Randoms() const {
    std::vector<uint8_t> randoms(FClientRandom);
    randoms.insert(randoms.end(), FServerRandom.begin(), FServerRandom.end());
    return randoms;
}

[[noreturn]] void THandshakeLayer::Unexpected() {
    // SendAlert does not return, which is what the noreturn here rests on. The checks elsewhere in
    // this code rely on it too: nothing after a failed check runs.
    RecordLayer().SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
}

void THandshakeLayer::ClearTranscript() noexcept {
    // Wiped before clear, which would only set the size to zero and leave the bytes in memory.
    SecureWipe(FTranscript);
    FTranscript.clear();
    FTranscript.shrink_to_fit();
}

void THandshakeLayer::InstallRemoteKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                                        std::unique_ptr<THashAlgorithm> mac) {
    FRecordLayer.SetRemoteCipher(std::move(cipher), iv, std::move(mac));
    // Tells ProcessMessages that the message now running changed the read keys, so no bytes may
    // follow it in the record.
    FReadKeysChanged = true;
}

void THandshakeLayer::InstallLocalKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                                       std::unique_ptr<THashAlgorithm> mac) {
    FRecordLayer.SetLocalCipher(std::move(cipher), iv, std::move(mac));
}

// The transcript entry and the sending share one hold of the lock, so the transcript keeps the
// order in which messages leave. The header is written first because the transcript covers it as
// well.
void THandshakeLayer::SendHandshakeMessage(THandshakeMessage& message) {
    message.WriteHeader();
    std::scoped_lock lock(FRecordLayer.SendLock());
    if (message.MessageType() != htHelloRequest && message.MessageType() != htKeyUpdate) {
        AddToTranscript(message.WithHeader());
    }
    FRecordLayer.SendMessage(message.WithHeader(), ctHandshake);
}

// Each message has a type byte and a 24-bit big-endian length before its body. Length bytes 00 01
// 2C mean 300, so the message is complete at 304 bytes; 04 00 00 is exactly MaxMessageSize and
// still accepted, 04 00 01 is refused before its body is awaited. The loop condition keeps the
// subtraction of 4 below from wrapping.
size_t THandshakeLayer::ProcessMessages(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const size_t length = (size_t{bytes[pos + 1]} << 16) | (size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
        if (length > MaxMessageSize) {
            FRecordLayer.SendAlert(adIllegalParameter, seInvalidMessageLength);
        }
        if (bytes.size() - pos - 4 < length) {
            break;
        }
        THandshakeMessage message = THandshakeMessage::CreateFrom(bytes, pos);
        pos += 4 + length;
        // Reset for each message, so that a key change made earlier is not blamed on this one.
        FReadKeysChanged = false;
        if (message.MessageType() == htKeyUpdate && FProtocol != nullptr) {
            ProcessKeyUpdate(message);
        } else {
            ProcessHandshakeMessage(message);
        }
        // Set only after processing, so during ProcessHandshakeMessage FState still names the
        // previous message. The transcript likewise gains the message afterwards: a handler sees
        // the transcript up to but without its own message, as checking a Finished requires, while
        // DoNextStep sees it included.
        FState = message.MessageType();
        if (FState != htHelloRequest && FState != htKeyUpdate) {
            AddToTranscript(message.WithHeader());
        }
        // RFC 8446 5.1: a message that changes the read keys ends its record; bytes after
        // it were protected under the old keys.
        if (FReadKeysChanged && pos != bytes.size()) {
            FRecordLayer.SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        if (std::exchange(FKeyUpdateRequested, false)) {
            // The reply asks for nothing in return; otherwise two ends would answer each other
            // without end. The exchange clears the request, so it is answered once.
            SendKeyUpdate(kurUpdateNotRequested);  // RFC 8446 4.6.3
        }
        DoNextStep(FState);
    }
    return bytes.size() - pos;
}

TScSSLStatus THandshakeLayer::ProcessHandshakeRecord(std::span<const uint8_t> data) {
    if (data.empty()) {
        FRecordLayer.SendAlert(adDecodeError, seInvalidMessage);
    }
    // Held for the whole record, so replies sent by the handlers go out with no other thread's
    // message between them, and CopySessionInfo never sees a half-updated session.
    std::scoped_lock lock(FRecordLayer.SendLock(), FSessionInfoLock);
    size_t rest;
    if (FPending.empty()) {
        // With nothing waiting, messages run straight from the record without a copy, and just the
        // incomplete tail is kept.
        rest = ProcessMessages(data);
        FPending.assign(data.end() - static_cast<ptrdiff_t>(rest), data.end());
    } else {
        // A message that continues over records: it and what follows run from a copy.
        FWork.assign(FPending.begin(), FPending.end());
        FWork.insert(FWork.end(), data.begin(), data.end());
        // Emptied before the messages run, since its bytes now live in FWork and MessagePending
        // must not report them. The messages are views on FWork, which therefore stays unchanged
        // until ProcessMessages returns.
        FPending.clear();
        rest = ProcessMessages(FWork);
        FPending.assign(FWork.end() - static_cast<ptrdiff_t>(rest), FWork.end());
    }
    // The header of the waiting message may already say it is too long.
    if (FPending.size() >= 4) {
        const size_t length = (size_t{FPending[1]} << 16) | (size_t{FPending[2]} << 8) | FPending[3];
        if (length > MaxMessageSize) {
            FRecordLayer.SendAlert(adIllegalParameter, seInvalidMessageLength);
        }
    }
    return ssOK;
}

TScSSLStatus THandshakeLayer::ProcessChangeCipherSpec(std::span<const uint8_t> data) {
    // RFC 8446 5 (and openssl under TLS 1.2 as well): anything but the single byte 1 is no
    // change_cipher_spec at all.
    if (data.size() != 1 || data[0] != 1) {
        FRecordLayer.SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
    }
    if (FRecordLayer.Protocol() == spTls13) {
        // RFC 8446 5 and D.4: the compatibility record changes nothing and is dropped when it
        // comes after the first ClientHello and before the peer's Finished, also between the
        // records of a split message; after the Finished it is unexpected.
        if (!FRecordLayer.IsHandshaking() || FState == htNothing || FState == htFinished ||
            FState == htNewSessionTicket || FState == htKeyUpdate) {
            FRecordLayer.SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        return ssMessageIncomplete;
    }
    // The read keys change here: no message may be half received under the old ones.
    if (!ChangeCipherSpecExpected() || !FPending.empty()) {
        FRecordLayer.SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
    }
    ChangeRemoteCipher();
    // A change_cipher_spec is not a handshake message: it moves the state but never enters the
    // transcript.
    FState = htChangeCipherSpec;
    return ssMessageIncomplete;
}

namespace {

// The length is read first, as the argument, which leaves the message positioned at the start of
// the window it measures.
THandshakeMessage Window24(THandshakeMessage& message) {
    return message.ReadWindow(message.ReadInt24());
}

}  // namespace

// The outer window bounds all entries and each entry's window bounds one certificate, so a wrong
// inner length cannot reach beyond the list. An empty list is returned as such; ProcessCertificate
// is what refuses it.
std::vector<std::shared_ptr<TScCertificate>> THandshakeLayer::ReadCertificateList(THandshakeMessage& message) {
    std::vector<std::shared_ptr<TScCertificate>> list;
    try {
        THandshakeMessage all = Window24(message);
        while (all.RestCount() > 0) {
            THandshakeMessage entry = Window24(all);
            auto certificate = TScCertificate::Create();
            certificate->ImportFrom(entry.ReadSpan(entry.RestCount()));
            list.push_back(std::move(certificate));
        }
    } catch (const Exception&) {
        throw EScProtocolError(adDecodeError, seInvalidMessage);
    }
    return list;
}

// Each certificate is preceded by its 24-bit length, so 1000 bytes of DER become 00 03 E8 and the
// data. WriteBytes24 puts the length of the whole list in front; no certificates give a list of
// length zero.
void THandshakeLayer::WriteCertificateList(THandshakeMessage& message,
                                           std::span<const std::shared_ptr<TScCertificate>> certificates) {
    std::vector<uint8_t> all;
    for (const auto& certificate : certificates) {
        const auto der = certificate->GetRawData();
        all.push_back(static_cast<uint8_t>(der.size() >> 16));
        all.push_back(static_cast<uint8_t>(der.size() >> 8));
        all.push_back(static_cast<uint8_t>(der.size()));
        all.insert(all.end(), der.begin(), der.end());
    }
    message.WriteBytes24(all);
}

void THandshakeLayer::WriteTls13CertificateList(THandshakeMessage& message,
                                                std::span<const std::shared_ptr<TScCertificate>> certificates) {
    std::vector<uint8_t> entries;
    for (const auto& certificate : certificates) {
        const auto der = certificate->GetRawData();
        entries.push_back(static_cast<uint8_t>(der.size() >> 16));
        entries.push_back(static_cast<uint8_t>(der.size() >> 8));
        entries.push_back(static_cast<uint8_t>(der.size()));
        entries.insert(entries.end(), der.begin(), der.end());
        entries.push_back(0);  // no extensions
        entries.push_back(0);
    }
    message.WriteBytes24(entries);
}

// Expects the list's contents with the outer length already taken off, and returns entries without
// one too. The extension block is stepped over unread: an entry of 1000 bytes with 5 bytes of
// extensions takes 1010 bytes here and leaves 1003.
std::vector<uint8_t> THandshakeLayer::Tls13CertificateListAsTls12(THandshakeMessage& list) {
    std::vector<uint8_t> chain;
    while (list.RestCount() > 0) {
        const uint32_t length = list.ReadInt24();
        const auto der = list.ReadSpan(length);
        list.SkipBytes(list.ReadWord());
        chain.push_back(static_cast<uint8_t>(length >> 16));
        chain.push_back(static_cast<uint8_t>(length >> 8));
        chain.push_back(static_cast<uint8_t>(length));
        chain.insert(chain.end(), der.begin(), der.end());
    }
    return chain;
}

THandshakeLayer::TCertificateRequest THandshakeLayer::ReadCertificateRequest(THandshakeMessage& message,
                                                                             bool withSchemes) {
    TCertificateRequest request;
    try {
        THandshakeMessage types = message.ReadWindow(message.ReadByte());
        request.Types = types.ReadBytes(types.RestCount());
        if (withSchemes) {
            THandshakeMessage schemes = message.ReadWindow(message.ReadWord());
            // Schemes are two bytes each, so an odd length such as 5 cannot be split. The throw
            // lands in the catch below and becomes decode_error.
            if (schemes.RestCount() % 2 != 0) {
                throw EScError(seInvalidMessage);
            }
            while (schemes.RestCount() > 0) {
                request.SignatureSchemes.push_back(schemes.ReadWord());
            }
        }
        THandshakeMessage names = message.ReadWindow(message.ReadWord());
        while (names.RestCount() > 0) {
            THandshakeMessage name = names.ReadWindow(names.ReadWord());
            const auto der = name.ReadSpan(name.RestCount());
            // Decoded only as a check; the result is dropped and the raw DER is what the request
            // keeps.
            TScDistinguishedName parsed;
            parsed.Decode(der);  // a name that does not parse is the peer's framing error
            request.Authorities.emplace_back(der.begin(), der.end());
        }
        if (message.RestCount() != 0) {
            throw EScError(seInvalidMessage);
        }
    } catch (const Exception&) {
        throw EScProtocolError(adDecodeError, seInvalidMessage);
    }
    return request;
}

// The comparison with an earlier leaf and the key checks apply even when trustPeer is set; it
// skips only the chain verification. Failures are sent as alerts from here, including the protocol
// error ReadCertificateList throws.
void THandshakeLayer::ProcessCertificate(THandshakeMessage& message, const TScTLSVerifyOptions& options,
                                         bool trustPeer) {
    std::vector<std::shared_ptr<TScCertificate>> list;
    try {
        list = ReadCertificateList(message);
    } catch (const EScProtocolError& e) {
        FRecordLayer.SendAlert(e.Alert(), e.ErrorCode());
    }
    if (list.empty()) {
        FRecordLayer.SendAlert(adDecodeError, sePeerCertificateNotReceived);
    }
    const auto& leaf = list.front();
    // A renegotiation may not bring another server (the triple-handshake attack).
    if (FRemoteCertificate && FRemoteCertificate->GetRawData() != leaf->GetRawData()) {
        FRecordLayer.SendAlert(adBadCertificate, seCertificateNotValid);
    }
    // Stored before the chain check, so session information asked for during that check already
    // has the leaf.
    FRemoteCertificate = leaf;
    FSessionInfo.RemoteCertificate = leaf;
    if (leaf->GetKeyFamily() == TScKeyFamily::kyDSA) {
        FRecordLayer.SendAlert(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
    }
    if (leaf->GetKeyFamily() == TScKeyFamily::kyRSA && leaf->GetKey()->GetBitCount() < 1024) {
        FRecordLayer.SendAlert(adInsufficientSecurity, seErrorPublicKeyLength);
    }
    if (trustPeer) {
        return;
    }
    std::string missingIssuer;
    const TScCertificateStatusSet status = TScTLSCertificateChain::Verify(list, options, &missingIssuer);
    // FirstFailure picks the one status to report, taking the options into account; with no
    // failure the method simply returns and the handshake goes on.
    if (const auto failure = TScTLSCertificateChain::FirstFailure(status, options)) {
        if (*failure == seCertNotTrusted && !missingIssuer.empty()) {
            // Not an untrusted root: the chain stops short of any, its next issuer unknown.
            FRecordLayer.SendAlert(adBadCertificate, seCertNotTrusted,
                                   std::string(ErrorMessage(seCertNotTrusted)) +
                                       ": the issuer was not found (" + missingIssuer + ")");
        }
        FRecordLayer.SendAlert(adBadCertificate, *failure);
    }
}

}  // namespace halvik
