#pragma once

// The proxy handshakes of the TCP transport, apart from its socket: the HTTP CONNECT and
// SOCKS 4/5 client exchanges and the server side of SOCKS 4/5. They read from an abstract
// byte source that hands over exactly the bytes asked for, so that no byte past a reply is
// ever taken from the stream (a target that speaks first keeps its banner), and so that the
// readers can be driven from memory. Every reader is bounded: the transport's source ends
// each wait at one deadline, and every length read from the peer is checked before use.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"

namespace halvik {

// Where a handshake reads and writes. ReadExact fills the whole span or raises
// SocketException; Write sends all of it or raises.
class TProxyByteStream {
public:
    virtual ~TProxyByteStream() = default;
    virtual void ReadExact(std::span<uint8_t> buffer) = 0;
    virtual void Write(std::span<const uint8_t> buffer) = 0;
};

// How a target address is written into a SOCKS 5 request or reply.
enum class TSocksAddressMode : uint8_t {
    amResolve,  // a name is resolved first (the client with ResolveDNS on)
    amAsGiven,  // a name goes as type 3; never resolves (the client with ResolveDNS off, every reply)
};

struct TProxyTarget {
    std::string Host;
    int32_t Port = 0;
    TIPVersion IPVersion = TIPVersion::ivIPv4;
};

struct TProxyCredentials {
    std::string Username;
    TSecureBytes Password;  // UTF-8; wiped when released
};

// Client side. Each raises SocketException on refusal or a malformed reply; no message
// carries the password.
void HttpConnectHandshake(TProxyByteStream& stream, const TProxyTarget& target,
                          const TProxyCredentials& credentials, const std::string& userAgent);
void Socks4Handshake(TProxyByteStream& stream, const TProxyTarget& target, const std::string& username);
void Socks5Handshake(TProxyByteStream& stream, const TProxyTarget& target, const TProxyCredentials& credentials,
                     TSocksAddressMode mode);

// The client's readers alone (also driven by the fuzz targets): the CONNECT answer's head
// up to its empty line (raising on a refusal), and the SOCKS replies.
std::string ReadHttpConnectHead(TProxyByteStream& stream);
void CheckHttpConnectHead(const std::string& head);
void ReadSocks4Reply(TProxyByteStream& stream);
// The method the proxy chose; raises when it is one the client did not offer.
uint8_t ReadSocks5MethodReply(TProxyByteStream& stream, bool offeredPassword);
void ReadSocks5AuthReply(TProxyByteStream& stream);
void ReadSocks5ConnectReply(TProxyByteStream& stream);

// The SOCKS 5 address block of a host and port (appended to `out`). Raises "Unknown host"
// when amResolve cannot resolve the name, and refuses a name longer than 255 bytes.
void AppendSocksAddress(std::vector<uint8_t>& out, const std::string& host, int32_t port, TIPVersion ipVersion,
                        TSocksAddressMode mode);

// Server side: what a client asked for.
struct TSocksRequest {
    TCRSocksVersion Version = TCRSocksVersion::svNoSocks;
    std::string Host;  // dotted IPv4, eight upper-case hexadecimal groups, or the name as given
    int32_t Port = 0;
};

// Reads a SOCKS 4 request, or a SOCKS 5 greeting (answered with method 0) and request, byte
// by byte as framed. A request that is refused (SOCKS 4a, a user id over 255 bytes, an empty
// name, a command other than CONNECT, no acceptable method) gets its refusal reply before
// SocketException is raised.
TSocksRequest ReadSocksRequestFrom(TProxyByteStream& stream);
// The success reply for `version`; the address is echoed, never resolved.
std::vector<uint8_t> BuildSocksReply(TCRSocksVersion version, const std::string& host, int32_t port);

}  // namespace halvik
