/*
 * Resolves host names, wraps the socket options and manages the lifetime of the TCP handle behind
 * TCRVioSocket. The handle lives in FSd, where -1 means no socket, and the option, shutdown and
 * close helpers do nothing on -1 where they check for it. A wait first takes a TSocketUse, which
 * counts it in FUsers under FSockLock. CloseHandle swaps FSd to -1 and closes the old handle at
 * once, or parks it in FPendingClose until the last user leaves. The timeout and buffer setters
 * store the value and pass it on to the current handle.
 */
#include "net/CRVioSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace halvik {

const char* const SSocketNotConnected = "Socket not connected";

namespace {

const char* const SCannotChangeHost = "Cannot change host for the active connection";
const char* const SCannotChangePort = "Cannot change port for the active connection";
const char* const SCannotChangeTcpVersion = "Cannot change TCP/IP version for the active connection";
// The code is passed twice, once for the decimal and once for the hexadecimal field, so 104 shows
// as 104($68).
const char* const SErrorOnDataWaiting =
    "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";

// Looks up one address family and returns the first fitting entry with its port set to 0. A lookup
// that succeeds without a fitting entry leaves resolverError untouched, so the caller must set it
// to 0 beforehand.
std::optional<TAddressInfo> ResolveFamily(const std::string& host, int family, int32_t& resolverError) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (r != 0 || result == nullptr) {
        // EAI_SYSTEM leaves the reason in errno; every other code is the resolver's own.
        resolverError = r == EAI_SYSTEM ? errno : r;
        return std::nullopt;
    }
    std::optional<TAddressInfo> info;
    for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
        // The length check keeps the memcpy below inside Address, which receives a_addrlen bytes
        // from the resolver's entry.
        if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        TAddressInfo found;
        found.Family = family;
        found.SocketType = SOCK_STREAM;
        found.Protocol = IPPROTO_TCP;
        found.AddressLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&found.Address, a->ai_addr, a->ai_addrlen);
        found.SetPort(0);
        info = found;
        break;
    }
    // The address was copied out by value, so the list can be freed here on both the found and the
    // not found path.
    freeaddrinfo(result);
    return info;
}

}  // namespace

// The port sits in a different structure for each family, so Family must be set before this is
// called. It is stored in network byte order, and GetPort converts it back.
void TAddressInfo::SetPort(uint16_t port) {
    if (Family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&Address)->sin_port = htons(port);
    }
}

uint16_t TAddressInfo::GetPort() const {
    if (Family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&Address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&Address)->sin_port);
}

// Tries IPv6 first unless IPv4 is asked for, and goes on to IPv4 unless IPv6 is asked for. With
// neither forced, a host that has both kinds of address therefore yields the IPv6 one.
std::optional<TAddressInfo> GetAddressInfo(const std::string& host, TIPVersion ipVersion,
                                           int32_t& resolverError) {
    resolverError = 0;
    if (ipVersion != TIPVersion::ivIPv4) {
        if (auto info = ResolveFamily(host, AF_INET6, resolverError)) {
            return info;
        }
        if (ipVersion == TIPVersion::ivIPv6) {
            return std::nullopt;
        }
    }
    // Drops the failure of the IPv6 attempt, so that what the caller sees belongs to the IPv4
    // lookup alone.
    resolverError = 0;
    return ResolveFamily(host, AF_INET, resolverError);
}

std::optional<TAddressInfo> GetAddressInfo(const std::string& host, TIPVersion ipVersion) {
    int32_t resolverError = 0;
    return GetAddressInfo(host, ipVersion, resolverError);
}

// Tells the two kinds of code apart by sign: positive values are errno values stored for
// EAI_SYSTEM, negative ones are the resolver's own EAI codes, as glibc defines them. Zero means
// that the lookup itself reported no error but gave no usable address.
std::string ResolverErrorText(int32_t resolverError) {
    if (resolverError > 0) {
        return SystemErrorText(resolverError);
    }
    if (resolverError == 0) {
        return "No address of the requested family";
    }
    return gai_strerror(resolverError);
}

namespace {

std::mutex GResolverLock;  // guards GResolver
TNameResolver GResolver;

}  // namespace

void SetNameResolver(TNameResolver resolver) {
    std::scoped_lock lock(GResolverLock);
    GResolver = std::move(resolver);
}

// Copies the installed resolver under the lock and calls it after the lock is released. A slow
// lookup then blocks neither other lookups nor SetNameResolver, and a resolver replaced meanwhile
// still finishes the call it began.
std::optional<TAddressInfo> ResolveName(const std::string& host, TIPVersion ipVersion, int32_t& resolverError) {
    TNameResolver resolver;
    {
        std::scoped_lock lock(GResolverLock);
        resolver = GResolver;
    }
    if (resolver) {
        return resolver(host, ipVersion, resolverError);
    }
    return GetAddressInfo(host, ipVersion, resolverError);
}

bool ResolvesWithoutLookup(const std::string& host) {
    {
        std::scoped_lock lock(GResolverLock);
        if (GResolver) {
            return false;  // a test's resolver may take its time whatever the name
        }
    }
    in6_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

uint32_t StrToIPv4Address(const std::string& text) {
    constexpr uint32_t Invalid = 0xFFFFFFFFu;
    uint8_t bytes[4] = {};
    size_t part = 0;
    size_t pos = 0;
    while (part < 4) {
        size_t digits = 0;
        uint32_t value = 0;
        // Stopping after four digits bounds value at 9999, so it cannot overflow. "0010" counts as
        // decimal 10, "256" fails the range check, and "00010" stops at its fourth digit and then
        // fails for want of a dot.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return Invalid;
        }
        bytes[part++] = static_cast<uint8_t>(value);
        if (part < 4) {
            if (pos >= text.size() || text[pos] != '.') {
                return Invalid;
            }
            ++pos;
        }
    }
    if (pos != text.size()) {
        return Invalid;
    }
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

// Expects the byte order that StrToIPv4Address produces: the first byte in memory is the first
// part printed.
std::string IPv4AddressToStr(uint32_t address) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

// Must be called straight after the failing call, since a later library call may overwrite errno.
int32_t GetSocketError() {
    return errno;
}

void SetSendTimeoutOption(int sock, int32_t seconds) {
    if (sock != -1 && seconds > 0) {
        timeval tv{seconds, 0};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
}

void SetReceiveTimeoutOption(int sock, int32_t seconds) {
    if (sock != -1) {
        // Zero switches the time limit off, and negative values are treated as zero, so a limit
        // set earlier can be removed.
        timeval tv{seconds > 0 ? seconds : 0, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
}

void SetSendBufferOption(int sock, int32_t size) {
    if (sock != -1 && size > 0) {
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
}

void SetReceiveBufferOption(int sock, int32_t size) {
    if (sock != -1) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

// Unlike the other option helpers, this one returns the setsockopt result, leaving the caller to
// judge a failure.
int SetNoDelayOption(int sock) {
    const int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void SetKeepAliveOption(int sock, bool on) {
    const int value = on ? 1 : 0;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
}

int CreateSocketHandle(int family, int type, int protocol) {
    // Setting close-on-exec in the same call leaves no moment in which another thread could fork
    // and exec a program that inherits the socket.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void ShutdownSocketHandle(int sock, int how) {
    if (sock != -1) {
        ::shutdown(sock, how);
    }
}

void CloseSocketHandle(int sock) {
    if (sock != -1) {
        ::close(sock);
    }
}

// Waits until a read would not block. A negative timeout waits without limit, and zero polls once.
// False with errorCode 0 is a plain timeout; false with another code is a failure.
bool WaitForSocketData(int sock, int32_t timeoutMs, int32_t& errorCode) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd fd{sock, POLLIN, 0};
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            // The remaining time is worked out anew in each round, so signals do not lengthen the
            // wait: 500 ms interrupted after 200 ms goes on for 300 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int r = ::poll(&fd, 1, waitMs);
        if (r > 0) {
            errorCode = 0;
            // poll reports an invalid descriptor as an event and not as a failed call, so it is
            // turned into EBADF here.
            if ((fd.revents & POLLNVAL) != 0) {
                errorCode = EBADF;
                return false;
            }
            // End of stream and errors count as readable: a read will not block.
            return (fd.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0;
        }
        if (r == 0) {
            errorCode = 0;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        errorCode = GetSocketError();
        return false;
    }
}

std::string GetLocalHostName() {
    utsname name{};
    if (uname(&name) != 0) {
        return std::string();
    }
    return name.nodename;
}

// ---------------------------------------------------------------------------------------
// TCRVioSocket

TCRVioSocket::TCRVioSocket() = default;

TCRVioSocket::TCRVioSocket(std::string hostname, int32_t port, TIPVersion ipVersion)
    : FHostname(std::move(hostname)), FPort(port), FIPVersion(ipVersion) {}

TCRVioSocket::~TCRVioSocket() {
    // An exception leaving a destructor would end the program, so a failing Close is swallowed and
    // the cleanup below still runs.
    try {
        Close();
    } catch (...) {
    }
    DestroyAsyncThread();
    // The exchange leaves -1 behind, so a handle is taken for closing only once; if Close already
    // took it, the call below does nothing.
    const int sd = FSd.exchange(-1);
    CloseSocketHandle(sd);
    for (const int pending : FPendingClose) {
        CloseSocketHandle(pending);
    }
}

void TCRVioSocket::SetSendTimeout(int32_t value) {
    if (value != FSendTimeout) {
        FSendTimeout = value;
        SetSendTimeoutOption(FSd.load(), value);
    }
}

void TCRVioSocket::SetReceiveTimeout(int32_t value) {
    if (value != FReceiveTimeout) {
        FReceiveTimeout = value;
        SetReceiveTimeoutOption(FSd.load(), value);
    }
}

void TCRVioSocket::SetSendBufferSize(int32_t value) {
    if (value != FSendBufferSize) {
        FSendBufferSize = value;
        SetSendBufferOption(FSd.load(), value);
    }
}

void TCRVioSocket::SetReceiveBufferSize(int32_t value) {
    if (value != FReceiveBufferSize) {
        FReceiveBufferSize = value;
        SetReceiveBufferOption(FSd.load(), value);
    }
}

void TCRVioSocket::Shutdown() {
    // Under the lock: the number must not be closed and reused by another socket meanwhile.
    std::scoped_lock lock(FSockLock);
    ShutdownSocketHandle(FSd.load(), SHUT_RDWR);
}

// Ends only the receiving direction: a blocked read wakes up while sending stays possible.
void TCRVioSocket::ShutdownReceive() {
    std::scoped_lock lock(FSockLock);
    ShutdownSocketHandle(FSd.load(), SHUT_RD);
}

void TCRVioSocket::CloseSocket() {
    CloseHandle();
}

// Reading the handle and counting the user happen under one lock, so CloseHandle cannot close the
// number in between. Without a socket the handle is -1 and nothing is counted, which the
// destructor relies on.
TCRVioSocket::TSocketUse::TSocketUse(TCRVioSocket& vio) : FVio(vio) {
    std::scoped_lock lock(FVio.FSockLock);
    FHandle = FVio.FSd.load();
    if (FHandle != -1) {
        ++FVio.FUsers;
    }
}

TCRVioSocket::TSocketUse::~TSocketUse() {
    if (FHandle == -1) {
        return;
    }
    std::scoped_lock lock(FVio.FSockLock);
    // The last user closes what CloseHandle parked. With two waits running, the first to leave
    // takes FUsers from 2 to 1 and closes nothing; the second takes it to 0 and closes the
    // handles.
    if (--FVio.FUsers == 0) {
        for (const int sd : FVio.FPendingClose) {
            CloseSocketHandle(sd);
        }
        FVio.FPendingClose.clear();
    }
}

void TCRVioSocket::CloseHandle() {
    std::scoped_lock lock(FSockLock);
    FAborted.store(true);
    // From here on new users get -1, so the count can only fall for the handle taken out. A second
    // call finds -1 and returns.
    const int sd = FSd.exchange(-1);
    if (sd == -1) {
        return;
    }
    if (FUsers > 0) {
        // A call on another thread still uses it: wake that call, let it close the socket.
        ShutdownSocketHandle(sd, SHUT_RDWR);
        FPendingClose.push_back(sd);
    } else {
        CloseSocketHandle(sd);
    }
}

// Throws when there is no socket, whereas WaitForDataOrWakeup returns true and leaves the report
// to the following read.
bool TCRVioSocket::WaitForData(int32_t timeoutMs) {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    int32_t code = 0;
    const bool result = WaitForSocketData(sd, timeoutMs, code);
    if (code != 0) {
        // An error caused by closing on another thread is recorded with an empty text and ends as
        // false, not as an exception.
        if (FSd.load() == -1) {
            SetLastError(std::string(), code);
            return false;  // closed meanwhile by another thread
        }
        RaiseLastError(VioFormat(SErrorOnDataWaiting, SystemErrorText(code).c_str(), code, code), code);
    }
    return result;
}

bool TCRVioSocket::WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) {
    // What has arrived already goes into the read-ahead buffer: the read that follows would
    // receive it anyway, so a stream that keeps coming costs no extra system call. Not for a
    // reader that receives into its own memory (it tried just before it waits).
    if (FillsOnWait() ? FillReadBufferNoWait() : HasBufferedData()) {
        return true;
    }
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        return true;  // closed: the read that follows reports it
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // The second entry watches the wakeup handle, so another thread can end the wait without
    // touching the socket.
    pollfd fds[2] = {{sd, POLLIN, 0}, {wakeup.Handle(), POLLIN, 0}};
    for (;;) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        // The transport's deadline, read again at each round: it may move on or go.
        const int32_t boundMs = BoundByDeadline(waitMs);
        const int r = ::poll(fds, 2, boundMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return true;  // the wait itself failed: the read that follows reports why
        }
        if (r == 0 && boundMs != waitMs) {
            if (DeadlineReached()) {
                continue;
            }
            return false;  // the deadline passed: the caller raises ReceiveTimeoutError
        }
        // The wakeup is tested before the socket, so when both are ready the answer is false; the
        // data stays in the socket for a later wait or read.
        if (r == 0 || (fds[1].revents & POLLIN) != 0) {
            return false;  // timed out or woken
        }
        // End of stream and errors count as readable: a read will not block.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0;
    }
}

// Guards the setters below, as a new endpoint would no longer describe the open connection. The
// message is recorded as the last error with code 0, since no system call failed, and the throw
// leaves the setter's field unchanged.
void TCRVioSocket::RaiseIfConnected(const char* message) {
    if (GetConnected()) {
        SetLastError(message, 0);
        throw SocketException(message);
    }
}

void TCRVioSocket::SetBindAddress(const std::string& value) {
    RaiseIfConnected(SCannotChangeHost);
    FBindAddress = value;
}

void TCRVioSocket::SetHost(const std::string& value) {
    RaiseIfConnected(SCannotChangeHost);
    FHostname = value;
}

void TCRVioSocket::SetPort(int32_t value) {
    RaiseIfConnected(SCannotChangePort);
    FPort = value;
}

void TCRVioSocket::SetIPVersion(TIPVersion value) {
    RaiseIfConnected(SCannotChangeTcpVersion);
    FIPVersion = value;
}

}  // namespace halvik
