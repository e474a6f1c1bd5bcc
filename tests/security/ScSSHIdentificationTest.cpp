// The identification exchange over a loopback peer that sends its lines in scripted pieces:
// lines before the identification, non-ASCII bytes in them and in the comment (under a UTF-8
// and the C locale), lines split across reads, versions, malformed lines, the 32768-byte
// bound and a peer that closes. The bytes after the line must stay for the packet layer.

#include "security/ssh/ScClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/security/SshTestConnection.h"

namespace halvik {
namespace {

using test::TLoopbackPeer;

// The client side: identification only, over a socket without a packet handler.
class TIdentificationClient final : public test::TSshTestConnection {
public:
    void ExchangeIdentification() override {
        SendClientVersion(TSshUtils::GetClientVersion(false), false);
        ServerLine = ReadServerVersion();
        ParseServerVersion(ServerLine);
    }

    TDataPacket& Data() { return FSocket->ReceiveData(); }

    std::string ServerLine;
};

struct TIdentCase {
    const char* Name;
    std::vector<std::string> Pieces;  // sent one after another with a pause between
    std::string Line;                 // the exact line expected, or empty for an error
    TScErrorCode Code = seSuccess;
    std::string Message;              // checked when not empty
    std::string Rest = "PKT";         // expected unread bytes after the line
    bool CloseAfter = false;          // the peer closes after its pieces
};

std::string Repeat(char c, size_t count) { return std::string(count, c); }

std::vector<TIdentCase> Cases() {
    return {
        {"CR LF", {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nPKT"}, "SSH-2.0-OpenSSH_9.2p1 Debian-2", seSuccess, "", "PKT"},
        {"LF alone", {"SSH-2.0-OpenSSH_9.2p1 Debian-2\nPKT"}, "SSH-2.0-OpenSSH_9.2p1 Debian-2", seSuccess, "", "PKT"},
        {"split across reads", {"SS", "H-2.0-Op", "enSSH_9.2\r", "\nPK", "T"}, "SSH-2.0-OpenSSH_9.2", seSuccess, "", "PKT"},
        {"lines before it", {"Welcome\r\nauthorised use only\n", "SSH-2.0-X\r\nPKT"}, "SSH-2.0-X", seSuccess, "", "PKT"},
        {"UTF-8 line before it", {"Gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac\r\nSSH-2.0-X\r\nPKT"}, "SSH-2.0-X", seSuccess, "", "PKT"},
        {"invalid UTF-8 line before it", {"\xff\xfe\xc3\r\n", "SSH-2.0-X\r\nPKT"}, "SSH-2.0-X", seSuccess, "", "PKT"},
        {"non-ASCII comment", {"SSH-2.0-X comm\xc3\xa9nt \xff\r\nPKT"}, "SSH-2.0-X comm\xc3\xa9nt \xff", seSuccess, "", "PKT"},
        {"version 1.99", {"SSH-1.99-OldServer\r\nPKT"}, "SSH-1.99-OldServer", seSuccess, "", "PKT"},
        {"no comment, binary packet right after", {std::string("SSH-2.0-X\r\n\x00\x00\x01\x0c", 15)}, "SSH-2.0-X",
         seSuccess, "", std::string("\x00\x00\x01\x0c", 4)},
        {"version 1.5", {"SSH-1.5-Old\r\n"}, "", seNotCompatibleServerVersion,
         "The protocol version of server is not compatible for SSH2", ""},
        {"version 3.0", {"SSH-3.0-New\r\n"}, "", seNotCompatibleServerVersion, "", ""},
        {"no second dash", {"SSH-2.0\r\n"}, "", seInvalidServerVersion, "Format of server version is invalid (SSH-2.0)",
         ""},
        {"no dot", {"SSH-20-X\r\n"}, "", seInvalidServerVersion, "", ""},
        {"minor not a number", {"SSH-2.x-X\r\n"}, "", seInvalidServerVersion, "", ""},
        {"no LF within 32768 bytes", {Repeat('a', 20000), Repeat('b', 20000)}, "", seInvalidServerVersion, "", ""},
        {"lines before it past 32768 bytes", {Repeat('a', 200) + "\r\n", Repeat('c', 32700) + "\n", "SSH-2.0-X\r\n"},
         "", seInvalidServerVersion, "", ""},
        {"line ends at the bound", {Repeat('a', 32757) + "\nSSH-2.0-X\n"}, "SSH-2.0-X", seSuccess, "", ""},
        {"peer closes before the LF", {"SSH-2.0-X"}, "", seSocketClosed, "", "", true},
    };
}

// Runs one case; returns the error code (seSuccess when it connected).
void RunCase(const TIdentCase& row) {
    std::promise<std::string> clientLine;
    auto clientLineReady = clientLine.get_future();
    TLoopbackPeer peer([&](int fd) {
        for (const auto& piece : row.Pieces) {
            TLoopbackPeer::SendAll(fd, std::vector<uint8_t>(piece.begin(), piece.end()));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        if (row.CloseAfter) {
            clientLine.set_value("");
            return;
        }
        std::string line;
        uint8_t c = 0;
        while (::recv(fd, &c, 1, 0) == 1) {
            line += static_cast<char>(c);
            if (c == '\n') {
                break;
            }
        }
        clientLine.set_value(line);
        TLoopbackPeer::WaitForClose(fd);
    });
    ASSERT_TRUE(peer.Bound());
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    TIdentificationClient client;
    client.Connect(vio);
    const auto started = std::chrono::steady_clock::now();
    TScErrorCode code = seSuccess;
    std::string message;
    try {
        client.ExchangeIdentification();
    } catch (const EScError& e) {
        code = e.ErrorCode();
        message = e.Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(code, row.Code) << message;
    if (!row.Message.empty()) {
        EXPECT_EQ(message, row.Message);
    }
    if (row.Code == seSuccess) {
        EXPECT_EQ(client.ServerLine, row.Line);
        // The bytes after the LF are where the packet layer starts.
        auto& data = client.Data();
        size_t want = row.Rest.size();
        while (data.Available() < want) {
            client.ReceiveData(want - data.Available());
        }
        const auto unread = data.Unread();
        EXPECT_EQ(std::string(unread.begin(), unread.end()), row.Rest);
    }
    EXPECT_EQ(clientLineReady.get(), row.CloseAfter ? "" : "SSH-2.0-Halvik_10.5\r\n");
    vio.Close();
}

TEST(SSHIdentification, ServerLinesAsTheTableSays) {
    // Nothing here depends on the locale: the line is found and kept on bytes.
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        const std::string previous = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, locale);
        for (const auto& row : Cases()) {
            SCOPED_TRACE(row.Name);
            RunCase(row);
        }
        std::setlocale(LC_ALL, previous.c_str());
    }
}

TEST(SSHIdentification, ClientLineEndsWithLFWhenAsked) {
    std::promise<std::string> clientLine;
    auto ready = clientLine.get_future();
    TLoopbackPeer peer([&](int fd) {
        const auto bytes = TLoopbackPeer::ReceiveAll(fd, 20);
        clientLine.set_value(std::string(bytes.begin(), bytes.end()));
    });
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    TIdentificationClient client;
    client.Connect(vio);
    client.SendClientVersion(TSshUtils::GetClientVersion(false), true);
    EXPECT_EQ(ready.get(), "SSH-2.0-Halvik_10.5\n");
    vio.Close();
}

TEST(SSHIdentification, ParseKeepsTheLineWithoutItsEnd) {
    EXPECT_EQ(TSshConnection::ParseServerVersion("SSH-2.0-X y\r\n"), "SSH-2.0-X y");
    EXPECT_EQ(TSshConnection::ParseServerVersion("SSH-2.0-X y\n"), "SSH-2.0-X y");
    EXPECT_EQ(TSshConnection::ParseServerVersion("SSH-2.0-X y"), "SSH-2.0-X y");
    EXPECT_THROW(TSshConnection::ParseServerVersion(""), EScError);
    EXPECT_THROW(TSshConnection::ParseServerVersion("SSH-2.99999999999-X"), EScError);
}

}  // namespace
}  // namespace halvik
