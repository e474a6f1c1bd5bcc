// The driver through its SSH tunnel (Use SSH=1) as applications reach it: a private sshd,
// dropbear and an asyncssh server on loopback open a direct-tcpip channel to the TDS 5.0 test
// server. isql and pyodbc log in with every kind of SSH login (OpenSSH keys with and without
// a passphrase, a PuTTY key file, a password, a password asked through keyboard-interactive);
// one pyodbc session fetches the large table, inserts with parameters and cancels, against
// the direct connection and FreeTDS through `ssh -L`. Host keys: learned on first contact and
// kept, a different one refused naming both fingerprints as ssh-keygen prints them, a given
// SSH Server Key, an unwritable storage folder, eight first contacts at once. A tunnel that
// cannot be made is never bypassed, and the whole SSH exchange stays inside the login
// time-out. TLS inside the tunnel, and the SSH server reached through an HTTP proxy.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/DriverConnect.h"
#include "tests/net/ProxyPeers.h"
#include "tests/net/SlowPeer.h"
#include "tests/net/StunnelPeer.h"
#include "tests/security/DropbearPeer.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/support/UserToolSuite.h"

namespace halvik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeySuffix = "861690563F1B";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string UserName() {
    const passwd* user = ::getpwuid(::geteuid());
    return user != nullptr && user->pw_name != nullptr ? user->pw_name : "root";
}

// ssh-keygen's SHA-256 fingerprint of a key file ("SHA256:..."), or empty.
std::string KeygenFingerprint(const std::string& file) {
    const auto [status, output] = RunCommand("ssh-keygen -l -E sha256 -f " + file + " 2>&1");
    std::istringstream words(output);
    std::string bits;
    std::string fingerprint;
    words >> bits >> fingerprint;
    return status == 0 ? fingerprint : std::string();
}

// The item files of a key-store folder: its writers' lock file (".lock") holds no item.
std::vector<std::string> StoredItemFiles(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != ".lock") {
            files.push_back(entry.path().filename().string());
        }
    }
    return files;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": the parent follows the state after the last ')'.
        const std::string stat = ReadFile(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return children;
}

// A temporary folder for keys, storage folders and scripts, removed with the object.
class TTempFolder {
public:
    TTempFolder() {
        char pattern[] = "/tmp/halvik-odbc-ssh-XXXXXX";
        FPath = ::mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TTempFolder() {
        std::error_code ignored;
        fs::remove_all(FPath, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// An Ed25519 key made by ssh-keygen as name (and name.pub) in folder; passphrase may be empty.
bool MakeKey(const TTempFolder& folder, const std::string& name, const std::string& passphrase) {
    return RunCommand("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -C halvik -f " + folder.File(name) + " 2>&1")
               .first == 0;
}

// A test server that traces every request (logins included).
std::unique_ptr<TestServer> TracingServer() {
    TestServerOptions options;
    options.Trace = true;
    return std::make_unique<TestServer>(options);
}

// The connection string to `server` through the SSH server on sshPort, with further keys.
std::string ThroughSsh(const TestServer& server, int sshPort, const std::string& keys) {
    return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=" + server.Host() +
           ";Port=" + std::to_string(server.Port()) + ";UID=" + server.User() + ";PWD=" + server.Password() +
           ";Use SSH=1;SSH Host name=127.0.0.1;SSH Port=" + std::to_string(sshPort) + ";" + keys;
}

// ---------------------------------------------------------------------------------------
// isql and pyodbc through each SSH server and login

enum class TSshServer { ssSshd, ssDropbear, ssAsyncssh };

struct SshToolCase {
    const char* name;
    TSshServer server;
    const char* login;  // "key", "passphrase", "putty", "password", "prompts"
};

const SshToolCase kSshToolCases[] = {
    {"SshdKey", TSshServer::ssSshd, "key"},
    {"SshdKeyWithPassphrase", TSshServer::ssSshd, "passphrase"},
    {"SshdPuttyKey", TSshServer::ssSshd, "putty"},
    {"DropbearKey", TSshServer::ssDropbear, "key"},
    {"AsyncsshPassword", TSshServer::ssAsyncssh, "password"},
    // The server takes the password only through keyboard-interactive: the handler's
    // second attempt answers the prompt with it.
    {"AsyncsshPasswordAsPrompt", TSshServer::ssAsyncssh, "prompts"},
};

constexpr const char* kSshPassword = "ssh pass word";

class SshDriverTools : public TUserToolSuite<SshToolCase> {
protected:
    void SetUp() override {
        FServer = TracingServer();
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
    }

    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) override {
        const SshToolCase& c = GetParam();
        const std::string login = c.login;
        std::map<std::string, std::string> keys = {{"Server", FServer->Host()},
                                                   {"Port", std::to_string(FServer->Port())},
                                                   {"Use SSH", "1"},
                                                   {"SSH Host name", "127.0.0.1"},
                                                   {"SSH User Name", UserName()},
                                                   {"SSH Storage Path", FKeys.File("known")}};
        if (login == "key" || login == "passphrase" || login == "putty") {
            if (!MakeKey(FKeys, "id", login == "passphrase" ? "pass phrase" : "")) {
                reason = "ssh-keygen failed";
                return "";
            }
            std::string file = FKeys.File("id");
            if (login == "putty") {
                if (RunCommand("puttygen " + file + " -O private -o " + file + ".ppk 2>&1").first != 0) {
                    reason = "puttygen is not installed or failed";
                    return "";
                }
                file += ".ppk";
            }
            keys["SSH Client Key"] = file;
            if (login == "passphrase") {
                keys["SSH Client Key Password"] = "pass phrase";
            }
        } else {
            keys["SSH Password"] = kSshPassword;
        }
        switch (c.server) {
            case TSshServer::ssSshd:
                FSshd = std::make_unique<TSshdPeer>("AllowTcpForwarding yes\n");
                if (!FSshd->Available()) {
                    reason = FSshd->SkipReason();
                    return "";
                }
                FSshd->Authorize(FKeys.File("id.pub"));
                keys["SSH Port"] = std::to_string(FSshd->Port());
                break;
            case TSshServer::ssDropbear:
                FDropbear = std::make_unique<TDropbearPeer>(ReadFile(FKeys.File("id.pub")));
                if (!FDropbear->Available()) {
                    reason = FDropbear->SkipReason();
                    return "";
                }
                keys["SSH Port"] = std::to_string(FDropbear->Port());
                break;
            case TSshServer::ssAsyncssh: {
                if (!MakeKey(FKeys, "host", "")) {
                    reason = "ssh-keygen failed";
                    return "";
                }
                std::vector<std::string> arguments = {FKeys.File("host"), "--password", kSshPassword, "--forward"};
                if (login == "prompts") {
                    arguments.insert(arguments.end(), {"--prompts", "1"});
                }
                FAsyncssh = std::make_unique<TPythonServer>("asyncssh_server.py", "asyncssh", arguments);
                if (!FAsyncssh->Available()) {
                    reason = FAsyncssh->SkipReason();
                    return "";
                }
                keys["SSH Port"] = std::to_string(FAsyncssh->Port());
                break;
            }
        }
        setup.AddDataSource("HalvikSsh", TOdbcTestEnv::TSection(keys.begin(), keys.end()));
        return "HalvikSsh";
    }

    void CheckOutput(const std::string& output, int status) override {
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("4242"), std::string::npos) << output;
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        EXPECT_EQ(CountLogins(*FServer), 1u);
        // The server key was learned on this first contact, and only the public key went to
        // the folder: the client key stays in memory.
        const fs::path known(FKeys.File("known"));
        const std::vector<std::string> files = StoredItemFiles(known);
        ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
        EXPECT_EQ(files[0].rfind(std::string("127.0.0.1") + kKeySuffix, 0), 0u) << files[0];
        EXPECT_EQ(ReadFile(known / files[0]).find("PRIVATE"), std::string::npos);
    }

    std::unique_ptr<TestServer> FServer;
    TTempFolder FKeys;
    std::unique_ptr<TSshdPeer> FSshd;
    std::unique_ptr<TDropbearPeer> FDropbear;
    std::unique_ptr<TPythonServer> FAsyncssh;
};

TEST_P(SshDriverTools, Isql) {
    RunThrough(TUserTool::utIsql, *FServer);
}

TEST_P(SshDriverTools, Pyodbc) {
    RunThrough(TUserTool::utPyodbc, *FServer);
}

INSTANTIATE_TEST_SUITE_P(Peers, SshDriverTools, testing::ValuesIn(kSshToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Host keys

// The driver registered, a tracing test server and a folder for keys: the base of the suites
// that connect in-process.
class TSshServerSuite : public testing::Test {
protected:
    void SetUp() override {
        FServer = TracingServer();
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
    }
    TOdbcTestEnv FSetup;
    std::unique_ptr<TestServer> FServer;
    TTempFolder FKeys;
};

// A private sshd whose host key is learned into, or given from, files of one folder.
class SshHostKeys : public TSshServerSuite {
protected:
    void SetUp() override {
        TSshServerSuite::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(MakeKey(FKeys, "id", ""));
    }

    std::unique_ptr<TSshdPeer> StartSshd() {
        auto sshd = std::make_unique<TSshdPeer>("AllowTcpForwarding yes\n");
        if (sshd->Available()) {
            sshd->Authorize(FKeys.File("id.pub"));
        }
        return sshd;
    }

    std::string Keys(const TSshdPeer& sshd, const std::string& more) const {
        return ThroughSsh(*FServer, sshd.Port(),
                          "SSH User Name=" + UserName() + ";SSH Client Key=" + FKeys.File("id") + ";" + more);
    }

    std::string LearnedFile() const { return FKeys.File("known") + "/127.0.0.1" + kKeySuffix + ".key"; }
};

// First contact stores the key and connects; so does the next connect. A second server on
// the same host (another key, as after a restart with a new key) is refused with 08001
// naming the host, the stored file and both fingerprints as ssh-keygen prints them; the
// stored key stays, and nothing reaches the test server.
TEST_F(SshHostKeys, FirstContactStoresAndAnotherKeyIsRefused) {
    auto first = StartSshd();
    if (!first->Available()) {
        GTEST_SKIP() << first->SkipReason();
    }
    const std::string storage = "SSH Storage Path=" + FKeys.File("known");
    for (int round = 0; round < 2; ++round) {
        const TConnectResult result = ConnectWith(Keys(*first, storage));
        ASSERT_TRUE(SQL_SUCCEEDED(result.Return)) << result.Text();
        EXPECT_EQ(result.Answer, 4242);
    }
    ASSERT_TRUE(fs::exists(LearnedFile())) << LearnedFile();
    const std::string stored = ReadFile(LearnedFile());
    const std::string firstFingerprint = KeygenFingerprint(first->Folder() + "/host_ed25519.pub");

    auto second = StartSshd();
    ASSERT_TRUE(second->Available()) << second->SkipReason();
    const std::string secondFingerprint = KeygenFingerprint(second->Folder() + "/host_ed25519.pub");
    ASSERT_NE(firstFingerprint, secondFingerprint);
    const size_t logins = CountLogins(*FServer);
    const TConnectResult refused = ConnectWith(Keys(*second, storage));
    EXPECT_EQ(refused.Return, SQL_ERROR);
    EXPECT_EQ(refused.FirstState(), "08001") << refused.Text();
    for (const std::string& part :
         {std::string("Host key not verified"), std::string("127.0.0.1"), LearnedFile(), firstFingerprint,
          secondFingerprint}) {
        EXPECT_NE(refused.Text().find(part), std::string::npos) << part << " in " << refused.Text();
    }
    EXPECT_EQ(ReadFile(LearnedFile()), stored);
    EXPECT_EQ(CountLogins(*FServer), logins);
    // No authentication reached the second server: its log has no accepted or failed login.
    const std::string log = ReadFile(second->Folder() + "/sshd.log");
    EXPECT_EQ(log.find("Accepted publickey"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

// SSH Server Key as a one-line .pub file and in RFC 4716 form: the server's own key
// connects (and nothing is learned), another key is refused.
TEST_F(SshHostKeys, GivenServerKeyInEitherFormIsAcceptedOrRefused) {
    auto sshd = StartSshd();
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    ASSERT_TRUE(MakeKey(FKeys, "other", ""));
    const std::string own = sshd->Folder() + "/host_ed25519.pub";
    ASSERT_EQ(RunCommand("ssh-keygen -e -f " + own + " > " + FKeys.File("own.rfc") + " 2>/dev/null").first, 0);
    ASSERT_EQ(
        RunCommand("ssh-keygen -e -f " + FKeys.File("other.pub") + " > " + FKeys.File("other.rfc") + " 2>/dev/null")
            .first,
        0);
    struct TCase {
        std::string file;
        bool accepted;
    };
    const TCase cases[] = {{own, true},
                           {FKeys.File("own.rfc"), true},
                           {FKeys.File("other.pub"), false},
                           {FKeys.File("other.rfc"), false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.file);
        const TConnectResult result =
            ConnectWith(Keys(*sshd, "SSH Storage Path=" + FKeys.File("known") + ";SSH Server Key=" + c.file));
        if (c.accepted) {
            EXPECT_TRUE(SQL_SUCCEEDED(result.Return)) << result.Text();
            EXPECT_EQ(result.Answer, 4242);
        } else {
            EXPECT_EQ(result.Return, SQL_ERROR);
            EXPECT_EQ(result.FirstState(), "08001") << result.Text();
            EXPECT_NE(result.Text().find("Host key not verified"), std::string::npos) << result.Text();
            EXPECT_NE(result.Text().find(KeygenFingerprint(FKeys.File("other.pub"))), std::string::npos)
                << result.Text();
        }
    }
    EXPECT_FALSE(fs::exists(LearnedFile()));
}

// A learned key that cannot be stored is refused, naming its fingerprint and the two keys
// that fix it; nothing reaches the test server.
TEST_F(SshHostKeys, UnstorableLearnedKeyIsRefused) {
    auto sshd = StartSshd();
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    std::ofstream(FKeys.File("plain-file")) << "not a folder";
    const size_t logins = CountLogins(*FServer);
    const TConnectResult result = ConnectWith(Keys(*sshd, "SSH Storage Path=" + FKeys.File("plain-file") + "/keys"));
    EXPECT_EQ(result.Return, SQL_ERROR);
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    for (const std::string& part : {std::string("Host key not verified"),
                                    KeygenFingerprint(sshd->Folder() + "/host_ed25519.pub"),
                                    std::string("SSH Server Key"), std::string("SSH Storage Path")}) {
        EXPECT_NE(result.Text().find(part), std::string::npos) << part << " in " << result.Text();
    }
    EXPECT_EQ(CountLogins(*FServer), logins);
}

// Eight first contacts at once: all connect, and exactly one key file is written.
TEST_F(SshHostKeys, EightFirstContactsAtOnceKeepOneFile) {
    auto sshd = StartSshd();
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    const std::string keys = Keys(*sshd, "SSH Storage Path=" + FKeys.File("known"));
    std::vector<TConnectResult> results(8);
    std::vector<std::thread> threads;
    for (TConnectResult& result : results) {
        threads.emplace_back([&result, &keys] { result = ConnectWith(keys); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const TConnectResult& result : results) {
        EXPECT_TRUE(SQL_SUCCEEDED(result.Return)) << result.Text();
        EXPECT_EQ(result.Answer, 4242);
    }
    ASSERT_TRUE(fs::exists(FKeys.File("known")));
    const std::vector<std::string> files = StoredItemFiles(FKeys.File("known"));
    ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
    EXPECT_EQ(FKeys.File("known") + "/" + files[0], LearnedFile());
}

// ---------------------------------------------------------------------------------------
// Never bypassed, and inside the login deadline

using SshRefusal = TSshServerSuite;

// A wrong SSH password ends in 08001 with the methods the server offers; a port where no
// SSH server listens with the connect error. Neither reaches the test server.
TEST_F(SshRefusal, WrongPasswordAndNoServerAre08001NeverDirect) {
    ASSERT_TRUE(MakeKey(FKeys, "host", ""));
    TPythonServer asyncssh("asyncssh_server.py", "asyncssh", {FKeys.File("host"), "--password", "right", "--forward"});
    if (!asyncssh.Available()) {
        GTEST_SKIP() << asyncssh.SkipReason();
    }
    struct TCase {
        int port;
        const char* reason;
    };
    const TCase cases[] = {{asyncssh.Port(), "Authentication failed"}, {FreePort(), "onnect"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.port);
        const TConnectResult result =
            ConnectWith(ThroughSsh(*FServer, c.port,
                                   "SSH User Name=u;SSH Password=wrong;SSH Storage Path=" + FKeys.File("known")));
        EXPECT_EQ(result.Return, SQL_ERROR);
        EXPECT_EQ(result.FirstState(), "08001") << result.Text();
        EXPECT_NE(result.Text().find(c.reason), std::string::npos) << result.Text();
        EXPECT_LT(result.Took, std::chrono::seconds(10));
    }
    EXPECT_EQ(CountLogins(*FServer), 0u);
    EXPECT_TRUE(FServer->TraceLines().empty()) << testing::PrintToString(FServer->TraceLines());
}

// A man in the middle of the first key exchange (ssh_inject_proxy.py terrapin, in front of
// sshd): the driver reports the strict key exchange as 08001, through pyodbc's ANSI entry
// (its wide connect would retry through the ANSI one on any failure) as in-process, after one
// TCP connection each: the server's key accepted on first contact is no reason to try again.
// No authentication reaches sshd and nothing reaches the test server.
TEST_F(SshRefusal, TerrapinIsOneConnectAnd08001) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    ASSERT_TRUE(MakeKey(FKeys, "id", ""));
    TSshdPeer sshd("AllowTcpForwarding yes\n");
    if (!sshd.Available()) {
        GTEST_SKIP() << sshd.SkipReason();
    }
    sshd.Authorize(FKeys.File("id.pub"));
    const std::string keys = "SSH User Name=" + UserName() + ";SSH Client Key=" + FKeys.File("id") +
                             ";SSH Storage Path=" + FKeys.File("known");
    for (const bool throughPyodbc : {true, false}) {
        SCOPED_TRACE(throughPyodbc ? "pyodbc, ansi=True" : "SQLDriverConnect");
        const std::string record = FKeys.File(throughPyodbc ? "pyodbc.record" : "driver.record");
        TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(sshd.Port()), "terrapin", "ignore", record});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        const std::string text = ThroughSsh(*FServer, proxy.Port(), keys);
        std::string state, message;
        if (throughPyodbc) {
            const std::string script = FKeys.File("terrapin.py");
            std::ofstream(script) << "import pyodbc\n"
                                     "try:\n"
                                     "    pyodbc.connect('" << text << "', ansi=True, timeout=10)\n"
                                     "    print('connected')\n"
                                     "except pyodbc.Error as e:\n"
                                     "    print(e.args[0])\n"
                                     "    print(e.args[1])\n";
            const auto [status, output] = RunCommand(FSetup.ChildEnvironment() + " timeout 60 " + Python + " " +
                                                     script + " 2>&1");
            EXPECT_EQ(status, 0) << output;
            state = output.substr(0, output.find('\n'));
            message = output;
        } else {
            const TConnectResult result = ConnectWith(text);
            EXPECT_EQ(result.Return, SQL_ERROR);
            state = result.FirstState();
            message = result.Text();
        }
        EXPECT_EQ(state, "08001") << message;
        EXPECT_NE(message.find("Strict key exchange violated"), std::string::npos) << message;
        ::usleep(300000);  // a second connect, were one made, would be on record by now
        EXPECT_EQ(ReadFile(record), "connection\n");
    }
    EXPECT_EQ(ReadFile(sshd.Folder() + "/sshd.log").find("Accepted publickey"), std::string::npos);
    EXPECT_EQ(CountLogins(*FServer), 0u);
}

// A client key file whose passphrase is wrong or missing: 08001 naming the key file setting and
// the passphrase setting, not the key reader's "Wrong data format". Nothing is sent anywhere.
TEST_F(SshRefusal, ClientKeyPassphraseWrongOrMissingNamesTheSetting) {
    ASSERT_TRUE(MakeKey(FKeys, "locked", "right phrase"));
    struct TCase {
        const char* passphrase;
        const char* says;
    };
    const TCase cases[] = {
        {"wrong phrase", "SSH Client Key Password is wrong for the key file"},
        {"", "its passphrase goes in SSH Client Key Password"},
    };
    const int port = FreePort();  // nothing listens: the key is read before any connect
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.passphrase);
        std::string keys = "SSH User Name=u;SSH Client Key=" + FKeys.File("locked") + ";SSH Storage Path=" +
                           FKeys.File("known");
        if (*c.passphrase != '\0') {
            keys += std::string(";SSH Client Key Password=") + c.passphrase;
        }
        const TConnectResult result = ConnectWith(ThroughSsh(*FServer, port, keys));
        EXPECT_EQ(result.Return, SQL_ERROR);
        EXPECT_EQ(result.FirstState(), "08001") << result.Text();
        EXPECT_NE(result.Text().find(c.says), std::string::npos) << result.Text();
        EXPECT_NE(result.Text().find(FKeys.File("locked")), std::string::npos) << result.Text();
        EXPECT_EQ(result.Text().find("Wrong data format"), std::string::npos) << result.Text();
    }
    EXPECT_EQ(CountLogins(*FServer), 0u);
}

// A server that carries the tunnel to the test server until the statement, then floods the
// client with requests that want an answer and never reads again (ssh_fault_server.py
// chan_forward_flood): the client's SSH receive thread blocks in its answers' send. Without a
// query time-out nothing else bounds the statement: it ends with 08S01 when the SSH client's
// send time-out (its Timeout, 30 s) ends the connection, and SQLDisconnect returns at once
// after it. pyodbc runs in a process of its own, killed after 100 s, so that a hang fails
// instead of holding the run.
TEST_F(SshRefusal, ServerThatStopsReadingIs08S01NotAHang) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    TPythonServer flood("ssh_fault_server.py", "cryptography", {"--fault", "chan_forward_flood"});
    if (!flood.Available()) {
        GTEST_SKIP() << flood.SkipReason();
    }
    const std::string text = ThroughSsh(
        *FServer, flood.Port(), "SSH User Name=u;SSH Password=p;SSH Storage Path=" + FKeys.File("known"));
    const std::string script = FKeys.File("flood.py");
    std::ofstream(script) << "import pyodbc, sys, time\n"
                             "conn = pyodbc.connect(sys.argv[1], timeout=10)\n"
                             "print('ready', conn.cursor().execute('select 7').fetchone()[0], flush=True)\n"
                             "start = time.monotonic()\n"
                             "try:\n"
                             "    conn.cursor().execute(\"select 'halvik-flood'\").fetchall()\n"
                             "    print('no error')\n"
                             "except pyodbc.Error as e:\n"
                             "    print('statement', e.args[0], time.monotonic() - start < 45, flush=True)\n"
                             "start = time.monotonic()\n"
                             "conn.close()\n"
                             "print('closed', time.monotonic() - start < 5)\n";
    const auto [status, output] = RunCommand(FSetup.ChildEnvironment() + " timeout 100 " + Python + " " +
                                             script + " '" + text + "' 2>&1");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(flood.ReadLine(1000), "STALLED") << output;
    for (const char* line : {"ready 7\n", "statement 08S01 True\n", "closed True\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

struct SshDeadlineCase {
    const char* name;
    TSlowPeer::TMode mode;
};

const SshDeadlineCase kSshDeadlineCases[] = {
    {"StallingServer", TSlowPeer::mStall},
    {"DrippingIdentification", TSlowPeer::mDrip},
};

class SshLoginDeadline : public testing::TestWithParam<SshDeadlineCase> {
protected:
    TOdbcTestEnv FSetup;
};

// An SSH server that stalls, or drips its identification one byte at a time, ends in 08001
// "Login timeout expired" within the login time-out plus a second.
TEST_P(SshLoginDeadline, EndsIn08001WithinTheTimeoutPlusASecond) {
    const std::string ident = "SSH-2.0-drip";
    TSlowPeer peer(GetParam().mode, std::vector<uint8_t>(ident.begin(), ident.end()));
    ASSERT_NE(peer.Port(), 0);
    const std::string prefix = std::string("DRIVER={") + TOdbcTestEnv::DriverName +
                               "};Server=127.0.0.1;Port=5000;UID=u;PWD=p;Use SSH=1;SSH Host name=127.0.0.1;"
                               "SSH User Name=u;SSH Password=p;SSH Storage Path=/tmp;";
    // A first connect (refused at once) loads the driver, which is not what is timed.
    ConnectWith(prefix + "SSH Port=" + std::to_string(FreePort()));
    const TConnectResult result =
        ConnectWith(prefix + "SSH Port=" + std::to_string(peer.Port()) + ";Connection Timeout=2");
    EXPECT_EQ(result.Return, SQL_ERROR);
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    EXPECT_NE(result.Text().find("Login timeout expired"), std::string::npos) << result.Text();
    EXPECT_GE(result.Took, std::chrono::milliseconds(1900));
    EXPECT_LT(result.Took, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Peers, SshLoginDeadline, testing::ValuesIn(kSshDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// One pyodbc session through sshd against the direct one, FreeTDS and a lost link

constexpr int kBenchRows = 1000000;

class SshSession : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TestServerOptions options;
        options.ExtraArgs = {"--bench-rows", std::to_string(kBenchRows)};
        FServer = std::make_unique<TestServer>(options);
        FKeys = std::make_unique<TTempFolder>();
        if (!MakeKey(*FKeys, "id", "")) {
            return;
        }
        FSshd = std::make_unique<TSshdPeer>("AllowTcpForwarding yes\n");
        if (FSshd->Available()) {
            FSshd->Authorize(FKeys->File("id.pub"));
        }
    }
    static void TearDownTestSuite() {
        FSshd.reset();
        FServer.reset();
        FKeys.reset();
    }
    void SetUp() override {
        HALVIK_SKIP_WITHOUT_PYODBC();
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
        if (!FSshd || !FSshd->Available()) {
            GTEST_SKIP() << (FSshd ? FSshd->SkipReason() : std::string("ssh-keygen failed"));
        }
    }
    static std::string Credentials() { return ";UID=" + FServer->User() + ";PWD=" + FServer->Password(); }
    static std::string Direct() {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=" + FServer->Host() +
               ";Port=" + std::to_string(FServer->Port()) + Credentials();
    }
    static std::string SshKeys() {
        return ";Use SSH=1;SSH Host name=127.0.0.1;SSH Port=" + std::to_string(FSshd->Port()) +
               ";SSH User Name=" + UserName() + ";SSH Client Key=" + FKeys->File("id") +
               ";SSH Storage Path=" + FKeys->File("known");
    }
    static std::string OverSsh() { return Direct() + SshKeys(); }
    std::pair<int, std::string> RunPython(TOdbcTestEnv& setup, const std::string& script) {
        const std::string path = FKeys->File("client.py");
        std::ofstream(path) << script;
        return RunCommand(FSetup.ChildEnvironment() + " timeout 400 " + Python + " " + path + " 2>&1");
    }
    // `ssh -N -L` from a free local port to the test server through the same sshd; the
    // process, or null when the forward did not come up.
    std::unique_ptr<TPeerProcess> SshForward(int& localPort) {
        localPort = FreePort();
        auto ssh = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-i", FKeys->File("id"),
                                     "-p", std::to_string(FSshd->Port()), "-L",
                                     "127.0.0.1:" + std::to_string(localPort) + ":127.0.0.1:" +
                                         std::to_string(FServer->Port()),
                                     UserName() + "@127.0.0.1"},
            FKeys->File("ssh.log"));
        if (!ssh->WaitForPort(localPort)) {
            return nullptr;
        }
        return ssh;
    }

    TOdbcTestEnv FSetup;
    static inline std::unique_ptr<TestServer> FServer;
    static inline std::unique_ptr<TTempFolder> FKeys;
    static inline std::unique_ptr<TSshdPeer> FSshd;
};

// The large table, values of several types and parameterised inserts give what the direct
// connection gives; a cancel from another thread ends a long query, and the connection
// goes on.
TEST_F(SshSession, SameRowsAsDirectInsertsAndCancel) {
    const std::string script =
        "import decimal, hashlib, pyodbc, threading, time\n"
        "def digest(conn, sql):\n"
        "    h = hashlib.sha256()\n"
        "    n = 0\n"
        "    cur = conn.cursor().execute(sql)\n"
        "    while True:\n"
        "        rows = cur.fetchmany(10000)\n"
        "        if not rows:\n"
        "            break\n"
        "        n += len(rows)\n"
        "        for row in rows:\n"
        "            h.update(repr(tuple(row)).encode())\n"
        "    return h.hexdigest(), n\n"
        "direct = pyodbc.connect('" + Direct() + "', timeout=10)\n"
        "ssh = pyodbc.connect('" + OverSsh() + "', timeout=10)\n"
        "for sql in ['select * from bench_rows', \"select 1, 'two', 3.25, convert(numeric(20,4), 12345.6789)\"]:\n"
        "    a, b = digest(direct, sql), digest(ssh, sql)\n"
        "    print('same' if a == b else 'differ', b[1])\n"
        "cur = ssh.cursor()\n"
        "cur.execute('create table #p (i int, s varchar(40), d numeric(12,3))')\n"
        "cur.executemany('insert into #p values (?, ?, ?)', [(i, 'row %d' % i, decimal.Decimal('%d.125' % i)) for i in range(500)])\n"
        "print('inserted', tuple(cur.execute('select count(*), sum(i) from #p').fetchone()))\n"
        "slow = ssh.cursor()\n"
        "threading.Timer(1.0, slow.cancel).start()\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    slow.execute(\"waitfor delay '00:00:10' select 1\")\n"
        "    print('not cancelled', slow.fetchall())\n"
        "except pyodbc.Error as e:\n"
        "    print('cancelled', e.args[0], round(time.monotonic() - start) < 5)\n"
        "print('next', ssh.cursor().execute('select 13').fetchone()[0])\n";
    const auto [status, output] = RunPython(FSetup, script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("differ"), std::string::npos) << output;
    for (const std::string& line : {"same " + std::to_string(kBenchRows), std::string("same 1\n"),
                                   std::string("inserted (500, 124750)"), std::string("cancelled HY008 True"),
                                   std::string("next 13")}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

// FreeTDS's driver through `ssh -L` on the same sshd runs the same queries: equal rows (the
// first 200,000 of the large table: FreeTDS under pyodbc reads it slowly).
TEST_F(SshSession, SameRowsAsFreeTdsThroughSshForward) {
    if (FreeTdsLibrary().empty()) {
        GTEST_SKIP() << "FreeTDS's ODBC driver is not installed (Debian package tdsodbc)";
    }
    int localPort = 0;
    auto forward = SshForward(localPort);
    ASSERT_NE(forward, nullptr) << ReadFile(FKeys->File("ssh.log"));
    const std::string freeTds = "DRIVER={" + FreeTdsLibrary() + "};SERVER=127.0.0.1;PORT=" +
                                std::to_string(localPort) + Credentials() + ";TDS_Version=5.0;ClientCharset=UTF-8";
    const std::string script =
        "import hashlib, pyodbc\n"
        "def digest(conn, sql):\n"
        "    h, n = hashlib.sha256(), 0\n"
        "    cur = conn.cursor()\n"
        "    cur.execute('set rowcount 200000')\n"
        "    cur.execute(sql)\n"
        "    for row in iter(lambda: cur.fetchmany(10000), []):\n"
        "        for r in row:\n"
        "            h.update(repr(tuple(r)).encode())\n"
        "            n += 1\n"
        "    return h.hexdigest(), n\n"
        "ours = pyodbc.connect('" + OverSsh() + "', timeout=10)\n"
        "theirs = pyodbc.connect('" + freeTds + "', timeout=10)\n"
        "for sql in ['select * from bench_rows', \"select 1, 'two', 3.25, convert(numeric(20,4), 12345.6789)\"]:\n"
        "    a, b = digest(ours, sql), digest(theirs, sql)\n"
        "    print('same' if a == b else 'differ', b[1])\n";
    const auto [status, output] = RunPython(FSetup, script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("differ"), std::string::npos) << output;
    EXPECT_NE(output.find("same 200000"), std::string::npos) << output;
    EXPECT_NE(output.find("same 1\n"), std::string::npos) << output;
}

// The sshd process serving the tunnel killed mid-query: 08S01 within the time-out, as a lost
// TCP link gives.
TEST_F(SshSession, KilledSessionIsALostLink) {
    const std::string script =
        "import pyodbc, time\n"
        "conn = pyodbc.connect('" + OverSsh() + "', timeout=10)\n"
        "conn.timeout = 20\n"
        "open('" + FKeys->File("ready") + "', 'w').close()\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    conn.cursor().execute(\"waitfor delay '00:00:30' select 1\").fetchall()\n"
        "    print('no error')\n"
        "except pyodbc.Error as e:\n"
        "    print('lost', e.args[0], round(time.monotonic() - start) < 15)\n";
    const std::string path = FKeys->File("killed.py");
    std::ofstream(path) << script;
    std::atomic<bool> done{false};
    std::pair<int, std::string> result;
    std::thread client([&] {
        result = RunCommand(FSetup.ChildEnvironment() + " timeout 60 " + Python + " " + path + " 2>&1");
        done = true;
    });
    // Once the query waits, kill the processes sshd started (the session), not sshd itself.
    const auto end = Clock::now() + std::chrono::seconds(40);
    while (!fs::exists(FKeys->File("ready")) && !done && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const pid_t child : ChildrenOf(FSshd->Pid())) {
        ::kill(child, SIGKILL);
    }
    client.join();
    EXPECT_NE(result.second.find("lost 08S01 True"), std::string::npos) << result.second;
}

// TLS inside the tunnel: stunnel in front of the test server, reached through sshd; the
// certificate is checked against the test CA and the name. The large table comes whole and
// equal to the direct connection's: the packet reader's waits there watch the SSH channel
// (they once saw only what an earlier read had decrypted, and failed the answer with the
// receive time-out although the server had sent it).
TEST_F(SshSession, TlsInsideTheTunnel) {
    TStunnelOptions options;
    options.ConnectPort = FServer->Port();
    options.CertChain = {DriverCert("localhost.pem")};
    options.Key = DriverCert("leaf.key");
    TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
    const std::string base = std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=localhost;Port=" +
                             std::to_string(tls.Port()) + Credentials() + SshKeys() + ";Use SSL=1;";
    const TConnectResult accepted = ConnectWith(base + "SSL CA Cert=" + DriverCert("ca.pem"));
    EXPECT_TRUE(SQL_SUCCEEDED(accepted.Return)) << accepted.Text();
    EXPECT_EQ(accepted.Answer, 4242);
    EXPECT_NE(tls.Log().find("accepted connection"), std::string::npos) << tls.Log();
    const std::string script =
        "import pyodbc, time\n"
        "def table(keys):\n"
        "    conn = pyodbc.connect(keys, timeout=10)\n"
        "    cur = conn.cursor().execute('select * from bench_rows')\n"
        "    n, total = 0, 0\n"
        "    for rows in iter(lambda: cur.fetchmany(10000), []):\n"
        "        n += len(rows)\n"
        "        total += sum(row[0] for row in rows)\n"
        "    return n, total\n"
        "start = time.monotonic()\n"
        "inside = table('" + base + "SSL CA Cert=" + DriverCert("ca.pem") + "')\n"
        "print('seconds', round(time.monotonic() - start))\n"
        "print('same', inside == table('" + Direct() + "'), inside[0])\n";
    const auto [status, output] = RunPython(FSetup, script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("same True " + std::to_string(kBenchRows)), std::string::npos) << output;
    const TConnectResult refused = ConnectWith(base + "SSL CA Cert=" + DriverCert("other-ca.pem"));
    EXPECT_EQ(refused.Return, SQL_ERROR);
    EXPECT_EQ(refused.FirstState(), "08001") << refused.Text();
}

// The same session set-up, a suite (and test process) of its own: the SSH server reached through
// an HTTP CONNECT proxy (tinyproxy) and through the HTTP tunnel script: login and the large
// table, every row.
class SshSessionThroughHttp : public SshSession {};

TEST_F(SshSessionThroughHttp, TinyproxyAndTheTunnelScriptCarryTheLargeTable) {
    TProxyPeers peers({TPeer::pTinyproxy});
    std::string reason;
    const int proxyPort = peers.PortOf(TPeer::pTinyproxy, reason);
    if (proxyPort == 0) {
        GTEST_SKIP() << reason;
    }
    const int scriptPort = FreePort();
    TPeerProcess script({Python, SourceDir() + "/tests/server/httptunnel.py", "--port", std::to_string(scriptPort)},
                        FKeys->File("script.out"));
    ASSERT_TRUE(script.WaitForPort(scriptPort));
    const std::string script_ =
        "import pyodbc\n"
        "for name, keys in [('proxy', ';Proxy Host Name=127.0.0.1;Proxy Port=" + std::to_string(proxyPort) +
        "'), ('tunnel', ';Use Http=1;Http Url=http://127.0.0.1:" + std::to_string(scriptPort) + "/')]:\n"
        "    conn = pyodbc.connect('" + OverSsh() + "' + keys, timeout=10)\n"
        "    cur = conn.cursor().execute('select * from bench_rows')\n"
        "    n = 0\n"
        "    for rows in iter(lambda: cur.fetchmany(10000), []):\n"
        "        n += len(rows)\n"
        "    print(name, 'rows', n)\n";
    const auto [status, output] = RunPython(FSetup, script_);
    EXPECT_EQ(status, 0) << output;
    for (const std::string& line : {"proxy rows " + std::to_string(kBenchRows), "tunnel rows " + std::to_string(kBenchRows)}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

// The SSH server reached through an https tunnel script (the script behind stunnel with the
// test CA's localhost certificate): with Http Trust Server Certificate the first 20000 rows of
// the large table are those of the direct connection; without it the script's certificate,
// from a CA the system does not trust, is refused: 08001 naming it, and no request reaches
// the script.
TEST_F(SshSessionThroughHttp, HttpsScriptBehindStunnel) {
    const int scriptPort = FreePort();
    const std::string trace = FKeys->File("https-trace");
    TPeerProcess script({Python, SourceDir() + "/tests/server/httptunnel.py", "--port", std::to_string(scriptPort),
                         "--trace", trace},
                        FKeys->File("https-script.out"));
    ASSERT_TRUE(script.WaitForPort(scriptPort));
    TStunnelOptions tls;
    tls.ConnectPort = scriptPort;
    tls.CertChain = {DriverCert("localhost.pem")};
    tls.Key = DriverCert("leaf.key");
    TStunnelPeer stunnel(tls);
    if (!stunnel.IsRunning()) {
        GTEST_SKIP() << stunnel.StartError();
    }
    const std::string https = ";Use Http=1;Http Url=https://localhost:" + std::to_string(stunnel.Port()) + "/";
    const std::string script_ =
        "import hashlib, pyodbc\n"
        "def digest(text):\n"
        "    conn = pyodbc.connect(text, timeout=10)\n"
        "    cur = conn.cursor().execute('select * from bench_rows')\n"
        "    h = hashlib.sha256()\n"
        "    rows = cur.fetchmany(20000)\n"
        "    for row in rows:\n"
        "        h.update(repr(tuple(row)).encode())\n"
        "    conn.close()\n"
        "    return len(rows), h.hexdigest()\n"
        "direct = digest('" + Direct() + "')\n"
        "tunnel = digest('" + OverSsh() + https + ";Http Trust Server Certificate=1')\n"
        "print('direct', direct)\n"
        "print('equal' if direct == tunnel else 'differ %r' % (tunnel,))\n"
        "import os, time\n"
        "time.sleep(1)\n"
        "size = lambda: os.path.getsize('" + trace + "')\n"
        "before = size()\n"
        "try:\n"
        "    pyodbc.connect('" + OverSsh() + https + "', timeout=10)\n"
        "    print('connected without trust')\n"
        "except pyodbc.Error as e:\n"
        "    print('refused', e.args[0], e.args[1])\n"
        "time.sleep(0.5)\n"
        "print('script untouched' if size() == before else 'script reached')\n";
    const auto [status, output] = RunPython(FSetup, script_);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("direct (20000, "), std::string::npos) << output;
    EXPECT_NE(output.find("\nequal\n"), std::string::npos) << output;
    EXPECT_NE(output.find("refused 08001"), std::string::npos) << output;
    EXPECT_NE(output.find("not trusted"), std::string::npos) << output;
    EXPECT_NE(output.find("script untouched"), std::string::npos) << output;
}

}  // namespace
}  // namespace halvik::test
