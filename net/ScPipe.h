#pragma once

// TScPipe: an in-memory byte pipe between one writer and one reader, built from a chain of
// pooled memory segments, so that bytes are written once and read in place. The writer asks
// for memory (GetMemory), fills it, commits the count (Advance) and makes it visible (Flush);
// the reader takes everything visible as a TScReadOnlySequence (TryRead), walks it (TryGet)
// and says how far it consumed (AdvanceTo), which gives whole segments back.
//
// Blocks come from the process-wide pool in four size classes (64 cached per class) and
// segments from a per-pipe stack (256 spares), so steady traffic allocates nothing.
//
// Threads: one writer thread and one reader thread at a time; every change of pipe state
// happens under FLock. The writer fills its window and the reader walks its sequence without
// the lock: the writer never touches bytes up to the read tail and the reader never touches
// the window. Destruction waits until no thread is inside an operation; a writer waiting in
// Flush is woken and returns IsCompleted.
// Lock order: the pipe's lock, then the pool's; never the other way.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/CancellationToken.h"

namespace halvik {

// A window of Count bytes starting Offset bytes into Memory.
struct TScMemoryRef {
    uint8_t* Memory = nullptr;
    int32_t Offset = 0;
    int32_t Count = 0;
    uint8_t* Data() const noexcept { return Memory + Offset; }
    // Throws ArgumentException "Offset" when the slice does not lie inside the window.
    TScMemoryRef Slice(int32_t start, int32_t length) const;
    TScMemoryRef Slice(int32_t start) const;
};

// A block rented from the pool; it carries its size.
struct TScMemoryPiece {
    uint8_t* Memory = nullptr;
    int32_t Size = 0;
};

// The process-wide block pool: sizes 4096, 16384, 32768, 65536; up to 64 cached blocks each.
class TScMemoryPool {
public:
    static constexpr std::array<int32_t, 4> ClassSizes{4096, 16384, 32768, 65536};
    static constexpr size_t MaxCachedPerClass = 64;

    TScMemoryPool() = default;
    ~TScMemoryPool();
    TScMemoryPool(const TScMemoryPool&) = delete;
    TScMemoryPool& operator=(const TScMemoryPool&) = delete;

    // A block of the smallest class that holds size (larger sizes as they are).
    TScMemoryPiece Rent(int32_t size);
    // Caches a block of a class size while fewer than 64 of its class are cached; frees it
    // otherwise. A piece without memory is ignored.
    void Return(TScMemoryPiece piece) noexcept;
    size_t CachedCount(int32_t classSize) const;

    // The pool every pipe uses; null once the library is being unloaded.
    static TScMemoryPool* Shared() noexcept;

private:
    mutable std::mutex FLock;  // guards FPieces and FCounts
    std::array<std::array<TScMemoryPiece, MaxCachedPerClass>, 4> FPieces{};
    std::array<size_t, 4> FCounts{};
};

class TScBufferSegment;

struct TScSequencePosition {
    TScBufferSegment* Segment = nullptr;
    int32_t Index = 0;
    bool operator==(const TScSequencePosition&) const = default;
};

// The flushed bytes from a start position to an end position along the chain. Valid until
// the reader's next AdvanceTo.
class TScReadOnlySequence {
public:
    // Throws ArgumentException for a null segment or a negative index.
    TScReadOnlySequence(TScBufferSegment* start, int32_t startIndex, TScBufferSegment* end, int32_t endIndex);
    TScSequencePosition GetStart() const noexcept { return {FStartObject, FStartIndex}; }
    TScSequencePosition GetEnd() const noexcept { return {FEndObject, FEndIndex}; }
    // The bytes of the segment at position from its index; moves position to the next
    // segment (null after the end). False, with an empty window, at a null position.
    bool TryGet(TScSequencePosition& position, TScMemoryRef& memory) const;
    // Total bytes in the sequence.
    int64_t Length() const noexcept;

private:
    TScBufferSegment* FStartObject;
    int32_t FStartIndex;
    TScBufferSegment* FEndObject;
    int32_t FEndIndex;
};

struct TScPipeOptions {
    int32_t MinimumSegmentSize = 4096;
    int64_t PauseWriterThreshold = -1;   // -1: 64 x MinimumSegmentSize; 0: never pause
    int64_t ResumeWriterThreshold = -1;  // -1: 16 x MinimumSegmentSize
};

struct TScReadResult {
    bool IsCanceled = false;
    bool IsCompleted = false;
    std::optional<TScReadOnlySequence> Buffer;  // empty when there is no chain
};

struct TScFlushResult {
    bool IsCanceled = false;
    bool IsCompleted = false;
};

class TScPipe;

// The writing half; holds only the pipe.
class TScPipeWriter {
public:
    explicit TScPipeWriter(TScPipe& pipe) : FPipe(pipe) {}
    TScMemoryRef GetMemory(int32_t sizeHint = 0);
    void Advance(int32_t count);
    TScFlushResult Flush(int32_t timeoutMs = -1, TScCancellationToken* token = nullptr);

private:
    TScPipe& FPipe;
};

// The reading half; holds only the pipe.
class TScPipeReader {
public:
    explicit TScPipeReader(TScPipe& pipe) : FPipe(pipe) {}
    bool TryRead(TScReadResult& result);
    void AdvanceTo(TScSequencePosition consumed);

private:
    TScPipe& FPipe;
};

class TScPipe {
public:
    static constexpr size_t InitialSpareCapacity = 16;
    static constexpr size_t MaxSpareSegments = 256;

    // Throws ArgumentException for a minimum segment size below 1, a threshold below -1, and a
    // pair that would never resume a paused writer (Pause above 0 with Resume 0 or above Pause).
    explicit TScPipe(const TScPipeOptions& options = {});
    // Waits until no thread is inside an operation, wakes a waiting writer, frees every segment.
    ~TScPipe();
    TScPipe(const TScPipe&) = delete;
    TScPipe& operator=(const TScPipe&) = delete;

    TScPipeReader& Reader() noexcept { return FReader; }
    TScPipeWriter& Writer() noexcept { return FWriter; }

    // Writing: at least sizeHint writable bytes (ArgumentException "SizeHint" below 0).
    TScMemoryRef GetMemory(int32_t sizeHint);
    // Commits count bytes written at the start of the window (ArgumentException "Count").
    void Advance(int32_t count);
    // Makes the committed bytes visible; waits up to timeoutMs (-1: no limit) while the writer
    // is paused. A cancelled token ends the wait with IsCanceled; destruction with IsCompleted;
    // the time-out throws OperationCanceledException.
    TScFlushResult Flush(int32_t timeoutMs, TScCancellationToken* token);

    // Reading: false while nothing new is flushed; InvalidOperationException while a read is
    // in progress.
    bool TryRead(TScReadResult& result);
    // Ends the read: the bytes before consumed are given back. Every check comes first: a
    // refused position (stale, before the last examined one, no read in progress) leaves the
    // pipe as it was.
    void AdvanceTo(TScSequencePosition consumed);

    // Observers for tests.
    int64_t UnconsumedBytes() const;
    size_t SpareSegmentCount() const;
    bool WriterPaused() const;

private:
    TScBufferSegment* AllocateSegment(int32_t sizeHint);
    void ReturnSegment(TScBufferSegment* segment);
    bool Commit();
    bool OnChain(TScSequencePosition position) const;
    void Dispose() noexcept;

    // The writer's window, used without the lock while FWriting (only the writer changes it).
    std::atomic<bool> FWriting{false};
    TScMemoryRef FWritingHeadMemory;
    // Mirrors !FReaderAwaiting, so that a reader polling an empty pipe does not take the lock
    // the writer needs (set and cleared under the lock, read without it).
    std::atomic<bool> FReadable{false};
    // Mirrors FWriterAwaiting, so that a paused writer can watch it for a moment without the lock.
    std::atomic<bool> FWriterHeld{false};

    mutable std::mutex FLock;             // guards every field below
    std::condition_variable FWriterWake;  // the writer's event: FWriterAwaiting cleared
    std::condition_variable FIdle;        // FActiveOperations reached 0
    bool FDisposed = false;
    int FActiveOperations = 0;
    int32_t FMinimumSegmentSize;
    int64_t FPauseWriterThreshold;
    int64_t FResumeWriterThreshold;
    bool FReaderAwaiting = true;
    bool FWriterAwaiting = false;
    int FWritersSleeping = 0;  // writers blocked on FWriterWake: only they need a notify
    bool FReading = false;
    int64_t FUnconsumedBytes = 0;
    int64_t FUnflushedBytes = 0;
    int64_t FLastExaminedIndex = -1;
    std::vector<TScBufferSegment*> FSpareSegments;  // owned
    TScBufferSegment* FReadHead = nullptr;          // owned with the chain it starts
    int32_t FReadHeadIndex = 0;
    TScBufferSegment* FReadTail = nullptr;
    int32_t FReadTailIndex = 0;
    TScBufferSegment* FWritingHead = nullptr;
    int32_t FWritingHeadBytesBuffered = 0;

    TScPipeReader FReader{*this};
    TScPipeWriter FWriter{*this};
};

}  // namespace halvik
