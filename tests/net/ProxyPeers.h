/*
 * Starts proxy programs as child processes for the tests and tells a test either the port of a
 * peer or why there is none. TProxyPeers takes a list of wanted peers; for each one it can start
 * it picks a free port, writes the configuration, spawns a TPeerProcess and waits until the port
 * accepts a connection. The outcome lands in one of two maps, which PortOf() reads. Processes,
 * folder and throwaway user belong to the TProxyPeers object, so it has to live as long as its
 * ports are in use. The socket helpers at the top also serve tests that run servers of their own.
 */
#pragma once

// Real proxies for the tests, each started with a private configuration on a free loopback
// port in a private folder: dante (SOCKS 4 and 5), microsocks (SOCKS 5, with and without a
// password), tinyproxy (CONNECT, with and without Basic credentials) and squid (CONNECT with
// basic_ncsa_auth). A peer whose program is missing, or that does not start, reports why.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/LoopbackPeer.h"
#include "tests/support/ProgramRunner.h"

namespace halvik::test {

namespace proxyfs = std::filesystem;

// Both values are pasted into single-quoted shell commands, a "user:hash" line and space-separated
// configuration lines. They must stay free of quotes, colons, spaces and line breaks.
inline const char* const kProxyUser = "halvik";
inline const char* const kProxyPassword = "Pr0xy-s3cret";

// Binds `fd` to 127.0.0.1 or ::1 on a free port; returns the port, 0 when the bind failed.
inline int BindLoopback(int fd, bool ipv6) {
    // Large enough for either address family, and zeroed, so the port stays 0 and bind() picks a
    // free one.
    sockaddr_storage s{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), length) != 0) {
        return 0;
    }
    // Overwrites the requested address with the bound one, which is where the chosen port comes
    // from. It is in network byte order, hence ntohs() below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// The socket is closed again before the number is returned, because the peer has to bind the port
// itself. Nothing reserves it in between, so ask for it right before starting the peer.
inline int FreePort(bool ipv6 = false) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = BindLoopback(fd, ipv6);
    ::close(fd);
    return port;
}

// Probes with a real connection that is closed at once, so the server sees one short client that
// sends nothing.
inline bool PortAccepts(int port) {
    const int fd = TLoopbackPeer::ConnectLoopback(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

// A peer program in the foreground of its own process group; stopped and reaped on
// destruction. Its output goes to `log`.
class TPeerProcess {
public:
    TPeerProcess(std::vector<std::string> argv, const proxyfs::path& log) {
        // Spawned, not forked by hand: a child forked from a threaded test could hang in the
        // allocator (another thread held its lock at the fork) before it reached exec.
        std::vector<char*> args;
        // posix_spawnp() wants writable char pointers and a null at the end. They point into
        // `argv`, which is taken by value and lives until the constructor returns.
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in this order: descriptor 1 becomes the log, then 2 becomes
        // a copy of 1. The other way round, stderr would stay on the test's own output and be
        // missing from the failure text.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group with the child's own pid as its id, which lets the destructor
        // reach helpers of the peer through -FPid.
        posix_spawnattr_setpgroup(&attributes, 0);
        // The program is looked up in PATH. Errors come back as the return value; FPid = -1 then
        // makes the wait functions and the destructor leave the process alone.
        if (::posix_spawnp(&FPid, args[0], &actions, &attributes, args.data(), environ) != 0) {
            FPid = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TPeerProcess() {
        if (FPid > 0) {
            ::kill(-FPid, SIGKILL);
            ::kill(FPid, SIGKILL);
            // Without this wait the killed child would stay a zombie until the test process ends.
            // It also means that the peer is gone when the destructor returns.
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    // Two copies would both kill and wait for the same pid. No move is generated either, which is
    // why TProxyPeers keeps these objects behind unique_ptr.
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    pid_t Pid() const { return FPid; }

    // Waits up to 15 s for the port to accept connections.
    bool WaitForPort(int port) const {
        if (FPid <= 0) {
            return false;  // it could not be started
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (PortAccepts(port)) {
                return true;
            }
            int status = 0;
            // WNOHANG returns 0 while the child runs and its pid once it has ended. A peer that
            // quits over its configuration is thus reported within about 50 ms, not after the full
            // 15 s.
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits up to 15 s for the peer to print "PORT n" into its output `log`, then for that port
    // to accept connections; 0 when the peer ended or printed nothing.
    int WaitForPrintedPort(const proxyfs::path& log) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            // Opened anew in each round and read from the start, so lines the peer has added since
            // the last look are found.
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with("PORT ")) {
                    // For "PORT 8080" the five characters of the prefix are cut off and "8080"
                    // gives 8080.
                    const int port = std::stoi(line.substr(5));
                    // WaitForPort() has its own 15 s limit, so the whole call can take close to 30
                    // s.
                    return WaitForPort(port) ? port : 0;
                }
            }
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

private:
    pid_t FPid = -1;
};

// Keys of the port and failure maps. The variants with a password are peers of their own, with
// their own process and port.
enum class TPeer { pDante, pDanteAuth, pMicrosocks, pMicrosocksAuth, pTinyproxy, pTinyproxyAuth, pSquidAuth };

// The peers of one test suite; stopped, and their folder removed, on destruction.
class TProxyPeers {
public:
    // Starts the peers of `which` whose programs are installed.
    explicit TProxyPeers(const std::vector<TPeer>& which) {
        auto wanted = [&which](TPeer p) { return std::find(which.begin(), which.end(), p) != which.end(); };
        // Counts the objects made in this process. With the pid it makes the folder name unique:
        // the second set in process 4321 gets "halvik-proxy-4321-2".
        static int sets = 0;
        FDir = proxyfs::temp_directory_path() /
               ("halvik-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(++sets));
        proxyfs::create_directories(FDir);
        proxyfs::permissions(FDir, proxyfs::perms::all);  // peers drop to an unprivileged user
        // When the program is absent neither map gets an entry, and PortOf() falls back to its
        // text about a missing program.
        if (wanted(TPeer::pDante) && HaveProgram("danted")) {
            Start(TPeer::pDante, "dante", [this](int port) {
                WriteFile("dante.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                            "user.privileged: root\nuser.unprivileged: nobody\n"
                                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
                return std::vector<std::string>{"danted", "-f", (FDir / "dante.conf").string(), "-p",
                                                (FDir / "dante.pid").string(), "-N", "1"};
            });
        }
        // dante checks user names against the system's users: a throwaway one, as root only.
        if (wanted(TPeer::pDanteAuth) && HaveProgram("danted") && ::getuid() == 0 && HaveProgram("useradd") &&
            HaveProgram("chpasswd")) {
            // Differs per process and per set, and stays short: pid 4123456 leaves 23456, so the
            // first set uses "hvkpx23456x1", well under the 32 characters Linux allows.
            const std::string user = "hvkpx" + std::to_string(::getpid() % 100000) + "x" + std::to_string(sets);
            // chpasswd runs only when useradd succeeded, and the output of both is collected for
            // the failure text.
            const auto created = RunCommand("useradd -M -s /usr/sbin/nologin " + user + " 2>&1 && echo '" + user +
                                                ":" + kProxyPassword + "' | chpasswd 2>&1",
                                            {});
            if (created.ExitStatus != 0) {
                FFailures[TPeer::pDanteAuth] = "could not create dante's throwaway user: " + created.Output;
            } else {
                // Set before Start(), so the destructor removes the account even when dante does
                // not come up.
                FSystemUser = user;
                Start(TPeer::pDanteAuth, "dante-auth", [this](int port) {
                    WriteFile("dante-auth.conf",
                              "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                  "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: username\n"
                                  "user.privileged: root\nuser.unprivileged: nobody\n"
                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
                    return std::vector<std::string>{"danted", "-f", (FDir / "dante-auth.conf").string(), "-p",
                                                    (FDir / "dante-auth.pid").string(), "-N", "1"};
                });
            }
        }
        // Asking for either variant starts both. All settings fit on the command line, so no
        // configuration file is written.
        if ((wanted(TPeer::pMicrosocks) || wanted(TPeer::pMicrosocksAuth)) && HaveProgram("microsocks")) {
            Start(TPeer::pMicrosocks, "microsocks", [](int port) {
                return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
            });
            Start(TPeer::pMicrosocksAuth, "microsocks-auth", [](int port) {
                return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                                                kProxyUser, "-P", kProxyPassword};
            });
        }
        if ((wanted(TPeer::pTinyproxy) || wanted(TPeer::pTinyproxyAuth)) && HaveProgram("tinyproxy")) {
            // One pass per variant; the two configurations differ only in the BasicAuth line, and
            // the file and log names keep them apart.
            for (const bool auth : {false, true}) {
                Start(auth ? TPeer::pTinyproxyAuth : TPeer::pTinyproxy, auth ? "tinyproxy-auth" : "tinyproxy",
                      [this, auth](int port) {
                          const std::string name = auth ? "tinyproxy-auth.conf" : "tinyproxy.conf";
                          WriteFile(name, "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n" +
                                              (auth ? std::string("BasicAuth ") + kProxyUser + " " + kProxyPassword + "\n"
                                                    : std::string()));
                          return std::vector<std::string>{"tinyproxy", "-d", "-c", (FDir / name).string()};
                      });
            }
        }
        // Needs more than squid itself: openssl makes the password hash and the helper checks it.
        if (wanted(TPeer::pSquidAuth) && HaveProgram("squid") && HaveProgram("openssl") && proxyfs::exists(kNcsaAuth)) {
            Start(TPeer::pSquidAuth, "squid", [this](int port) {
                const auto hash = RunCommand(std::string("openssl passwd -apr1 '") + kProxyPassword + "'", {});
                WriteFile("squid.passwd", std::string(kProxyUser) + ":" + hash.Output);
                const std::string d = FDir.string();
                // Squid takes the first http_access rule that matches, so the allow for
                // authenticated users has to stand before the deny for everyone else.
                WriteFile("squid.conf", "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + d +
                                            "/squid.pid\ncache_log " + d +
                                            "/squid-cache.log\naccess_log none\ncache_store_log none\n"
                                            "cache deny all\ncoredump_dir " +
                                            d + "\nshutdown_lifetime 0 seconds\nnetdb_filename none\n" +
                                            "auth_param basic program " + kNcsaAuth + " " + d +
                                            "/squid.passwd\nauth_param basic realm halvik\n"
                                            "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n"
                                            "http_access deny all\n");
                return std::vector<std::string>{"squid", "-N", "-f", d + "/squid.conf"};
            });
        }
    }

    ~TProxyPeers() {
        // Done by hand because members are destroyed only after this body has run. The peers must
        // be gone first: dante may still run under the account, and the others keep logs and
        // configuration in the folder.
        FProcesses.clear();
        if (!FSystemUser.empty()) {
            RunCommand("userdel " + FSystemUser + " 2>&1", {});
        }
        // The error code overload does not throw, which matters in a destructor.
        std::error_code ignored;
        proxyfs::remove_all(FDir, ignored);
    }

private:
    // Start() calls makeArgs with the chosen port before it spawns anything, so a callback can
    // write its configuration file there and return the command line that names it. It blocks
    // until the peer accepts connections, has ended or 15 s have passed.
    template <class TMakeArgs>
    void Start(TPeer peer, const std::string& name, TMakeArgs makeArgs) {
        const int port = FreePort();
        auto process = std::make_unique<TPeerProcess>(makeArgs(port), FDir / (name + ".log"));
        if (process->WaitForPort(port)) {
            // The port is published only once a connection got through, so whoever gets it from
            // PortOf() needs no wait of its own.
            FPorts[peer] = port;
            FProcesses.push_back(std::move(process));
        } else {
            std::ifstream log(FDir / (name + ".log"));
            // The whole log goes into the skip reason, as the folder with the log is deleted
            // later. The process was not stored, so it is killed when this function returns.
            FFailures[peer] = name + " did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
        }
    }

    void WriteFile(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before a peer is started.
        std::ofstream(FDir / name) << text;
        // Mode 0644: readable for a peer that has switched to an unprivileged user such as nobody,
        // writable only for the owner.
        proxyfs::permissions(FDir / name, proxyfs::perms::owner_read | proxyfs::perms::owner_write | proxyfs::perms::group_read |
                                         proxyfs::perms::others_read);
    }

public:
    // Empty unless dante's account was created.
    const std::string& SystemUser() const { return FSystemUser; }
    // The peer's port, or a reason to skip.
    int PortOf(TPeer peer, std::string& reason) const {
        // On success `reason` is left as it was; it is set only together with the return value 0.
        if (const auto it = FPorts.find(peer); it != FPorts.end()) {
            return it->second;
        }
        const auto it = FFailures.find(peer);
        reason = it != FFailures.end() ? it->second : "the proxy program is not installed";
        return 0;
    }

private:
    // A fixed path: where the helper is installed elsewhere, the squid peer is not started.
    static constexpr const char* kNcsaAuth = "/usr/lib/squid/basic_ncsa_auth";
    proxyfs::path FDir;
    std::string FSystemUser;  // dante's throwaway user, removed at the end
    std::vector<std::unique_ptr<TPeerProcess>> FProcesses;
    // A peer is in at most one of these two maps: here when it accepted a connection, in FFailures
    // when it was tried and did not come up.
    std::map<TPeer, int> FPorts;
    std::map<TPeer, std::string> FFailures;
};

}  // namespace halvik::test
