#pragma once

// A relay on 127.0.0.1 between an SSH client and its server, for the tests of a link that is
// slow or stops: it carries one connection both ways, each way at a rate of its own (bytes a
// second; 0: as fast as the bytes come), and on the test's word stops reading the client,
// stops passing (and reading) the server's bytes (at once, or after a given number of them),
// takes the client's bytes and passes nothing on (a forwarder whose far side died without a
// word), or sends the client bytes of its own in place of the server's. The client's side has a small receive buffer by default, so that the
// client's sends wait as soon as the relay stops reading it; with the system's buffers
// (ClientReceiveBuffer 0) it acknowledges a slow read the way a local forwarder does, a window
// of up to 64 KiB at a time. The relay's thread wakes every 10 ms to pace. With PassOthers it
// also carries the connections before and after the one the controls act on, plainly.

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
#include <memory>
#include <mutex>
#include <string>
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
        // Which accepted connection the rates and controls act on (1: the first).
        int ControlledConnection = 1;
        // Connections other than that one are carried too, plainly (false: only that one is
        // accepted, and it must be the first).
        bool PassOthers = false;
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
    // Stops reading the server and passing what of it is read, or goes on (also after
    // HoldDownAfter).
    void HoldDown(bool hold) {
        if (!hold) {
            FDownLimit = NoLimit;
        }
        FHoldDown = hold;
    }
    // Passes `bytes` more of the server's bytes, then holds the rest as HoldDown does (a link
    // that stops in the middle of an answer).
    void HoldDownAfter(uint64_t bytes) { FDownLimit = FDownBytes.load() + bytes; }
    // HoldDown(true) from the moment the relay reads the client's bytes that carry `marker`,
    // before it passes them on: the server's answer to the request they belong to waits here,
    // whatever the requests before it got. Once; HoldDown(false) lets it go.
    void HoldDownAfterUp(const std::string& marker) {
        std::scoped_lock lock(FMarkLock);
        FMarker.assign(marker.begin(), marker.end());
        FMarkTail.clear();
    }
    // The server stops answering and reading: both of the above.
    void Freeze() {
        HoldUp(true);
        HoldDown(true);
    }
    // Takes every byte of the client from now on and drops it, passing nothing either way (the
    // server's bytes wait unread), or goes on.
    void Swallow(bool swallow) { FSwallow = swallow; }
    // Ends every connection it carries (both sides closed, a FIN each way) and takes no more:
    // what the destructor does, from any thread, the object left in place.
    void Cut() { FCut = true; }
    // Sends bytes to the client in place of the server's: what of the server's was read is
    // passed first, the server's later bytes are dropped.
    void InjectDown(std::vector<uint8_t> bytes) {
        std::scoped_lock lock(FInjectLock);
        FInject.insert(FInject.end(), bytes.begin(), bytes.end());
        FInjecting = true;
    }
    // The client's bytes passed to the server so far.
    uint64_t UpBytes() const { return FUpBytes.load(); }
    // The server's bytes read so far (all passed on, or passing).
    uint64_t DownBytes() const { return FDownBytes.load(); }
    // The client's bytes taken and dropped so far (Swallow).
    uint64_t SwallowedBytes() const { return FSwallowed.load(); }
    // The connections accepted so far.
    int Accepted() const { return FAccepted.load(); }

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
        uint64_t Left = UINT64_MAX;  // bytes it may still read (HoldDownAfter)
        bool Ended = false;  // From reached its end
        bool Shut = false;   // To was told so
    };

    static void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

    // Bytes the way may read now.
    static size_t Allowance(const TWay& way) {
        constexpr size_t Chunk = 16384;
        size_t allowed = static_cast<size_t>(std::min<uint64_t>(Chunk, way.Left));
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

    // Holds the server's bytes once the client's bytes read so far carry the marker (see
    // HoldDownAfterUp); `read` are the ones read last.
    void LookForMarker(const std::vector<uint8_t>& read) {
        std::scoped_lock lock(FMarkLock);
        if (FMarker.empty()) {
            return;
        }
        FMarkTail.insert(FMarkTail.end(), read.begin(), read.end());
        if (std::search(FMarkTail.begin(), FMarkTail.end(), FMarker.begin(), FMarker.end()) !=
            FMarkTail.end()) {
            FHoldDown = true;
            FMarker.clear();
            FMarkTail.clear();
            return;
        }
        // What may still begin the marker across the next read.
        if (FMarkTail.size() >= FMarker.size()) {
            FMarkTail.erase(FMarkTail.begin(),
                            FMarkTail.end() - static_cast<std::ptrdiff_t>(FMarker.size() - 1));
        }
    }

    static bool Flush(int to, std::vector<uint8_t>& pending) {
        const ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(pending.begin(), pending.begin() + n);
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    // One connection carried: the client's way up and the server's way down.
    struct TCarried {
        int Client = -1;
        int Server = -1;
        bool Controlled = false;
        bool Alive = true;
        TWay Up;
        TWay Down;
    };

    // Connects to the server for an accepted client; false (both closed) when it refuses.
    bool Carry(int client, bool controlled, TCarried& carried) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(FServerPort));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(server);
            ::close(client);
            return false;
        }
        NonBlocking(client);
        NonBlocking(server);
        carried.Client = client;
        carried.Server = server;
        carried.Controlled = controlled;
        carried.Up.From = client;
        carried.Up.To = server;
        carried.Down.From = server;
        carried.Down.To = client;
        carried.Down.Rate = controlled ? FOptions.DownRate : 0;
        return true;
    }

    // One round of a carried connection; false once it cannot go on.
    bool Step(TCarried& c, const pollfd& clientFd, const pollfd& serverFd) {
        TWay& up = c.Up;
        TWay& down = c.Down;
        const bool injecting = c.Controlled && FInjectingNow;
        const bool swallow = c.Controlled && FSwallow;
        bool alive = true;
        if ((clientFd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (clientFd.events & POLLIN) != 0) {
            alive = Read(up, c.Controlled && !swallow ? &FUpBytes : nullptr);
            if (swallow) {
                FSwallowed += up.Pending.size();
                up.Pending.clear();
            }
            if (c.Controlled) {
                LookForMarker(up.Pending);
            }
        }
        const bool holdDown = c.Controlled && (FHoldDown || FSwallow);
        if ((serverFd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (serverFd.events & POLLIN) != 0) {
            alive = alive && Read(down, c.Controlled ? &FDownBytes : nullptr);
            if (injecting) {
                down.Pending.clear();  // the server's bytes after the injection are dropped
            }
        }
        if ((serverFd.revents & (POLLOUT | POLLERR)) != 0 && !up.Pending.empty()) {
            alive = alive && Flush(c.Server, up.Pending);
        }
        if ((clientFd.revents & (POLLOUT | POLLERR)) != 0 && !down.Pending.empty() &&
            (!holdDown || injecting)) {
            alive = alive && Flush(c.Client, down.Pending);
        }
        for (TWay* way : {&up, &down}) {
            if (way->Ended && way->Pending.empty() && !way->Shut) {
                ::shutdown(way->To, SHUT_WR);
                way->Shut = true;
            }
        }
        return alive && !(up.Shut && down.Shut);
    }

    void Run() {
        std::vector<std::unique_ptr<TCarried>> carried;
        bool listening = true;
        auto last = Clock::now();
        while (!FStop && !FCut) {
            const auto now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            last = now;
            {
                std::scoped_lock lock(FInjectLock);
                FInjectingNow = FInjecting;
            }
            // The polled descriptors: the listening socket first (while it accepts), then each
            // connection's client and server.
            std::vector<pollfd> fds;
            if (listening) {
                fds.push_back({FListen, POLLIN, 0});
            }
            for (auto& c : carried) {
                TWay& up = c->Up;
                TWay& down = c->Down;
                const bool holdUp = c->Controlled && FHoldUp && !FSwallow;
                const bool holdDown = c->Controlled && (FHoldDown || FSwallow);
                const bool injecting = c->Controlled && FInjectingNow;
                if (c->Controlled) {
                    up.Rate = FUpRate.load();
                    up.Pause = std::chrono::milliseconds(FUpPauseMs.load());
                    up.Burst = FUpBurst.load();
                    if (injecting && down.Pending.empty()) {
                        std::scoped_lock lock(FInjectLock);
                        down.Pending.insert(down.Pending.end(), FInject.begin(), FInject.end());
                        FInject.clear();
                    }
                }
                if (c->Controlled) {
                    const uint64_t limit = FDownLimit.load();
                    const uint64_t passed = FDownBytes.load();
                    down.Left = limit == NoLimit ? NoLimit : (limit > passed ? limit - passed : 0);
                }
                Refill(up, seconds);
                Refill(down, seconds);
                const bool readUp = !holdUp && !up.Ended && up.Pending.empty() && Allowance(up) > 0;
                const bool readDown = !holdDown && !down.Ended && down.Pending.empty() && Allowance(down) > 0;
                fds.push_back(
                    {c->Client,
                     static_cast<short>((readUp ? POLLIN : 0) |
                                        (!down.Pending.empty() && (!holdDown || injecting) ? POLLOUT : 0)),
                     0});
                fds.push_back(
                    {c->Server,
                     static_cast<short>((readDown ? POLLIN : 0) | (!up.Pending.empty() ? POLLOUT : 0)), 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) {
                continue;
            }
            size_t next = 0;
            if (listening && (fds[next++].revents & POLLIN) != 0) {
                const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int number = ++FAccepted;
                    const bool controlled = number == FOptions.ControlledConnection;
                    auto c = std::make_unique<TCarried>();
                    if (Carry(client, controlled, *c)) {
                        carried.push_back(std::move(c));
                    }
                    listening = FOptions.PassOthers || number < FOptions.ControlledConnection;
                }
            }
            for (auto& c : carried) {
                if (next + 2 > fds.size()) {
                    break;  // accepted in this round: polled from the next one on
                }
                c->Alive = Step(*c, fds[next], fds[next + 1]);
                next += 2;
            }
            for (auto it = carried.begin(); it != carried.end();) {
                if (!(*it)->Alive) {
                    ::close((*it)->Server);
                    ::close((*it)->Client);
                    it = carried.erase(it);
                } else {
                    ++it;
                }
            }
            if (!listening && carried.empty() && !FOptions.PassOthers) {
                break;  // the one connection ended
            }
        }
        for (auto& c : carried) {
            ::close(c->Server);
            ::close(c->Client);
        }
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
    std::atomic<bool> FSwallow{false};
    std::atomic<bool> FCut{false};
    std::atomic<uint64_t> FUpBytes{0};
    static constexpr uint64_t NoLimit = UINT64_MAX;
    std::atomic<uint64_t> FDownBytes{0};
    std::atomic<uint64_t> FDownLimit{NoLimit};
    std::atomic<uint64_t> FSwallowed{0};
    std::atomic<int> FAccepted{0};
    std::mutex FMarkLock;            // guards FMarker and FMarkTail
    std::vector<uint8_t> FMarker;    // see HoldDownAfterUp; empty: none armed
    std::vector<uint8_t> FMarkTail;  // the client's last bytes, for a marker across reads
    std::mutex FInjectLock;  // guards FInject and FInjecting
    std::vector<uint8_t> FInject;
    bool FInjecting = false;
    bool FInjectingNow = false;  // FInjecting as the relay's thread read it for this round
    std::thread FThread;  // last: starts after everything it uses
};

}  // namespace halvik::test
