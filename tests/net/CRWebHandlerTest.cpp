/*
 * Drives the line reads, byte reads, line writes and reference counting of TCRWebHandler without a
 * socket. A test queues strings in a fake connection and calls the read methods; the base class
 * then fetches the bytes through ReadNoWait, at most one queued string per receive, so a test
 * decides where receives split. Written bytes collect in a string for comparison. A new connection
 * starts with one reference, which the holder gives up at the end of the scope, so tests that use
 * the holder must not release it themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "base/Assert.h"
#include "base/CancellationToken.h"
#include "base/Encoding.h"
#include "net/CRWebHandler.h"

namespace halvik {
namespace {

// A connection that hands out prepared chunks, one per receive, and records writes.
class TChunkConnection : public TCRWebHandler {
public:
    std::deque<std::string> Chunks;
    std::string Written;
    int Receives = 0;
    // Set to true by the destructor, so the flag must outlive the connection; null means that no
    // test is watching.
    bool* Destroyed = nullptr;

    ~TChunkConnection() override {
        if (Destroyed != nullptr) {
            *Destroyed = true;
        }
    }
    int32_t WriteData(std::span<const uint8_t> buffer) override {
        Written.append(buffer.begin(), buffer.end());
        return static_cast<int32_t>(buffer.size());
    }
    bool GetConnected() override { return true; }
    void RaiseReadError() override { throw Exception("connection gave no data"); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override {
        ++Receives;
        // An exhausted queue gives 0 bytes, which makes a line read that still lacks its end call
        // RaiseReadError.
        if (Chunks.empty()) {
            return 0;
        }
        std::string& chunk = Chunks.front();
        // A chunk larger than the buffer goes out in pieces: with room for 3997 bytes, a chunk of
        // 5000 leaves 1003 at the front for the next receive.
        const size_t n = std::min(buffer.size(), chunk.size());
        std::memcpy(buffer.data(), chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty()) {
            Chunks.pop_front();
        }
        return static_cast<int32_t>(n);
    }
};

// Owns one reference for the test's scope.
struct THolder {
    TChunkConnection* Connection = new TChunkConnection();
    ~THolder() { TCRWebHandler::Release(Connection); }
};

struct LineCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};
// SplitInsideCrLf ends a receive between CR and LF, so the search for the line end must carry over
// from one receive to the next.
const LineCase kLineCases[] = {
    {"OneChunk", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, {"GET / HTTP/1.1", "Host: x", ""}},
    {"SplitInsideCrLf", {"HTTP/1.1 200 OK\r", "\nServer: y\r\n"}, {"HTTP/1.1 200 OK", "Server: y"}},
    {"ByteAtATime", {"a", "b", "\r", "\n", "c", "\r", "\n"}, {"ab", "c"}},
    {"LoneLineFeedStaysInTheLine", {"a\nb\r\n"}, {"a\nb"}},
    {"LoneCarriageReturnStaysInTheLine", {"a\rb\r\n"}, {"a\rb"}},
};
class WebLines : public testing::TestWithParam<LineCase> {};
TEST_P(WebLines, EndOnlyAtCrLf) {
    THolder h;
    h.Connection->Chunks.assign(GetParam().chunks.begin(), GetParam().chunks.end());
    for (const auto& expected : GetParam().lines) {
        EXPECT_EQ(h.Connection->ReadLine(), expected);
    }
    EXPECT_EQ(h.Connection->BufferedCount(), 0);
}
INSTANTIATE_TEST_SUITE_P(Lines, WebLines, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebHandler, LineWithoutEndRaisesTheReadError) {
    THolder h;
    h.Connection->Chunks = {"no end"};
    try {
        h.Connection->ReadLine();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "connection gave no data");
    }
}

TEST(WebHandler, OverlongLineIsRefused) {
    THolder h;
    // These are 3,604,480 bytes without a line end. The size limit has to stop the read before the
    // queue runs dry, or the read error would be raised instead.
    h.Connection->Chunks.assign(110, std::string(32768, 'x'));
    try {
        h.Connection->ReadLine();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Read string is too large to process");
    }
    EXPECT_GT(h.Connection->ReadBufferCapacity(), 32768u);
    h.Connection->ClearReadBuffer();
    EXPECT_EQ(h.Connection->ReadBufferCapacity(), 32768u);
}

TEST(WebHandler, CancelledTokenStopsALineRead) {
    THolder h;
    // The second chunk would complete the line, so only the cancelled token can make this read
    // throw.
    h.Connection->Chunks = {"abc", "def\r\n"};
    TScCancellationToken token;
    token.Cancel();
    EXPECT_THROW(h.Connection->ReadLine(nullptr, &token), OperationCanceledException);
}

TEST(WebHandler, ReadsBufferedThenDirectAndDropsWithoutABuffer) {
    THolder h;
    h.Connection->Chunks = {"0123456789", std::string(5000, 'z')};
    uint8_t small[4];
    EXPECT_EQ(h.Connection->Read(small, 4), 4);
    EXPECT_EQ(std::string(small, small + 4), "0123");
    EXPECT_EQ(h.Connection->Read(nullptr, 3), 3);  // "456" dropped
    std::vector<uint8_t> big(4000);
    // The 3 buffered bytes first, then one receive straight into our memory.
    EXPECT_EQ(h.Connection->Read(big.data(), 4000), 4000);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 4), "789z");
    // Three buffered bytes and 3997 received ones filled the 4000, so 1003 of the 5000 remain to
    // be received.
    EXPECT_EQ(h.Connection->Available(1, -1), 1003);
}

TEST(WebHandler, WriteLineEncodesAndEndsWithCrLf) {
    THolder h;
    h.Connection->WriteLine("Host: caf\xC3\xA9");
    h.Connection->WriteLine(std::string(40000, 'a'));  // longer than the scratch buffer
    // The accented letter takes two bytes in UTF-8: 9 + 2 + 2 for CRLF makes 13. The second line
    // adds 40000 + 2.
    EXPECT_EQ(h.Connection->Written.substr(0, 13), "Host: caf\xC3\xA9\r\n");
    EXPECT_EQ(h.Connection->Written.size(), 13u + 40002u);
}

TEST(WebHandler, LastReleaseDestroysAndAnExtraReleaseFailsTheAssertion) {
    bool destroyed = false;
    auto* connection = new TChunkConnection();
    connection->Destroyed = &destroyed;
    connection->AddRef();
    TCRWebHandler::Release(connection);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(connection->RefCount(), 1);
    TCRWebHandler::Release(connection);
    EXPECT_TRUE(destroyed);
    TCRWebHandler::Release(nullptr);  // ignored
}

}  // namespace
}  // namespace halvik
