/*
 * Carries out the exchange that comes before the real traffic on a proxied connection, as the
 * client of an HTTP CONNECT or SOCKS 4/5 proxy and as the server reading a SOCKS request. The
 * client handshakes check and encode what they will send, write it, and pass the stream to the
 * matching reader, which takes just the bytes the framing announces. On the server side the first
 * byte picks the version, the request becomes a TSocksRequest, and BuildSocksReply encodes the
 * answer for the caller to send. No state outlives a call except the position in the stream, and
 * refusals leave as SocketException.
 */
#include "net/CRProxyHandshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/Base64.h"
#include "net/CRVio.h"
#include "net/ScHttp.h"

namespace halvik {

namespace {

const char* const SHttpResponseTooLarge = "HTTP response is too large";
const char* const SUnknownHttpVersion = "Unknown HTTP version: ";
const char* const SHttpError = "HTTP error: ";
const char* const SSocksAccessDenied = "Socks access denided";
const char* const SSocksMethodNotOffered = "Socks proxy chose an authentication method that was not offered";
const char* const SUnknownSocksAddressType = "Unknown Socks address type";
const char* const SUnsupportedCommandType = "Unsupported Socks command type";
const char* const SUnsupportedAuthType = "Unsupported Socks auth type";
const char* const SUnknownSocksVersion = "Unknown Socks version";
const char* const SSocksValueTooLong = "Socks %s is longer than 255 bytes";
const char* const SSocks4aRefused = "Socks 4a requests (a host name instead of an address) are not supported";
const char* const SSocksUserIdTooLong = "Socks user id is longer than 255 bytes";
const char* const SSocksEmptyHost = "Socks host name is empty";
const char* const SSocksInvalidPort = "Socks port %d is out of range";
const char* const SUnknownProxyHost = "Unknown host '%s'.\r\nSocket Error Code: %d($%X)";

// The longest CONNECT answer head taken, its empty line included.
constexpr size_t MaxConnectHeadBytes = 1023;
// SOCKS 4 user ids the server reads before it refuses the request.
constexpr size_t MaxSocks4UserIdBytes = 255;

// Values of single protocol bytes. Method numbers and reply statuses overlap in range, so a
// constant is meaningful only in its own message: 2 is a method in a greeting, 7 a status in a
// reply.
constexpr uint8_t Socks4Granted = 90;
constexpr uint8_t Socks4Rejected = 91;
constexpr uint8_t Socks5NoAuth = 0;
constexpr uint8_t Socks5UserPass = 2;
constexpr uint8_t Socks5NoMethod = 0xFF;
constexpr uint8_t Socks5GeneralFailure = 1;
constexpr uint8_t Socks5CommandNotSupported = 7;
constexpr uint8_t Socks5AddressTypeNotSupported = 8;

// A failed read raises inside ReadExact, so the initial 0 is not returned as data.
// ReadSocks4Request depends on this, because there a 0 byte ends the user id.
uint8_t ReadByte(TProxyByteStream& stream) {
    uint8_t b = 0;
    stream.ReadExact(std::span(&b, 1));
    return b;
}

// Writes the port high byte first, as both SOCKS versions expect: 8080 is 0x1F90 and goes out as
// 0x1F, 0x90. The range test comes before the casts, which would otherwise silently keep the low
// 16 bits.
void AppendPort(std::vector<uint8_t>& out, int32_t port) {
    if (port < 0 || port > 0xFFFF) {
        throw SocketException(VioFormat(SSocksInvalidPort, port));
    }
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// A length-prefixed SOCKS field: refused before anything goes out when it does not fit a byte.
template <class TBytes>
void AppendCounted(TBytes& out, std::span<const uint8_t> value, const char* what) {
    // Must come before the cast below: a size of 256 would become a length byte of 0 and the value
    // would be read as the next field.
    if (value.size() > 255) {
        throw SocketException(VioFormat(SSocksValueTooLong, what));
    }
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// A view into the string's own memory, so the string has to outlive the span.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The host without the brackets of a bracketed IPv6 literal.
std::string Unbracketed(const std::string& host) {
    // The size test also keeps front and back away from an empty string. One pair of brackets is
    // taken off: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Accepts the literal with or without brackets. inet_pton returns 1 only for a valid address and
// writes it in network order, ready to be copied into a request.
bool ParseIPv6(const std::string& host, uint8_t (&bytes)[16]) {
    return inet_pton(AF_INET6, Unbracketed(host).c_str(), bytes) == 1;
}

// The code is passed twice because the message shows it in decimal and in hexadecimal: 11 appears
// as 11($B).
[[noreturn]] void RaiseUnknownHost(const std::string& host, int32_t code) {
    throw SocketException(VioFormat(SUnknownProxyHost, host.c_str(), code, code), code);
}

// packed has the layout of sin_addr.s_addr, already in network order in memory. A byte copy
// therefore gives the wire order on any host, while shifting the value would reverse it on a
// little-endian one.
void AppendIPv4(std::vector<uint8_t>& out, uint32_t packed) {
    uint8_t bytes[4];
    std::memcpy(bytes, &packed, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// A SOCKS 5 reply carrying `status` and an empty IPv4 address: the refusals of the server.
void SendSocks5Refusal(TProxyByteStream& stream, uint8_t status) {
    const uint8_t reply[10] = {5, status, 0, 1, 0, 0, 0, 0, 0, 0};
    stream.Write(reply);
}

// Sends the refusal before raising, so the client gets an answer and not just a closed connection.
// It does not return, which lets the callers go on without an else branch.
[[noreturn]] void RefuseSocks4(TProxyByteStream& stream, const char* message) {
    const uint8_t reply[8] = {0, Socks4Rejected, 0, 0, 0, 0, 0, 0};
    stream.Write(reply);
    throw SocketException(message);
}

// Writes all eight groups with leading zeros and no "::" shortening, so ::1 becomes seven groups
// of 0000 and then 0001. ParseIPv6 reads this form back, so the text can be handed to
// BuildSocksReply.
std::string HexGroups(const uint8_t* bytes) {
    std::string text;
    for (int group = 0; group < 8; ++group) {
        if (group > 0) {
            text += ':';
        }
        text += VioFormat("%04X", static_cast<unsigned>((bytes[2 * group] << 8) | bytes[2 * group + 1]));
    }
    return text;
}

// The inverse of AppendPort: 0x01, 0xBB gives 443. The result lies between 0 and 65535.
int32_t PortOf(const uint8_t* bytes) {
    return (bytes[0] << 8) | bytes[1];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Client side

std::string ReadHttpConnectHead(TProxyByteStream& stream) {
    // Reads never go past the empty line: in state s at most 4 - s bytes can still belong to
    // the head, so the target's first bytes stay in the stream.
    std::string head;
    // The number of characters of "\r\n\r\n" matched so far. After "OK\r\n" it is 2, so the next
    // read asks for two bytes.
    int state = 0;
    uint8_t chunk[4];
    while (state < 4) {
        const size_t want = static_cast<size_t>(4 - state);
        // Tested before the read, so a head that keeps growing without an empty line is given up
        // at the limit.
        if (head.size() + want > MaxConnectHeadBytes) {
            throw SocketException(SHttpResponseTooLarge);
        }
        stream.ReadExact(std::span(chunk, want));
        for (size_t i = 0; i < want && state < 4; ++i) {
            const uint8_t b = chunk[i];
            head.push_back(static_cast<char>(b));
            if (b == '\r') {
                // A '\r' that does not fit the sequence may still start a new one, so it counts as
                // the first character again. For "\r\r\n\r\n" the states are 1, 1, 2, 3, 4.
                state = (state == 0 || state == 2) ? state + 1 : 1;
            } else if (b == '\n' && (state == 1 || state == 3)) {
                ++state;
            } else {
                state = 0;
            }
        }
    }
    // The loop ends only in state 4, so the last four characters are the empty line and the
    // subtraction cannot go below zero.
    head.resize(head.size() - 4);
    return head;
}

// Once the nine-character version has matched, positions from 9 on are valid for compare and
// substr even if nothing follows. The test of head[12] makes "2000" an error, while "200" may be
// followed by a reason, a line break or nothing.
void CheckHttpConnectHead(const std::string& head) {
    const std::string version = head.substr(0, 9);
    if (version != "HTTP/1.1 " && version != "HTTP/1.0 ") {
        throw SocketException(SUnknownHttpVersion + version);
    }
    if (head.compare(9, 3, "200") != 0 || (head.size() > 12 && head[12] != ' ' && head[12] != '\r')) {
        throw SocketException(SHttpError + head.substr(9));
    }
}

// Puts the whole request into one buffer and sends it with one Write. Without a user name and
// agent, host db and port 443 give "CONNECT db:443 HTTP/1.0" and an empty line. A user name
// switches to HTTP/1.1 and adds the Host and Proxy-Authorization lines.
void HttpConnectHandshake(TProxyByteStream& stream, const TProxyTarget& target,
                          const TProxyCredentials& credentials, const std::string& userAgent) {
    // Refused before anything is sent: a line break would let the caller write further lines,
    // or a request of their own that the proxy sends on with our credentials.
    for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"host", target.Host},
                                     {"user name", credentials.Username},
                                     {"agent", userAgent}}) {
        if (!IsHeadText(text)) {
            throw SocketException(InvalidHeadTextMessage(what));
        }
    }
    // An IPv6 literal goes in brackets, or its colons would run into the port's.
    std::string host = target.Host;
    uint8_t v6[16];
    // A colon was found, so the host is not empty and front may be called. A host that already has
    // its opening bracket is left as it is.
    if (host.find(':') != std::string::npos && host.front() != '[' && ParseIPv6(host, v6)) {
        host = "[" + host + "]";
    }
    // The agent goes out untrimmed, but only when it holds more than blanks and controls.
    std::string agentPart;
    // The cast matters where char is signed: bytes from 128 up would be negative and would not
    // count as text.
    if (std::any_of(userAgent.begin(), userAgent.end(), [](char c) { return static_cast<uint8_t>(c) > 32; })) {
        agentPart = "\r\nUser-Agent: " + userAgent;
    }
    // The user name alone decides this; a password without one is not sent.
    const bool withCredentials = !credentials.Username.empty();
    // HTTP/1.1 asks for a Host header (strict proxies refuse the request without one).
    const std::string hostPart = withCredentials ? VioFormat("\r\nHost: %s:%d", host.c_str(), target.Port) : "";
    const std::string line = VioFormat("CONNECT %s:%d HTTP/1.%d%s%s\r\n", host.c_str(), target.Port,
                                       withCredentials ? 1 : 0, hostPart.c_str(), agentPart.c_str());
    // A TSecureBytes, like pair below, because Base64 is merely another spelling of the password.
    TSecureBytes request(line.begin(), line.end());
    if (withCredentials) {
        TSecureBytes pair(credentials.Username.begin(), credentials.Username.end());
        pair.push_back(':');
        pair.insert(pair.end(), credentials.Password.begin(), credentials.Password.end());
        static constexpr char Header[] = "Proxy-Authorization: Basic ";
        request.insert(request.end(), Header, Header + sizeof(Header) - 1);
        const size_t at = request.size();
        // Base64 turns each started group of 3 bytes into 4 characters: 9 bytes need 12, 10 bytes
        // need 16. The room has to exist before InternalEncode writes at the old end, which is why
        // that position is saved first.
        request.resize(at + 4 * ((pair.size() + 2) / 3));
        TBase64::InternalEncode(pair, 0, pair.size(), request, at);
        request.push_back('\r');
        request.push_back('\n');
    }
    request.push_back('\r');
    request.push_back('\n');
    stream.Write(request);
    CheckHttpConnectHead(ReadHttpConnectHead(stream));
}

// Six of the eight bytes are not looked at, but they have to be taken, or they would show up as
// the first bytes from the target.
void ReadSocks4Reply(TProxyByteStream& stream) {
    uint8_t reply[8];
    stream.ReadExact(reply);
    // The reply's version is 0; any other is not a SOCKS 4 reply.
    if (reply[0] != 0 || reply[1] != Socks4Granted) {
        throw SocketException(SSocksAccessDenied);
    }
}

void Socks4Handshake(TProxyByteStream& stream, const TProxyTarget& target, const std::string& username) {
    std::vector<uint8_t> request = {4, 1};
    AppendPort(request, target.Port);
    uint32_t packed = StrToIPv4Address(target.Host);
    if (packed == 0xFFFFFFFFu) {
        int32_t code = 0;
        const auto address = ResolveName(target.Host, TIPVersion::ivIPv4, code);
        // The family has to be checked before the cast below, which reads the storage as a
        // sockaddr_in.
        if (!address || address->Family != AF_INET) {
            RaiseUnknownHost(target.Host, code);
        }
        packed = reinterpret_cast<const sockaddr_in*>(&address->Address)->sin_addr.s_addr;
    }
    AppendIPv4(request, packed);
    request.insert(request.end(), username.begin(), username.end());
    request.push_back(0);
    stream.Write(request);
    ReadSocks4Reply(stream);
}

uint8_t ReadSocks5MethodReply(TProxyByteStream& stream, bool offeredPassword) {
    uint8_t reply[2];
    stream.ReadExact(reply);
    // 0xFF is the proxy's own refusal of the offer and is reported as access denied; a method
    // outside the offer gets its own message with the number.
    if (reply[0] != 5 || reply[1] == Socks5NoMethod) {
        throw SocketException(SSocksAccessDenied);
    }
    if (reply[1] != Socks5NoAuth && !(reply[1] == Socks5UserPass && offeredPassword)) {
        throw SocketException(VioFormat("%s [%d]", SSocksMethodNotOffered, reply[1]));
    }
    return reply[1];
}

void ReadSocks5AuthReply(TProxyByteStream& stream) {
    uint8_t reply[2];
    stream.ReadExact(reply);
    // RFC 1929 section 2: the reply carries the subnegotiation's version, 1.
    if (reply[0] != 1 || reply[1] != 0) {
        throw SocketException(SSocksAccessDenied);
    }
}

void ReadSocks5ConnectReply(TProxyByteStream& stream) {
    // Exactly the reply: five bytes, then what its address type says is left.
    uint8_t head[5];
    stream.ReadExact(head);
    // RFC 1928 section 6: VER is 5.
    if (head[0] != 5 || head[1] != 0) {
        throw SocketException(VioFormat("%s [%d]", SSocksAccessDenied, head[1]));
    }
    size_t rest = 0;
    switch (head[3]) {
        case 1:
            // Of 4 header, 4 address and 2 port bytes five have been read. Type 4 likewise has 4 +
            // 16 + 2 = 22 in all.
            rest = 10 - 5;
            break;
        case 3:
            rest = head[4] + 2;
            break;
        case 4:
            rest = 22 - 5;
            break;
        default:
            throw SocketException(VioFormat("%s [%d]", SUnknownSocksAddressType, head[3]));
    }
    // Sized for the longest rest, a 255-byte name and the port. The contents are dropped; reading
    // them leaves the stream at the target's first byte.
    uint8_t tail[257];
    stream.ReadExact(std::span(tail, rest));
}

void AppendSocksAddress(std::vector<uint8_t>& out, const std::string& host, int32_t port, TIPVersion ipVersion,
                        TSocksAddressMode mode) {
    // Literals are tried first in both modes, so an address in text form is neither looked up nor
    // sent as a name. If a step raises, out may hold part of the block; the callers here then drop
    // their vector.
    const uint32_t packed = StrToIPv4Address(host);
    uint8_t v6[16];
    if (packed != 0xFFFFFFFFu) {
        out.push_back(1);
        AppendIPv4(out, packed);
    } else if (ParseIPv6(host, v6)) {
        out.push_back(4);
        out.insert(out.end(), v6, v6 + 16);
    } else if (mode == TSocksAddressMode::amResolve) {
        int32_t code = 0;
        const auto address = ResolveName(host, ipVersion, code);
        if (!address) {
            RaiseUnknownHost(host, code);
        }
        // The family of the answer picks the address type, not the ipVersion that was asked for.
        if (address->Family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->Address);
            out.push_back(4);
            out.insert(out.end(), in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
        } else {
            out.push_back(1);
            AppendIPv4(out, reinterpret_cast<const sockaddr_in*>(&address->Address)->sin_addr.s_addr);
        }
    } else {
        if (host.empty()) {
            throw SocketException(SSocksEmptyHost);
        }
        // Type 3, the length, the name, then the port: "db" with port 443 becomes 3, 2, 'd', 'b',
        // 1, 0xBB.
        out.push_back(3);
        AppendCounted(out, Bytes(host), "host name");
    }
    AppendPort(out, port);
}

void Socks5Handshake(TProxyByteStream& stream, const TProxyTarget& target, const TProxyCredentials& credentials,
                     TSocksAddressMode mode) {
    const bool withPassword = !credentials.Username.empty();
    // Everything that can be refused locally is refused before the first byte goes out.
    TSecureBytes auth;
    if (withPassword) {
        // The subnegotiation's version, then both fields with their lengths: "ab" and "xyz" give
        // 1, 2, 'a', 'b', 3, 'x', 'y', 'z'.
        auth.push_back(1);
        AppendCounted(auth, Bytes(credentials.Username), "user name");
        AppendCounted(auth, credentials.Password, "password");
    }
    std::vector<uint8_t> connect = {5, 1, 0};
    AppendSocksAddress(connect, target.Host, target.Port, target.IPVersion, mode);

    if (withPassword) {
        const uint8_t greeting[] = {5, 2, Socks5NoAuth, Socks5UserPass};
        stream.Write(greeting);
    } else {
        const uint8_t greeting[] = {5, 1, Socks5NoAuth};
        stream.Write(greeting);
    }
    // The proxy may choose no authentication although a password was offered; the credentials then
    // stay here.
    if (ReadSocks5MethodReply(stream, withPassword) == Socks5UserPass) {
        stream.Write(auth);
        ReadSocks5AuthReply(stream);
    }
    stream.Write(connect);
    ReadSocks5ConnectReply(stream);
}

// ---------------------------------------------------------------------------------------
// Server side

namespace {

// The version byte has already been taken by ReadSocksRequestFrom, so head starts with the
// command, the port is at 1 and the address at 3.
TSocksRequest ReadSocks4Request(TProxyByteStream& stream) {
    uint8_t head[7];  // command, port, address
    stream.ReadExact(head);
    // The user id ends at its 0 byte; a longer one than a byte can count is refused.
    size_t length = 0;
    while (ReadByte(stream) != 0) {
        // The 256th byte that is not 0 triggers the refusal; 255 bytes and their 0 pass. The id
        // itself is not kept.
        if (++length > MaxSocks4UserIdBytes) {
            RefuseSocks4(stream, SSocksUserIdTooLong);
        }
    }
    if (head[0] != 1) {
        RefuseSocks4(stream, SUnsupportedCommandType);
    }
    // 0.0.0.x (x not 0) announces a SOCKS 4a host name after the user id.
    if (head[3] == 0 && head[4] == 0 && head[5] == 0) {
        RefuseSocks4(stream, SSocks4aRefused);
    }
    TSocksRequest request;
    request.Version = TCRSocksVersion::svSocks4;
    request.Port = PortOf(head + 1);
    request.Host = VioFormat("%u.%u.%u.%u", head[3], head[4], head[5], head[6]);
    return request;
}

TSocksRequest ReadSocks5Request(TProxyByteStream& stream) {
    const uint8_t methodCount = ReadByte(stream);
    uint8_t methods[255];
    // The count is a byte, so at most 255 methods arrive and fit the array. A count of 0 reads
    // nothing and ends in the refusal below.
    stream.ReadExact(std::span(methods, methodCount));
    bool acceptable = false;
    for (size_t i = 0; i < methodCount; ++i) {
        acceptable = acceptable || methods[i] == Socks5NoAuth || methods[i] == Socks5UserPass;
    }
    if (!acceptable) {
        const uint8_t refusal[2] = {5, Socks5NoMethod};
        stream.Write(refusal);
        throw SocketException(SUnsupportedAuthType);
    }
    const uint8_t choice[2] = {5, Socks5NoAuth};
    stream.Write(choice);

    uint8_t head[4];  // version, command, reserved, address type
    stream.ReadExact(head);
    if (head[0] != 5) {
        throw SocketException(SUnknownSocksVersion);
    }
    if (head[1] != 1) {
        SendSocks5Refusal(stream, Socks5CommandNotSupported);
        throw SocketException(SUnsupportedCommandType);
    }
    TSocksRequest request;
    request.Version = TCRSocksVersion::svSocks5;
    uint8_t address[257];  // the longest: a 255-byte name and the port
    switch (head[3]) {
        case 1:
            stream.ReadExact(std::span(address, 6));
            request.Host = VioFormat("%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
            request.Port = PortOf(address + 4);
            break;
        case 3: {
            const uint8_t length = ReadByte(stream);
            // Name and port are read together, before the length is judged, so that an empty name
            // is refused after its whole request has been taken.
            stream.ReadExact(std::span(address, length + 2u));
            if (length == 0) {
                SendSocks5Refusal(stream, Socks5GeneralFailure);
                throw SocketException(SSocksEmptyHost);
            }
            request.Host.assign(reinterpret_cast<const char*>(address), length);
            request.Port = PortOf(address + length);
            break;
        }
        case 4:
            stream.ReadExact(std::span(address, 18));
            request.Host = HexGroups(address);
            request.Port = PortOf(address + 16);
            break;
        default:
            // The length of an unknown address type cannot be known, so the rest of the request
            // stays unread.
            SendSocks5Refusal(stream, Socks5AddressTypeNotSupported);
            throw SocketException(SUnknownSocksAddressType);
    }
    return request;
}

}  // namespace

// Takes the version byte, which the two readers then no longer see. Any value other than 4 or 5
// raises without a reply.
TSocksRequest ReadSocksRequestFrom(TProxyByteStream& stream) {
    switch (ReadByte(stream)) {
        case 4:
            return ReadSocks4Request(stream);
        case 5:
            return ReadSocks5Request(stream);
        default:
            throw SocketException(SUnknownSocksVersion);
    }
}

std::vector<uint8_t> BuildSocksReply(TCRSocksVersion version, const std::string& host, int32_t port) {
    if (version == TCRSocksVersion::svSocks4) {
        return {0, Socks4Granted, 0, 0, 0, 0, 0, 0};
    }
    if (version != TCRSocksVersion::svSocks5) {
        throw SocketException(SUnknownSocksVersion);
    }
    std::vector<uint8_t> reply = {5, 0, 0};
    AppendSocksAddress(reply, host, port, TIPVersion::ivIPv4, TSocksAddressMode::amAsGiven);
    return reply;
}

}  // namespace halvik
