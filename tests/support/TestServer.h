#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvik::test {

// Options of the TDS 5.0 test server (tests/server/tds5server.py).
struct TestServerOptions {
    std::string Host = "127.0.0.1";     // or "::1"
    std::string User = "halvik";
    std::string Password = "halvik-pw";
    std::string Auth;                   // "" (negotiate when the client asks for it), "plain" or "negotiate"
    std::string Database;               // "" = the server's default ("halvik")
    bool Trace = false;                 // write every request to a trace file (see TraceLines)
    std::string Script;                 // scripted answers, in the format of tests/server/tds5/script.py
    std::vector<std::string> ExtraArgs; // further command-line arguments, e.g. {"--packet-size", "4096"}
};

// Runs the test server for the lifetime of the object: starts it on a free loopback port,
// waits (at most 15 s) for its "listening on HOST:PORT" line, and stops it with SIGTERM
// (SIGKILL after 5 s) in the destructor. A failed start leaves IsRunning() false and the
// reason in StartError(); tests then skip or fail as they see fit.
//
//   halvik::test::TestServer server;
//   if (!server.IsRunning()) GTEST_SKIP() << server.StartError();
//   connect to server.Host(), server.Port() as server.User() / server.Password()
class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool IsRunning() const { return FPid > 0 && FPort != 0; }
    const std::string& StartError() const { return FStartError; }

    const std::string& Host() const { return FOptions.Host; }
    uint16_t Port() const { return FPort; }
    const std::string& User() const { return FOptions.User; }
    const std::string& Password() const { return FOptions.Password; }
    std::string Database() const { return FOptions.Database.empty() ? "halvik" : FOptions.Database; }
    pid_t Pid() const { return FPid; }
    // "Server=...;Port=...;UID=...;PWD=...;": the connection-string keys that reach this server
    // as its user.
    std::string ConnectionKeys() const {
        return "Server=" + Host() + ";Port=" + std::to_string(Port()) + ";UID=" + User() + ";PWD=" + Password() + ";";
    }

    // The trace written so far, one request per line, e.g. "LANGUAGE select 1",
    // "RPC sp_x || @p INTN(4) ut=7 = 5", "DYNAMIC prepare dyn1 create proc dyn1 as ...",
    // "LOGIN user=... ", "ATTENTION". Empty when Trace is off.
    std::vector<std::string> TraceLines() const;
    const std::string& TracePath() const { return FTracePath; }

    // Stops the server now (as the destructor would); returns its exit status (0 for a clean stop).
    int Stop();

    static std::string ServerScript();  // absolute path of tds5server.py

private:
    void Start();

    TestServerOptions FOptions;
    std::string FDir;         // private temporary folder for the trace and script files
    std::string FTracePath;
    std::string FStartError;
    pid_t FPid = -1;
    uint16_t FPort = 0;
    int FExitStatus = -1;
};

}  // namespace halvik::test
