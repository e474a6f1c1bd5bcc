// HTTP messages: the text helpers, and responses read from scripted peers: in memory with the
// bytes split into chosen segments, and over loopback sockets where timing matters.

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioTcp.h"
#include "net/CRWebHandler.h"
#include "net/ScHttp.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::TLoopbackPeer;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Text helpers

TEST(ScVersionTest, ParsesUpToFourNumbers) {
    // Versions have two to four numbers: "1" and "1.2.3.4.5" are refused, and so is an empty item
    // at the start, middle or end. 134217728 is 2^27, so a number can be refused for its size even
    // though it fits an int32_t.
    struct {
        const char* text;
        const char* printed;  // null: refused
    } const cases[] = {
        {"1.1", "1.1"},     {"1.1.7.3", "1.1.7.3"}, {"1.0", "1.0"},      {"2.0.5", "2.0.5"},
        {"1.2.3.4.5", nullptr}, {"1.x", nullptr}, {"134217728.0", nullptr}, {"1", nullptr},
        {"", nullptr},      {"1.", nullptr},        {".1", nullptr},     {"1..2", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh object for each row keeps a refused text from leaving anything behind for the
        // next one.
        TScVersion version;
        if (c.printed == nullptr) {
            EXPECT_THROW(version.Parse(c.text), EConvertError) << c.text;
        } else {
            version.Parse(c.text);
            EXPECT_EQ(version.AsString(), c.printed);
        }
    }
}

TEST(HttpStatusCodeTest, FirstNameInDeclarationOrder) {
    // Numbers without a name, such as 299 and 0, give scUnknown instead of throwing.
    const std::pair<int32_t, TScHttpStatusCode> cases[] = {
        {302, TScHttpStatusCode::scFound},          {303, TScHttpStatusCode::scRedirectMethod},
        {307, TScHttpStatusCode::scRedirectKeepVerb}, {407, TScHttpStatusCode::scProxyAuthenticationRequired},
        {202, TScHttpStatusCode::scAccepted},        {506, TScHttpStatusCode::scVariantAlsoNegotiates},
        {299, TScHttpStatusCode::scUnknown},         {0, TScHttpStatusCode::scUnknown},
    };
    for (const auto& [number, name] : cases) {
        EXPECT_EQ(IntToHttpStatusCode(number), name) << number;
    }
    // scSeeOther and scRedirectMethod share 303. Name to number works for both, but number to name
    // gives scRedirectMethod, so a round trip can change the name. Reordering the enum would
    // change what the table above expects.
    EXPECT_EQ(HttpStatusCodeValue(TScHttpStatusCode::scSeeOther), 303);
    EXPECT_EQ(HttpException(407, "Proxy Authentication Required").HttpStatusCode(),
              TScHttpStatusCode::scProxyAuthenticationRequired);
}

TEST(ScHttpParserTest, ParseUrl) {
    // The parts keep their delimiters: "http:", ":8080", ";a=1", "?x=2", "#frag". User and
    // password come without theirs. A last segment like page.php goes to Document, while "/a" and
    // "/x" stay whole in Path. A URL with no path gets "/". In "host:8080/a" the text before the
    // colon is the host, not a protocol, and the colons inside an IPv6 address in brackets do not
    // start a port.
    struct {
        const char* url;
        TScUrlParts parts;
    } const cases[] = {
        {"http://u:p@db.example:8080/dir/page.php;a=1?x=2#frag",
         {"http:", "u", "p", "db.example", ":8080", "/dir/", "page.php", ";a=1", "?x=2", "#frag"}},
        {"host:8080/a", {"", "", "", "host", ":8080", "/a", "", "", "", ""}},
        {"http://host", {"http:", "", "", "host", "", "/", "", "", "", ""}},
        {"https://[::1]:8080/x", {"https:", "", "", "[::1]", ":8080", "/x", "", "", "", ""}},
        {"http://[2001:db8::7]/", {"http:", "", "", "[2001:db8::7]", "", "/", "", "", "", ""}},
        {"http://u@[::1]:81", {"http:", "u", "", "[::1]", ":81", "/", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        const TScUrlParts p = TScHttpParser::ParseURL(c.url);
        const auto& e = c.parts;
        // Both sides list the ten parts in the same order, so a single failure prints the whole
        // split and shows which part took the wrong text.
        EXPECT_EQ(std::vector<std::string>({p.Protocol, p.User, p.Password, p.Host, p.Port, p.Path, p.Document,
                                            p.Params, p.Query, p.Bookmark}),
                  std::vector<std::string>({e.Protocol, e.User, e.Password, e.Host, e.Port, e.Path, e.Document,
                                            e.Params, e.Query, e.Bookmark}))
            << c.url;
    }
}

TEST(ScHttpParserTest, ParseParamsReadsQuotedStringsWithEscapes) {
    // The comma inside "a,b" must not end the item. The scheme word is not split off, so the first
    // key is "Digest realm". The raw literal holds the text as sent: x\"y\\z is unescaped to
    // x"y\z.
    const TNameValueList digest =
        TScHttpParser::ParseParams(R"(Digest realm="a,b", qop="auth", nonce="x\"y\\z", opaque=abc)");
    // ASSERT stops the test here, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(digest.size(), 4u);
    EXPECT_EQ(digest[0], (std::pair<std::string, std::string>("Digest realm", "a,b")));
    EXPECT_EQ(digest[1].second, "auth");
    EXPECT_EQ(digest[2], (std::pair<std::string, std::string>("nonce", R"(x"y\z)")));
    EXPECT_EQ(digest[3].second, "abc");
    EXPECT_TRUE(TScHttpParser::ParseParams("").empty());
    // The outer braces are dropped. The blank before the comma stays in the unquoted value "1 ",
    // while the keys come out trimmed. An item without "=" gets an empty value.
    const TNameValueList braces = TScHttpParser::ParseParams(" { a=1 , flag } ");
    ASSERT_EQ(braces.size(), 2u);
    EXPECT_EQ(braces[0], (std::pair<std::string, std::string>("a", "1 ")));
    EXPECT_EQ(braces[1], (std::pair<std::string, std::string>("flag", "")));
}

TEST(ScHttpParserTest, Lists) {
    // An empty replacement removes the item together with its separator, so "a, close, b" becomes
    // "a, b" with no doubled comma. An item that is not found is added at the end. "Close" matches
    // "close", so case is ignored.
    EXPECT_EQ(TScHttpParser::ReplaceListItem("Close", "close", ""), "");
    EXPECT_EQ(TScHttpParser::ReplaceListItem("upgrade", "keep-alive", "keep-alive"), "upgrade, keep-alive");
    EXPECT_EQ(TScHttpParser::ReplaceListItem("a, close, b", "close", ""), "a, b");
    EXPECT_EQ(TScHttpParser::ReplaceListItem("a, close", "close", "x"), "a, x");
    EXPECT_EQ(TScHttpParser::ReplaceListItem("close, b", "close", "x"), "x, b");
    // The match is on whole items, ignoring case: "Chunked" counts, "chunkedx" does not.
    EXPECT_TRUE(TScHttpParser::IsInList("chunked", "gzip, Chunked"));
    EXPECT_FALSE(TScHttpParser::IsInList("chunked", "gzip, chunkedx"));
    // Items are trimmed. The empty one between ";;" is kept, but the one after the final ";" is
    // dropped, so the text gives four items and not five.
    EXPECT_EQ(TScHttpParser::SplitToArray("a; b;;c;", ';'), (std::vector<std::string>{"a", "b", "", "c"}));
}

// ---------------------------------------------------------------------------------------
// Responses from scripted peers in memory

// A connection that hands out its script segment by segment ('|' in the script splits
// segments), then reports the peer closed. Counts what the response asked of it.
class TScriptedConnection : public TCRWebHandler {
public:
    explicit TScriptedConnection(const std::string& script) {
        size_t start = 0;
        for (;;) {
            const size_t bar = script.find('|', start);
            // With no further bar the count is npos, which takes the rest of the script. The last
            // piece is stored even when empty, so a bar can never be part of the scripted data.
            FSegments.push_back(script.substr(start, bar == std::string::npos ? bar : bar - start));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
    }
    int32_t WriteData(std::span<const uint8_t> buffer) override { return static_cast<int32_t>(buffer.size()); }
    // Running out of script does not clear this. It turns false through CloseConnection alone; the
    // end of the script shows as WaitForData giving false and ReadNoWait giving 0.
    bool GetConnected() override { return !Closed; }
    void RaiseReadError() override { throw Exception("connection closed"); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override {
        // Counted before the early return, so a receive that yields nothing shows up too.
        // FreeingReadsNothingMore depends on that.
        ++Receives;
        if (Closed || FSegments.empty()) {
            return 0;
        }
        std::string& segment = FSegments.front();
        // One call never crosses a segment border, so a bar in the script always forces a separate
        // receive. If the buffer is smaller than the segment, the remainder waits for the next
        // call.
        const size_t n = std::min(buffer.size(), segment.size());
        std::memcpy(buffer.data(), segment.data(), n);
        segment.erase(0, n);
        // A used-up segment has to go at once. Left at the front, it would make the next receive
        // return 0 while more script is waiting.
        if (segment.empty()) {
            FSegments.pop_front();
        }
        return static_cast<int32_t>(n);
    }
    // Answers at once whatever the timeout. Bytes already taken from the script into the base
    // class buffer count as available too.
    bool WaitForData(int32_t) override { return BufferedCount() > 0 || !FSegments.empty(); }
    void ReturnToPool() override { Returned = true; }
    void CloseConnection() override { Closed = true; }

    // Public because the tests read these after the response has been destroyed, through their own
    // pointer to the connection.
    bool Closed = false;
    bool Returned = false;
    int Receives = 0;

private:
    std::deque<std::string> FSegments;
};

// The whole body in reads of at most `step` bytes, appended to `body` as they come.
void ReadBodyInto(TScHttpWebResponse& response, std::string& body, int32_t step = 7) {
    // The default step of 7 is smaller than the ten-byte chunk in the table, so that chunk takes
    // at least two reads and the reader must remember its place inside it.
    std::vector<uint8_t> buffer(static_cast<size_t>(step));
    // The bound turns a reader that never reports the end into a failed comparison instead of an
    // endless test. At 7 bytes a read it leaves room for 700,000 bytes.
    for (int guard = 0; guard < 100000; ++guard) {
        const int32_t n = response.Read(buffer.data(), step);
        if (n <= 0) {
            break;
        }
        body.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
}

// If a read throws, the bytes collected so far are lost with the local string. Use ReadBodyInto
// where the part before the failure matters.
std::string ReadBody(TScHttpWebResponse& response, int32_t step = 7) {
    std::string body;
    ReadBodyInto(response, body, step);
    return body;
}

// When the head itself fails, RetrieveHeaders throws before status and description are compared,
// so such rows hold 0 and "". When the body fails, both are checked, and `body` holds what arrived
// before the failure.
struct ResponseCase {
    const char* name;
    std::string script;
    int32_t status;
    std::string description;
    std::string body;
    std::string error;  // substring of the failure (head or body), empty: none
    bool reusable;
};

// Longer than the 8192 bytes the HeaderLine8KiB row is about. It must stay above kResponseCases:
// these objects are initialized in order of definition, and the table builds a script from this
// string.
const std::string kLongLine(9000, 'v');

// ManyHeaders(2) gives "X-0: v" and "X-1: v", each with its CRLF. The blank line that ends the
// head is left to the caller.
std::string ManyHeaders(int count) {
    std::string head;
    for (int i = 0; i < count; ++i) {
        head += "X-" + std::to_string(i) + ": v\r\n";
    }
    return head;
}

// A row is reusable only if the body's end is known and nothing follows it. "okEXTRA" with length
// 2 reads well but leaves five bytes, and a body that runs until the close leaves no connection to
// reuse. Chunk size 80000000 is hex for 2^31, one more than an int32_t holds.
// HeadPlusTrailers256Lines sends 200 header lines and 100 trailers: neither passes 256 alone, so
// it fails only if both share one count.
const ResponseCase kResponseCases[] = {
    // Status lines
    {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Not Found", "", "", true},
    {"TrailingBlankNoReason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", 200, "", "ok", "", true},
    {"StatusWithoutReason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", 500, "", "", "", true},
    {"Http10ClosesWithoutKeepAlive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok", "", false},
    {"Http10KeepAlive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok",
     "", true},
    {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok", "",
     false},
    {"Http2", "HTTP/2 200 OK\r\n\r\n", 0, "", "", "Invalid version format", false},
    {"Icy", "ICY 200 OK\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"TwoDigits", "HTTP/1.1 20 OK\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"FourDigits", "HTTP/1.1 2000 OK\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"Status600", "HTTP/1.1 600 X\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"Status099", "HTTP/1.1 099 X\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"Letters", "HTTP/1.1 abc X\r\n\r\n", 0, "", "", "Unknown protocol", false},
    {"InterimSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\n"
                       "Content-Length: 1\r\n\r\nx",
     200, "OK", "x", "", true},
    {"SwitchingProtocolsKept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, "Switching Protocols",
     "", "", false},
    // Framing
    {"ChunkedFinalCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
     "OK", "hello", "", true},
    {"ChunkedNotFinal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw", 200, "OK", "raw", "",
     false},
    {"ChunkedWinsOverLength", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nab\r\n0\r\n\r\n",
     200, "OK", "ab", "", false},
    {"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", 0, "", "", "message length is invalid",
     false},
    {"LengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "", "", "message length is invalid",
     false},
    {"LengthsDiffer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", 0, "", "",
     "message length is invalid", false},
    {"LengthRepeated", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok", "",
     true},
    {"BlankBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", 0, "", "", "invalid header", false},
    {"ShortBodyAtClose", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, "OK", "short",
     "message length is invalid", false},
    {"BodyUntilClose", "HTTP/1.1 200 OK\r\n\r\nall of it|, in parts", 200, "OK", "all of it, in parts", "", false},
    {"BytesLeftOver", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "OK", "ok", "", false},
    {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", "", "", true},
    // Chunks
    {"ChunkExtensionAndTrailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na;ext=1\r\n0123456789\r\n"
                                 "0\r\nX-Trailer: t\r\n\r\n",
     200, "OK", "0123456789", "", true},
    {"ChunkCrLfSplit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r|\n0\r\n\r\n", 200, "OK", "abc",
     "", true},
    {"ChunkLfOnly", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", 200, "OK", "abc",
     "message is invalid", false},
    {"EmptyChunkSizeLine", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n\r\n", 200, "OK", "abc",
     "message length is invalid", false},
    {"ShortChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 200, "OK", "abc",
     "message length is invalid", false},
    {"ChunkSize2Pow31", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", 200, "OK", "",
     "Protocol error: message length is invalid", false},
    {"ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "OK", "",
     "Protocol error: message length is invalid", false},
    {"ChunkSizeLine1KiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1100, 'e') + "\r\n",
     200, "OK", "", "too large", false},
    // Limits
    {"HeaderLine8KiB", "HTTP/1.1 200 OK\r\nX: " + kLongLine + "\r\n\r\n", 0, "", "", "too large", false},
    {"Head256Lines", "HTTP/1.1 200 OK\r\n" + ManyHeaders(300) + "\r\n", 0, "", "", "too large", false},
    {"HeadPlusTrailers256Lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + ManyHeaders(200) +
                                     "\r\n1\r\nx\r\n0\r\n" + ManyHeaders(100) + "\r\n",
     200, "OK", "x", "too large", false},
};

class Response : public testing::TestWithParam<ResponseCase> {};

TEST_P(Response, ReadsHeadAndBodyAsFramed) {
    const auto& c = GetParam();
    // The test keeps its own pointer, since the flags are read after the response is gone. Release
    // therefore has to come after the last check.
    auto* connection = new TScriptedConnection(c.script);
    std::string error;
    bool httpError = false;
    std::string body;
    bool reusable = false;
    {
        // The inner scope ends the response before the checks below. By then the connection must
        // have been either returned or closed, and the test compares which of the two happened.
        TScHttpWebResponse response(connection);
        try {
            response.RetrieveHeaders();
            EXPECT_EQ(response.StatusCode(), c.status);
            EXPECT_EQ(response.StatusDescription(), c.description);
            ReadBodyInto(response, body);
        } catch (const HttpException& e) {
            error = e.what();
            httpError = true;
        } catch (const Exception& e) {
            error = e.what();
        }
        // Asked after success and failure alike, while the response still exists, so its answer
        // can be compared with what then happens to the connection.
        reusable = response.CanReuseConnection();
    }
    // Compared for failing rows too: data that arrived before a fault must still reach the caller,
    // as with "short" out of ten promised bytes.
    EXPECT_EQ(body, c.body);
    if (c.error.empty()) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error;
        // A caller catching HttpException sees every framing fault.
        if (c.error.starts_with("Protocol error")) {
            EXPECT_TRUE(httpError) << error;
        }
    }
    EXPECT_EQ(reusable, c.reusable);
    EXPECT_EQ(connection->Returned, c.reusable) << "a reusable connection goes back, any other is closed";
    EXPECT_EQ(connection->Closed, !c.reusable);
    TCRWebHandler::Release(connection);
}

// The row's name becomes part of the test name, so it must be unique in the table and use just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, Response, testing::ValuesIn(kResponseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseTest, HeadersCookiesAndFolding) {
    // A line that starts with a blank or tab continues the header before it. " Location: evil"
    // therefore belongs to X and must not show up as a Location; the real one comes later as
    // "/next".
    auto* connection = new TScriptedConnection(
        "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nX: a\r\n Location: evil\r\n"
        "\tmore\r\nLocation: /next\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n");
    {
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
        // Cookies gives the pieces of the first Set-Cookie line, attributes included. The second
        // line, b=2, is still found through Headers, whose lookup ignores case.
        EXPECT_EQ(response.Cookies(), (std::vector<std::string>{"a=1", "Path=/"}));
        EXPECT_EQ(response.Headers().Values("set-cookie").size(), 2u);
        EXPECT_EQ(response.Headers().Value("X"), "a Location: evil more");
        EXPECT_EQ(response.Location(), "/next");
        EXPECT_EQ(response.RetryAfter(), 120);
        EXPECT_EQ(response.ProtocolVersion().AsString(), "1.1");
    }
    TCRWebHandler::Release(connection);
}

TEST(ResponseTest, LargeBodyAndStringLimit) {
    const std::string body(70000, 'b');
    // The first limit exceeds the 70000 bytes, so the body is read to its end. The second stops at
    // 65536 with 4464 bytes unread, and the connection must then be closed. The body also spans
    // two segments, the first carrying the head and 30000 bytes.
    for (const size_t limit : {size_t{100000}, size_t{65536}}) {
        auto* connection =
            new TScriptedConnection("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body.substr(0, 30000) + "|" +
                                    body.substr(30000));
        {
            TScHttpWebResponse response(connection);
            response.RetrieveHeaders();
            EXPECT_EQ(response.ReadAsString(limit).size(), std::min<size_t>(limit, 70000));
        }
        EXPECT_EQ(connection->Closed, limit < 70000) << "a body cut by the limit is not at its end";
        TCRWebHandler::Release(connection);
    }
}

TEST(ResponseTest, FreeingReadsNothingMore) {
    // An endless chunked body (here: more chunks than the test would ever read).
    std::string script = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first segment holds just the head, and every chunk has a segment of its own. There is no
    // zero-size chunk, so anything that tried to read the body to its end would go through all of
    // them.
    for (int i = 0; i < 1000; ++i) {
        script += "|4\r\nmore\r\n";
    }
    auto* connection = new TScriptedConnection(script);
    int receivesAfterHead = 0;
    {
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
        // Taken right before the response is destroyed. A destructor that drained the body would
        // raise the count, and the comparison below would show it.
        receivesAfterHead = connection->Receives;
    }
    EXPECT_EQ(connection->Receives, receivesAfterHead);
    EXPECT_TRUE(connection->Closed);
    EXPECT_FALSE(connection->Returned);
    TCRWebHandler::Release(connection);
}

// ---------------------------------------------------------------------------------------
// Over loopback, where the network's timing matters

// A web handler straight over a TCP transport.
class TTcpConnection : public TCRWebHandler {
public:
    // Connects while being constructed, so the peer must exist and its port be known before this
    // object is made.
    explicit TTcpConnection(int port) : FVio(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4) {
        FVio.SetReceiveTimeout(5);
        FVio.Connect();
    }
    int32_t WriteData(std::span<const uint8_t> buffer) override { return FVio.Write(buffer); }
    bool GetConnected() override { return FVio.GetConnected(); }
    void RaiseReadError() override { throw SocketException("closed: " + FVio.LastError()); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override { return FVio.ReadNoWait(buffer); }
    // The base class is asked first, and the transport only if it says no. A socket cannot report
    // bytes already read from it, so asking it alone could wait out the timeout with data at hand.
    bool WaitForData(int32_t timeoutMs) override {
        return TCRWebHandler::WaitForData(timeoutMs) || FVio.WaitForData(timeoutMs);
    }
    void CloseConnection() override { FVio.Close(); }

private:
    TCRVioTcp FVio;
};

void SendText(int fd, const std::string& text) {
    TLoopbackPeer::SendAll(fd, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(ResponseOverTcp, ChunkCrAndLf100MsApart) {
    TLoopbackPeer peer([](int fd) {
        const int on = 1;
        // Turns off Nagle's algorithm so that small sends leave at once and the gap between the
        // two parts comes from the sleep.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Stops between the CR and the LF that end the chunk. The reader has all of "abc" but half
        // of the line end, and must wait for the rest instead of taking the gap for a bad chunk.
        SendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendText(fd, "\n0\r\n\r\n");
        // Keeps the peer's side open until the client closes, so the end of the body is known from
        // the zero-size chunk and not from a close.
        TLoopbackPeer::WaitForClose(fd);
    });
    auto* connection = new TTcpConnection(peer.Port());
    {
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
        EXPECT_EQ(ReadBody(response, 100), "abc");
        // Asked before the close below, while the connection is still open.
        EXPECT_TRUE(response.CanReuseConnection());
        connection->CloseConnection();  // lets the peer end
    }
    TCRWebHandler::Release(connection);
}

TEST(ResponseOverTcp, BodyCutShortByClose) {
    // Nine of the promised 100 bytes are sent, and then the peer's script is over.
    TLoopbackPeer peer([](int fd) { SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"); });
    auto* connection = new TTcpConnection(peer.Port());
    {
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
        std::string error;
        try {
            // Only HttpException is caught and its text must match exactly, so the "closed: ..."
            // text from RaiseReadError would not pass. If nothing is thrown, error stays empty and
            // the check fails as well.
            ReadBody(response, 1000);
        } catch (const HttpException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, SInvalidMessageLength);
    }
    TCRWebHandler::Release(connection);
}

TEST(ResponseOverTcp, EndlessChunkedBodyFreedAtOnce) {
    // Declared before the peer, whose script holds a reference to it. Locals are destroyed in
    // reverse order, so the flag outlives the peer object.
    std::atomic<bool> stop{false};
    TLoopbackPeer peer([&stop](int fd) {
        SendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // A limit for the peer itself, so its loop ends even if the client never closes and the
        // flag is never set.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!stop.load() && Clock::now() < end) {
            SendText(fd, "4\r\nmore\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pollfd p{fd, POLLIN, 0};
            // The timeout of 0 makes this a quick look, not a wait. The client sends nothing in
            // this test, so any event here means its side has closed.
            if (::poll(&p, 1, 0) > 0) {
                break;  // the client closed
            }
        }
    });
    auto* connection = new TTcpConnection(peer.Port());
    // Started after connecting, so the time covers reading the head and destroying the response.
    // Draining the body would take as long as the peer keeps sending, up to ten seconds, far over
    // the one second allowed.
    const auto start = Clock::now();
    {
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    EXPECT_FALSE(connection->GetConnected());
    // Ends the peer's loop at its next round even if it has not noticed the client's close.
    stop.store(true);
    TCRWebHandler::Release(connection);
}

}  // namespace
}  // namespace halvik
