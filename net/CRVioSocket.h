#pragma once

// The thin layer between the transports and the operating system's sockets: name resolution
// with a choice between IPv4 and IPv6, socket options, a poll-based wait, and TCRVioSocket,
// the socket base of the TCP transport. TCRVioSocket owns one socket handle and keeps the
// connection settings (host, port, bind address, IP version, time-outs in seconds, buffer
// sizes); it refuses to change the address settings of an open connection.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/CRVio.h"

namespace halvik {

enum class TIPVersion : uint8_t { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };

// "Socket not connected"
extern const char* const SSocketNotConnected;

// One resolved address: AF_INET (length 16) or AF_INET6 (length 28). The port bytes are 0
// until SetPort.
struct TAddressInfo {
    int Family = 0;
    int SocketType = SOCK_STREAM;
    int Protocol = 0;
    socklen_t AddressLength = 0;
    sockaddr_storage Address{};

    void SetPort(uint16_t port);
    uint16_t GetPort() const;
    const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&Address); }
};

// Resolves `host` for the family of `ipVersion` (getaddrinfo; thread-safe): ivIPv4 only
// IPv4, ivIPv6 only IPv6, ivIPBoth IPv6 first and then IPv4. Only the first address the name
// service returns is used. Returns nothing when the name does not resolve; `resolverError`
// then holds the resolver's code (an EAI_ value; errno for EAI_SYSTEM), 0 when it found
// the name but no address of the family.
std::optional<TAddressInfo> GetAddressInfo(const std::string& host, TIPVersion ipVersion);
std::optional<TAddressInfo> GetAddressInfo(const std::string& host, TIPVersion ipVersion,
                                           int32_t& resolverError);
// The resolver's text for a code GetAddressInfo left (gai_strerror; the system's text for
// error numbers).
std::string ResolverErrorText(int32_t resolverError);

// Name resolution that the transports use; tests replace it to make a lookup slow or fail
// (an empty function restores getaddrinfo).
using TNameResolver =
    std::function<std::optional<TAddressInfo>(const std::string& host, TIPVersion, int32_t& resolverError)>;
void SetNameResolver(TNameResolver resolver);
std::optional<TAddressInfo> ResolveName(const std::string& host, TIPVersion ipVersion, int32_t& resolverError);
// True when ResolveName returns at once for `host`: a numeric IPv4 or IPv6 address, which
// getaddrinfo parses without asking a name service, and no test resolver in place.
bool ResolvesWithoutLookup(const std::string& host);

// The IPv4 address of a dotted-decimal text of exactly four decimal parts, as four bytes in
// text order packed into the value's memory; 0xFFFFFFFF when the text is not of that form.
uint32_t StrToIPv4Address(const std::string& text);
std::string IPv4AddressToStr(uint32_t address);

int32_t GetSocketError();
void SetSendTimeoutOption(int sock, int32_t seconds);
void SetReceiveTimeoutOption(int sock, int32_t seconds);
void SetSendBufferOption(int sock, int32_t size);
void SetReceiveBufferOption(int sock, int32_t size);
// Switches Nagle's algorithm off (TCP_NODELAY); 0 or -1.
int SetNoDelayOption(int sock);
void SetKeepAliveOption(int sock, bool on);
int CreateSocketHandle(int family, int type, int protocol);
void ShutdownSocketHandle(int sock, int how);
void CloseSocketHandle(int sock);
// Waits up to `timeoutMs` (negative: no limit) for `sock` to become readable (data, end of
// stream or an error). Works for every descriptor number. errorCode is 0 unless the wait
// itself failed.
bool WaitForSocketData(int sock, int32_t timeoutMs, int32_t& errorCode);
std::string GetLocalHostName();

// Socket base transport. Thread rules as TCRVio; FSd is replaced only under FSockLock.
class TCRVioSocket : public TCRVio {
public:
    static constexpr int32_t DefaultReceiveTimeout = 30;
    // Buffer sizes that count as "not configured": only other values reach a new socket.
    static constexpr int32_t DefaultBufferSize = 8192;

    TCRVioSocket();
    TCRVioSocket(std::string hostname, int32_t port, TIPVersion ipVersion);
    ~TCRVioSocket() override;

    int32_t GetConnectionTimeout() override { return FConnectionTimeout; }
    void SetConnectionTimeout(int32_t value) override { FConnectionTimeout = value; }
    int32_t GetSendTimeout() override { return FSendTimeout; }
    void SetSendTimeout(int32_t value) override;
    int32_t GetReceiveTimeout() override { return FReceiveTimeout; }
    void SetReceiveTimeout(int32_t value) override;
    bool GetConnected() override { return FSd.load() != -1; }
    void Shutdown() override;
    void ShutdownReceive() override;
    void CloseSocket() override;
    // Raises SocketException "Socket not connected" without a socket, and
    // "Error on data waiting from the connection:..." when the wait fails on an open socket.
    bool WaitForData(int32_t timeoutMs) override;
    // Polls the socket and the wake-up together; true without a socket (the read fails).
    bool WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) override;

    // Address setters raise "Cannot change ... for the active connection" while connected.
    void SetBindAddress(const std::string& value);
    void SetHost(const std::string& value);
    void SetPort(int32_t value);
    void SetIPVersion(TIPVersion value);
    void SetSendBufferSize(int32_t value);
    void SetReceiveBufferSize(int32_t value);

    const std::string& GetBindAddress() const { return FBindAddress; }
    const std::string& GetHost() const { return FHostname; }
    int32_t GetPort() const { return FPort; }
    TIPVersion GetIPVersion() const { return FIPVersion; }
    int32_t GetSendBufferSize() const { return FSendBufferSize; }
    int32_t GetReceiveBufferSize() const { return FReceiveBufferSize; }
    int GetSocketHandle() const { return FSd.load(); }

protected:
    // Holds the socket for one system call. Closing a socket that a call on another thread
    // still uses only shuts it down; the last user closes it, so a descriptor number is
    // never reused under a running call.
    class TSocketUse {
    public:
        explicit TSocketUse(TCRVioSocket& vio);
        ~TSocketUse();
        TSocketUse(const TSocketUse&) = delete;
        TSocketUse& operator=(const TSocketUse&) = delete;
        int Handle() const { return FHandle; }

    private:
        TCRVioSocket& FVio;
        int FHandle;
    };

    // Under FSockLock: marks an abandoned connect and closes the handle.
    virtual void CloseHandle();
    void RaiseIfConnected(const char* message);

    std::string FBindAddress;
    std::string FHostname;
    int32_t FPort = 0;
    int32_t FConnectionTimeout = 0;
    int32_t FSendTimeout = 0;
    // Read by a background reader while the owner sets it (a command's time-out).
    std::atomic<int32_t> FReceiveTimeout{DefaultReceiveTimeout};
    int32_t FSendBufferSize = DefaultBufferSize;
    int32_t FReceiveBufferSize = DefaultBufferSize;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    std::mutex FSockLock;  // guards replacing FSd, FUsers and FPendingClose
    std::atomic<int> FSd{-1};
    int FUsers = 0;                     // system calls in progress on the socket
    std::vector<int> FPendingClose;     // shut-down sockets the last user closes
    std::atomic<bool> FAborted{false};  // set when the handle is closed during a connect
};

}  // namespace halvik
