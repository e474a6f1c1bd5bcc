#pragma once

// A private OpenSSH server on 127.0.0.1 for the SSH transport tests: host keys made by
// ssh-keygen and a configuration written into a temporary folder, /usr/sbin/sshd started in
// the foreground on a free port and stopped by its process id. Needs root (sshd's privilege
// separation); Available() is false, with the reason in SkipReason(), where it cannot run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace halvik::test {

class TSshdPeer {
public:
    // extraConfig: more lines for sshd_config (algorithm lists, RekeyLimit). hostKeyTypes:
    // ssh-keygen's type (and size) of each host key, e.g. "ecdsa -b 384"; the key of "ed25519"
    // is host_ed25519 in Folder(), and so on with blanks as '_'. A type ssh-keygen cannot make
    // is left out; none made at all is a skip.
    explicit TSshdPeer(const std::string& extraConfig = {},
                       const std::vector<std::string>& hostKeyTypes = {"ed25519"}) {
        if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
            FSkipReason = "openssh-server or ssh-keygen is not installed";
            return;
        }
        if (::geteuid() != 0) {
            FSkipReason = "sshd needs root";
            return;
        }
        char pattern[] = "/tmp/halvik-sshd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            FSkipReason = "no temporary folder";
            return;
        }
        FFolder = pattern;
        ::mkdir("/run/sshd", 0755);
        std::string hostKeys;
        for (const std::string& type : hostKeyTypes) {
            std::string name = type;
            for (char& c : name) {
                c = c == ' ' ? '_' : c;
            }
            const std::string path = FFolder + "/host_" + name;
            const std::string keygen = "/usr/bin/ssh-keygen -q -t " + type + " -N '' -f " + path + " >/dev/null 2>&1";
            if (std::system(keygen.c_str()) == 0) {
                hostKeys += "HostKey " + path + "\n";
            }
        }
        if (hostKeys.empty()) {
            FSkipReason = "ssh-keygen failed";
            return;
        }
        FPort = FreePortForPeers();
        std::ofstream config(FFolder + "/sshd_config");
        config << "ListenAddress 127.0.0.1\n"
               << "Port " << FPort << "\n"
               << "PidFile " << FFolder << "/sshd.pid\n"
               << hostKeys
               << "UsePAM no\nStrictModes no\n"
               << "AuthorizedKeysFile " << FFolder << "/authorized_keys\n"
               << extraConfig;
        config.close();
        const std::string configPath = FFolder + "/sshd_config";
        const std::string log = FFolder + "/sshd.log";
        FPid = SpawnWithLog({"/usr/sbin/sshd", "-D", "-e", "-f", configPath}, log);
        if (FPid <= 0) {
            FSkipReason = "sshd could not be started";
            return;
        }
        if (!WaitUntilListening()) {
            FSkipReason = "sshd did not listen (see " + log + ")";
        }
    }

    ~TSshdPeer() { StopAndRemove(FPid, FFolder); }

    TSshdPeer(const TSshdPeer&) = delete;
    TSshdPeer& operator=(const TSshdPeer&) = delete;

    bool Available() const { return FSkipReason.empty(); }
    const std::string& SkipReason() const { return FSkipReason; }
    int Port() const { return FPort; }
    const std::string& Folder() const { return FFolder; }
    // Adds the one-line public key in the file publicKeyFile to the authorized keys.
    void Authorize(const std::string& publicKeyFile) const {
        std::ifstream in(publicKeyFile);
        std::ofstream out(FFolder + "/authorized_keys", std::ios::app);
        out << in.rdbuf();
    }
    // The listening sshd; the processes serving connections are its descendants.
    pid_t Pid() const { return FPid; }

    // args run so that the peer gets SIGTERM when the thread that starts it ends (util-linux's
    // setpriv sets the parent-death signal, which outlives its exec). A test process that dies
    // (a sanitizer halting it) then leaves no peer behind: an orphan holding CTest's output
    // pipe kept CTest waiting for the whole time-out. Start peers from the test's own thread.
    static std::vector<std::string> EndingWithTest(std::vector<std::string> args) {
        if (::access("/usr/bin/setpriv", X_OK) == 0) {
            args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
        }
        return args;
    }

    // Starts args[0] with args, ending with the test (EndingWithTest), its standard output and
    // error to the file log and its input from /dev/null: nothing of CTest's is inherited. The
    // process id, or -1.
    static pid_t SpawnWithLog(std::vector<std::string> args, const std::string& log) {
        args = EndingWithTest(std::move(args));
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

    // Ends the process pid, a child of this one, and reaps it: `signal` (0: none, it ends by
    // itself), sent again every 100 ms while it runs, then SIGKILL once `grace` has passed.
    // Sending it again is what ends dropbear: it checks its stop flag before it waits for
    // connections in select, so a SIGTERM that lands between the two is caught and forgotten
    // while it waits on, for ever. True when it ended before SIGKILL.
    static bool StopProcess(pid_t pid, int signal = SIGTERM,
                            std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            ::kill(pid, signal);
            for (int i = 0; i < 10; ++i) {
                const pid_t ended = ::waitpid(pid, &status, WNOHANG);
                if (ended == pid || (ended == -1 && errno != EINTR)) {
                    return true;  // reaped (or no child of that number: nothing to signal)
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        return false;
    }

    // Stops the process pid (when above 0) within StopProcess's grace, then removes folder
    // (when set).
    static void StopAndRemove(pid_t pid, const std::string& folder) {
        if (pid > 0) {
            StopProcess(pid);
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    // A port on 127.0.0.1 that refuses connections while the object lives. FreePortForPeers
    // alone does not serve for that: a suite running beside may take the port meanwhile, and
    // its server then answers. This socket is bound and never listens, so a connection to the
    // port is refused and no other socket can bind it.
    class TRefusingPort {
    public:
        TRefusingPort() {
            FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(a);
            if (FSocket == -1 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
                if (FSocket != -1) {
                    ::close(FSocket);  // the destructor does not run for a constructor that throws
                }
                throw std::runtime_error("no port to hold on 127.0.0.1");
            }
            FPort = ntohs(a.sin_port);
        }
        ~TRefusingPort() { ::close(FSocket); }
        TRefusingPort(const TRefusingPort&) = delete;
        TRefusingPort& operator=(const TRefusingPort&) = delete;
        int Port() const { return FPort; }

    private:
        int FSocket = -1;
        int FPort = 0;
    };

    // A port free on 127.0.0.1 now (held a moment, then let go).
    static int FreePortForPeers() { return TRefusingPort().Port(); }

    // True once port takes connections, within 10 seconds; false when the process pid ended
    // first (it is reaped, and pid becomes -1: that number is never signalled again) or the
    // time ran out.
    static bool WaitForListener(pid_t& pid, int port) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;  // the server ended (bad configuration, port taken)
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            ::close(fd);
            if (connected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    bool WaitUntilListening() { return WaitForListener(FPid, FPort); }

    std::string FFolder;
    std::string FSkipReason;
    int FPort = 0;
    pid_t FPid = -1;
};

}  // namespace halvik::test
