// The TCP transport's proxy handshakes: the client side run by Connect and the server side of
// SOCKS, over the handshakes of CRProxyHandshake.

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "net/CRProxyHandshake.h"
#include "net/CRVioTcp.h"

namespace halvik {

using Clock = std::chrono::steady_clock;

namespace {

const char* const SProxyTimeout = "Cannot connect to server on host '%s': Connection timed out";
const char* const SProxyClosed = "The proxy closed the connection during its handshake";
const char* const SClientClosed = "The Socks client closed the connection during its request";
const char* const SWriteFailed = "Error on data writing to the connection";

}  // namespace

// The transport as a handshake's byte stream: exact reads, each bounded by one deadline for
// the whole exchange, and complete writes.
class TVioProxyStream : public TProxyByteStream {
public:
    TVioProxyStream(TCRVioTcp& vio, std::optional<Clock::time_point> deadline, std::string timeoutText,
                    const char* closedText)
        : FVio(vio), FDeadline(deadline), FTimeoutText(std::move(timeoutText)), FClosedText(closedText) {}

    // Fills the whole buffer or throws. Each pass hands ReceiveUntil only the part still missing:
    // for 10 bytes, a receive of 4 leaves a span of 6 for the next pass. The deadline is a fixed
    // point in time, so further passes do not extend it. An empty buffer returns without touching
    // the socket.
    void ReadExact(std::span<uint8_t> buffer) override {
        while (!buffer.empty()) {
            const int32_t n = FVio.ReceiveUntil(buffer, FDeadline);
            if (n < 0) {
                throw SocketException(FTimeoutText, ETIMEDOUT);
            }
            if (n == 0) {
                // Zero covers both an orderly close and a failed receive; only a non-empty last
                // error tells them apart, and then its own code is passed on instead of -1.
                std::string text = FVio.LastError();
                if (text.empty()) {
                    throw SocketException(FClosedText, -1);
                }
                throw SocketException(std::move(text), FVio.LastErrorCode());
            }
            buffer = buffer.subspan(static_cast<size_t>(n));
        }
    }

    void Write(std::span<const uint8_t> buffer) override {
        if (FVio.Write(buffer) != static_cast<int32_t>(buffer.size())) {
            std::string text = FVio.LastSendError();
            throw SocketException(text.empty() ? std::string(SWriteFailed) : std::move(text),
                                  FVio.LastSendErrorCode());
        }
    }

private:
    TCRVioTcp& FVio;
    std::optional<Clock::time_point> FDeadline;
    std::string FTimeoutText;
    // Not copied, so the text must outlive the stream; both callers in the transport pass string
    // constants.
    const char* FClosedText;
};

// With a deadline, poll does the waiting and the receive follows once poll reports something;
// without one, the call goes straight to ReadNoWait.
int32_t TCRVioTcp::ReceiveUntil(std::span<uint8_t> buffer, std::optional<Clock::time_point> deadline) {
    if (deadline) {
        const TSocketUse use(*this);
        const int sd = use.Handle();
        if (sd == -1) {
            throw SocketException(SSocketNotConnected);
        }
        for (;;) {
            // Computed anew on each pass, so an interrupted poll does not restart the full wait.
            // Rounding up matters: 0.4 ms left becomes 1, where truncation would give 0 and report
            // the time-out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return -1;
            }
            pollfd fd{sd, POLLIN, 0};
            const int r = ::poll(&fd, 1, BoundByDeadline(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX))));
            if (r > 0) {
                // Poll also returns a positive count for a hang-up or socket error, which the
                // receive below then turns into its result.
                break;
            }
            if (r < 0 && errno != EINTR) {
                break;  // the receive reports why
            }
            // Two limits can end the poll: the transport's own deadline throws here, while the
            // handshake's leads to another pass, which finds nothing left and returns -1.
            if (r == 0 && HasDeadline() && DeadlineLeftMs() == 0) {
                throw DeadlineError();
            }
        }
    }
    return ReadNoWait(buffer);
}

void TCRVioTcp::RunProxyHandshake(Clock::time_point start) {
    // One deadline for the whole handshake: what is left of the connect time-out (or, without
    // one, the receive time-out), so that a proxy that drips its reply cannot stretch it.
    std::optional<Clock::time_point> deadline;
    if (FConnectionTimeout > 0) {
        // Counted from the start of Connect: with a time-out of 10 s and 3 s already spent
        // connecting, the proxy has 7 s left.
        deadline = start + std::chrono::seconds(FConnectionTimeout);
    } else if (FReceiveTimeout.load() > 0) {
        deadline = start + std::chrono::seconds(FReceiveTimeout.load());
    }
    TVioProxyStream stream(*this, deadline, VioFormat(SProxyTimeout, FHostname.c_str()), SProxyClosed);
    const TProxyTarget target{FHostname, FPort, FIPVersion};
    TProxyCredentials credentials{FProxyOptions.Username, {}};
    credentials.Password.assign(FProxyOptions.Password.begin(), FProxyOptions.Password.end());
    switch (FProxyOptions.SocksVersion) {
        // On this path svNoSocks still means a proxy, one spoken to with HTTP CONNECT.
        case TCRSocksVersion::svNoSocks:
            HttpConnectHandshake(stream, target, credentials, FHttpUserAgent);
            break;
        case TCRSocksVersion::svSocks4:
            Socks4Handshake(stream, target, FProxyOptions.Username);
            break;
        case TCRSocksVersion::svSocks5:
            Socks5Handshake(stream, target, credentials,
                            FProxyOptions.ResolveDNS ? TSocksAddressMode::amResolve : TSocksAddressMode::amAsGiven);
            break;
    }
}

void TCRVioTcp::ReadSocksRequest(std::string& host, int32_t& port) {
    std::optional<Clock::time_point> deadline;
    if (FReceiveTimeout.load() > 0) {
        deadline = Clock::now() + std::chrono::seconds(FReceiveTimeout.load());
    }
    const int32_t code = ETIMEDOUT;
    TVioProxyStream stream(*this, deadline,
                           VioFormat("Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
                                     SystemErrorText(code).c_str(), code, code),
                           SClientClosed);
    // Reset first, so that a request that throws does not leave the version of an earlier one
    // behind; host and port are then unchanged as well.
    FSocksServerVersion = TCRSocksVersion::svNoSocks;
    TSocksRequest request = ReadSocksRequestFrom(stream);
    FSocksServerVersion = request.Version;
    host = std::move(request.Host);
    port = request.Port;
}

void TCRVioTcp::SendSocksReply(const std::string& host, int32_t port) {
    const std::vector<uint8_t> reply = BuildSocksReply(FSocksServerVersion, host, port);
    // This stream only writes, so it needs no deadline or time-out text.
    TVioProxyStream stream(*this, std::nullopt, std::string(), SClientClosed);
    stream.Write(reply);
}

}  // namespace halvik
