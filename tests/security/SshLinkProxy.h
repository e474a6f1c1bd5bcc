#pragma once

// A relay on 127.0.0.1 between an SSH client and its server, for the tests of a link that is
// slow or stops: it carries one connection both ways, each way at a rate of its own (bytes a
// second; 0: as fast as the bytes come), and on the test's word stops reading the client,
// stops passing (and reading) the server's bytes, or sends the client bytes of its own in place
// of the server's. The client's side has a small receive buffer by default, so that the
// client's sends wait as soon as the relay stops reading it; with the system's buffers
// (ClientReceiveBuffer 0) it acknowledges a slow read the way a local forwarder does, a window
// of up to 64 KiB at a time. The relay's thread wakes every 10 ms to pace.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/net/ProxyPeers.h"

namespace halvik::test {

class TLinkProxy {
public:
    struct TOptions {
        uint64_t UpRate = 0;    // client to server, bytes a second (0: unpaced)
        uint64_t DownRate = 0;  // server to client
        int ClientReceiveBuffer = 4096;  // SO_RCVBUF of the client's side (0: the system's)
        // TCP_MAXSEG of the client's side (0: the system's). Loopback's segments of 64 KiB make
        // a slow reader's window open in steps of half its buffer; a network's are smaller.
        int ClientMss = 0;
    };

    TLinkProxy(int serverPort, TOptions options) : FServerPort(serverPort), FOptions(options) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FOptions.ClientReceiveBuffer > 0) {
            // Set before listen: an accepted socket takes it, and its window is sized by it.
            ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &FOptions.ClientReceiveBuffer,
                         sizeof(FOptions.ClientReceiveBuffer));
        }
        if (FOptions.ClientMss > 0) {
            ::setsockopt(FListen, IPPROTO_TCP, TCP_MAXSEG, &FOptions.ClientMss, sizeof(FOptions.ClientMss));
        }
        FUpRate = FOptions.UpRate;
        FPort = BindLoopback(FListen, false);
        ::listen(FListen, 1);
        FThread = std::thread([this] { Run(); });
    }
    ~TLinkProxy() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    TLinkProxy(const TLinkProxy&) = delete;
    TLinkProxy& operator=(const TLinkProxy&) = delete;

    int Port() const { return FPort; }
    // The pace of the client's bytes from now on (0: unpaced).
    void PaceUp(uint64_t rate) { FUpRate = rate; }
    // The client's bytes from now on in bursts: `bytes` as fast as they come, then nothing for
    // `pause`, and again (bytes 0: no bursts). Beside PaceUp, which paces each burst.
    void BurstUp(uint64_t bytes, std::chrono::milliseconds pause) {
        FUpPauseMs = pause.count();
        FUpBurst = bytes;
    }
    // Stops reading the client (its sends wait once the buffers are full), or goes on.
    void HoldUp(bool hold) { FHoldUp = hold; }
    // Stops reading the server and passing what of it is read, or goes on.
    void HoldDown(bool hold) { FHoldDown = hold; }
    // The server stops answering and reading: both of the above.
    void Freeze() {
        HoldUp(true);
        HoldDown(true);
    }
    // Sends bytes to the client in place of the server's: what of the server's was read is
    // passed first, the server's later bytes are dropped.
    void InjectDown(std::vector<uint8_t> bytes) {
        std::scoped_lock lock(FInjectLock);
        FInject.insert(FInject.end(), bytes.begin(), bytes.end());
        FInjecting = true;
    }
    // The client's bytes passed to the server so far.
    uint64_t UpBytes() const { return FUpBytes.load(); }

private:
    using Clock = std::chrono::steady_clock;

    struct TWay {
        int From = -1;
        int To = -1;
        uint64_t Rate = 0;
        double Tokens = 0;
        uint64_t Burst = 0;      // bytes a burst (0: none)
        uint64_t BurstLeft = 0;  // of the burst under way
        std::chrono::milliseconds Pause{0};
        Clock::time_point PausedUntil;
        std::vector<uint8_t> Pending;
        bool Ended = false;  // From reached its end
        bool Shut = false;   // To was told so
    };

    static void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

    // Bytes the way may read now.
    static size_t Allowance(const TWay& way) {
        constexpr size_t Chunk = 16384;
        size_t allowed = Chunk;
        if (way.Burst != 0) {
            if (Clock::now() < way.PausedUntil) {
                return 0;
            }
            allowed = std::min<size_t>(allowed, way.BurstLeft == 0 ? way.Burst : way.BurstLeft);
        }
        if (way.Rate == 0) {
            return allowed;
        }
        return std::min(allowed, static_cast<size_t>(way.Tokens));
    }

    static void Refill(TWay& way, double seconds) {
        if (way.Rate != 0) {
            // At most a twentieth of a second's worth at once: the pace stays even.
            const double cap = std::max(1.0, static_cast<double>(way.Rate) / 20);
            way.Tokens = std::min(cap, way.Tokens + static_cast<double>(way.Rate) * seconds);
        }
    }

    // False once the way cannot go on (a failure on either side).
    static bool Read(TWay& way, std::atomic<uint64_t>* counter) {
        uint8_t buffer[16384];
        const ssize_t n = ::recv(way.From, buffer, std::min(sizeof(buffer), Allowance(way)), 0);
        if (n > 0) {
            way.Pending.insert(way.Pending.end(), buffer, buffer + n);
            if (way.Rate != 0) {
                way.Tokens -= static_cast<double>(n);
            }
            if (way.Burst != 0) {
                way.BurstLeft = (way.BurstLeft == 0 ? way.Burst : way.BurstLeft) - static_cast<uint64_t>(n);
                if (way.BurstLeft == 0) {
                    way.PausedUntil = Clock::now() + way.Pause;
                }
            }
            if (counter != nullptr) {
                *counter += static_cast<uint64_t>(n);
            }
            return true;
        }
        if (n == 0) {
            way.Ended = true;
            return true;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    static bool Flush(int to, std::vector<uint8_t>& pending) {
        const ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(pending.begin(), pending.begin() + n);
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    void Run() {
        int client = -1;
        while (!FStop && client < 0) {
            pollfd listening{FListen, POLLIN, 0};
            if (::poll(&listening, 1, 10) == 1) {
                client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        if (client < 0) {
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(FServerPort));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        NonBlocking(client);
        NonBlocking(server);
        TWay up;
        up.From = client;
        up.To = server;
        TWay down;
        down.From = server;
        down.To = client;
        down.Rate = FOptions.DownRate;
        auto last = Clock::now();
        bool alive = true;
        while (!FStop && alive) {
            const auto now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            last = now;
            up.Rate = FUpRate.load();
            up.Pause = std::chrono::milliseconds(FUpPauseMs.load());
            up.Burst = FUpBurst.load();
            Refill(up, seconds);
            Refill(down, seconds);
            std::vector<uint8_t> inject;
            bool injecting = false;
            {
                std::scoped_lock lock(FInjectLock);
                injecting = FInjecting;
                if (injecting && down.Pending.empty()) {
                    inject.swap(FInject);
                }
            }
            down.Pending.insert(down.Pending.end(), inject.begin(), inject.end());
            const bool readUp = !FHoldUp && !up.Ended && up.Pending.empty() && Allowance(up) > 0;
            const bool readDown = !FHoldDown && !down.Ended && down.Pending.empty() && Allowance(down) > 0;
            pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
            fds[0].events = static_cast<short>((readUp ? POLLIN : 0) |
                                               (!down.Pending.empty() && (!FHoldDown || injecting) ? POLLOUT : 0));
            fds[1].events = static_cast<short>((readDown ? POLLIN : 0) | (!up.Pending.empty() ? POLLOUT : 0));
            if (::poll(fds, 2, 10) <= 0) {
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && readUp) {
                alive = Read(up, &FUpBytes);
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && readDown) {
                alive = alive && Read(down, nullptr);
                if (injecting) {
                    down.Pending.clear();  // the server's bytes after the injection are dropped
                }
            }
            if ((fds[1].revents & (POLLOUT | POLLERR)) != 0 && !up.Pending.empty()) {
                alive = alive && Flush(server, up.Pending);
            }
            if ((fds[0].revents & (POLLOUT | POLLERR)) != 0 && !down.Pending.empty()) {
                alive = alive && Flush(client, down.Pending);
            }
            for (TWay* way : {&up, &down}) {
                if (way->Ended && way->Pending.empty() && !way->Shut) {
                    ::shutdown(way->To, SHUT_WR);
                    way->Shut = true;
                }
            }
            alive = alive && !(up.Shut && down.Shut);
        }
        ::close(server);
        ::close(client);
    }

    int FServerPort;
    TOptions FOptions;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FUpRate{0};
    std::atomic<uint64_t> FUpBurst{0};
    std::atomic<int64_t> FUpPauseMs{0};
    std::atomic<bool> FHoldUp{false};
    std::atomic<bool> FHoldDown{false};
    std::atomic<uint64_t> FUpBytes{0};
    std::mutex FInjectLock;  // guards FInject and FInjecting
    std::vector<uint8_t> FInject;
    bool FInjecting = false;
    std::thread FThread;  // last: starts after everything it uses
};

}  // namespace halvik::test
