#pragma once

// The roads of the cancel tests: a relay (tests/security/SshLinkProxy.h) that slows, stops or
// swallows the driver's bytes, on the way from the driver to the test server over TCP, TLS,
// the HTTP tunnel, the SSH tunnel and TLS inside either, or behind a local forwarder (`ssh -L`,
// a stunnel client); and a call timed on a thread of its own. Driver-agnostic: the ODBC calls go
// to whatever the test links, the driver's own functions or the driver manager's.

#include <gtest/gtest.h>
#include <sql.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tds/TdsProtocol.h"
#include "tests/net/ProxyPeers.h"
#include "tests/net/StunnelPeer.h"
#include "tests/security/SshLinkProxy.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

using SendClock = std::chrono::steady_clock;

// How long a cancelled call, or the close of a cursor, may take to return: at once on an idle
// machine, with room for a loaded one.
constexpr auto CancelPrompt = std::chrono::seconds(3);
// The driver's own bound on SQLEndTran(SQL_ROLLBACK) without a connection time-out, after which
// it ends a link whose interrupted conversation does not finish (docs/ODBC.md).
constexpr auto RollbackBound = std::chrono::milliseconds(TTDSProtocol::RollbackFinishMs);

inline long long MsBetween(SendClock::time_point from, SendClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline long long MsOf(SendClock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// `select 1 as a /* ... */`, `bytes` long: the comment's last word, "whole", shows in the
// server's trace when the server read the request to its end.
inline std::string PaddedSelect(size_t bytes) {
    const std::string head = "select 1 as a /* ";
    const std::string tail = " whole */";
    std::string sql = head;
    sql.append(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'x');
    return sql + tail;
}

// The threads of this process.
inline size_t ThreadCount() {
    std::error_code ignored;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task", ignored),
                                             std::filesystem::directory_iterator()));
}

// Waits until `done` holds or `bound` passed; true when it held.
inline bool WaitFor(const std::function<bool()>& done, SendClock::duration bound) {
    const auto until = SendClock::now() + bound;
    while (!done()) {
        if (SendClock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One call on its own thread, timed: its return code and SQLSTATEs, read on that thread. A call
// that has not returned when the test leaves (a failed assertion) is let go by `release` (the
// relay ended), so that the test fails instead of hanging.
class TTimedCall {
public:
    TTimedCall(std::function<SQLRETURN()> call, SQLHSTMT stmt, std::function<void()> release)
        : FRelease(std::move(release)) {
        FStart = SendClock::now();
        FThread = std::thread([this, call = std::move(call), stmt] {
            const SQLRETURN rc = call();
            std::vector<std::string> states =
                stmt != SQL_NULL_HSTMT ? States(SQL_HANDLE_STMT, stmt) : std::vector<std::string>();
            std::scoped_lock lock(FLock);
            FRc = rc;
            FStates = std::move(states);
            FEnd = SendClock::now();
            FDone = true;
            FEnded.notify_all();
        });
    }
    ~TTimedCall() {
        if (!Done()) {
            FRelease();
        }
        FThread.join();
    }
    TTimedCall(const TTimedCall&) = delete;
    TTimedCall& operator=(const TTimedCall&) = delete;

    // True when the call returned within `bound` (from now).
    bool Wait(SendClock::duration bound) {
        std::unique_lock lock(FLock);
        return FEnded.wait_for(lock, bound, [this] { return FDone; });
    }
    bool Done() {
        std::scoped_lock lock(FLock);
        return FDone;
    }
    SQLRETURN Rc() {
        std::scoped_lock lock(FLock);
        return FRc;
    }
    std::vector<std::string> StatesSeen() {
        std::scoped_lock lock(FLock);
        return FStates;
    }
    SendClock::time_point Start() const { return FStart; }
    SendClock::time_point End() {
        std::scoped_lock lock(FLock);
        return FEnd;
    }

private:
    std::function<void()> FRelease;
    std::mutex FLock;
    std::condition_variable FEnded;
    bool FDone = false;
    SQLRETURN FRc = SQL_SUCCESS;
    std::vector<std::string> FStates;
    SendClock::time_point FStart;
    SendClock::time_point FEnd;
    std::thread FThread;  // last: starts after everything it uses
};

// srTls puts the relay between the driver and stunnel; srTlsPaced between the driver and a TLS
// terminator of Python's ssl module (OpenSSL) that reads records whole
// (tests/integration/tls_records_terminator.py): stunnel 5.68 gives up a
// connection whose records come in pieces slowly ("transfer() loop executes not transferring any
// data"), as a relay that paces the bytes delivers them. srSshKeeping goes through an SSH server
// (asyncssh) that passes the conversation on to the relay until the first message of at least
// KeptMessageBytes, which it keeps, and then takes nothing more from the driver: the channel's
// window it left open is below an attention packet's 8 bytes. srTlsInHttp and srTlsInSsh carry
// TLS through the HTTP tunnel (its script connects to the relay) and the SSH tunnel (sshd
// forwards to the relay), the relay in front of stunnel. srSshForward and srStunnelClient put a
// local forwarder in front of the driver, which connects to it in plain TCP: `ssh -L` through
// sshd, and a stunnel client speaking TLS to a stunnel in front of the server; the relay sits
// between the forwarder and its far side (the forwarder's uplink), so that the driver's socket
// takes megabytes at once over loopback while the relay sets the pace.
enum class TSendRoute : uint8_t {
    srTcp,
    srTls,
    srTlsPaced,
    srHttpTunnel,
    srSshTunnel,
    srSshKeeping,
    srTlsInHttp,
    srTlsInSsh,
    srSshForward,
    srStunnelClient,
};
constexpr size_t KeptMessageBytes = 2048;

// What ends TLS in front of the server: stunnel, or tests/integration/tls_records_terminator.py,
// which waits for a record's rest however slowly it comes (stunnel gives such a connection up).
enum class TTlsEnd : uint8_t { teStunnel, teRecordsWhole };

// The way from the driver to the test server, the relay on it in front of the server (or of
// stunnel): the peers it needs, started here, and the connection keys that take it.
class TSendPath {
public:
    // tlsEnd: what ends TLS in front of the server on the routes with stunnel behind the relay.
    TSendPath(TSendRoute route, const TestServer& server, TLinkProxy::TOptions relay = {},
              TTlsEnd tlsEnd = TTlsEnd::teStunnel) {
        std::string base = "UID=" + server.User() + ";PWD=" + server.Password() + ";";
        switch (route) {
            case TSendRoute::srTcp:
                FRelay = std::make_unique<TLinkProxy>(server.Port(), relay);
                FKeys = "Server=127.0.0.1;Port=" + std::to_string(FRelay->Port()) + ";" + base;
                break;
            case TSendRoute::srTls:
                if (StartTlsEnd(server, relay, tlsEnd)) {
                    FKeys =
                        "Server=localhost;Port=" + std::to_string(FRelay->Port()) + ";" + base + TlsKeys();
                }
                break;
            case TSendRoute::srTlsInHttp:
                if (StartTlsEnd(server, relay, tlsEnd) && StartHttpScript()) {
                    FKeys = "Server=localhost;Port=" + std::to_string(FRelay->Port()) + ";" + base +
                            TlsKeys() + FTunnelKeys;
                }
                break;
            case TSendRoute::srTlsInSsh:
                if (StartTlsEnd(server, relay, tlsEnd) && StartSshd()) {
                    FKeys = "Server=localhost;Port=" + std::to_string(FRelay->Port()) + ";" + base +
                            TlsKeys() + FTunnelKeys;
                }
                break;
            case TSendRoute::srTlsPaced:
                if (StartTlsEnd(server, relay, TTlsEnd::teRecordsWhole)) {
                    FKeys =
                        "Server=localhost;Port=" + std::to_string(FRelay->Port()) + ";" + base + TlsKeys();
                }
                break;
            case TSendRoute::srHttpTunnel:
                FRelay = std::make_unique<TLinkProxy>(server.Port(), relay);
                if (StartHttpScript()) {
                    FKeys =
                        "Server=127.0.0.1;Port=" + std::to_string(FRelay->Port()) + ";" + base + FTunnelKeys;
                }
                break;
            case TSendRoute::srSshTunnel:
                FRelay = std::make_unique<TLinkProxy>(server.Port(), relay);
                if (StartSshd()) {
                    FKeys =
                        "Server=127.0.0.1;Port=" + std::to_string(FRelay->Port()) + ";" + base + FTunnelKeys;
                }
                break;
            case TSendRoute::srSshForward:
                if (StartSshd()) {
                    FRelay = std::make_unique<TLinkProxy>(FSshd->Port(), relay);
                    const int local = FreePort();
                    FForwarder = std::make_unique<TPeerProcess>(
                        std::vector<std::string>{"/usr/bin/ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o",
                                                 "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                                 "ExitOnForwardFailure=yes", "-i",
                                                 FSshd->Folder() + "/client_key", "-p",
                                                 std::to_string(FRelay->Port()), "-L",
                                                 "127.0.0.1:" + std::to_string(local) +
                                                     ":127.0.0.1:" + std::to_string(server.Port()),
                                                 "root@127.0.0.1"},
                        FSshd->Folder() + "/ssh.log");
                    if (!FForwarder->WaitForPort(local)) {
                        FSkipReason = "ssh -L did not come up";
                        return;
                    }
                    FKeys = "Server=127.0.0.1;Port=" + std::to_string(local) + ";" + base;
                }
                break;
            case TSendRoute::srStunnelClient: {
                // The client stunnel connects to the relay for the probe that sees it listen:
                // that connection comes first, the driver's after it.
                TLinkProxy::TOptions behindProbe = relay;
                ++behindProbe.ControlledConnection;
                if (StartTlsEnd(server, behindProbe, tlsEnd)) {
                    TStunnelOptions options;
                    options.Client = true;
                    options.ConnectPort = FRelay->Port();
                    FForwardingStunnel = std::make_unique<TStunnelPeer>(options);
                    if (!FForwardingStunnel->IsRunning()) {
                        FSkipReason = FForwardingStunnel->StartError();
                        return;
                    }
                    if (!WaitFor([this] { return FRelay->Accepted() >= 1; }, std::chrono::seconds(10))) {
                        FSkipReason = "the client stunnel never connected to the relay";
                        return;
                    }
                    FKeys =
                        "Server=127.0.0.1;Port=" + std::to_string(FForwardingStunnel->Port()) + ";" + base;
                }
                break;
            }
            case TSendRoute::srSshKeeping: {
                MakeFolder();
                const std::string hostKey = (FFolder / "host_key").string();
                if (std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + hostKey + " >/dev/null 2>&1")
                                    .c_str()) != 0) {
                    FSkipReason = "ssh-keygen failed";
                    return;
                }
                FSshServer = std::make_unique<TPythonServer>(
                    "asyncssh_server.py", "asyncssh",
                    std::vector<std::string>{hostKey, "--password", "pw", "--keep-message",
                                             std::to_string(KeptMessageBytes), "--window", "7"});
                if (!FSshServer->Available()) {
                    FSkipReason = FSshServer->SkipReason();
                    return;
                }
                FRelay = std::make_unique<TLinkProxy>(server.Port(), relay);
                FKeys = "Server=127.0.0.1;Port=" + std::to_string(FRelay->Port()) + ";" + base +
                        "Use SSH=1;SSH Host name=127.0.0.1;SSH Port=" + std::to_string(FSshServer->Port()) +
                        ";SSH User Name=u;SSH Password=pw;SSH Storage Path=" + (FFolder / "known").string() +
                        ";";
                break;
            }
        }
    }
    ~TSendPath() {
        FForwarder.reset();
        FForwardingStunnel.reset();
        FRelay.reset();
        FSshServer.reset();
        FScript.reset();
        FTerminator.reset();
        FStunnel.reset();
        FSshd.reset();
        if (!FFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(FFolder, ignored);
        }
    }
    TSendPath(const TSendPath&) = delete;
    TSendPath& operator=(const TSendPath&) = delete;

    const std::string& SkipReason() const { return FSkipReason; }
    const std::string& Keys() const { return FKeys; }
    TLinkProxy& Relay() { return *FRelay; }
    // Ends the relay: both of its sides closed (a FIN each way), nothing more passes; and the SSH
    // server of srSshKeeping, which holds the driver's sends itself.
    void EndRelay() {
        FRelay.reset();
        FSshServer.reset();
    }
    // srSshKeeping: waits until the SSH server kept a message (true), or for 60 s.
    bool WaitForKeptMessage() { return FSshServer->ReadLine(60000).starts_with("kept "); }

private:
    // The TLS end in front of the server (stunnel, or the terminator that reads records whole),
    // the relay in front of it; false (and the reason to skip) when it does not start.
    bool StartTlsEnd(const TestServer& server, const TLinkProxy::TOptions& relay, TTlsEnd end) {
        if (end == TTlsEnd::teRecordsWhole) {
            MakeFolder();
            const int port = FreePort();
            FTerminator = std::make_unique<TPeerProcess>(
                std::vector<std::string>{Python, SourceDir() + "/tests/integration/tls_records_terminator.py",
                                         DriverCert("localhost.pem"), DriverCert("leaf.key"),
                                         std::to_string(port), std::to_string(server.Port())},
                FFolder / "terminator.out");
            if (!FTerminator->WaitForPort(port)) {
                FSkipReason = "the TLS terminator did not start";
                return false;
            }
            FRelay = std::make_unique<TLinkProxy>(port, relay);
            return true;
        }
        TStunnelOptions options;
        options.ConnectPort = server.Port();
        options.CertChain = {DriverCert("localhost.pem")};
        options.Key = DriverCert("leaf.key");
        FStunnel = std::make_unique<TStunnelPeer>(options);
        if (!FStunnel->IsRunning()) {
            FSkipReason = FStunnel->StartError();
            return false;
        }
        FRelay = std::make_unique<TLinkProxy>(FStunnel->Port(), relay);
        return true;
    }
    static std::string TlsKeys() { return "Use SSL=1;SSL CA Cert=" + DriverCert("ca.pem") + ";"; }
    // The HTTP tunnel's script, and its keys in FTunnelKeys; false (and the reason to skip) when
    // it does not start.
    bool StartHttpScript() {
        MakeFolder();
        const int scriptPort = FreePort();
        // Small send buffers, as the relay's receive buffer is small: the script's write waits as
        // soon as the relay stops reading.
        FScript = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/server/httptunnel.py",
                                     "--port", std::to_string(scriptPort), "--send-buffer", "65536"},
            FFolder / "script.out");
        if (!FScript->WaitForPort(scriptPort)) {
            FSkipReason = "the tunnel script did not start";
            return false;
        }
        FTunnelKeys = "Use Http=Yes;Http Url=http://127.0.0.1:" + std::to_string(scriptPort) + "/;";
        return true;
    }
    // sshd with a fresh client key authorised for root, and its keys in FTunnelKeys; false (and
    // the reason to skip) when it cannot run.
    bool StartSshd() {
        FSshd = std::make_unique<TSshdPeer>("AllowTcpForwarding yes\n");
        if (!FSshd->Available()) {
            FSkipReason = FSshd->SkipReason();
            return false;
        }
        const std::string key = FSshd->Folder() + "/client_key";
        if (std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1").c_str()) !=
            0) {
            FSkipReason = "ssh-keygen failed";
            return false;
        }
        FSshd->Authorize(key + ".pub");
        FTunnelKeys = "Use SSH=1;SSH Host name=127.0.0.1;SSH Port=" + std::to_string(FSshd->Port()) +
                      ";SSH User Name=root;SSH Client Key=" + key + ";SSH Storage Path=" + FSshd->Folder() +
                      "/known;";
        return true;
    }
    // A folder of its own for a peer's output.
    void MakeFolder() {
        static int paths = 0;
        FFolder = std::filesystem::temp_directory_path() /
                  ("halvik-send-cancel-" + std::to_string(::getpid()) + "-" + std::to_string(++paths));
        std::filesystem::create_directories(FFolder);
    }

    std::string FSkipReason;
    std::string FKeys;
    std::string FTunnelKeys;  // the keys of the tunnel the route goes through
    std::filesystem::path FFolder;
    std::unique_ptr<TStunnelPeer> FStunnel;
    std::unique_ptr<TPeerProcess> FScript;      // the HTTP tunnel's script
    std::unique_ptr<TPeerProcess> FTerminator;  // the TLS terminator that reads records whole
    std::unique_ptr<TSshdPeer> FSshd;
    std::unique_ptr<TPythonServer> FSshServer;
    std::unique_ptr<TLinkProxy> FRelay;
    std::unique_ptr<TPeerProcess> FForwarder;          // srSshForward's ssh
    std::unique_ptr<TStunnelPeer> FForwardingStunnel;  // srStunnelClient's client stunnel
};

}  // namespace halvik::test
