#include "security/tls/ScRecordLayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "crypto/ScConstantTime.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScTlsCbc.h"

namespace halvik {

namespace {

constexpr size_t HeaderSize = 5;
constexpr size_t TagSize = 16;

// RFC 8446 6: these are warnings by nature; every other alert we send is an error and fatal.
TScAlertLevel LevelOf(TScAlertDescription description) {
    switch (description) {
        case adCloseNotify:
        case adUserCanceled:
        case adNoRenegotiation:
            return alWarning;
        default:
            return alFatal;
    }
}

}  // namespace

TRecordLayer::TRecordLayer(IScRandom& random) : FRandom(random) {}

TRecordLayer::~TRecordLayer() = default;

void TRecordLayer::Reset() {
    std::scoped_lock lock(FSendLock, FFlushLock);
    FWrite = TDirection{};
    FRead = TDirection{};
    FProtocol = spTls12;
    FVersionMajor = 3;
    FVersionMinor = 3;
    FSendLimit = MaxFragment;
    FReceiveLimit = MaxFragment;
    FWarningsInARow = 0;
    FEmptyInARow = 0;
    FSkipEarlyData = false;
    FSkippedEarlyData = 0;
    std::scoped_lock state(FStateLock);
    FHandshaking = true;
    FHandshakeEnded = false;
    FPauseUntil = {};
    FReleased = false;
    FCloseNotifySent = false;
    FCloseNotifyReceived = false;
}

void TRecordLayer::SetProtocol(TScSSLProtocol protocol) {
    std::scoped_lock lock(FSendLock);
    FProtocol = protocol;
    const auto code = TScSSLVersionHelper::ToCode(protocol);
    FVersionMajor = code[0];
    FVersionMinor = code[1];
}

void TRecordLayer::SetVersionBytes(uint8_t major, uint8_t minor) {
    std::scoped_lock lock(FSendLock);
    FVersionMajor = major;
    FVersionMinor = minor;
}

void TRecordLayer::SetSendLimit(size_t limit) {
    if (limit < 1 || limit > MaxFragment) {
        throw EScError(seInvalidInputArgs);
    }
    std::scoped_lock lock(FSendLock);
    FSendLimit = limit;
}

void TRecordLayer::SetReceiveLimit(size_t limit) {
    if (limit < 1 || limit > MaxFragment) {
        throw EScError(seInvalidInputArgs);
    }
    FReceiveLimit = limit;
}

void TRecordLayer::Install(TDirection& direction, std::unique_ptr<TSymmetricAlgorithm> cipher,
                           std::span<const uint8_t> iv, std::unique_ptr<THashAlgorithm> mac, bool write) {
    if (!cipher) {
        throw EScError(seInvalidInputArgs);
    }
    TDirection fresh;
    fresh.BlockSize = cipher->GetBlockSize();
    if (cipher->Mode() == cmGCM) {
        if (iv.size() < 4 || iv.size() > 12) {
            SendAlert(adDecodeError, seInvalidInputArgs);
        }
        fresh.Kind = TKind::kAead;
        // AES-GCM before TLS 1.3 carries 8 nonce bytes in each record (RFC 5288 3);
        // ChaCha20-Poly1305 and TLS 1.3 build the nonce from the sequence number.
        fresh.ExplicitNonce = FProtocol != spTls13 && fresh.BlockSize == 16;
        std::copy(iv.begin(), iv.end(), fresh.IV.begin());
        if (write && iv.size() < 12) {
            FRandom.Random(std::span<uint8_t>(fresh.IV).subspan(iv.size(), 12 - iv.size()));
        }
    } else {
        fresh.Kind = fresh.BlockSize > 1 ? TKind::kCbc : TKind::kStream;
        if (!mac) {
            throw EScError(seInvalidInputArgs);
        }
        if (fresh.Kind == TKind::kCbc && FProtocol != spSsl3 && dynamic_cast<THMAC*>(mac.get()) == nullptr) {
            throw EScError(seInvalidInputArgs);  // the constant-time check needs an HMAC
        }
        fresh.MacSize = mac->GetHashSize();
    }
    fresh.Cipher = std::move(cipher);
    fresh.MAC = std::move(mac);
    direction = std::move(fresh);
}

void TRecordLayer::SetLocalCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                                  std::unique_ptr<THashAlgorithm> mac) {
    std::scoped_lock lock(FSendLock);
    Install(FWrite, std::move(cipher), iv, std::move(mac), true);
}

void TRecordLayer::SetRemoteCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                                   std::unique_ptr<THashAlgorithm> mac) {
    Install(FRead, std::move(cipher), iv, std::move(mac), false);
}

void TRecordLayer::SequenceNonce(TDirection& direction) {
    std::copy_n(direction.IV.begin(), 12, direction.Nonce.begin());
    std::array<uint8_t, 8> sequence{};
    StoreBE64(sequence.data(), direction.Sequence);
    for (size_t i = 0; i < 8; ++i) {
        direction.Nonce[4 + i] ^= sequence[i];
    }
}

size_t TRecordLayer::ProtectRecord(TScContentType type, std::span<const uint8_t> fragment, std::span<uint8_t> out) {
    TDirection& w = FWrite;
    const size_t n = fragment.size();
    uint8_t* const record = out.data();
    uint8_t* body = record + HeaderSize;
    TRecordMessageInfo info{type, FVersionMajor, FVersionMinor, 0, n};

    // RFC 8446 D.4: the compatibility change_cipher_spec goes out in clear.
    const bool clear = w.Kind == TKind::kNone ||
                       (FProtocol == spTls13 && type == ctChangeCipherSpec && IsHandshaking());
    if (clear) {
        if (n > 0) {
            std::memmove(body, fragment.data(), n);
        }
        info.WriteHeader(out, n);
        return HeaderSize + n;
    }

    size_t explicitBytes = 0;
    if (w.Kind == TKind::kCbc && FProtocol >= spTls11) {
        // RFC 5246 6.2.3.2: a fresh random IV in clear before each record.
        FRandom.Random(std::span<uint8_t>(w.IV).first(w.BlockSize));
        w.Cipher->SetIV(std::span<const uint8_t>(w.IV).first(w.BlockSize));
        std::memcpy(body, w.IV.data(), w.BlockSize);
        explicitBytes = w.BlockSize;
    } else if (w.Kind == TKind::kAead && w.ExplicitNonce) {
        std::copy_n(w.IV.begin(), 12, w.Nonce.begin());
        std::memcpy(body, w.IV.data() + 4, 8);
        explicitBytes = 8;
        // The explicit part counts up from its random start; bytes 0 to 3 are the salt.
        for (size_t i = 11; i >= 4; --i) {
            if (++w.IV[i] != 0) {
                break;
            }
        }
    } else if (w.Kind == TKind::kAead) {
        SequenceNonce(w);
    }
    uint8_t* data = body + explicitBytes;
    if (n > 0) {
        std::memmove(data, fragment.data(), n);
    }

    std::array<uint8_t, 8> sequence{};
    StoreBE64(sequence.data(), w.Sequence);
    size_t bodyLength = 0;
    switch (w.Kind) {
        case TKind::kStream:
        case TKind::kCbc: {
            // MAC-then-encrypt (RFC 5246 6.2.3.1): MAC over sequence, header and data.
            std::array<uint8_t, HeaderSize> header{};
            info.WriteHeader(header, n);
            w.MAC->Initialize();
            w.MAC->TransformBlock(sequence);
            w.MAC->TransformBlock(MacHeader(header));
            w.MAC->TransformBlock(std::span<const uint8_t>(data, n));
            w.MAC->Final(std::span<uint8_t>(data + n, w.MacSize));
            bodyLength = n + w.MacSize;
            if (w.Kind == TKind::kCbc) {
                const size_t pad = (w.BlockSize - (bodyLength + 1) % w.BlockSize) % w.BlockSize;
                std::memset(data + bodyLength, static_cast<int>(pad), pad + 1);
                bodyLength += pad + 1;
            }
            w.Cipher->EncodeInPlace(std::span<uint8_t>(data, bodyLength));
            break;
        }
        case TKind::kAead: {
            size_t aadLength;
            if (FProtocol == spTls13) {
                // RFC 8446 5.2: the real type goes inside; the header says application_data.
                data[n] = TScLayersHelper::ContentTypeToByte(type);
                bodyLength = n + 1;
                info.ContentType = ctApplicationData;
                info.WriteHeader(w.AAD, bodyLength + TagSize);
                aadLength = HeaderSize;
            } else {
                bodyLength = n;
                std::memcpy(w.AAD.data(), sequence.data(), 8);
                info.WriteHeader(std::span<uint8_t>(w.AAD).subspan(8), n);
                aadLength = 13;
            }
            w.Cipher->SetIV(w.Nonce);
            w.Cipher->SetAdditionalData(std::span<const uint8_t>(w.AAD).first(aadLength));
            w.Cipher->EncodeInPlace(std::span<uint8_t>(data, bodyLength));
            const auto tag = w.Cipher->GetTag();
            std::memcpy(data + bodyLength, tag.data(), TagSize);
            bodyLength += TagSize;
            break;
        }
        case TKind::kNone:
            break;
    }
    ++w.Sequence;
    const size_t recordLength = explicitBytes + bodyLength;
    info.WriteHeader(out, recordLength);
    return HeaderSize + recordLength;
}

void TRecordLayer::SendMessage(std::span<const uint8_t> data, TScContentType type) {
    std::scoped_lock lock(FSendLock);
    TScPipeWriter& writer = FPipe.Writer();
    if (type == ctApplicationData && FEmptyFragment && FWrite.Kind == TKind::kCbc && FProtocol <= spTls1 &&
        !data.empty()) {
        const auto window = writer.GetMemory(static_cast<int32_t>(HeaderSize + Headroom));
        writer.Advance(static_cast<int32_t>(
            ProtectRecord(type, {}, std::span<uint8_t>(window.Data(), static_cast<size_t>(window.Count)))));
    }
    size_t pos = 0;
    do {
        const size_t n = std::min(FSendLimit, data.size() - pos);
        const auto window = writer.GetMemory(static_cast<int32_t>(n + HeaderSize + Headroom));
        const size_t written = ProtectRecord(type, data.subspan(pos, n),
                                             std::span<uint8_t>(window.Data(), static_cast<size_t>(window.Count)));
        writer.Advance(static_cast<int32_t>(written));
        pos += n;
    } while (pos < data.size());
    const TScFlushResult flushed = writer.Flush(-1, nullptr);
    if (type != ctApplicationData) {
        FControlMessages.fetch_add(1, std::memory_order_relaxed);
    }
    if (flushed.IsCanceled || flushed.IsCompleted) {
        // The queue is gone: no alert can follow through it.
        throw EScAlertError(adUnexpectedMessage, seErrorHandshakeProcedure);
    }
    if (FTrigger != nullptr && FWrite.Sequence > FRenegotiationThreshold) {
        FTrigger->SequenceLimitReached();
    }
}

void TRecordLayer::SendAlertRecord(TScAlertDescription description) {
    const std::array<uint8_t, 2> alert{static_cast<uint8_t>(LevelOf(description)), static_cast<uint8_t>(description)};
    SendMessage(alert, ctAlert);
}

void TRecordLayer::SendAlert(TScAlertDescription description, TScErrorCode code) {
    SendAlert(description, code, std::string(ErrorMessage(code)));
}

void TRecordLayer::SendAlert(TScAlertDescription description, TScErrorCode code, const std::string& message) {
    try {
        SendAlertRecord(description);
    } catch (const Exception&) {
        // The alert is a courtesy; the failure we raise is the one that matters.
    }
    throw EScAlertError(description, code, message);
}

void TRecordLayer::SendCloseNotify() {
    std::scoped_lock lock(FSendLock);
    {
        std::scoped_lock state(FStateLock);
        if (FCloseNotifySent) {
            return;
        }
        FCloseNotifySent = true;
    }
    SendAlertRecord(adCloseNotify);
}

bool TRecordLayer::CloseNotifySent() const {
    std::scoped_lock state(FStateLock);
    return FCloseNotifySent;
}

bool TRecordLayer::CloseNotifyReceived() const {
    std::scoped_lock state(FStateLock);
    return FCloseNotifyReceived;
}

void TRecordLayer::SetHandshaking(bool value) {
    {
        std::scoped_lock state(FStateLock);
        FHandshaking = value;
        FHandshakeEnded = FHandshakeEnded || !value;
        FPauseUntil = {};
    }
    if (!value) {
        FHandshakeEvent.notify_all();
    }
}

void TRecordLayer::PauseWriters(int32_t pauseMs) {
    std::scoped_lock state(FStateLock);
    FPauseUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
}

bool TRecordLayer::WritersWait() const {
    std::scoped_lock state(FStateLock);
    return FHandshaking || std::chrono::steady_clock::now() < FPauseUntil;
}

bool TRecordLayer::ApplicationDataAllowed() const {
    // Data may come between the records of a renegotiation (RFC 5246 7.4.1.1: the peer may
    // have sent it before our hello arrived), never before the first handshake has ended.
    std::scoped_lock state(FStateLock);
    return !FHandshaking || FHandshakeEnded;
}

bool TRecordLayer::IsHandshaking() const {
    std::scoped_lock state(FStateLock);
    return FHandshaking;
}

bool TRecordLayer::WaitHandshake(int32_t timeoutMs) {
    using TClock = std::chrono::steady_clock;
    std::unique_lock state(FStateLock);
    const auto limit =
        timeoutMs < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!FReleased) {
        const auto now = TClock::now();
        if (FHandshaking) {
            if (now >= limit) {
                break;
            }
            if (limit == TClock::time_point::max()) {
                FHandshakeEvent.wait(state);
            } else {
                FHandshakeEvent.wait_until(state, limit);
            }
        } else if (now < FPauseUntil) {
            // A pause is short and ends by itself (nobody signals it), whatever the limit.
            FHandshakeEvent.wait_until(state, FPauseUntil);
        } else {
            break;
        }
    }
    return !FHandshaking;
}

void TRecordLayer::ReleaseWaiters() {
    {
        std::scoped_lock state(FStateLock);
        FReleased = true;
    }
    FHandshakeEvent.notify_all();
}

size_t TRecordLayer::HeaderLimit() const noexcept {
    if (FRead.Kind == TKind::kNone && !FSkipEarlyData) {
        return FReceiveLimit;
    }
    return FReceiveLimit + (FProtocol == spTls13 ? Expansion13 : Expansion12);
}

void TRecordLayer::UnprotectCbc(TRecordMessage& input, size_t start, size_t length) {
    TDirection& r = FRead;
    const size_t b = r.BlockSize;
    if (length % b != 0) {
        SendAlert(adBadRecordMac, seInvalidMessageLength);
    }
    if (FProtocol >= spTls11) {
        if (length < b) {
            SendAlert(adBadRecordMac, seInvalidMessageLength);
        }
        r.Cipher->SetIV(std::span<const uint8_t>(input.Buffer.data() + start, b));
        start += b;
        length -= b;
    }
    // The MAC and the length byte must fit in whole blocks; the length is public, so a
    // short record is refused before anything is decrypted (no negative data length).
    const size_t minimum = (r.MacSize + 1 + b - 1) / b * b;
    if (length < minimum) {
        SendAlert(adBadRecordMac, seInvalidMessageLength);
    }
    const std::span<uint8_t> plain(input.Buffer.data() + start, length);
    r.Cipher->DecodeInPlace(plain);
    if (FProtocol == spSsl3) {
        UnprotectSsl3Cbc(input, start, plain);
        return;
    }
    std::array<uint8_t, 11> prefix{};
    StoreBE64(prefix.data(), r.Sequence);
    prefix[8] = input.Buffer[input.Offset];
    prefix[9] = input.VersionMajor;
    prefix[10] = input.VersionMinor;
    size_t dataLength = 0;
    uint8_t good = tlscbc::CheckRecord(static_cast<THMAC&>(*r.MAC), prefix, plain, r.MacSize, dataLength);
    HALVIK_DECLASSIFY(&good, sizeof good);
    if (good != 0xFF) {
        SendAlert(adBadRecordMac, seCorruptMessage);
    }
    HALVIK_DECLASSIFY(&dataLength, sizeof dataLength);  // a good record's length is public
    input.DataStart = start;
    input.DataLength = dataLength;
}

std::span<const uint8_t> TRecordLayer::MacHeader(std::span<uint8_t, HeaderSize> header) const {
    if (FProtocol != spSsl3) {
        return header;
    }
    // RFC 6101 5.2.3.1: SSL 3.0's MAC takes the type and the length, not the version.
    header[1] = header[3];
    header[2] = header[4];
    return header.first(3);
}

void TRecordLayer::UnprotectSsl3Cbc(TRecordMessage& input, size_t start, std::span<uint8_t> plain) {
    // RFC 6101 5.2.3.2: the padding is shorter than a block and its bytes are arbitrary, so
    // only its length byte is checked. The MAC then covers what the padding leaves: SSL 3.0
    // has no padding check that could be constant-time (POODLE), which is why it is in no
    // default set.
    TDirection& r = FRead;
    const size_t padding = plain.back();
    if (padding >= r.BlockSize || padding + 1 + r.MacSize > plain.size()) {
        SendAlert(adBadRecordMac, seCorruptMessage);
    }
    const size_t dataLength = plain.size() - padding - 1 - r.MacSize;
    CheckRecordMac(input, plain, dataLength);
    input.DataStart = start;
    input.DataLength = dataLength;
}

void TRecordLayer::CheckRecordMac(const TRecordMessage& input, std::span<const uint8_t> plain, size_t dataLength) {
    TDirection& r = FRead;
    std::array<uint8_t, 8> sequence{};
    StoreBE64(sequence.data(), r.Sequence);
    std::array<uint8_t, HeaderSize> header{input.Buffer[input.Offset], input.VersionMajor, input.VersionMinor};
    StoreBE16(header.data() + 3, static_cast<uint16_t>(dataLength));
    r.MAC->Initialize();
    r.MAC->TransformBlock(sequence);
    r.MAC->TransformBlock(MacHeader(header));
    r.MAC->TransformBlock(plain.first(dataLength));
    r.MAC->Final(std::span<uint8_t>(r.MacBuffer).first(r.MacSize));
    if (!ConstantTimeEquals(std::span<const uint8_t>(r.MacBuffer).first(r.MacSize),
                            plain.subspan(dataLength, r.MacSize))) {
        SendAlert(adBadRecordMac, seCorruptMessage);
    }
}

bool TRecordLayer::UnprotectAead(TRecordMessage& input, size_t start, size_t length) {
    TDirection& r = FRead;
    uint8_t* const header = input.Buffer.data() + input.Offset;
    size_t aadLength;
    if (FProtocol == spTls13) {
        if (length < TagSize) {
            if (FSkipEarlyData) {
                return false;
            }
            SendAlert(adBadRecordMac, seInvalidMessageLength);
        }
        SequenceNonce(r);
        std::memcpy(r.AAD.data(), header, HeaderSize);
        aadLength = HeaderSize;
    } else {
        if (r.ExplicitNonce) {
            if (length < 8 + TagSize) {
                SendAlert(adBadRecordMac, seInvalidMessageLength);
            }
            std::copy_n(r.IV.begin(), 4, r.Nonce.begin());
            std::memcpy(r.Nonce.data() + 4, input.Buffer.data() + start, 8);
            start += 8;
            length -= 8;
        } else {
            if (length < TagSize) {
                SendAlert(adBadRecordMac, seInvalidMessageLength);
            }
            SequenceNonce(r);
        }
        StoreBE64(r.AAD.data(), r.Sequence);
        r.AAD[8] = header[0];
        r.AAD[9] = header[1];
        r.AAD[10] = header[2];
        StoreBE16(r.AAD.data() + 11, static_cast<uint16_t>(length - TagSize));
        aadLength = 13;
    }
    const size_t dataLength = length - TagSize;
    const std::span<uint8_t> body(input.Buffer.data() + start, dataLength);
    r.Cipher->SetIV(r.Nonce);
    r.Cipher->SetAdditionalData(std::span<const uint8_t>(r.AAD).first(aadLength));
    r.Cipher->SetTag(std::span<const uint8_t>(input.Buffer.data() + start + dataLength, TagSize));
    try {
        r.Cipher->DecodeInPlace(body);
    } catch (const Exception&) {
        // A forged record yields nothing: the cipher hands out no plaintext on a bad tag.
        // While 0-RTT records are skipped, it is one of them (under keys we never made).
        if (FSkipEarlyData && FProtocol == spTls13) {
            return false;
        }
        SendAlert(adBadRecordMac, seCorruptMessage);
    }
    input.DataStart = start;
    input.DataLength = dataLength;
    if (FProtocol == spTls13) {
        // RFC 8446 5.4: the type is the last non-zero byte; all zeros is an error.
        size_t end = dataLength;
        while (end > 0 && body[end - 1] == 0) {
            --end;
        }
        // The record is authentic: what it holds is the peer's protocol fault, not a forgery.
        if (end == 0) {
            SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        input.ContentType = TScLayersHelper::ContentTypeFromByte(body[end - 1]);
        if (input.ContentType == ctChangeCipherSpec) {
            SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        input.DataLength = end - 1;
    }
    return true;
}

void TRecordLayer::CountSkippedEarlyData(size_t length) {
    // Every record costs what was read for it: one of a single byte (or none) as much as its
    // header says, so that small records cannot keep us skipping for ever.
    FSkippedEarlyData += HeaderSize + length;
    if (FSkippedEarlyData > MaxSkippedEarlyBytes) {
        SendAlert(adUnexpectedMessage, seUnexpectedPacket, "Protocol error: too much early data");
    }
}

bool TRecordLayer::Unprotect(TRecordMessage& input, size_t length) {
    TDirection& r = FRead;
    const size_t start = input.Offset + HeaderSize;
    bool clear = r.Kind == TKind::kNone;
    if (FSkipEarlyData && input.ContentType == ctApplicationData) {
        // 0-RTT after our HelloRetryRequest, or under keys the client made from its PSK.
        if (clear || (r.Kind == TKind::kAead && !UnprotectAead(input, start, length))) {
            CountSkippedEarlyData(length);
            return false;
        }
        FSkipEarlyData = false;
        ++r.Sequence;
        return true;
    }
    if (!clear && FProtocol == spTls13 && input.ContentType != ctApplicationData) {
        // RFC 8446 5: under protection every record says application_data outside. The
        // clear exceptions: the compatibility change_cipher_spec of the handshake (D.4), and,
        // as openssl takes it, an alert of a peer that could not read our hello and so has
        // no keys yet (nothing protected has come under these keys). Anything else is
        // refused as it is, before anything is decrypted.
        const bool handshaking = IsHandshaking();
        clear = (input.ContentType == ctChangeCipherSpec && handshaking) ||
                (input.ContentType == ctAlert && handshaking && r.Sequence == 0);
        if (!clear) {
            SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
    }
    if (clear) {
        input.DataStart = start;
        input.DataLength = length;
        // The compatibility change_cipher_spec may come among the 0-RTT records.
        FSkipEarlyData = FSkipEarlyData && input.ContentType == ctChangeCipherSpec;
        return true;
    }
    FSkipEarlyData = false;
    switch (r.Kind) {
        case TKind::kStream: {
            if (length < r.MacSize) {
                SendAlert(adBadRecordMac, seInvalidMessageLength);
            }
            const std::span<uint8_t> plain(input.Buffer.data() + start, length);
            r.Cipher->DecodeInPlace(plain);
            const size_t dataLength = length - r.MacSize;
            CheckRecordMac(input, plain, dataLength);
            input.DataStart = start;
            input.DataLength = dataLength;
            break;
        }
        case TKind::kCbc:
            UnprotectCbc(input, start, length);
            break;
        case TKind::kAead:
            UnprotectAead(input, start, length);
            break;
        case TKind::kNone:
            break;
    }
    ++r.Sequence;
    return true;
}

TScSSLStatus TRecordLayer::ProcessAlert(std::span<const uint8_t> data) {
    if (data.size() != 2) {
        SendAlert(adDecodeError, seInvalidMessage);
    }
    const uint8_t level = data[0];
    const uint8_t description = data[1];
    if (description == adCloseNotify) {
        bool answer;
        {
            std::scoped_lock state(FStateLock);
            FCloseNotifyReceived = true;
            answer = !FCloseNotifySent;
        }
        if (answer) {
            SendCloseNotify();
        }
        return ssShuttedDown;
    }
    // RFC 8446 6: in TLS 1.3 every alert but close_notify and user_canceled ends the
    // connection, whatever level it claims.
    const bool fatal = level != alWarning ||
                       (FProtocol == spTls13 && description != adUserCanceled);
    if (fatal) {
        // The number first, as callers match it; the alert's name after it for people.
        EScError error =
            EScError::CreateFmt(ErrorMessage(seFailureAlert), {static_cast<int64_t>(description)}, seFailureAlert);
        const std::string_view name = AlertDescriptionName(description);
        if (name.empty()) {
            throw error;
        }
        throw EScError(error.Message() + " (" + std::string(name) + ")", seFailureAlert);
    }
    if (++FWarningsInARow > MaxWarningsInARow) {
        SendAlert(adUnexpectedMessage, seErrorHandshakeProcedure);
    }
    // The peer declines the renegotiation we started (RFC 5246 7.2.2): it never answers our
    // hello, so the handshake would wait out its time-out. It ends here, clearly. A server's
    // request (HelloRequest) is outstanding without a handshake running: its writers go on
    // until the client's hello comes.
    if (description == adNoRenegotiation) {
        bool renegotiating = FTrigger != nullptr && FTrigger->RenegotiationOutstanding();
        {
            std::scoped_lock state(FStateLock);
            renegotiating = renegotiating || (FHandshaking && FHandshakeEnded);
        }
        if (renegotiating) {
            SendAlert(adHandshakeFailure, seRenegotiationDenied);
        }
    }
    return ssOK;
}

TScSSLStatus TRecordLayer::ProcessRecords(TRecordMessage& input, TReceiveBuffer& receive, size_t& needed) {
    TScSSLStatus status = ssMessageIncomplete;
    needed = 0;
    for (;;) {
        const size_t available = input.Count - input.Offset;
        if (available == 0) {
            break;
        }
        if (available < HeaderSize) {
            needed = HeaderSize - available;
            break;
        }
        const uint8_t* header = input.Buffer.data() + input.Offset;
        const size_t length = LoadBE16(header + 3);
        // Refused when the header arrives, before anything of the record is buffered.
        if (length > HeaderLimit()) {
            SendAlert(adRecordOverflow, seInvalidMessageLength);
        }
        if (available < HeaderSize + length) {
            needed = HeaderSize + length - available;
            break;
        }
        input.ContentType = TScLayersHelper::ContentTypeFromByte(header[0]);
        input.VersionMajor = header[1];
        input.VersionMinor = header[2];
        input.RecordLength = length;
        if (!Unprotect(input, length)) {
            input.Offset += HeaderSize + length;  // a skipped 0-RTT record
            continue;
        }
        if (input.DataLength > FReceiveLimit) {
            SendAlert(adRecordOverflow, seInvalidMessageLength);
        }
        const std::span<const uint8_t> data(input.Buffer.data() + input.DataStart, input.DataLength);
        if (input.ContentType != ctAlert) {
            FWarningsInARow = 0;
        }
        // RFC 5246 6.2.1 and RFC 8446 5.1: no empty handshake, alert or change_cipher_spec
        // record (the last is the handshake's to refuse). RFC 8446 5.4 allows empty
        // application data; a long run of them is a peer that keeps us busy without progress.
        if (data.empty() && (input.ContentType == ctHandshake || input.ContentType == ctAlert)) {
            SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        // TLS 1.3's compatibility change_cipher_spec is dropped: it moves nothing on either.
        if (data.empty() || (FProtocol == spTls13 && input.ContentType == ctChangeCipherSpec)) {
            if (++FEmptyInARow > MaxEmptyRecordsInARow) {
                SendAlert(adUnexpectedMessage, seUnexpectedPacket, "Protocol error: too many empty records in a row");
            }
        } else {
            FEmptyInARow = 0;
        }
        // RFC 8446 5.1: a handshake message split over records has nothing between its
        // parts (an alert still tells what the peer has to say). RFC 8446 5: the handshake's
        // compatibility change_cipher_spec may come anywhere, also there; the handshake layer
        // drops it or refuses it. (Outside a handshake a clear one was refused above.)
        if (FProtocol == spTls13 && input.ContentType != ctHandshake && input.ContentType != ctAlert &&
            !(input.ContentType == ctChangeCipherSpec && IsHandshaking()) && FHandshake != nullptr &&
            FHandshake->MessagePending()) {
            SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
        }
        switch (input.ContentType) {
            case ctApplicationData:
                if (!ApplicationDataAllowed()) {
                    SendAlert(adUnexpectedMessage, seErrorHandshakeProcedure);
                }
                receive.Write(data);
                status = ssOK;
                break;
            case ctChangeCipherSpec:
                if (FHandshake == nullptr) {
                    SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
                }
                status = FHandshake->ProcessChangeCipherSpec(data);
                break;
            case ctHandshake:
                if (FHandshake == nullptr) {
                    SendAlert(adUnexpectedMessage, seUnexpectedPacketType);
                }
                status = FHandshake->ProcessHandshakeRecord(data);
                break;
            case ctAlert:
                status = ProcessAlert(data);
                break;
            default:
                SendAlert(adUnexpectedMessage, seUnknownMessageType);
        }
        input.Offset += HeaderSize + length;
        if (status == ssShuttedDown) {
            break;
        }
    }
    input.Compact();
    if (FTrigger != nullptr && status != ssShuttedDown) {
        if (FTrigger->RenegotiationOutstanding()) {
            // The peer was asked to renew its keys and goes on under the old ones.
            if (FRead.Sequence > FRenegotiationThreshold + RenegotiationGrace) {
                SendAlert(adUnexpectedMessage, seErrorHandshakeProcedure);
            }
        } else if (FRead.Sequence > FRenegotiationThreshold) {
            FTrigger->SequenceLimitReached();
        }
    }
    return status;
}

}  // namespace halvik
