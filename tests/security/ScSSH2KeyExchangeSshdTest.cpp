// The SSH-2 connection against real servers on loopback: OpenSSH's sshd with every
// key-exchange method and host-key algorithm the exchanger has and sshd offers, and paramiko,
// which has no strict key exchange. The connection runs over TCP: sshd accepts our NEWKEYS,
// answers a service request and public-key authentication under the new keys, and after the
// receive pump starts, re-exchanges started by either side while global requests are
// answered. The framing runs every cipher with every MAC against sshd, and the ciphers sshd
// has dropped against asyncssh. A man-in-the-middle proxy puts IGNORE/DEBUG on the wire
// during the first exchange: both the connection and OpenSSH's ssh must refuse them under
// strict kex. The same proxy flips a MAC bit under aes128-cbc: both must wait 256 KiB from the
// packet start before they answer, and the connection's DISCONNECT carries reason 5.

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
#include <cerrno>
#include <chrono>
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
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/DropbearPeer.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// sshd with RSA, ECDSA and DSA host keys beside its Ed25519 one, the legacy methods, root's
// authorized key, and a re-key limit (sshd re-keys only after authentication).
std::unique_ptr<test::TSshdPeer> StartSshdWithKeys(const std::string& rekeyLimit) {
    auto sshd = std::make_unique<test::TSshdPeer>(
        "HostKeyAlgorithms +ssh-rsa,ssh-dss\n"
        "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
        "diffie-hellman-group-exchange-sha1\n"
        "Ciphers aes128-ctr\nMACs hmac-sha2-256\nPermitRootLogin prohibit-password\n"
        "RekeyLimit " + rekeyLimit + "\n",
        std::vector<std::string>{"ed25519", "rsa -b 2048", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "dsa"});
    if (sshd->Available()) {
        sshd->Authorize(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub");
    }
    return sshd;
}

class SshKexSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FServer = StartSshdWithKeys("default none"); }
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override {
        if (!FServer->Available()) {
            GTEST_SKIP() << FServer->SkipReason();
        }
    }

    static std::unique_ptr<test::TSshdPeer> FServer;
};

std::unique_ptr<test::TSshdPeer> SshKexSshd::FServer;

// First exchange, the service request and authentication under the new keys, then on the
// receive thread a re-exchange the client starts (and any the server starts) and global
// requests answered under the last keys.
void Connect(int port, const std::string& kex, const std::string& hostKey, uint32_t minServerExchanges = 0) {
    SCOPED_TRACE(kex + " / " + hostKey);
    try {
        test::TSshTestClient client(port, kex, hostKey);
        TSsh2Connection& connection = client.Open();
        EXPECT_TRUE(connection.GetKexSession().StrictKex);
        EXPECT_EQ(client.Info().HostKeyAlgorithm(), hostKey);
        connection.SendPayload(test::ServiceRequest());
        EXPECT_EQ(test::NextMessage(connection)[0], 6);  // SERVICE_ACCEPT
        connection.SendPayload(test::UserAuthPublicKey(connection.GetKexSession().SessionId));
        ASSERT_EQ(test::NextMessage(connection)[0], 52);  // USERAUTH_SUCCESS

        connection.StartReceiving();
        connection.StartKeyExchange();
        for (int i = 0; i < 3; ++i) {
            // Some bytes for the server's re-key limit, then a request it answers.
            TSSHDataStream ignore;
            ignore.WriteByte(2);
            ignore.WriteAsString(std::vector<uint8_t>(2048, 0x55));
            connection.SendPayload(ignore.Data());
            EXPECT_TRUE(connection.RequestGlobal("keepalive@openssh.com", 10000).has_value());
        }
        EXPECT_GE(connection.CompletedReExchanges(), 1 + minServerExchanges);
        EXPECT_TRUE(connection.IsConnected());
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
        Connect(FServer->Port(), kex, "ssh-ed25519");
    }
}

TEST_F(SshKexSshd, EveryHostKeyAlgorithm) {
    for (const char* hostKey : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
                                "rsa-sha2-256", "ssh-rsa", "ssh-dss"}) {
        Connect(FServer->Port(), "curve25519-sha256", hostKey);
        Connect(FServer->Port(), "diffie-hellman-group14-sha256", hostKey);
    }
}

// The connect ends with the strict-exchange error on an injected message, before new keys.
void ExpectStrictRefusal(test::TSshTestClient& client) {
    try {
        client.Open();
        ADD_FAILURE() << "the exchange took the injected message";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seUnexpectedPacketType);
        EXPECT_NE(error.Message().find("Strict key exchange"), std::string::npos) << error.Message();
    }
}

// A small re-key limit: sshd starts re-exchanges of its own after authentication.
TEST(SshKexSshdRekey, ServerStartedReExchanges) {
    auto server = StartSshdWithKeys("1K");
    if (!server->Available()) {
        GTEST_SKIP() << server->SkipReason();
    }
    for (const char* kex : {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256"}) {
        Connect(server->Port(), kex, "ssh-ed25519", 1);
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
        test::TSshTestClient client(port, "curve25519-sha256", "ssh-ed25519", cipher, mac);
        TSsh2Connection& connection = client.Open();
        EXPECT_EQ(client.Info().CipherClient(), cipher);
        EXPECT_EQ(client.Info().CipherServer(), cipher);
        EXPECT_EQ(client.Info().HMacClient(), mac);
        EXPECT_EQ(client.Info().HMacServer(), mac);
        TSSHDataStream ignore;
        ignore.WriteByte(2);
        ignore.WriteAsString(std::vector<uint8_t>(3001, 0xa5));
        connection.SendPayload(ignore.Data());
        connection.SendPayload(test::ServiceRequest());
        EXPECT_EQ(test::NextMessage(connection)[0], 6);  // SERVICE_ACCEPT
        connection.SendPayload(test::UserAuthNone());
        EXPECT_EQ(test::NextMessage(connection)[0], 51);  // USERAUTH_FAILURE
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

// No strict marker: sequence numbers run on across NEWKEYS (paramiko would refuse the MAC of
// the service request otherwise), here for a first exchange and a client-started re-exchange.
TEST(SshKexParamiko, ExchangeWithoutStrictKex) {
    test::TPythonServer server("paramiko_kex_server.py", "paramiko", {FixtureKey()});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    // Group exchange is left out: paramiko's server side needs a moduli file it is not given.
    for (const char* kex : {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp521",
                            "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512"}) {
        SCOPED_TRACE(kex);
        try {
            test::TSshTestClient client(server.Port(), kex, "ssh-ed25519");
            TSsh2Connection& connection = client.Open();
            EXPECT_FALSE(connection.GetKexSession().StrictKex);
            connection.SendPayload(test::ServiceRequest());
            EXPECT_EQ(test::NextMessage(connection)[0], 6);  // SERVICE_ACCEPT
            connection.SendPayload(test::UserAuthNone());
            EXPECT_EQ(test::NextMessage(connection)[0], 51);  // USERAUTH_FAILURE
            // A re-exchange on the receive thread, then a request paramiko refuses under
            // the new keys (its MAC checks the running sequence numbers).
            connection.StartReceiving();
            connection.StartKeyExchange();
            EXPECT_EQ(connection.RequestGlobal("keepalive@openssh.com", 10000), std::optional<bool>(false));
            EXPECT_EQ(connection.CompletedReExchanges(), 1u);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// blowfish-cbc and cast128-cbc, which OpenSSH has dropped, against asyncssh: each with every
// MAC both sides have, one connect each as against sshd.
TEST(SshFramingAsyncssh, LegacyCiphersWithEveryMac) {
    test::TPythonServer server("asyncssh_server.py", "asyncssh", {FixtureKey()});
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
    // Its output has ended: it is on its way out.
    test::TSshdPeer::StopProcess(pid, 0);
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
        test::TPythonServer proxy("ssh_inject_proxy.py", "socket",
                            {std::to_string(FServer->Port()), injection.Position, injection.Message});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        try {
            test::TSshTestClient client(proxy.Port(), "curve25519-sha256", "ssh-ed25519");
            if (injection.OpenSshError == nullptr) {
                TSsh2Connection& connection = client.Open();
                EXPECT_TRUE(connection.GetKexSession().StrictKex);
                connection.SendPayload(test::ServiceRequest());
                EXPECT_EQ(test::NextMessage(connection)[0], 6);  // SERVICE_ACCEPT under the new keys
            } else {
                ExpectStrictRefusal(client);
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

// What the file at path holds.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// paramiko 2.12 sends no server-sig-algs to a client whose key-exchange list does not end in
// "ext-info-c" (ours ends in the strict marker). An RSA key it refuses is offered as ssh-rsa,
// then rsa-sha2-256, then rsa-sha2-512, in that order (the server records each request's name),
// and authentication fails naming what the server still offers.
TEST(SshKexParamiko, RefusedRsaKeyOfferedUnderEachSignatureName) {
    test::TScratchDir folder;
    const std::string record = folder.File("offered");
    test::TPythonServer server("paramiko_kex_server.py", "paramiko", {FixtureKey(), record});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    // paramiko has the curve25519 method only under its libssh.org name.
    EXPECT_EQ(test::ConnectWithRefusedRsaKey(server.Port(), "curve25519-sha256@libssh.org"),
              std::to_string(seAuthenticationFailed) + ": Authentication failed \r\npublickey");
    EXPECT_EQ(AwaitCount(record, "\n", 3), 3u);
    EXPECT_EQ(FileText(record), "ssh-rsa\nrsa-sha2-256\nrsa-sha2-512\n");
}

// The whole connect of root with the fixtures' Ed25519 key through the proxy port: it must fail
// inside the key exchange with the strict-exchange error.
void ExpectConnectRefusedAsStrict(int port) {
    test::TSshTestClient client(port, "curve25519-sha256", "ssh-ed25519");
    client.Parameters.User = "root";
    client.Parameters.Authentication = atPublicKey;
    client.Parameters.ClientKey = TScKey::Create();
    client.Parameters.ClientKey->ImportFromFile(test::SourceDir() + "/tests/data/ssh/ed25519256.key");
    try {
        client.Connect();
        ADD_FAILURE() << "connected through the truncating proxy";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seUnexpectedPacketType) << error.Message();
        EXPECT_EQ(error.Message().rfind("Strict key exchange violated", 0), 0u) << error.Message();
    }
}

// The prefix-truncation attack on the first exchange (ssh_inject_proxy.py terrapin): an IGNORE
// before the server's NEWKEYS and the server's first encrypted packet (its EXT_INFO) deleted,
// which would leave a client without strict key exchange in step, the EXT_INFO lost. sshd and
// dropbear both offer strict key exchange: the whole connect (public key of root, which each
// accepts) fails inside the exchange with "Strict key exchange violated", and no authentication
// reaches either server (sshd logs no accepted key; dropbear logs an exit before
// authentication). OpenSSH's ssh through the same proxy to sshd, the control, refuses too.
TEST_F(SshKexSshd, TerrapinTruncationRefusedBeforeAuthentication) {
    {
        // The suite's sshd has accepted keys before: only what it logs from here counts.
        const std::string sshdLog = FServer->Folder() + "/sshd.log";
        const size_t logged = FileText(sshdLog).size();
        test::TPythonServer proxy("ssh_inject_proxy.py", "socket",
                                  {std::to_string(FServer->Port()), "terrapin", "ignore"});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        ExpectConnectRefusedAsStrict(proxy.Port());
        if (::access("/usr/bin/ssh", X_OK) == 0) {
            const std::string openSsh = RunOpenSsh(proxy.Port());
            EXPECT_NE(openSsh.find("strict KEX violation: unexpected packet type 2"), std::string::npos) << openSsh;
            EXPECT_EQ(openSsh.find("Permission denied"), std::string::npos) << openSsh;
        }
        EXPECT_EQ(FileText(sshdLog).find("Accepted publickey", logged), std::string::npos);
    }

    test::TDropbearPeer dropbear(FileText(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub"));
    if (!dropbear.Available()) {
        GTEST_SKIP() << dropbear.SkipReason();
    }
    test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(dropbear.Port()), "terrapin", "ignore"});
    ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
    ExpectConnectRefusedAsStrict(proxy.Port());
    const std::string log = dropbear.Folder() + "/dropbear.log";
    // dropbear's start-up probe is one more such exit: the proxy's connection is the second,
    // not the first to be logged (a check for exactly one passed only while it was still
    // unwritten).
    EXPECT_GE(AwaitCount(log, "Exit before auth", 2), 2u) << FileText(log);
    EXPECT_EQ(FileText(log).find("auth succeeded"), std::string::npos) << FileText(log);
}

// The client component through the terrapin proxy, by both host-key paths: the server's key
// named up front (HostKeyName), and a key the application accepts in OnServerKeyValidate. The
// strict-exchange error is what the connect reports, and it is final: one TCP connection only
// (the proxy records each it accepts), never a second attempt whose failure (sshd's penalty
// for the first, a reset) would replace it.
void ExpectComponentRefusedAsStrict(int serverPort, const std::string& recordPrefix) {
    // The server's key, learned over a direct connect, for the named path.
    std::shared_ptr<TScKey> serverKey;
    {
        auto direct = test::RootClient(serverPort);
        direct->OnServerKeyValidate = [&serverKey](const TScKey& key, bool& accept) {
            serverKey = TScKey::Create();
            serverKey->ImportSSHPublicBlob(key.ExportSSHPublicBlob());
            accept = true;
        };
        direct->Connect();
        direct->Disconnect();
    }
    ASSERT_TRUE(serverKey);
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "server key named" : "server key accepted by the event");
        const std::string record = recordPrefix + (named ? "named" : "accepted");
        test::TPythonServer proxy("ssh_inject_proxy.py", "socket",
                                  {std::to_string(serverPort), "terrapin", "ignore", record});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        auto client = test::RootClient(proxy.Port());
        if (named) {
            auto key = TScKey::Create();
            key->ImportSSHPublicBlob(serverKey->ExportSSHPublicBlob());
            key->SetName("server");
            client->GetKeyStorage()->GetKeys()->Add(key);
            client->SetHostKeyName("server");
        }
        try {
            client->Connect();
            ADD_FAILURE() << "connected through the truncating proxy";
        } catch (const EScError& error) {
            EXPECT_EQ(error.ErrorCode(), seUnexpectedPacketType) << error.Message();
            EXPECT_EQ(error.Message().rfind("Strict key exchange violated", 0), 0u) << error.Message();
        }
        ::usleep(300000);  // a second connect, were one made, would be on record by now
        EXPECT_EQ(FileText(record), "connection\n");
    }
}

// The same attack through the client component against sshd and dropbear; neither server sees
// an authentication request (sshd logs none, dropbear logs an exit before authentication).
TEST_F(SshKexSshd, TerrapinThroughTheClientComponentIsFinal) {
    test::TScratchDir folder;
    {
        const std::string sshdLog = FServer->Folder() + "/sshd.log";
        const size_t logged = FileText(sshdLog).size();
        ExpectComponentRefusedAsStrict(FServer->Port(), folder.File("sshd-"));
        const std::string after = FileText(sshdLog).substr(logged);
        // The direct connect logs its one accepted key; nothing after it does.
        size_t accepted = 0;
        for (size_t at = after.find("Accepted publickey"); at != std::string::npos;
             at = after.find("Accepted publickey", at + 1)) {
            ++accepted;
        }
        EXPECT_EQ(accepted, 1u) << after;
    }
    test::TDropbearPeer dropbear(FileText(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub"));
    if (!dropbear.Available()) {
        GTEST_SKIP() << dropbear.SkipReason();
    }
    ExpectComponentRefusedAsStrict(dropbear.Port(), folder.File("dropbear-"));
    const std::string log = dropbear.Folder() + "/dropbear.log";
    // (dropbear's start-up probe is one more such exit.)
    EXPECT_GE(AwaitCount(log, "Exit before auth", 2), 2u) << FileText(log);
    size_t succeeded = 0;
    const std::string text = FileText(log);
    for (size_t at = text.find("auth succeeded"); at != std::string::npos; at = text.find("auth succeeded", at + 1)) {
        ++succeeded;
    }
    EXPECT_EQ(succeeded, 1u) << text;
}

// The client component's one second attempt (made when the transport closed under the first
// after the server's key was accepted) meets a peer that goes silent: the proxy (cut) closes the
// first connection right after the server's NEWKEYS and accepts the next without a word. The
// connect fails within the client's time-out of that attempt, with the first attempt's error.
TEST_F(SshKexSshd, SecondAttemptIntoASilentPeerEndsWithinTheTimeout) {
    test::TScratchDir folder;
    const std::string record = folder.File("connections");
    test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(FServer->Port()), "cut", "-", record});
    ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
    auto client = test::RootClient(proxy.Port());
    constexpr int TimeoutSeconds = 2;
    client->SetTimeout(TimeoutSeconds);
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    bool closedUnder = false;  // the first attempt's end: the transport closed (not a time-out)
    try {
        client->Connect();
        ADD_FAILURE() << "connected through the cutting proxy";
    } catch (const SocketException& error) {
        message = error.Message();
        closedUnder = error.ErrorCode() == EPIPE || error.ErrorCode() == ECONNRESET;
    } catch (const EScError& error) {
        message = error.Message();
        closedUnder = error.ErrorCode() == seSocketClosed;
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The first attempt's key exchange under load, then one time-out: nothing waits longer.
    EXPECT_LT(tookMs, (TimeoutSeconds + 8) * 1000) << message;
    EXPECT_EQ(AwaitCount(record, "\n", 2), 2u);
    EXPECT_EQ(FileText(record), "connection\nconnection\n");
    // The silent peer's time-out does not replace what ended the first attempt.
    EXPECT_TRUE(closedUnder) << message;
    EXPECT_FALSE(client->IsConnected());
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
        test::TPythonServer proxy("ssh_inject_proxy.py", "socket",
                            {std::to_string(sshd.Port()), "macbit", ending.Name, record});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        std::string message;
        try {
            test::TSshTestClient client(proxy.Port(), "curve25519-sha256", "ssh-ed25519", saAES128_cbc,
                                        hmacSHA2_256);
            client.Open().ReceivePacket();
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
    test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(sshd.Port()), "macbit", "fill", record});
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
