#pragma once

// A loopback peer for login-deadline tests: it accepts and then stalls (reads, never
// answers) or drips: after the client's first bytes it sends a prefix (a TLS record header
// announcing a long body, an SSH identification without its line end), then one byte every
// 200 ms. Either way each read sees progress or waits in vain, and only a deadline over the
// whole connect ends it.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "tests/net/ProxyPeers.h"

namespace halvik::test {

class TSlowPeer {
public:
    enum TMode { mStall, mDrip };
    TSlowPeer(TMode mode, std::vector<uint8_t> dripPrefix) : FMode(mode), FPrefix(std::move(dripPrefix)) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FPort = BindLoopback(FListen, false);
        ::listen(FListen, 8);
        FThread = std::thread([this] { Serve(); });
    }
    ~TSlowPeer() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    TSlowPeer(const TSlowPeer&) = delete;
    TSlowPeer& operator=(const TSlowPeer&) = delete;

    int Port() const { return FPort; }

private:
    void Serve() {
        std::vector<int> accepted;
        while (!FStop) {
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0) {
                break;
            }
            accepted.push_back(fd);
            char first[512];
            ::recv(fd, first, sizeof(first), 0);
            if (FMode == mDrip) {
                ::send(fd, FPrefix.data(), FPrefix.size(), MSG_NOSIGNAL);
                for (int i = 0; i < 200 && !FStop; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    const uint8_t one = 0x02;
                    if (::send(fd, &one, 1, MSG_NOSIGNAL) != 1) {
                        break;
                    }
                }
            }
        }
        for (const int fd : accepted) {
            ::close(fd);
        }
    }

    TMode FMode;
    std::vector<uint8_t> FPrefix;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace halvik::test
