#include "tds/TdsNet.h"

#include <algorithm>
#include <bit>

#include "base/Assert.h"
#include "base/Encoding.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"
#include "net/CRVio.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsProtocol.h"
#include "tds/TdsReader.h"

namespace halvik {

namespace {

const char* const SSizeExceedsLimits = "Size %lld exceeds limits";
const char* const SUSVarByteTooLong = "US_VARBYTE size %lld exceeds max length %d";
const char* const SBVarByteTooLong = "B_VARBYTE size %lld exceeds max length %d";
const char* const SLengthExceedsLimits = "Length %u exceeds limits";
const char* const SUnexpectedEnd = "unexpected end of response";
const char* const SInvalidSkipCount = "Invalid skip count %lld";

// Free pages kept for reuse; beyond this a released page goes back to the heap.
constexpr size_t MaxPooledPages = 32;

}  // namespace

// ---------------------------------------------------------------------------------------
// TTDSMemoryStream

TTDSMemoryStream::TTDSMemoryStream() : FBuffer(static_cast<size_t>(InitialCapacity)) {}

void TTDSMemoryStream::Clear() {
    FConsumed = 0;
    FSize = 0;
}

void TTDSMemoryStream::Reset() {
    Clear();
    if (Capacity() > ResetThreshold) {
        std::vector<uint8_t>(static_cast<size_t>(InitialCapacity)).swap(FBuffer);
    }
}

void TTDSMemoryStream::Compact() {
    if (FConsumed >= ResetThreshold) {
        std::memmove(FBuffer.data(), FBuffer.data() + FConsumed, static_cast<size_t>(FSize - FConsumed));
        FSize -= FConsumed;
        FConsumed = 0;
    }
}

void TTDSMemoryStream::Consume(int64_t count) {
    FConsumed += count;
}

void TTDSMemoryStream::SetCapacity(int64_t newSize) {
    if (newSize > MaxCapacity) {
        throw Exception(VioFormat(SSizeExceedsLimits, static_cast<long long>(newSize)));
    }
    if (Capacity() >= newSize) {
        return;
    }
    int64_t capacity = std::min<int64_t>(Capacity() * 2, MaxCapacity);
    if (capacity < newSize) {
        capacity = newSize;
    }
    FBuffer.resize(static_cast<size_t>(capacity));
}

void TTDSMemoryStream::CheckCapacity(int64_t position, int64_t count) {
    if (position + count > Capacity()) {
        SetCapacity(position + count);
    }
}

void TTDSMemoryStream::Skip(int64_t count) {
    HALVIK_ASSERT(count >= 0 && FSize + count <= Capacity(), "skip beyond capacity");
    FSize += count;
}

// ---------------------------------------------------------------------------------------
// TTDSWriteMemoryStream

void TTDSWriteMemoryStream::Append(const uint8_t* source, int64_t count) {
    if (count <= 0) {
        return;
    }
    CheckCapacity(count);
    std::memcpy(FBuffer.data() + FSize, source, static_cast<size_t>(count));
    FSize += count;
}

void TTDSWriteMemoryStream::WriteAt(std::span<const uint8_t> source, int64_t position) {
    HALVIK_ASSERT(position >= 0, "negative position");
    CheckCapacity(position, static_cast<int64_t>(source.size()));
    if (!source.empty()) {
        std::memcpy(FBuffer.data() + position, source.data(), source.size());
    }
}

void TTDSWriteMemoryStream::WriteSingle(float v) {
    WriteInteger(std::bit_cast<uint32_t>(v));
}

void TTDSWriteMemoryStream::WriteDouble(double v) {
    WriteInt64(std::bit_cast<uint64_t>(v));
}

void TTDSWriteMemoryStream::WriteWideChars(std::u16string_view s) {
    CheckCapacity(static_cast<int64_t>(s.size()) * 2);
    for (const char16_t unit : s) {
        WriteWord(static_cast<uint16_t>(unit));
    }
}

void TTDSWriteMemoryStream::WriteBVarByte(std::span<const uint8_t> source) {
    WriteByte(static_cast<uint8_t>(source.size()));
    Write(source);
}

void TTDSWriteMemoryStream::WriteBVarString(std::string_view s) {
    WriteByte(static_cast<uint8_t>(s.size()));
    WriteBytes(s);
}

void TTDSWriteMemoryStream::WriteBVarWideString(std::u16string_view s) {
    WriteByte(static_cast<uint8_t>(s.size() * 2));
    WriteWideChars(s);
}

void TTDSWriteMemoryStream::WriteUSVarByte(std::span<const uint8_t> source) {
    if (source.size() > 65535) {
        throw Exception(VioFormat(SUSVarByteTooLong, static_cast<long long>(source.size()), 65535));
    }
    WriteWord(static_cast<uint16_t>(source.size()));
    Write(source);
}

void TTDSWriteMemoryStream::WriteUSVarString(std::string_view s, bool withTerminator) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    if (withTerminator) {
        bytes.push_back(0);
    }
    WriteUSVarBytes(bytes);
}

void TTDSWriteMemoryStream::WriteUSVarWideString(std::u16string_view s) {
    const int64_t byteCount = static_cast<int64_t>(s.size()) * 2;
    if (byteCount > 65534) {
        throw Exception(VioFormat(SUSVarByteTooLong, static_cast<long long>(byteCount), 65535));
    }
    WriteWord(static_cast<uint16_t>(byteCount));
    WriteWideChars(s);
}

void TTDSWriteMemoryStream::AppendBlob(const TBlob& blob, uint32_t size) {
    if (size == 0) {
        return;
    }
    CheckCapacity(size);
    const uint32_t read = blob.Read(0, size, FBuffer.data() + FSize);
    FSize += read;
}

void TTDSWriteMemoryStream::WriteBVarBlob(const TBlob& blob) {
    const uint32_t size = blob.GetSize();
    if (size > 255) {
        throw Exception(VioFormat(SBVarByteTooLong, static_cast<long long>(size), 255));
    }
    WriteByte(static_cast<uint8_t>(size));
    AppendBlob(blob, size);
}

void TTDSWriteMemoryStream::WriteUSVarBlob(const TBlob& blob) {
    const uint32_t size = blob.GetSize();
    if (size > 65535) {
        throw Exception(VioFormat(SUSVarByteTooLong, static_cast<long long>(size), 65535));
    }
    WriteWord(static_cast<uint16_t>(size));
    AppendBlob(blob, size);
}

void TTDSWriteMemoryStream::WriteLongVarBlob(const TBlob& blob) {
    const uint32_t size = blob.GetSize();
    WriteInteger(size);
    AppendBlob(blob, size);
}

void TTDSWriteMemoryStream::WriteLongVarByte(std::span<const uint8_t> source) {
    WriteInteger(static_cast<uint32_t>(source.size()));
    Write(source);
}

void TTDSWriteMemoryStream::WriteLongVarString(std::string_view s, bool withTerminator) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    if (withTerminator) {
        bytes.push_back(0);
    }
    WriteLongVarBytes(bytes);
}

void TTDSWriteMemoryStream::WriteLongVarWideString(std::u16string_view s) {
    WriteInteger(static_cast<uint32_t>(s.size() * 2));
    WriteWideChars(s);
}

// ---------------------------------------------------------------------------------------
// TTDSReadMemoryStream: pages and reading

TTDSReadMemoryStream::TTDSReadMemoryStream(TTDSCommandContext* context, std::unique_ptr<TStreamPage> firstPage)
    : FContext(context) {
    // Not zero-filled, as TakePage's: every new stream (one per command) paid for 64 KB of zeros.
    if (!firstPage) {
        firstPage = std::make_unique_for_overwrite<TStreamPage>();
    }
    firstPage->Count = 0;
    FPages.push_back(std::move(firstPage));
    FPageData = FPages[0]->Data;
}

std::unique_ptr<TStreamPage> TTDSReadMemoryStream::TakeFirstPage() {
    std::scoped_lock lock(FLock);
    FPageData = nullptr;
    FPageCount = 0;
    FPagePos = 0;
    return FPages.empty() ? nullptr : std::move(FPages[0]);
}

TTDSReadMemoryStream::~TTDSReadMemoryStream() = default;

std::unique_ptr<TStreamPage> TTDSReadMemoryStream::TakePage() {
    {
        std::scoped_lock lock(FLock);
        if (!FFreePages.empty()) {
            auto page = std::move(FFreePages.back());
            FFreePages.pop_back();
            page->Count = 0;
            return page;
        }
    }
    // Not zero-filled: a page's bytes are read only up to its Count.
    return std::make_unique_for_overwrite<TStreamPage>();
}

void TTDSReadMemoryStream::ReturnPage(std::unique_ptr<TStreamPage> page) {
    // Caller holds FLock.
    if (page && FFreePages.size() < MaxPooledPages) {
        FFreePages.push_back(std::move(page));
    }
}

size_t TTDSReadMemoryStream::PooledPageCount() {
    std::scoped_lock lock(FLock);
    return FFreePages.size();
}

void TTDSReadMemoryStream::Clear() {
    std::scoped_lock lock(FLock);
    FEndPosition = -1;
    for (size_t i = 1; i < FPages.size(); ++i) {
        ReturnPage(std::move(FPages[i]));
    }
    FPages.resize(1);
    FPages[0]->Count = 0;
    FPageData = FPages[0]->Data;
    FPageCount = 0;
    FPageIndex = 0;
    FPagePos = 0;
    FFreeReadPages = true;
    FMarkIndex = 0;
    FMarkPos = 0;
    FMarkItem = 0;
    FMarkToken = 0;
    FMarkLost = false;
    FItemToken = 0;
    FItem = 0;
    FValueEnd = -1;
    FStopped.store(false, std::memory_order_relaxed);
}

bool TTDSReadMemoryStream::HasData() {
    if (FPagePos < FPageCount) {
        return true;
    }
    std::scoped_lock lock(FLock);
    return static_cast<size_t>(FPageIndex) + 1 < FPages.size() ||
           FPages[static_cast<size_t>(FPageIndex)]->Count > FPagePos;
}

bool TTDSReadMemoryStream::HasMoreDataSlow() {
    for (;;) {
        // The completion mark before the counts, as in NextData.
        const bool complete = FContext->ResponseComplete();
        if (HasData()) {
            return true;
        }
        if (complete) {
            // A failed read of the background thread also marks the answer complete: its
            // failure is raised once every byte read before it is consumed, never taken for
            // the answer's end.
            RaiseReaderError();
            return false;
        }
        FetchPacket();
    }
}

int64_t TTDSReadMemoryStream::Size() {
    std::scoped_lock lock(FLock);
    return static_cast<int64_t>(FPages.size() - 1) * TStreamPage::DataSize + FPages.back()->Count;
}

int64_t TTDSReadMemoryStream::ReadAheadBytes() {
    std::scoped_lock lock(FLock);
    const int64_t ahead = static_cast<int64_t>(FPages.size()) - 1 - FPageIndex;
    return ahead > 0 ? ahead * TStreamPage::DataSize : 0;
}

void TTDSReadMemoryStream::NotifyConsumed(int64_t readAheadBytes) {
    if (FContext != nullptr && FContext->Protocol() != nullptr) {
        FContext->Protocol()->Reader().NotifyConsumed(readAheadBytes);
    }
}

void TTDSReadMemoryStream::NextData() {
    for (;;) {
        // Read the completion mark before the counts: bytes are published before the mark.
        const bool complete = FContext->ResponseComplete();
        int32_t count;
        bool hasLaterPage;
        {
            std::scoped_lock lock(FLock);
            count = FPages[static_cast<size_t>(FPageIndex)]->Count;
            hasLaterPage = static_cast<size_t>(FPageIndex) + 1 < FPages.size();
        }
        if (FPageCount < count) {
            FPageCount = count;  // appended to the current page since we last looked
            return;
        }
        if (count == TStreamPage::DataSize && hasLaterPage) {
            int64_t ahead = 0;
            {
                std::scoped_lock lock(FLock);
                // The page left stays while the token being read began on it or after it (the
                // mark), up to MaxMarkedPages pages; past that the mark is given up and the
                // pages behind the consumer go back as before.
                if (FFreeReadPages && FPageIndex + 1 - FMarkIndex > MaxMarkedPages) {
                    for (int32_t i = std::max(FMarkIndex, 1); i <= FPageIndex; ++i) {
                        ReturnPage(std::move(FPages[static_cast<size_t>(i)]));
                    }
                    FMarkIndex = FPageIndex + 1;
                    FMarkLost = true;
                }
                ++FPageIndex;
                const TStreamPage* page = FPages[static_cast<size_t>(FPageIndex)].get();
                FPageData = page->Data;
                FPageCount = page->Count;
                FPagePos = 0;
                ahead = static_cast<int64_t>(FPages.size() - 1 - static_cast<size_t>(FPageIndex)) *
                        TStreamPage::DataSize;
            }
            if (FFreeReadPages) {
                NotifyConsumed(ahead);  // once per page: a reader held back may go on
            }
            return;
        }
        if (complete) {
            // A read failure of the background thread ends the response too: report it
            // rather than the shortage it caused.
            RaiseReaderError();
            // Nothing more will come for this response: a token or value claimed more bytes
            // than the server sent. Raising here keeps a reader from waiting for ever.
            throw ECRError(0, SUnexpectedEnd);
        }
        FetchPacket();
    }
}

void TTDSReadMemoryStream::MoveMark() {
    std::scoped_lock lock(FLock);
    if (FFreeReadPages) {
        for (int32_t i = std::max(FMarkIndex, 1); i < FPageIndex; ++i) {
            ReturnPage(std::move(FPages[static_cast<size_t>(i)]));
        }
    }
    FMarkIndex = FPageIndex;
    FMarkLost = false;
}

void TTDSReadMemoryStream::RewindToMark() {
    std::scoped_lock lock(FLock);
    HALVIK_ASSERT(!FMarkLost && FPages[static_cast<size_t>(FMarkIndex)] != nullptr, "the token mark is gone");
    const TStreamPage* page = FPages[static_cast<size_t>(FMarkIndex)].get();
    FPageIndex = FMarkIndex;
    FPageData = page->Data;
    FPageCount = page->Count;
    FPagePos = FMarkPos;
    FEndPosition = -1;
}

TTDSReadMemoryStream::TResumePoint TTDSReadMemoryStream::TakeStop() {
    FStopped.store(false, std::memory_order_relaxed);
    TResumePoint point;
    if (!FMarkLost) {
        RewindToMark();
        point.Token = FMarkToken;
        point.Item = FMarkItem;
        return point;
    }
    // The mark went inside a token of more than MaxMarkedPages pages. Every mark after it moves
    // it again (BeginItem at each value of a row), so the read is still inside the value that
    // outgrew it, or just past its end, when that was a long value.
    const int64_t position = Position();
    if (FValueEnd >= position && FItemToken != 0) {
        Skip(FValueEnd - position);
        point.Kind = TResumeKind::rkValueEnd;
        point.Token = FItemToken;
        point.Item = FItem + 1;
        return point;
    }
    point.Kind = TResumeKind::rkUnknown;
    return point;
}

uint8_t TTDSReadMemoryStream::TokenAtMark() const {
    if (FMarkToken != 0) {
        return FMarkToken;
    }
    if (FMarkLost || Position() <= MarkPosition()) {
        return 0;
    }
    std::scoped_lock lock(FLock);
    const TStreamPage* page = FPages[static_cast<size_t>(FMarkIndex)].get();
    return page != nullptr && FMarkPos < page->Count ? page->Data[FMarkPos] : 0;
}

void TTDSReadMemoryStream::ReadSlow(std::span<uint8_t> dest) {
    size_t done = 0;
    while (dest.size() - done > static_cast<size_t>(FPageCount - FPagePos)) {
        const int32_t available = FPageCount - FPagePos;
        if (available > 0) {
            std::memcpy(dest.data() + done, FPageData + FPagePos, static_cast<size_t>(available));
            FPagePos += available;
            done += static_cast<size_t>(available);
        }
        NextData();
    }
    const size_t rest = dest.size() - done;
    if (rest > 0) {
        std::memcpy(dest.data() + done, FPageData + FPagePos, rest);
        FPagePos += static_cast<int32_t>(rest);
    }
}

void TTDSReadMemoryStream::Skip(int64_t count) {
    if (count < 0) {
        // A length computed from server bytes that went below zero: never move backwards.
        throw ECRError(0, VioFormat(SInvalidSkipCount, static_cast<long long>(count)));
    }
    while (count > FPageCount - FPagePos) {
        count -= FPageCount - FPagePos;
        FPagePos = FPageCount;
        NextData();
    }
    FPagePos += static_cast<int32_t>(count);
}

uint8_t TTDSReadMemoryStream::ReadByteSlow() {
    while (FPagePos >= FPageCount) {
        NextData();
    }
    return FPageData[FPagePos++];
}

float TTDSReadMemoryStream::ReadSingle() {
    return std::bit_cast<float>(ReadInteger());
}

double TTDSReadMemoryStream::ReadDouble() {
    return std::bit_cast<double>(ReadInt64());
}

uint32_t TTDSReadMemoryStream::ReadLongLength() {
    const uint32_t length = ReadInteger();
    if (length > 2147483647u) {
        throw ECRError(0, VioFormat(SLengthExceedsLimits, length));
    }
    return length;
}

std::vector<uint8_t> TTDSReadMemoryStream::ReadBVarBytes() {
    std::vector<uint8_t> bytes(ReadByte());
    Read(bytes);
    return bytes;
}

std::vector<uint8_t> TTDSReadMemoryStream::ReadUSVarBytes() {
    std::vector<uint8_t> bytes(ReadWord());
    Read(bytes);
    return bytes;
}

std::vector<uint8_t> TTDSReadMemoryStream::ReadLongVarBytes() {
    const uint32_t length = ReadLongLength();
    // Read in steps so that a claimed length larger than the response costs no more memory
    // than the bytes that actually arrive.
    constexpr size_t Step = 1 << 20;
    std::vector<uint8_t> bytes;
    size_t done = 0;
    while (done < length) {
        const size_t part = std::min<size_t>(Step, length - done);
        bytes.resize(done + part);
        Read(std::span<uint8_t>(bytes).subspan(done, part));
        done += part;
    }
    return bytes;
}

std::string TTDSReadMemoryStream::ReadAnsiString(int32_t length) {
    if (length <= 0) {
        return std::string();
    }
    std::string s(static_cast<size_t>(length), '\0');
    Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    return s;
}

std::u16string TTDSReadMemoryStream::ReadWideString(int32_t length) {
    if (length <= 0) {
        return std::u16string();
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length) * 2);
    Read(bytes);
    std::u16string s(static_cast<size_t>(length), u'\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char16_t>(LoadLE16(bytes.data() + 2 * i));
    }
    // Fixed-width values carry trailing zero units.
    while (!s.empty() && s.back() == u'\0') {
        s.pop_back();
    }
    return s;
}

std::string TTDSReadMemoryStream::ReadString(int32_t length, bool isAnsi) {
    if (isAnsi) {
        return ReadAnsiString(length);
    }
    return UTF8Encode(ReadWideString(length));
}

uint8_t TTDSReadMemoryStream::PeekByteSlow() {
    uint8_t b;
    Peek(std::span<uint8_t>(&b, 1), 0);
    return b;
}

void TTDSReadMemoryStream::Peek(std::span<uint8_t> dest, int64_t offset) {
    if (offset < 0) {
        throw ECRError(0, VioFormat(SInvalidSkipCount, static_cast<long long>(offset)));
    }
    if (FPagePos + offset + static_cast<int64_t>(dest.size()) <= FPageCount) {
        std::memcpy(dest.data(), FPageData + FPagePos + offset, dest.size());
        return;
    }
    const uint8_t* savedData = FPageData;
    const int32_t savedCount = FPageCount;
    const int32_t savedIndex = FPageIndex;
    const int32_t savedPos = FPagePos;
    // Pages reached during the look-ahead stay in the list, so the old position stays valid.
    FFreeReadPages = false;
    auto restore = [&] {
        std::scoped_lock lock(FLock);  // FPageIndex is read by the background reader
        FPageData = savedData;
        FPageCount = savedCount;
        FPageIndex = savedIndex;
        FPagePos = savedPos;
        FFreeReadPages = true;
    };
    try {
        Skip(offset);
        Read(dest);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void TTDSReadMemoryStream::SkipToEndPosition() {
    if (FEndPosition < 0) {
        return;
    }
    const int64_t distance = FEndPosition - Position();
    FEndPosition = -1;
    if (distance > 0) {
        Skip(distance);
    }
}

// ---------------------------------------------------------------------------------------
// TTDSReadMemoryStream: packets

bool TTDSReadMemoryStream::ReadPacket() {
    if (FContext->ResponseComplete()) {
        return true;
    }
    const TTDSPacketHeaderInfo header = FContext->ReadHeader();
    int32_t remaining = header.PayloadLength;
    if (remaining > 0) {
        TStreamPage* page;
        int32_t count;
        {
            std::scoped_lock lock(FLock);
            page = FPages.back().get();
            count = page->Count;
        }
        while (remaining > 0) {
            const int32_t free = TStreamPage::DataSize - count;
            if (free > 0) {
                const int32_t chunk = std::min(remaining, free);
                // Only the read that takes the packet's last byte may mark the response done.
                FContext->ReadBody(std::span<uint8_t>(page->Data + count, static_cast<size_t>(chunk)),
                                   header.Last && chunk == remaining);
                count += chunk;
                remaining -= chunk;
                std::scoped_lock lock(FLock);
                page->Count = count;
            } else {
                auto fresh = TakePage();
                const int32_t chunk = std::min(remaining, TStreamPage::DataSize);
                FContext->ReadBody(std::span<uint8_t>(fresh->Data, static_cast<size_t>(chunk)),
                                   header.Last && chunk == remaining);
                remaining -= chunk;
                page = fresh.get();
                count = chunk;
                std::scoped_lock lock(FLock);
                fresh->Count = chunk;
                FPages.push_back(std::move(fresh));
            }
        }
    }
    FContext->SetResponseComplete(header.Last);
    return header.Last;
}

bool TTDSReadMemoryStream::ReceivePackets(TTDSReader& reader) {
    if (FContext->ResponseComplete()) {
        return true;
    }
    TTDSProtocol& protocol = *FContext->Protocol();
    TCRVio& vio = *protocol.Vio();
    TTDSPacketProgress& progress = protocol.PacketProgress();
    constexpr int32_t HeaderSize = tdspacket::HeaderSize;
    // A full packet's body: the room each packet behind the first is given. Servers fill
    // every packet but a message's last, so a shorter body is seldom followed by more.
    const int32_t fullBody = protocol.MaxPacketSize() - HeaderSize;
    // A page of the smallest packets per receive.
    constexpr int32_t MaxAhead = TStreamPage::DataSize / 512 + 1;
    static_assert(MaxAhead >= MinReceiveAhead);
    // Room for about twice the packets the last receive brought: each slice costs the kernel a
    // copy of its descriptor, and a server that sends a packet at a time fills two of hundreds.
    const int32_t ahead = std::min(FReceiveAhead, MaxAhead);
    uint8_t headers[MaxAhead][HeaderSize];
    iovec slices[2 * MaxAhead + 2];
    bool isBody[2 * MaxAhead + 2];

    TStreamPage* page;
    int32_t count;
    {
        std::scoped_lock lock(FLock);
        page = FPages.back().get();
        count = page->Count;
    }
    std::unique_ptr<TStreamPage> fresh;  // a page not yet in the list
    // Bytes in place become readable: Count is raised after them, as ReadPacket does.
    auto publish = [&] {
        std::scoped_lock lock(FLock);
        page->Count = count;
        if (fresh && count > 0) {
            FPages.push_back(std::move(fresh));
        } else if (fresh) {
            ReturnPage(std::move(fresh));
        }
    };
    try {
        int32_t received = 0;
        int32_t slots = 0;
        while (received == 0) {
            protocol.RaiseIfLinkLost();
            if (count == TStreamPage::DataSize && !fresh) {
                fresh = TakePage();
                page = fresh.get();
                count = 0;
            }
            // The slices: the rest of the current piece, then room for whole packets behind
            // it (a header and a full body each) as far as the page goes.
            slots = 0;
            int32_t pos = count;
            auto addBody = [&](int32_t want) {
                const int32_t take = std::min(want, TStreamPage::DataSize - pos);
                slices[slots] = {page->Data + pos, static_cast<size_t>(take)};
                isBody[slots++] = true;
                pos += take;
                return take == want;
            };
            bool open;
            if (progress.BodyLeft > 0) {
                open = addBody(progress.BodyLeft);
            } else {
                slices[slots] = {progress.Header + progress.HeaderFill,
                                 static_cast<size_t>(HeaderSize - progress.HeaderFill)};
                isBody[slots++] = false;
                open = addBody(fullBody);
            }
            for (int32_t k = 0; open && k < ahead; ++k) {
                slices[slots] = {headers[k], HeaderSize};
                isBody[slots++] = false;
                if (pos == TStreamPage::DataSize) {
                    break;
                }
                open = addBody(fullBody);
            }
            received = protocol.ReadAvailable(std::span<const iovec>(slices, static_cast<size_t>(slots)));
            if (received > 0) {
                FReceiveAhead = std::clamp(2 * (received / (fullBody + HeaderSize) + 1), MinReceiveAhead, MaxAhead);
            }
            if (received < 0) {
                // The end of the stream or a failure: the blocking read reports it (should it
                // find bytes after all, they count as received into the first slice).
                received = protocol.ReadChunk(
                    std::span<uint8_t>(static_cast<uint8_t*>(slices[0].iov_base), slices[0].iov_len));
            } else if (received == 0 && !reader.WaitForMore(*this, vio, progress.AtBoundary())) {
                // Taken from the thread before its next packet, or a call's own thread, which
                // waits outside (a packet it is inside of stays in the protocol's progress).
                publish();  // gives a fresh page back
                return false;
            }
        }

        // Walks what arrived slice by slice. What lies beyond a packet that ended early (a
        // short body, or the answer's last packet) is not this stream's to place: it goes
        // back to the transport, where the next read of any kind finds it first.
        size_t left = static_cast<size_t>(received);
        int32_t slot = 0;
        size_t keptInSlot = 0;  // of slices[slot], the bytes before those given back
        bool ended = false;     // the answer's last packet is complete
        try {
            for (; left > 0; ++slot) {
                const size_t got = std::min(left, slices[slot].iov_len);
                if (!isBody[slot]) {
                    if (progress.BodyLeft > 0) {
                        break;  // cannot happen: a header's slice follows a whole body's
                    }
                    if (slices[slot].iov_base != progress.Header + progress.HeaderFill) {
                        std::memcpy(progress.Header + progress.HeaderFill, slices[slot].iov_base, got);
                    }
                    left -= got;
                    progress.HeaderFill += static_cast<int32_t>(got);
                    if (progress.HeaderFill < HeaderSize) {
                        break;  // the rest of it comes with a later receive
                    }
                    progress.HeaderFill = 0;
                    const TTDSPacketHeaderInfo info = protocol.ParsePacketHeader(progress.Header);
                    FContext->FReceivedPacketType = info.PacketType;
                    progress.PacketType = info.PacketType;
                    progress.Last = info.Last;
                    progress.BodyLeft = info.PayloadLength;
                    if (info.PayloadLength == 0) {
                        // An empty packet (its answer marked by the header): the slice meant
                        // for its body holds what follows it.
                        ended = info.Last;
                        ++slot;
                        break;
                    }
                    continue;
                }
                const size_t placed = std::min(got, static_cast<size_t>(progress.BodyLeft));
                count += static_cast<int32_t>(placed);
                progress.BodyLeft -= static_cast<int32_t>(placed);
                left -= placed;
                if (progress.BodyLeft > 0) {
                    continue;  // the end of the page or of what arrived
                }
                protocol.NoteAnswerPacket(progress.Last);
                if (progress.Last || placed < slices[slot].iov_len) {
                    // The answer ended, or a body shorter than the room it was given.
                    ended = progress.Last;
                    keptInSlot = placed;
                    break;
                }
            }
        } catch (...) {
            publish();  // the packets before a broken header stay readable
            throw;
        }
        if (left > 0) {
            std::vector<uint8_t> rest;
            rest.reserve(left);
            for (; left > 0; ++slot, keptInSlot = 0) {
                const size_t got = std::min(left, slices[slot].iov_len - keptInSlot);
                const auto* from = static_cast<const uint8_t*>(slices[slot].iov_base) + keptInSlot;
                rest.insert(rest.end(), from, from + got);
                left -= got;
            }
            vio.Unread(rest);
        }
        publish();
        if (ended) {
            FContext->SetResponseComplete(true);
        }
        return ended;
    } catch (...) {
        FContext->SetResponseComplete(true);
        protocol.SetResponseComplete(true);
        throw;
    }
}

bool TTDSReadMemoryStream::SkipPacket() {
    if (FContext->ResponseComplete()) {
        return true;
    }
    const TTDSPacketHeaderInfo header = FContext->ReadHeader();
    if (header.PayloadLength > 0) {
        if (FSkipBuffer.size() < static_cast<size_t>(header.PayloadLength)) {
            const int32_t packetSize = FContext->Protocol() ? FContext->Protocol()->MaxPacketSize() : 0;
            FSkipBuffer.resize(static_cast<size_t>(std::max(header.PayloadLength, packetSize)));
        }
        FContext->ReadBody(std::span<uint8_t>(FSkipBuffer.data(), static_cast<size_t>(header.PayloadLength)),
                           header.Last);
    }
    FContext->SetResponseComplete(header.Last);
    return header.Last;
}

template <typename TFetch>
void TTDSReadMemoryStream::HandleSocketErrors(TFetch fetch) {
    try {
        fetch();
    } catch (const SocketException& e) {
        TTDSProtocol* protocol = FContext->Protocol();
        if (protocol == nullptr) {
            throw;
        }
        if (FContext->Discarding()) {
            // No call waits for this answer: the failure reaches nobody's events.
            protocol->NoteSocketFailure(e);
            throw;
        }
        protocol->HandleSocketError(e, FContext->Owner());
    }
}

void TTDSReadMemoryStream::FetchPacket() {
    HandleSocketErrors([this] {
        TTDSProtocol* protocol = FContext->Protocol();
        if (protocol == nullptr) {
            ReadPacket();
            return;
        }
        protocol->Reader().ReadNextPacket(*this);
    });
}

void TTDSReadMemoryStream::ReadResponse() {
    HandleSocketErrors([this] { FContext->Protocol()->Reader().ReadResponse(*this); });
}

void TTDSReadMemoryStream::SkipResponse() {
    HandleSocketErrors([this] { FContext->Protocol()->Reader().SkipResponse(*this); });
}

void TTDSReadMemoryStream::RaiseReaderError() {
    if (FContext->Protocol() != nullptr) {
        HandleSocketErrors([this] { FContext->Protocol()->Reader().CheckError(*this); });
    }
}

void TTDSReadMemoryStream::StopBackgroundRead() {
    if (FContext->Protocol() != nullptr) {
        FContext->Protocol()->Reader().StopBackgroundRead();
    }
    Clear();
}

}  // namespace halvik
