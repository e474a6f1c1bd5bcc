// The identification exchange and the packet framing against a real OpenSSH server on
// loopback: its identification line is read and kept as sent, and the first binary packet
// after it (its KEXINIT, before any keys) is cut out by the packet handler. The peers' stop
// is bounded: a peer that ignores or loses its SIGTERM is still ended and reaped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ScClient.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/SshdPeer.h"

namespace halvik {
namespace {

class TFirstPacket final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        Payloads.emplace_back(packet.Payload().begin(), packet.Payload().end());
    }
    void OnError(const Exception& error) override { Errors.push_back(error.Message()); }
    void OnClosed() override {}

    std::vector<std::vector<uint8_t>> Payloads;
    std::vector<std::string> Errors;
};

class TClient final : public TSshConnection {
public:
    void ExchangeIdentification() override {
        SendClientVersion(TSshUtils::GetClientVersion(false), false);
        ServerLine = ParseServerVersion(ReadServerVersion());
    }
    TDataPacket& ReceiveData(size_t minCount) override { return ReadFromSocket(minCount); }
    void Close() override {}
    void Connect(TCRVio& vio) override { FSocket = std::make_unique<TPlainSocket>(vio, nullptr); }
    void Disconnect(const std::string&) override {}
    void SendIgnore(std::string_view) override {}

    // Reads until the handler has cut out one packet.
    void ReadFirstPacket(TFirstPacket& handler) {
        TDataPacket* data = &FSocket->ReceiveData();
        size_t need = 0;
        handler.ProcessData(*data, need);
        while (handler.Payloads.empty() && handler.Errors.empty()) {
            data = &ReadFromSocket(need > 0 ? need : 1);
            handler.ProcessData(*data, need);
        }
    }

    std::string ServerLine;
};

TEST(SSHAgainstSshd, IdentificationAndTheServersFirstPacket) {
    test::TSshdPeer sshd;
    if (!sshd.Available()) {
        GTEST_SKIP() << sshd.SkipReason();
    }
    TCRVioTcp vio(nullptr, "", "127.0.0.1", sshd.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    TClient client;
    client.Connect(vio);
    client.ExchangeIdentification();
    EXPECT_TRUE(client.ServerLine.starts_with("SSH-2.0-OpenSSH_")) << client.ServerLine;
    EXPECT_FALSE(client.ServerLine.ends_with("\r")) << client.ServerLine;

    TFirstPacket handler;
    client.ReadFirstPacket(handler);
    ASSERT_TRUE(handler.Errors.empty()) << handler.Errors.front();
    ASSERT_EQ(handler.Payloads.size(), 1u);
    TSSHDataReader reader(handler.Payloads[0]);
    EXPECT_EQ(reader.ReadMessageType(), 20);  // KEXINIT
    reader.ReadBytesRef(16);                  // cookie
    const std::string kex = reader.ReadAString();
    EXPECT_NE(kex.find("curve25519-sha256"), std::string::npos) << kex;
    EXPECT_EQ(handler.IncomingSequenceNumber(), 1u);
    vio.Close();
}

// A peer's stop returns within its grace, whatever the peer does with SIGTERM: dropbear checks
// its stop flag before it waits for connections, so a SIGTERM that lands between the two (a
// child's SIGCHLD just before) is caught and then forgotten while it waits, for ever. The
// suite's stop then hung in waitpid. Each script below runs 30 s unless stopped otherwise.
TEST(SshPeerStop, EndsAPeerThatLosesOrIgnoresSigterm) {
    struct TCase {
        const char* Name;
        const char* Script;
        int WithinMs;  // the stop returns before this
    };
    const TCase cases[] = {
        // Catches the first SIGTERM and goes on, as dropbear in that window: a second one ends it.
        {"loses the first", "trap 'trap - TERM' TERM; for i in $(seq 600); do sleep 0.05; done", 2000},
        // Never ends on SIGTERM (ignored): SIGKILL after the grace.
        {"ignores it", "trap '' TERM; exec sleep 30", 9000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string log =
            ::testing::TempDir() + "/halvik-peer-stop-" + std::to_string(::getpid()) + ".log";
        const pid_t pid = test::TSshdPeer::SpawnWithLog({"/bin/sh", "-c", c.Script}, log);
        ASSERT_GT(pid, 0);
        ::usleep(200000);  // the trap is set
        const auto start = std::chrono::steady_clock::now();
        test::TSshdPeer::StopAndRemove(pid, log);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_LT(tookMs, c.WithinMs);
        // Reaped: no child of that number is left.
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
}  // namespace halvik
