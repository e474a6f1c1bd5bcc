/*
 * Launches a Python server script as a child process and ties its life to a C++ object. The
 * constructor runs Start, which makes a temporary folder, writes the optional script there, spawns
 * the child with its stdout on a pipe and reads the port from the first line printed. FPid and
 * FPort together mark a running server, and a failed start leaves its reason in FStartError. Stop
 * ends and reaps the child, and the destructor calls it before deleting the folder.
 */
#include "tests/support/TestServer.h"

#include "tests/support/TestPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace halvik::test {

namespace {

constexpr int StartTimeoutMs = 60000;
constexpr int StopTimeoutMs = 5000;

// Waits for the child for at most timeoutMs; returns its status or -1.
int WaitForExit(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A child killed by a signal reports 128 plus the signal's number, as shells do:
            // SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        // -2 means the child still runs; Stop tells it apart from -1, where waitpid itself failed,
        // to decide on SIGKILL.
        if (std::chrono::steady_clock::now() >= deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string TestServer::ServerScript() { return SourceDir() + "/tests/server/tds5server.py"; }

TestServer::TestServer(TestServerOptions options) : FOptions(std::move(options)) { Start(); }

TestServer::~TestServer() {
    try {
        Stop();
        if (!FTracePath.empty()) {
            unlink(FTracePath.c_str());
        }
        if (!FDir.empty()) {
            // rmdir removes only an empty folder, so the files go first; unlink merely fails when
            // no script was written.
            unlink((FDir + "/script.txt").c_str());
            rmdir(FDir.c_str());
        }
    } catch (...) {
        // a destructor never throws; the temporary files are left behind at worst
    }
}

void TestServer::Start() {
    char dirTemplate[] = "/tmp/halvik-server-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        FStartError = std::string("mkdtemp failed: ") + std::strerror(errno);
        return;
    }
    FDir = dirTemplate;

    std::vector<std::string> args = {Python, ServerScript(), "--port", "0", "--host", FOptions.Host,
                                     "--user", FOptions.User, "--password", FOptions.Password,
                                     "--exit-with-parent"};
    if (!FOptions.Auth.empty()) {
        args.insert(args.end(), {"--auth", FOptions.Auth});
    }
    if (!FOptions.Database.empty()) {
        args.insert(args.end(), {"--database", FOptions.Database});
    }
    if (FOptions.Trace) {
        FTracePath = FDir + "/trace.log";
        args.insert(args.end(), {"--trace", FTracePath});
    }
    if (!FOptions.Script.empty()) {
        std::string scriptPath = FDir + "/script.txt";
        // The unnamed stream closes at the end of this statement, so the script is written out
        // before the child starts.
        std::ofstream(scriptPath) << FOptions.Script;
        args.insert(args.end(), {"--script", scriptPath});
    }
    args.insert(args.end(), FOptions.ExtraArgs.begin(), FOptions.ExtraArgs.end());

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        FStartError = std::string("pipe failed: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps its stdout but neither of the
    // original pipe descriptors.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, Python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the write end, read would never report end of file after the child's
    // exit.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        FStartError = std::string("cannot start ") + Python + ": " + std::strerror(rc);
        return;
    }
    FPid = pid;

    // Read the first line: "listening on HOST:PORT".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
    bool done = false;
    while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            FStartError = "the server printed no listening line within 60 s";
            break;
        }
        pollfd pfd{pipeFds[0], POLLIN, 0};
        int pr = poll(&pfd, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr <= 0) {
            continue;
        }
        char ch = 0;
        ssize_t n = read(pipeFds[0], &ch, 1);
        if (n <= 0) {
            FStartError = "the server exited before listening (output so far: '" + line + "')";
            break;
        }
        if (ch == '\n') {
            done = true;
        } else if (line.size() < 4096) {
            line += ch;
        }
    }
    close(pipeFds[0]);
    const std::string prefix = "listening on ";
    if (done && line.compare(0, prefix.size(), prefix) == 0) {
        // The last colon is taken because an IPv6 host has colons of its own: "listening on
        // ::1:5000" gives port 5000.
        auto colon = line.rfind(':');
        if (colon != std::string::npos) {
            FPort = static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
        }
    }
    if (FPort == 0) {
        if (FStartError.empty()) {
            FStartError = "unexpected first line from the server: '" + line + "'";
        }
        Stop();
    }
}

int TestServer::Stop() {
    // A repeated call sends no signal and returns the stored status, which is -1 if no child was
    // ever started.
    if (FPid <= 0) {
        return FExitStatus;
    }
    kill(FPid, SIGTERM);
    int status = WaitForExit(FPid, StopTimeoutMs);
    if (status == -2) {
        kill(FPid, SIGKILL);
        status = WaitForExit(FPid, StopTimeoutMs);
    }
    // Once reaped, the pid may be reused by the system; forgetting it keeps a later Stop from
    // signalling another process.
    FPid = -1;
    FPort = 0;
    FExitStatus = status;
    return status;
}

// Reads the file afresh on each call, so it also works after Stop, until the destructor deletes
// the file; one that cannot be opened gives an empty list.
std::vector<std::string> TestServer::TraceLines() const {
    std::vector<std::string> lines;
    if (FTracePath.empty()) {
        return lines;
    }
    std::ifstream in(FTracePath);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace halvik::test
