/*
 * Passes bytes from a writer to a reader through a chain of segments, and holds the block pool and
 * the sequence type the chain needs. GetMemory hands out a window at the writing head, Advance
 * shortens it, and Commit, called by Flush, moves the read tail up to the bytes written. TryRead
 * then snapshots read head to read tail, and AdvanceTo must end that read before another can
 * start. Emptied segments lose their block to the pool and wait as spares. FUnconsumedBytes links
 * both sides: Flush pauses the writer when it climbs to one threshold, and AdvanceTo resumes it
 * when it falls below the other.
 */
#include "net/ScPipe.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {

// How often a writer waiting in Flush looks at its cancellation token.
constexpr auto TokenPollSlice = std::chrono::milliseconds(5);
// The pipe's and the pool's critical sections are a few dozen instructions: a thread that
// finds the lock taken retries this many times before it sleeps in the kernel, which on a busy
// (or virtualised) machine costs far more than the wait itself.
constexpr int LockSpins = 100;
// How long a paused writer watches for the reader to catch up before it sleeps: a reader that is
// running consumes a pause threshold's worth of bytes well within it.
constexpr auto WriterSpinLimit = std::chrono::microseconds(20);

// Tells the processor that this is a spin-wait loop.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Takes a lock held only for a few dozen instructions at a time (the pipe's and the pool's),
// spinning briefly before sleeping on it.
std::unique_lock<std::mutex> LockSpinning(std::mutex& lock) {
    for (int i = 0; i < LockSpins; ++i) {
        if (lock.try_lock()) {
            // try_lock has already taken the mutex, so the guard adopts it; locking again here
            // would be undefined behaviour.
            return std::unique_lock(lock, std::adopt_lock);
        }
        CpuRelax();
    }
    return std::unique_lock(lock);
}

// Finds the smallest class that holds size: 5000 gives index 1 (16384), 65536 gives 3, and 65537
// gives -1, meaning no class. Zero and negative sizes fall into class 0.
int ClassIndex(int32_t size) noexcept {
    for (size_t i = 0; i < TScMemoryPool::ClassSizes.size(); ++i) {
        if (size <= TScMemoryPool::ClassSizes[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Publishes the pool through a pointer that is set once the pool is built and cleared before the
// pool's destructor frees the cached blocks. Segments ask for this pointer each time they give
// memory back, and free the block themselves when it is null.
struct TPoolHolder {
    TPoolHolder() { Shared.store(&Pool); }
    ~TPoolHolder() { Shared.store(nullptr); }
    TScMemoryPool Pool;
    std::atomic<TScMemoryPool*> Shared{nullptr};
};

TPoolHolder& PoolHolder() {
    static TPoolHolder holder;
    return holder;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Windows

TScMemoryRef TScMemoryRef::Slice(int32_t start, int32_t length) const {
    // The last test subtracts instead of adding start and length, so two large values cannot
    // overflow. A start equal to Count is allowed and gives an empty window.
    if (start < 0 || length < 0 || start > Count || Count - start < length) {
        throw ArgumentException("Offset");
    }
    return {Memory, Offset + start, length};
}

TScMemoryRef TScMemoryRef::Slice(int32_t start) const {
    if (start < 0 || start > Count) {
        throw ArgumentException("Offset");
    }
    return {Memory, Offset + start, Count - start};
}

// ---------------------------------------------------------------------------------------
// Memory pool

TScMemoryPool::~TScMemoryPool() {
    for (size_t c = 0; c < FPieces.size(); ++c) {
        for (size_t i = 0; i < FCounts[c]; ++i) {
            delete[] FPieces[c][i].Memory;
        }
    }
}

TScMemoryPool* TScMemoryPool::Shared() noexcept {
    return PoolHolder().Shared.load();
}

TScMemoryPiece TScMemoryPool::Rent(int32_t size) {
    const int c = ClassIndex(size);
    if (c < 0) {
        // Too large for a class: the piece keeps its exact size, so Return finds no class for it
        // and frees it.
        return {new uint8_t[static_cast<size_t>(size)], size};
    }
    {
        const auto lock = LockSpinning(FLock);
        if (FCounts[c] > 0) {
            // The cache is a stack, so the block returned last is rented first. The slot is
            // cleared as it is taken, which leaves no block at or above the count.
            TScMemoryPiece piece = FPieces[c][--FCounts[c]];
            HALVIK_ASSERT(piece.Memory != nullptr, "an empty slot below the cached count");
            FPieces[c][FCounts[c]] = {};
            return piece;
        }
    }
    // The lock is already released here, so a slow allocation does not hold up other pipes. The
    // piece records the class size, not the size asked for, because Return caches only exact class
    // sizes.
    const int32_t classSize = ClassSizes[c];
    return {new uint8_t[static_cast<size_t>(classSize)], classSize};
}

void TScMemoryPool::Return(TScMemoryPiece piece) noexcept {
    if (piece.Memory == nullptr) {
        return;
    }
    const int c = ClassIndex(piece.Size);
    // The size must equal the class size: a 5000-byte block maps to the 16384 class, and caching
    // it there would later hand out a block that is too short.
    if (c >= 0 && ClassSizes[c] == piece.Size) {
        const auto lock = LockSpinning(FLock);
        if (FCounts[c] < MaxCachedPerClass) {
            FPieces[c][FCounts[c]++] = piece;
            return;
        }
    }
    delete[] piece.Memory;
}

size_t TScMemoryPool::CachedCount(int32_t classSize) const {
    // The argument is rounded up like a rented size, so 5000 reports the count of the 16384 class.
    const int c = ClassIndex(classSize);
    if (c < 0) {
        return 0;
    }
    std::scoped_lock lock(FLock);
    return FCounts[c];
}

// ---------------------------------------------------------------------------------------
// Segments

class TScBufferSegment {
public:
    ~TScBufferSegment() { ResetMemory(); }

    // Expects a new segment or one cleared by ResetMemory: it overwrites the owner without freeing
    // it and leaves FNext and FRunningIndex as they are.
    void SetOwnedMemory(TScMemoryPiece piece) {
        FMemoryOwner = piece;
        FAvailableMemory = {piece.Memory, 0, piece.Size};
        FMemory = {piece.Memory, 0, 0};
        FEnd = 0;
    }
    void SetEnd(int32_t value) {
        FEnd = value;
        FMemory = FAvailableMemory.Slice(0, value);
    }
    // Links segment after this one; the running indexes after it follow.
    void SetNext(TScBufferSegment* segment) {
        FNext = segment;
        // Uses this segment's FEnd, so SetEnd must come first. With a running index of 4096 and an
        // end of 1000, the next segment starts at 5096.
        for (TScBufferSegment* s = this; s->FNext != nullptr; s = s->FNext) {
            s->FNext->FRunningIndex = s->FRunningIndex + s->FEnd;
        }
    }
    void ResetMemory() noexcept {
        // Either way the block is released with delete[] in the end, matching the new[] in Rent.
        // An empty owner does nothing, so clearing a segment twice, or deleting one whose Rent
        // failed, is harmless.
        if (TScMemoryPool* pool = TScMemoryPool::Shared()) {
            pool->Return(FMemoryOwner);
        } else {
            delete[] FMemoryOwner.Memory;
        }
        FMemoryOwner = {};
        FMemory = {};
        FAvailableMemory = {};
        FNext = nullptr;
        FEnd = 0;
        FRunningIndex = 0;
    }

    TScMemoryPiece FMemoryOwner;
    TScMemoryRef FMemory;           // the written part: bytes 0 to FEnd
    TScMemoryRef FAvailableMemory;  // the whole block
    TScBufferSegment* FNext = nullptr;
    int32_t FEnd = 0;
    int64_t FRunningIndex = 0;  // total length of the segments before this one
};

// ---------------------------------------------------------------------------------------
// Read-only sequence

TScReadOnlySequence::TScReadOnlySequence(TScBufferSegment* start, int32_t startIndex, TScBufferSegment* end,
                                         int32_t endIndex)
    : FStartObject(start), FStartIndex(startIndex), FEndObject(end), FEndIndex(endIndex) {
    if (start == nullptr || end == nullptr || startIndex < 0 || endIndex < 0) {
        throw ArgumentException("");
    }
}

bool TScReadOnlySequence::TryGet(TScSequencePosition& position, TScMemoryRef& memory) const {
    TScBufferSegment* segment = position.Segment;
    if (segment == nullptr) {
        memory = {};
        return false;
    }
    if (segment == FEndObject) {
        // The whole block, not the written part: the writer may be moving that segment's end.
        memory = segment->FAvailableMemory.Slice(position.Index, FEndIndex - position.Index);
        // The position becomes null without a look at the end segment's FNext, which the writer
        // may be setting at this moment under a lock the reader does not hold.
        position = {};
        return true;
    }
    // Segments before the end are finished: the writer set their end and linked the next one
    // before the flush that put them in this sequence, so they can be read without the lock.
    memory = segment->FMemory.Slice(position.Index);
    if (segment->FNext == nullptr) {
        throw InvalidOperationException("End position was not reached during enumeration");
    }
    position = {segment->FNext, 0};
    return true;
}

int64_t TScReadOnlySequence::Length() const noexcept {
    // Running indexes turn both ends into offsets on one scale. From index 100 in a segment at 0
    // to index 50 in a segment at 4096 is 4146 - 100 = 4046 bytes, with no walk along the chain.
    return FEndObject->FRunningIndex + FEndIndex - (FStartObject->FRunningIndex + FStartIndex);
}

// ---------------------------------------------------------------------------------------
// Pipe

namespace {

// Counts a thread inside an operation; made and destroyed under the pipe's lock. Only a
// destructor waits for the count to reach 0, so only then is anybody woken.
class TOperation {
public:
    // Callers declare this after their lock, so it is destroyed first, with the lock still held,
    // on a throw as well. That is why a plain int is enough for the count.
    TOperation(int& count, const bool& disposed, std::condition_variable& idle)
        : FCount(count), FDisposed(disposed), FIdle(idle) {
        ++FCount;
    }
    ~TOperation() {
        if (--FCount == 0 && FDisposed) {
            FIdle.notify_all();
        }
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;

private:
    int& FCount;
    const bool& FDisposed;
    std::condition_variable& FIdle;
};

}  // namespace

TScMemoryRef TScPipeWriter::GetMemory(int32_t sizeHint) {
    return FPipe.GetMemory(sizeHint);
}
void TScPipeWriter::Advance(int32_t count) {
    FPipe.Advance(count);
}
TScFlushResult TScPipeWriter::Flush(int32_t timeoutMs, TScCancellationToken* token) {
    return FPipe.Flush(timeoutMs, token);
}
bool TScPipeReader::TryRead(TScReadResult& result) {
    return FPipe.TryRead(result);
}
void TScPipeReader::AdvanceTo(TScSequencePosition consumed) {
    FPipe.AdvanceTo(consumed);
}

TScPipe::TScPipe(const TScPipeOptions& options)
    : FMinimumSegmentSize(options.MinimumSegmentSize),
      FPauseWriterThreshold(options.PauseWriterThreshold == -1 ? int64_t{64} * options.MinimumSegmentSize
                                                               : options.PauseWriterThreshold),
      FResumeWriterThreshold(options.ResumeWriterThreshold == -1 ? int64_t{16} * options.MinimumSegmentSize
                                                                 : options.ResumeWriterThreshold) {
    // The defaults above are computed in 64 bits, so a large segment size cannot overflow them. A
    // segment size of 4096 gives a pause at 262144 bytes and a resume below 65536.
    if (options.MinimumSegmentSize < 1 || options.PauseWriterThreshold < -1 ||
        options.ResumeWriterThreshold < -1) {
        throw ArgumentException("");
    }
    // A paused writer is woken only when Old >= Resume > Unconsumed after an AdvanceTo; with
    // Resume 0 or above Pause that never holds and Flush would wait for ever.
    if (FPauseWriterThreshold > 0 &&
        (FResumeWriterThreshold == 0 || FResumeWriterThreshold > FPauseWriterThreshold)) {
        // Lowering Pause alone can end here: Pause 1000 with Resume left at -1 and 4096-byte
        // segments gives a Resume of 65536, which is above Pause.
        throw ArgumentException("ResumeWriterThreshold");
    }
    FSpareSegments.reserve(InitialSpareCapacity);
    PoolHolder();  // made before any pipe, so that it outlives them all
}

TScPipe::~TScPipe() {
    std::unique_lock lock(FLock);
    // FDisposed is set before the wake-ups, so a writer leaving its spin or its sleep finds it and
    // returns. The wait releases the lock, which lets those threads finish and count themselves
    // out before Dispose frees the segments.
    FDisposed = true;
    FWriterHeld.store(false, std::memory_order_release);
    FWriterWake.notify_all();
    FIdle.wait(lock, [&] { return FActiveOperations == 0; });
    Dispose();
}

void TScPipe::Dispose() noexcept {
    // The two flags record whether the walk has already freed the read tail and the writing head,
    // so that a segment off the chain is still freed and none is freed twice. Deleting a segment
    // also gives its block back.
    TScBufferSegment* start = FReadHead != nullptr ? FReadHead : FReadTail;
    bool tailSeen = false;
    bool headSeen = false;
    for (TScBufferSegment* s = start; s != nullptr;) {
        TScBufferSegment* next = s->FNext;
        tailSeen = tailSeen || s == FReadTail;
        headSeen = headSeen || s == FWritingHead;
        delete s;
        s = next;
    }
    if (!tailSeen && FReadTail != nullptr) {
        delete FReadTail;
    }
    if (!headSeen && FWritingHead != nullptr && FWritingHead != FReadTail) {
        delete FWritingHead;
    }
    FReadHead = FReadTail = FWritingHead = nullptr;
    FLastExaminedIndex = -1;
    for (TScBufferSegment* s : FSpareSegments) {
        delete s;
    }
    FSpareSegments.clear();
}

TScBufferSegment* TScPipe::AllocateSegment(int32_t sizeHint) {
    TScMemoryPool* pool = TScMemoryPool::Shared();
    if (pool == nullptr) {
        throw InvalidOperationException("Internal Error");
    }
    TScBufferSegment* segment;
    if (!FSpareSegments.empty()) {
        segment = FSpareSegments.back();
        FSpareSegments.pop_back();
    } else {
        segment = new TScBufferSegment();
    }
    try {
        // The block may be larger than either value, as Rent rounds up to a class size. If Rent
        // throws, the segment is deleted and the writer's window has not changed yet.
        segment->SetOwnedMemory(pool->Rent(std::max(sizeHint, FMinimumSegmentSize)));
    } catch (...) {
        delete segment;
        throw;
    }
    FWritingHeadMemory = segment->FAvailableMemory;
    return segment;
}

void TScPipe::ReturnSegment(TScBufferSegment* segment) {
    // The caller must have moved the three pipe pointers off the segment and cleared it with
    // ResetMemory, since a spare is reused without another reset.
    HALVIK_ASSERT(segment != FReadHead, "returning the read head");
    HALVIK_ASSERT(segment != FReadTail, "returning the read tail");
    HALVIK_ASSERT(segment != FWritingHead, "returning the writing head");
    if (FSpareSegments.size() < MaxSpareSegments) {
        FSpareSegments.push_back(segment);
    } else {
        delete segment;
    }
}

TScMemoryRef TScPipe::GetMemory(int32_t sizeHint) {
    if (sizeHint < 0) {
        throw ArgumentException("SizeHint");
    }
    // Only the writer changes the window while a write is in progress.
    if (FWriting.load(std::memory_order_relaxed) && FWritingHeadMemory.Count > 0 &&
        FWritingHeadMemory.Count >= sizeHint) {
        // Repeated calls without an Advance return the same window. Reading it without the lock
        // works because AdvanceTo leaves the window alone while FWriting is set.
        return FWritingHeadMemory;
    }
    std::unique_lock lock = LockSpinning(FLock);
    TOperation operation(FActiveOperations, FDisposed, FIdle);
    if (FDisposed) {
        throw InvalidOperationException("The pipe is closed");
    }
    // There is no chain before the first write or after the reader has used up the last segment.
    // The new segment's running index is 0, so the examined index restarts at 0 with it.
    if (FWritingHead == nullptr) {
        TScBufferSegment* segment = AllocateSegment(sizeHint);
        FReadHead = FReadTail = FWritingHead = segment;
        FReadHeadIndex = FReadTailIndex = 0;
        FLastExaminedIndex = 0;
    } else if (FWritingHeadMemory.Count == 0 || FWritingHeadMemory.Count < sizeHint) {
        // Allocation comes first, so a failure leaves the chain as it was. With 4000 of 4096 bytes
        // advanced and a hint of 200, the 96 bytes left are given up, this segment ends at 4000
        // and the new one gets running index 4000.
        TScBufferSegment* segment = AllocateSegment(sizeHint);
        FWritingHead->SetEnd(FWritingHead->FEnd + FWritingHeadBytesBuffered);
        FWritingHeadBytesBuffered = 0;
        FWritingHead->SetNext(segment);
        FWritingHead = segment;
    }
    // From here until the next Commit, AdvanceTo may not release the writing head, even when the
    // reader has consumed it to its end.
    FWriting.store(true, std::memory_order_relaxed);
    return FWritingHeadMemory;
}

void TScPipe::Advance(int32_t count) {
    std::unique_lock lock = LockSpinning(FLock);
    TOperation operation(FActiveOperations, FDisposed, FIdle);
    // As unsigned, a negative count becomes larger than any window, so one comparison refuses both
    // negative and too large values. Zero passes.
    if (static_cast<uint32_t>(count) > static_cast<uint32_t>(FWritingHeadMemory.Count)) {
        throw ArgumentException("Count");
    }
    FUnflushedBytes += count;
    FWritingHeadBytesBuffered += count;
    FWritingHeadMemory = FWritingHeadMemory.Slice(count);
}

// Needs the pipe's lock. Unflushed bytes may span several segments, but GetMemory has already set
// the ends of the earlier ones, so only the writing head's end is still to be moved before the
// read tail jumps to it.
bool TScPipe::Commit() {
    FWriting.store(false, std::memory_order_relaxed);
    if (FUnflushedBytes == 0) {
        return false;
    }
    FWritingHead->SetEnd(FWritingHead->FEnd + FWritingHeadBytesBuffered);
    FReadTail = FWritingHead;
    FReadTailIndex = FWritingHead->FEnd;
    const int64_t old = FUnconsumedBytes;
    FUnconsumedBytes += FUnflushedBytes;
    // The pause begins only on the crossing: with the default thresholds, 260000 unconsumed bytes
    // plus 4096 flushed pass 262144. Above the threshold the flag is already set and stays set
    // until AdvanceTo clears it.
    if (FPauseWriterThreshold > 0 && old < FPauseWriterThreshold &&
        FPauseWriterThreshold <= FUnconsumedBytes) {
        FWriterAwaiting = true;
        FWriterHeld.store(true, std::memory_order_relaxed);
    }
    FUnflushedBytes = 0;
    FWritingHeadBytesBuffered = 0;
    FReaderAwaiting = false;
    FReadable.store(true, std::memory_order_release);
    return true;
}

TScFlushResult TScPipe::Flush(int32_t timeoutMs, TScCancellationToken* token) {
    std::unique_lock lock = LockSpinning(FLock);
    TOperation operation(FActiveOperations, FDisposed, FIdle);
    if (FDisposed) {
        return {false, true};
    }
    // The bytes become visible before any waiting, so a Flush that then times out or is cancelled
    // has still delivered them; writing them again would duplicate them.
    Commit();
    // The token is looked at only while paused: a Flush that need not wait succeeds even with a
    // cancelled token.
    if (!FWriterAwaiting) {
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    bool spun = false;
    for (;;) {
        if (FDisposed) {
            return {false, true};  // woken by destruction; nothing freed is touched
        }
        if (!FWriterAwaiting) {
            return {};
        }
        if (token != nullptr && token->IsCancellationRequested()) {
            return {true, false};
        }
        if (!spun) {
            // A running reader usually resumes the writer within microseconds: watch for that
            // before sleeping, so that neither side pays for a wake-up.
            spun = true;
            // The reader needs the lock in AdvanceTo to resume the writer. The operation count
            // stays raised meanwhile, so the destructor cannot free the pipe under this loop.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + WriterSpinLimit;
            while (FWriterHeld.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
                // Up to 64 cheap checks are made for each reading of the clock.
                for (int i = 0; i < 64 && FWriterHeld.load(std::memory_order_relaxed); ++i) {
                    CpuRelax();
                }
            }
            lock = LockSpinning(FLock);
            // Everything may have changed while the lock was free, so destruction, resumption and
            // cancellation are checked again before sleeping.
            continue;
        }
        auto slice = std::chrono::steady_clock::duration::max();
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::milliseconds(timeoutMs) - (std::chrono::steady_clock::now() - start);
            // Checked after the spin, so a time-out of 0 still gives the reader that short moment
            // before it throws.
            if (left <= std::chrono::steady_clock::duration::zero()) {
                throw OperationCanceledException("The writing timed out after " + std::to_string(timeoutMs) +
                                                 " milliseconds");
            }
            slice = left;
        }
        if (token != nullptr) {
            // The token does not wake the condition variable, so the sleep is cut into slices:
            // with 12 ms left it sleeps 5 ms at most, with 3 ms left it sleeps 3.
            slice = std::min<std::chrono::steady_clock::duration>(slice, TokenPollSlice);
        }
        ++FWritersSleeping;
        // The maximum stands for no limit and needs the plain wait, because wait_for would add it
        // to the current time and overflow.
        if (slice == std::chrono::steady_clock::duration::max()) {
            FWriterWake.wait(lock);
        } else {
            FWriterWake.wait_for(lock, slice);
        }
        --FWritersSleeping;
    }
}

bool TScPipe::TryRead(TScReadResult& result) {
    if (!FReadable.load(std::memory_order_acquire)) {
        // Nothing flushed since everything was consumed: no need to contend for the lock.
        result.IsCanceled = false;
        result.IsCompleted = false;
        result.Buffer.reset();
        return false;
    }
    std::unique_lock lock = LockSpinning(FLock);
    TOperation operation(FActiveOperations, FDisposed, FIdle);
    result.IsCanceled = false;
    result.IsCompleted = false;
    result.Buffer.reset();
    if (FDisposed) {
        throw InvalidOperationException("The pipe is closed");
    }
    // Set only when everything flushed was consumed. After a partial AdvanceTo the next TryRead
    // returns the remaining bytes at once, without a new Flush.
    if (FReaderAwaiting) {
        return false;
    }
    if (FReading) {
        throw InvalidOperationException("Reading is already in progress");
    }
    if (FReadHead != nullptr) {
        result.Buffer.emplace(FReadHead, FReadHeadIndex, FReadTail, FReadTailIndex);
    }
    FReading = true;
    return true;
}

bool TScPipe::OnChain(TScSequencePosition position) const {
    for (TScBufferSegment* s = FReadHead; s != nullptr; s = s->FNext) {
        if (s == position.Segment) {
            const int32_t low = s == FReadHead ? FReadHeadIndex : 0;
            // The tail is bounded by FReadTailIndex because its FEnd may already include unflushed
            // bytes: after 100 flushed and 50 more advanced, a GetMemory that moves to a new
            // segment sets FEnd to 150 while the reader may go only to 100.
            const int32_t high = s == FReadTail ? FReadTailIndex : s->FEnd;
            return position.Index >= low && position.Index <= high;
        }
        if (s == FReadTail) {
            break;
        }
    }
    return false;
}

void TScPipe::AdvanceTo(TScSequencePosition consumed) {
    std::unique_lock lock = LockSpinning(FLock);
    TOperation operation(FActiveOperations, FDisposed, FIdle);
    if (FDisposed) {
        throw InvalidOperationException("The pipe is closed");
    }
    // Every check first: a refused AdvanceTo leaves the pipe as it was.
    if (!FReading) {
        // This and the refusals below leave FReading as it is, so after a refused position the
        // reader can still end the same read with a valid one.
        throw InvalidOperationException("No reading operation to complete");
    }
    TScBufferSegment* const segment = consumed.Segment;
    int64_t examined = 0;
    // A null position on an existing chain consumes nothing and just ends the read.
    if (segment != nullptr) {
        if (FReadHead == nullptr || !OnChain(consumed)) {
            throw InvalidOperationException("The PipeReader has already advanced past the provided position");
        }
        if (FLastExaminedIndex >= 0) {
            // The distance moved since the last AdvanceTo. From 0 to index 100 in a segment at
            // 4000 it is 4100, so 4300 unconsumed bytes become 200.
            examined = segment->FRunningIndex + consumed.Index - FLastExaminedIndex;
            if (examined < 0 || examined > FUnconsumedBytes) {
                throw InvalidOperationException(
                    "The examined position cannot be less than the previously examined position");
            }
        }
    }
    // Worked out before the read tail is moved below, which would make the comparison meaningless.
    const bool everything = segment == FReadTail && consumed.Index == FReadTailIndex;

    TScBufferSegment* returnStart = nullptr;
    TScBufferSegment* limit = nullptr;
    if (segment != nullptr) {
        if (FLastExaminedIndex >= 0) {
            const int64_t old = FUnconsumedBytes;
            FUnconsumedBytes -= examined;
            FLastExaminedIndex = segment->FRunningIndex + consumed.Index;
            // Resumes on the crossing only: with the default 65536, going from 70000 to 60000
            // unconsumed bytes wakes the writer.
            if (old >= FResumeWriterThreshold && FResumeWriterThreshold > FUnconsumedBytes &&
                FWriterAwaiting) {
                FWriterAwaiting = false;
                FWriterHeld.store(false, std::memory_order_release);
                // The count changes under this same lock, so a writer not counted as sleeping has
                // yet to check FWriterAwaiting under the lock and will find it cleared; no wake-up
                // is lost.
                if (FWritersSleeping > 0) {
                    FWriterWake.notify_all();
                }
            }
        }
        returnStart = FReadHead;
        limit = segment;
        const bool usedUp = consumed.Index == segment->FEnd;
        const bool writingHere = FWritingHead == segment;
        if (usedUp &&
            (!writingHere || (FWritingHeadBytesBuffered == 0 && !FWriting.load(std::memory_order_relaxed)))) {
            // The segment is used up: the read head moves to the next one (to none at the end
            // of the chain, which then dissolves with the writing head).
            if (writingHere) {
                FWritingHead = nullptr;
                FWritingHeadMemory = {};
            }
            TScBufferSegment* next = segment->FNext;
            if (FReadTail == segment) {
                // The writer has already moved on to a segment with nothing flushed in it, or
                // there is no next one and the tail becomes null.
                FReadTail = next;
                FReadTailIndex = 0;
            }
            FReadHead = next;
            FReadHeadIndex = 0;
            limit = next;
        } else {
            if (usedUp && writingHere && FWritingHeadBytesBuffered == 0) {
                // A write is in progress in the segment read to its end: it stays, counted anew.
                FLastExaminedIndex = FReadTailIndex;
                // Both values drop together so that they still agree: a segment at 8192 read to
                // index 300 had a last examined index of 8492, and now has 0 and 300. As the
                // writing head it has no successor to renumber.
                segment->FRunningIndex = 0;
            }
            FReadHead = segment;
            FReadHeadIndex = consumed.Index;
        }
    }
    if (everything) {
        FReaderAwaiting = true;
        FReadable.store(false, std::memory_order_release);
    }
    // Runs after the pipe's pointers have moved, as ReturnSegment requires. The next pointer is
    // read first because ResetMemory clears it.
    for (TScBufferSegment* s = returnStart; s != limit && s != nullptr;) {
        TScBufferSegment* next = s->FNext;
        s->ResetMemory();
        ReturnSegment(s);
        s = next;
    }
    FReading = false;
}

int64_t TScPipe::UnconsumedBytes() const {
    std::scoped_lock lock(FLock);
    // Counts flushed bytes only; advanced bytes join when Flush commits them.
    return FUnconsumedBytes;
}

size_t TScPipe::SpareSegmentCount() const {
    std::scoped_lock lock(FLock);
    return FSpareSegments.size();
}

bool TScPipe::WriterPaused() const {
    std::scoped_lock lock(FLock);
    // Stays true after a Flush that timed out or was cancelled, until the reader brings the count
    // below the resume threshold.
    return FWriterAwaiting;
}

}  // namespace halvik
