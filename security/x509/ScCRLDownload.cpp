/*
 * Fetches one CRL over http or https under a single deadline, a body cap and a redirect cap. Each
 * round parses the current address, opens a new connection, sends one GET, and then returns the
 * body of a 200 answer, moves on to the address a redirect names, or throws. A helper thread
 * watches the connection for the length of a round and closes it at the deadline, so the download
 * thread and the helper share that connection and must part before it is released.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Thread.h"
#include "crypto/ScError.h"
#include "net/ScHttp.h"
#include "net/ScSecureConnection.h"
#include "security/x509/ScCRLSource.h"

namespace halvik {

namespace {

using TClock = std::chrono::steady_clock;

// Refusals made here carry seNotAvailable. Exceptions from the connection or the response keep
// their own type, unless the deadline has passed by the time they are caught.
[[noreturn]] void Refuse(const std::string& why) {
    throw EScError("CRL download: " + why, seNotAvailable);
}

// Closes the connection when the download's deadline passes, which ends a blocked read.
class TDeadlineGuard {
public:
    TDeadlineGuard(TScSecureConnection& connection, TClock::time_point deadline)
        : FThread([this, &connection, deadline] {
              // The predicate is tested again at the timeout, so a stop already set wins over the
              // deadline. Close runs with FLock held, so Expired and the destructor wait until it
              // has finished.
              std::unique_lock lock(FLock);
              if (!FDone.wait_until(lock, deadline, [this] { return FStop; })) {
                  FExpired = true;
                  connection.Close();
              }
          }) {}
    // Joining here means the thread cannot touch the connection once the guard is gone. The guard
    // must therefore be destroyed before the connection is released.
    ~TDeadlineGuard() {
        {
            std::scoped_lock lock(FLock);
            FStop = true;
        }
        FDone.notify_all();
        FThread.join();
    }
    bool Expired() {
        std::scoped_lock lock(FLock);
        return FExpired;
    }

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FStop = false;
    bool FExpired = false;
    // Declared last because members are built in order: the thread uses the lock, the condition
    // and the flags as soon as it starts.
    TThread FThread;
};

struct TTarget {
    bool Secure = false;
    std::string Host;
    int32_t Port = 80;
    std::string RequestTarget;
};

TTarget ParseTarget(const std::string& url) {
    const TScUrlParts parts = TScHttpParser::ParseURL(url);
    TTarget target;
    if (parts.Protocol == "https:") {
        target.Secure = true;
        target.Port = 443;
    } else if (parts.Protocol != "http:") {
        Refuse("only http and https addresses");
    }
    // An address with a user part is refused as well, under the same message.
    if (parts.Host.empty() || !parts.User.empty()) {
        Refuse("no host in the address");
    }
    target.Host = parts.Host;
    if (!parts.Port.empty()) {
        try {
            // The first character of Port is dropped before the conversion; stoi's exceptions
            // become a refusal.
            target.Port = std::stoi(parts.Port.substr(1));
        } catch (const std::exception&) {
            Refuse("bad port");
        }
    }
    target.RequestTarget = parts.Path + parts.Document + parts.Params + parts.Query;
    return target;
}

// The address a redirect names, absolute or relative to the current one's host.
std::string RedirectAddress(const std::string& location, const std::string& current) {
    if (location.find("://") != std::string::npos) {
        return location;
    }
    // The search starts past "://", so it finds the slash that ends the host. The origin keeps the
    // scheme and any port.
    const size_t hostEnd = current.find('/', current.find("://") + 3);
    const std::string origin = hostEnd == std::string::npos ? current : current.substr(0, hostEnd);
    return origin + (location.rfind('/', 0) == 0 ? location : "/" + location);
}

}  // namespace

std::vector<uint8_t> ScDownloadCRL(const std::string& url, const TScCRLDownloadLimits& limits,
                                   const TProxyOptions* proxy, TCRIOHandler* sslHandler) {
    // Taken once, before the loop, so redirects use up the same time allowance.
    const TClock::time_point deadline = TClock::now() + limits.Deadline;
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        const TTarget target = ParseTarget(current);
        if (target.Secure && sslHandler == nullptr) {
            Refuse("https connections without TLS");
        }
        TScSecureConnectionParameters parameters;
        parameters.Hostname = target.Host;
        parameters.Port = target.Port;
        if (target.Secure) {
            parameters.IsSecure = true;
            parameters.IOHandler = sslHandler;
            parameters.SSLOptions.ServerName = target.Host;  // the certificate names the host
        }
        const auto remaining = std::chrono::ceil<std::chrono::seconds>(deadline - TClock::now()).count();
        // Rounded up and at least 1: 14.2 seconds left give 15, and a deadline already past gives
        // 1. The guard still cuts at the exact moment.
        parameters.Timeout = static_cast<int32_t>(std::max<int64_t>(1, remaining));
        if (proxy != nullptr && !proxy->Hostname.empty()) {
            // The transport makes the proxy's handshake (CONNECT or SOCKS) for the target.
            parameters.ProxyOptions = *proxy;
            parameters.ProxyOptions.HttpProxyByCaller = false;
        }
        // Released in the handler on failure and after the try block otherwise. Both places lie
        // outside the guard's scope, so its thread has been joined by then.
        auto* connection = new TScSecureConnection();
        std::vector<uint8_t> body;
        int status = 0;
        std::string location;
        try {
            TDeadlineGuard guard(*connection, deadline);
            connection->Initialize(parameters);
            connection->Connect();
            connection->StartSecure();
            // The head in one write: a server may answer, and close, after its first line.
            const std::string head =
                "GET " + target.RequestTarget + " HTTP/1.1\r\nHost: " + target.Host +
                (target.Port != (target.Secure ? 443 : 80) ? ":" + std::to_string(target.Port) : "") +
                "\r\nAccept: application/pkix-crl, */*\r\nConnection: close\r\n\r\n";
            connection->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
            TScHttpWebResponse response(connection);
            response.RetrieveHeaders();
            status = response.StatusCode();
            location = response.Location();
            if (status == 200) {
                uint8_t buffer[16384];
                for (;;) {
                    const int32_t count = response.Read(buffer, sizeof(buffer));
                    if (count <= 0) {
                        break;
                    }
                    // Tested before the append, so body never grows past the cap; a body of
                    // exactly MaxBodyBytes is accepted.
                    if (body.size() + static_cast<size_t>(count) > limits.MaxBodyBytes) {
                        Refuse("the answer exceeds the size limit");
                    }
                    body.insert(body.end(), buffer, buffer + count);
                    if (TClock::now() >= deadline) {
                        Refuse("deadline passed");
                    }
                }
            }
            connection->Close();
            // A close by the guard can look like the normal end of the body. Without this test a
            // truncated list could be returned as complete.
            if (guard.Expired()) {
                Refuse("deadline passed");
            }
        } catch (...) {
            connection->Close();
            TCRWebHandler::Release(connection);
            // An error after the deadline is usually just the effect of the guard's close, so it
            // is reported as the deadline instead.
            if (TClock::now() >= deadline) {
                Refuse("deadline passed");
            }
            throw;
        }
        TCRWebHandler::Release(connection);
        if (status == 200) {
            return body;
        }
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || location.empty()) {
            Refuse("answer " + std::to_string(status));
        }
        // With MaxRedirects 3, rounds 0, 1 and 2 may redirect; a redirect answer in round 3 is
        // refused, so at most four requests are sent.
        if (redirects >= limits.MaxRedirects) {
            Refuse("too many redirects");
        }
        current = RedirectAddress(location, current);
        // A redirect to https still needs sslHandler, which the next round checks.
        if (current.rfind("http://", 0) != 0 && current.rfind("https://", 0) != 0) {
            Refuse("redirect to another scheme");
        }
    }
}

}  // namespace halvik
