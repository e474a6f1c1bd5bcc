/*
 * Keeps the receive buffer's two positions in step: bytes come in at the write position and are
 * consumed from the read position. A writer makes room, fills it and commits, and compaction
 * reclaims the space already read.
 */
#include "security/ssh/ScDataHandler.h"

#include <algorithm>
#include <cstring>

#include "crypto/ScError.h"

namespace halvik {

// Growing may move the storage, so spans taken earlier from Buffer, FreeRoom or Unread must not be
// used afterwards.
void TDataPacket::EnsureRoom(size_t count) {
    if (FBuffer.size() - FWritePosition < count) {
        FBuffer.resize(FWritePosition + count);
    }
}

void TDataPacket::Compact() {
    const size_t unread = Available();
    if (unread == 0) {
        FReadPosition = HeadRoom;
        FWritePosition = HeadRoom;
        return;
    }
    if (FReadPosition > HeadRoom && (unread > 1024 || FReadPosition > 1024)) {
        // With 10 unread bytes at 2004, they move to 4 and writing goes on at 14.
        std::memmove(FBuffer.data() + HeadRoom, FBuffer.data() + FReadPosition, unread);
        FReadPosition = HeadRoom;
        FWritePosition = HeadRoom + unread;
    }
}

void TDataPacket::Skip(size_t count) noexcept {
    FReadPosition += std::min(count, Available());
}

void TDataPacket::SetReadPosition(size_t position) {
    if (position < HeadRoom || position > FWritePosition) {
        throw EScError(seInvalidInputArgs);
    }
    FReadPosition = position;
}

void TDataPacket::Commit(size_t count) {
    if (count > FBuffer.size() - FWritePosition) {
        throw EScError(seInvalidInputArgs);
    }
    FWritePosition += count;
}

void TDataPacket::Append(std::span<const uint8_t> bytes) {
    EnsureRoom(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(FBuffer.data() + FWritePosition, bytes.data(), bytes.size());
    }
    FWritePosition += bytes.size();
}

}  // namespace halvik
