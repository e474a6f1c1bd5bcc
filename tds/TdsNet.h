#pragma once

// The TDS engine's two byte streams and its byte-order helpers.
//
// TTDSWriteMemoryStream: one growable buffer in which a request is assembled before the
// packet layer cuts it into packets (the first 8 bytes are header room).
// TTDSReadMemoryStream: the bodies of all packets of one response as one continuous byte
// stream. Packets are appended to pages of 65532 bytes, by the consumer itself or by the
// connection's background reader; the consumer reads inside the current page without a lock
// and takes the page lock only when it runs out of known bytes.
//
// Everything inside TDS packets is little-endian except the fields the protocol fixes as
// big-endian (packet header length, login acknowledgement versions), which use the Swap
// helpers or the big-endian loads of base/ByteOrder.h.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"

namespace halvik {

class TBlob;

inline int16_t SwapSmallInt(int16_t v) {
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v)));
}
inline uint16_t SwapWord(uint16_t v) {
    return __builtin_bswap16(v);
}
inline int32_t SwapInteger(int32_t v) {
    return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
}
inline uint32_t SwapCardinal(uint32_t v) {
    return __builtin_bswap32(v);
}
inline int64_t SwapInt64(int64_t v) {
    return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v)));
}

// The request buffer: Consumed <= Size <= Capacity <= 2147483647. Used by one thread.
class TTDSMemoryStream {
public:
    static constexpr int64_t InitialCapacity = 4096;
    // A buffer grown past this falls back to InitialCapacity on Reset.
    static constexpr int64_t ResetThreshold = 32768;
    static constexpr int64_t MaxCapacity = 2147483647;

    TTDSMemoryStream();
    virtual ~TTDSMemoryStream() = default;

    uint8_t* Memory() { return FBuffer.data(); }
    const uint8_t* Memory() const { return FBuffer.data(); }
    int64_t Size() const { return FSize; }
    int64_t Capacity() const { return static_cast<int64_t>(FBuffer.size()); }
    int64_t Consumed() const { return FConsumed; }
    std::span<const uint8_t> Bytes() const { return {FBuffer.data(), static_cast<size_t>(FSize)}; }

    void Clear();
    void Reset();
    // Trades buffers, sizes and positions with `other` (no byte is copied).
    void SwapWith(TTDSMemoryStream& other) noexcept {
        FBuffer.swap(other.FBuffer);
        std::swap(FConsumed, other.FConsumed);
        std::swap(FSize, other.FSize);
    }
    virtual void Compact();
    void Consume(int64_t count);
    // Raises "Size %d exceeds limits" above MaxCapacity; otherwise at least doubles.
    void SetCapacity(int64_t newSize);
    void CheckCapacity(int64_t count) { CheckCapacity(FSize, count); }
    void CheckCapacity(int64_t position, int64_t count);
    // Counts `count` bytes the caller placed (or reserves) in the buffer; they must fit.
    void Skip(int64_t count);

protected:
    std::vector<uint8_t> FBuffer;  // its size is the capacity
    int64_t FConsumed = 0;
    int64_t FSize = 0;
};

class TTDSWriteMemoryStream : public TTDSMemoryStream {
public:
    TTDSWriteMemoryStream() = default;

    // Copies to `position` (growing as needed) without changing Size; patches a length.
    void WriteAt(std::span<const uint8_t> source, int64_t position);

    void WriteByte(uint8_t v) { Append(&v, 1); }
    void WriteWord(uint16_t v) {
        uint8_t b[2];
        StoreLE16(b, v);
        Append(b, 2);
    }
    void WriteInteger(uint32_t v) {
        uint8_t b[4];
        StoreLE32(b, v);
        Append(b, 4);
    }
    void WriteInt64(uint64_t v) {
        uint8_t b[8];
        StoreLE64(b, v);
        Append(b, 8);
    }
    void WriteSingle(float v);
    void WriteDouble(double v);
    void Write(std::span<const uint8_t> source) {
        Append(source.data(), static_cast<int64_t>(source.size()));
    }
    void WriteWideChars(std::u16string_view s);
    void WriteBytes(std::string_view bytes) {
        Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    }
    // One length byte, then the bytes; callers pass at most 255 bytes.
    void WriteBVarByte(std::span<const uint8_t> source);
    void WriteBVarString(std::string_view s);
    void WriteBVarWideString(std::u16string_view s);
    // Two-byte length; more than 65535 bytes raises "US_VARBYTE size %d exceeds max length %d".
    virtual void WriteUSVarByte(std::span<const uint8_t> source);
    virtual void WriteUSVarBytes(std::span<const uint8_t> source) { WriteUSVarByte(source); }
    void WriteUSVarString(std::string_view s, bool withTerminator);
    // Two-byte byte length; more than 32767 units raises the US_VARBYTE message.
    virtual void WriteUSVarWideString(std::u16string_view s);
    // Blob forms: the blob's size as the length, then its bytes, copied straight into the
    // buffer. Sizes above the length field raise "B_VARBYTE size %d exceeds max length %d"
    // (255) or the US_VARBYTE message (65535); the stream is left unchanged.
    void WriteBVarBlob(const TBlob& blob);
    virtual void WriteUSVarBlob(const TBlob& blob);
    void WriteLongVarBlob(const TBlob& blob);
    // Four-byte length.
    void WriteLongVarByte(std::span<const uint8_t> source);
    virtual void WriteLongVarBytes(std::span<const uint8_t> source) { WriteLongVarByte(source); }
    void WriteLongVarString(std::string_view s, bool withTerminator);
    virtual void WriteLongVarWideString(std::u16string_view s);

private:
    void Append(const uint8_t* source, int64_t count);
    void AppendBlob(const TBlob& blob, uint32_t size);
};

class TTDSCommandContext;
class TTDSReader;

// One 64 KiB page of the read stream: the bytes filled so far, then the data.
struct TStreamPage {
    static constexpr int32_t DataSize = 65532;
    int32_t Count = 0;  // guarded by the stream's lock
    uint8_t Data[DataSize];
};

// The response stream. One consumer thread reads; the background reader (or the consumer
// itself) appends packets. Position fields belong to the consumer; the page list and every
// page's Count are read and written under FLock, and a Count is raised only after its bytes
// are in place. Lock order: the reader's lock, then FLock.
class TTDSReadMemoryStream {
public:
    // firstPage: a page to start with (its bytes are ignored); null allocates one.
    explicit TTDSReadMemoryStream(TTDSCommandContext* context, std::unique_ptr<TStreamPage> firstPage = nullptr);
    ~TTDSReadMemoryStream();

    TTDSReadMemoryStream(const TTDSReadMemoryStream&) = delete;
    TTDSReadMemoryStream& operator=(const TTDSReadMemoryStream&) = delete;

    void Clear();
    // Hands the first page over, for a stream that is about to be freed (nothing may read or
    // append to it after this). Null when it was handed over already.
    std::unique_ptr<TStreamPage> TakeFirstPage();
    // True when an unread byte is buffered.
    bool HasData();
    // True when another byte of the response can be read; false once the response is complete
    // and every byte of it read. Past the bytes buffered it waits for the next packet (or for
    // the background reader's turn on it): the completion mark follows a packet's bytes, and
    // a response may end in an empty packet, so only that packet tells whether a token follows.
    bool HasMoreData() { return FPagePos < FPageCount || HasMoreDataSlow(); }
    int64_t Position() const { return static_cast<int64_t>(FPageIndex) * TStreamPage::DataSize + FPagePos; }
    int64_t Size();
    // Bytes buffered in whole pages beyond the consumer's page: what the background reader
    // has read ahead (safe from any thread).
    int64_t ReadAheadBytes();

    // Reads exactly dest.size() bytes, fetching packets as needed. When the response is
    // complete and fewer bytes remain, raises "unexpected end of response".
    void Read(std::span<uint8_t> dest) {
        // Inside the current page: one copy, no call.
        if (static_cast<int64_t>(dest.size()) <= FPageCount - FPagePos) {
            if (!dest.empty()) {
                std::memcpy(dest.data(), FPageData + FPagePos, dest.size());
            }
            FPagePos += static_cast<int32_t>(dest.size());
            return;
        }
        ReadSlow(dest);
    }
    // Passes over `count` bytes; a negative count raises "Invalid skip count %lld".
    void Skip(int64_t count);

    // The token about to be read starts here: the stream keeps every page from this byte on
    // until the next mark, so that a reader stopped inside the token (its call cancelled while
    // the rest of the token was awaited) can be followed by another that reads the token again
    // from its first byte (RewindToMark). Two stores while the consumer stays on one page.
    void MarkToken() {
        if (FPageIndex != FMarkIndex || FMarkLost) [[unlikely]] {
            MoveMark();
        }
        FMarkPos = FPagePos;
        FMarkToken = 0;
    }
    // The same for item `item` of the body of a ROW or PARAMS token (`token`) whose byte was
    // read already: item 0 is the body's start, item k the k-th value of the row or parameters.
    void MarkItem(uint8_t token, int32_t item) {
        if (FPageIndex != FMarkIndex || FMarkLost) [[unlikely]] {
            MoveMark();
        }
        FMarkPos = FPagePos;
        FMarkToken = token;
        FMarkItem = item;
    }
    // A value of a ROW or PARAMS token (`token`) begins here, item `item` of its body. Where a
    // token outgrew its mark (a row of megabytes, see MaxMarkedPages), the mark moves here, so
    // that a stop between values can still be resumed from the value's first byte. One store
    // and a test on the careful decode paths.
    void BeginItem(uint8_t token, int32_t item) {
        FItem = item;
        FItemToken = token;
        if (FMarkLost) [[unlikely]] {
            MarkItem(token, item);
        }
    }
    // The body of a value that may be longer than a mark keeps (its length in four bytes) is
    // read next, `length` bytes of the item BeginItem named: should the mark be given up
    // inside it, a stop there is resumed by skipping to the value's end (see ResumeAt).
    void BeginLongValue(uint32_t length) { FValueEnd = Position() + length; }
    // The token code of the last mark (0: the mark is at a token's first byte).
    uint8_t MarkedToken() const { return FMarkToken; }
    int32_t MarkedItem() const { return FMarkItem; }
    // Whether the stream can go back to the last mark: false once the token grew beyond
    // MaxMarkedPages pages, whose first ones were then given back (a value of megabytes).
    bool CanRewind() const { return !FMarkLost; }
    // Goes back to the last mark (CanRewind must hold); the bytes from there are read again.
    void RewindToMark();
    // The most pages a token keeps for its rewind (about 4 MB).
    static constexpr int32_t MaxMarkedPages = 64;

    // A stop (a cancel, the query time-out) ended the call that read this stream where the
    // read stood, maybe inside a token, whatever arrives after: from then on only the
    // connection's conversation reads the stream again, from where ResumeAt says (a token loop
    // or a drain that met it would take the middle of a token for a token). Written by the
    // stopping thread as it raises the stop, read at every later decision on the answer;
    // cleared when the conversation takes the stream up (TakeStop) and by Clear.
    void NoteStop() noexcept { FStopped.store(true, std::memory_order_relaxed); }
    bool Stopped() const noexcept { return FStopped.load(std::memory_order_relaxed); }
    // Where the reading of a stopped stream goes on.
    enum class TResumeKind : uint8_t {
        rkMark,       // back at the mark: a token's first byte, or an item of a row or parameters
        rkValueEnd,   // the mark was given up inside a long value: past the value's end, the
                      // item after it next
        rkUnknown,    // the mark was given up inside anything else (a token of megabytes that
                      // is no value): nothing tells where the token ends
    };
    struct TResumePoint {
        TResumeKind Kind = TResumeKind::rkMark;
        uint8_t Token = 0;  // 0: a token's first byte; otherwise ROW or PARAMS ...
        int32_t Item = 0;   // ... and the item read next
    };
    // For the conversation, once: clears the stop record, puts the read where the stopped read
    // resumes (back at the mark, or at the end of the long value it was inside of) and tells
    // what follows there.
    TResumePoint TakeStop();
    // The absolute position of the last mark; for tests that look at where a stop left a read.
    int64_t MarkPosition() const {
        return static_cast<int64_t>(FMarkIndex) * TStreamPage::DataSize + FMarkPos;
    }
    // The code of the token the last mark is in (the byte at the mark, or the token of an item
    // mark), 0 when the mark's page is gone or its byte has not been read; for the same tests.
    uint8_t TokenAtMark() const;

    // Fast paths inside the current page; no lock, no allocation.
    uint8_t ReadByte() {
        if (FPagePos < FPageCount) {
            return FPageData[FPagePos++];
        }
        return ReadByteSlow();
    }
    uint16_t ReadWord() { return ReadLittle<uint16_t, LoadLE16>(); }
    uint32_t ReadInteger() { return ReadLittle<uint32_t, LoadLE32>(); }
    uint64_t ReadInt64() { return ReadLittle<uint64_t, LoadLE64>(); }
    int8_t ReadShortInt() { return static_cast<int8_t>(ReadByte()); }
    int16_t ReadSmallInt() { return static_cast<int16_t>(ReadWord()); }
    int32_t ReadSignedInteger() { return static_cast<int32_t>(ReadInteger()); }
    float ReadSingle();
    double ReadDouble();

    // A four-byte length, refused above 2147483647 ("Length %u exceeds limits").
    uint32_t ReadLongLength();
    std::vector<uint8_t> ReadBVarBytes();
    std::vector<uint8_t> ReadUSVarBytes();
    std::vector<uint8_t> ReadLongVarBytes();
    // `length` bytes as an 8-bit string.
    std::string ReadAnsiString(int32_t length);
    // `length` UTF-16 units, cut after the last non-zero unit.
    std::u16string ReadWideString(int32_t length);
    // `length` bytes as an 8-bit string (isAnsi), or `length` UTF-16 units without their
    // trailing zero units as UTF-8 text; a length of 0 or less gives "".
    std::string ReadString(int32_t length, bool isAnsi);
    std::string ReadBVarString(bool isAnsi) { return ReadString(ReadByte(), isAnsi); }
    std::string ReadUSVarString(bool isAnsi) { return ReadString(ReadWord(), isAnsi); }

    // The unread bytes of the current page: a window a decoder may read straight from when it
    // holds everything the decoder needs, then pass over with Consume. Never crosses a page.
    const uint8_t* PageWindow() const { return FPageData + FPagePos; }
    int32_t PageWindowSize() const { return FPageCount - FPagePos; }
    // Passes over `count` bytes of the window (0 <= count <= PageWindowSize()).
    void Consume(int32_t count) { FPagePos += count; }

    uint8_t PeekByte() {
        if (FPagePos < FPageCount) {
            return FPageData[FPagePos];
        }
        return PeekByteSlow();
    }
    // Copies dest.size() bytes that begin `offset` bytes ahead; consumes nothing.
    void Peek(std::span<uint8_t> dest, int64_t offset);

    void SetEndPosition(int64_t value) { FEndPosition = value; }
    int64_t EndPosition() const { return FEndPosition; }
    void SkipToEndPosition();

    // Packet side (called with the reader's lock held, on the consumer or the reader thread).
    // Reads one packet's body onto the end of the pages; true on the last packet.
    bool ReadPacket();
    // A read on a transport that receives into caller memory (CanReceiveNoWait), by the
    // background reader's turn or a call's own thread: what has arrived goes straight into the
    // pages, each packet's body in its place and the headers beside them, several packets per
    // receive. Returns after one receive that brought bytes: true once the last packet is
    // complete. Waits through `reader` (WaitForMore) when nothing has arrived; false, nothing
    // read, when that wait ends without data (the stream taken from the thread) or is left to
    // the caller (a call's own thread waits without the reader's lock).
    bool ReceivePackets(TTDSReader& reader);
    // Reads one packet and drops it; true on the last packet.
    bool SkipPacket();
    // Asks the connection's reader for the next packet (waits while the background thread
    // reads one). A SocketException goes to the protocol's socket-error handler.
    void FetchPacket();
    void ReadResponse();
    void SkipResponse();
    // Raises an error the background reader met (a socket error through the protocol's
    // socket-error handler), once; nothing when there is none.
    void RaiseReaderError();
    // Stops background reading into this stream and drops the buffered packets.
    void StopBackgroundRead();

    TTDSCommandContext* Context() const { return FContext; }
    size_t PooledPageCount();

private:
    // A little-endian integer: straight from the current page when it holds all of it,
    // else gathered across pages by Read.
    template <typename T, T (*Load)(const uint8_t*)>
    T ReadLittle() {
        constexpr int32_t size = sizeof(T);
        if (FPagePos + size <= FPageCount) {
            const T v = Load(FPageData + FPagePos);
            FPagePos += size;
            return v;
        }
        uint8_t b[sizeof(T)];
        Read(b);
        return Load(b);
    }
    uint8_t ReadByteSlow();
    bool HasMoreDataSlow();
    // Tells a background reader held back by its read-ahead limit that a page was consumed and
    // readAheadBytes are still buffered beyond the consumer's page.
    void NotifyConsumed(int64_t readAheadBytes);
    uint8_t PeekByteSlow();
    // The mark moves to the consumer's page: the pages before it go back to the pool.
    void MoveMark();
    void ReadSlow(std::span<uint8_t> dest);
    // Makes more bytes readable or raises; never returns without progress.
    void NextData();
    std::unique_ptr<TStreamPage> TakePage();
    void ReturnPage(std::unique_ptr<TStreamPage> page);
    template <typename TFetch>
    void HandleSocketErrors(TFetch fetch);

    TTDSCommandContext* FContext;                          // owner; not owned
    mutable std::mutex FLock;                              // guards FPages, every page's Count, FFreePages
    std::vector<std::unique_ptr<TStreamPage>> FPages;      // null entries for pages already read
    std::vector<std::unique_ptr<TStreamPage>> FFreePages;  // pool of pages to reuse
    std::vector<uint8_t> FSkipBuffer;
    // The packets ReceivePackets gives room for (see there); whoever holds the reader's lock.
    static constexpr int32_t MinReceiveAhead = 8;
    int32_t FReceiveAhead = MinReceiveAhead;
    // Consumer position; touched by the consumer only (FPageIndex changes under FLock).
    const uint8_t* FPageData = nullptr;
    int32_t FPageCount = 0;
    int32_t FPageIndex = 0;
    int32_t FPagePos = 0;
    int64_t FEndPosition = -1;
    bool FFreeReadPages = true;
    // The token mark (see MarkToken): pages from FMarkIndex on are kept while the consumer
    // reads on; pages before it are given back as the mark moves.
    int32_t FMarkIndex = 0;
    int32_t FMarkPos = 0;
    int32_t FMarkItem = 0;
    uint8_t FMarkToken = 0;  // see MarkItem
    bool FMarkLost = false;
    // The item being read (BeginItem) and the end of the long value being read (BeginLongValue;
    // a position behind the read means none).
    uint8_t FItemToken = 0;
    int32_t FItem = 0;
    int64_t FValueEnd = -1;
    std::atomic<bool> FStopped{false};  // see NoteStop
};

}  // namespace halvik
