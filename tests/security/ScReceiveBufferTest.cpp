/*
 * Checks a byte queue made of fixed-size blocks that one thread fills and another drains. The
 * first tests run on one thread and pin down block counts, partial reads, skipping and the pause
 * limit. Others cover waiting: polls, time-outs, late data and Close. The last streams six million
 * bytes between two threads. Test data comes from Numbered, whose bytes depend on their position
 * in the stream, so lost, repeated or reordered data shows up in a plain comparison.
 */
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/tls/ScReceiveBuffer.h"

using namespace halvik;

namespace {

// Byte p of the stream is p * 7 + p / 251, cut to 8 bits, so Numbered(8, 5) continues Numbered(0,
// 8). The division breaks the period of 256: position 0 gives 0, position 256 gives 1792 + 1,
// which is 1.
std::vector<uint8_t> Numbered(size_t start, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>((start + i) * 7 + (start + i) / 251);
    }
    return bytes;
}

}  // namespace

TEST(ReceiveBuffer, BlocksAreHandedOverAndFreed) {
    TReceiveBuffer buffer(16384);
    const auto data = Numbered(0, 40000);
    buffer.Write(data);
    // 40000 bytes fill two blocks of 16384 and put 7232 in a third.
    EXPECT_EQ(buffer.BlockCount(), 3u);
    EXPECT_EQ(buffer.GetDataLength(), 40000u);
    std::vector<uint8_t> out(16384);
    ASSERT_EQ(buffer.Read(out), 16384u);
    EXPECT_EQ(buffer.BlockCount(), 2u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    std::vector<uint8_t> rest(40000);
    ASSERT_EQ(buffer.Read(rest), 40000u - 16384u);
    EXPECT_TRUE(std::equal(data.begin() + 16384, data.end(), rest.begin()));
    EXPECT_EQ(buffer.GetDataLength(), 0u);
}

TEST(ReceiveBuffer, SingleBlockIsReusedOnlyWhenReadToItsEnd) {
    TReceiveBuffer buffer(8);
    buffer.Write(Numbered(0, 8));
    std::vector<uint8_t> out(8);
    ASSERT_EQ(buffer.Read(out), 8u);
    EXPECT_EQ(buffer.BlockCount(), 1u);
    buffer.Write(Numbered(8, 5));  // reused from position 0
    EXPECT_EQ(buffer.BlockCount(), 1u);
    ASSERT_EQ(buffer.Read(std::span(out).first(3)), 3u);
    // Positions 11 and 12 are still unread, and the block has 5 of its 8 bytes used, so these 3
    // just fit. Starting again at 0 here would overwrite unread data.
    buffer.Write(Numbered(13, 3));  // appended after the unread bytes
    EXPECT_EQ(buffer.BlockCount(), 1u);
    ASSERT_EQ(buffer.Read(out), 5u);
    const auto expected = Numbered(11, 5);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
}

TEST(ReceiveBuffer, SkipAndReadToStream) {
    TReceiveBuffer buffer(10);
    const auto data = Numbered(0, 35);
    buffer.Write(data);
    // Crosses a block boundary: all 10 bytes of the first block and 2 of the second, leaving 23.
    EXPECT_EQ(buffer.Skip(12), 12u);
    std::vector<uint8_t> collected;
    EXPECT_EQ(buffer.ReadToStream([&](std::span<const uint8_t> piece) {
        collected.insert(collected.end(), piece.begin(), piece.end());
    }), 23u);
    EXPECT_TRUE(std::equal(collected.begin(), collected.end(), data.begin() + 12));
}

TEST(ReceiveBuffer, WaitForDataTimeOutsAndClose) {
    TReceiveBuffer buffer(64);
    EXPECT_FALSE(buffer.WaitForData(1, 0));  // a poll
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(buffer.WaitForData(1, 50));
    // 5 ms less than the time-out, as slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    buffer.Write(Numbered(0, 3));
    EXPECT_TRUE(buffer.WaitForData(3, 0));
    EXPECT_FALSE(buffer.WaitForData(4, 0));
    buffer.Close();
    // Closed without enough data: False at the first look, even without a limit.
    EXPECT_FALSE(buffer.WaitForData(4, -1));
    // Bytes written before Close still satisfy a wait.
    EXPECT_TRUE(buffer.WaitForData(3, -1));
}

TEST(ReceiveBuffer, NegativeTimeOutWaitsForLateData) {
    TReceiveBuffer buffer(64);
    std::jthread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        buffer.Write(Numbered(0, 2));
    });
    EXPECT_TRUE(buffer.WaitForData(2, -1));
}

TEST(ReceiveBuffer, CloseWakesEveryWaiter) {
    TReceiveBuffer buffer(64);
    std::atomic<int> woken{0};
    {
        // Leaving this scope joins the three threads, so woken is final when it is checked.
        std::vector<std::jthread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (!buffer.WaitForData(1, -1)) {
                    ++woken;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        buffer.Close();
    }
    EXPECT_EQ(woken.load(), 3);
}

TEST(ReceiveBuffer, LimitPausesTheFeederAndResumesBelowHalf) {
    TReceiveBuffer buffer(16);
    int resumed = 0;
    buffer.SetLimit(100, [&] { ++resumed; });
    buffer.Write(Numbered(0, 100));
    EXPECT_FALSE(buffer.PauseIfAboveLimit());
    buffer.Write(Numbered(100, 20));
    // 120 is above the limit of 100, while exactly 100 was not. The callback is due once fewer
    // than 50 bytes remain.
    EXPECT_TRUE(buffer.PauseIfAboveLimit());
    std::vector<uint8_t> out(60);
    buffer.Read(out);  // 60 left: not below half
    EXPECT_EQ(resumed, 0);
    buffer.Read(std::span(out).first(11));  // 49 left
    EXPECT_EQ(resumed, 1);
    buffer.Read(std::span(out).first(10));
    EXPECT_EQ(resumed, 1);  // once per pause
}

// A writer and a reader move a numbered stream with write sizes from 1 to 40,000 bytes, so
// that the single block is reused and blocks are handed over under both threads: every byte
// must arrive once and in order.
TEST(ReceiveBufferThreads, NumberedStreamArrivesOnceInOrder) {
    TReceiveBuffer buffer(16384);
    const size_t total = 6'000'000;
    const auto stream = Numbered(0, total);
    std::atomic<bool> writerDone{false};
    std::jthread writer([&] {
        size_t pos = 0;
        size_t size = 1;
        while (pos < total) {
            const size_t n = std::min(size, total - pos);
            buffer.Write(std::span(stream).subspan(pos, n));
            pos += n;
            // Sizes run 1, 4, 13, 40 and so on to 29524 and 88573, then start again at 1.
            size = size >= 40000 ? 1 : size * 3 + 1;
        }
        writerDone = true;
    });
    std::vector<uint8_t> received;
    received.reserve(total);
    std::vector<uint8_t> chunk(20000);
    size_t readSize = 1;
    while (received.size() < total) {
        // The time limit turns a lost wake-up or lost bytes into a failure instead of a hang.
        if (!buffer.WaitForData(1, 5000)) {
            FAIL() << "no data after " << received.size() << " bytes";
        }
        // Read may return less than asked for, so only the first n bytes of chunk are new.
        const size_t n = buffer.Read(std::span(chunk).first(std::min(readSize, chunk.size())));
        received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
        readSize = readSize >= chunk.size() ? 1 : readSize * 2 + 3;
    }
    writer.join();
    EXPECT_EQ(buffer.GetDataLength(), 0u);
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == stream);
}
