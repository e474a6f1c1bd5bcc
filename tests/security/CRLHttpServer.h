#pragma once

// A loopback HTTP server for the CRL download tests: each connection's request is answered
// by the handler, chunk by chunk with a pause between chunks, and its target is logged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/x509/ScCRL.h"
#include "security/x509/ScCRLSource.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik::test {

// Serves each connection's request with the handler's answer: (path) -> chunks of the
// answer, sent with Pause between them. Logs the request targets. At most 64 connections.
class THttpServer {
public:
    struct TAnswer {
        std::vector<std::string> Chunks;
        std::chrono::milliseconds Pause{0};
    };
    using THandler = std::function<TAnswer(const std::string& path)>;

    explicit THttpServer(THandler handler) : FHandler(std::move(handler)) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(FListen, 8);
        socklen_t length = sizeof(a);
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &length);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~THttpServer() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }
    std::vector<std::string> Log() {
        std::scoped_lock lock(FLock);
        return FLog;
    }

private:
    void Serve() {
        for (int served = 0; served < 64 && !FStop; ++served) {
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
                   ::recv(fd, &c, 1, 0) == 1) {
                head += c;
            }
            const size_t space = head.find(' ');
            const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            {
                std::scoped_lock lock(FLock);
                FLog.push_back(path);
            }
            const TAnswer answer = FHandler(path);
            for (const std::string& chunk : answer.Chunks) {
                if (FStop || ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
                std::this_thread::sleep_for(answer.Pause);
            }
            ::close(fd);
        }
    }

    THandler FHandler;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<std::string> FLog;
    std::thread FThread;
};

// The fixture certificates name http://127.0.0.1/...; a test's server has its own port:
// downloads go to base (http://127.0.0.1:port) with the same path.
inline TScCRLDownloader ToLoopback(std::string base) {
    return [base = std::move(base)](const std::string& url, const TScCRLDownloadLimits& limits,
                                    const TProxyOptions* proxy) {
        return ScDownloadCRL(base + url.substr(std::string("http://127.0.0.1").size()), limits, proxy);
    };
}

inline std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The DER bytes of a CRL of tests/data/certs/crl.
inline std::string CRLFile(const std::string& name) {
    auto crl = TScCRL::Create();
    crl->ImportFromFile(CertsDir() + "/crl/" + name);
    const std::vector<uint8_t> der = crl->ExportTo(cfCER);
    return std::string(der.begin(), der.end());
}

// Serves the fixture chain's two points, /root.crl and /inter.crl; 404 for any other path.
inline THttpServer::THandler RootAndInterCRLs(std::string root, std::string inter) {
    return [root = std::move(root), inter = std::move(inter)](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/root.crl" || path == "/inter.crl") {
            return {{Answer("200 OK", "", path == "/root.crl" ? root : inter)}};
        }
        return {{Answer("404 Not Found", "", "")}};
    };
}

}  // namespace halvik::test
