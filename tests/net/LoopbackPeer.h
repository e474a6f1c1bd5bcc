#pragma once

// A small loopback peer for the transport tests: listens on 127.0.0.1 or ::1 on a free port,
// accepts one connection on its own thread and runs the test's script on the accepted
// socket. Written with plain system calls so that it shares no code with the transport
// under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvik::test {

class TLoopbackPeer {
public:
    using TScript = std::function<void(int fd)>;

    // Binds and listens at once; `script` runs on the accepted socket, which is closed after.
    explicit TLoopbackPeer(TScript script, bool ipv6 = false, int backlog = 4) : FScript(std::move(script)) {
        FListen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            FBound = ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            FBound = ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        if (FBound) {
            ::listen(FListen, backlog);
            sockaddr_storage s{};
            socklen_t length = sizeof(s);
            getsockname(FListen, reinterpret_cast<sockaddr*>(&s), &length);
            FPort = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        }
        if (FScript && FBound) {
            FThread = std::thread([this] {
                const int fd = ::accept(FListen, nullptr, nullptr);
                if (fd >= 0) {
                    FScript(fd);
                    ::close(fd);
                }
            });
        }
    }

    ~TLoopbackPeer() {
        if (FListen >= 0) {
            ::shutdown(FListen, SHUT_RDWR);
        }
        if (FThread.joinable()) {
            FThread.join();
        }
        if (FListen >= 0) {
            ::close(FListen);
        }
    }

    bool Bound() const { return FBound; }
    int Port() const { return FPort; }
    int ListenFd() const { return FListen; }

    static void SendAll(int fd, const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Reads until `count` bytes arrived or the peer closed.
    static std::vector<uint8_t> ReceiveAll(int fd, size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::recv(fd, bytes.data() + done, count - done, 0);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

    // A plain-socket client of 127.0.0.1:port: the connected socket, or -1.
    static int ConnectLoopback(int32_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Waits until the other side closes (or a byte arrives).
    static void WaitForClose(int fd) {
        uint8_t b;
        while (::recv(fd, &b, 1, 0) > 0) {
        }
    }

private:
    TScript FScript;
    int FListen = -1;
    bool FBound = false;
    int FPort = 0;
    std::thread FThread;
};

inline std::vector<uint8_t> Pattern(size_t count, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

inline bool HasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace halvik::test
