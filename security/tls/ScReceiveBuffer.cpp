#include "security/tls/ScReceiveBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/Assert.h"

namespace halvik {

TReceiveBuffer::TReceiveBuffer(size_t blockSize) : FBlockSize(blockSize) {
    HALVIK_ASSERT(blockSize > 0, "receive buffer block size");
    FBlocks.push_back(std::make_unique<uint8_t[]>(FBlockSize));
}

TReceiveBuffer::~TReceiveBuffer() = default;

size_t TReceiveBuffer::LengthLocked() const noexcept {
    return (FBlocks.size() - 1) * FBlockSize + FWritePos - FReadPos;
}

void TReceiveBuffer::Write(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    {
        std::scoped_lock writer(FWriteLock);
        while (!data.empty()) {
            uint8_t* target;
            size_t room;
            {
                // The full-block check and the new block are decided against the current
                // block list: a reader that has just emptied the only block resets both
                // positions under this lock, and we then write from 0 into the same block.
                std::scoped_lock lock(FDataLock);
                if (FWritePos == FBlockSize) {
                    FBlocks.push_back(FSpare ? std::move(FSpare) : std::make_unique<uint8_t[]>(FBlockSize));
                    FWritePos = 0;
                }
                target = FBlocks.back().get() + FWritePos;
                room = FBlockSize - FWritePos;
            }
            // Bytes at and after FWritePos of the newest block belong to the writer alone.
            const size_t n = std::min(room, data.size());
            std::memcpy(target, data.data(), n);
            data = data.subspan(n);
            {
                std::scoped_lock lock(FDataLock);
                FWritePos += n;
            }
            FDataEvent.notify_all();
        }
    }
    std::scoped_lock handler(FHandlerLock);
    if (FOnDataReceived) {
        FOnDataReceived();
    }
}

size_t TReceiveBuffer::Take(size_t count, const std::function<void(std::span<const uint8_t>)>& copy) {
    std::scoped_lock reader(FReadLock);
    size_t total = 0;
    bool resume = false;
    while (total < count) {
        const uint8_t* source;
        size_t available;
        {
            std::scoped_lock lock(FDataLock);
            available = (FBlocks.size() == 1 ? FWritePos : FBlockSize) - FReadPos;
            source = FBlocks.front().get() + FReadPos;
        }
        if (available == 0) {
            break;
        }
        // Bytes before FWritePos (or in an older block) are the reader's alone.
        const size_t n = std::min(available, count - total);
        if (copy) {
            copy(std::span<const uint8_t>(source, n));
        }
        total += n;
        bool stop = false;
        {
            std::scoped_lock lock(FDataLock);
            FReadPos += n;
            if (FReadPos == FBlockSize) {
                if (FBlocks.size() == 1) {
                    // The writer is at the end of this block too and has not moved on (that
                    // takes this lock): both start again at 0 in the same block.
                    FReadPos = 0;
                    FWritePos = 0;
                    stop = true;
                } else {
                    FSpare = std::move(FBlocks.front());
                    FBlocks.pop_front();
                    FReadPos = 0;
                }
            }
            if (FPaused && LengthLocked() < FLimit / 2) {
                FPaused = false;
                resume = true;
            }
        }
        if (stop) {
            break;
        }
    }
    if (resume) {
        std::scoped_lock handler(FHandlerLock);
        if (FOnResume) {
            FOnResume();
        }
    }
    return total;
}

size_t TReceiveBuffer::Read(std::span<uint8_t> buffer) {
    size_t done = 0;
    return Take(buffer.size(), [&](std::span<const uint8_t> piece) {
        std::memcpy(buffer.data() + done, piece.data(), piece.size());
        done += piece.size();
    });
}

size_t TReceiveBuffer::Skip(size_t count) {
    return Take(count, nullptr);
}

size_t TReceiveBuffer::ReadToStream(const TSink& sink) {
    size_t total = 0;
    // A single block read to its end stops one pass; go on while bytes remain.
    for (;;) {
        const size_t n = Take(SIZE_MAX, sink);
        total += n;
        if (n == 0) {
            return total;
        }
    }
}

size_t TReceiveBuffer::GetDataLength() const {
    std::scoped_lock lock(FDataLock);
    return LengthLocked();
}

bool TReceiveBuffer::WaitForData(size_t count, int32_t timeoutMs) {
    std::unique_lock lock(FDataLock);
    auto ready = [&] { return LengthLocked() >= count || FClosed; };
    if (timeoutMs == 0) {
        return LengthLocked() >= count;
    }
    if (timeoutMs < 0) {
        FDataEvent.wait(lock, ready);
    } else {
        FDataEvent.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    return LengthLocked() >= count;
}

void TReceiveBuffer::Close() {
    {
        std::scoped_lock lock(FDataLock);
        FClosed = true;
    }
    FDataEvent.notify_all();
}

void TReceiveBuffer::Reopen() {
    std::scoped_lock lock(FDataLock);
    FClosed = false;
}

bool TReceiveBuffer::IsClosed() const {
    std::scoped_lock lock(FDataLock);
    return FClosed;
}

void TReceiveBuffer::SetOnDataReceived(TDataHandler handler) {
    std::scoped_lock lock(FHandlerLock);
    FOnDataReceived = std::move(handler);
}

void TReceiveBuffer::SetLimit(size_t limit, TDataHandler onResume) {
    {
        std::scoped_lock lock(FHandlerLock);
        FOnResume = std::move(onResume);
    }
    std::scoped_lock lock(FDataLock);
    FLimit = limit;
    FPaused = false;
}

bool TReceiveBuffer::PauseIfAboveLimit() {
    std::scoped_lock lock(FDataLock);
    if (FLimit == 0 || LengthLocked() <= FLimit) {
        return false;
    }
    FPaused = true;
    return true;
}

size_t TReceiveBuffer::BlockCount() const {
    std::scoped_lock lock(FDataLock);
    return FBlocks.size();
}

}  // namespace halvik
