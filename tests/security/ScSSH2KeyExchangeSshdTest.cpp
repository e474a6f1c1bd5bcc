// The key exchanger against real servers on loopback: OpenSSH's sshd with every key-exchange
// method and host-key algorithm the exchanger has and sshd offers, and paramiko, which has no
// strict key exchange. A small test transport frames the packets with the connection's own
// packet framing and installs the keys the exchanger hands over (sequence numbers that
// restart under strict kex), so that exchange and framing are checked against real peers:
// sshd accepts our NEWKEYS, answers a service request under the new keys, and does the same
// after a re-exchange the client starts (USERAUTH_FAILURE for "none"). The framing runs every
// cipher with every MAC against sshd, and the ciphers sshd has dropped against asyncssh. A
// man-in-the-middle proxy puts IGNORE/DEBUG on the wire during the first exchange: both the
// exchanger and OpenSSH's ssh must refuse them under strict kex. The same proxy flips a MAC
// bit under aes128-cbc: both must wait 256 KiB from the packet start before they answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScDataHandler.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/security/SshFramedKex.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

constexpr std::string_view ClientVersion = "SSH-2.0-Halvik_10.5";

// A blocking socket with a 10-second limit on every read.
class TLoopbackSocket {
public:
    explicit TLoopbackSocket(int port) {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(FSocket);
            throw std::runtime_error("connect failed");
        }
    }
    ~TLoopbackSocket() { ::close(FSocket); }
    TLoopbackSocket(const TLoopbackSocket&) = delete;
    TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

    void Write(std::span<const uint8_t> data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(FSocket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<size_t>(n);
        }
    }
    // Whatever has arrived, at least one byte; 0 when the peer has closed.
    size_t ReadSome(std::span<uint8_t> data) {
        pollfd entry{FSocket, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1) {
            throw std::runtime_error("read timed out");
        }
        const ssize_t n = ::recv(FSocket, data.data(), data.size(), 0);
        if (n < 0) {
            throw std::runtime_error("receive failed");
        }
        return static_cast<size_t>(n);
    }

private:
    int FSocket = -1;
};

// The client's side of the connection as far as the exchange needs it: the identification
// exchange, then packets framed by TSsh2Packet (outgoing) and TSsh2DataHandler (incoming),
// which take the keys the exchanger hands over.
class TSshdTransport final : public test::TFramedKexTransport {
public:
    explicit TSshdTransport(int port, TScSymmetricAlgorithm cipher = saAES128_ctr,
                            TScHMACAlgorithm mac = hmacSHA2_256)
        : TFramedKexTransport(std::string(ClientVersion), cipher, mac), FSocket(port) {
        ExchangeIdentification();
    }

    void SendPayload(std::span<const uint8_t> payload) override {
        FOut.Build(payload, FSequenceOut, DefaultKeyRandom());
        FSocket.Write(FOut.Packet());
        ++FSequenceOut;
    }

    // A man in the middle's IGNORE or DEBUG, handed out before the server's packet of that
    // index (0: its KEXINIT), before any keys are in place.
    void InjectBefore(size_t index, uint8_t messageType) {
        FInjectIndex = index;
        FInjectType = messageType;
    }

    std::vector<uint8_t> ReceivePacket() override {
        if (FInjectType != 0 && FReceived == FInjectIndex) {
            const uint8_t type = FInjectType;
            FInjectType = 0;
            if (type == 4) {
                return {4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            }
            return {2, 0, 0, 0, 1, 'x'};
        }
        ++FReceived;
        return ReceiveFramed(FData, [this](size_t need) {
            FData.EnsureRoom(std::max<size_t>(need, 4096));
            const size_t count = FSocket.ReadSome(FData.FreeRoom());
            FData.Commit(count);
            return count > 0;
        });
    }


    // The next payload that is not IGNORE, DEBUG, EXT_INFO or a global request (sshd
    // announces its host keys after authentication, wanting no reply).
    std::vector<uint8_t> NextMessage() {
        for (;;) {
            std::vector<uint8_t> payload = ReceivePacket();
            if (!payload.empty() && payload[0] != 2 && payload[0] != 4 && payload[0] != 7 && payload[0] != 80) {
                return payload;
            }
        }
    }

    const TScSSHClientInfo& Info() const { return FInfo; }

private:
    // Byte by byte up to the server's "SSH-" line, so that nothing of its first packet is
    // taken from the socket here.
    void ExchangeIdentification() {
        const std::string line = std::string(ClientVersion) + "\r\n";
        FSocket.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        std::string received;
        for (;;) {
            uint8_t byte = 0;
            if (FSocket.ReadSome(std::span<uint8_t>(&byte, 1)) == 0) {
                throw std::runtime_error("connection closed");
            }
            if (byte == '\n') {
                if (received.rfind("SSH-", 0) == 0) {
                    break;
                }
                received.clear();
                continue;
            }
            received.push_back(static_cast<char>(byte));
        }
        if (!received.empty() && received.back() == '\r') {
            received.pop_back();
        }
        FParameters.ServerVersion = received;
    }

    TLoopbackSocket FSocket;
    TDataPacket FData;
    size_t FReceived = 0;
    size_t FInjectIndex = 0;
    uint8_t FInjectType = 0;
};

std::vector<uint8_t> ServiceRequest() {
    TSSHDataStream out;
    out.WriteByte(5);
    out.WriteAString("ssh-userauth");
    return {out.Data().begin(), out.Data().end()};
}

// A public-key authentication of root with the Ed25519 key of the fixtures (sshd has its
// public half in the authorized keys): the signature covers the session identifier.
std::vector<uint8_t> UserAuthPublicKey(const TSecureBytes& sessionId) {
    auto key = TScKey::Create();
    key->ImportFromFile(test::SourceDir() + "/tests/data/ssh/ed25519256.key");
    const std::vector<uint8_t> blob = key->ExportSSHPublicBlob();
    TSSHDataStream request;
    request.WriteByte(50);
    request.WriteAString("root");
    request.WriteAString("ssh-connection");
    request.WriteAString("publickey");
    request.WriteBool(true);
    request.WriteAString("ssh-ed25519");
    request.WriteAsString(blob);
    TSSHDataStream signed_;
    signed_.WriteAsString(sessionId);
    signed_.WriteBytes(request.Data());
    const std::vector<uint8_t> signature = key->Sign(signed_.Data(), haNone);
    TSSHDataStream signatureBlob;
    signatureBlob.WriteAString("ssh-ed25519");
    signatureBlob.WriteAsString(signature);
    request.WriteAsString(signatureBlob.Data());
    return {request.Data().begin(), request.Data().end()};
}

std::vector<uint8_t> KeepAlive() {
    TSSHDataStream out;
    out.WriteByte(80);
    out.WriteAString("keepalive@openssh.com");
    out.WriteBool(true);
    return {out.Data().begin(), out.Data().end()};
}

// The next message that is not a KEXINIT: a KEXINIT of the server runs its re-exchange first.
std::vector<uint8_t> Await(TSshdTransport& transport, int& serverExchanges) {
    for (;;) {
        std::vector<uint8_t> message = transport.NextMessage();
        if (message[0] != 20) {
            return message;
        }
        TKeyExchanger exchanger(transport);
        exchanger.ProcessMessage(message);
        while (exchanger.GetStatus() != sFINISHED) {
            exchanger.ProcessMessage(transport.NextMessage());
        }
        EXPECT_TRUE(exchanger.IsPeerStarted());
        ++serverExchanges;
    }
}

// sshd with RSA, ECDSA and DSA host keys beside its Ed25519 one, the legacy methods, root's
// authorized key, and a re-key limit (sshd re-keys only after authentication).
class TSshdWithKeys {
public:
    explicit TSshdWithKeys(const std::string& rekeyLimit) {
        std::string config;
        for (const char* key : {"rsa -b 2048", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "dsa"}) {
            std::string name = key;
            for (char& c : name) {
                c = c == ' ' ? '_' : c;
            }
            const std::string path = FKeys.File("host_" + name);
            const std::string command =
                std::string("/usr/bin/ssh-keygen -q -t ") + key + " -N '' -f " + path + " >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) {
                config += "HostKey " + path + "\n";
            }
        }
        config +=
            "HostKeyAlgorithms +ssh-rsa,ssh-dss\n"
            "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
            "diffie-hellman-group-exchange-sha1\n"
            "Ciphers aes128-ctr\nMACs hmac-sha2-256\nPermitRootLogin prohibit-password\n"
            "RekeyLimit " + rekeyLimit + "\n";
        FSshd = std::make_unique<test::TSshdPeer>(config);
        if (FSshd->Available()) {
            std::ifstream in(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub");
            std::ofstream out(FSshd->Folder() + "/authorized_keys");
            out << in.rdbuf();
        }
    }
    test::TSshdPeer& Sshd() { return *FSshd; }

private:
    test::TScratchDir FKeys;
    std::unique_ptr<test::TSshdPeer> FSshd;
};

class SshKexSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FServer = std::make_unique<TSshdWithKeys>("default none"); }
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override {
        if (!FServer->Sshd().Available()) {
            GTEST_SKIP() << FServer->Sshd().SkipReason();
        }
    }

    static std::unique_ptr<TSshdWithKeys> FServer;
};

std::unique_ptr<TSshdWithKeys> SshKexSshd::FServer;

// First exchange, the service request and authentication under the new keys, a re-exchange
// the client starts (and any the server starts), and a global request under the last keys.
void Connect(int port, const std::string& kex, const std::string& hostKey, int minServerExchanges = 0) {
    SCOPED_TRACE(kex + " / " + hostKey);
    try {
        TSshdTransport transport(port);
        transport.GetParameters().KexAlgorithms = kex;
        transport.GetParameters().HostKeyAlgorithms = hostKey;
        TKeyExchanger first(transport);
        first.Run();
        EXPECT_TRUE(transport.GetKexSession().StrictKex);
        EXPECT_EQ(transport.Info().HostKeyAlgorithm(), hostKey);
        int serverExchanges = 0;
        transport.SendPayload(ServiceRequest());
        EXPECT_EQ(Await(transport, serverExchanges)[0], 6);  // SERVICE_ACCEPT
        transport.SendPayload(UserAuthPublicKey(transport.GetKexSession().SessionId));
        ASSERT_EQ(Await(transport, serverExchanges)[0], 52);  // USERAUTH_SUCCESS

        TKeyExchanger again(transport);
        again.Start();
        while (again.GetStatus() != sFINISHED) {
            again.ProcessMessage(transport.NextMessage());
        }
        for (int i = 0; i < 3; ++i) {
            // Some bytes for the server's re-key limit, then a request it answers.
            TSSHDataStream ignore;
            ignore.WriteByte(2);
            ignore.WriteAsString(std::vector<uint8_t>(2048, 0x55));
            transport.SendPayload(ignore.Data());
            transport.SendPayload(KeepAlive());
            const uint8_t answer = Await(transport, serverExchanges)[0];
            EXPECT_TRUE(answer == 81 || answer == 82) << int(answer);  // REQUEST_SUCCESS or _FAILURE
        }
        EXPECT_GE(serverExchanges, minServerExchanges);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
}

TEST_F(SshKexSshd, EveryMethodWithEd25519) {
    for (const char* kex :
         {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
          "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
          "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256",
          "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"}) {
        Connect(FServer->Sshd().Port(), kex, "ssh-ed25519");
    }
}

TEST_F(SshKexSshd, EveryHostKeyAlgorithm) {
    for (const char* hostKey : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
                                "rsa-sha2-256", "ssh-rsa", "ssh-dss"}) {
        Connect(FServer->Sshd().Port(), "curve25519-sha256", hostKey);
        Connect(FServer->Sshd().Port(), "diffie-hellman-group14-sha256", hostKey);
    }
}

// The exchange ends with the strict-exchange error on an injected message, before new keys.
void ExpectStrictRefusal(TKeyExchanger& exchanger) {
    try {
        exchanger.Run();
        ADD_FAILURE() << "the exchange took the injected message";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seUnexpectedPacketType);
        EXPECT_NE(error.Message().find("Strict key exchange"), std::string::npos) << error.Message();
    }
    EXPECT_NE(exchanger.GetStatus(), sFINISHED);
}

// sshd names the strict marker: an IGNORE or DEBUG slipped in before its KEXINIT, its reply
// or its NEWKEYS ends the connect before any new key is used.
TEST_F(SshKexSshd, StrictExchangeRefusesInjectedMessages) {
    for (const size_t index : {0u, 1u, 2u}) {
        for (const uint8_t type : {uint8_t{2}, uint8_t{4}}) {
            SCOPED_TRACE("before packet " + std::to_string(index) + ", message " + std::to_string(type));
            TSshdTransport transport(FServer->Sshd().Port());
            transport.GetParameters().KexAlgorithms = "curve25519-sha256";
            transport.GetParameters().HostKeyAlgorithms = "ssh-ed25519";
            transport.InjectBefore(index, type);
            TKeyExchanger exchanger(transport);
            ExpectStrictRefusal(exchanger);
        }
    }
}

// A small re-key limit: sshd starts re-exchanges of its own after authentication.
TEST(SshKexSshdRekey, ServerStartedReExchanges) {
    TSshdWithKeys server("1K");
    if (!server.Sshd().Available()) {
        GTEST_SKIP() << server.Sshd().SkipReason();
    }
    for (const char* kex : {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256"}) {
        Connect(server.Sshd().Port(), kex, "ssh-ed25519", 1);
    }
}

// Every cipher and every MAC the framing has, by their SSH names.
constexpr TScSymmetricAlgorithm FramingCiphers[] = {
    saAES256_ctr, saAES192_ctr, saAES128_ctr,   saBlowfish_ctr, saAES256_cbc,
    saAES192_cbc, saAES128_cbc, saBlowfish_cbc, saCast128_cbc,  saTripleDES_cbc};
constexpr TScHMACAlgorithm FramingMacs[] = {
    hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_224_etm, hmacSHA2_384_etm, hmacSHA2_256, hmacSHA2_512,
    hmacSHA2_224,     hmacSHA2_384,     hmacSHA1_etm,     hmacSHA1,         hmacMD5};

// One connect under a single cipher and MAC in both directions: the first exchange, an
// IGNORE of some blocks, SERVICE_REQUEST answered under the new keys, and USERAUTH_FAILURE
// for "none".
void ConnectWith(int port, TScSymmetricAlgorithm cipher, TScHMACAlgorithm mac) {
    const std::string name = std::string(CipherFactory::CipherAlgorithmToSSHName(cipher)) + " / " +
                             std::string(CipherFactory::HMACAlgorithmToSSHName(mac));
    SCOPED_TRACE(name);
    try {
        TSshdTransport transport(port, cipher, mac);
        transport.GetParameters().KexAlgorithms = "curve25519-sha256";
        transport.GetParameters().HostKeyAlgorithms = "ssh-ed25519";
        TKeyExchanger first(transport);
        first.Run();
        EXPECT_EQ(transport.Info().CipherClient(), cipher);
        EXPECT_EQ(transport.Info().CipherServer(), cipher);
        EXPECT_EQ(transport.Info().HMacClient(), mac);
        EXPECT_EQ(transport.Info().HMacServer(), mac);
        TSSHDataStream ignore;
        ignore.WriteByte(2);
        ignore.WriteAsString(std::vector<uint8_t>(3001, 0xa5));
        transport.SendPayload(ignore.Data());
        int serverExchanges = 0;
        transport.SendPayload(ServiceRequest());
        EXPECT_EQ(Await(transport, serverExchanges)[0], 6);  // SERVICE_ACCEPT
        TSSHDataStream none;
        none.WriteByte(50);
        none.WriteAString("halvik");
        none.WriteAString("ssh-connection");
        none.WriteAString("none");
        transport.SendPayload(none.Data());
        EXPECT_EQ(Await(transport, serverExchanges)[0], 51);  // USERAUTH_FAILURE
    } catch (const std::exception& error) {
        ADD_FAILURE() << name << ": " << error.what();
    }
}

// The names one line each of `ssh -Q what` (sshd is built from the same sources).
std::vector<std::string> OpenSshList(const std::string& what) {
    std::vector<std::string> names;
    const std::string command = "/usr/bin/ssh -Q " + what + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        names.push_back(name);
    }
    ::pclose(pipe);
    return names;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Each pair of cipher and MAC both sides have, one connect each, against an sshd that
// enables exactly those (the legacy CBC ciphers and hmac-md5 included). The pairs sshd
// cannot run are named in the output.
TEST(SshFramingSshd, EveryCipherWithEveryMac) {
    const std::vector<std::string> sshdCiphers = OpenSshList("cipher");
    const std::vector<std::string> sshdMacs = OpenSshList("mac");
    std::vector<TScSymmetricAlgorithm> ciphers;
    std::vector<TScHMACAlgorithm> macs;
    std::string cipherList, macList, missing;
    for (const TScSymmetricAlgorithm cipher : FramingCiphers) {
        const std::string_view name = CipherFactory::CipherAlgorithmToSSHName(cipher);
        if (Contains(sshdCiphers, name)) {
            ciphers.push_back(cipher);
            cipherList += (cipherList.empty() ? "" : ",") + std::string(name);
        } else {
            missing += " " + std::string(name);
        }
    }
    for (const TScHMACAlgorithm mac : FramingMacs) {
        const std::string_view name = CipherFactory::HMACAlgorithmToSSHName(mac);
        if (Contains(sshdMacs, name)) {
            macs.push_back(mac);
            macList += (macList.empty() ? "" : ",") + std::string(name);
        } else {
            missing += " " + std::string(name);
        }
    }
    if (sshdCiphers.empty() || sshdMacs.empty()) {
        GTEST_SKIP() << "`ssh -Q` lists nothing (openssh-client is not installed)";
    }
    // Every OpenSSH since 6.2 has these: their absence means the lists were misread.
    ASSERT_TRUE(Contains(sshdCiphers, "aes128-ctr") && Contains(sshdMacs, "hmac-sha2-256-etm@openssh.com"));
    test::TSshdPeer sshd("Ciphers " + cipherList + "\nMACs " + macList + "\n");
    if (!sshd.Available()) {
        GTEST_SKIP() << sshd.SkipReason();
    }
    if (!missing.empty()) {
        std::cout << "sshd lacks, so no pair with:" << missing << "\n";
    }
    for (const TScSymmetricAlgorithm cipher : ciphers) {
        for (const TScHMACAlgorithm mac : macs) {
            ConnectWith(sshd.Port(), cipher, mac);
        }
    }
}

// The fixtures' Ed25519 key, the host key of the Python servers.
std::string FixtureKey() {
    return test::SourceDir() + "/tests/data/ssh/ed25519256.key";
}

// A Python server script of tests/security (paramiko_kex_server.py, asyncssh_server.py,
// ssh_inject_proxy.py), started with its arguments and stopped by its id. It prints its port
// when it listens.
class TPythonServer {
public:
    TPythonServer(const std::string& scriptName, const std::string& module, std::vector<std::string> arguments) {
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
        std::string script = test::SourceDir() + "/tests/security/" + scriptName;
        std::string python = "/usr/bin/python3";
        std::vector<char*> argv = {python.data(), script.data()};
        for (std::string& argument : arguments) {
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
        std::string line;
        char c = 0;
        pollfd entry{out[0], POLLIN, 0};
        while (::poll(&entry, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        FPort = line.empty() ? 0 : std::atoi(line.c_str());
        if (FPort <= 0) {
            FSkipReason = "the " + module + " server did not start";
        }
    }
    ~TPythonServer() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    TPythonServer(const TPythonServer&) = delete;
    TPythonServer& operator=(const TPythonServer&) = delete;

    bool Available() const { return FSkipReason.empty(); }
    const std::string& SkipReason() const { return FSkipReason; }
    int Port() const { return FPort; }

private:
    pid_t FPid = -1;
    int FPort = 0;
    std::string FSkipReason;
};

// No strict marker: sequence numbers run on across NEWKEYS (paramiko would refuse the MAC of
// the service request otherwise), here for a first exchange and a client-started re-exchange.
TEST(SshKexParamiko, ExchangeWithoutStrictKex) {
    TPythonServer server("paramiko_kex_server.py", "paramiko", {FixtureKey()});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    // Group exchange is left out: paramiko's server side needs a moduli file it is not given.
    for (const char* kex : {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp521",
                            "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512"}) {
        SCOPED_TRACE(kex);
        try {
            TSshdTransport transport(server.Port());
            transport.GetParameters().KexAlgorithms = kex;
            transport.GetParameters().HostKeyAlgorithms = "ssh-ed25519";
            TKeyExchanger first(transport);
            first.Run();
            EXPECT_FALSE(transport.GetKexSession().StrictKex);
            int serverExchanges = 0;
            transport.SendPayload(ServiceRequest());
            EXPECT_EQ(Await(transport, serverExchanges)[0], 6);  // SERVICE_ACCEPT
            TKeyExchanger again(transport);
            again.Start();
            while (again.GetStatus() != sFINISHED) {
                again.ProcessMessage(transport.NextMessage());
            }
            TSSHDataStream none;
            none.WriteByte(50);
            none.WriteAString("halvik");
            none.WriteAString("ssh-connection");
            none.WriteAString("none");
            transport.SendPayload(none.Data());
            EXPECT_EQ(Await(transport, serverExchanges)[0], 51);  // USERAUTH_FAILURE
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// blowfish-cbc and cast128-cbc, which OpenSSH has dropped, against asyncssh: each with every
// MAC both sides have, one connect each as against sshd.
TEST(SshFramingAsyncssh, LegacyCiphersWithEveryMac) {
    TPythonServer server("asyncssh_server.py", "asyncssh", {FixtureKey()});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    for (const TScSymmetricAlgorithm cipher : {saBlowfish_cbc, saCast128_cbc}) {
        for (const TScHMACAlgorithm mac : {hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA1_etm, hmacSHA2_256,
                                           hmacSHA2_512, hmacSHA1, hmacMD5}) {
            ConnectWith(server.Port(), cipher, mac);
        }
    }
}

// OpenSSH's ssh run once against 127.0.0.1:port with `true` as its command, in batch mode and
// without known hosts: its standard error (with its output), or a note that it hung and was
// stopped after 30 seconds.
std::string RunOpenSsh(int port, const std::vector<std::string>& options = {}) {
    int out[2];
    if (::pipe(out) != 0) {
        return "no pipe";
    }
    std::vector<std::string> args = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "ConnectTimeout=5",
                                     "-p",
                                     std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("halvik@127.0.0.1");
    args.push_back("true");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return "ssh could not be started";
    }
    std::string output;
    bool hung = false;
    char buffer[1024];
    for (;;) {
        pollfd entry{out[0], POLLIN, 0};
        if (::poll(&entry, 1, 30000) != 1) {
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return hung ? output + "\n(ssh hung and was stopped)" : output;
}

// The same injections as above, made by a man in the middle on the wire (ssh_inject_proxy.py)
// rather than inside the test's transport: the exchanger refuses each before new keys are
// used, and OpenSSH's ssh, the control, refuses each as a strict-exchange violation. Without
// an injection both get through the proxy past the key exchange (ssh up to authentication,
// which it fails: it has no key sshd takes).
TEST_F(SshKexSshd, StrictExchangeRefusesInjectionsOnTheWire) {
    if (::access("/usr/bin/ssh", X_OK) != 0) {
        GTEST_SKIP() << "openssh-client is not installed";
    }
    struct TInjection {
        const char* Position;
        const char* Message;
        const char* OpenSshError;  // nullptr: no injection
    };
    const TInjection cases[] = {
        {"none", "ignore", nullptr},
        {"kexinit", "ignore", "strict KEX violation: KEXINIT was not the first packet"},
        {"kexinit", "debug", "strict KEX violation: KEXINIT was not the first packet"},
        {"reply", "ignore", "strict KEX violation: unexpected packet type 2"},
        {"reply", "debug", "strict KEX violation: unexpected packet type 4"},
        {"newkeys", "ignore", "strict KEX violation: unexpected packet type 2"},
        {"newkeys", "debug", "strict KEX violation: unexpected packet type 4"},
    };
    for (const TInjection& injection : cases) {
        SCOPED_TRACE(std::string(injection.Message) + " before " + injection.Position);
        TPythonServer proxy("ssh_inject_proxy.py", "socket",
                            {std::to_string(FServer->Sshd().Port()), injection.Position, injection.Message});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        try {
            TSshdTransport transport(proxy.Port());
            transport.GetParameters().KexAlgorithms = "curve25519-sha256";
            transport.GetParameters().HostKeyAlgorithms = "ssh-ed25519";
            TKeyExchanger exchanger(transport);
            if (injection.OpenSshError == nullptr) {
                exchanger.Run();
                EXPECT_TRUE(transport.GetKexSession().StrictKex);
                transport.SendPayload(ServiceRequest());
                int serverExchanges = 0;
                EXPECT_EQ(Await(transport, serverExchanges)[0], 6);  // SERVICE_ACCEPT under the new keys
            } else {
                ExpectStrictRefusal(exchanger);
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }

        const std::string openSsh = RunOpenSsh(proxy.Port());
        if (injection.OpenSshError == nullptr) {
            EXPECT_NE(openSsh.find("Permission denied"), std::string::npos) << openSsh;
            EXPECT_EQ(openSsh.find("strict KEX"), std::string::npos) << openSsh;
        } else {
            EXPECT_NE(openSsh.find(injection.OpenSshError), std::string::npos) << openSsh;
            EXPECT_EQ(openSsh.find("Permission denied"), std::string::npos) << openSsh;
        }
    }
}

// The times text occurs in the file at path once that is at least count, waiting up to 10
// seconds for a peer that writes it; else the last count seen.
size_t AwaitCount(const std::string& path, const std::string& text, size_t count) {
    size_t found = 0;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        found = 0;
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
            ++found;
        }
        if (found >= count) {
            break;
        }
        ::usleep(50000);
    }
    return found;
}

// The proxy's one record line in the file at path (empty when none came).
std::string AwaitRecord(const std::string& path) {
    if (AwaitCount(path, "\n", 1) == 0) {
        return {};
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The value of key in a line of "key=value" words.
std::string Field(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (word.rfind(key + "=", 0) == 0) {
            return word.substr(key.size() + 1);
        }
    }
    return {};
}

// A time of the proxy's record (milliseconds from its last byte or close): not before it,
// and within limitMs after it.
void ExpectAfterTheEnd(const std::string& line, const std::string& key, int limitMs) {
    const std::string value = Field(line, key);
    ASSERT_NE(value, "none") << key << ": " << line;
    const int ms = std::atoi(value.c_str());
    EXPECT_GE(ms, 0) << key << ": " << line;
    EXPECT_LT(ms, limitMs) << key << ": " << line;
}

// aes128-cbc with hmac-sha2-256 against sshd, through a man in the middle
// (ssh_inject_proxy.py macbit) that flips the last MAC bit of sshd's first encrypted packet,
// then sends random bytes up to 256 KiB from that packet's start (or closes after 20000) and
// records when the client answers. The client stays silent until the last byte or the close,
// then sends its DISCONNECT (MAC error, which sshd logs) and fails with the MAC error.
// OpenSSH's ssh through the same proxy, the control, gives up no sooner.
TEST(SshFramingSshd, CbcAnswersAFlippedMacBitAfter256KiB) {
    const std::vector<std::string> sshdCiphers = OpenSshList("cipher");
    if (!Contains(sshdCiphers, "aes128-cbc")) {
        GTEST_SKIP() << "OpenSSH here has no aes128-cbc (or `ssh -Q` lists nothing)";
    }
    test::TSshdPeer sshd("Ciphers aes128-cbc\nMACs hmac-sha2-256\nLogLevel VERBOSE\n");
    if (!sshd.Available()) {
        GTEST_SKIP() << sshd.SkipReason();
    }
    test::TScratchDir scratch;
    struct TEnding {
        const char* Name;
        size_t Sent;  // bytes from the flipped packet's start when the client may answer
    };
    const TEnding endings[] = {{"fill", TSsh2DataHandler::DiscardLength}, {"close", 20000}};
    size_t disconnects = 0;
    for (const TEnding& ending : endings) {
        SCOPED_TRACE(ending.Name);
        const std::string record = scratch.File(std::string("record-") + ending.Name);
        TPythonServer proxy("ssh_inject_proxy.py", "socket",
                            {std::to_string(sshd.Port()), "macbit", ending.Name, record});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        std::string message;
        try {
            TSshdTransport transport(proxy.Port(), saAES128_cbc, hmacSHA2_256);
            transport.GetParameters().KexAlgorithms = "curve25519-sha256";
            transport.GetParameters().HostKeyAlgorithms = "ssh-ed25519";
            TKeyExchanger first(transport);
            first.Run();
            transport.ReceivePacket();
            ADD_FAILURE() << "the flipped packet was taken";
        } catch (const EScError& error) {
            EXPECT_EQ(error.ErrorCode(), seHashVerificationNotCorrespond) << error.Message();
            message = error.Message();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        // Silent until the end, then the DISCONNECT and the close at once.
        const std::string line = AwaitRecord(record);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(Field(line, "sent"), std::to_string(ending.Sent)) << line;
        ExpectAfterTheEnd(line, "data_ms", 2000);
        ExpectAfterTheEnd(line, "closed_ms", 2000);
        // sshd read our DISCONNECT: reason 5 and the error's text.
        ++disconnects;
        const std::string logged = ":5: " + message;
        EXPECT_EQ(AwaitCount(sshd.Folder() + "/sshd.log", logged, disconnects), disconnects)
            << "sshd logged no disconnect with \"" << logged << "\"";
    }

    if (::access("/usr/bin/ssh", X_OK) != 0) {
        return;
    }
    const std::string record = scratch.File("record-openssh");
    TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(sshd.Port()), "macbit", "fill", record});
    ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
    const std::string openSsh = RunOpenSsh(proxy.Port(), {"-c", "aes128-cbc", "-m", "hmac-sha2-256"});
    EXPECT_NE(openSsh.find("Corrupted MAC on input"), std::string::npos) << openSsh;
    // ssh sends its service request as the flipped packet arrives, and says nothing of the
    // MAC: its close is its answer (the proxy waits 5 s for it; ssh is slow to go under load).
    const std::string line = AwaitRecord(record);
    ASSERT_FALSE(line.empty()) << openSsh;
    EXPECT_EQ(Field(line, "sent"), std::to_string(TSsh2DataHandler::DiscardLength)) << line;
    ExpectAfterTheEnd(line, "closed_ms", 5000);
}

}  // namespace
}  // namespace halvik
