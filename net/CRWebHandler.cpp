/*
 * Keeps received bytes in one growing buffer and hands them out as raw blocks or decoded lines,
 * while a derived connection supplies the actual receives and sends. Unread bytes lie from
 * FReadPos up to FReadCount: Available and ReadLine append behind them, Read and ReadLine take
 * from the front, and Compact then resets or shifts both positions. Read depends on that reset,
 * because it receives only when the buffer is empty. Outgoing lines go a separate way, through
 * FTextBuffer to WriteData.
 */
#include "net/CRWebHandler.h"

#include <algorithm>
#include <cstring>

#include "base/Assert.h"
#include "base/CancellationToken.h"
#include "base/Encoding.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {
const char* const SReadNoWaitInternalError = "ReadNoWait internal error";
const char* const SStringIsTooLarge = "Read string is too large to process";
}  // namespace

TCRWebHandler::TCRWebHandler() : FTextBuffer(BufferSize), FReadBuffer(BufferSize) {}

void TCRWebHandler::Release(TCRWebHandler* handler) {
    if (handler == nullptr) {
        return;
    }
    const int32_t count = handler->FRefCount.load();
    HALVIK_ASSERT(count >= 1,
                  std::string(handler->ClassName()) + ".Free RefCount = " + std::to_string(count));
    // fetch_sub returns the count before the subtraction, so 1 means this call dropped the last
    // reference.
    if (handler->FRefCount.fetch_sub(1) == 1) {
        delete handler;
    }
}

void TCRWebHandler::WriteLine(const std::string& text, const Encoding* encoding) {
    const Encoding& enc = encoding != nullptr ? *encoding : Encoding::UTF8();
    const TBytes bytes = enc.GetBytes(text + "\r\n");
    // The buffer grows to the longest line written and is kept, so later lines need no new
    // allocation here.
    if (FTextBuffer.size() < bytes.size()) {
        FTextBuffer.resize(bytes.size());
    }
    std::memcpy(FTextBuffer.data(), bytes.data(), bytes.size());
    WriteBuffer(std::span<const uint8_t>(FTextBuffer.data(), bytes.size()));
}

void TCRWebHandler::ClearReadBuffer() {
    // Swapping with a fresh vector gives the memory back; a resize would keep the grown capacity.
    std::vector<uint8_t>(BufferSize).swap(FReadBuffer);
    FReadPos = 0;
    FReadCount = 0;
}

void TCRWebHandler::Compact() {
    if (FReadPos == FReadCount) {
        FReadPos = 0;
        FReadCount = 0;
    } else if (FReadPos >= BufferSize) {
        // Consumed bytes are shifted out only once 32768 of them have piled up, so small reads
        // don't move the rest each time.
        std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos,
                     static_cast<size_t>(FReadCount - FReadPos));
        FReadCount -= FReadPos;
        FReadPos = 0;
    }
}

int32_t TCRWebHandler::TakeFromBuffer(uint8_t* buffer, int32_t count) {
    if (count < 1 || FReadPos >= FReadCount) {
        return 0;
    }
    const int32_t n = std::min(count, FReadCount - FReadPos);
    if (buffer != nullptr) {
        std::memcpy(buffer, FReadBuffer.data() + FReadPos, static_cast<size_t>(n));
    }
    FReadPos += n;
    Compact();
    return n;
}

int32_t TCRWebHandler::Read(uint8_t* buffer, int32_t count) {
    const int32_t taken = TakeFromBuffer(buffer, count);
    if (count - taken <= 0) {
        return taken;
    }
    // A short take must have emptied the buffer, and Compact then zeroed both positions. Bytes
    // still here would be overwritten by the receive below.
    if (FReadPos != 0 || FReadCount != 0) {
        throw Exception(SReadNoWaitInternalError);
    }
    int32_t more = 0;
    if (buffer != nullptr && count - taken >= 2048) {
        // Large reads go straight into the caller's memory.
        more = ReadNoWait(std::span<uint8_t>(buffer + taken, static_cast<size_t>(count - taken)));
    } else {
        const int32_t received = ReadNoWait(std::span<uint8_t>(FReadBuffer.data(), FReadBuffer.size()));
        if (received < 1) {
            return taken;
        }
        FReadCount += received;
        more = TakeFromBuffer(buffer != nullptr ? buffer + taken : nullptr, count - taken);
    }
    return more > 0 ? taken + more : taken;
}

int32_t TCRWebHandler::Available(int32_t minCount, int32_t timeoutMs) {
    if (FReadCount - FReadPos < minCount && (timeoutMs < 0 || WaitForData(timeoutMs))) {
        // The buffer grows by one block at most and is filled by one receive, so the result may
        // still be below minCount.
        if (static_cast<size_t>(FReadCount) + static_cast<size_t>(minCount) > FReadBuffer.size()) {
            FReadBuffer.resize(FReadBuffer.size() + BufferSize);
        }
        const int32_t n = ReadNoWait(std::span<uint8_t>(
            FReadBuffer.data() + FReadCount, FReadBuffer.size() - static_cast<size_t>(FReadCount)));
        if (n > 0) {
            FReadCount += n;
        }
    }
    return FReadCount - FReadPos;
}

std::string TCRWebHandler::ReadLine(const Encoding* encoding, const TScCancellationToken* token,
                                    int32_t maxLineBytes) {
    if (!GetConnected()) {
        return std::string();
    }
    int32_t searchFrom = FReadPos;
    int32_t lineFeed = -1;
    auto search = [&] {
        // The scan resumes where the last one stopped but looks one byte back, so a CR ending one
        // receive pairs with an LF opening the next.
        for (int32_t i = std::max(searchFrom, FReadPos + 1); i < FReadCount; ++i) {
            if (FReadBuffer[static_cast<size_t>(i)] == 10 && FReadBuffer[static_cast<size_t>(i - 1)] == 13) {
                lineFeed = i;
                return;
            }
        }
        searchFrom = FReadCount;
    };
    search();
    while (lineFeed < 0) {
        // With maxLineBytes 10, 11 pending bytes may still be ten and a CR; 12 without a CR LF
        // cannot be a permitted line.
        if (FReadCount >= MaxLineBytes || FReadCount - FReadPos > maxLineBytes + 1) {
            throw Exception(SStringIsTooLarge);
        }
        if (static_cast<size_t>(FReadCount) == FReadBuffer.size()) {
            FReadBuffer.resize(FReadBuffer.size() + BufferSize);
        }
        const int32_t n = ReadNoWait(std::span<uint8_t>(
            FReadBuffer.data() + FReadCount, FReadBuffer.size() - static_cast<size_t>(FReadCount)));
        if (n < 1) {
            RaiseReadError();
            throw Exception(SReadNoWaitInternalError);  // RaiseReadError must raise
        }
        FReadCount += n;
        if (token != nullptr) {
            token->ThrowIfCancellationRequested();
        }
        search();
    }
    // A line found by the first search never passed the check in the loop, so its length is tested
    // here.
    if (lineFeed - 1 - FReadPos > maxLineBytes) {
        throw Exception(SStringIsTooLarge);
    }
    const Encoding& enc = encoding != nullptr ? *encoding : Encoding::UTF8();
    const auto lineBytes =
        std::span<const uint8_t>(FReadBuffer.data() + FReadPos, static_cast<size_t>(lineFeed - 1 - FReadPos));
    // Decoding comes before Compact, which may move the bytes that lineBytes points at.
    std::string line = enc.GetAnsiString(lineBytes);
    FReadPos = lineFeed + 1;
    Compact();
    return line;
}

}  // namespace halvik
