/*
 * Runs the client side of a TDS 5.0 login and keeps the session state that the server's replies
 * change. Connect sends the fixed login record with the client's capability maps, then reads the
 * answer. While a response is read, the Read methods decode tokens into fields such as the
 * acknowledgement status, last message id, server capabilities and charset. If the acknowledgement
 * asks to negotiate, SendEncryptedPassword uses the message id and parameters left by that answer,
 * so it has to run before the next response is read. A second answer then decides whether the
 * login succeeded.
 */
#include "tds/Tds5Protocol.h"
#include "tds/Tds5ServerKey.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "crypto/SecureMemory.h"
#include "net/CRVio.h"
#include "tds/Tds5CommandContext.h"
#include "tds/Tds5ParamWriter.h"
#include "tds/TdsAseEncryption.h"

namespace halvik {

namespace {

const char* const SFieldTooLong = "%s %s length exceeds maxlength %d";
const char* const SPasswordTooLong = "Password length exceeds maxlength %d";
const char* const SCharsetNotSupported = "Character set %s is not supported";
// Used when no acknowledgement was read and the status is still -1; SLoginFailed reports a status
// the server did send.
const char* const SLoginNotAcknowledged = "Login failed: the server did not acknowledge the login";
const char* const SLoginFailed = "Login failed (login acknowledgement status %d)";
const char* const SMessageId =
    "Message ID should be either MSG_SEC_ENCRYPT (1), MSG_SEC_ENCRYPT2 (14), or MSG_SEC_ENCRYPT3 (30)";
const char* const SNoEncryptor =
    "The server requires an encrypted password, and RSA encryption is not available to this connection";
const char* const SNoKey = "Broken packet, the server sent no key for the password exchange";
const char* const SNoNonce = "Broken packet, the server sent no nonce for the password exchange";
const char* const SNotBytes = "Broken packet, a parameter of the password exchange is not a byte array";
const char* const SKeyTooLarge =
    "The server's key gives a %d-byte encrypted password, which message kind 14 cannot carry; kind 30 serves such keys";

constexpr uint8_t LoginFlagsEncrypt = 0xA1;  // security login flags: the encrypted-password exchange

// Capability numbers are inclusive ranges, so {5, 5} sets just one bit.
TCapabilities BuildRequestCaps() {
    TCapabilities map{};
    constexpr std::pair<int, int> ranges[] = {{2, 3},   {5, 5},   {7, 33},  {40, 41}, {43, 43}, {46, 47},
                                              {49, 52}, {56, 65}, {67, 75}, {77, 78}, {80, 81}, {84, 84},
                                              {86, 87}};
    for (const auto& [from, to] : ranges) {
        for (int n = from; n <= to; ++n) {
            TTDS5Protocol::SetCapability(map, n, true);
        }
    }
    // Plain assignment loses nothing here: byte 2 holds capabilities 89 to 96, and the ranges
    // above stop at 87. Number 94 is bit 5 (0x20) and 95 is bit 6 (0x40), which gives 0x60.
    map[2] = 0x60;  // capabilities 94 and 95, stored over the byte as a whole
    return map;
}

TCapabilities BuildResponseCaps() {
    TCapabilities map{};
    for (int n : {31, 34, 41, 63}) {
        TTDS5Protocol::SetCapability(map, n, true);
    }
    return map;
}

// Both maps are built once at start-up and sent unchanged in every login record.
const TCapabilities kRequestCaps = BuildRequestCaps();
const TCapabilities kResponseCaps = BuildResponseCaps();

// The local host name cut to `limit` bytes on a character boundary.
std::string LocalHostName(size_t limit) {
    char buffer[256] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte still ends a name
    // that was cut. On failure the host name is empty and the login goes on without it.
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return std::string();
    }
    std::string name(buffer);
    if (name.size() > limit) {
        size_t cut = limit;
        // name[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
        // (10xxxxxx) the cut would split a character, so it moves back. With limit 30 and a
        // two-byte character at 29 and 30, cut becomes 29 and the whole character goes.
        while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

// Fills one name field: the text at the start of a fixed area, then its length in the byte right
// after that area. The area's tail keeps the zeros of the fresh record. The text must already fit
// NameFieldSize, as a longer one would overwrite the length byte and the next field.
void PutName(TBytes& record, size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
    record[offset + TTDS5Protocol::NameFieldSize] = static_cast<uint8_t>(text.size());
}

// Returns a copy, so the result does not depend on the received parameter list staying alive.
TBytes ParamBytes(const TTDSReceivedParam& param) {
    const auto* bytes = param.Value.Get<std::vector<uint8_t>>();
    if (bytes == nullptr) {
        throw Exception(SNotBytes);
    }
    return *bytes;
}

}  // namespace

TTDS5Protocol::TTDS5Protocol() : FServerEncoding(&Encoding::UTF8()) {
    SetProtocolVersionValue(0x05000000);
    FContext = std::make_unique<TTDS5CommandContext>(this);
    FContext->SetOwnParamMode(true);
    // May be empty; it is checked only when message kind 14 or 30 needs it, so kind 1 works
    // without it.
    FEncryptor = DefaultPasswordEncryptor();
}

TTDS5Protocol::~TTDS5Protocol() {
    // The context's stream may be borrowed by the background reader: stop it first.
    FContext.reset();
}

// The map is stored with its highest numbers first: capability 1 is bit 0 of byte 13, and 112 is
// bit 7 of byte 0. Number 31, for example, gives 30 / 8 = 3 and 30 % 8 = 6, so bit 6 of byte 10.
// Numbers above 112 do not fit the 14 bytes and are ignored.
void TTDS5Protocol::SetCapability(TCapabilities& map, int number, bool value) {
    HALVIK_ASSERT(number >= 1, "capability number below 1");
    if (number > 112) {
        return;
    }
    const size_t byte = 13 - static_cast<size_t>(number - 1) / 8;
    const uint8_t bit = static_cast<uint8_t>(1u << ((number - 1) % 8));
    map[byte] = value ? static_cast<uint8_t>(map[byte] | bit) : static_cast<uint8_t>(map[byte] & ~bit);
}

// Uses the same bit layout as SetCapability; a number beyond the map counts as not set.
bool TTDS5Protocol::TestCapability(const TCapabilities& map, int number) {
    HALVIK_ASSERT(number >= 1, "capability number below 1");
    if (number > 112) {
        return false;
    }
    return (map[13 - static_cast<size_t>(number - 1) / 8] & (1u << ((number - 1) % 8))) != 0;
}

const TCapabilities& TTDS5Protocol::ClientRequestCapabilities() {
    return kRequestCaps;
}

const TCapabilities& TTDS5Protocol::ClientResponseCapabilities() {
    return kResponseCaps;
}

// Bit 28 set in either response map rules attention out.
bool TTDS5Protocol::CanSendAttention() {
    return !TestCapability(FServerResponseCaps, 28) && !TestCapability(kResponseCaps, 28);
}

// The ASE name table is asked first and the general charset names only if it has no match; code
// page 0 means not found in both.
const Encoding& TTDS5Protocol::EncodingForCharset(std::string_view name) {
    uint32_t codePage = AseCharsetCodePage(name);
    if (codePage == 0) {
        codePage = CodePageFromCharsetName(name);
    }
    if (codePage == 0) {
        // Guessing would corrupt every non-ASCII value read or written.
        throw Exception(VioFormat(SCharsetNotSupported, std::string(name).c_str()));
    }
    return Encoding::GetEncoding(codePage);
}

// Builds the fixed-size login record followed by the capability token. Fields are placed by
// absolute offset, so a changed offset or size shifts what the server reads. The password is
// length-checked but not copied in: its area stays zero, and the security flags ask for the
// encrypted exchange instead.
TBytes TTDS5Protocol::BuildLoginPayload(const TTDSConnectionSettings& settings) {
    // The field checks count encoded bytes: that is what must fit the 30-byte areas.
    const std::string host = settings.CltIntName.empty() ? LocalHostName(NameFieldSize) : settings.CltIntName;
    const std::string app = settings.AppName.empty() ? std::string("DBISQL") : settings.AppName;
    const std::pair<const char*, const std::string*> checks[] = {
        {"UserName", &settings.UserName}, {"Password", &settings.Password}, {"AppName", &settings.AppName},
        {"ServerName", &settings.ServerName}, {"CltIntName", &settings.CltIntName}, {"Language", &settings.Language},
    };
    for (const auto& [field, value] : checks) {
        if (value->size() > NameFieldSize) {
            if (value == &settings.Password) {
                // Never the value itself: it would reach diagnostics, traces and logs.
                throw Exception(VioFormat(SPasswordTooLong, static_cast<int>(NameFieldSize)));
            }
            throw Exception(VioFormat(SFieldTooLong, field, value->c_str(), static_cast<int>(NameFieldSize)));
        }
    }
    // Has to come before MaxPacketSize is read, because the login record announces that size as
    // decimal text with its length at offset 563.
    SetMaxPacketSize(512);
    const std::string packetSize = std::to_string(MaxPacketSize());

    TBytes record(LoginRecordSize, 0);
    PutName(record, 0, host);
    PutName(record, 31, settings.UserName);
    PutName(record, 93, "5064");
    const uint8_t formats[] = {3, 1, 6, 10, 9, 1, 0, 0, 0};
    // Nine bytes at 124 to 132, directly after the length byte of the "5064" field (93 + 30 =
    // 123).
    std::copy(std::begin(formats), std::end(formats), record.begin() + 124);
    PutName(record, 140, app);
    const uint8_t tdsVersion[] = {5, 0, 0, 0};
    std::copy(std::begin(tdsVersion), std::end(tdsVersion), record.begin() + 458);
    const std::string_view program = "HalvikTds";
    std::copy(program.begin(), program.end(), record.begin() + 462);
    record[472] = static_cast<uint8_t>(program.size());
    record[473] = 1;
    record[478] = 13;
    record[479] = 17;
    PutName(record, 480, "us_english");
    record[511] = 1;
    record[514] = LoginFlagsEncrypt;
    record[556] = 1;
    std::copy(packetSize.begin(), packetSize.end(), record.begin() + 557);
    record[563] = static_cast<uint8_t>(packetSize.size());

    record.push_back(0xE2);
    // The token length as a little-endian word: 32 bytes, which is two maps of type byte, size
    // byte and 14 map bytes each. It must change if the size of TCapabilities does.
    record.push_back(32);
    record.push_back(0);
    record.push_back(1);
    record.push_back(14);
    record.insert(record.end(), kRequestCaps.begin(), kRequestCaps.end());
    record.push_back(2);
    record.push_back(14);
    record.insert(record.end(), kResponseCaps.begin(), kResponseCaps.end());
    return record;
}

void TTDS5Protocol::SendLogin(const TTDSConnectionSettings& settings) {
    // Puts the encoding back to UTF-8, since a charset change from an earlier login could still be
    // in force.
    FServerEncoding.store(&EncodingForCharset("utf8"), std::memory_order_release);
    const TBytes payload = BuildLoginPayload(settings);
    TTDSWriteMemoryStream& w = FContext->WriteStream();
    w.Clear();
    // Leaves room for the packet header in front of the payload.
    w.Skip(tdspacket::HeaderSize);
    w.Write(payload);
    FContext->FlushPacket(tdspacket::Login, 0);
}

void TTDS5Protocol::Connect(const TTDSConnectionSettings& settings, TTDSErrorEvent onError,
                            TTDSMessagesEvent onMessages, TTDSInfoEvent onInfo) {
    // Redirect details of an earlier connect must not survive into this one.
    FRedirected = false;
    FRedirectHost.clear();
    FRedirectPort = 0;
    TTDSProtocol::Connect(settings, std::move(onError), std::move(onMessages), std::move(onInfo));
    FEncryptionRequested = false;
    SendLogin(settings);
    ReadLoginResponse();
    // One negotiation round at most: a second Negotiate status falls through to the check below
    // and fails.
    if (FLoginAckStatus == tdsloginack::Negotiate) {
        SendEncryptedPassword();
        ReadLoginResponse();
    }
    // Only an answer whose acknowledgement says "succeeded" ends the login: a failure, a
    // second negotiation or no acknowledgement at all fails the connect.
    if (FLoginAckStatus < 0) {
        throw Exception(SLoginNotAcknowledged);
    }
    if (FLoginAckStatus != tdsloginack::Succeeded) {
        throw Exception(VioFormat(SLoginFailed, FLoginAckStatus));
    }
}

void TTDS5Protocol::ReadLoginResponse() {
    // The status byte is 0 to 255, so -1 can only mean that no acknowledgement was read. Without
    // this reset, the status of the previous answer could pass for the new one.
    FLoginAckStatus = -1;
    FContext->InitCommand();
    FContext->ReadResponse();
}

void TTDS5Protocol::ReadCapability(TTDSReadMemoryStream& s, int64_t) {
    const uint8_t type = s.ReadByte();
    TCapabilities* map = type == 1 ? &FServerRequestCaps : (type == 2 ? &FServerResponseCaps : nullptr);
    if (map == nullptr) {
        return;
    }
    const uint8_t length = s.ReadByte();
    // The full announced length is read even if it exceeds the map, which keeps the stream
    // position right for what follows; only as many bytes as fit are stored.
    TBytes bytes(length);
    s.Read(bytes);
    map->fill(0);
    std::copy_n(bytes.begin(), std::min<size_t>(length, map->size()), map->begin());
    FServerRequestCapsRead = FServerRequestCapsRead || map == &FServerRequestCaps;
}

void TTDS5Protocol::ReadLoginAck(TTDSReadMemoryStream& s, int64_t) {
    const uint8_t status = s.ReadByte();
    FLoginAckStatus = status;
    FEncryptionRequested = status == tdsloginack::Negotiate;
    uint8_t version[4];
    s.Read(version);
    // Big-endian, so the bytes 5, 0, 0, 0 give 0x05000000, the value the constructor starts with.
    SetProtocolVersionValue(LoadBE32(version));
    const TBytes name = s.ReadBVarBytes();
    uint8_t program[4];
    s.Read(program);
    FServerMajor = program[0];
    FServerMinor = program[1];
    if (FOnLoginAck) {
        // The last two bytes form one number, high byte first: 15, 7, 1, 44 is shown as
        // "15.7.300".
        const std::string text = VioFormat("%d.%d.%d", program[0], program[1], program[2] * 256 + program[3]);
        FOnLoginAck(std::string(name.begin(), name.end()), text, program[0], program[1]);
    }
}

// SendEncryptedPassword later picks the kind of exchange by this id.
void TTDS5Protocol::ReadMsg(TTDSReadMemoryStream& s) {
    FLastMessageStatus = s.ReadByte();
    FLastMessageId = s.ReadWord();
}

// One token can hold several changes, each a type byte, a new value and an old value, so the loop
// runs until the token's length is used up. Type 2 is consumed but has no effect.
void TTDS5Protocol::ReadEnvChange(TTDSReadMemoryStream& s, int64_t length) {
    const int64_t end = s.Position() + length;
    while (s.Position() < end) {
        const uint8_t type = s.ReadByte();
        if (type < 1 || type > 4) {
            return;  // a change of unknown form: the rest of the token is skipped
        }
        const TBytes value = s.ReadBVarBytes();
        s.Skip(s.ReadByte());  // the old value
        const std::string text(value.begin(), value.end());
        switch (type) {
            case 1: {
                std::scoped_lock lock(FSessionLock);
                FDatabase = text;
                break;
            }
            case 3: {
                // Looked up before the lock and before any field is written: an unsupported
                // charset throws and leaves the old encoding and name in place, still matching
                // each other.
                const Encoding& encoding = EncodingForCharset(text);
                std::scoped_lock lock(FSessionLock);
                FServerEncoding.store(&encoding, std::memory_order_release);
                FCharsetName = text;
                break;
            }
            case 4: {
                int64_t size = 0;
                const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
                // The whole text must be one positive number. Empty text, trailing characters,
                // zero, negative or overflowing values leave the packet size as it was.
                if (ec == std::errc() && ptr == text.data() + text.size() && size > 0) {
                    AcceptServerPacketSize(size);
                }
                break;
            }
            default:
                break;
        }
    }
}

// Answers the server's key with two messages that carry the same encrypted password. Kind 1 takes
// the key from parameter 0 and uses the ASE password routine; kinds 14 and 30 take it from
// parameter 1 and use the RSA encryptor, with kind 30 also needing a nonce from parameter 2.
void TTDS5Protocol::SendEncryptedPassword() {
    const uint16_t id = FLastMessageId;
    // The server's MSG token names the exchange; an answer without one, or with another kind,
    // is malformed.
    if (id != 1 && id != 14 && id != 30) {
        throw Exception(SMessageId);
    }
    const std::vector<TTDSReceivedParam>& params = FContext->OwnParams();
    const size_t keyIndex = id == 1 ? 0 : 1;
    if (params.size() <= keyIndex) {
        throw Exception(SNoKey);
    }
    const TBytes key = ParamBytes(params[keyIndex]);
    TBytes password = FContext->EncodeForServer(Settings().Password);
    TBytes encrypted;
    try {
        if (id == 1) {
            // 32 bytes of encrypted data plus a last byte for the length that EncryptPassword
            // returns.
            encrypted.assign(33, 0);
            const int32_t length =
                aseencryption::EncryptPassword(key, password, std::span<uint8_t, 32>(encrypted.data(), 32));
            encrypted[32] = static_cast<uint8_t>(length);
        } else {
            if (!FEncryptor) {
                throw Exception(SNoEncryptor);
            }
            if (id == 14) {
                encrypted = FEncryptor->Encrypt(key, password);
                // VarBinary has a one-byte length. RSA output is as long as the key's modulus, so
                // a 2048-bit key gives 256 bytes and is already one too many.
                if (encrypted.size() > 255) {
                    throw Exception(VioFormat(SKeyTooLarge, static_cast<int>(encrypted.size())));
                }
            } else {
                if (params.size() <= 2) {
                    throw Exception(SNoNonce);
                }
                TBytes data = ParamBytes(params[2]);
                // The nonce comes first, then the password, and both are encrypted as one block.
                // This buffer now holds the plain password too, so it is wiped on success as well
                // as on failure.
                data.insert(data.end(), password.begin(), password.end());
                try {
                    encrypted = FEncryptor->Encrypt(key, data);
                } catch (...) {
                    SecureWipe(data);
                    throw;
                }
                SecureWipe(data);
            }
        }
    } catch (...) {
        // Every error path above ends here, so the plain password is wiped before the exception
        // leaves.
        SecureWipe(password);
        throw;
    }
    SecureWipe(password);

    const bool wide = id == 30;
    const uint16_t firstReply = id == 1 ? 2 : (id == 14 ? 15 : 31);
    const uint16_t secondReply = id == 1 ? 3 : (id == 14 ? 22 : 32);
    TTDSParamRef binary;
    // Kind 30 uses the long binary type because its result may exceed the 255 bytes VarBinary can
    // carry.
    binary.DataType = wide ? tdstype::LongBinaryType : tdstype::VarBinaryType;
    TTDSParamRef nullChar;
    nullChar.DataType = tdstype::VarCharType;
    const TVariant value(encrypted);
    const TVariant null = TVariant::Null();
    TTDS5ParamWriter writer(AseTypeDetails(), [this](std::string_view t) { return FContext->EncodeForServer(t); },
                            HasServerCapability(38));

    TTDSWriteMemoryStream& w = FContext->WriteStream();
    w.Clear();
    w.Skip(tdspacket::HeaderSize);
    // Appends one reply: a MSG token, the parameter formats, then the values. Formats and values
    // must stay in the same order, because the server matches them by position.
    auto message = [&](uint16_t replyId, bool withNull) {
        w.WriteByte(tds5token::Msg);
        // Length of the message body: one status byte and the two-byte id.
        w.WriteByte(3);
        w.WriteByte(1);
        w.WriteWord(replyId);
        w.WriteByte(tds5token::ParamFmt);
        // The format length is not known yet, so a zero word holds its place until the entries are
        // written.
        const int64_t lengthAt = w.Size();
        w.WriteWord(0);
        w.WriteWord(withNull ? 2 : 1);
        if (withNull) {
            writer.WriteFormat(w, nullChar, 0x20, null);
        }
        writer.WriteFormat(w, binary, 0, value);
        uint8_t patch[2];
        // Counts what follows the length word, without the word itself. With entries of 10 bytes
        // in total, the parameter count adds 2 and the stored length is 12.
        StoreLE16(patch, static_cast<uint16_t>(w.Size() - lengthAt - 2));
        w.WriteAt(patch, lengthAt);
        w.WriteByte(tds5token::Params);
        if (withNull) {
            writer.WriteValue(w, nullChar, null);
        }
        writer.WriteValue(w, binary, value);
    };
    message(firstReply, false);
    // Both messages go out in a single request; the second puts a null VarChar ahead of the
    // encrypted value.
    message(secondReply, true);
    FContext->FlushPacket(tdspacket::Request, 0);
}

}  // namespace halvik
