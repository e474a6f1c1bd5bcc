#include <gtest/gtest.h>

#include <signal.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVioHandler.h"
#include "security/keystore/ScStorage.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "security/tls/ScSSLClient.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/TlsTestPeers.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// The handler's transport to localhost:port with the test CA, connected and switched to TLS,
// with the time-out in seconds. The handler outlives it.
std::unique_ptr<TCRVioHandler> SecureHandlerTransport(TODBCSSLIOHandler& handler, const TServerCerts& certs, int port,
                                                      int32_t timeoutSeconds) {
    TSSLOptions ssl;
    ssl.CA = certs.Path("ca.pem");
    auto vio = std::make_unique<TCRVioHandler>("localhost", port, handler, nullptr, nullptr, &ssl, nullptr,
                                               TIPVersion::ivIPv4);
    vio->SetTimeout(timeoutSeconds);
    vio->Connect();
    vio->SetIsSecure(true);
    return vio;
}

class SSLClient : public TPeerTest {};
class SSLIOHandler : public TPeerTest {};
class SSLClientTool : public TPeerTest {};

}  // namespace

// The name the certificate is checked against, and the SNI the server sees. The server's
// default certificate is the RSA one; for the SNI "localhost" it answers with the P-256
// one, so the suite it picks shows whether SNI was sent. An IP address is never sent as
// SNI; with ServerName empty the host name is verified, so 127.0.0.1 does not pass for a
// certificate that names only localhost. Time-out 0 is no limit: every read waits for
// the answer instead of returning at once.
TEST_F(SSLClient, HostNameIsVerifiedAndSentAsSni) {
    TServer server(FCerts, "rsa",
                   {"-tls1_2", "-servername", "localhost", "-cert2", FCerts.Path("ec.pem"), "-key2",
                    FCerts.Path("ec.key")});
    ASSERT_TRUE(server.Up);
    struct TRow {
        const char* Host;
        const char* ServerName;
        std::optional<TScErrorCode> Error;
        bool SniSent;
    };
    const TRow rows[] = {
        {"localhost", "", std::nullopt, true},
        {"127.0.0.1", "", seInvalidSubjectName, false},
        {"127.0.0.1", "localhost", std::nullopt, true},
        {"localhost", "otherhost", seInvalidSubjectName, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Host) + " / " + row.ServerName);
        auto client = MakeClient(FCerts, server.Port, row.Host, row.ServerName);
        client->SetTimeout(0);
        client->Connect();
        const auto error = CodeOf([&] { client->SetIsSecure(true); });
        EXPECT_EQ(error, row.Error);
        if (error) {
            // Nothing goes out in plain text after a failed handshake: writes raise its error.
            EXPECT_EQ(CodeOf([&] { client->WriteBuffer(Bytes("x")); }), row.Error);
            continue;
        }
        EXPECT_EQ(Exchange(*client, "abc" + std::string(3000, 'y')), std::string(3000, 'y') + "cba\n");
        const auto session = client->GetSessionInfo();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->CipherSuite == caECDHE_ECDSA_AES_256_GCM_SHA384 ||
                      session->CipherSuite == caECDHE_ECDSA_AES_128_GCM_SHA256 ||
                      session->CipherSuite == caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
                  row.SniSent);
        client->Disconnect();
    }
}

// A server that dies after answering closes TCP without close_notify: the client reads the
// answer that arrived, then the truncation is raised, by reads and by writes, never taken
// for a clean end. After our own Disconnect reads and writes give 0.
TEST_F(SSLClient, FailureIsRaisedAfterTheBufferedBytes) {
    TServer server(FCerts, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);
    auto client = MakeClient(FCerts, server.Port, "localhost", "");
    client->SetTimeout(10);
    client->Connect();
    client->SetIsSecure(true);
    ASSERT_EQ(client->WriteBuffer(Bytes("hello\n")), 6);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client->WaitForData(100) && std::chrono::steady_clock::now() < end) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the whole line is in
    ::kill(server.Process->Pid(), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the FIN has arrived

    // A read for more than came gets what came (not lost to the failure behind it).
    std::vector<uint8_t> buffer(64);
    const int32_t n = client->ReadBuffer(buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(std::max(n, 0))),
              "olleh\n");
    EXPECT_TRUE(CodeOf([&] { client->ReadNoWait(buffer); }).has_value()) << "a truncation is not an end";
    EXPECT_TRUE(CodeOf([&] { client->ReadBuffer(buffer); }).has_value());
    EXPECT_TRUE(CodeOf([&] { client->WriteBuffer(Bytes("more")); }).has_value());
    EXPECT_NE(client->GetLastException(), nullptr);

    client->Disconnect();
    EXPECT_EQ(client->ReadNoWait(buffer), 0);
    EXPECT_EQ(client->WriteBuffer(Bytes("more")), 0);
}

// A read that waits out the time-out on a server that says nothing is not the end of the
// stream, and the connection goes on after it (the next line comes back). The client raises
// the receive time-out (code EAGAIN, the text of a TCP read's); the handler's transport, which
// the TDS engine reads, reports it as TCP does: 0 with the failure recorded, and a buffered
// Read keeps the bytes that came before it.
TEST_F(SSLClient, ReadTimeOutIsNotTheEnd) {
    TServer server(FCerts, "rsa", {"-tls1_2"});
    TServer second(FCerts, "rsa", {"-tls1_2"});  // s_server serves one connection at a time
    ASSERT_TRUE(server.Up && second.Up);
    auto client = MakeClient(FCerts, server.Port, "localhost", "");
    client->SetTimeout(1);
    client->Connect();
    client->SetIsSecure(true);
    TODBCSSLIOHandler handler;
    const auto transport = SecureHandlerTransport(handler, FCerts, second.Port, 1);
    TCRVioHandler& vio = *transport;

    using TRead = std::function<int32_t(std::span<uint8_t>)>;
    using TWrite = std::function<int32_t(std::span<const uint8_t>)>;
    const TWrite clientWrite = [&](std::span<const uint8_t> b) { return client->WriteBuffer(b); };
    const TWrite vioWrite = [&](std::span<const uint8_t> b) { return vio.Write(b); };
    struct TRow {
        const char* Name;
        TRead Read;
        TWrite Write;
        bool Raises;  // else 0 with the failure recorded on the transport
    };
    const TRow rows[] = {
        {"client ReadNoWait", [&](std::span<uint8_t> b) { return client->ReadNoWait(b); }, clientWrite, true},
        {"client ReadBuffer", [&](std::span<uint8_t> b) { return client->ReadBuffer(b); }, clientWrite, true},
        {"transport ReadNoWait", [&](std::span<uint8_t> b) { return vio.ReadNoWait(b); }, vioWrite, false},
        {"transport Read", [&](std::span<uint8_t> b) { return vio.Read(b); }, vioWrite, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<uint8_t> buffer(64);
        int32_t n = -1;
        int32_t code = 0;
        std::string text;
        const auto start = std::chrono::steady_clock::now();
        try {
            n = row.Read(buffer);
            code = vio.LastReceiveErrorCode();
            text = vio.LastReceiveError();
        } catch (const SocketException& e) {
            code = e.ErrorCode();
            text = e.Message();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(n, row.Raises ? -1 : 0);
        EXPECT_EQ(code, EAGAIN) << "a time-out read as the end of the stream";
        EXPECT_EQ(text.rfind("Error on data reading from the connection:", 0), 0u) << text;
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(5));
        EXPECT_EQ(Exchange(row.Write, row.Read, "still"), "llits\n");
    }
    // A Read for more than comes gets what came, then the time-out (a short count).
    ASSERT_EQ(vio.Write(Bytes("short\n")), 6);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(vio.Read(buffer), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 6), "trohs\n");
    EXPECT_EQ(vio.LastReceiveErrorCode(), EAGAIN);
    client->Disconnect();
    vio.Close();
}

// What is refused before a socket opens or a handshake starts, and the setters that a
// connection freezes: its own settings while open, the TLS ones only once it is secure.
TEST_F(SSLClient, RefusalsAndFrozenSettings) {
    auto storage = TScMemoryStorage::Create();
    auto bare = TScCertificate::Create();
    bare->ImportFromFile(SourceDir() + "/tests/data/certs/leaf.pem");
    bare->SetName("nokey");
    storage->GetCertificates()->Add(bare);
    struct TRow {
        const char* Name;
        std::function<void(TScSSLClient&)> Setup;
        std::function<void(TScSSLClient&)> Action;
        TScErrorCode Error;
    };
    const TRow rows[] = {
        {"EmptyHost", [](TScSSLClient& c) { c.SetPort(1); }, [](TScSSLClient& c) { c.Connect(); }, seWrongHostname},
        {"PortZero", [](TScSSLClient& c) { c.SetHostName("  localhost "); }, [](TScSSLClient& c) { c.Connect(); },
         seWrongPort},
        {"SecureWithoutConnection", [](TScSSLClient&) {}, [](TScSSLClient& c) { c.SetIsSecure(true); },
         seClientClosed},
        {"CANameWithoutStorage",
         [](TScSSLClient& c) {
             c.SetHostName("localhost");
             c.SetPort(1);
             c.SetCACertName("ca");
         },
         [](TScSSLClient& c) { c.Connect(); }, seStorageNoSet},
        {"ClientCertificateWithoutKey",
         [&](TScSSLClient& c) {
             c.SetHostName("localhost");
             c.SetPort(1);
             c.SetStorage(storage);
             c.SetCertName("nokey");
         },
         [](TScSSLClient& c) { c.Connect(); }, seCertificateMustBePrivate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScSSLClient client;
        row.Setup(client);
        EXPECT_EQ(CodeOf([&] { row.Action(client); }), row.Error);
        EXPECT_FALSE(client.GetConnected());
    }
    TScSSLClient client;
    client.SetHostName("  host.example ");
    EXPECT_EQ(client.HostName(), "host.example");
    EXPECT_EQ(client.Timeout(), 30);
    EXPECT_EQ(client.Protocols(), (TScSSLProtocols{spTls11, spTls12, spTls13}));  // every suite listed usable
    EXPECT_EQ(client.CipherSuites().size(), 33u);
    EXPECT_EQ(TScSSLClient::DefaultCipherSuites(true).size(), 11u);

    TServer server(FCerts, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);
    auto open = MakeClient(FCerts, server.Port, "localhost", "");
    open->Connect();
    EXPECT_EQ(CodeOf([&] { open->SetHostName("other"); }), seClientOpened);
    EXPECT_EQ(CodeOf([&] { open->SetProtocols({spTls1, spTls12}); }), std::nullopt) << "plain: TLS settings open";
    open->SetIsSecure(true);
    EXPECT_EQ(CodeOf([&] { open->SetProtocols({spTls12}); }), seClientOpened);
    EXPECT_EQ(CodeOf([&] { open->SetCipherSuites({}); }), seClientOpened);
    EXPECT_EQ(CodeOf([&] { open->SetTimeout(5); }), std::nullopt);
    EXPECT_EQ(Exchange(*open, "still"), "llits\n");
    open->Disconnect();
}

// The handler through the transport the TDS engine uses: Connect opens the client with the
// CA file of the SSL options in a storage of its own (named cacert0), the secure switch runs
// the handshake, data goes both ways through the transport; a second Connect builds a new
// client.
TEST_F(SSLIOHandler, ConnectsThroughTheHandlerTransport) {
    TServer server(FCerts, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);
    TODBCSSLIOHandler handler;
    EXPECT_EQ(handler.GetHandlerType(), "ssl");
    EXPECT_EQ(handler.CipherSuites.size(), 21u);
    TSSLOptions ssl;
    ssl.Enabled = true;
    ssl.CA = FCerts.Path("ca.pem");
    TCRVioHandler vio("localhost", server.Port, handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
    vio.Connect();
    auto* client = dynamic_cast<TScSSLClient*>(vio.Handle());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->CACertName(), "cacert0");
    EXPECT_TRUE(client->SecurityOptions().IgnoreServerCertificateInsecurity);
    EXPECT_FALSE(vio.GetIsSecure());
    vio.SetIsSecure(true);
    EXPECT_TRUE(vio.GetIsSecure());
    auto send = [&](std::span<const uint8_t> b) { return vio.Write(b); };
    auto read = [&](std::span<uint8_t> b) { return vio.ReadNoWait(b); };
    EXPECT_EQ(Exchange(send, read, "through"), "hguorht\n");
    vio.Close();

    vio.Connect();
    EXPECT_NE(dynamic_cast<TScSSLClient*>(vio.Handle()), nullptr);
    vio.SetIsSecure(true);
    EXPECT_EQ(Exchange(send, read, "again"), "niaga\n");
    vio.Close();

    // Another CA: the handshake fails, and nothing reads as a clean end.
    TServerCerts other;
    ASSERT_TRUE(other.Ok);
    ssl.CA = other.Path("ca.pem");
    TCRVioHandler refused("localhost", server.Port, handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
    refused.Connect();
    EXPECT_THROW(refused.SetIsSecure(true), EScError);
    refused.Close();
}

// TLS 1.3 through the driver's handler: with its own protocols (TLS 1.0 to 1.2) a server of
// TLS 1.3 alone refuses it; with spTls13 added to its Protocols (no connection key does) and
// one TLS 1.3 suite pinned it connects, for each suite, and sends the client certificate of
// SSL Cert and SSL Key when the server requires one (-Verify 1).
TEST_F(SSLIOHandler, Tls13OnlyWhenItsProtocolsSaySo) {
    ASSERT_TRUE(FCerts.MakeClientLeaves());
    TSSLOptions ssl;
    ssl.Enabled = true;
    ssl.CA = FCerts.Path("ca.pem");
    ssl.Cert = FCerts.Path("client-rsa.pem");
    ssl.Key = FCerts.Path("client-rsa.key");
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        TServer server(FCerts, "rsa",
                       {"-tls1_3", "-ciphersuites", suite, "-Verify", "1", "-CAfile", FCerts.Path("ca.pem")});
        ASSERT_TRUE(server.Up);
        TODBCSSLIOHandler byDefault;
        TCRVioHandler refused("localhost", server.Port, byDefault, nullptr, nullptr, &ssl, nullptr,
                              TIPVersion::ivIPv4);
        refused.Connect();
        EXPECT_EQ(CodeOf([&] { refused.SetIsSecure(true); }), seFailureAlert);  // protocol_version
        refused.Close();

        TODBCSSLIOHandler handler;
        handler.Protocols.Include(spTls13);
        handler.CipherSuites = {TCipherSuites::NameToCipherSuite(suite)};
        TCRVioHandler vio("localhost", server.Port, handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
        vio.Connect();
        vio.SetIsSecure(true);
        auto send = [&](std::span<const uint8_t> b) { return vio.Write(b); };
        auto read = [&](std::span<uint8_t> b) { return vio.ReadNoWait(b); };
        EXPECT_EQ(Exchange(send, read, "thirteen"), "neetriht\n");
        vio.Close();
    }
}

// The storage rules of Connect: the CA and the client certificate from files go into the
// handler's storage under names counted from its list, a certificate file without a key is
// refused when the client would use it, and a wallet location without a wallet fails the
// connect with the file's error.
TEST_F(SSLIOHandler, KeyStorageFromTheOptions) {
    TServer server(FCerts, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);

    TODBCSSLIOHandler handler;
    auto storage = TScMemoryStorage::Create();
    for (const char* name : {"first", "second"}) {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(FCerts.Path("ec.pem"));
        certificate->SetName(name);
        storage->GetCertificates()->Add(certificate);
    }
    handler.Storage = storage;
    TSSLOptions ssl;
    ssl.CA = FCerts.Path("ca.pem");
    ssl.Cert = FCerts.Path("rsa.pem");
    ssl.Key = FCerts.Path("rsa.key");
    auto handle = handler.Connect("localhost", server.Port, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4, nullptr);
    auto& client = dynamic_cast<TScSSLClient&>(*handle);
    EXPECT_EQ(client.CACertName(), "cacert2");
    EXPECT_EQ(client.CertName(), "cert3");
    EXPECT_EQ(storage->GetCertificates()->GetCount(), 4u);
    handler.SetIsSecure(*handle, true);
    handler.Disconnect(*handle);

    // The certificate alone: the client refuses to use it without its private key.
    TODBCSSLIOHandler bare;
    ssl.Key.clear();
    EXPECT_EQ(CodeOf([&] {
                  bare.Connect("localhost", server.Port, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4, nullptr);
              }),
              seCertificateMustBePrivate);

    TSSLOptions wallet;
    wallet.WalletLocation = FCerts.Path("no-such-folder");
    EXPECT_THROW(bare.Connect("localhost", server.Port, nullptr, nullptr, &wallet, nullptr, TIPVersion::ivIPv4, nullptr),
                 Exception);
}

// The expected-subject check: attributes compared as trimmed, sorted lists, case counting;
// nothing is compared without an expected subject.
TEST(SSLIOHandlerChecks, ServerSubjectCheck) {
    auto leaf = TScCertificate::Create();
    leaf->ImportFromFile(SourceDir() + "/tests/data/certs/leaf.pem");  // C=NO, O=Halvik Test, CN=leaf.example
    ASSERT_EQ(leaf->GetSubjectName().ToString(), "C=NO; O=Halvik Test; CN=leaf.example");
    const std::string same = " CN=leaf.example ,O=Halvik Test,  C=NO";
    struct TRow {
        std::string Expected;
        const TScCertificate* Leaf;
        bool Chain;
        TScCertificateStatusSet Status;
    };
    const TRow rows[] = {
        {"", nullptr, false, 0},
        {same, leaf.get(), true, 0},
        {"CN=leaf.example, O=Halvik Test", leaf.get(), true, StatusBit(csInvalidSubjectName)},
        {same + ", ST=Oslo", leaf.get(), true, StatusBit(csInvalidSubjectName)},
        {"cn=leaf.example, O=Halvik Test, C=NO", leaf.get(), true, StatusBit(csInvalidSubjectName)},
        {same, nullptr, true, StatusBit(csInvalidSubjectName)},
        {same, leaf.get(), false, StatusBit(csUnknownCriticalExtension)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Expected);
        TScCertificateStatusSet status = 0;
        TODBCSSLIOHandler::CheckServerSubject(row.Expected, row.Leaf, row.Chain, status);
        EXPECT_EQ(status, row.Status);
    }
}

namespace {

// A loopback server that accepts one connection and then either says nothing or drips
// zeros one byte per 50 ms, until stopped.
class TSilentServer {
public:
    explicit TSilentServer(bool drip) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Port = BindLoopback(FListener, false);
        ::listen(FListener, 1);
        FThread = std::jthread([this, drip] {
            const int fd = ::accept(FListener, nullptr, nullptr);
            while (!FStop && fd >= 0) {
                const uint8_t byte = 0x16;
                if (drip && ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    ~TSilentServer() {
        FStop = true;
        ::shutdown(FListener, SHUT_RDWR);
        FThread = {};
        ::close(FListener);
    }
    int Port = 0;

private:
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::jthread FThread;
};

}  // namespace

// The login deadline reaches the handler's client: a server that stays silent, or drips one
// byte at a time, during the handshake ends it at the deadline with the deadline's text,
// although the client's own time-out is far longer.
TEST(SSLIOHandlerChecks, DeadlineEndsTheHandshake) {
    for (const bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "drip" : "silent");
        TSilentServer server(drip);
        TODBCSSLIOHandler handler;
        TSSLOptions ssl;
        TCRVioHandler vio("localhost", server.Port, handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
        vio.SetTimeout(60);
        const auto start = std::chrono::steady_clock::now();
        vio.SetDeadline(start + std::chrono::milliseconds(1000), "Login timeout expired");
        std::string message;
        try {
            vio.Connect();
            vio.SetIsSecure(true);
        } catch (const Exception& e) {
            message = e.Message();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_NE(message.find("Login timeout expired"), std::string::npos) << message;
        EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
        vio.Close();
    }
}

// The reader's waits over TLS: the wait ends on the wake-up, on data, and a read blocked
// on a silent server returns end of stream at once after ShutdownReceive, while writes
// still go out.
TEST_F(SSLIOHandler, WakeupAndReceiveShutdown) {
    TServer server(FCerts, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);
    TODBCSSLIOHandler handler;
    const auto transport = SecureHandlerTransport(handler, FCerts, server.Port, 0);
    TCRVioHandler& vio = *transport;

    TVioWakeup wakeup;
    EXPECT_FALSE(vio.WaitForDataOrWakeup(100, wakeup)) << "the time-out";
    std::jthread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wakeup.Signal();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vio.WaitForDataOrWakeup(-1, wakeup));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    signal.join();
    wakeup.Reset();
    ASSERT_EQ(vio.Write(Bytes("ping\n")), 5);
    EXPECT_TRUE(vio.WaitForDataOrWakeup(5000, wakeup));
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(vio.ReadNoWait(buffer), 5);

    std::atomic<int32_t> got{-1};
    std::jthread reader([&] {
        std::vector<uint8_t> b(16);
        got = vio.Read(b);  // the server has nothing to say
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = std::chrono::steady_clock::now();
    vio.ShutdownReceive();
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    vio.Close();
}

// The TLS test tool against s_server: echo through -rev, an HTTP GET of a file from -WWW
// (the whole file counted), a pinned version and suite, and a refusal (another CA) that
// ends with status 1 and the reason; a bad argument gives status 2.
TEST_F(SSLClientTool, ModesAgainstSServer) {
    TServerCerts other;
    ASSERT_TRUE(other.Ok);
    ASSERT_EQ(RunCommand("head -c 1000000 /dev/zero > '" + FCerts.Path("file.bin") + "'", {}).ExitStatus, 0);
    TServer rev(FCerts, "rsa", {"-tls1_2"});
    TServer www(FCerts, "ec", {}, "-WWW");
    TServer tls11(FCerts, "rsa", {"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"});
    ASSERT_TRUE(rev.Up && www.Up && tls11.Up);
    const std::string tool = std::string(SCTLS_PATH) + " --ca " + FCerts.Path("ca.pem") + " ";
    const std::string hello = "hello\nworld\n";
    struct TRow {
        std::string Command;
        std::string Input;
        int Status;
        std::string Output;  // standard output, or a piece of standard error
    };
    const TRow rows[] = {
        {tool + "localhost " + std::to_string(rev.Port) + " echo", hello, 0, "olleh\ndlrow\n"},
        {tool + "localhost " + std::to_string(www.Port) + " get /file.bin 2>&1 >/dev/null", "", 0, "bytes in"},
        {tool + "--tls1_1 --suite TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA localhost " + std::to_string(tls11.Port) +
             " echo",
         hello, 0, "olleh\ndlrow\n"},
        {std::string(SCTLS_PATH) + " --ca " + other.Path("ca.pem") + " localhost " + std::to_string(rev.Port) +
             " echo 2>&1",
         hello, 1, "sctls: "},
        {tool + "localhost " + std::to_string(rev.Port) + " dance 2>&1", "", 2, "dance"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Command);
        const auto result = RunCommand(row.Command, Bytes(row.Input));
        EXPECT_EQ(result.ExitStatus, row.Status) << result.Output;
        EXPECT_NE(result.Output.find(row.Output), std::string::npos) << result.Output;
    }
    // The GET answer is the header and the whole file.
    const auto get = RunCommand(tool + "localhost " + std::to_string(www.Port) + " get /file.bin 2>&1", {});
    const auto bytes = std::strtoull(get.Output.c_str(), nullptr, 10);
    EXPECT_GT(bytes, 1000000u);
    EXPECT_LT(bytes, 1000000u + 200);
}

// Client certificates from the client's storage against s_server -Verify: the one CertName
// names, or without a name the storage's first certificate that has its key; without one
// the server refuses. The secure connection renegotiates on request and data goes on.
TEST_F(SSLClient, ClientCertificateFromTheStorage) {
    ASSERT_TRUE(FCerts.MakeClientLeaves());
    TServer server(FCerts, "rsa",
                   {"-tls1_2", "-Verify", "1", "-CAfile", FCerts.Path("ca.pem"), "-client_renegotiation"});
    ASSERT_TRUE(server.Up);
    struct TRow {
        const char* Name;
        std::vector<const char*> Stored;  // with their keys; "ca" without
        const char* CertName;
        bool Accepted;
    };
    const TRow rows[] = {
        {"Named", {"client-rsa", "client-p256"}, "client-p256", true},
        {"FirstWithKey", {"ca", "client-p384"}, "", true},
        {"None", {"ca"}, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto client = MakeClient(FCerts, server.Port, "localhost", "");
        for (const char* name : row.Stored) {
            if (std::string(name) == "ca") {
                continue;  // MakeClient stored the CA already
            }
            auto certificate = FCerts.WithKey(name);
            certificate->SetName(name);
            client->Storage()->GetCertificates()->Add(certificate);
        }
        client->SetCertName(row.CertName);
        client->SetTimeout(10);
        client->Connect();
        std::string answer;
        try {
            client->SetIsSecure(true);
            answer = Exchange(*client, "certified");
        } catch (const Exception&) {
        }
        EXPECT_EQ(answer == "deifitrec\n", row.Accepted) << answer;
        if (row.Accepted) {
            client->Renegotiate();
            EXPECT_EQ(Exchange(*client, "again"), "niaga\n");
        }
        client->Disconnect();
    }
}
