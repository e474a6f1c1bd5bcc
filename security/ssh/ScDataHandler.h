#pragma once

// Received bytes and their consumer: the receive buffer of an SSH socket and the abstract
// handler that cuts packets out of it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik {

class Exception;

// A byte buffer with a read and a write position; the unread bytes lie between them. The
// four bytes before the read position are always there (the buffer starts at index 4), so
// a packet decoded in place may use them. It only grows: once it is large enough, packets
// are received without allocation.
class TDataPacket {
public:
    static constexpr size_t InitialSize = 264192;
    static constexpr size_t HeadRoom = 4;

    TDataPacket() : FBuffer(InitialSize) {}

    TDataPacket(const TDataPacket&) = delete;
    TDataPacket& operator=(const TDataPacket&) = delete;

    // Grows the buffer so that count bytes are free after the write position.
    void EnsureRoom(size_t count);
    // Moves the unread bytes back to index 4 when nothing is unread, more than 1024 bytes
    // are unread, or the read position is beyond 1024; otherwise leaves them.
    void Compact();

    bool HasData() const noexcept { return FReadPosition < FWritePosition; }
    size_t Available() const noexcept { return FWritePosition - FReadPosition; }
    size_t ReadPosition() const noexcept { return FReadPosition; }
    size_t WritePosition() const noexcept { return FWritePosition; }
    // Moves the read position forward by count (at most to the write position).
    void Skip(size_t count) noexcept;
    // Sets the read position (between 4 and the write position).
    void SetReadPosition(size_t position);

    // The whole buffer: bytes are decoded in place.
    std::span<uint8_t> Buffer() noexcept { return FBuffer; }
    std::span<const uint8_t> Unread() const noexcept {
        return std::span<const uint8_t>(FBuffer).subspan(FReadPosition, Available());
    }
    // The free room after the write position; Commit(count) makes count of it unread bytes.
    std::span<uint8_t> FreeRoom() noexcept { return std::span<uint8_t>(FBuffer).subspan(FWritePosition); }
    void Commit(size_t count);
    // Copies bytes in at the write position (growing when needed).
    void Append(std::span<const uint8_t> bytes);

private:
    std::vector<uint8_t> FBuffer;
    size_t FReadPosition = HeadRoom;
    size_t FWritePosition = HeadRoom;
};

// Consumes received bytes. The socket calls ProcessData with every block it receives;
// need tells how many more bytes the handler needs before it can go on (0: whatever comes).
class TDataHandler {
public:
    virtual ~TDataHandler() = default;

    virtual void ProcessData(TDataPacket& data, size_t& need) = 0;
    virtual void OnError(const Exception& error) = 0;
    virtual void OnClosed() = 0;
};

}  // namespace halvik
