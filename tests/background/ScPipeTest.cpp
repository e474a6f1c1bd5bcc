// The segmented byte pipe: sizing rules, refused operations that leave the pipe as it was,
// writer pause and resume, destruction while a writer waits, and 1 GiB between two threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "net/ScPipe.h"
#include "tests/background/BackgroundTestSupport.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using test::TWatchdog;

// Writes count bytes of value and flushes.
void WriteBytes(TScPipe& pipe, int32_t count, uint8_t value = 0x5A) {
    // The window may be larger than asked for, so only count bytes are filled and committed, not
    // the whole window.
    TScMemoryRef memory = pipe.GetMemory(count);
    std::memset(memory.Data(), value, static_cast<size_t>(count));
    pipe.Advance(count);
    // No time limit and no token: if this write reached the pause threshold with no reader at
    // work, the call would not return. Callers stay below the threshold or switch it off.
    pipe.Flush(-1, nullptr);
}

// Reads everything flushed and consumes it; returns the count.
int64_t Drain(TScPipe& pipe) {
    TScReadResult result;
    // A refused read leaves nothing in progress, so there is no AdvanceTo on this path.
    if (!pipe.TryRead(result)) {
        return 0;
    }
    // Taken before AdvanceTo, after which the consumed segments may be reused by the pipe.
    const int64_t length = result.Buffer ? result.Buffer->Length() : 0;
    // AdvanceTo also ends the read, so it is called even without a buffer, then with an empty
    // position.
    pipe.AdvanceTo(result.Buffer ? result.Buffer->GetEnd() : TScSequencePosition{});
    return length;
}

struct THintCase {
    int32_t Hint;
    int32_t Window;
};

class PipeGetMemory : public testing::TestWithParam<THintCase> {};

// Each case uses a fresh pipe, so the window comes from a new block and not from the rest of an
// earlier one.
TEST_P(PipeGetMemory, WindowFollowsTheSizeClasses) {
    TScPipe pipe({4096, 0, 0});
    EXPECT_EQ(pipe.GetMemory(GetParam().Hint).Count, GetParam().Window);
}

// The values sit on both sides of a class edge: 4096 still fits the smallest block, while 4097
// moves up to 16384. Above 65536 the window is exactly the hint, as with 70000, and a hint of 0
// still gives a full 4096.
INSTANTIATE_TEST_SUITE_P(Hints, PipeGetMemory,
                         testing::Values(THintCase{0, 4096}, THintCase{4096, 4096}, THintCase{4097, 16384},
                                         THintCase{6144, 16384}, THintCase{40000, 65536},
                                         THintCase{70000, 70000}));

TEST(MemoryPool, CachesSixtyFourBlocksPerClassAndReleasesTheSixtyFifth) {
    TScMemoryPool pool;
    for (const int32_t size : TScMemoryPool::ClassSizes) {
        std::vector<TScMemoryPiece> pieces;
        // The 65 blocks are held at the same time. Returning each before the next Rent would pass
        // the same block round and never fill the cache.
        for (int i = 0; i < 65; ++i) {
            pieces.push_back(pool.Rent(size));
        }
        for (auto& piece : pieces) {
            pool.Return(piece);
        }
        // The 65th return finds the class full, so the count stays at the limit.
        EXPECT_EQ(pool.CachedCount(size), TScMemoryPool::MaxCachedPerClass) << size;
    }
    // A block above the largest class is never cached.
    pool.Return(pool.Rent(70000));
    EXPECT_EQ(pool.CachedCount(70000), 0u);
    // Rent takes the block cached last.
    const TScMemoryPiece a = pool.Rent(100);
    // Requests for 100 and 4096 bytes fall into the same class, so the second Rent must hand back
    // this very block.
    pool.Return(a);
    EXPECT_EQ(pool.Rent(4096).Memory, a.Memory);
    // Both rentals were the same block, so it is returned once more and not twice.
    pool.Return(a);
}

TEST(Pipe, KeepsTwoHundredFiftySixSpareSegmentsAndFreesTheNext) {
    // With pausing off, the 257 * 4096 = 1052672 bytes can be written with no reader; the default
    // threshold of 262144 would stop the writer long before.
    TScPipe pipe({4096, 0, 0});
    // 257 segments on the chain, then all consumed at once.
    for (int i = 0; i < 257; ++i) {
        TScMemoryRef memory = pipe.GetMemory(4096);
        // Advancing by the whole window fills the segment, so the next GetMemory has to start
        // another one.
        pipe.Advance(memory.Count);
    }
    pipe.Flush(-1, nullptr);
    EXPECT_EQ(Drain(pipe), int64_t{257} * 4096);
    // One AdvanceTo gives up 257 segments; 256 are kept as spares and the one left over is freed.
    EXPECT_EQ(pipe.SpareSegmentCount(), TScPipe::MaxSpareSegments);
}

// A value of -1 asks for the default, and a Pause of 0 means that the writer is not paused at all.
struct TThresholdCase {
    const char* Name;
    int64_t Pause;
    int64_t Resume;
    bool Accepted;
};

class PipeThresholds : public testing::TestWithParam<TThresholdCase> {};

TEST_P(PipeThresholds, RefusesPairsThatNeverResume) {
    const auto& c = GetParam();
    if (c.Accepted) {
        EXPECT_NO_THROW(TScPipe({4096, c.Pause, c.Resume}));
    } else {
        EXPECT_THROW(TScPipe({4096, c.Pause, c.Resume}), ArgumentException);
    }
}

// Resuming needs the unconsumed count to fall below Resume, which can't happen at 0, so 1000 with
// 0 is refused. Resume may equal Pause but not exceed it. The default is filled in before the
// comparison: -1 stands for 262144, so a Resume of 300000 is too high.
INSTANTIATE_TEST_SUITE_P(Pairs, PipeThresholds,
                         testing::Values(TThresholdCase{"Defaults", -1, -1, true},
                                         TThresholdCase{"NeverPause", 0, 0, true},
                                         TThresholdCase{"ResumeAtPause", 1000, 1000, true},
                                         TThresholdCase{"ResumeBelowPause", 1000, 10, true},
                                         TThresholdCase{"ResumeZero", 1000, 0, false},
                                         TThresholdCase{"ResumeAbovePause", 1000, 1001, false},
                                         TThresholdCase{"DefaultPauseResumeAbove", -1, 300000, false},
                                         TThresholdCase{"BelowMinusOne", -2, -1, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Pipe, PausesAtTheDefaultThresholdAndResumesBelowTheOther) {
    TScPipe pipe({4096, -1, -1});
    // 63 writes of 4096 make 258048 bytes, one block short of the threshold; the next block brings
    // the count to exactly 262144.
    for (int i = 0; i < 63; ++i) {
        WriteBytes(pipe, 4096);
    }
    EXPECT_FALSE(pipe.WriterPaused());
    // The write that reaches 262144 unexamined bytes pauses the writer: Flush times out.
    TScMemoryRef memory = pipe.GetMemory(4096);
    pipe.Advance(memory.Count);
    // A timeout is reported as an exception, but the bytes stay flushed: the read below gets the
    // full 262144.
    EXPECT_THROW(pipe.Flush(20, nullptr), OperationCanceledException);
    EXPECT_TRUE(pipe.WriterPaused());

    TScReadResult result;
    ASSERT_TRUE(pipe.TryRead(result));
    // Consume up to 65536 left: still paused; one byte more resumes it.
    TScSequencePosition position = result.Buffer->GetStart();
    TScMemoryRef part;
    int64_t consumed = 0;
    TScSequencePosition stop;
    // The target is 196608 bytes, or 48 parts of 4096. TryGet moves position on to the next part,
    // so stop keeps the start of the part just taken.
    while (consumed < 262144 - 65536) {
        stop = position;
        ASSERT_TRUE(result.Buffer->TryGet(position, part));
        consumed += part.Count;
    }
    // The part starts at index 0 of its segment, so its length is also the index just behind it.
    pipe.AdvanceTo({stop.Segment, part.Count});
    EXPECT_EQ(pipe.UnconsumedBytes(), 65536);
    // Exactly 65536 bytes left is not yet below the resume threshold.
    EXPECT_TRUE(pipe.WriterPaused());
    ASSERT_TRUE(pipe.TryRead(result));
    // Consumes a single byte, leaving 65535, the first count that lets the writer go on.
    pipe.AdvanceTo({result.Buffer->GetStart().Segment, result.Buffer->GetStart().Index + 1});
    EXPECT_FALSE(pipe.WriterPaused());
    // With the pause lifted there is nothing to wait for, so even a timeout of 0 returns normally.
    EXPECT_FALSE(pipe.Flush(0, nullptr).IsCanceled);
}

TEST(Pipe, WithThresholdsZeroTheWriterNeverWaits) {
    TScPipe pipe({4096, 0, 0});
    // The 400 blocks make 1638400 bytes, over six times the default pause threshold, and no reader
    // takes any of them.
    for (int i = 0; i < 400; ++i) {
        WriteBytes(pipe, 4096);
    }
    EXPECT_FALSE(pipe.WriterPaused());
    EXPECT_EQ(pipe.UnconsumedBytes(), 400 * 4096);
}

TEST(Pipe, TryReadSeesNothingBeforeAFlushAndAfterEverythingIsConsumed) {
    TScPipe pipe;
    TScReadResult result;
    // This failed read must not count as one in progress, or the later TryRead calls would be
    // refused.
    EXPECT_FALSE(pipe.TryRead(result));
    TScMemoryRef memory = pipe.GetMemory(10);
    pipe.Advance(10);
    // Advance only commits the bytes on the writer's side; the reader sees them after Flush.
    EXPECT_FALSE(pipe.TryRead(result));
    pipe.Flush(-1, nullptr);
    (void)memory;
    EXPECT_EQ(Drain(pipe), 10);
    EXPECT_FALSE(pipe.TryRead(result));
}

// Each refused operation: the error, and the pipe left as it was (the same bytes read again).
struct TRefusalCase {
    const char* Name;
    // Receives the pipe and the sequence of the read that is open at that moment, so a case can
    // build positions relative to it.
    std::function<void(TScPipe&, const TScReadOnlySequence*)> Act;
    const char* Message;
};

class PipeRefusals : public testing::TestWithParam<TRefusalCase> {};

TEST_P(PipeRefusals, RefusesAndLeavesThePipeAsItWas) {
    TScPipe pipe({4096, 0, 0});
    // The first block has 4096 - 3000 = 1096 bytes left, too few for the next 3000, which
    // therefore go to a new segment.
    WriteBytes(pipe, 3000, 1);
    WriteBytes(pipe, 3000, 2);  // a second segment
    // A read that examined the first 1000 bytes.
    TScReadResult first;
    ASSERT_TRUE(pipe.TryRead(first));
    const TScSequencePosition start = first.Buffer->GetStart();
    // Consumes 1000 of the 6000 bytes, so the next read starts at index 1000 and spans 5000 bytes
    // in two segments.
    pipe.AdvanceTo({start.Segment, start.Index + 1000});
    TScReadResult result;
    ASSERT_TRUE(pipe.TryRead(result));
    const int64_t before = pipe.UnconsumedBytes();
    // Taken before the refused call and the final AdvanceTo, so that the check at the end does not
    // touch a consumed sequence.
    const int64_t length = result.Buffer->Length();
    try {
        GetParam().Act(pipe, &*result.Buffer);
        ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
        // The whole text is compared, so a refusal for another reason does not pass.
        EXPECT_STREQ(e.what(), GetParam().Message);
    }
    // Shows that the refusal came before the pipe changed its count.
    EXPECT_EQ(pipe.UnconsumedBytes(), before);
    // The read is still in progress: everything can be consumed from where it was.
    pipe.AdvanceTo(result.Buffer->GetEnd());
    EXPECT_EQ(length, 5000);
}

// Each case breaks one rule while a read is open. The position cases share one message; the
// argument cases report just the name of the argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeRefusals,
    testing::Values(TRefusalCase{"ReadingTwice",
                                 [](TScPipe& p, const TScReadOnlySequence*) {
                                     TScReadResult again;
                                     p.TryRead(again);
                                 },
                                 "Reading is already in progress"},
                    TRefusalCase{"BeforeTheExaminedPosition",
                                 [](TScPipe& p, const TScReadOnlySequence* s) {
                                     // Index 999 lies one byte before the 1000 that the earlier
                                     // read has already given up.
                                     p.AdvanceTo({s->GetStart().Segment, s->GetStart().Index - 1});
                                 },
                                 "The PipeReader has already advanced past the provided position"},
                    TRefusalCase{"PastTheReadTail",
                                 [](TScPipe& p, const TScReadOnlySequence* s) {
                                     // One byte past the end of what this read was given.
                                     p.AdvanceTo({s->GetEnd().Segment, s->GetEnd().Index + 1});
                                 },
                                 "The PipeReader has already advanced past the provided position"},
                    TRefusalCase{"ForeignSegment",
                                 [](TScPipe& p, const TScReadOnlySequence*) {
                                     // The position is valid in its own pipe, but its segment is
                                     // not on the chain of p, so the index alone must not be
                                     // enough to accept it.
                                     TScPipe other;
                                     WriteBytes(other, 10);
                                     TScReadResult r;
                                     other.TryRead(r);
                                     p.AdvanceTo(r.Buffer->GetEnd());
                                 },
                                 "The PipeReader has already advanced past the provided position"},
                    TRefusalCase{"AdvanceByMoreThanTheWindow",
                                 [](TScPipe& p, const TScReadOnlySequence*) {
                                     // The hint of 0 leaves the size to the pipe, so the limit is
                                     // taken from the window itself.
                                     const TScMemoryRef m = p.GetMemory(0);
                                     p.Advance(m.Count + 1);
                                 },
                                 "Count"},
                    TRefusalCase{"NegativeAdvance",
                                 [](TScPipe& p, const TScReadOnlySequence*) { p.Advance(-1); }, "Count"},
                    TRefusalCase{"NegativeHint",
                                 [](TScPipe& p, const TScReadOnlySequence*) { p.GetMemory(-1); },
                                 "SizeHint"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Pipe, AdvanceToWithoutAReadIsRefusedAndChangesNothing) {
    TScPipe pipe({4096, 0, 0});
    WriteBytes(pipe, 100);
    TScReadResult result;
    ASSERT_TRUE(pipe.TryRead(result));
    const TScSequencePosition end = result.Buffer->GetEnd();
    // Consumes 40 of the 100 bytes and ends the read.
    pipe.AdvanceTo({end.Segment, 40});
    const int64_t before = pipe.UnconsumedBytes();
    // Index 60 lies ahead of what was consumed and within the flushed bytes, so the only ground
    // for refusal is that no read is open.
    EXPECT_THROW(pipe.AdvanceTo({end.Segment, 60}), InvalidOperationException);
    EXPECT_EQ(pipe.UnconsumedBytes(), before);
    ASSERT_TRUE(pipe.TryRead(result));
    // The 60 bytes behind index 40 are still there, so the refused call consumed nothing.
    EXPECT_EQ(result.Buffer->Length(), 60);
    pipe.AdvanceTo(result.Buffer->GetEnd());
}

TEST(Pipe, AStalePositionFromAnEarlierReadIsRefused) {
    TScPipe pipe({4096, 0, 0});
    WriteBytes(pipe, 5000);  // one 16 KiB segment
    TScReadResult result;
    ASSERT_TRUE(pipe.TryRead(result));
    // Kept past the end of its read on purpose; it points at index 5000 of the segment.
    const TScSequencePosition old = result.Buffer->GetEnd();
    pipe.AdvanceTo(old);  // the chain dissolves: the segment goes to the spares
    WriteBytes(pipe, 100);
    ASSERT_TRUE(pipe.TryRead(result));
    // Only a reused segment makes the old position look plausible. Now it holds 100 flushed bytes,
    // so index 5000 lies beyond them. If another segment was taken, this check does not apply.
    if (result.Buffer->GetStart().Segment == old.Segment) {
        // The spare came back: a position beyond what is flushed is still refused.
        EXPECT_THROW(pipe.AdvanceTo(old), InvalidOperationException);
    }
    pipe.AdvanceTo(result.Buffer->GetEnd());
    EXPECT_EQ(pipe.UnconsumedBytes(), 0);
}

TEST(Pipe, ACancelledTokenEndsAWaitingFlush) {
    // The write below fills a window of at least 8192 bytes, enough to reach the pause threshold,
    // so Flush has to wait.
    TScPipe pipe({4096, 8192, 4096});
    TScCancellationToken token;
    TWatchdog watchdog("a flush with a cancelled token", 5000ms);
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        token.Cancel();
    });
    TScMemoryRef memory = pipe.GetMemory(8192);
    pipe.Advance(memory.Count);
    // Cancelling through the token comes back as a result with IsCanceled set, while running out
    // of time throws.
    const TScFlushResult result = pipe.Flush(-1, &token);
    canceller.join();
    EXPECT_TRUE(result.IsCanceled);
    EXPECT_FALSE(result.IsCompleted);
}

TEST(Pipe, DestroyedWhileTheWriterWaitsInFlush) {
    for (int i = 0; i < 100; ++i) {
        TWatchdog watchdog("destroying a pipe with a paused writer", 5000ms);
        // A single block of 4096 already reaches the pause threshold, so the writer stops at its
        // first Flush.
        auto pipe = std::make_unique<TScPipe>(TScPipeOptions{4096, 4096, 4096});
        std::atomic<bool> flushing{false};
        TScFlushResult result;
        std::thread writer([&] {
            TScMemoryRef memory = pipe->GetMemory(4096);
            pipe->Advance(memory.Count);
            flushing.store(true);
            result = pipe->Flush(-1, nullptr);
        });
        // Paused is set inside Flush: from then on the writer is inside the operation.
        while (!flushing.load() || !pipe->WriterPaused()) {
            std::this_thread::yield();
        }
        // Waits 0 to 200 microseconds in steps of 50, so that the destruction meets the writer at
        // different points of its wait.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 5)));
        // By now the writer is inside Flush and has read the pointer, so clearing it here does not
        // get in its way. The destructor has to end the wait and let the writer leave before the
        // memory goes.
        pipe.reset();
        writer.join();
        // A writer released by the destruction gets a completed result, not an exception. It is
        // read after the join, which orders it behind the writer's store.
        EXPECT_TRUE(result.IsCompleted);
    }
}

// A paused writer first watches for the reader for a moment and then sleeps; the reader wakes it
// only when it sleeps. Whenever the resume comes (while the writer watches, around the moment it
// falls asleep, long after), the writer's Flush returns, with either kind of wait.
struct TResumeCase {
    const char* Name;
    std::chrono::microseconds Delay;
    // The value -1 waits without limit; a positive one takes the timed wait, whose wake-up is
    // tested separately.
    int32_t TimeoutMs;
};

class PipeResume : public testing::TestWithParam<TResumeCase> {};

TEST_P(PipeResume, AResumedWriterAlwaysReturns) {
    const TResumeCase& c = GetParam();
    for (int round = 0; round < 50; ++round) {
        TWatchdog watchdog("a paused writer resumed by the reader", 5000ms);
        TScPipe pipe({4096, 8192, 4096});
        TScMemoryRef memory = pipe.GetMemory(8192);
        pipe.Advance(memory.Count);
        std::atomic<bool> flushing{false};
        // Starts with both flags set, so the checks for false also prove that Flush returned and
        // stored its result.
        TScFlushResult result{true, true};
        std::thread writer([&] {
            flushing.store(true);
            result = pipe.Flush(c.TimeoutMs, nullptr);
        });
        // The writer must be paused before the read, or the reader could drain the pipe too early
        // and no resume would be tested.
        while (!flushing.load() || !pipe.WriterPaused()) {
            std::this_thread::yield();
        }
        // Vary the moment around the configured delay so that every interleaving comes up.
        std::this_thread::sleep_for(c.Delay * (round % 5) / 4);
        TScReadResult read;
        ASSERT_TRUE(pipe.TryRead(read));
        // Nothing is left unconsumed, which is below the resume threshold of 4096, so this call
        // must release the writer.
        pipe.AdvanceTo(read.Buffer->GetEnd());
        writer.join();
        EXPECT_FALSE(result.IsCanceled) << c.Name << " round " << round;
        EXPECT_FALSE(result.IsCompleted) << c.Name << " round " << round;
        EXPECT_FALSE(pipe.WriterPaused());
    }
}

// The rounds sleep for 0 to 4 quarters of the delay: 40 microseconds gives 0, 10, 20, 30 and 40.
// The timeout of 4000 ms is far above the 5 ms delay and below the watchdog, so a missed wake-up
// shows as a failure.
INSTANTIATE_TEST_SUITE_P(Moments, PipeResume,
                         testing::Values(TResumeCase{"AtOnce", std::chrono::microseconds(0), -1},
                                         TResumeCase{"WhileWatching", std::chrono::microseconds(10), -1},
                                         TResumeCase{"AsItFallsAsleep", std::chrono::microseconds(40), -1},
                                         TResumeCase{"Asleep", std::chrono::microseconds(5000), -1},
                                         TResumeCase{"AsleepWithTimeout", std::chrono::microseconds(5000),
                                                     4000}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Pipe, DestroyedRightAfterASecondSegmentFreesEverySegmentOnce) {
    TScPipe pipe({4096, 0, 0});
    WriteBytes(pipe, 4000);
    // The first segment has only 96 bytes left, so the request opens a second one. The pipe is
    // then destroyed with flushed bytes in one segment and none in the other.
    TScMemoryRef memory = pipe.GetMemory(8000);  // a second segment, nothing flushed in it
    EXPECT_GE(memory.Count, 8000);
}

// One writer and one reader move 1 GiB with a checksum; the reader consumes partly, the
// writer asks for random sizes.
void MoveOneGiB(int64_t pause, int64_t resume) {
    constexpr int64_t Total = int64_t{1} << 30;
    TWatchdog watchdog("moving 1 GiB through the pipe", 280000ms);
    TScPipe pipe({4096, pause, resume});
    uint64_t written = 0;
    uint64_t read = 0;
    std::thread writer([&] {
        // Fixed seeds repeat the same sizes on each run; only the timing between the two threads
        // differs.
        std::mt19937 random(1);
        uint8_t next = 0;
        int64_t left = Total;
        while (left > 0) {
            const int32_t hint = static_cast<int32_t>(random() % 70000);
            TScMemoryRef memory = pipe.GetMemory(hint);
            // Between 1 byte and the whole window, cut to what is still to be sent, so the loop
            // always moves on and ends exactly at Total.
            const int32_t count = static_cast<int32_t>(std::min<int64_t>(left, 1 + random() % memory.Count));
            uint8_t* data = memory.Data();
            for (int32_t i = 0; i < count; ++i) {
                data[i] = next;
                // Each byte is mixed in after multiplying by 31, so swapped, lost or repeated
                // bytes change the sum. The unsigned overflow simply wraps, in the same way on
                // both sides.
                written = written * 31 + next;
                // Gives 0, 3, 24, 171, 176 and so on, the last from 1200 modulo 256, so
                // neighbouring bytes differ.
                next = static_cast<uint8_t>(next * 7 + 3);
            }
            pipe.Advance(count);
            left -= count;
            // About one write in four is left unflushed, so several writes reach the reader
            // together. The last one must be flushed, or the reader would wait for bytes it can't
            // see.
            if (random() % 4 != 0 || left == 0) {
                pipe.Flush(-1, nullptr);
            }
        }
    });
    std::mt19937 random(2);
    int64_t got = 0;
    while (got < Total) {
        TScReadResult result;
        // TryRead does not wait for data, so the reader gives up its time slice and tries again.
        if (!pipe.TryRead(result)) {
            std::this_thread::yield();
            continue;
        }
        // Consume a part: up to a random count of bytes.
        const int64_t want = 1 + static_cast<int64_t>(random() % 200000);
        TScSequencePosition position = result.Buffer->GetStart();
        TScSequencePosition consumed = position;
        int64_t taken = 0;
        TScMemoryRef part;
        while (taken < want) {
            // TryGet moves position on, so the start of the part is kept here to work out where
            // consumption stops.
            const TScSequencePosition at = position;
            if (!result.Buffer->TryGet(position, part)) {
                break;
            }
            // With parts of 4096 and a want of 5000, the first part is used whole and only 904
            // bytes of the second.
            const int32_t use = static_cast<int32_t>(std::min<int64_t>(part.Count, want - taken));
            const uint8_t* data = part.Data();
            for (int32_t i = 0; i < use; ++i) {
                read = read * 31 + data[i];
            }
            taken += use;
            // Counted from the part's own start, since a part can begin inside a segment after an
            // earlier partial read.
            consumed = {at.Segment, at.Index + use};
        }
        // Ends the read and gives up only the bytes that were summed; the rest comes again with
        // the next TryRead. As want is at least 1, a read that holds data moves forward.
        pipe.AdvanceTo(consumed);
        got += taken;
    }
    // The writer's sum is a plain variable, so it may be compared only after the join.
    writer.join();
    EXPECT_EQ(got, Total);
    EXPECT_EQ(read, written);
}

TEST(PipeThreads, MovesOneGiBWithoutPausing) {
    MoveOneGiB(0, 0);
}

TEST(PipeThreads, MovesOneGiBPausingAndResuming) {
    // Takes the default thresholds, 262144 to pause and 65536 to resume, so the writer may have to
    // stop and be woken along the way.
    MoveOneGiB(-1, -1);
}

}  // namespace
}  // namespace halvik
