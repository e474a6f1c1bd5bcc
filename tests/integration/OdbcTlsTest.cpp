// The driver over TLS (Use SSL=1) as applications reach it: stunnel4 accepts TLS on a free
// loopback port and forwards to the TDS 5.0 test server. isql and pyodbc run queries over
// TLS 1.2, 1.1 and 1.0 and with the encrypted-password login; one pyodbc session compares a
// 100,000-row fetch and a 10 MB value with the direct connection. Each certificate the
// driver must refuse fails the connect with 08001 naming the reason, before any byte of the
// TDS conversation leaves (stunnel sends nothing to the server, the server logs no login),
// and the key that accepts it connects. Client certificates, the plain server answered with
// TLS, stalling and dripping peers inside the login time-out, time limits and a proxy.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/DriverConnect.h"
#include "tests/net/SlowPeer.h"
#include "tests/net/StunnelPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/support/UserToolSuite.h"

namespace halvik::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecLevel0 = "DEFAULT:@SECLEVEL=0";

// stunnel in front of `server`, with the leaf `chain` (leaf first) and the fixtures' key.
TStunnelOptions InFrontOf(const TestServer& server, std::vector<std::string> chain) {
    TStunnelOptions options;
    options.ConnectPort = server.Port();
    for (std::string& file : chain) {
        file = DriverCert(file);
    }
    options.CertChain = std::move(chain);
    options.Key = DriverCert("leaf.key");
    return options;
}

std::string TlsKeys(const std::string& host, int port) {
    return "Server=" + host + ";Port=" + std::to_string(port) + ";Use SSL=1;";
}

// ConnectWith `keys`, the driver and the server's user added.
TConnectResult ConnectOnce(const TestServer& server, const std::string& keys, int* answer = nullptr) {
    return ConnectWith(std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};UID=" + server.User() +
                           ";PWD=" + server.Password() + ";" + keys,
                       answer);
}

// ---------------------------------------------------------------------------------------
// isql and pyodbc over TLS

struct ToolCase {
    const char* name;
    const char* versionMin;  // stunnel's sslVersionMin/Max: the one version it speaks
    const char* versionMax;
    const char* auth;        // the test server's login: "" (as the client asks) or "negotiate"
};

const ToolCase kToolCases[] = {
    // stunnel's default speaks TLS 1.2 and 1.3; the driver offers TLS 1.0 to 1.2 and meets it
    // at TLS 1.2 (a downgrade sentinel would be refused only with TLS 1.3 offered).
    {"Tls12", "", "", ""},
    {"Tls11", "TLSv1.1", "TLSv1.1", ""},
    {"Tls10", "TLSv1", "TLSv1", ""},
    {"Tls12NegotiatedLogin", "", "", "negotiate"},
};

class TlsDriverTools : public TUserToolSuite<ToolCase> {
protected:
    void SetUp() override {
        TestServerOptions options;
        options.Trace = true;
        options.Auth = GetParam().auth;
        FServer = std::make_unique<TestServer>(options);
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
    }

    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) override {
        const auto& c = GetParam();
        TStunnelOptions tls = InFrontOf(*FServer, {"localhost.pem"});
        tls.SslVersionMin = c.versionMin;
        tls.SslVersionMax = c.versionMax;
        if (*c.versionMax != '\0') {
            tls.Ciphers = kSecLevel0;  // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default level
        }
        FTls = std::make_unique<TStunnelPeer>(tls);
        if (!FTls->IsRunning()) {
            reason = FTls->StartError();
            return "";
        }
        setup.AddDataSource("HalvikTls", {{"Server", "localhost"},
                                          {"Port", std::to_string(FTls->Port())},
                                          {"Use SSL", "1"},
                                          {"SSL CA Cert", DriverCert("ca.pem")}});
        return "HalvikTls";
    }

    void CheckOutput(const std::string& output, int status) override {
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("4242"), std::string::npos) << output;
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        // The login went through stunnel: TLS on the wire, and the server saw the login.
        EXPECT_EQ(CountLogins(*FServer), 1u);
        EXPECT_NE(FTls->Log().find("accepted connection"), std::string::npos) << FTls->Log();
    }

    std::unique_ptr<TestServer> FServer;
    std::unique_ptr<TStunnelPeer> FTls;
};

TEST_P(TlsDriverTools, Isql) {
    RunThrough(TUserTool::utIsql, *FServer);
}

TEST_P(TlsDriverTools, Pyodbc) {
    RunThrough(TUserTool::utPyodbc, *FServer);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsDriverTools, testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------------------
// Certificates the driver refuses, each with the key that accepts it

// The keys with each "@" replaced by the fixtures' folder.
std::string Expand(std::string keys) {
    for (size_t at = keys.find('@'); at != std::string::npos; at = keys.find('@', at)) {
        keys.replace(at, 1, DriverCertsDir() + "/");
    }
    return keys;
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> chain;      // what stunnel presents, leaf first
    const char* host;                    // the Server the driver is given
    const char* keys;                    // the refused connect's further keys ("@": the fixtures)
    const char* reason;                  // in the 08001 message
    std::vector<std::string> accepting;  // further keys, each of which connects
};

const RefusalCase kRefusalCases[] = {
    {"AnotherCa", {"other.pem"}, "localhost", "SSL CA Cert=@ca.pem",
     "the issuer was not found (CN=Halvik Other CA)",
     {"SSL CA Cert=@other-ca.pem", "SSL Trust Server Certificate=1"}},
    {"HostNotInCertificate", {"localhost.pem"}, "127.0.0.1", "SSL CA Cert=@ca.pem", "Invalid subject name",
     {"SSL Trust Server Certificate=1"}},
    {"Expired", {"expired.pem"}, "localhost", "SSL CA Cert=@ca.pem", "Cert not validity period",
     {"SSL CA Cert=@ca.pem;SSL Ignore Server Certificate Validity=1"}},
    {"IssuerNotACa", {"under-cafalse.pem", "cafalse-issuer.pem"}, "localhost", "SSL CA Cert=@ca.pem",
     "Cert CA not valid", {"SSL CA Cert=@ca.pem;SSL Ignore Server Certificate Constraints=1"}},
    {"NoTrustedRoot", {"localhost.pem"}, "localhost", "", "not trusted",
     {"SSL CA Cert=@ca.pem", "SSL Trust Server Certificate=1"}},
};

class TlsCertificateRefusal : public testing::TestWithParam<RefusalCase> {
protected:
    static void SetUpTestSuite() {
        TestServerOptions options;
        options.Trace = true;
        FServer = std::make_unique<TestServer>(options);
    }
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override {
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
    }

    static inline std::unique_ptr<TestServer> FServer;
    TOdbcTestEnv FSetup;
};

TEST_P(TlsCertificateRefusal, Is08001BeforeAnyByteAndItsKeyConnects) {
    const auto& c = GetParam();
    TStunnelOptions options = InFrontOf(*FServer, c.chain);
    TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
    const size_t logins = CountLogins(*FServer);

    const TConnectResult refused = ConnectOnce(*FServer, TlsKeys(c.host, tls.Port()) + Expand(c.keys));
    EXPECT_EQ(refused.Return, SQL_ERROR);
    EXPECT_EQ(refused.FirstState(), "08001") << refused.Text();
    EXPECT_NE(refused.Text().find(c.reason), std::string::npos) << refused.Text();
    // Nothing of the TDS conversation left: stunnel opened no connection to the server and
    // forwarded nothing, and the server saw no login (the driver did not retry in plain text).
    const auto waitEnd = Clock::now() + std::chrono::seconds(3);
    while (tls.Log().find("byte(s) sent to socket") == std::string::npos && Clock::now() < waitEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = tls.Log();
    EXPECT_NE(log.find(" 0 byte(s) sent to socket"), std::string::npos) << log;
    EXPECT_EQ(log.find("s_connect: connected"), std::string::npos) << log;
    EXPECT_EQ(CountLogins(*FServer), logins);

    for (const std::string& keys : c.accepting) {
        SCOPED_TRACE(keys);
        int answer = 0;
        const TConnectResult accepted = ConnectOnce(*FServer, TlsKeys(c.host, tls.Port()) + Expand(keys), &answer);
        EXPECT_TRUE(SQL_SUCCEEDED(accepted.Return)) << accepted.Text();
        EXPECT_EQ(answer, 4242);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsCertificateRefusal, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stunnel that speaks TLS 1.3 alone: the driver offers TLS 1.0 to 1.2, so stunnel answers
// with its protocol_version alert (70). The connect ends with 08001 naming that alert well
// within the login time-out, and nothing reaches the test server.
TEST_F(TlsCertificateRefusal, Tls13OnlyServerAnswersWithItsProtocolVersionAlert) {
    TStunnelOptions options = InFrontOf(*FServer, {"localhost.pem"});
    options.SslVersionMin = "TLSv1.3";
    TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
    const size_t logins = CountLogins(*FServer);
    const TConnectResult refused =
        ConnectOnce(*FServer, TlsKeys("localhost", tls.Port()) + "SSL CA Cert=" + DriverCert("ca.pem") +
                                  ";Connection Timeout=5");
    EXPECT_EQ(refused.Return, SQL_ERROR);
    EXPECT_EQ(refused.FirstState(), "08001") << refused.Text();
    EXPECT_NE(refused.Text().find("failure alert: [70] (protocol_version)"), std::string::npos) << refused.Text();
    EXPECT_LT(refused.Took, std::chrono::seconds(5));
    EXPECT_EQ(tls.Log().find("s_connect: connected"), std::string::npos) << tls.Log();
    EXPECT_EQ(CountLogins(*FServer), logins);
}

// A client certificate: stunnel asks for one (verifyChain with the test CA); the driver's
// SSL Cert and SSL Key connect, and without them the connect is refused with 08001.
TEST_F(TlsCertificateRefusal, ClientCertificateConnectsAndItsAbsenceIsRefused) {
    TStunnelOptions options = InFrontOf(*FServer, {"localhost.pem"});
    options.VerifyCAfile = DriverCert("ca.pem");
    TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
    const std::string keys = TlsKeys("localhost", tls.Port()) + "SSL CA Cert=" + DriverCert("ca.pem") + ";";
    const size_t logins = CountLogins(*FServer);
    const TConnectResult refused = ConnectOnce(*FServer, keys);
    EXPECT_EQ(refused.Return, SQL_ERROR);
    EXPECT_EQ(refused.FirstState(), "08001") << refused.Text();
    // stunnel's refusal arrives as its alert (handshake_failure).
    EXPECT_NE(refused.Text().find("failure alert"), std::string::npos) << refused.Text();
    EXPECT_EQ(CountLogins(*FServer), logins);

    int answer = 0;
    const TConnectResult accepted = ConnectOnce(
        *FServer, keys + "SSL Cert=" + DriverCert("client.pem") + ";SSL Key=" + DriverCert("leaf.key"), &answer);
    EXPECT_TRUE(SQL_SUCCEEDED(accepted.Return)) << accepted.Text();
    EXPECT_EQ(answer, 4242);
}

// Use SSL against the plain test server, which answers the ClientHello with no TLS record:
// 08001 within the login time-out, and never a login in plain text instead.
TEST_F(TlsCertificateRefusal, PlainServerIs08001WithinTheLoginTimeoutNeverPlain) {
    const size_t logins = CountLogins(*FServer);
    const TConnectResult result = ConnectOnce(
        *FServer, TlsKeys(FServer->Host(), FServer->Port()) + "SSL Trust Server Certificate=1;Connection Timeout=3");
    EXPECT_EQ(result.Return, SQL_ERROR);
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    EXPECT_LT(result.Took, std::chrono::seconds(4));
    EXPECT_EQ(CountLogins(*FServer), logins);
}



// A recording peer in the server's place (python3's ssl over a raw socket, with the expired
// leaf): after the driver's fatal alert it receives nothing more but the TCP close, not a
// byte of a login.
constexpr const char* kRecordingPeer = R"PY(
import socket, ssl, sys
cert, key = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
print('port', listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_side=True)
alert, after = None, 0
conn.settimeout(20)
while True:
    data = conn.recv(65536)
    if not data:
        break
    if alert is not None:
        after += len(data)
        continue
    incoming.write(data)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    except ssl.SSLError as e:
        alert = e.reason
        after += incoming.pending
    sent = outgoing.read()
    if sent:
        conn.sendall(sent)
print('alert', alert, 'after', after, flush=True)
)PY";

TEST_F(TlsCertificateRefusal, RecordingPeerSeesOnlyTheAlertThenTheClose) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("halvik-tls-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "peer.py") << kRecordingPeer;
    TPeerProcess peer({Python, (folder / "peer.py").string(), DriverCert("expired.pem"), DriverCert("leaf.key")},
                      folder / "peer.log");
    auto readLog = [&folder] {
        std::ifstream in(folder / "peer.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto waitFor = [&readLog](const std::string& text) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (readLog().find(text) == std::string::npos && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return readLog();
    };
    const std::string started = waitFor("port ");
    const size_t at = started.find("port ");
    ASSERT_NE(at, std::string::npos) << started;
    const int port = std::stoi(started.substr(at + 5));
    const TConnectResult result =
        ConnectOnce(*FServer, TlsKeys("localhost", port) + "SSL CA Cert=" + DriverCert("ca.pem"));
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    const std::string log = waitFor("after ");
    // A fatal alert arrived (the peer names it, e.g. SSLV3_ALERT_BAD_CERTIFICATE), and no
    // byte after it.
    EXPECT_NE(log.find("_ALERT_"), std::string::npos) << log;
    EXPECT_NE(log.find(" after 0\n"), std::string::npos) << log;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// ---------------------------------------------------------------------------------------
// Inside the login deadline

struct DeadlineCase {
    const char* name;
    TSlowPeer::TMode mode;
    bool asProxy;  // the peer is the HTTP proxy (its CONNECT answer stalls), not the server
};

const DeadlineCase kDeadlineCases[] = {
    {"StallingHandshake", TSlowPeer::mStall, false},
    {"DrippingHandshake", TSlowPeer::mDrip, false},
    {"StallingProxy", TSlowPeer::mStall, true},
};

class TlsLoginDeadline : public testing::TestWithParam<DeadlineCase> {
protected:
    TOdbcTestEnv FSetup;
};

TEST_P(TlsLoginDeadline, EndsWithin08001AndTheTimeoutPlusASecond) {
    const auto& c = GetParam();
    TSlowPeer peer(c.mode, {0x16, 0x03, 0x03, 0x40, 0x00});  // a handshake record of 16 KiB
    ASSERT_NE(peer.Port(), 0);
    std::string keys;
    if (c.asProxy) {
        keys = TlsKeys("localhost", 5000) + "Proxy Host Name=127.0.0.1;Proxy Port=" + std::to_string(peer.Port()) + ";";
    } else {
        keys = TlsKeys("localhost", peer.Port());
    }
    keys += "SSL Trust Server Certificate=1;Connection Timeout=2";
    const std::string prefix = std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};UID=u;PWD=p;";
    // A first connect (refused at once) loads the driver, which is not what is timed.
    ConnectWith(prefix + TlsKeys("localhost", FreePort()));
    const TConnectResult result = ConnectWith(prefix + keys);
    EXPECT_EQ(result.Return, SQL_ERROR);
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    EXPECT_NE(result.Text().find("Login timeout expired"), std::string::npos) << result.Text();
    EXPECT_GE(result.Took, std::chrono::milliseconds(1900));
    EXPECT_LT(result.Took, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsLoginDeadline, testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------------------
// One pyodbc session over TLS against the direct one

class TlsSession : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TestServerOptions options;
        options.ExtraArgs = {"--bench-rows", "100000"};
        FServer = std::make_unique<TestServer>(options);
        if (FServer->IsRunning()) {
            FTls = std::make_unique<TStunnelPeer>(InFrontOf(*FServer, {"localhost.pem"}));
        }
    }
    static void TearDownTestSuite() {
        FTls.reset();
        FServer.reset();
    }
    void SetUp() override {
        HALVIK_SKIP_WITHOUT_PYODBC();
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
        ASSERT_TRUE(FTls->IsRunning()) << FTls->StartError();
        FFolder = std::filesystem::temp_directory_path() / ("halvik-odbc-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(FFolder);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    static std::string Credentials() { return ";UID=" + FServer->User() + ";PWD=" + FServer->Password(); }
    static std::string Direct() {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=" + FServer->Host() +
               ";Port=" + std::to_string(FServer->Port()) + Credentials();
    }
    static std::string OverTls() {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=localhost;Port=" +
               std::to_string(FTls->Port()) + Credentials() + ";Use SSL=1;SSL CA Cert=" + DriverCert("ca.pem");
    }
    std::pair<int, std::string> RunPython(TOdbcTestEnv& setup, const std::string& script) {
        const std::string path = (FFolder / "client.py").string();
        std::ofstream(path) << script;
        return RunCommand(setup.ChildEnvironment() + " timeout 240 " + Python + " " + path + " 2>&1");
    }

    static inline std::unique_ptr<TestServer> FServer;
    static inline std::unique_ptr<TStunnelPeer> FTls;
    std::filesystem::path FFolder;
};

TEST_F(TlsSession, SameRowsAndValuesAsDirect) {
    TOdbcTestEnv setup;
    const std::string script = "import hashlib, os, pyodbc\n"
                               "def digest(conn):\n"
                               "    h = hashlib.sha256()\n"
                               "    for row in conn.cursor().execute('select * from bench_rows').fetchall():\n"
                               "        h.update(repr(tuple(row)).encode())\n"
                               "    return h.hexdigest()\n"
                               "direct = pyodbc.connect('" + Direct() + "', timeout=10)\n"
                               "tls = pyodbc.connect('" + OverTls() + "', timeout=10)\n"
                               "print('checksum', digest(direct) == digest(tls))\n"
                               "print('rows', len(tls.cursor().execute('select * from bench_rows').fetchall()))\n"
                               "blob = os.urandom(10 * 1024 * 1024)\n"
                               "cur = tls.cursor()\n"
                               "cur.execute('create table #b (v image null)')\n"
                               "cur.execute('insert into #b values (?)', pyodbc.Binary(blob))\n"
                               "print('image', bytes(cur.execute('select v from #b').fetchone()[0]) == blob)\n"
                               "tls.close()\n"
                               "direct.close()\n";
    const auto [status, output] = RunPython(setup, script);
    EXPECT_EQ(status, 0) << output;
    for (const char* line : {"checksum True", "rows 100000", "image True"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

// The time limits over TLS, where every wait is the TLS client's: with no query time-out a
// slow answer (3 s) still comes; with a 2 s time-out the query ends with HYT00 and the next
// statement on the connection runs as over TCP.
TEST_F(TlsSession, QueryTimeLimitsAsOverTcp) {
    TOdbcTestEnv setup;
    const std::string script = "import pyodbc, time\n"
                               "for name, text in [('tcp', '" + Direct() + "'), ('tls', '" + OverTls() + "')]:\n"
                               "    conn = pyodbc.connect(text, timeout=10)\n"
                               "    cur = conn.cursor()\n"
                               "    cur.execute(\"waitfor delay '00:00:03' select 11\")\n"
                               "    print(name, 'slow answer', cur.fetchone()[0])\n"
                               "    conn.timeout = 2\n"
                               "    cur = conn.cursor()\n"
                               "    start = time.monotonic()\n"
                               "    try:\n"
                               "        cur.execute(\"waitfor delay '00:00:10' select 12\")\n"
                               "        print(name, 'no time-out', cur.fetchone())\n"
                               "    except pyodbc.Error as e:\n"
                               "        print(name, 'timed out', e.args[0], round(time.monotonic() - start))\n"
                               "    print(name, 'next', cur.execute('select 13').fetchone()[0])\n";
    const auto [status, output] = RunPython(setup, script);
    EXPECT_EQ(status, 0) << output;
    for (const char* line : {"tcp slow answer 11", "tcp timed out HYT00 2", "tcp next 13", "tls slow answer 11",
                             "tls timed out HYT00 2", "tls next 13"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

// FreeTDS speaks TLS only for TDS 7 and later; it reaches the same stunnel through a second
// stunnel in client mode that checks the certificate and the host. The same queries give the
// same rows through both drivers.
TEST_F(TlsSession, SameRowsAsFreeTdsThroughAClientStunnel) {
    if (FreeTdsLibrary().empty()) {
        GTEST_SKIP() << "FreeTDS's ODBC driver is not installed (Debian package tdsodbc)";
    }
    TStunnelOptions client;
    client.Client = true;
    client.ConnectPort = FTls->Port();
    client.VerifyCAfile = DriverCert("ca.pem");
    client.CheckHost = "localhost";
    TStunnelPeer clientSide(client);
    ASSERT_TRUE(clientSide.IsRunning()) << clientSide.StartError();
    TOdbcTestEnv setup;
    const std::string freeTds = "DRIVER={" + FreeTdsLibrary() + "};SERVER=127.0.0.1;PORT=" +
                                std::to_string(clientSide.Port()) + Credentials() +
                                ";TDS_Version=5.0;ClientCharset=UTF-8";
    const std::string script =
        "import pyodbc\n"
        "ours = pyodbc.connect('" + OverTls() + "', timeout=10)\n"
        "theirs = pyodbc.connect('" + freeTds + "', timeout=10)\n"
        "for sql in ['select * from bench_rows', \"select 1, 'two', 3.25, convert(numeric(20,4), 12345.6789)\"]:\n"
        "    a = [tuple(r) for r in ours.cursor().execute(sql).fetchall()]\n"
        "    b = [tuple(r) for r in theirs.cursor().execute(sql).fetchall()]\n"
        "    print('same' if a == b else 'differ', len(a))\n";
    const auto [status, output] = RunPython(setup, script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("differ"), std::string::npos) << output;
    EXPECT_NE(output.find("same 100000"), std::string::npos) << output;
    EXPECT_NE(output.find("same 1\n"), std::string::npos) << output;
    // FreeTDS's bytes went through TLS: the client stunnel sent them to the TLS side.
    EXPECT_NE(clientSide.Log().find("accepted connection"), std::string::npos) << clientSide.Log();
}

// Use SSL with Proxy Host Name: the TLS handler's own transport asks tinyproxy for the
// tunnel (CONNECT), and TLS runs end to end through it to stunnel.
TEST_F(TlsSession, ThroughTinyproxyConnect) {
    TOdbcTestEnv setup;
    TProxyPeers peers({TPeer::pTinyproxy});
    std::string reason;
    const int port = peers.PortOf(TPeer::pTinyproxy, reason);
    if (port == 0) {
        GTEST_SKIP() << reason;
    }
    int answer = 0;
    const TConnectResult result =
        ConnectOnce(*FServer,
                    TlsKeys("localhost", FTls->Port()) + "SSL CA Cert=" + DriverCert("ca.pem") +
                        ";Proxy Host Name=127.0.0.1;Proxy Port=" + std::to_string(port),
                    &answer);
    EXPECT_TRUE(SQL_SUCCEEDED(result.Return)) << result.Text();
    EXPECT_EQ(answer, 4242);
}


// Use SSL with Use Http: TLS runs end to end through the HTTP tunnel script (plain http) to
// stunnel; the script sees only TLS records.
TEST_F(TlsSession, ThroughThePlainHttpTunnel) {
    TOdbcTestEnv setup;
    const int scriptPort = FreePort();
    TPeerProcess script({Python, SourceDir() + "/tests/server/httptunnel.py", "--port", std::to_string(scriptPort),
                         "--trace", (FFolder / "trace").string()},
                        FFolder / "script.out");
    ASSERT_TRUE(script.WaitForPort(scriptPort));
    int answer = 0;
    const TConnectResult result = ConnectOnce(*FServer,
                                              TlsKeys("localhost", FTls->Port()) + "SSL CA Cert=" +
                                                  DriverCert("ca.pem") + ";Use Http=1;Http Url=http://127.0.0.1:" +
                                                  std::to_string(scriptPort) + "/",
                                              &answer);
    EXPECT_TRUE(SQL_SUCCEEDED(result.Return)) << result.Text();
    EXPECT_EQ(answer, 4242);
    std::ifstream trace(FFolder / "trace");
    const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" c 0"), std::string::npos) << text;  // the script made the connection
    // The login went out while the TLS client's receive thread waited on the script, within
    // the connect, not when that wait ended (10 s later).
    EXPECT_LT(result.Took, std::chrono::seconds(8)) << text;
}

// ---------------------------------------------------------------------------------------
// Revocation through the certificate's CRL distribution point

class TlsRevocation : public TlsCertificateRefusal {};

// A leaf its CA's CRL (served on loopback) lists as revoked: 08001 naming the revocation,
// with nothing sent to the server; trusting the server's certificate outright connects. The
// same leaf not revoked connects with the CRL checked.
TEST_F(TlsRevocation, RevokedLeafIsRefusedAndItsKeyConnects) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    for (const bool revoked : {true, false}) {
        SCOPED_TRACE(revoked ? "revoked" : "not revoked");
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("halvik-tls-crl-" + std::to_string(::getpid()) + (revoked ? "r" : "g"));
        std::filesystem::create_directories(folder);
        const int httpPort = FreePort();
        const std::string made = MakeLeafWithDistributionPoint(
            folder, "http://127.0.0.1:" + std::to_string(httpPort) + "/ca.crl", revoked);
        ASSERT_EQ(made, "");
        TPeerProcess http({Python, "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                           "--directory", folder.string()},
                          folder / "http.log");
        ASSERT_TRUE(http.WaitForPort(httpPort));
        TStunnelOptions options;
        options.ConnectPort = FServer->Port();
        options.CertChain = {(folder / "leaf.pem").string()};
        options.Key = DriverCert("leaf.key");
        TStunnelPeer tls(options);
        ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
        const size_t logins = CountLogins(*FServer);
        const std::string keys = TlsKeys("localhost", tls.Port()) + "SSL CA Cert=" + DriverCert("ca.pem");
        int answer = 0;
        const TConnectResult checked = ConnectOnce(*FServer, keys, &answer);
        if (revoked) {
            EXPECT_EQ(checked.Return, SQL_ERROR);
            EXPECT_EQ(checked.FirstState(), "08001") << checked.Text();
            EXPECT_NE(checked.Text().find("revoked"), std::string::npos) << checked.Text();
            EXPECT_EQ(CountLogins(*FServer), logins);
            const TConnectResult trusted =
                ConnectOnce(*FServer, TlsKeys("localhost", tls.Port()) + "SSL Trust Server Certificate=1", &answer);
            EXPECT_TRUE(SQL_SUCCEEDED(trusted.Return)) << trusted.Text();
        } else {
            EXPECT_TRUE(SQL_SUCCEEDED(checked.Return)) << checked.Text();
        }
        EXPECT_EQ(answer, 4242);
        std::ifstream log(folder / "http.log");
        EXPECT_NE(std::string(std::istreambuf_iterator<char>(log), {}).find("GET /ca.crl"), std::string::npos);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// A distribution point that accepts and never answers: the download gives up by its own
// deadline and the connect fails with 08001, never a hang.
TEST_F(TlsRevocation, SilentDistributionPointEndsWithinTheDownloadDeadline) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TSlowPeer silent(TSlowPeer::mStall, {});
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("halvik-tls-crl-" + std::to_string(::getpid()) + "s");
    std::filesystem::create_directories(folder);
    ASSERT_EQ(MakeLeafWithDistributionPoint(folder, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/ca.crl",
                                            false),
              "");
    TStunnelOptions options;
    options.ConnectPort = FServer->Port();
    options.CertChain = {(folder / "leaf.pem").string()};
    options.Key = DriverCert("leaf.key");
    TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();
    const size_t logins = CountLogins(*FServer);
    const TConnectResult result = ConnectOnce(
        *FServer, TlsKeys("localhost", tls.Port()) + "SSL CA Cert=" + DriverCert("ca.pem") + ";Connection Timeout=60");
    EXPECT_EQ(result.Return, SQL_ERROR);
    EXPECT_EQ(result.FirstState(), "08001") << result.Text();
    EXPECT_LT(result.Took, std::chrono::seconds(20)) << result.Text();
    EXPECT_EQ(CountLogins(*FServer), logins);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}


// ---------------------------------------------------------------------------------------
// The HTTP tunnel over https: tests/server/httptunnel.py behind stunnel

struct HttpsTunnelCase {
    const char* name;
    bool trust;           // Http Trust Server Certificate
    const char* refusal;  // empty: connects and runs a query; else 08001 with this text
};

const HttpsTunnelCase kHttpsTunnelCases[] = {
    {"TrustedScriptCertificate", true, ""},
    // The test CA is not among the system's roots.
    {"UntrustedScriptCertificate", false, "not trusted"},
};

class TlsHttpsTunnel : public TUserToolSuite<HttpsTunnelCase> {
protected:
    void SetUp() override {
        TestServerOptions options;
        options.Trace = true;
        FServer = std::make_unique<TestServer>(options);
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
        FFolder = std::filesystem::temp_directory_path() / ("halvik-https-tunnel-" + std::to_string(::getpid()));
        std::filesystem::create_directories(FFolder);
    }
    void TearDown() override {
        FTls.reset();
        FScript.reset();
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }

    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) override {
        const int scriptPort = FreePort();
        FScript = std::make_unique<TPeerProcess>(
            std::vector<std::string>{Python, SourceDir() + "/tests/server/httptunnel.py", "--port",
                                     std::to_string(scriptPort), "--trace", (FFolder / "trace").string()},
            FFolder / "script.out");
        if (!FScript->WaitForPort(scriptPort)) {
            reason = "the tunnel script did not start";
            return "";
        }
        TStunnelOptions tls;
        tls.ConnectPort = scriptPort;
        tls.CertChain = {DriverCert("localhost.pem")};
        tls.Key = DriverCert("leaf.key");
        FTls = std::make_unique<TStunnelPeer>(tls);
        if (!FTls->IsRunning()) {
            reason = FTls->StartError();
            return "";
        }
        setup.AddDataSource("HalvikHttps", {{"Server", FServer->Host()},
                                            {"Port", std::to_string(FServer->Port())},
                                            {"Use Http", "1"},
                                            {"Http Url", "https://localhost:" + std::to_string(FTls->Port()) + "/"},
                                            {"Http Trust Server Certificate", GetParam().trust ? "1" : "0"}});
        return "HalvikHttps";
    }

    void CheckOutput(const std::string& output, int status) override {
        const auto& c = GetParam();
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        if (*c.refusal == '\0') {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("4242"), std::string::npos) << output;
            EXPECT_EQ(CountLogins(*FServer), 1u);
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("08001"), std::string::npos) << output;
            EXPECT_NE(output.find(c.refusal), std::string::npos) << output;
            EXPECT_EQ(CountLogins(*FServer), 0u);
        }
    }

    std::unique_ptr<TestServer> FServer;
    std::filesystem::path FFolder;
    std::unique_ptr<TPeerProcess> FScript;
    std::unique_ptr<TStunnelPeer> FTls;
};

TEST_P(TlsHttpsTunnel, Isql) {
    RunThrough(TUserTool::utIsql, *FServer);
}

TEST_P(TlsHttpsTunnel, Pyodbc) {
    RunThrough(TUserTool::utPyodbc, *FServer);
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsHttpsTunnel, testing::ValuesIn(kHttpsTunnelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::test
