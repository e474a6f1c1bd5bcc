// The TLS client's session hand-over, certificate chooser, ALPN, events, addresses and
// revocation cache against openssl s_server; Reconnect of the secure socket against our own
// server end on one TCP connection.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSecureSocket.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/CRLHttpServer.h"
#include "tests/security/TlsTestPeers.h"

using namespace halvik;
using namespace halvik::test;

namespace {

class SSLClientMembers : public TPeerTest {};

}  // namespace

// A session taken from one client resumes in another, against s_server's session cache
// (session id) and its tickets, through both forms of SetSessionInfo: the second client's
// master secret is the first one's, and the client is narrowed to the session's suite and
// version. A source without a session is refused.
TEST_F(SSLClientMembers, SessionHandedToAnotherClientResumes) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Server;
        bool ById;  // the record form of SetSessionInfo, else the client form
    };
    const TRow rows[] = {
        {"SessionIdFromClient", {"-tls1_2", "-no_ticket"}, false},
        {"TicketFromClient", {"-tls1_2"}, false},
        {"TicketFromRecord", {"-tls1_2"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TServer server(FCerts, "rsa", row.Server);
        ASSERT_TRUE(server.Up);
        auto first = MakeClient(FCerts, server.Port, "localhost");
        first->SetTimeout(10);
        first->Connect();
        first->SetIsSecure(true);
        EXPECT_EQ(Exchange(*first, "first"), "tsrif\n");
        const auto session = first->GetSessionInfo();
        ASSERT_NE(session, nullptr);

        auto second = MakeClient(FCerts, server.Port, "localhost");
        second->SetTimeout(10);
        if (row.ById) {
            second->SetSessionInfo(*session);
        } else {
            second->SetSessionInfo(*first);
        }
        EXPECT_EQ(second->CipherSuites(), std::vector<TScSSLCipherAlgorithm>{session->CipherSuite});
        EXPECT_TRUE(second->SecurityOptions().UseSecureSessionResumption);
        first->Disconnect();
        second->Connect();
        second->SetIsSecure(true);
        EXPECT_EQ(Exchange(*second, "second"), "dnoces\n");
        const auto resumed = second->GetSessionInfo();
        ASSERT_NE(resumed, nullptr);
        EXPECT_EQ(resumed->MasterSecret, session->MasterSecret);
        second->Disconnect();
    }
    TScSSLClient plain;
    TScSSLClient target;
    EXPECT_EQ(CodeOf([&] { target.SetSessionInfo(plain); }), seSourceConnectionNotSecure);
}

// Without CertName the chooser goes through the authorities the server names, in its order,
// and takes the storage's first certificate with its private key issued by each. The
// storage holds leaves of three CAs (A's without its key first); the server names the CAs of
// its -CAfile and verifies against -verifyCAfile, so a wrong choice fails the handshake. A
// server that names none takes any: the storage's first with its key.
TEST_F(SSLClientMembers, ChooserFollowsTheServersAuthorities) {
    TServerCerts b;
    TServerCerts c;
    ASSERT_TRUE(FCerts.MakeClientLeaves() && b.Ok && b.MakeClientLeaves() && c.Ok && c.MakeClientLeaves());
    const std::string both = FCerts.Path("c-then-b.pem");
    {
        std::ofstream out(both);
        for (const auto* certs : {&c, &b}) {
            std::ifstream in(certs->Path("ca.pem"));
            out << in.rdbuf();
        }
    }
    struct TRow {
        const char* Name;
        std::string Named;     // -CAfile: the authorities of the CertificateRequest
        std::string Verified;  // -verifyCAfile: the only CA the server accepts
        std::string Protocol;
        bool Connects;
    };
    const TRow rows[] = {
        {"OnlyA", FCerts.Path("ca.pem"), FCerts.Path("ca.pem"), "-tls1_2", true},
        {"CThenBTakesC", both, c.Path("ca.pem"), "-tls1_2", true},
        {"CThenBTakesCTls13", both, c.Path("ca.pem"), "-tls1_3", true},
        // A CA none of ours comes from: nothing is sent and -Verify refuses.
        {"Unknown", "", FCerts.Path("ca.pem"), "-tls1_2", false},
        // No authority named: the storage's first certificate with its key (B's).
        {"NoneNamed", "-", b.Path("ca.pem"), "-tls1_2", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TServerCerts unknown;  // keeps the unknown CA's file while the server reads it
        const std::string named = row.Named.empty() ? unknown.Path("ca.pem") : row.Named;
        std::vector<std::string> args{row.Protocol, "-Verify", "1", "-verifyCAfile", row.Verified};
        if (row.Named != "-") {
            args.insert(args.end(), {"-CAfile", named});
        }
        TServer server(FCerts, "rsa", args);
        ASSERT_TRUE(server.Up);
        auto client = MakeClient(FCerts, server.Port, "localhost");
        client->SetProtocols({spTls12, spTls13});
        auto storage = client->Storage();
        auto keyless = TScCertificate::Create();
        keyless->ImportFromFile(FCerts.Path("client-rsa.pem"));
        keyless->SetName("a-without-key");
        storage->GetCertificates()->Add(keyless);
        for (const auto& [certs, name] : {std::pair{&b, "b"}, std::pair{&FCerts, "a"}, std::pair{&c, "c"}}) {
            auto leaf = certs->WithKey("client-p256");
            leaf->SetName(name);
            storage->GetCertificates()->Add(leaf);
        }
        client->SetTimeout(10);
        client->Connect();
        const auto error = CodeOf([&] {
            client->SetIsSecure(true);
            if (Exchange(*client, "chosen") != "nesohc\n") {
                throw EScError(seInvalidMessage);
            }
        });
        EXPECT_EQ(!error.has_value(), row.Connects);
        client->Disconnect();
    }
}

// ALPN against s_server -alpn, in TLS 1.2 and 1.3: the server picks from our names and the
// client reports its choice; with no name in common s_server refuses with
// no_application_protocol.
TEST_F(SSLClientMembers, ApplicationProtocolNegotiation) {
    struct TRow {
        const char* Protocol;
        std::vector<std::string> Offered;
        std::optional<std::string> Selected;
    };
    const TRow rows[] = {
        {"-tls1_2", {"x-first", "http/1.1"}, "http/1.1"},
        {"-tls1_3", {"h2", "http/1.1"}, "h2"},
        {"-tls1_2", {"x-none"}, std::nullopt},
        {"-tls1_3", {"x-none"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Protocol + std::string(" ") + row.Offered.front());
        TServer server(FCerts, "rsa", {row.Protocol, "-alpn", "h2,http/1.1"});
        ASSERT_TRUE(server.Up);
        auto client = MakeClient(FCerts, server.Port, "localhost");
        client->SetProtocols({spTls12, spTls13});
        auto alpn = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
        alpn->ProtocolNames = row.Offered;
        client->ClientHelloExtensions().Add(std::move(alpn));
        client->SetTimeout(10);
        client->Connect();
        if (!row.Selected) {
            EXPECT_EQ(CodeOf([&] { client->SetIsSecure(true); }), seFailureAlert);
            continue;
        }
        client->SetIsSecure(true);
        EXPECT_EQ(Exchange(*client, "alpn"), "npla\n");
        const auto* selected =
            client->ServerHelloExtensions().Find<TTLSApplicationLayerProtocolNegotiationExtension>();
        ASSERT_EQ(selected != nullptr, row.Selected.has_value());
        if (selected != nullptr) {
            EXPECT_EQ(selected->ProtocolNames, std::vector<std::string>{*row.Selected});
        }
        client->Disconnect();
    }
}

// The events in order: BeforeConnect, AfterConnect, the data event for the answer (on the
// event processor, or directly on the receiving thread), BeforeDisconnect, AfterDisconnect.
// A data handler's exception goes to OnAsyncError; an EAbort ends the delivery quietly.
// The bound address and the addresses of both ends are the loopback ones; a socket option
// reaches the socket.
TEST_F(SSLClientMembers, EventsAddressesAndOptions) {
    struct TRow {
        const char* Name;
        TScEventCallMode Mode;
        int Throw;  // 0: none, 1: an Exception, 2: EAbort
    };
    const TRow rows[] = {
        {"Asynchronous", TScEventCallMode::ecAsynchronous, 0},
        {"SynchronousAsAsynchronous", TScEventCallMode::ecSynchronous, 1},
        {"Directly", TScEventCallMode::ecDirectly, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TServer server(FCerts, "rsa", {"-tls1_2"});
        ASSERT_TRUE(server.Up);
        auto client = MakeClient(FCerts, server.Port, "localhost");
        client->SetTimeout(10);
        client->SetBindAddress(" 127.0.0.1 ");
        EXPECT_EQ(client->BindAddress(), "127.0.0.1");
        client->SetEventsCallMode(row.Mode);
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> events;
        std::string received;
        auto note = [&](const std::string& event) {
            std::scoped_lock hold(lock);
            events.push_back(event);
            changed.notify_all();
        };
        client->SetBeforeConnect([&](TScSSLClient&) { note("BeforeConnect"); });
        client->SetAfterConnect([&](TScSSLClient&) { note("AfterConnect"); });
        client->SetBeforeDisconnect([&](TScSSLClient&) { note("BeforeDisconnect"); });
        client->SetAfterDisconnect([&](TScSSLClient&) { note("AfterDisconnect"); });
        client->SetOnAsyncError([&](TScSSLClient&, const Exception& e) { note(std::string("Error:") + e.what()); });
        client->Connect();
        EXPECT_EQ(client->GetLocalAddress(), "127.0.0.1");
        EXPECT_NE(client->GetLocalPort(), 0);
        EXPECT_EQ(client->GetRemoteAddress(), "127.0.0.1");
        EXPECT_EQ(client->GetRemotePort(), server.Port);
        EXPECT_TRUE(client->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1));
        client->SetIsSecure(true);
        // The data handler is set once the connection is secure: one set on the plain
        // connection can still be called by the plain receiver while the handshake starts
        // (docs/STATUS.md).
        client->SetOnAsyncReceive([&](TScSSLClient& sender) {
            std::vector<uint8_t> buffer(256);
            int32_t n = 0;
            // Only what is there: in ecDirectly this is the receiving thread itself.
            while (sender.WaitForData(0) && (n = sender.ReadNoWait(buffer)) > 0) {
                std::scoped_lock hold(lock);
                received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
                if (received.find('\n') != std::string::npos) {
                    break;
                }
            }
            if (received.find('\n') == std::string::npos) {
                return;
            }
            note("Received");
            if (row.Throw == 1) {
                throw Exception("handler failed");
            }
            if (row.Throw == 2) {
                throw EAbort();
            }
        });
        ASSERT_EQ(client->WriteBuffer(Bytes("events\n")), 7);
        {
            std::unique_lock hold(lock);
            changed.wait_for(hold, std::chrono::seconds(10), [&] {
                return std::find(events.begin(), events.end(), "Received") != events.end() &&
                       (row.Throw != 1 || events.back().starts_with("Error:"));
            });
            EXPECT_EQ(received, "stneve\n");
        }
        client->Disconnect();
        EXPECT_FALSE(client->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1));
        EXPECT_EQ(client->GetRemotePort(), 0);
        std::vector<std::string> expected{"BeforeConnect", "AfterConnect", "Received"};
        if (row.Throw == 1) {
            expected.emplace_back("Error:handler failed");
        }
        expected.insert(expected.end(), {"BeforeDisconnect", "AfterDisconnect"});
        std::scoped_lock hold(lock);
        EXPECT_EQ(events, expected);
    }
}

// The revocation source of every connection uses the process's CRL cache: a server leaf
// whose distribution point is served on loopback is checked by two clients one after the
// other, and the CRL is downloaded once.
TEST_F(SSLClientMembers, RevocationListIsCachedAcrossConnections) {
    const std::string home = FCerts.Dir.string() + "/home";
    std::filesystem::create_directories(home);
    const char* oldHome = ::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    std::string crl;
    THttpServer http([&crl](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/ca.crl") {
            return {{Answer("200 OK", "", crl)}};
        }
        return {{Answer("404 Not Found", "", "")}};
    });
    ASSERT_TRUE(FCerts.AddLeaf("crl-leaf", "crlDistributionPoints=URI:" + http.Base() + "/ca.crl\\n"));
    ASSERT_TRUE(FCerts.WriteCRL("ca.crl"));
    {
        std::ifstream in(FCerts.Path("ca.crl"), std::ios::binary);
        crl.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    TServer server(FCerts, "crl-leaf", {"-tls1_2"});
    ASSERT_TRUE(server.Up);
    for (const char* line : {"one", "two"}) {
        auto client = MakeClient(FCerts, server.Port, "localhost");
        client->SetTimeout(10);
        client->Connect();
        client->SetIsSecure(true);
        const std::string text = line;
        EXPECT_EQ(Exchange(*client, text), std::string(text.rbegin(), text.rend()) + "\n");
        client->Disconnect();
    }
    EXPECT_EQ(http.Log(), std::vector<std::string>{"/ca.crl"});
    if (oldHome != nullptr) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

namespace {

// One line from a secure socket (reads until the newline; empty at the end).
std::string ReadSocketLine(TSecureSocket& socket) {
    std::string line;
    std::vector<uint8_t> buffer(256);
    while (line.find('\n') == std::string::npos) {
        const int32_t n = socket.ReadNoWait(buffer);
        if (n <= 0) {
            break;
        }
        line.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    return line;
}

// After the peer's close_notify a read returns 0.
bool ReadsEnd(TSecureSocket& socket) {
    std::vector<uint8_t> buffer(16);
    return socket.ReadNoWait(buffer) == 0;
}

}  // namespace

// Two sessions on one TCP connection, our client against our server end: a handshake and a
// line each way, close_notify both ways (neither closes the transport), TLS off and on again
// at both ends, which reconnects the controllers: a second full handshake with new keys, and
// lines both ways again. TLS 1.2 and 1.3.
TEST_F(SSLClientMembers, ReconnectOnOneConnection) {
    for (const auto protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(protocol == spTls12 ? "Tls12" : "Tls13");
        TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
        listener.SetBindAddress("127.0.0.1");
        listener.Bind();
        listener.Listen(1);
        const int port = listener.GetLocalPort();

        TScSecurityOptions serverOptions;
        serverOptions.ConnectionEnd = ceServer;
        serverOptions.Protocols = {protocol};
        serverOptions.CipherAlgorithms = TScSSLClient::DefaultCipherSuites();
        serverOptions.DisableCloseSocketOnShutdownAlert = true;
        const auto leaf = FCerts.WithKey("rsa");
        serverOptions.OnCertificateRequest = [leaf](const auto&, auto& list) { list = {leaf}; };
        std::vector<TSecureBytes> serverSecrets;
        std::vector<std::string> serverLines;
        std::optional<std::string> serverError;
        std::jthread serverThread([&] {
            try {
                auto [handle, remote] = listener.Accept();
                TSecureSocket socket(listener.CreateFromAccepted(handle, remote));
                socket.SetSecurityOptions(serverOptions);
                socket.SetTimeout(20);
                for (int session = 0; session < 2; ++session) {
                    socket.SetIsSecure(true);
                    serverSecrets.push_back(socket.GetSessionInfo()->MasterSecret);
                    std::string line = ReadSocketLine(socket);
                    serverLines.push_back(line);
                    std::string answer(line.rbegin() + 1, line.rend());
                    answer += "\n";
                    socket.Write(Bytes(answer));
                    if (!ReadsEnd(socket)) {  // the client's close_notify
                        throw EScError(seInvalidMessage);
                    }
                    socket.Shutdown();  // ours
                    socket.SetIsSecure(false);
                }
            } catch (const std::exception& e) {
                serverError = e.what();
            }
        });

        auto ca = TScCertificate::Create();
        ca->ImportFromFile(FCerts.Path("ca.pem"));
        TScSecurityOptions clientOptions;
        clientOptions.Protocols = {protocol};
        clientOptions.CipherAlgorithms = TScSSLClient::DefaultCipherSuites();
        clientOptions.CACertificate = ca;
        clientOptions.HostName = "localhost";
        clientOptions.DisableCloseSocketOnShutdownAlert = true;
        TSecureSocket client(TSecureSocket::CreateVio(nullptr, nullptr, "", "localhost", port, TIPVersion::ivIPv4));
        client.SetSecurityOptions(clientOptions);
        client.SetTimeout(20);
        client.Connect(nullptr);
        const int32_t localPort = client.GetLocalPort();
        std::vector<TSecureBytes> clientSecrets;
        for (const char* line : {"first session", "second session"}) {
            client.SetIsSecure(true);
            clientSecrets.push_back(client.GetSessionInfo()->MasterSecret);
            ASSERT_EQ(client.Write(Bytes(std::string(line) + "\n")), static_cast<int32_t>(std::strlen(line) + 1));
            const std::string text = line;
            const std::string reversed(text.rbegin(), text.rend());
            EXPECT_EQ(ReadSocketLine(client), reversed + "\n");
            client.Shutdown();
            EXPECT_TRUE(ReadsEnd(client));  // the server's close_notify
            EXPECT_TRUE(client.GetConnected());
            client.SetIsSecure(false);
        }
        EXPECT_EQ(client.GetLocalPort(), localPort);  // the same TCP connection throughout
        serverThread.join();
        client.Disconnect();
        EXPECT_EQ(serverError, std::nullopt);
        EXPECT_EQ(serverLines, (std::vector<std::string>{"first session\n", "second session\n"}));
        ASSERT_EQ(clientSecrets.size(), 2u);
        EXPECT_EQ(serverSecrets, clientSecrets);
        if (protocol == spTls12) {
            // A session of its own, not a resumption (a TLS 1.3 session keeps no master
            // secret without tickets).
            EXPECT_FALSE(clientSecrets[0].empty());
            EXPECT_NE(clientSecrets[0], clientSecrets[1]);
        }
    }
}

// The options bundle goes into a client with AssignOptions (its ALPN extension replaces the
// client's), a copy of the bundle is a deep one, and AssignTo copies a client's settings.
TEST(SSLClientOptions, AssignOptionsAndAssignTo) {
    TScSSLClientOptions options;
    EXPECT_EQ(options.CipherSuites, TScSSLClient::DefaultCipherSuites());
    EXPECT_EQ(options.Protocols, (TScSSLProtocols{spTls11, spTls12}));
    options.CipherSuites = {caECDHE_RSA_AES_128_GCM_SHA256};
    options.Protocols = {spTls12};
    options.Storage = TScMemoryStorage::Create();
    options.ClientCertificateName = "me";
    options.CACertificateName = "ca";
    options.TrustStorageCertificates = true;
    options.AllowLoadCRLByHttp = false;
    options.ServerName = "db.example";
    options.UseSecureSessionResumption = true;
    auto alpn = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
    alpn->ProtocolNames = {"tds"};
    options.ClientHelloExtensions.Add(std::move(alpn));
    const TScSSLClientOptions copy = options;
    options.ClientHelloExtensions.Find<TTLSApplicationLayerProtocolNegotiationExtension>()->ProtocolNames = {"x"};

    TScSSLClient client;
    auto old = std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>();
    old->ProtocolNames = {"old"};
    client.ClientHelloExtensions().Add(std::move(old));
    client.AssignOptions(copy);
    EXPECT_EQ(client.CipherSuites(), std::vector<TScSSLCipherAlgorithm>{caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(client.Protocols(), TScSSLProtocols{spTls12});
    EXPECT_EQ(client.Storage(), copy.Storage);
    EXPECT_EQ(client.CertName(), "me");
    EXPECT_EQ(client.CACertName(), "ca");
    EXPECT_TRUE(client.SecurityOptions().TrustStorageCertificates);
    EXPECT_FALSE(client.SecurityOptions().AllowLoadCRLByHttp);
    EXPECT_EQ(client.SecurityOptions().ServerName, "db.example");
    EXPECT_TRUE(client.SecurityOptions().UseSecureSessionResumption);
    ASSERT_EQ(client.ClientHelloExtensions().Count(), 1u);
    EXPECT_EQ(client.ClientHelloExtensions().Find<TTLSApplicationLayerProtocolNegotiationExtension>()->ProtocolNames,
              std::vector<std::string>{"tds"});

    client.SetHostName("host");
    client.SetPort(5000);
    client.SetBindAddress("127.0.0.1");
    client.SetEventsCallMode(TScEventCallMode::ecDirectly);
    TScSSLClient other;
    client.AssignTo(other);
    EXPECT_EQ(other.HostName(), "host");
    EXPECT_EQ(other.Port(), 5000);
    EXPECT_EQ(other.BindAddress(), "127.0.0.1");
    EXPECT_EQ(other.EventsCallMode(), TScEventCallMode::ecDirectly);
    EXPECT_EQ(other.CertName(), "me");
    EXPECT_EQ(other.Storage(), copy.Storage);
    EXPECT_EQ(other.SecurityOptions().ServerName, "db.example");
}
