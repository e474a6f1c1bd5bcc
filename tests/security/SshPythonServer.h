#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

extern char** environ;

namespace halvik::test {

// The next line written to the pipe fd (without its end), or what came of it within timeoutMs.
inline std::string ReadPipeLine(int fd, int timeoutMs) {
    std::string line;
    char c = 0;
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

// A Python server script of tests/security (paramiko_kex_server.py, asyncssh_server.py,
// ssh_inject_proxy.py, ssh_channel_end_server.py), started with its arguments and stopped by its id. It prints its port
// when it listens; ReadLine takes what it prints after that.
class TPythonServer {
public:
    TPythonServer(const std::string& scriptName, const std::string& module,
                  std::vector<std::string> arguments) {
        const std::string probe = "/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1";
        if (::access("/usr/bin/python3", X_OK) != 0 || std::system(probe.c_str()) != 0) {
            FSkipReason = "python3-" + module + " is not installed";
            return;
        }
        int out[2];
        if (::pipe(out) != 0) {
            FSkipReason = "no pipe";
            return;
        }
        arguments.insert(arguments.begin(), {"/usr/bin/python3", SourceDir() + "/tests/security/" + scriptName});
        std::vector<std::string> args = TSshdPeer::EndingWithTest(std::move(arguments));
        std::vector<char*> argv;
        for (std::string& argument : args) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            FPid = -1;
            ::close(out[0]);
            FSkipReason = "python3 could not be started";
            return;
        }
        FOutput = out[0];
        const std::string line = ReadLine(10000);
        FPort = line.empty() ? 0 : std::atoi(line.c_str());
        if (FPort <= 0) {
            FSkipReason = "the " + module + " server did not start";
        }
    }
    ~TPythonServer() {
        Stop();
        if (FOutput >= 0) {
            ::close(FOutput);
        }
    }
    // Sends signal to the script (the scripts that take orders by signal say which).
    void Signal(int signal) {
        if (FPid > 0) {
            ::kill(FPid, signal);
        }
    }
    // Stops the script now (its sockets close).
    void Stop() {
        if (FPid > 0) {
            TSshdPeer::StopProcess(FPid);
            FPid = -1;
        }
    }
    TPythonServer(const TPythonServer&) = delete;
    TPythonServer& operator=(const TPythonServer&) = delete;

    bool Available() const { return FSkipReason.empty(); }
    const std::string& SkipReason() const { return FSkipReason; }
    int Port() const { return FPort; }
    // The next line the script prints (without its end), or what came of it within timeoutMs.
    std::string ReadLine(int timeoutMs) { return ReadPipeLine(FOutput, timeoutMs); }

private:
    pid_t FPid = -1;
    int FOutput = -1;
    int FPort = 0;
    std::string FSkipReason;
};

}  // namespace halvik::test
