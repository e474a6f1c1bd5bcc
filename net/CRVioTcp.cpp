#include "net/CRVioTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "base/Assert.h"
#include "net/ScThreads.h"

namespace halvik {

namespace {

const char* const SUnknownHost = "Unknown host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SCannotCreateSocket = "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SCannotConnect =
    "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SCannotBind = "Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SConnectionTimeout = "Cannot connect to server on host '%s': Connection timed out";
const char* const SSocketAborted = "Socket was aborted";
const char* const SUnknownSocketError = "Unknown socket error";
const char* const SSocketError = "Socket error";
const char* const SErrorOnListening =
    "Error on listening for incoming connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SErrorOnAccepting =
    "Error on accepting of incoming connection attempt:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SErrorOnRetrievingOptions =
    "Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SSocketErrWithErr = "Socket error.\r\nSocket Error Code = %d($%X)";
const char* const SErrorOnDataReading =
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SErrorOnDataWriting =
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const char* const SInvalidDataWriting = "Error on data writing to the connection: Invalid socket";

std::string FormatHostError(const char* templ, const std::string& host, int32_t code) {
    return VioFormat(templ, host.c_str(), SystemErrorText(code).c_str(), code, code);
}

std::string FormatCodeError(const char* templ, int32_t code) {
    return VioFormat(templ, SystemErrorText(code).c_str(), code, code);
}

// Raises what a failed connect or bind recorded.
[[noreturn]] void RaiseRecordedError(const TCRVio& vio) {
    std::string text = vio.LastError();
    if (text.empty()) {
        throw SocketException(SUnknownSocketError);
    }
    throw SocketException(std::move(text), vio.LastErrorCode());
}

// connect() that a readable `wakeFd` interrupts, waiting at most `timeoutMs` (-1: no limit).
// Returns 0, or -1 with errno set (ECANCELED when woken, ETIMEDOUT at the limit).
int InterruptibleConnect(int sock, const TAddressInfo& address, int wakeFd, int32_t timeoutMs) {
    const int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(sock, address.Sockaddr(), address.AddressLength);
    if (result != 0 && errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        pollfd fds[2] = {{sock, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            int waitMs = -1;
            if (timeoutMs >= 0) {
                // Rounded up: a wait that ends a little early would only be repeated.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }
            const int r = ::poll(fds, 2, waitMs);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                result = -1;
                break;
            }
            if (r == 0) {
                if (std::chrono::steady_clock::now() < deadline) {
                    continue;
                }
                errno = ETIMEDOUT;
                result = -1;
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                errno = ECANCELED;
                result = -1;
                break;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                errno = error;
                result = -1;
            } else {
                result = 0;
            }
            break;
        }
    }
    const int saved = errno;
    fcntl(sock, F_SETFL, flags);
    errno = saved;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TConnector

TConnector::TConnector(std::string host, int32_t port, TCRVioTcp& vio)
    : FVio(&vio),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FHostname(std::move(host)),
      FPort(port),
      FIPVersion(vio.FIPVersion),
      FSd(vio.FSd.load()) {
    // Made before any connector can be abandoned, so that it outlives them all.
    PrepareThreadReaper();
}

TConnector::~TConnector() {
    if (FWakeFd != -1) {
        ::close(FWakeFd);
    }
}

TThread TConnector::Start(const std::shared_ptr<TConnector>& connector) {
    return TThread([connector] { connector->Execute(-1); });
}

void TConnector::Release(std::shared_ptr<TConnector> connector, TThread thread) {
    if (!thread.joinable()) {
        return;
    }
    if (!connector->FResolving.load() || connector->Finished()) {
        thread.join();  // woken inside the connect, or past its work: it ends at once
        return;
    }
    // The list joins it once it has finished, at the latest when the library is unloaded; the
    // flag's owner keeps the connector alive until then.
    const std::atomic<bool>* finished = &connector->FFinished;
    ReapThread(std::move(thread), std::shared_ptr<const std::atomic<bool>>(std::move(connector), finished));
}

void TConnector::Wake() {
    if (FWakeFd != -1) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof(one));
    }
}

bool TConnector::Abandon() {
    std::scoped_lock lock(FLock);
    if (FVio == nullptr) {
        return false;
    }
    FVio = nullptr;
    FAborted.store(true);
    Wake();
    return true;
}

bool TConnector::RunHere(int32_t timeoutMs) {
    Execute(timeoutMs);
    return FTimedOut;
}

void TConnector::Execute(int32_t timeoutMs) {
    std::optional<TAddressInfo> remote;
    std::string errorText;
    int32_t errorCode = 0;
    int sock = FSd;
    try {
        TCRVioTcp::ConnectSocket(FHostname, FPort, FIPVersion, true, FAborted, sock, remote, errorText,
                                 errorCode, FWakeFd, &FResolving, timeoutMs);
        FTimedOut = errorCode == ETIMEDOUT && timeoutMs >= 0;
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    {
        std::scoped_lock lock(FLock);
        if (FVio != nullptr) {
            {
                std::scoped_lock sockLock(FVio->FSockLock);
                FVio->FSd.store(sock);
                FVio->FRemoteSockAddr = remote;
                FVio->SetLastError(errorText, errorCode);
            }
            {
                std::scoped_lock eventLock(FVio->FConnectEventLock);
                FVio->FConnectSignalled = true;
            }
            FVio->FConnectEvent.notify_all();
            FVio = nullptr;
        } else {
            // The transport gave up waiting: the socket is ours alone, close it.
            CloseSocketHandle(sock);
        }
    }
    FFinished.store(true);
}

// ---------------------------------------------------------------------------------------
// TCRVioTcp

TCRVioTcp::TCRVioTcp() = default;

TCRVioTcp::TCRVioTcp(const TProxyOptions* proxyOptions, std::string httpUserAgent, std::string hostname,
                     int32_t port, TIPVersion ipVersion)
    : TCRVioSocket(std::move(hostname), port, ipVersion), FHttpUserAgent(std::move(httpUserAgent)) {
    if (proxyOptions != nullptr) {
        FProxyOptions.Assign(*proxyOptions);
    }
}

TCRVioTcp::~TCRVioTcp() {
    try {
        Close();
    } catch (...) {
    }
    DestroyAsyncThread();
    StopConnector();
}

bool TCRVioTcp::ConnectSocket(const std::string& host, int32_t port, TIPVersion ipVersion, bool isConnect,
                              const std::atomic<bool>& aborted, int& sock,
                              std::optional<TAddressInfo>& remoteAddress, std::string& errorText,
                              int32_t& errorCode, int wakeFd, std::atomic<bool>* resolving,
                              int32_t connectTimeoutMs) {
    int32_t resolverError = 0;
    if (resolving != nullptr) {
        resolving->store(true);
    }
    std::optional<TAddressInfo> address = ResolveName(host, ipVersion, resolverError);
    if (resolving != nullptr) {
        resolving->store(false);
    }
    if (!address) {
        errorCode = resolverError;
        errorText = VioFormat(SUnknownHost, host.c_str(), ResolverErrorText(resolverError).c_str(), errorCode,
                              errorCode);
        return false;
    }
    if (aborted.load()) {
        return false;
    }
    if (sock == -1) {
        sock = CreateSocketHandle(address->Family, SOCK_STREAM, IPPROTO_TCP);
        if (sock == -1) {
            errorCode = GetSocketError();
            errorText = FormatCodeError(SCannotCreateSocket, errorCode);
            return false;
        }
        SetKeepAliveOption(sock, true);
    }
    bool succeeded = false;
    if (!aborted.load()) {
        address->SetPort(static_cast<uint16_t>(port));
        if (isConnect) {
            const int r = wakeFd != -1 ? InterruptibleConnect(sock, *address, wakeFd, connectTimeoutMs)
                                       : ::connect(sock, address->Sockaddr(), address->AddressLength);
            if (r != 0) {
                errorCode = GetSocketError();
                errorText = FormatHostError(SCannotConnect, host, errorCode);
            }
            succeeded = r == 0;
        } else {
            const int on = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            const int r = ::bind(sock, address->Sockaddr(), address->AddressLength);
            if (r != 0) {
                errorCode = GetSocketError();
                errorText = FormatHostError(SCannotBind, host, errorCode);
            }
            succeeded = r == 0;
        }
    }
    if (!succeeded || aborted.load()) {
        CloseSocketHandle(sock);
        sock = -1;
        if (succeeded) {
            errorText = SSocketAborted;
        }
        return false;
    }
    remoteAddress = *address;
    return true;
}

void TCRVioTcp::StopConnector() {
    // Taken out under the lock: two threads closing at once stop one connector once.
    std::shared_ptr<TConnector> connector;
    TThread thread;
    {
        std::scoped_lock lock(FConnectorLock);
        connector = std::move(FConnector);
        thread = std::move(FConnectorThread);
    }
    if (!connector) {
        return;
    }
    if (connector->Abandon()) {
        // The connector had not handed over: it closes its own socket.
        SetLastError(SSocketAborted, LastReceiveErrorCode());
    }
    {
        std::scoped_lock lock(FConnectEventLock);
        FConnectSignalled = true;
    }
    FConnectEvent.notify_all();
    // A woken connector ends at once; one inside the name lookup is not waited for.
    TConnector::Release(std::move(connector), std::move(thread));
}

bool TCRVioTcp::WaitConnected(int32_t timeoutMs) {
    std::unique_lock lock(FConnectEventLock);
    return FConnectEvent.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return FConnectSignalled; });
}

bool TCRVioTcp::TryConnect() {
    TCRVio::TryConnect();
    StopConnector();
    FAborted.store(false);
    FLocalSockAddr.reset();
    FRemoteSockAddr.reset();
    ClearLastError();
    if (FHostname.empty()) {
        FHostname = "localhost";
    }
    if (FProxyOptions.SocksVersion == TCRSocksVersion::svNoSocks && FProxyOptions.HttpProxyByCaller) {
        FProxyOptions.Hostname.clear();
    }
    std::string host = FHostname;
    int32_t port = FPort;
    if (FConnectMode == TCRConnectMode::cmBind) {
        host = FBindAddress;
    } else if (!FProxyOptions.Hostname.empty()) {
        host = FProxyOptions.Hostname;
        port = FProxyOptions.Port;
    }

    bool connected = false;
    // A bind is local and immediate: the connect time-out bounds connects only, and the
    // connector's socket is always connected, never bound.
    if (FConnectionTimeout <= 0 || FConnectMode == TCRConnectMode::cmBind) {
        int sock = FSd.load();
        std::optional<TAddressInfo> remote;
        std::string errorText;
        int32_t errorCode = 0;
        connected = ConnectSocket(host, port, FIPVersion, FConnectMode == TCRConnectMode::cmConnect, FAborted,
                                  sock, remote, errorText, errorCode);
        SetLastError(std::move(errorText), errorCode);
        if (connected) {
            std::scoped_lock lock(FSockLock);
            FSd.store(sock);
            FRemoteSockAddr = remote;
        }
    } else {
        {
            std::scoped_lock lock(FConnectEventLock);
            FConnectSignalled = false;
        }
        auto connector = std::make_shared<TConnector>(host, port, *this);
        // Without a name lookup, the one step nothing interrupts, this thread connects itself
        // within the same limit; a Close wakes it as it wakes a connector thread. That saves
        // starting and waiting for a thread on each connect.
        const bool here = ResolvesWithoutLookup(host);
        bool closed = false;
        {
            // A Close since this connect began has marked it aborted: start nothing then.
            std::scoped_lock lock(FConnectorLock);
            closed = FAborted.load();
            if (!closed) {
                FConnector = connector;
                if (!here) {
                    FConnectorThread = TConnector::Start(connector);
                }
            }
        }
        bool handedOver = false;
        bool timedOut = false;
        if (!closed) {
            const int64_t waitMs = std::min<int64_t>(static_cast<int64_t>(FConnectionTimeout) * 1000, INT32_MAX);
            const int32_t limitMs = BoundByDeadline(static_cast<int32_t>(waitMs));
            if (here) {
                // Handed over, failed or abandoned by a Close, the connector is done.
                timedOut = connector->RunHere(limitMs);
                handedOver = true;
            } else {
                handedOver = WaitConnected(limitMs);
                if (!handedOver && !connector->Abandon()) {
                    handedOver = true;  // it handed over between the time-out and the abandonment
                }
            }
        }
        if (timedOut) {
            StopConnector();
            SetLastError(VioFormat(SConnectionTimeout, host.c_str()), 0);
        } else if (handedOver) {
            // Done with it (or a Close took it already): its thread is ending.
            StopConnector();
            connected = !HasLastError() && FSd.load() != -1;
            if (!connected && !HasLastError() && FAborted.load()) {
                // A Close woke the connect before it recorded why: say so, not "unknown".
                SetLastError(SSocketAborted, 0);
            }
        } else if (closed) {
            SetLastError(SSocketAborted, 0);
        } else {
            FAborted.store(true);
            SetLastError(VioFormat(SConnectionTimeout, host.c_str()), 0);
        }
    }

    if (connected) {
        try {
            ApplySocketOptions();
        } catch (...) {
            CloseHandle();
            throw;
        }
    } else {
        CloseHandle();
    }
    return connected;
}

void TCRVioTcp::ApplySocketOptions() {
    const int sd = FSd.load();
    if (FConnectMode == TCRConnectMode::cmConnect) {
        SetNoDelayOption(sd);
    }
    // Applied to every new socket, also when the stored value did not change.
    if (FSendTimeout != 0) {
        SetSendTimeoutOption(sd, FSendTimeout);
    }
    SetReceiveTimeoutOption(sd, FReceiveTimeout);
    if (FSendBufferSize != DefaultBufferSize) {
        SetSendBufferOption(sd, FSendBufferSize);
    }
    if (FReceiveBufferSize != DefaultBufferSize) {
        SetReceiveBufferOption(sd, FReceiveBufferSize);
    }
}

void TCRVioTcp::Connect() {
    const auto start = std::chrono::steady_clock::now();
    FConnectMode = TCRConnectMode::cmConnect;
    if (!TryConnect()) {
        RaiseRecordedError(*this);
    }
    if (FProxyOptions.Hostname.empty()) {
        return;
    }
    try {
        RunProxyHandshake(start);
    } catch (...) {
        CloseHandle();
        throw;
    }
}

void TCRVioTcp::Close() {
    // Marked first: a connect that has not yet handed its connector over sees it and stops.
    FAborted.store(true);
    StopConnector();
    TCRVioSocket::Close();
}

void TCRVioTcp::CloseHandle() {
    TCRVioSocket::CloseHandle();
    // Under the socket lock, as a connector's hand-over writes them.
    std::scoped_lock lock(FSockLock);
    FLocalSockAddr.reset();
    FRemoteSockAddr.reset();
}

bool TCRVioTcp::DataAvailable() {
    if (FSd.load() == -1) {
        throw SocketException(SSocketNotConnected);
    }
    return WaitForData(0);
}

template <class TTransfer>
int32_t TCRVioTcp::TransferNoWait(TTransfer transfer, TVioDirection direction, const char* failureText) {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    // Under a deadline the transfer does not block: a wait for the socket, bounded by what is
    // left, takes its place only when nothing can move now (no call more per packet).
    const bool bounded = HasDeadline();
    for (;;) {
        if (bounded && DeadlineLeftMs() == 0 && !DeadlineReached(direction)) {
            return 0;  // also a stream that never pauses ends at the deadline
        }
        const ssize_t n = transfer(sd, bounded ? MSG_DONTWAIT : 0);
        if (n > 0) {
            return static_cast<int32_t>(n);  // the recorded error stays: it may be another thread's
        }
        if (n == 0) {
            ClearLastError(direction);  // the peer closed: a short count without an error
            return 0;
        }
        // Only an interrupted call is retried: an expired receive or send time-out (EAGAIN)
        // ends the wait after the time-out the caller set, not a multiple of it.
        if (errno == EINTR) {
            continue;
        }
        if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fd{sd, static_cast<short>(direction == TVioDirection::vdSend ? POLLOUT : POLLIN), 0};
            const int32_t left = DeadlineLeftMs();  // -1: cleared meanwhile, no limit
            const int r = left != 0 ? ::poll(&fd, 1, left) : 0;
            if (r == 0 && !DeadlineReached(direction)) {
                return 0;
            }
            continue;  // ready, interrupted, failed or moved on: the transfer tells which
        }
        const int32_t code = GetSocketError();
        SetLastError(direction, FormatCodeError(failureText, code), code);
        return 0;
    }
}

int32_t TCRVioTcp::ReadNoWait(std::span<uint8_t> buffer) {
    return TransferNoWait([buffer](int sd, int flags) { return ::recv(sd, buffer.data(), buffer.size(), flags); },
                          TVioDirection::vdReceive, SErrorOnDataReading);
}

int32_t TCRVioTcp::TryReceive(std::span<uint8_t> buffer) {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        return -1;  // the read that follows reports the missing socket
    }
    for (;;) {
        const ssize_t n = ::recv(sd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<int32_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return -1;  // end of stream or a failure: the blocking read meets it again
    }
}

int32_t TCRVioTcp::TryReceiveScattered(std::span<const iovec> slices) {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        return -1;  // the read that follows reports the missing socket
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(slices.data());  // recvmsg only writes through them
    message.msg_iovlen = slices.size();
    for (;;) {
        const ssize_t n = ::recvmsg(sd, &message, MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<int32_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return -1;  // end of stream or a failure: the blocking read meets it again
    }
}

int32_t TCRVioTcp::WriteNoWait(std::span<const uint8_t> buffer) {
    const int32_t n = TransferNoWait(
        [buffer](int sd, int flags) {
            return ::send(sd, buffer.data(), buffer.size(), MSG_NOSIGNAL | flags);
        },
        TVioDirection::vdSend, SErrorOnDataWriting);
    FWrittenBytes.fetch_add(n, std::memory_order_relaxed);
    return n;
}

int32_t TCRVioTcp::WriteBounded(std::span<const uint8_t> buffer, int32_t waitMs) {
    if (waitMs < 0) {
        return WriteNoWait(buffer);
    }
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const ssize_t n = ::send(sd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            FWrittenBytes.fetch_add(n, std::memory_order_relaxed);
            return static_cast<int32_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Rounded up: a wait that ends a little early would only be repeated.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const int32_t bounded = BoundByDeadline(static_cast<int32_t>(std::max<int64_t>(left.count(), 0)));
            pollfd fd{sd, POLLOUT, 0};
            if ((bounded != 0 ? ::poll(&fd, 1, bounded) : 0) != 0) {
                continue;  // ready, interrupted or failed: the send tells which
            }
            if (HasDeadline() && DeadlineLeftMs() == 0 && !DeadlineReached(TVioDirection::vdSend)) {
                return 0;
            }
            if (std::chrono::steady_clock::now() < until) {
                continue;  // the deadline was cleared meanwhile
            }
            SetLastError(TVioDirection::vdSend, FormatCodeError(SErrorOnDataWriting, EAGAIN), EAGAIN);
            return 0;
        }
        const int32_t code = n == 0 ? EPIPE : GetSocketError();
        SetLastError(TVioDirection::vdSend, FormatCodeError(SErrorOnDataWriting, code), code);
        return 0;
    }
}

int32_t TCRVioTcp::Write(std::span<const uint8_t> buffer) {
    if (FSd.load() == -1) {
        SetLastError(TVioDirection::vdSend, SInvalidDataWriting, 0);
        return 0;
    }
    return TCRVioSocket::Write(buffer);
}

void TCRVioTcp::Bind() {
    if (FSd.load() != -1) {
        throw SocketException(SSocketError);
    }
    if (FBindAddress.empty()) {
        FBindAddress = FIPVersion == TIPVersion::ivIPv4 ? "0.0.0.0" : "::";
    }
    FConnectMode = TCRConnectMode::cmBind;
    bool bound = false;
    try {
        bound = TryConnect();
    } catch (...) {
        FConnectMode = TCRConnectMode::cmConnect;
        throw;
    }
    FConnectMode = TCRConnectMode::cmConnect;
    if (!bound) {
        RaiseRecordedError(*this);
    }
}

void TCRVioTcp::BindLocal(const std::string& address) {
    SetBindAddress(address);
    if (FSd.load() != -1) {
        throw SocketException(SSocketError);
    }
    // Bound here, without the connector: the connector's socket is always connected.
    const std::atomic<bool> notAborted{false};
    int sock = -1;
    std::optional<TAddressInfo> local;
    std::string errorText;
    int32_t errorCode = 0;
    if (!ConnectSocket(address, 0, FIPVersion, false, notAborted, sock, local, errorText, errorCode)) {
        SetLastError(std::move(errorText), errorCode);
        RaiseRecordedError(*this);
    }
    std::scoped_lock lock(FSockLock);
    FSd.store(sock);
}

void TCRVioTcp::Listen(int backlog) {
    const int sd = FSd.load();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    const linger lingerOption{1, 5};
    setsockopt(sd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    if (::listen(sd, backlog) != 0) {
        const int32_t code = GetSocketError();
        CloseHandle();
        RaiseLastError(FormatCodeError(SErrorOnListening, code), code);
    }
}

std::pair<int, TAddressInfo> TCRVioTcp::Accept() {
    const int sd = FSd.load();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    TAddressInfo remote;
    socklen_t length = sizeof(remote.Address);
    int handle;
    do {
        handle = ::accept4(sd, reinterpret_cast<sockaddr*>(&remote.Address), &length, SOCK_CLOEXEC);
    } while (handle == -1 && errno == EINTR);
    if (handle == -1) {
        const int32_t code = GetSocketError();
        RaiseLastError(FormatCodeError(SErrorOnAccepting, code), code);
    }
    remote.Family = remote.Address.ss_family;
    remote.Protocol = IPPROTO_TCP;
    remote.AddressLength = remote.Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return {handle, remote};
}

std::unique_ptr<TCRVioTcp> TCRVioTcp::CreateFromAccepted(int handle, const TAddressInfo& remoteAddress) {
    auto vio = std::make_unique<TCRVioTcp>();
    vio->FSd.store(handle);
    vio->FIPVersion = FIPVersion;
    vio->FRemoteSockAddr = remoteAddress;
    SetNoDelayOption(handle);
    SetKeepAliveOption(handle, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE) != 0);
    return vio;
}

void TCRVioTcp::ShutdownSocket(int how) {
    ShutdownSocketHandle(FSd.load(), how);
}

int TCRVioTcp::SetSocketOption(int level, int option, int32_t value) {
    const int sd = FSd.load();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    return setsockopt(sd, level, option, &value, sizeof(value));
}

int32_t TCRVioTcp::GetSocketOption(int level, int option) {
    const int sd = FSd.load();
    if (sd == -1) {
        throw SocketException(SSocketNotConnected);
    }
    int32_t value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(sd, level, option, &value, &length) != 0) {
        const int32_t code = GetSocketError();
        RaiseLastError(FormatCodeError(SErrorOnRetrievingOptions, code), code);
    }
    return value;
}

int64_t TCRVioTcp::UnacknowledgedBytes() {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    int queued = 0;
    if (sd == -1 || ::ioctl(sd, SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    return queued;
}

TSendProgress TCRVioTcp::SendProgress() {
    // The count first: a send between the two reads (another thread's) can only make the peer
    // seem to have taken less, never more, so that no write of ours passes for the peer's life.
    const int64_t written = FWrittenBytes.load(std::memory_order_relaxed);
    return {written, UnacknowledgedBytes()};
}

TSendRoom TCRVioTcp::SendRoom(int64_t bytes) {
    const TSocketUse use(*this);
    const int sd = use.Handle();
    if (sd == -1) {
        return TSendRoom::srFree;  // the write fails at once
    }
    if (bytes <= SmallWriteBytes) {
        // Writable once a third of the send buffer is free (and on a failure, which a write
        // meets at once): far more than a small write needs.
        pollfd fd{sd, POLLOUT, 0};
        return ::poll(&fd, 1, 0) == 0 ? TSendRoom::srFull : TSendRoom::srFree;
    }
    // A send waits while what is queued, counted with the kernel's bookkeeping of each buffer
    // (well below the bytes themselves for the large buffers TCP queues), fills the send
    // buffer: half of it holds the bytes whatever that bookkeeping comes to.
    int buffer = 0;
    socklen_t length = sizeof(buffer);
    int queued = 0;
    if (::getsockopt(sd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 ||
        ::ioctl(sd, SIOCOUTQ, &queued) != 0) {
        return TSendRoom::srFull;  // cannot tell: the write may wait
    }
    return bytes <= static_cast<int64_t>(buffer) / 2 - queued ? TSendRoom::srFree : TSendRoom::srFull;
}

const TAddressInfo& TCRVioTcp::GetLocalSockAddr() {
    if (!FLocalSockAddr && FRemoteSockAddr) {
        TAddressInfo local;
        socklen_t length = sizeof(local.Address);
        if (getsockname(FSd.load(), reinterpret_cast<sockaddr*>(&local.Address), &length) != 0) {
            const int32_t code = GetSocketError();
            throw SocketException(VioFormat(SSocketErrWithErr, code, code), code);
        }
        local.Family = local.Address.ss_family;
        local.Protocol = IPPROTO_TCP;
        local.AddressLength = length;
        FLocalSockAddr = local;
    }
    if (!FLocalSockAddr) {
        throw SocketException(SSocketNotConnected);
    }
    return *FLocalSockAddr;
}

const TAddressInfo& TCRVioTcp::GetRemoteSockAddr() {
    if (!FRemoteSockAddr) {
        throw SocketException(SSocketNotConnected);
    }
    return *FRemoteSockAddr;
}

std::string TCRVioTcp::GetAddressText(const TAddressInfo& address) {
    if (address.Family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.Address);
        std::string text;
        for (int group = 0; group < 8; ++group) {
            const unsigned value =
                (in6->sin6_addr.s6_addr[2 * group] << 8) | in6->sin6_addr.s6_addr[2 * group + 1];
            if (group > 0) {
                text += ':';
            }
            text += VioFormat("%04X", value);
        }
        return text;
    }
    if (address.Family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.Address);
        return IPv4AddressToStr(in4->sin_addr.s_addr);
    }
    throw SocketException(SUnknownSocketError);
}

int32_t TCRVioTcp::GetAddressPort(const TAddressInfo& address) {
    if (address.Family != AF_INET6 && address.Family != AF_INET) {
        throw SocketException(SUnknownSocketError);
    }
    return address.GetPort();
}

}  // namespace halvik
