#pragma once

// A thread-safe byte queue between one writer and one reader: the decrypted application
// data of a TLS connection waiting for the application, and the data of an SSH channel.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace halvik {

// Bytes are kept in fixed blocks of BlockSize bytes, newest at the back. The writer
// fills the newest block and appends a block when it is full; the reader empties the
// oldest block and frees it when a newer one exists. A single block that has been read
// to its end is reused from position 0. The bytes themselves are copied outside the lock,
// each side touching only its own end; every position and the block list change under
// FDataLock, so each byte is delivered once and in order.
//
// Bound: with a limit set (SetLimit), PauseIfAboveLimit tells the writer's feeder (the TLS
// socket's transport reads) to stop; once the reader has taken the queue below half the
// limit, the resume handler runs on the reader's thread. The queue itself never refuses
// bytes: the limit is for feeders that can wait.
//
// Threads: Write from one thread at a time, Read/Skip/ReadToStream from one thread at a
// time (each side is serialised by its own lock); the other calls from any thread.
class TReceiveBuffer {
public:
    using TDataHandler = std::function<void()>;
    using TSink = std::function<void(std::span<const uint8_t>)>;

    // blockSize above 0 (16384 for TLS connections).
    explicit TReceiveBuffer(size_t blockSize);
    ~TReceiveBuffer();

    TReceiveBuffer(const TReceiveBuffer&) = delete;
    TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

    // Appends data (nothing for an empty span), wakes waiters, then calls the data-received
    // handler on this thread. Bytes written after Close are still queued.
    void Write(std::span<const uint8_t> data);

    // Moves up to buffer.size() queued bytes into buffer; returns the count (0 when empty).
    size_t Read(std::span<uint8_t> buffer);
    // Drops up to count queued bytes; returns the count dropped.
    size_t Skip(size_t count);
    // Hands every queued byte to sink, one contiguous piece at a time; returns the count.
    // An exception from sink leaves the bytes of that piece queued.
    size_t ReadToStream(const TSink& sink);

    size_t GetDataLength() const;

    // True once at least count bytes are queued. timeoutMs 0 answers at once; a negative
    // time-out waits without limit; otherwise False after timeoutMs milliseconds. A closed
    // buffer without enough data answers False at once.
    bool WaitForData(size_t count, int32_t timeoutMs);

    // Marks the buffer closed and wakes every waiter. Queued bytes stay readable.
    void Close();
    bool IsClosed() const;
    // Open again for a new session on the same connection (queued bytes stay).
    void Reopen();

    // Runs after each Write on the writer's thread (serialised with its replacement).
    void SetOnDataReceived(TDataHandler handler);

    // limit 0: no bound. onResume runs on the reader's thread, outside the buffer's locks,
    // when a read takes the queue from above the limit to below half of it.
    void SetLimit(size_t limit, TDataHandler onResume);
    // True when more than the limit is queued (never without a limit): the caller stops
    // feeding and waits for the resume handler, which this call arms.
    bool PauseIfAboveLimit();

    size_t BlockSize() const noexcept { return FBlockSize; }
    // Blocks in use (for tests of block reuse).
    size_t BlockCount() const;

private:
    using TBlock = std::unique_ptr<uint8_t[]>;

    size_t LengthLocked() const noexcept;
    // Takes up to count bytes; copy (when set) receives each piece outside the data lock.
    size_t Take(size_t count, const std::function<void(std::span<const uint8_t>)>& copy);

    const size_t FBlockSize;

    // FDataLock guards the block list, both positions, FClosed, FLimit and FPaused.
    mutable std::mutex FDataLock;
    std::condition_variable FDataEvent;  // signalled on each write and on close
    std::deque<TBlock> FBlocks;          // oldest (read) at the front, newest (write) at the back
    TBlock FSpare;                       // one freed block kept for the next hand-over
    size_t FReadPos = 0;                 // next byte to read in FBlocks.front()
    size_t FWritePos = 0;                // next byte to write in FBlocks.back()
    bool FClosed = false;
    size_t FLimit = 0;
    bool FPaused = false;  // the feeder was told to stop; cleared when the resume handler is due

    std::mutex FReadLock;   // one reader at a time
    std::mutex FWriteLock;  // one writer at a time

    std::mutex FHandlerLock;  // guards FOnDataReceived and FOnResume and serialises their calls
    TDataHandler FOnDataReceived;
    TDataHandler FOnResume;
};

}  // namespace halvik
