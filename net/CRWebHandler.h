#pragma once

// The buffered, reference-counted base of the HTTP client's connection: buffered reads, line
// reads and line writes over five operations the connection implements (WriteData,
// GetConnected, RaiseReadError, ReadNoWait, WaitForData).
//
// Ownership: created with one reference; every holder calls AddRef and Release, the last
// Release destroys the object (so it must be created with new). One thread uses the buffer
// at a time; the count itself is atomic.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvik {

class Encoding;
class TScCancellationToken;

class TCRWebHandler {
public:
    static constexpr int32_t BufferSize = 32768;
    // A line that needs this many buffered bytes is refused; a peer could otherwise make us
    // buffer without end.
    static constexpr int32_t MaxLineBytes = 3276800;

    TCRWebHandler();
    TCRWebHandler(const TCRWebHandler&) = delete;
    TCRWebHandler& operator=(const TCRWebHandler&) = delete;

    void AddRef() noexcept { FRefCount.fetch_add(1); }
    // Drops one reference; the last destroys the object. A count already below 1 fails an
    // assertion "<class>.Free RefCount = <n>". A null object is ignored.
    static void Release(TCRWebHandler* handler);
    int32_t RefCount() const noexcept { return FRefCount.load(); }

    virtual int32_t WriteData(std::span<const uint8_t> buffer) = 0;
    virtual bool GetConnected() = 0;
    // Raises the exception that says why the connection gave no data.
    virtual void RaiseReadError() = 0;
    virtual int32_t ReadNoWait(std::span<uint8_t> buffer) = 0;
    // True when buffered bytes wait; the connection also asks its transport.
    virtual bool WaitForData(int32_t timeoutMs) { return FReadPos < FReadCount; }
    virtual const char* ClassName() const { return "TCRWebHandler"; }
    // A response that is done with the connection: gives it back to the pool it came from
    // (nothing without one), or closes it when its stream is not at a message boundary.
    virtual void ReturnToPool() {}
    virtual void CloseConnection() {}

    int32_t WriteBuffer(std::span<const uint8_t> buffer) { return WriteData(buffer); }
    // Writes the text and CR LF in `encoding` (null: UTF-8).
    void WriteLine(const std::string& text, const Encoding* encoding = nullptr);
    // Drops buffered bytes and shrinks the buffer back to BufferSize.
    void ClearReadBuffer();
    // Reads more when fewer than `minCount` bytes are buffered and data comes within
    // `timeoutMs` (negative: read at once); returns the number of buffered bytes.
    int32_t Available(int32_t minCount, int32_t timeoutMs);
    // Buffered read with at most one receive; `buffer` may be empty-dataless (null data) to
    // drop up to `count` bytes. Returns the bytes taken.
    int32_t Read(uint8_t* buffer, int32_t count);
    // The next line without its CR LF (a lone LF does not end a line), decoded from
    // `encoding` (null: UTF-8). Empty when not connected. Raises "Read string is too large to
    // process" past MaxLineBytes, through RaiseReadError when the connection gives no more
    // data, and when `token` is cancelled.
    // `maxLineBytes` bounds one line (its CR LF not counted) for readers of untrusted heads.
    std::string ReadLine(const Encoding* encoding = nullptr, const TScCancellationToken* token = nullptr,
                         int32_t maxLineBytes = MaxLineBytes);

    int32_t BufferedCount() const { return FReadCount - FReadPos; }
    size_t ReadBufferCapacity() const { return FReadBuffer.size(); }

protected:
    virtual ~TCRWebHandler() = default;

private:
    int32_t TakeFromBuffer(uint8_t* buffer, int32_t count);
    void Compact();

    std::atomic<int32_t> FRefCount{1};
    std::vector<uint8_t> FTextBuffer;
    std::vector<uint8_t> FReadBuffer;
    int32_t FReadPos = 0;
    int32_t FReadCount = 0;
};

}  // namespace halvik
