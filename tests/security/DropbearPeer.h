#pragma once

// A private dropbear server on 127.0.0.1 for the SSH connection tests: Ed25519, ECDSA P-256 and
// RSA host keys made by dropbearkey in a temporary folder, started in the foreground on a free
// port and stopped by its process id. dropbear reads authorized keys only from the login
// user's home, so it runs under `unshare -m` with a temporary folder (0700, .ssh/authorized_keys
// 0600) bind-mounted over root's home in its own mount namespace: the real home is never
// touched. Available() is false, with the reason, where dropbear, root or unshare is missing.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/security/SshdPeer.h"

extern char** environ;

namespace halvik::test {

class TDropbearPeer {
public:
    // authorizedKeys: the lines of root's authorized_keys inside the fixture.
    explicit TDropbearPeer(const std::string& authorizedKeys) {
        if (::access("/usr/sbin/dropbear", X_OK) != 0 || ::access("/usr/bin/dropbearkey", X_OK) != 0) {
            FSkipReason = "dropbear-bin is not installed";
            return;
        }
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
            FSkipReason = "the dropbear fixture needs root and unshare";
            return;
        }
        const passwd* root = ::getpwuid(0);
        if (root == nullptr || root->pw_dir == nullptr) {
            FSkipReason = "root has no home";
            return;
        }
        char pattern[] = "/tmp/halvik-dropbear-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            FSkipReason = "no temporary folder";
            return;
        }
        FFolder = pattern;
        const std::string home = FFolder + "/home";
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.ssh").c_str(), 0700);
        {
            std::ofstream out(home + "/.ssh/authorized_keys");
            out << authorizedKeys;
        }
        ::chmod((home + "/.ssh/authorized_keys").c_str(), 0600);
        std::string keys;
        for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
            const std::string path = FFolder + "/host_" + type;
            const std::string command =
                std::string("/usr/bin/dropbearkey -t ") + type + " -f " + path + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                FSkipReason = "dropbearkey failed";
                return;
            }
            keys += " -r " + path;
        }
        // The probe: is a private mount namespace allowed here?
        if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0) {
            FSkipReason = "unshare -m is refused here";
            return;
        }
        FPort = TSshdPeer::FreePortForPeers();
        const std::string script =
            "mount --make-rprivate / && mount --bind " + home + " " + root->pw_dir +
            " && exec /usr/sbin/dropbear -F -E -s -p 127.0.0.1:" + std::to_string(FPort) + keys + " -P " +
            FFolder + "/dropbear.pid";
        const std::string log = FFolder + "/dropbear.log";
        FPid = TSshdPeer::SpawnWithLog({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, log);
        if (FPid <= 0) {
            FSkipReason = "dropbear could not be started";
            return;
        }
        if (!TSshdPeer::WaitForListener(FPid, FPort)) {
            FSkipReason = "dropbear did not listen (see " + log + ")";
        }
    }

    ~TDropbearPeer() { TSshdPeer::StopAndRemove(FPid, FFolder); }

    TDropbearPeer(const TDropbearPeer&) = delete;
    TDropbearPeer& operator=(const TDropbearPeer&) = delete;

    bool Available() const { return FSkipReason.empty(); }
    const std::string& SkipReason() const { return FSkipReason; }
    int Port() const { return FPort; }
    // The fixture's folder: dropbear.log holds dropbear's log.
    const std::string& Folder() const { return FFolder; }

private:
    std::string FFolder;
    std::string FSkipReason;
    int FPort = 0;
    pid_t FPid = -1;
};

}  // namespace halvik::test
