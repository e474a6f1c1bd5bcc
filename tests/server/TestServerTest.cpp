// The test-server fixture: start on a free port, a real login over the socket, the trace,
// clean stops, and start failures reported instead of hanging.
#include "tests/support/TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace halvik::test {
namespace {

// A plain login record (password in the record) followed by a capability token, as an
// independent client sends it; enough to see the server's answer.
std::vector<uint8_t> PlainLogin(const std::string& user, const std::string& password) {
    // Zero fill matters: text shorter than its field is padded with zeros, and fields not set
    // below go out as zeros.
    std::vector<uint8_t> rec(568, 0);
    // A text field is 30 bytes of text and then a length byte, 31 bytes in all, which is why the
    // first three start at 0, 31 and 62. Text must not exceed 30 bytes, or it would run into the
    // length byte and the next field.
    auto put = [&rec](size_t offset, const std::string& text) {
        std::memcpy(rec.data() + offset, text.data(), text.size());
        rec[offset + 30] = static_cast<uint8_t>(text.size());
    };
    put(0, "fixture");
    put(31, user);
    put(62, password);
    rec[124] = 3;
    rec[125] = 1;
    rec[126] = 6;
    rec[127] = 10;
    rec[128] = 9;
    put(140, "fixture-test");
    rec[458] = 5;
    put(480, "us_english");
    std::memcpy(rec.data() + 557, "512", 3);
    rec[563] = 3;
    const std::array<uint8_t, 35> caps = {0xE2, 32, 0, 1, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                                          2, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The payload becomes 568 + 35 = 603 bytes, so Exchange sends a login as two packets, with 504
    // and 99 bytes of payload.
    rec.insert(rec.end(), caps.begin(), caps.end());
    return rec;
}

// Opens an IPv4 loopback connection to the server; the caller closes the descriptor. Gives -1 when
// the connection is refused, with the socket already closed.
int Connect(const TestServer& server) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds without data end a recv, so a silent server makes Exchange return early instead
    // of blocking the test run.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the payload as one message of 512-byte packets; returns the whole answer payload.
std::vector<uint8_t> Exchange(int fd, uint8_t type, const std::vector<uint8_t>& payload) {
    size_t offset = 0;
    uint8_t number = 1;
    // The body runs at least once, so an empty payload still goes out as one header-only packet
    // marked last.
    do {
        // 504 bytes of payload and the 8-byte header make the 512-byte packet.
        size_t chunk = std::min<size_t>(payload.size() - offset, 504);
        bool last = offset + chunk == payload.size();
        // The length counts the header and is big-endian: a full packet has 02 00, the 99-byte
        // rest of a login 00 6B (107). The second byte is 1 only on the last packet, which ends
        // the message.
        std::vector<uint8_t> packet = {type, static_cast<uint8_t>(last ? 1 : 0),
                                       static_cast<uint8_t>((chunk + 8) >> 8), static_cast<uint8_t>(chunk + 8),
                                       0, 0, number++, 0};
        packet.insert(packet.end(), payload.begin() + offset, payload.begin() + offset + chunk);
        if (send(fd, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
            return {};
        }
        offset += chunk;
    } while (offset < payload.size());
    std::vector<uint8_t> answer;
    // The limit ends the loop even if no packet ever carries the last-packet bit.
    for (int packets = 0; packets < 1000; ++packets) {
        uint8_t header[8];
        // MSG_WAITALL because TCP may deliver a header or body in pieces. On a timeout or a closed
        // connection the payload gathered so far is returned, possibly empty.
        if (recv(fd, header, 8, MSG_WAITALL) != 8) {
            return answer;
        }
        size_t length = (header[2] << 8) | header[3];
        std::vector<uint8_t> body(length - 8);
        if (!body.empty() && recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
            return answer;
        }
        answer.insert(answer.end(), body.begin(), body.end());
        if (header[1] & 1) {
            break;
        }
    }
    return answer;
}

// The status byte of the LOGINACK token in an answer (-1 when there is none).
int LoginAckStatus(const std::vector<uint8_t>& answer) {
    // Tries every offset instead of walking the tokens, so the version bytes 5 and 0 after the
    // status help tell a real token from a stray 0xAD. The bound adds to i rather than subtracting
    // from size(), which would wrap for an answer shorter than 3 bytes.
    for (size_t i = 0; i + 3 < answer.size(); ++i) {
        // LOGINACK: 0xAD, 2-byte length, status, then TDS version 5.0.0.0
        if (answer[i] == 0xAD && i + 7 < answer.size() && answer[i + 4] == 5 && answer[i + 5] == 0) {
            return answer[i + 3];
        }
    }
    return -1;
}

// Both servers are alive at once, so equal ports would mean they had not each got a free one.
TEST(TestServerFixture, StartsOnAFreePortAndStopsCleanly) {
    TestServer first;
    TestServer second;
    ASSERT_TRUE(first.IsRunning()) << first.StartError();
    ASSERT_TRUE(second.IsRunning()) << second.StartError();
    EXPECT_NE(first.Port(), second.Port());
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_FALSE(first.IsRunning());
}

TEST(TestServerFixture, PlainLoginAnswersByPassword) {
    struct Case {
        const char* name;
        std::string password;
        int status;
    };
    // The right password is a literal here, so it must stay equal to the fixture's default
    // password; status 5 is the accepted login, 6 the refused one.
    const Case cases[] = {{"right password", "halvik-pw", 5}, {"wrong password", "nope", 6}};
    TestServerOptions options;
    options.Trace = true;
    TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    for (const auto& c : cases) {
        int fd = Connect(server);
        ASSERT_GE(fd, 0);
        auto answer = Exchange(fd, 0x02, PlainLogin(server.User(), c.password));
        close(fd);
        EXPECT_EQ(LoginAckStatus(answer), c.status) << c.name;
    }
    auto lines = server.TraceLines();
    // One trace line per login, the refused one included. The rfind from position 0 is a prefix
    // test, and the app name in it is the text PlainLogin puts at offset 140.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("LOGIN user=halvik app=fixture-test", 0), 0u) << lines[0];
}

TEST(TestServerFixture, ScriptedAnswersReachTheClient) {
    TestServerOptions options;
    // The tokens line spells the answer in hex, byte for byte what `expected` holds below;
    // 2a000000 is 42 in little-endian order.
    options.Script = "rule ^LANGUAGE select 42$\n  tokens fd 1000 0000 2a000000\nend\n";
    TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    int fd = Connect(server);
    ASSERT_GE(fd, 0);
    // The login has to succeed on this same connection before the request is sent.
    ASSERT_EQ(LoginAckStatus(Exchange(fd, 0x02, PlainLogin(server.User(), server.Password()))), 5);
    const std::string text = "select 42";
    // The length is little-endian and counts the zero byte after it as well as the text: 9 + 1 =
    // 10 for "select 42". Only its low byte is filled, so the text can have at most 254
    // characters.
    std::vector<uint8_t> request = {0x21, static_cast<uint8_t>(text.size() + 1), 0, 0, 0, 0};
    request.insert(request.end(), text.begin(), text.end());
    auto answer = Exchange(fd, 0x0F, request);
    close(fd);
    const std::vector<uint8_t> expected = {0xFD, 0x10, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00};
    EXPECT_EQ(answer, expected);
}

TEST(TestServerFixture, ReportsAFailedStart) {
    TestServerOptions options;
    options.ExtraArgs = {"--rowfmt", "9"};  // refused by the server's argument parser
    TestServer server(options);
    // The constructor returns even though the server process has quit; the failure shows in
    // IsRunning and StartError.
    EXPECT_FALSE(server.IsRunning());
    EXPECT_NE(server.StartError().find("exited before listening"), std::string::npos) << server.StartError();
}

TEST(TestServerFixture, ListensOnIpv6Loopback) {
    TestServerOptions options;
    options.Host = "::1";
    TestServer server(options);
    // A host without IPv6 loopback skips the test instead of failing it, with the start error as
    // the reason shown.
    if (!server.IsRunning()) {
        GTEST_SKIP() << "no IPv6 loopback here: " << server.StartError();
    }
    EXPECT_NE(server.Port(), 0);
}

}  // namespace
}  // namespace halvik::test
