// The proxy handshakes: the client and server readers over scripted bytes in memory, then the
// transport over loopback fixtures that split, drip or follow their replies with target bytes.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/CRProxyHandshake.h"
#include "net/CRVioTcp.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::TLoopbackPeer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The length comes from the std::string, so a literal with a NUL inside must be passed with an
// explicit length; conversion from a plain literal stops at the first NUL.
Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A peer in memory: reads take from `Input` and fail at its end, writes collect in `Output`.
class TMemoryStream : public TProxyByteStream {
public:
    explicit TMemoryStream(Bytes input) : Input(std::move(input)) {}
    // Gives the whole buffer or throws. A short read also moves to the end of the input, so Rest()
    // is empty afterwards, just as a closed connection has nothing more to give.
    void ReadExact(std::span<uint8_t> buffer) override {
        if (Input.size() - Pos < buffer.size()) {
            Pos = Input.size();
            throw SocketException("closed", -1);
        }
        std::copy_n(Input.begin() + static_cast<ptrdiff_t>(Pos), buffer.size(), buffer.begin());
        Pos += buffer.size();
    }
    void Write(std::span<const uint8_t> buffer) override { Output.insert(Output.end(), buffer.begin(), buffer.end()); }
    Bytes Rest() const { return Bytes(Input.begin() + static_cast<ptrdiff_t>(Pos), Input.end()); }

    Bytes Input;
    size_t Pos = 0;
    Bytes Output;
};

TProxyCredentials Credentials(const std::string& user, const std::string& password) {
    TProxyCredentials c;
    c.Username = user;
    c.Password.assign(password.begin(), password.end());
    return c;
}

// Turns the outcome into text, so that success can be compared in the same way as a message. Only
// SocketException is caught: an exception of another type leaves this function and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SocketException& e) {
        return e.what();
    }
    return "<no error>";
}

// Makes a name lookup fail the test: the paths that must never resolve.
class TNoResolver {
public:
    // The resolver is not tied to a stream or connection, so this object must be alive during the
    // calls it guards. Returning no address after the recorded failure lets the code under test
    // take its normal error path instead of crashing the test.
    TNoResolver() {
        SetNameResolver([](const std::string& host, TIPVersion, int32_t& error) -> std::optional<TAddressInfo> {
            ADD_FAILURE() << "resolved " << host;
            error = 0;
            return std::nullopt;
        });
    }
    // Takes the failing resolver out again, so that tests which run later in the same process are
    // not affected.
    ~TNoResolver() { SetNameResolver({}); }
};

// Stands for the first bytes of the target behind the proxy. It follows the handshake replies
// directly, so a reader that takes even one byte too many damages it.
const Bytes kBanner = B("220 target speaks first\r\n");

// ---------------------------------------------------------------------------------------
// Client readers in memory

struct ClientCase {
    const char* name;
    int kind;  // 0 HTTP CONNECT, 4 SOCKS 4, 5 SOCKS 5 (ResolveDNS off)
    std::string host;
    std::string user;
    std::string password;
    Bytes reply;       // what the proxy sends, then kBanner
    // When the reply is empty too, an empty request is a real expectation: nothing may have been
    // written.
    Bytes request;     // expected bytes written, empty: not checked
    std::string error; // expected failure (substring), empty: success
};

// One more than the 255 that a SOCKS 5 length byte can hold. It must stand before the table,
// because objects at namespace scope are initialized in the order of their definitions and the
// table copies it.
const std::string kLong(256, 'x');

const ClientCase kClientCases[] = {
    {"HttpPlain", 0, "db.example", "", "", B("HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n"),
     B("CONNECT db.example:5000 HTTP/1.0\r\n\r\n"), ""},
    {"HttpIPv6Bracketed", 0, "::1", "", "", B("HTTP/1.0 200 OK\r\n\r\n"), B("CONNECT [::1]:5000 HTTP/1.0\r\n\r\n"),
     ""},
    {"HttpBasic", 0, "db", "al", "s3cret", B("HTTP/1.1 200 OK\r\n\r\n"),
     B("CONNECT db:5000 HTTP/1.1\r\nHost: db:5000\r\nProxy-Authorization: Basic YWw6czNjcmV0\r\n\r\n"), ""},
    {"Http407", 0, "db", "al", "s3cret",
     B("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"), {},
     "HTTP error: 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\""},
    {"HttpStatusWithoutReason", 0, "db", "", "", B("HTTP/1.1 500\r\n\r\n"), {}, "HTTP error: 500"},
    {"HttpStatus2000", 0, "db", "", "", B("HTTP/1.1 2000 x\r\n\r\n"), {}, "HTTP error: 2000"},
    {"Http2", 0, "db", "", "", B("HTTP/2 200\r\n\r\n"), {}, "Unknown HTTP version: HTTP/2 20"},
    {"HttpHeadTooLarge", 0, "db", "", "", Cat(B("HTTP/1.1 200 OK\r\nX: "), Cat(Bytes(1100, 'a'), B("\r\n\r\n"))), {},
     "HTTP response is too large"},
    {"HttpBareLfs", 0, "db", "", "", B("HTTP/1.1 200 OK\n\n"), {}, "closed"},
    {"Socks4", 4, "10.1.2.3", "u", "", Bytes{0, 90, 0, 0, 0, 0, 0, 0}, Bytes{4, 1, 0x13, 0x88, 10, 1, 2, 3, 'u', 0},
     ""},
    {"Socks4Refused", 4, "10.1.2.3", "", "", Bytes{0, 91, 0, 0, 0, 0, 0, 0}, {}, "Socks access denided"},
    {"Socks5NoAuthName", 5, "db", "", "", Bytes{5, 0, 5, 0, 0, 3, 2, 'd', 'b', 0, 1},
     Bytes{5, 1, 0, 5, 1, 0, 3, 2, 'd', 'b', 0x13, 0x88}, ""},
    {"Socks5IPv6Literal", 5, "::1", "", "", Bytes{5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
     Bytes{5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x13, 0x88}, ""},
    {"Socks5Password", 5, "1.2.3.4", "u", "pw", Bytes{5, 2, 1, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1},
     Bytes{5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 1, 1, 2, 3, 4, 0x13, 0x88}, ""},
    {"Socks5ChoosesNoAuthDespiteCredentials", 5, "1.2.3.4", "u", "pw", Bytes{5, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1},
     Bytes{5, 2, 0, 2, 5, 1, 0, 1, 1, 2, 3, 4, 0x13, 0x88}, ""},
    {"Socks5WrongPassword", 5, "1.2.3.4", "u", "pw", Bytes{5, 2, 1, 1}, {}, "Socks access denided"},
    {"Socks5Method2NotOffered", 5, "1.2.3.4", "", "", Bytes{5, 2, 1, 0}, {}, "not offered [2]"},
    {"Socks5Method1", 5, "1.2.3.4", "u", "pw", Bytes{5, 1}, {}, "not offered [1]"},
    {"Socks5NoMethod", 5, "1.2.3.4", "", "", Bytes{5, 0xFF}, {}, "Socks access denided"},
    {"Socks5Status5", 5, "1.2.3.4", "", "", Bytes{5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, {}, "Socks access denided [5]"},
    {"Socks5AddressType9", 5, "1.2.3.4", "", "", Bytes{5, 0, 5, 0, 0, 9, 0}, {}, "Unknown Socks address type [9]"},
    // A host or user name with CR, LF or NUL would let the caller write lines of their own into
    // the request (and have the proxy send them on with our credentials): nothing is sent.
    {"HttpHostInjectsARequest", 0, "a:1 HTTP/1.1\r\nHost: a\r\n\r\nGET http://intranet.example/admin HTTP/1.1\r\nX-Pad: ",
     "al", "pw", {}, Bytes{}, "Invalid character in the request host"},
    {"HttpHostWithLf", 0, "db\nX: y", "", "", {}, Bytes{}, "Invalid character in the request host"},
    {"HttpHostWithNul", 0, std::string("db\0x", 4), "", "", {}, Bytes{}, "Invalid character in the request host"},
    {"HttpUserWithCr", 0, "db", "al\rX: y", "pw", {}, Bytes{}, "Invalid character in the request user name"},
    {"HttpUserWithNul", 0, "db", std::string("al\0", 3), "pw", {}, Bytes{}, "Invalid character in the request user name"},
    // Replies of another protocol version are refusals (SOCKS 4 replies carry version 0,
    // RFC 1929 replies version 1, RFC 1928 replies version 5).
    {"Socks4ReplyVersion5", 4, "10.1.2.3", "", "", Bytes{5, 90, 0, 0, 0, 0, 0, 0}, {}, "Socks access denided"},
    {"Socks5AuthReplyVersion9", 5, "1.2.3.4", "u", "pw", Bytes{5, 2, 9, 0, 5, 0, 0, 1, 9, 9, 9, 9, 0, 1}, {},
     "Socks access denided"},
    {"Socks5ConnectReplyVersion1", 5, "1.2.3.4", "", "", Bytes{5, 0, 1, 0, 0, 1, 9, 9, 9, 9, 0, 1}, {},
     "Socks access denided"},
    {"Socks5LongUser", 5, "1.2.3.4", kLong, "pw", {}, Bytes{}, "user name is longer than 255"},
    {"Socks5LongPassword", 5, "1.2.3.4", "u", kLong, {}, Bytes{}, "password is longer than 255"},
    {"Socks5LongHost", 5, kLong, "", "", {}, Bytes{}, "host name is longer than 255"},
};

class ClientHandshake : public testing::TestWithParam<ClientCase> {};

// Runs one handshake against the scripted reply with the banner behind it, then checks the error,
// the unread rest and the bytes sent. A rest equal to the banner shows that the reader stopped
// exactly at the end of its reply.
TEST_P(ClientHandshake, ReadsExactlyTheReply) {
    const auto& c = GetParam();
    TMemoryStream stream(Cat(c.reply, kBanner));
    // IPv4 is requested even for the "::1" cases: an address literal keeps its own family, and
    // SOCKS 5 sends it as address type 4.
    const TProxyTarget target{c.host, 5000, TIPVersion::ivIPv4};
    const auto run = [&] {
        switch (c.kind) {
            case 0:
                HttpConnectHandshake(stream, target, Credentials(c.user, c.password), "");
                break;
            case 4:
                Socks4Handshake(stream, target, c.user);
                break;
            default:
                // With amAsGiven a name travels as a name, so "db" goes out as type 3, length 2
                // and the two letters, without a lookup on this side.
                Socks5Handshake(stream, target, Credentials(c.user, c.password), TSocksAddressMode::amAsGiven);
        }
    };
    const std::string error = ErrorOf(run);
    if (c.error.empty()) {
        EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(stream.Rest(), kBanner) << "the target's first bytes stay in the stream";
    } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Error texts can end up in logs, so they must not contain the password. An empty password is
    // left out because searching for an empty string always succeeds at position 0.
    if (!c.password.empty()) {
        EXPECT_EQ(error.find(c.password), std::string::npos);
    }
    // The output is compared when a request is given, and also when request and reply are both
    // empty. Those last cases must fail before the first byte goes out: Socks5LongUser, for
    // example, is refused before the greeting, although the user name is only sent after it.
    // Http407 has a reply but no request, so its output is not compared.
    if (!c.request.empty() || (c.request.empty() && c.reply.empty())) {
        EXPECT_EQ(stream.Output, c.request);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ClientHandshake, testing::ValuesIn(kClientCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Blanks matter only for the decision whether to send the header; the value itself goes out as
// given. So " ua " yields two spaces after the colon, one from the header and one from the value,
// while " \t" yields no header at all.
TEST(ClientHandshakeTest, UserAgentGoesOutUntrimmedOnlyWhenNotBlank) {
    for (const auto& [agent, line] : std::vector<std::pair<std::string, std::string>>{
             {" \t", "CONNECT h:1 HTTP/1.0\r\n\r\n"}, {" ua ", "CONNECT h:1 HTTP/1.0\r\nUser-Agent:  ua \r\n\r\n"}}) {
        TMemoryStream stream(B("HTTP/1.0 200 OK\r\n\r\n"));
        HttpConnectHandshake(stream, {"h", 1, TIPVersion::ivIPv4}, {}, agent);
        EXPECT_EQ(stream.Output, B(line));
    }
}

TEST(ClientHandshakeTest, AgentWithALineBreakSendsNothing) {
    // Covers CR with LF, a lone LF and a NUL; the explicit length of 3 keeps the NUL in the
    // string. The scripted proxy would answer 200, so only the check of the agent can stop the
    // handshake.
    for (const std::string& agent : {std::string("ua\r\nX-Injected: 1"), std::string("ua\n"), std::string("ua\0", 3)}) {
        TMemoryStream stream(B("HTTP/1.0 200 OK\r\n\r\n"));
        const std::string error = ErrorOf([&] { HttpConnectHandshake(stream, {"h", 1, TIPVersion::ivIPv4}, {}, agent); });
        EXPECT_EQ(error, "Invalid character in the request agent");
        EXPECT_TRUE(stream.Output.empty());
    }
}

TEST(ClientHandshakeTest, ResolveDnsDecidesNameOrAddress) {
    SetNameResolver([](const std::string&, TIPVersion, int32_t&) -> std::optional<TAddressInfo> {
        TAddressInfo a;
        a.Family = AF_INET;
        a.AddressLength = sizeof(sockaddr_in);
        auto* in = reinterpret_cast<sockaddr_in*>(&a.Address);
        in->sin_family = AF_INET;
        // Socket addresses hold the address in network byte order, hence htonl: 0x0A000001 becomes
        // the bytes 10, 0, 0, 1.
        in->sin_addr.s_addr = htonl(0x0A000001);
        return a;
    });
    Bytes resolved;
    AppendSocksAddress(resolved, "db.internal", 80, TIPVersion::ivIPv4, TSocksAddressMode::amResolve);
    SetNameResolver({});
    EXPECT_EQ(resolved, (Bytes{1, 10, 0, 0, 1, 0, 80}));
    const TNoResolver noResolver;
    Bytes named;
    AppendSocksAddress(named, "db.internal", 80, TIPVersion::ivIPv4, TSocksAddressMode::amAsGiven);
    EXPECT_EQ(named, Cat(Cat(Bytes{3, 11}, B("db.internal")), Bytes{0, 80}));
}

// A SOCKS 4 request carries a four-byte address, so the name has to be looked up on this side. The
// lookup must come before the first write, so that a failed one leaves the proxy without half a
// request.
TEST(ClientHandshakeTest, UnknownHostSendsNothing) {
    SetNameResolver([](const std::string&, TIPVersion, int32_t& error) -> std::optional<TAddressInfo> {
        error = -2;
        return std::nullopt;
    });
    TMemoryStream stream({});
    const std::string error = ErrorOf([&] { Socks4Handshake(stream, {"nowhere", 1, TIPVersion::ivIPv4}, ""); });
    // Reset ahead of the checks, so that the fake resolver is gone whatever they find.
    SetNameResolver({});
    EXPECT_NE(error.find("Unknown host 'nowhere'"), std::string::npos) << error;
    EXPECT_TRUE(stream.Output.empty());
}

// ---------------------------------------------------------------------------------------
// Server side in memory

struct ServerCase {
    const char* name;
    Bytes request;     // what the client sends; the rest after the request must stay unread
    // Bytes the reader must have consumed after a success. Refusals return before this is
    // compared, so they carry 0.
    size_t requestLength;
    std::string host;  // expected destination, or
    int32_t port;
    Bytes written;     // expected answer bytes (method choice and refusals)
    // Part of the expected message; empty means that the request must be accepted.
    std::string error;
};

Bytes Socks4UserId(size_t length) {
    Bytes b = {4, 1, 0, 80, 127, 0, 0, 1};
    b.insert(b.end(), length, 'u');
    b.push_back(0);
    return b;
}

const ServerCase kServerCases[] = {
    {"Socks4", Cat(Socks4UserId(3), B("GET")), 12, "127.0.0.1", 80, {}, ""},
    {"Socks4UserId255", Socks4UserId(255), 264, "127.0.0.1", 80, {}, ""},
    {"Socks4UserId300", Socks4UserId(300), 0, "", 0, Bytes{0, 91, 0, 0, 0, 0, 0, 0}, "user id is longer"},
    {"Socks4a", Cat(Bytes{4, 1, 0, 80, 0, 0, 0, 1, 0}, B("host\0")), 0, "", 0, Bytes{0, 91, 0, 0, 0, 0, 0, 0},
     "Socks 4a"},
    {"Socks4Bind", Bytes{4, 2, 0, 80, 1, 2, 3, 4, 0}, 0, "", 0, Bytes{0, 91, 0, 0, 0, 0, 0, 0}, "command type"},
    {"Socks5GreetingAndRequestTogether", Cat(Bytes{5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 9, 0x1F, 0x90}, B("data")), 13,
     "10.0.0.9", 8080, Bytes{5, 0}, ""},
    {"Socks5OnlyPasswordOffered", Bytes{5, 1, 2, 5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}, 14, "host", 80, Bytes{5, 0},
     ""},
    {"Socks5IPv6", Bytes{5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, 25,
     "0000:0000:0000:0000:0000:0000:0000:0001", 80, Bytes{5, 0}, ""},
    {"Socks5NoAcceptableMethod", Bytes{5, 1, 1}, 0, "", 0, Bytes{5, 0xFF}, "auth type"},
    {"Socks5EmptyName", Bytes{5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, 0, "", 0, Bytes{5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
     "host name is empty"},
    {"Socks5AddressType7", Bytes{5, 1, 0, 5, 1, 0, 7}, 0, "", 0, Bytes{5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0},
     "address type"},
    {"Socks5Udp", Bytes{5, 1, 0, 5, 3, 0, 1}, 0, "", 0, Bytes{5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, "command type"},
    {"Version6", Bytes{6, 1}, 0, "", 0, {}, "Unknown Socks version"},
    {"Truncated", Bytes{5, 2, 0}, 0, "", 0, {}, "closed"},
};

class ServerHandshake : public testing::TestWithParam<ServerCase> {};

// Reads one request from memory. The answer bytes are compared before the error is looked at, so a
// refusal must have been written to the client by the time the exception is thrown. A lookup fails
// the test: the destination has to come back as the client sent it, with names left as names.
TEST_P(ServerHandshake, ParsesExactlyAndRefusesWithAReply) {
    const auto& c = GetParam();
    const TNoResolver noResolver;
    TMemoryStream stream(c.request);
    TSocksRequest request;
    const std::string error = ErrorOf([&] { request = ReadSocksRequestFrom(stream); });
    EXPECT_EQ(stream.Output, c.written);
    if (!c.error.empty()) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // After a refusal no request was returned, so there is no host, port or position to
        // compare.
        return;
    }
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(request.Host, c.host);
    EXPECT_EQ(request.Port, c.port);
    EXPECT_EQ(stream.Pos, c.requestLength) << "surplus bytes belong to the forwarded stream";
}

INSTANTIATE_TEST_SUITE_P(Requests, ServerHandshake, testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A SOCKS 4 reply holds zeros for address and port whatever the host is. A SOCKS 5 reply repeats
// the destination in its own form: address type 1 for IPv4, 4 for IPv6 and 3 with a length byte
// for a name, here 14 characters.
TEST(ServerReplyTest, EchoesAddressesAndNamesWithoutResolving) {
    const TNoResolver noResolver;
    EXPECT_EQ(BuildSocksReply(TCRSocksVersion::svSocks4, "1.2.3.4", 80), (Bytes{0, 90, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(BuildSocksReply(TCRSocksVersion::svSocks5, "1.2.3.4", 80), (Bytes{5, 0, 0, 1, 1, 2, 3, 4, 0, 80}));
    EXPECT_EQ(BuildSocksReply(TCRSocksVersion::svSocks5, "only.ssh.knows", 80),
              Cat(Cat(Bytes{5, 0, 0, 3, 14}, B("only.ssh.knows")), Bytes{0, 80}));
    const Bytes v6 = BuildSocksReply(TCRSocksVersion::svSocks5, "0000:0000:0000:0000:0000:0000:0000:0001", 80);
    // Four header bytes, 16 address bytes and 2 port bytes make 22. Index 3 is the address type
    // and index 19 the last byte of the address, the 1 of "::1".
    ASSERT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], 4);
    EXPECT_EQ(v6[19], 1);
    EXPECT_THROW(BuildSocksReply(TCRSocksVersion::svNoSocks, "h", 1), SocketException);
}

// ---------------------------------------------------------------------------------------
// The transport over loopback fixtures

// A SOCKS 5 proxy fixture: reads the greeting and request, then sends the method choice and
// the connect reply `dripMs` apart byte by byte (0: the reply and the banner in one segment).
void Socks5Fixture(int fd, int dripMs, int maxDrips) {
    // Without credentials the greeting is 5, 1, 0, so three bytes are due. The request for an IPv4
    // address takes ten: four header bytes, four for the address and two for the port.
    TLoopbackPeer::ReceiveAll(fd, 3);
    const Bytes method = {5, 0};
    const Bytes reply = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
    if (dripMs == 0) {
        TLoopbackPeer::SendAll(fd, method);
        TLoopbackPeer::ReceiveAll(fd, 10);
        // The banner shares a send with the reply, so a client that reads ahead during the
        // handshake would have to keep the surplus for its caller.
        TLoopbackPeer::SendAll(fd, Cat(reply, kBanner));
        TLoopbackPeer::WaitForClose(fd);
        return;
    }
    const Bytes all = Cat(method, reply);
    for (int i = 0; i < maxDrips; ++i) {
        // The index wraps around after the twelve bytes of method choice and reply, so a larger
        // maxDrips keeps the bytes coming.
        const Bytes one = {all[static_cast<size_t>(i) % all.size()]};
        // The first two bytes are the method choice, and the client sends its request only after
        // both. Waiting for the request any earlier would leave both sides waiting for each other.
        if (i == 2) {
            TLoopbackPeer::ReceiveAll(fd, 10);
        }
        TLoopbackPeer::SendAll(fd, one);
        // Serves as the pause between bytes and as a watch on the client. Before the third byte,
        // readable input is just the request arriving, so it is ignored. From then on the request
        // has been read, and input that becomes readable means that the client has closed.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, dripMs) > 0 && i >= 2) {
            return;  // the client closed
        }
    }
    // Twelve drips deliver exactly the method choice and the reply, so the banner comes right
    // behind them; a shorter run leaves the handshake incomplete and sends no banner.
    if (maxDrips >= static_cast<int>(all.size())) {
        TLoopbackPeer::SendAll(fd, kBanner);
        TLoopbackPeer::WaitForClose(fd);
    }
}

std::unique_ptr<TCRVioTcp> ThroughSocks5(int proxyPort, int connectTimeout) {
    TProxyOptions proxy;
    proxy.Hostname = "127.0.0.1";
    proxy.Port = proxyPort;
    proxy.SocksVersion = TCRSocksVersion::svSocks5;
    auto vio = std::make_unique<TCRVioTcp>(&proxy, "", "127.0.0.1", 80, TIPVersion::ivIPv4);
    vio->SetConnectionTimeout(connectTimeout);
    return vio;
}

TEST(ProxyTransportTest, RepliesInOneByteSegmentsAndBannerIntact) {
    // With 0 the reply and the banner arrive together, with 20 each handshake byte comes alone.
    // The first catches a client that reads too far, the second one that expects a whole reply
    // from a single receive. Twelve drips are the 2 + 10 bytes of the full handshake.
    for (const int dripMs : {0, 20}) {
        TLoopbackPeer proxy([dripMs](int fd) { Socks5Fixture(fd, dripMs, 12); });
        auto vio = ThroughSocks5(proxy.Port(), 10);
        ASSERT_NO_THROW(vio->Connect()) << dripMs;
        Bytes banner(kBanner.size());
        size_t got = 0;
        // A receive may return only part of the banner, so the loop goes on behind what it already
        // has. The assertion also ends the test on 0 or an error, where the loop would otherwise
        // never finish.
        while (got < banner.size()) {
            const int32_t n = vio->ReadNoWait(std::span(banner).subspan(got));
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(banner, kBanner);
        // The fixture's thread waits for this close, and the destructor of the peer joins that
        // thread.
        vio->Close();
    }
}

// Proxies on loopback that answer with a reply of another version: the transport refuses
// each with the proxy's error, as it does a refusal.
TEST(ProxyTransportTest, RepliesOfAnotherVersionAreRefused) {
    struct TCase {
        const char* Name;
        TCRSocksVersion Version;
        const char* User;
        Bytes Reply;
    };
    // Each script holds everything the proxy says up to the reply with the wrong version. The
    // second starts with 5, 2 to choose the password method, the third with 5, 0 to choose no
    // login, so the client gets as far as the byte under test.
    const TCase cases[] = {
        {"SOCKS 4 reply with version 5", TCRSocksVersion::svSocks4, "", Bytes{5, 90, 0, 0, 0, 0, 0, 0}},
        {"user/password reply with version 9", TCRSocksVersion::svSocks5, "u", Bytes{5, 2, 9, 0}},
        {"connect reply with version 1", TCRSocksVersion::svSocks5, "", Bytes{5, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 80}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The script is sent without reading a request first; the bytes wait in the client's
        // socket until the handshake asks for them. Reading on until the close keeps the
        // connection open, so the error must come from the reply and not from a lost connection.
        // Capturing the case by reference is fine, since the peer joins its thread before the
        // iteration ends.
        TLoopbackPeer proxy([&c](int fd) {
            TLoopbackPeer::SendAll(fd, c.Reply);
            TLoopbackPeer::WaitForClose(fd);
        });
        TProxyOptions options;
        options.Hostname = "127.0.0.1";
        options.Port = proxy.Port();
        options.SocksVersion = c.Version;
        options.Username = c.User;
        options.Password = "pw";
        TCRVioTcp vio(&options, "", "127.0.0.1", 80, TIPVersion::ivIPv4);
        vio.SetConnectionTimeout(10);
        const std::string error = ErrorOf([&] { vio.Connect(); });
        EXPECT_NE(error.find("Socks access denided"), std::string::npos) << error;
    }
}

TEST(ProxyTransportTest, DrippingProxyEndsAtTheConnectTimeout) {
    // One byte every 300 ms forever (bounded at 40 bytes): each receive gets a byte in time,
    // so only a deadline over the whole handshake ends it.
    TLoopbackPeer proxy([](int fd) { Socks5Fixture(fd, 300, 40); });
    auto vio = ThroughSocks5(proxy.Port(), 1);
    const auto start = Clock::now();
    const std::string error = ErrorOf([&] { vio->Connect(); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The message must speak of a timeout: a refusal or a closed connection would also be an
    // error, but for another reason.
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // At this pace the twelve handshake bytes take about 3 s, while the deadline is 1 s. A limit
    // of 2.5 s lies between the two, so a timeout that starts anew with each byte cannot pass.
    EXPECT_LT(seconds, 2.5);
    // Holds for a closed connection as well as for an open one with nothing to read. A closed one
    // is not asked for data, because the second call is skipped.
    EXPECT_FALSE(vio->GetConnected() && vio->DataAvailable());
}

// Plays the SOCKS server over real sockets, with one listener for two clients in turn. The first
// sends everything at once and checks the answer, the second stays silent. The clients run on
// threads of their own because each exchange needs both ends at the same time.
TEST(ProxyTransportTest, ServerSideKeepsSurplusAndTimesOutSilentClients) {
    TCRVioTcp listener(nullptr, "", "127.0.0.1", 0, TIPVersion::ivIPv4);
    listener.SetBindAddress("127.0.0.1");
    listener.Bind();
    listener.Listen(4);
    // Binding to port 0 lets the system choose a free port, so the number can only be asked for
    // after Bind.
    const int port = listener.GetLocalPort();
    {
        // Greeting, request and payload in one send.
        TLoopbackPeer::TScript none;
        std::thread client([port] {
            TCRVioTcp c(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4);
            c.Connect();
            // Greeting and request take 3 + 11 bytes, and the 7 bytes of payload follow in the
            // same write. The server must stop after 14 and leave the payload to the later reads.
            const Bytes all = Cat(Bytes{5, 1, 0, 5, 1, 0, 3, 4, 'n', 'a', 'm', 'e', 0, 80}, B("payload"));
            c.Write(all);
            // Two bytes of method choice, then a connect reply of 11: four header bytes, the
            // length byte, the four letters of the name and two for the port.
            uint8_t answer[2 + 11];
            size_t got = 0;
            while (got < sizeof(answer)) {
                const int32_t n = c.ReadNoWait(std::span(answer + got, sizeof(answer) - got));
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
            EXPECT_EQ(got, sizeof(answer));
            // The reply begins at index 2 and its address type is the fourth byte, hence index 5.
            EXPECT_EQ(answer[5], 3);  // the name, echoed as a name
        });
        auto [handle, remote] = listener.Accept();
        auto server = listener.CreateFromAccepted(handle, remote);
        server->SetReceiveTimeout(5);
        std::string host;
        int32_t p = 0;
        {
            // Covers both the reading and the reply: the server has to pass the name on and echo
            // it without looking it up.
            const TNoResolver noResolver;
            server->ReadSocksRequest(host, p);
            server->SendSocksReply(host, p);
        }
        EXPECT_EQ(host, "name");
        EXPECT_EQ(p, 80);
        uint8_t payload[7];
        size_t got = 0;
        // The payload may already have arrived along with the request, so this shows that
        // ReadSocksRequest lost none of it. The loop allows for it coming in parts.
        while (got < sizeof(payload)) {
            const int32_t n = server->ReadNoWait(std::span(payload + got, sizeof(payload) - got));
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(Bytes(payload, payload + 7), B("payload"));
        client.join();
    }
    {
        // A client that connects and says nothing.
        std::thread client([port] {
            TCRVioTcp c(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4);
            c.Connect();
            uint8_t b;
            // Keeps the connection open without sending, so the server sees silence and not a
            // closed peer.
            c.ReadNoWait(std::span(&b, 1));  // until the server gives up
        });
        auto [handle, remote] = listener.Accept();
        auto server = listener.CreateFromAccepted(handle, remote);
        server->SetReceiveTimeout(1);
        std::string host;
        int32_t p = 0;
        const auto start = Clock::now();
        EXPECT_THROW(server->ReadSocksRequest(host, p), SocketException);
        // The receive timeout is 1 s; the wider limit leaves room for a slow machine but still
        // fails if the server waits much longer.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
        // The client is still waiting in its read for the connection to end, so the close goes
        // before the join.
        server->Close();
        client.join();
    }
}

}  // namespace
}  // namespace halvik
