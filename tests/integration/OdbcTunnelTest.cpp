// The driver through the HTTP tunnel, as applications reach it: isql and pyodbc connect to
// the test server through tests/server/httptunnel.py (Use Http, Http Url, Http User Name,
// Http Password), directly and with the script behind tinyproxy. A wrong tunnel password is
// 08001 with the script's refusal, and no password appears in what the user sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <chrono>
#include <string>

#include "tests/net/ProxyPeers.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/support/UserToolSuite.h"

namespace halvik::test {
namespace {

// Runs real ODBC clients as child processes against one test server per suite and judges them by
// exit status, printed text and the tunnel script's trace file. In the parameterised fixture,
// DataSource starts the script (and tinyproxy if the case wants it) and describes the connection,
// and CheckOutput judges the client's output. The second fixture starts the script in SetUp,
// writes small Python programs that hold a connection string, and searches what they print for
// fixed phrases. The script must be listening before a client starts, and it is stopped before the
// folder with its trace is removed.
constexpr const char* kTunnelUser = "tunnel";
// CheckOutput searches the client's output for the password a case gives, so a password here must
// be a string that ordinary output would not contain by chance.
constexpr const char* kTunnelPassword = "Tunn3l-s3cret";

struct TunnelCase {
    const char* name;
    bool behindTinyproxy;
    const char* password;  // the Http Password the data source gives
    const char* refusal;   // empty: connects and runs a query; else 08001 with this text
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The script is started with kTunnelPassword whatever the case; only the data
// source's password varies, which is what gets WrongPassword refused.
const TunnelCase kTunnelCases[] = {
    {"Direct", false, kTunnelPassword, ""},
    {"BehindTinyproxy", true, kTunnelPassword, ""},
    {"WrongPassword", false, "Wr0ng-tunnel-pw", "Cannot establish HTTP connection"},
};

class DriverThroughTunnel : public TUserToolSuite<TunnelCase> {
protected:
    // The cases share one server. A failed start is not an error at this point: DataSource sees it
    // through IsRunning and turns it into a reason to skip.
    static void SetUpTestSuite() { FServer = std::make_unique<TestServer>(); }
    static void TearDownTestSuite() { FServer.reset(); }
    // Also runs after a skipped case, when the pointers may still be empty; reset does nothing
    // then. The processes go first because the script writes its output and trace into FFolder.
    void TearDown() override {
        FScript.reset();
        FPeers.reset();
        std::error_code ignored;
        // After a failure the folder stays, so that script.out and the trace can be read. The
        // error_code overload reports a failed removal through its argument instead of throwing.
        if (!HasFailure()) std::filesystem::remove_all(FFolder, ignored);
    }

    // A data source that reaches the test server through the tunnel script, or a reason to skip.
    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) override {
        const auto& c = GetParam();
        if (!FServer->IsRunning()) {
            reason = FServer->StartError();
            return "";
        }
        // The process id keeps test programs running at the same time apart; the cases of one
        // process use the same path one after another.
        FFolder = std::filesystem::temp_directory_path() / ("halvik-odbc-tunnel-" + std::to_string(::getpid()));
        std::filesystem::create_directories(FFolder);
        // Chosen here because the script's --port and the Http Url below must carry the same
        // number.
        const int scriptPort = FreePort();
        FScript = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/server/httptunnel.py", "--port",
                                     std::to_string(scriptPort), "--user", kTunnelUser, "--password",
                                     kTunnelPassword, "--trace", (FFolder / "trace").string()},
            FFolder / "script.out");
        // Without this wait the client could connect before the script listens, and the case would
        // fail with a refused connection instead of showing the tunnel's behaviour.
        if (!FScript->WaitForPort(scriptPort)) {
            reason = "the tunnel script did not start";
            return "";
        }
        std::vector<std::pair<std::string, std::string>> keys = {
            {"Server", FServer->Host()},
            {"Port", std::to_string(FServer->Port())},
            {"Use Http", "True"},
            {"Http Url", "http://127.0.0.1:" + std::to_string(scriptPort) + "/"},
            {"Http User Name", kTunnelUser},
            {"Http Password", c.password}};
        if (c.behindTinyproxy) {
            // Held in a member, not a local, because the proxy has to live on after this function
            // returns, while the client runs. TearDown ends it.
            FPeers = std::make_unique<TProxyPeers>(std::vector<TPeer>{TPeer::pTinyproxy});
            const int port = FPeers->PortOf(TPeer::pTinyproxy, reason);
            if (port == 0) {
                return "";
            }
            keys.emplace_back("Proxy Host Name", "127.0.0.1");
            keys.emplace_back("Proxy Port", std::to_string(port));
        }
        // Reached only when the server, the script and any proxy are up; the earlier returns leave
        // no data source behind.
        setup.AddDataSource("HalvikTunnel", keys);
        return "HalvikTunnel";
    }

    void CheckOutput(const std::string& output, int status) override {
        const auto& c = GetParam();
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        // Searches for the password the data source gave, so WrongPassword looks for the wrong
        // one, which a refusal message might echo.
        EXPECT_EQ(output.find(c.password), std::string::npos) << "the tunnel password appears in:\n" << output;
        // A first character of NUL means an empty refusal, the mark of a case that must connect.
        if (*c.refusal == '\0') {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("4242"), std::string::npos) << output;
            // The bytes went through the script, not straight to the server.
            std::ifstream trace(FFolder / "trace");
            // If the script wrote no trace, the stream yields nothing, text is empty and both
            // searches below fail. That catches a driver that ignores Use Http, because the Server
            // and Port keys would let it reach the server directly and still print 4242.
            const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find(" c 0"), std::string::npos) << text;
            EXPECT_NE(text.find(" w "), std::string::npos) << text;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("08001"), std::string::npos) << output;
            EXPECT_NE(output.find(c.refusal), std::string::npos) << output;
        }
    }

    static inline std::unique_ptr<TestServer> FServer;
    std::filesystem::path FFolder;
    std::unique_ptr<TPeerProcess> FScript;
    std::unique_ptr<TProxyPeers> FPeers;
};

TEST_P(DriverThroughTunnel, Isql) {
    RunThrough(TUserTool::utIsql, *FServer);
}

TEST_P(DriverThroughTunnel, Pyodbc) {
    RunThrough(TUserTool::utPyodbc, *FServer);
}

// Names tests such as Tunnels/DriverThroughTunnel.Isql/Direct; three cases times two clients give
// six tests.
INSTANTIATE_TEST_SUITE_P(Tunnels, DriverThroughTunnel, testing::ValuesIn(kTunnelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One session through the tunnel against the direct one, in one pyodbc process: a
// 100,000-row fetch with the same checksum, 10 MB image values both ways, an idle spell with
// 1-second keep-alives, and no thread of the tunnel left after the disconnect. Then the
// script is killed in the middle of a fetch: a clear error, never a hang.
class DriverTunnelSession : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TestServerOptions options;
        // The kill test depends on this size too: after its first 10 rows, nearly the whole result
        // is still to be fetched.
        options.ExtraArgs = {"--bench-rows", "100000"};
        FServer = std::make_unique<TestServer>(options);
    }
    static void TearDownTestSuite() { FServer.reset(); }
    // A skip or failed assertion here keeps the test body from running, but TearDown still runs
    // and copes with an empty FScript.
    void SetUp() override {
        HALVIK_SKIP_WITHOUT_PYODBC();
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
        FFolder = std::filesystem::temp_directory_path() / ("halvik-odbc-session-" + std::to_string(::getpid()));
        std::filesystem::create_directories(FFolder);
        FScriptPort = FreePort();
        // Started without --user and --password, which matches Tunnelled(): its connection string
        // gives no Http User Name or Http Password.
        FScript = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/server/httptunnel.py", "--port",
                                     std::to_string(FScriptPort), "--keepalive", "2", "--trace",
                                     (FFolder / "trace").string()},
            FFolder / "script.out");
        ASSERT_TRUE(FScript->WaitForPort(FScriptPort));
    }
    void TearDown() override {
        FScript.reset();
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    // The result is pasted into single-quoted Python literals, so none of its parts may contain a
    // quote or a backslash.
    std::string Direct() const {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=" + FServer->Host() +
               ";Port=" + std::to_string(FServer->Port()) + ";UID=" + FServer->User() + ";PWD=" + FServer->Password();
    }
    // Extends Direct(), so that both connections use the same server and login and differ only in
    // the transport.
    std::string Tunnelled() const {
        return Direct() + ";Use Http=Yes;Http Url=http://127.0.0.1:" + std::to_string(FScriptPort) + "/";
    }
    std::pair<int, std::string> RunPython(TOdbcTestEnv& setup, const std::string& script) {
        const std::string path = (FFolder / "client.py").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Python opens it.
        std::ofstream(path) << script;
        // timeout ends a client that hangs for 120 s, and 2>&1 brings Python tracebacks into the
        // text the tests print on failure.
        return RunCommand(setup.ChildEnvironment() + " timeout 120 " + Python + " " + path + " 2>&1");
    }
    // Counts lines, not occurrences. The spaces on both sides keep a short command from matching
    // inside a longer word, and a trace that does not exist counts as 0.
    size_t CountInTrace(const std::string& command) {
        std::ifstream trace(FFolder / "trace");
        size_t n = 0;
        for (std::string line; std::getline(trace, line);) {
            n += line.find(" " + command + " ") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    static inline std::unique_ptr<TestServer> FServer;
    std::filesystem::path FFolder;
    int FScriptPort = 0;
    std::unique_ptr<TPeerProcess> FScript;
};

TEST_F(DriverTunnelSession, SameResultsAsDirectAndNoThreadLeft) {
    TOdbcTestEnv setup;
    // Threads are counted as entries of /proc/self/task after the import but before either
    // connection, so the final difference covers whatever both connections left; the half second
    // before the last count lets ending threads go. The table #b belongs to one session, so the
    // insert and the select must both use the tunnel connection.
    const std::string script = "import hashlib, os, pyodbc, time\n"
                               "def digest(conn):\n"
                               "    h = hashlib.sha256()\n"
                               "    for row in conn.cursor().execute('select * from bench_rows').fetchall():\n"
                               "        h.update(repr(tuple(row)).encode())\n"
                               "    return h.hexdigest()\n"
                               "threads = len(os.listdir('/proc/self/task'))\n"
                               "direct = pyodbc.connect('" + Direct() + "', timeout=10)\n"
                               "tunnel = pyodbc.connect('" + Tunnelled() + "', timeout=10)\n"
                               "print('checksum', digest(direct) == digest(tunnel))\n"
                               "blob = os.urandom(10 * 1024 * 1024)\n"
                               "cur = tunnel.cursor()\n"
                               "cur.execute('create table #b (v image null)')\n"
                               "cur.execute('insert into #b values (?)', pyodbc.Binary(blob))\n"
                               "print('image', bytes(cur.execute('select v from #b').fetchone()[0]) == blob)\n"
                               "time.sleep(4)\n"
                               "print('after idle', tunnel.cursor().execute('select 4242').fetchone()[0])\n"
                               "tunnel.close()\n"
                               "direct.close()\n"
                               "time.sleep(0.5)\n"
                               "print('threads', len(os.listdir('/proc/self/task')) - threads)\n";
    const auto [status, output] = RunPython(setup, script);
    EXPECT_EQ(status, 0) << output;
    for (const char* line : {"checksum True", "image True", "after idle 4242", "threads 0"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
    // Four idle seconds leave room for about four keep-alives; asking for only two tolerates a
    // slow machine.
    EXPECT_GE(CountInTrace("l"), 2u);  // keep-alives every second while idle
}

// A script (or a gateway before it) that drips its answer to the close command, a byte every
// 0.5 s: conn.close() (SQLDisconnect) still returns within 2 s.
TEST_F(DriverTunnelSession, DisconnectAgainstADrippingScriptReturnsInTime) {
    const int port = FreePort();
    // A second script beside the one from SetUp, on its own port. As a local it ends before
    // TearDown removes the folder that holds dripping.out.
    TPeerProcess dripping({"/usr/bin/python3", SourceDir() + "/tests/server/httptunnel.py", "--port",
                           std::to_string(port), "--drip-close"},
                          FFolder / "dripping.out");
    ASSERT_TRUE(dripping.WaitForPort(port));
    TOdbcTestEnv setup;
    // The clock runs only around conn.close(), so starting Python and connecting do not count
    // against the 2 s. A slow close prints its duration, which then shows in the failure message.
    const std::string script = "import pyodbc, time\n"
                               "conn = pyodbc.connect('" + Direct() + ";Use Http=Yes;Http Url=http://127.0.0.1:" +
                               std::to_string(port) + "/', timeout=10)\n"
                               "print('selected', conn.cursor().execute('select 4242').fetchone()[0])\n"
                               "start = time.monotonic(); conn.close(); elapsed = time.monotonic() - start\n"
                               "print('closed', 'in time' if elapsed < 2 else 'after %.1f s' % elapsed)\n";
    const auto [status, output] = RunPython(setup, script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("selected 4242"), std::string::npos) << output;
    EXPECT_NE(output.find("closed in time"), std::string::npos) << output;
}

TEST_F(DriverTunnelSession, ScriptKilledMidFetchIsAClearError) {
    TOdbcTestEnv setup;
    // SIGKILL cannot be caught, so the script gets no chance to end the session properly. Rows
    // that had already arrived may still be delivered, hence the loop until an error. A fetch that
    // runs to a normal end prints 'no error' and fails the search below.
    const std::string script = "import os, pyodbc, signal, sys, time\n"
                               "conn = pyodbc.connect('" + Tunnelled() + "', timeout=10)\n"
                               "cur = conn.cursor()\n"
                               "cur.execute('select * from bench_rows')\n"
                               "cur.fetchmany(10)\n"
                               "os.kill(" + std::to_string(FScript->Pid()) + ", signal.SIGKILL)\n"
                               "start = time.monotonic()\n"
                               "try:\n"
                               "    while cur.fetchmany(1000):\n"
                               "        pass\n"
                               "    print('no error')\n"
                               "except pyodbc.Error as e:\n"
                               "    print('error after', round(time.monotonic() - start), 's:', e.args[0])\n";
    const auto start = std::chrono::steady_clock::now();
    const auto [status, output] = RunPython(setup, script);
    // The 60 s include starting Python and connecting. They lie below the 120 s of RunPython's
    // timeout, so a hang that only the timeout ends fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << output;
    EXPECT_NE(output.find("error after"), std::string::npos) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}

}  // namespace
}  // namespace halvik::test
