// The HTTP client's request: heads built offline, the RFC 7616 Digest examples, and the
// attempt loop against tests/net/http_origin.py (a standard-library origin and CONNECT proxy
// that logs every request it receives and checks Digest answers with hashlib).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/CancellationToken.h"
#include "base/RunTimeValues.h"
#include "net/ScHttpRequest.h"
#include "net/ScSecureConnection.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- heads, offline ----

TEST(HttpRequestHead, LinesFollowTheProperties) {
    // Each row gets a fresh request, so settings never leak between rows. Setup changes it,
    // BuildHead turns it into text, and Present and Absent are plain substrings looked up in that
    // text; nothing is sent.
    struct TCase {
        const char* Name;
        std::function<void(TScHttpWebRequest&)> Setup;
        std::vector<std::string> Present;
        std::vector<std::string> Absent;
    };
    const TCase cases[] = {
        {"post with length 0",
         [](TScHttpWebRequest& r) {
             // An explicit length of 0 must still write a Content-Length line, which tells the
             // server that the POST has an empty body. The Host line carries ":81" because the URL
             // names that port.
             r.SetMethod(TScRequestMethod::rmPOST);
             r.SetContentLength(0);
         },
         {"POST /a HTTP/1.1\r\n", "Content-Length: 0\r\n", "Host: h:81\r\n"},
         {}},
        {"keep-alive off keeps other items",
         [](TScHttpWebRequest& r) {
             // The order matters: SetKeepAlive edits the Connection list that is already there.
             // "upgrade, keep-alive" becomes "upgrade, close", so the other item survives, and the
             // Absent entry proves that the old item was replaced and not merely joined by
             // "close".
             r.SetConnection("upgrade, keep-alive");
             r.SetKeepAlive(false);
         },
         {"Connection: upgrade, close\r\n"},
         {"keep-alive"}},
        {"space in the path is %20, the fragment stays home",
         [](TScHttpWebRequest& r) { r.SetRequestUri("http://h:81/a b/c d.txt?q=1+2#frag"); },
         {"GET /a%20b/c%20d.txt?q=1+2 HTTP/1.1\r\n"},
         {"#frag", "+b"}},
        {"basic credentials with an empty password",
         [](TScHttpWebRequest& r) { r.SetCredentials({"u", "", TScWebAuthenticationType::watBasic}); },
         {"Authorization: Basic dTo=\r\n"},
         {}},
        {"cookies quoted when they need it",
         [](TScHttpWebRequest& r) { r.SetCookies({"a=1", "b=x y", "c=\"q\""}); },
         {"Cookie: a=1;\"b=x y\";\"c=\"\"q\"\"\"\r\n"},
         {}},
        {"protocol version on the request line",
         [](TScHttpWebRequest& r) {
             // The version is parsed from text and handed over as a value. The Absent entry makes
             // sure the default version is not left anywhere in the head.
             TScVersion version;
             version.Parse("1.0");
             r.SetProtocolVersion(version);
         },
         {"GET /a HTTP/1.0\r\n"},
         {"HTTP/1.1"}},
        {"no proxy lines on a request inside the tunnel",
         [](TScHttpWebRequest& r) {
             // The method stays GET, so BuildHead makes the head for the target server and not the
             // CONNECT for the proxy. Proxy credentials written here would travel through the
             // tunnel to the target.
             TScWebProxy proxy;
             proxy.Address = "127.0.0.1";
             proxy.Credentials = {"pu", "pp", TScWebAuthenticationType::watBasic};
             r.SetProxy(proxy);
         },
         {"GET /a HTTP/1.1\r\n"},
         {"Proxy-Authorization", "Proxy-Connection", "Port:"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The spaces before the URL and the space and tab after it are part of the test: rows that
        // keep this URL expect exactly "/a" as the target, so the constructor has to trim both
        // ends.
        TScHttpWebRequest request("  http://h:81/a \t");
        c.Setup(request);
        const std::string head = request.BuildHead();
        for (const std::string& text : c.Present) {
            EXPECT_NE(head.find(text), std::string::npos) << text << " in\n" << head;
        }
        for (const std::string& text : c.Absent) {
            EXPECT_EQ(head.find(text), std::string::npos) << text << " in\n" << head;
        }
        // A head ends with the CRLF of its last line followed by an empty line. Without that empty
        // line a server would go on waiting for more headers.
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    }
}

// The request's own CONNECT to an HTTP proxy: a line break in what the caller gave (host,
// proxy user name, agent) is refused before a head is made.
TEST(HttpRequestHead, ConnectRefusesLineBreaksInTheCallersText) {
    // Each row puts the bad character into one field and leaves the others harmless, so the exact
    // Message shows which check refused the text.
    struct TCase {
        const char* Name;
        std::string Url;
        std::string ProxyUser;
        std::string Agent;
        std::string Message;
    };
    const TCase cases[] = {
        {"host", "http://db\r\nX-Injected/a", "pu", "", "Invalid character in the request target"},
        {"proxy user name", "http://h:81/a", "pu\r\nX-Injected: 1", "", "Invalid character in the request user name"},
        {"proxy user name with NUL", "http://h:81/a", std::string("pu\0", 3), "",
         "Invalid character in the request user name"},
        {"agent", "http://h:81/a", "", "ua\nX-Injected: 1", "Invalid character in the request header User-Agent"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScHttpWebRequest request(c.Url);
        TScWebProxy proxy;
        proxy.Address = "127.0.0.1";
        proxy.Credentials = {c.ProxyUser, "pp", TScWebAuthenticationType::watBasic};
        request.SetProxy(proxy);
        // With rmCONNECT, BuildHead writes the head meant for the proxy: the URL's host becomes
        // the request target and the proxy user name goes into the credentials. That is why a bad
        // host is reported as a bad request target.
        request.SetMethod(TScRequestMethod::rmCONNECT);
        request.SetUserAgent(c.Agent);
        try {
            // The setters above stand outside the try block and must accept the text; the refusal
            // is expected from BuildHead, the last point before the text could reach a connection.
            request.BuildHead();
            ADD_FAILURE() << "not refused";
        } catch (const HttpException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
}

// The positions of the two date lines are compared with their neighbours, so a date written
// correctly but in the wrong place in the head fails as well.
TEST(HttpRequestHead, DatesAreWrittenAsHttpDatesInTheirPlace) {
    TScHttpWebRequest request("http://h/a");
    request.SetConnection("keep-alive");
    request.SetAccept("text/plain");
    request.SetFrom("me@h");
    request.SetRange("bytes=0-9");
    request.SetDate(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
    // The 999 milliseconds are there to show that fractions are cut and not rounded: 23:05:00.999
    // is written as 23:05:00, not 23:05:01.
    request.SetIfModifiedSince(EncodeDateTime(2026, 12, 13, 23, 5, 0, 999));
    const std::string head = request.BuildHead();
    // Both search strings begin with the CRLF of the line before, so they match only complete
    // header lines. The positions found are reused for the order checks below.
    const size_t date = head.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    const size_t since = head.find("\r\nIf-Modified-Since: Sun, 13 Dec 2026 23:05:00 GMT\r\n");
    ASSERT_NE(date, std::string::npos) << head;
    ASSERT_NE(since, std::string::npos) << head;
    EXPECT_LT(head.find("Connection:"), date);
    EXPECT_LT(date, head.find("Accept:"));
    EXPECT_LT(head.find("From:"), since);
    EXPECT_LT(since, head.find("Range:"));

    // 0 writes no line; a value the date writer cannot spell is refused when it is set.
    request.SetDate(0);
    // Zero is the number for midnight of 1899-12-30 in this date format, but here it means "not
    // set", so that one moment cannot be sent as a date.
    EXPECT_EQ(request.BuildHead().find("Date:"), std::string::npos);
    // NaN and infinity have no calendar date, and the last two values lie one day outside either
    // end of the allowed range. The ends themselves are accepted further down.
    const double bad[] = {std::nan(""), HUGE_VAL, MaxDateTime + 1, MinDateTime - 1};
    for (const double value : bad) {
        EXPECT_THROW(request.SetDate(value), ArgumentException) << value;
        EXPECT_THROW(request.SetIfModifiedSince(value), ArgumentException) << value;
    }
    // A refused value must not disturb the one set before: If-Modified-Since still holds the
    // December date after four failed attempts to change it.
    EXPECT_NE(request.BuildHead().find("If-Modified-Since: Sun, 13 Dec 2026"), std::string::npos);
    // The ends of the range and a date before 1899-12-30 (negative form) are written.
    const std::pair<double, const char*> edges[] = {{MinDateTime, "Date: Mon, 01 Jan 1 00:00:00 GMT\r\n"},
                                                    {MaxDateTime, "Date: Fri, 31 Dec 9999 23:59:59 GMT\r\n"},
                                                    {-1.25, "Date: Fri, 29 Dec 1899 06:00:00 GMT\r\n"}};
    // In the negative form the whole part counts days back and the fraction still counts forward
    // within the day. So -1.25 is one day before 1899-12-30 plus a quarter of a day, 29 December
    // 06:00, and not 28 December 18:00. The first row also shows that the year 1 is written
    // without leading zeros.
    for (const auto& [value, line] : edges) {
        request.SetDate(value);
        EXPECT_NE(request.BuildHead().find(line), std::string::npos) << request.BuildHead();
    }
}

// A chunked body needs a request stream, which the request does not have: every way of
// asking for one is refused before anything is sent (the origin on port 1 is never reached).
TEST(HttpRequestChecks, SendChunkedIsRefusedBeforeSending) {
    struct TCase {
        const char* Name;
        std::function<void(TScHttpWebRequest&)> Setup;
        const char* Message;
    };
    const TCase cases[] = {
        {"get",
         [](TScHttpWebRequest& r) { r.SetSendChunked(true); },
         "Cannot send a content-body with the GET verb-type"},
        {"post",
         [](TScHttpWebRequest& r) {
             // POST may carry a body, so this row gets past the check on the method that stops the
             // GET row and reaches the next one, which asks for a stream.
             r.SetMethod(TScRequestMethod::rmPOST);
             r.SetSendChunked(true);
         },
         "RequestStream must be assigned when SendChunked is set"},
        {"chunked encoding without SendChunked",
         [](TScHttpWebRequest& r) {
             // The length is set so that the POST is otherwise complete; the only thing left to
             // refuse is the chunked encoding that was named without SendChunked being switched
             // on.
             r.SetMethod(TScRequestMethod::rmPOST);
             r.SetContentLength(0);
             r.SetTransferEncoding("chunked");
         },
         "SendChunked must be set when TransferEncoding is set"},
        {"head with a length",
         [](TScHttpWebRequest& r) {
             // Setting a length at all counts as announcing a body, even when the length is 0, so
             // HEAD is refused in the same way as GET.
             r.SetMethod(TScRequestMethod::rmHEAD);
             r.SetContentLength(0);
         },
         "Cannot send a content-body with the HEAD verb-type"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScHttpWebRequest request("http://127.0.0.1:1/a");
        c.Setup(request);
        try {
            request.GetResponse();
            ADD_FAILURE() << "not refused";
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), c.Message);
            // Status 0 marks a failure raised by the client itself; a failure that comes from a
            // server's answer carries that answer's HTTP status.
            EXPECT_EQ(e.StatusCode(), 0);
        }
        // Setters throw while a request holds a connection, as the POST test below shows. A setter
        // that works here therefore proves that the refused call left nothing open.
        EXPECT_NO_THROW(request.SetAccept("x")) << "a refused request holds no connection";
    }

    // These steps depend on each other. Switching SendChunked on replaces the encoding "Binary"
    // with "chunked", and from then on another encoding and buffered body data are both refused.
    // Switching it off again makes both calls legal.
    TScHttpWebRequest request("http://127.0.0.1:1/a");
    request.SetTransferEncoding("Binary");
    request.SetSendChunked(true);
    EXPECT_EQ(request.TransferEncoding(), "chunked");
    EXPECT_THROW(request.SetTransferEncoding("binary"), ArgumentException);
    const uint8_t byte = 1;
    EXPECT_THROW(request.WriteBuffer(&byte, 1), HttpException);
    request.SetSendChunked(false);
    EXPECT_NO_THROW(request.WriteBuffer(&byte, 1));
    EXPECT_NO_THROW(request.SetTransferEncoding("binary"));
}

TEST(HttpRequestHeaders, ProtectedNamesAndTheirTextForm) {
    // The names are spelled in mixed case on purpose: the comparison must ignore case, or "host"
    // would slip past a check written for "Host" and the head could carry two such lines.
    const char* const protectedNames[] = {"Accept",   "cache-control",     "CONNECTION", "Content-Length",
                                          "Content-Type", "Cookie",        "Date",       "Expect",
                                          "From",     "host",              "If-Modified-Since", "Port",
                                          "Pragma",   "Proxy-Connection",  "Range",      "Referer",
                                          "Transfer-Encoding", "Upgrade",  "User-Agent"};
    for (const char* name : protectedNames) {
        TScHttpWebRequest request("http://h/a");
        try {
            request.AddHeader(name, "v");
            ADD_FAILURE() << name;
        } catch (const Exception& e) {
            // The message repeats the name as the caller spelled it, for example 'cache-control',
            // and not in a normalised form.
            EXPECT_EQ(std::string(e.what()),
                      std::string("The '") + name + "' header must be modified using the appropriate property or method");
        }
        EXPECT_THROW(request.SetHeader(name, "v"), Exception) << name;
        // Neither the refused AddHeader nor the refused SetHeader may leave a half-added entry
        // behind.
        EXPECT_EQ(request.Headers().Count(), 0u);
    }

    // The name=value text keeps every line's own value, duplicates and "=" in values included.
    TScHttpWebRequest request("http://h/a");
    // Each line is split at its first "=", so "X-B=two=2" is the name X-B with the value "two=2".
    // The empty line is skipped, and "X-Empty", which has no "=", becomes a header with an empty
    // value and is written back as "X-Empty=".
    request.SetHeadersText("X-A=1\r\nX-B=two=2\nX-A=3\r\n\r\nX-Empty\r\n");
    EXPECT_EQ(request.HeadersText(), "X-A=1\r\nX-B=two=2\r\nX-A=3\r\nX-Empty=\r\n");
    // SetHeader finds a name without regard to case and replaces the value where it stands,
    // keeping the stored spelling X-B. A name that is not found, such as X-New, is appended at the
    // end.
    request.SetHeader("x-b", "changed");
    request.SetHeader("X-New", "n");
    const std::string head = request.BuildHead();
    EXPECT_NE(head.find("X-A: 1\r\nX-B: changed\r\nX-A: 3\r\nX-Empty: \r\nX-New: n\r\n"), std::string::npos)
        << head;
    // A refused name leaves the headers as they were.
    EXPECT_THROW(request.SetHeadersText("X-C=1\r\nHost=evil\r\n"), Exception);
    // The five are both X-A entries, X-B, X-Empty and X-New. X-C stood before the refused Host
    // line and still was not added, so the text is taken as a whole or not at all.
    EXPECT_EQ(request.Headers().Count(), 5u);
    EXPECT_EQ(request.Headers().Value("X-B"), "changed");
}

// The Connection value itself changes inside SetKeepAlive, so a caller who reads it before any
// head is built sees the new item. Switching back restores "keep-alive" in the same place.
TEST(HttpRequestHead, KeepAliveSetsTheConnectionItemAtOnce) {
    TScHttpWebRequest request("http://h/a");
    request.SetConnection("upgrade, keep-alive");
    request.SetKeepAlive(false);
    EXPECT_EQ(request.ConnectionHeader(), "upgrade, close");
    request.SetKeepAlive(true);
    EXPECT_EQ(request.ConnectionHeader(), "upgrade, keep-alive");
}

TEST(HttpRequestHead, LineBreaksAndNulAreRefused) {
    // The explicit length of 3 keeps the NUL inside the string; built from the literal alone, the
    // string would end after "a" and the NUL would never be tested.
    const std::string bad[] = {"a\rb", "a\nb", std::string("a\0b", 3)};
    for (const std::string& text : bad) {
        TScHttpWebRequest header("http://h/a");
        // AddHeader takes the text as it is. The check sits in BuildHead, where the pieces come
        // together, so values that arrive through different setters are covered there too.
        header.AddHeader("X-Test", text);
        EXPECT_THROW(header.BuildHead(), HttpException);
        TScHttpWebRequest name("http://h/a");
        name.AddHeader(text, "v");
        EXPECT_THROW(name.BuildHead(), HttpException);
        TScHttpWebRequest agent("http://h/a");
        agent.SetUserAgent(text);
        EXPECT_THROW(agent.BuildHead(), HttpException);
        // Spaces in the path are percent-encoded, as the first test shows, but a line break or NUL
        // in the target is not repaired in that way: the head is refused.
        TScHttpWebRequest target("http://h/a?q=" + text);
        EXPECT_THROW(target.BuildHead(), HttpException);
        TScHttpWebRequest user("http://h/a");
        // Basic credentials are Base64 encoded, so a line break in the user name could not show up
        // in the head as such. It is refused all the same.
        user.SetCredentials({text, "pw", TScWebAuthenticationType::watBasic});
        EXPECT_THROW(user.BuildHead(), HttpException);
    }
    TScHttpWebRequest request("http://h/a");
    EXPECT_THROW(request.AddHeader("content-length", "5"), Exception);
}

// ---- Digest: the examples of RFC 7616 section 3.9 with their own client nonce ----

TEST(HttpDigest, ReproducesThePublishedExamples) {
    // "%s" is a marker replaced by string search below and not a printf format. Only the algorithm
    // differs between the two rows, so one text serves both.
    const std::string challenge =
        "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    struct TCase {
        const char* Algorithm;
        const char* Response;
    };
    const TCase cases[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                           {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Algorithm);
        TScDigestInput input;
        input.Challenge = challenge;
        // The replacement works on the input's own copy, which leaves the marker in the shared
        // text for the next row.
        input.Challenge.replace(input.Challenge.find("%s"), 2, c.Algorithm);
        input.Method = "GET";
        input.Target = "/dir/index.html";
        input.UserName = "Mufasa";
        input.Password = "Circle of Life";
        // The client nonce is part of the hashed text. Fixing it makes the answer repeatable, so
        // that it can be compared with a constant.
        input.ClientNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
        const std::string value = DigestAuthorization(input);
        EXPECT_NE(value.find(std::string("response=\"") + c.Response + "\""), std::string::npos) << value;
        // The challenge offers "auth, auth-int" and the answer settles on auth. The counter is
        // eight digits and starts at 1, and both values are written without quotes.
        EXPECT_NE(value.find("qop=auth, nc=00000001"), std::string::npos) << value;
    }
    // The inputs of section 3.9.2 (SHA-512-256 with userhash); the values were computed
    // with Python's hashlib from those inputs.
    TScDigestInput input;
    input.Challenge =
        "Digest realm=\"api@example.org\", qop=\"auth\", algorithm=SHA-512-256, "
        "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\", "
        "opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", charset=UTF-8, userhash=true";
    input.Method = "GET";
    input.Target = "/doe.json";
    // The name is given as UTF-8 bytes: C3 A4 and C3 B8 each form one letter. The hashes below are
    // taken over these bytes, so another encoding of the same name would give other results.
    input.UserName = "J\xC3\xA4s\xC3\xB8n Doe";
    input.Password = "Secret, or not?";
    input.ClientNonce = "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v";
    const std::string value = DigestAuthorization(input);
    // With userhash=true in the challenge, the username field carries a hash in place of the
    // readable name. The answer must repeat userhash=true so that the server knows how to look the
    // user up.
    EXPECT_NE(value.find("username=\"793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b\""),
              std::string::npos)
        << value;
    EXPECT_NE(value.find("response=\"3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5\""),
              std::string::npos)
        << value;
    EXPECT_NE(value.find(", userhash=true"), std::string::npos);
}

TEST(HttpDigest, ChallengesThatAreNotAnswered) {
    // In order: auth-int listed before auth, an algorithm that is not supported, a line break
    // inside the realm, another scheme, and the scheme name with no parameters. The first row
    // offers the same two values as the answered examples, but in the opposite order.
    const char* const challenges[] = {
        "Digest realm=\"r\", qop=\"auth-int, auth\", nonce=\"n\"",
        "Digest realm=\"r\", qop=\"auth\", algorithm=SHA-1, nonce=\"n\"",
        "Digest realm=\"r\r\nX-Injected: 1\", qop=\"auth\", nonce=\"n\"",
        "Basic realm=\"r\"",
        "Digest",
    };
    for (const char* challenge : challenges) {
        TScDigestInput input{challenge, "GET", "/", "u", "p", "c"};
        // An empty string is the signal for "no answer", so callers must test for it before they
        // write an Authorization line.
        EXPECT_EQ(DigestAuthorization(input), "") << challenge;
    }
    // Values are written as quoted strings with their quotes and backslashes escaped.
    TScDigestInput input{"Digest realm=\"a\\\"b\", qop=auth, nonce=\"n\\\\m\"", "GET", "/", "u\"x", "p", "c"};
    const std::string value = DigestAuthorization(input);
    EXPECT_NE(value.find("username=\"u\\\"x\""), std::string::npos) << value;
    EXPECT_NE(value.find("realm=\"a\\\"b\""), std::string::npos) << value;
    EXPECT_NE(value.find("nonce=\"n\\\\m\""), std::string::npos) << value;
}

// ---- the attempt loop against the Python origin ----

class HttpRequestLive : public ::testing::Test {
protected:
    // One origin serves the whole suite. Its port is not fixed: the process prints it and the
    // number is read back from server.out. The process id in the folder name keeps test runs that
    // happen at the same time apart.
    static void SetUpTestSuite() {
        FFolder = fs::temp_directory_path() / ("halvik-http-" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        FServer = std::make_unique<test::TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", test::SourceDir() + "/tests/net/http_origin.py", "0",
                                     (FFolder / "requests.log").string()},
            FFolder / "server.out");
        FPort = FServer->WaitForPrintedPort(FFolder / "server.out");
        // A failed start is only noted here; SetUp then reports it for each test, with a message,
        // before the test can use port 0.
        FReady = FPort != 0;
    }
    static void TearDownTestSuite() {
        // The server object goes before the folder, since the process writes its log and output
        // there. The error code overload keeps a failed removal from throwing out of the teardown.
        FServer.reset();
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }
    void SetUp() override {
        ASSERT_TRUE(FReady) << "the Python origin did not start";
        FTag = std::string("halvik-live/") + testing::UnitTest::GetInstance()->current_test_info()->name();
        // Opening with trunc and closing at once empties the log, so every test starts with no
        // lines. Tests that count requests in several rounds do the same again, because their
        // rounds share one tag.
        std::ofstream(FFolder / "requests.log", std::ios::trunc);
    }
    static std::string Url(const std::string& path, const char* host = "127.0.0.1") {
        return std::string("http://") + host + ":" + std::to_string(FPort) + path;
    }
    // The requests of this test the origin received, one JSON line each. Every request a test
    // sends carries the test's own agent (TTaggedRequest), so a request of an earlier test that
    // the origin logs late (a cancelled one, on a busy machine) is never counted here.
    static std::vector<std::string> Log() {
        std::vector<std::string> lines;
        std::ifstream in(FFolder / "requests.log");
        for (std::string line; std::getline(in, line);) {
            // The tag is matched with its quotes, as a complete JSON string, so a test whose name
            // merely begins with this test's name is not counted.
            if (line.find("\"" + FTag + "\"") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // A request that carries the running test's agent.
    class TTaggedRequest : public TScHttpWebRequest {
    public:
        // The tag is read when the request is constructed. A test that sets another agent
        // afterwards would no longer find its requests through Log.
        explicit TTaggedRequest(const std::string& url) : TScHttpWebRequest(url) { SetUserAgent(FTag); }
    };
    static std::string Body(TScHttpWebResponse& response) { return response.ReadAsString(1 << 20); }

    // These are static because GoogleTest creates a new fixture object for each test, while the
    // server, its folder and its port have to last from the first test to the last.
    static inline fs::path FFolder;
    static inline int FPort = 0;
    static inline std::unique_ptr<test::TPeerProcess> FServer;
    static inline bool FReady = false;
    static inline std::string FTag;
};

// Only a request of a connection group with keep-alive reaches a pool. The validation thread
// is process-wide, so this is seen only while no earlier test has started it.
TEST_F(HttpRequestLive, UnpooledRequestsStartNoPool) {
    // The flag can no longer prove anything once some test has started the thread, so the test is
    // skipped and not failed. It runs in full when it is started alone in a new process.
    if (TScConnectionPoolManager::ValidationThreadStarted()) {
        GTEST_SKIP() << "an earlier test in this process started the pools' thread";
    }
    TTaggedRequest plain(Url("/echo"));
    EXPECT_EQ(Body(*plain.GetResponse()), "ok");
    TTaggedRequest closing(Url("/echo"));
    // A group name alone is not enough to use a pool. This request has one but gives up
    // keep-alive, so its connection could not be reused anyway.
    closing.SetConnectionGroupName("g");
    closing.SetKeepAlive(false);
    EXPECT_EQ(Body(*closing.GetResponse()), "ok");
    EXPECT_FALSE(TScConnectionPoolManager::ValidationThreadStarted());
    EXPECT_EQ(TScConnectionPoolManager::PoolCount(), 0u);
}

TEST_F(HttpRequestLive, PostIsSentInBlocksAndArrivesWhole) {
    const std::vector<uint8_t> body = test::Pattern(40000);
    TTaggedRequest request(Url("/echo"));
    request.SetMethod(TScRequestMethod::rmPOST);
    request.SetContentLength(40000);
    request.WriteBuffer(body.data(), body.size());
    std::vector<int64_t> offsets;
    // The callback runs before each block. It gets the offset where the block starts and the
    // length of the whole body, which is why count is 40000 every time and not the size of the
    // block.
    request.SetBeforeSendData([&](TScHttpWebRequest&, int64_t offset, int64_t count, bool&) {
        offsets.push_back(offset);
        EXPECT_EQ(count, 40000);
    });
    auto response = request.GetResponse();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(Body(*response), "ok");
    // Blocks are 16384 bytes long: 40000 bytes make two full blocks and a last one of 40000 -
    // 32768 = 7232 bytes.
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 16384, 32768}));
    // Reading the body to its end does not release the request. Its properties stay locked until
    // Disconnect, after which the same setter works.
    EXPECT_THROW(request.SetAccept("x"), HttpException);
    request.Disconnect();
    EXPECT_NO_THROW(request.SetAccept("x"));
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("\"length\": 40000"), std::string::npos) << log[0];
}

TEST_F(HttpRequestLive, RedirectsKeepOrDropWhatBelongsToTheOrigin) {
    // Same origin: a relative Location keeps protocol, host and port, and the credentials.
    {
        TTaggedRequest request(Url("/redirect?to=/echo"));
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        auto response = request.GetResponse();
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_EQ(request.CurrentAddress(), Url("/echo"));
        const auto log = Log();
        // One line is the request that was answered with the redirect and the other is the request
        // for its target; the index 1 used below needs both.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[1].find("Authorization"), std::string::npos);
    }
    // Another origin (localhost is another host name): credentials, Digest answer and cookies stay behind.
    {
        std::ofstream(FFolder / "requests.log", std::ios::trunc);
        // The port is the same in both addresses, so the host name is the only thing that makes
        // this another origin.
        TTaggedRequest request(Url("/redirect?to=" + Url("/echo", "localhost")));
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        request.SetCookies({"session=abc"});
        auto response = request.GetResponse();
        EXPECT_EQ(response->StatusCode(), 200);
        const auto log = Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0].find("Authorization"), std::string::npos);
        EXPECT_EQ(log[1].find("Authorization"), std::string::npos) << log[1];
        EXPECT_EQ(log[1].find("session"), std::string::npos) << log[1];
    }
}

// A Location is a URI reference, resolved against the address that answered (RFC 3986
// section 5, RFC 9110 section 10.2.2); the credentials go on only to the same origin.
TEST_F(HttpRequestLive, RedirectLocationsAreResolvedAgainstTheRequest) {
    const std::string port = std::to_string(FPort);
    const std::string here = "127.0.0.1:" + port;
    const std::string other = "localhost:" + port;
    struct TCase {
        std::string Location;
        std::string Host;    // the Host the origin received on the second request
        std::string Target;  // and its target
    };
    // The first request goes to /echo/dir/redirect, so relative references start from /echo/dir/.
    // "../x" climbs one level to /echo/x, and in "./a/../b?q=1#part" the "a/.." cancels out, which
    // leaves /echo/dir/b?q=1 once the fragment is dropped.
    const TCase cases[] = {
        {"/echo/ok//x", here, "/echo/ok//x"},                             // "//" inside an absolute path
        {"/echo/login?next=http://x/", here, "/echo/login?next=http://x/"},  // a URL in the query
        {"ok", here, "/echo/dir/ok"},                                     // relative to the directory
        {"../x", here, "/echo/x"},
        {"./a/../b?q=1#part", here, "/echo/dir/b?q=1"},                   // dot segments; no fragment sent
        {"//" + other + "/echo/y", other, "/echo/y"},                     // scheme-relative: another host
        {"http://" + other + "/echo/z", other, "/echo/z"},                // absolute
        {"http://" + here + "/echo/dir/../w", here, "/echo/w"},
    };
    // The Location travels as a query value of the first request, so its special characters must
    // be hidden until the origin decodes them. A bare "#part", for example, would be cut off as
    // the fragment of the first URL; as %23part it gets through.
    const auto escaped = [](const std::string& text) {
        std::string out;
        // The unsigned type matters: isalnum is undefined for negative values, and a plain char
        // above 127 can be negative.
        for (const unsigned char c : text) {
            if (std::isalnum(c) != 0 || c == '/' || c == '.' || c == '-' || c == ':') {
                out += static_cast<char>(c);
            } else {
                // Room for "%", two hex digits and the closing NUL: "?" becomes %3F.
                char hex[4];
                std::snprintf(hex, sizeof(hex), "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Location);
        std::ofstream(FFolder / "requests.log", std::ios::trunc);
        TTaggedRequest request(Url("/echo/dir/redirect?to=" + escaped(c.Location)));
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        try {
            auto response = request.GetResponse();
            EXPECT_EQ(response->StatusCode(), 200);
            EXPECT_EQ(Body(*response), "ok");
        } catch (const Exception& e) {
            ADD_FAILURE() << e.what();
        }
        const auto log = Log();
        // The checks below read log[1]. Recording the failure and going on, in place of an ASSERT,
        // keeps the remaining rows running.
        if (log.size() != 2) {
            ADD_FAILURE() << log.size() << " requests reached the origin";
            continue;
        }
        EXPECT_NE(log[1].find("\"target\": \"" + c.Target + "\""), std::string::npos) << log[1];
        EXPECT_NE(log[1].find("[\"Host\", \"" + c.Host + "\"]"), std::string::npos) << log[1];
        // This compares two booleans: the credentials must be present when the host stayed the
        // same and missing when it changed, so one line covers both directions.
        EXPECT_EQ(log[1].find("Authorization") != std::string::npos, c.Host == here) << log[1];
    }
}

TEST_F(HttpRequestLive, StatusFailures) {
    struct TCase {
        const char* Path;
        int32_t Status;
        int32_t MaxRedirections;
    };
    // In the second row the inner target decodes to "/redirect?to=/echo": the first redirect uses
    // up the limit of 1, and the 302 of the second is handed to the caller as the failure.
    const TCase cases[] = {
        {"/redirect?code=305&to=http://127.0.0.1:1/", 305, 50},      // a proxy the server names
        {"/redirect?to=/redirect%3Fto%3D/echo", 302, 1},           // the second redirect is one too many
        {"/flaky?key=long&code=503&n=5&retry=20", 503, 50},          // Retry-After beyond the time-out
        {"/flaky?key=none&code=503&n=5", 503, 50},                   // no Retry-After
        {"/basic", 401, 50},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        TTaggedRequest request(Url(c.Path));
        request.SetMaximumAutomaticRedirections(c.MaxRedirections);
        const auto start = Clock::now();
        try {
            request.GetResponse();
            ADD_FAILURE() << "no failure";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.StatusCode(), c.Status) << e.what();
        }
        // The time limit shows that the client does not sit through the 20 seconds of Retry-After
        // when it is going to fail anyway.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_EQ(Log().size(), 6u);  // one each, two for the redirect; 305 is not followed
}

TEST_F(HttpRequestLive, ReconnectsAfterGatewayAnswers) {
    // 503 is tried again here because it comes with a short Retry-After, while StatusFailures
    // shows that 503 without one is final. 502 and 504 are tried again without that header.
    const char* const paths[] = {"/flaky?key=a&code=503&n=2&retry=1", "/flaky?key=b&code=502&n=1",
                                 "/flaky?key=c&code=504&n=1"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        TTaggedRequest request(Url(path));
        auto response = request.GetResponse();
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_EQ(Body(*response), "ok");
    }
    TTaggedRequest limited(Url("/flaky?key=d&code=502&n=5"));
    // The origin is asked for five 502 answers and the limit ends the retries before they run out,
    // so the caller gets the 502 itself.
    limited.SetMaximumAutomaticReconnections(1);
    try {
        limited.GetResponse();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.StatusCode(), 502);
    }
}

TEST_F(HttpRequestLive, DroppedPooledConnectionIsRetried) {
    TTaggedRequest request(Url("/drop?key=pool"));
    // The group name is what brings the request into a pool; without it the connection would not
    // be a pooled one. The caller should see only the 200 and nothing of the drop.
    request.SetConnectionGroupName("g");
    auto response = request.GetResponse();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(Body(*response), "ok");
}

TEST_F(HttpRequestLive, BasicAndDigestAreCheckedByTheServer) {
    {
        TTaggedRequest request(Url("/basic"));
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        EXPECT_EQ(request.GetResponse()->StatusCode(), 200);
    }
    const char* const paths[] = {"/digest?alg=MD5", "/digest?alg=SHA-256", "/digest?alg=SHA-512-256",
                                 "/digest?alg=SHA-256&userhash=1"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        TTaggedRequest request(Url(path));
        // The credentials are marked as Basic, yet the Digest challenge is answered with Digest.
        // The server's challenge decides the scheme here, and "digest ok" in the body confirms
        // which one was used.
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        auto response = request.GetResponse();
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_EQ(Body(*response), "digest ok");
    }
    // A wrong password: the 401 stands, with its body, and the password is in no message.
    TTaggedRequest request(Url("/digest?alg=MD5"));
    request.SetCredentials({"halvik", "W r0ng-pw", TScWebAuthenticationType::watBasic});
    int calls = 0;
    // The handler only counts and leaves the wrong password in place, so each new attempt fails in
    // the same way and nothing but the limit can end the loop.
    request.SetOnAuthenticationNeeded([&](TScHttpWebRequest&) { ++calls; });
    request.SetMaximumAutomaticReconnections(3);
    try {
        request.GetResponse();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.StatusCode(), 401);
        EXPECT_EQ(e.ServerMessage(), "digest needed");
        EXPECT_EQ(std::string(e.what()).find("W r0ng-pw"), std::string::npos);
    }
    EXPECT_EQ(calls, 3);  // retries after the handler end at MaximumAutomaticReconnections
}

TEST_F(HttpRequestLive, ErrorBodyIsCutAndTheConnectionNotPooled) {
    TTaggedRequest request(Url("/big-error"));
    request.SetConnectionGroupName("big");
    try {
        request.GetResponse();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.StatusCode(), 404);
        // The message has exactly the maximum size, which shows that the body was longer and was
        // cut. The rest is still unread on that connection, so a reused connection would take
        // those bytes for the start of the next answer.
        EXPECT_EQ(e.ServerMessage().size(), TScHttpWebRequest::MaxErrorBodyBytes);
    }
    // The next request of the group gets a fresh connection that reads its own answer.
    TTaggedRequest next(Url("/echo"));
    next.SetConnectionGroupName("big");
    auto response = next.GetResponse();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(Body(*response), "ok");
}

TEST_F(HttpRequestLive, ProxyCredentialsGoOnlyToTheProxy) {
    TScWebProxy proxy;
    proxy.Address = "127.0.0.1";
    proxy.Port = FPort;  // the origin also answers CONNECT
    proxy.Credentials = {"halvik", "Pr0xy-s3cret", TScWebAuthenticationType::watBasic};
    TTaggedRequest request(Url("/echo"));
    request.SetProxy(proxy);
    auto response = request.GetResponse();
    EXPECT_EQ(response->StatusCode(), 200);
    EXPECT_EQ(Body(*response), "ok");
    // The response is dropped before Disconnect closes the connection and the tunnel. Only then is
    // the log read for both requests.
    response.reset();
    request.Disconnect();
    const auto log = Log();
    // The proxy and the origin are the same process here, so both requests land in one log: first
    // the CONNECT, then the GET sent through the tunnel.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("\"CONNECT\""), std::string::npos);
    EXPECT_NE(log[0].find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(log[1].find("Proxy-Authorization"), std::string::npos) << log[1];
    EXPECT_EQ(log[1].find("Proxy-Connection"), std::string::npos) << log[1];

    // A refused CONNECT: 407 with the proxy's text, nothing reaches the target.
    std::ofstream(FFolder / "requests.log", std::ios::trunc);
    // This changes only the local settings; the refused request gets them through its own SetProxy
    // call.
    proxy.Credentials.Password = "wrong-Pr0xy";
    TTaggedRequest refused(Url("/echo"));
    refused.SetProxy(proxy);
    try {
        refused.GetResponse();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.StatusCode(), 407);
        EXPECT_EQ(e.ServerMessage(), "proxy says no");
        EXPECT_EQ(std::string(e.what()).find("wrong-Pr0xy"), std::string::npos);
    }
    // The single line is the refused CONNECT. A second one would mean that the client had sent its
    // GET without a tunnel.
    EXPECT_EQ(Log().size(), 1u);
}

TEST_F(HttpRequestLive, ThroughRealProxies) {
    // The flag says whether the proxy asks for a login, so one loop covers an open proxy and one
    // that requires credentials.
    const std::pair<test::TPeer, bool> peers[] = {{test::TPeer::pTinyproxy, false}, {test::TPeer::pSquidAuth, true}};
    for (const auto& [peer, credentials] : peers) {
        test::TProxyPeers proxies({peer});
        std::string reason;
        const int port = proxies.PortOf(peer, reason);
        // Port 0 means that this proxy cannot be used on this machine. The reason is printed and
        // the loop goes on, so the other proxy is still tested.
        if (port == 0) {
            std::cout << "skipped a proxy: " << reason << "\n";
            continue;
        }
        std::ofstream(FFolder / "requests.log", std::ios::trunc);
        TScWebProxy proxy;
        proxy.Address = "127.0.0.1";
        proxy.Port = port;
        if (credentials) {
            proxy.Credentials = {test::kProxyUser, test::kProxyPassword, TScWebAuthenticationType::watBasic};
        }
        TTaggedRequest request(Url("/basic"));
        request.SetProxy(proxy);
        // Two sets of credentials are in play: those of the proxy and these for the origin. The
        // 200 from /basic shows that the second set passed through the tunnel.
        request.SetCredentials({"halvik", "s3cret", TScWebAuthenticationType::watBasic});
        auto response = request.GetResponse();
        EXPECT_EQ(response->StatusCode(), 200);
        EXPECT_EQ(Body(*response), "ok");
        const auto log = Log();
        // The CONNECT now goes to a separate process, so the origin logs one request where the
        // previous test saw two.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].find("Proxy-Authorization"), std::string::npos) << log[0];
    }
}

// Cancelling the token ends the request wherever it is, with "Operation canceled", and
// leaves the request ready for another call. The cancel waits for the step it is meant for
// (the origin has the request; the 503's headers have arrived), never for a time.
TEST_F(HttpRequestLive, CancellationTokenEndsEveryStep) {
    enum class TWhen { Before, OriginHasIt, HeadersArrived };
    struct TCase {
        const char* Name;
        std::string Path;
        TWhen When;
        size_t Requests;  // what the origin received
    };
    const TCase cases[] = {
        {"before the call", "/echo", TWhen::Before, 0},
        {"in a blocked read", "/slow?ms=5000", TWhen::OriginHasIt, 1},
        {"in a Retry-After sleep", "/flaky?key=token&code=503&n=100&retry=10", TWhen::HeadersArrived, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::ofstream(FFolder / "requests.log", std::ios::trunc);
        TTaggedRequest request(Url(c.Path));
        std::atomic<bool> headers{false};
        // The callback runs inside GetResponse while the canceller thread reads the flag, hence
        // the atomic. It is the only sign that the 503 has arrived and that the wait for
        // Retry-After comes next.
        request.SetAfterRetrieveHeaders([&](TScHttpWebRequest&) { headers.store(true); });
        TScCancellationToken token;
        if (c.When == TWhen::Before) {
            token.Cancel();
        }
        // The starting value serves the first row, where the thread returns without storing a
        // time, so that the duration check below still has a sensible start.
        std::atomic<Clock::time_point> cancelled{Clock::now()};
        std::thread canceller([&] {
            if (c.When == TWhen::Before) {
                return;
            }
            const auto reached = [&] {
                // The log file is the evidence for the blocked read: once the origin has logged
                // the request, the client can only be waiting for the answer.
                return c.When == TWhen::OriginHasIt ? !Log().empty() : headers.load();
            };
            // After 30 seconds the loop gives up and cancels anyway. The thread then always ends,
            // and a step that was never reached cannot hang the join.
            for (const auto limit = Clock::now() + std::chrono::seconds(30);
                 !reached() && Clock::now() < limit;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The time is stored before Cancel is called, so the duration checked below includes
            // all the work of the cancellation.
            cancelled.store(Clock::now());
            token.Cancel();
        });
        try {
            request.GetResponse(&token);
            ADD_FAILURE() << "not cancelled";
        } catch (const OperationCanceledException& e) {
            EXPECT_STREQ(e.what(), "Operation canceled");
        }
        // The join comes first because the thread writes the time that is read next and refers to
        // the token and the request of this round.
        canceller.join();
        // Far less than the origin's 5 s delay or its 10 s Retry-After.
        EXPECT_LT(Clock::now() - cancelled.load(), std::chrono::milliseconds(2500));
        EXPECT_EQ(Log().size(), c.Requests);
        // Not sticky: the request runs again without the token.
        request.SetAfterRetrieveHeaders(nullptr);
        // The request is pointed at a plain address for the second call; the callback was removed
        // first, since it refers to a local variable of this round.
        request.SetRequestUri(Url("/echo"));
        auto response = request.GetResponse();
        EXPECT_EQ(Body(*response), "ok");
    }
}

// A token cancelled while GetResponse returns on another thread: the callback either runs
// before the call is done or not at all, never on a request that has gone.
TEST_F(HttpRequestLive, CancelRacingTheEndOfTheCall) {
    // The delays run from 0 to 900 microseconds in steps of 100, each used twice: rounds 3 and 13
    // both wait 300. The cancel thus falls before, during or after the end of a short local call.
    for (int i = 0; i < 20; ++i) {
        TScCancellationToken token;
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // The thread waits for the signal so that its own start-up time does not count and the
            // short delay begins close to the call.
            while (!go.load()) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 10)));
            token.Cancel();
        });
        {
            // The request lives in the inner block and is destroyed before the join, so a late
            // Cancel finds it gone. The token is declared outside and outlives both the request
            // and the thread.
            auto request = std::make_unique<TTaggedRequest>(Url("/echo"));
            go.store(true);
            // Either outcome is right, because the timing decides who wins. What the test asks is
            // that each round ends without a crash or a hang.
            try {
                auto response = request->GetResponse(&token);
                response.reset();
                request->Disconnect();
            } catch (const OperationCanceledException&) {
            }
        }
        canceller.join();
    }
}

TEST_F(HttpRequestLive, AbortEndsARetryAfterSleep) {
    TTaggedRequest request(Url("/flaky?key=abort&code=503&n=100&retry=10"));
    std::atomic<bool> sent{false};
    // The flag is set when the 503's headers arrive, which is the last step that can be observed
    // before the request goes to sleep.
    request.SetAfterRetrieveHeaders([&](TScHttpWebRequest&) { sent.store(true); });
    std::thread aborter([&] {
        // The wait is bounded at 500 rounds of 10 ms, about 5 seconds, so the thread ends even if
        // no headers ever come.
        for (int i = 0; i < 500 && !sent.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The headers arrive shortly before the sleep begins. The extra 200 ms let the request get
        // into the sleep, so that Abort has to wake it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        request.Abort();
    });
    const auto start = Clock::now();
    EXPECT_THROW(request.GetResponse(), OperationCanceledException);
    aborter.join();
    // The limit lies well under the 10 seconds of Retry-After, so the test passes only if the
    // sleep is cut short.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Log().size(), 1u);  // no further attempt
}

}  // namespace
}  // namespace halvik
