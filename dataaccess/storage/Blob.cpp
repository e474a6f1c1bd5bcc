/*
 * Stores a byte or text value as a doubly linked list of heap pieces, where the content is the
 * used bytes of the pieces taken in order. TCRBlobData owns the list and does the positional
 * reads, writes, cuts and merges; TBlob forwards to it through FData and adds text conversion and
 * one level of rollback. In cached mode the first change hands the old pieces to FRollback, which
 * Commit drops and Cancel puts back. Total size, tail and last-read piece are cached, so a step
 * that changes the list or a used count must invalidate that cache or update it.
 */
#include "dataaccess/storage/Blob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Assert.h"
#include "base/Encoding.h"
#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {

namespace {

constexpr uint8_t ValidBlobMark = 0xDD;
// Must stay above zero, because Read takes a count of zero as a request for everything.
constexpr uint32_t AssignChunkSize = 65536;
// Bytes gathered before a slice is measured, which keeps the temporary buffers small for long
// values.
constexpr size_t MeasureSliceSize = 65536;

}  // namespace

TCRBlobData::~TCRBlobData() { FreeAllPieces(); }

// Header and content share one malloc block, so a piece can later be resized with realloc and
// released with a single free. The content bytes are left uninitialised; Used = 0 says that none
// of them count yet, and Owner = 0 says that the piece is in no list.
TPieceHeader* TCRBlobData::AllocPiece(int32_t size) {
    HALVIK_ASSERT(size >= 1, "Piece size below 1");
    auto* piece = static_cast<TPieceHeader*>(std::malloc(sizeof(TPieceHeader) + static_cast<size_t>(size)));
    if (piece == nullptr) {
        throw std::bad_alloc();
    }
    piece->Owner = 0;
    piece->Size = size;
    piece->Used = 0;
    piece->Prev = nullptr;
    piece->Next = nullptr;
    piece->Reserved = 0;
    return piece;
}

// Resizes a piece, linked or not. The block may move, so callers must go on with the returned
// pointer, which is null when newSize is 0. Shrinking below Used drops the bytes at the end of the
// piece.
TPieceHeader* TCRBlobData::ReallocPiece(TPieceHeader* piece, int32_t newSize) {
    InvalidateCache();
    if (newSize == 0) {
        FreePiece(piece);
        return nullptr;
    }
    if (newSize == piece->Size) {
        return piece;
    }
    auto* moved = static_cast<TPieceHeader*>(std::realloc(piece, sizeof(TPieceHeader) + static_cast<size_t>(newSize)));
    // A failed realloc leaves the old block untouched, so the list is still intact when this
    // throws.
    if (moved == nullptr) {
        throw std::bad_alloc();
    }
    moved->Size = newSize;
    moved->Used = std::min(moved->Used, newSize);
    // The neighbours, or the list head, still point to the old address and must be redirected to
    // the moved block.
    if (moved->Owner != 0) {
        if (moved->Prev != nullptr) {
            moved->Prev->Next = moved;
        } else {
            FFirstPiece = moved;
        }
        if (moved->Next != nullptr) {
            moved->Next->Prev = moved;
        }
    }
    return moved;
}

// Takes over ownership of the piece. The tail is found by walking the list, since the cached one
// may be out of date here.
void TCRBlobData::AppendPiece(TPieceHeader* piece) {
    InvalidateCache();
    piece->Owner = reinterpret_cast<intptr_t>(this);
    piece->Next = nullptr;
    if (FFirstPiece == nullptr) {
        piece->Prev = nullptr;
        FFirstPiece = piece;
        return;
    }
    TPieceHeader* last = FFirstPiece;
    while (last->Next != nullptr) {
        last = last->Next;
    }
    last->Next = piece;
    piece->Prev = last;
}

// Unlinks the piece without freeing it; from here on the caller owns it. Owner goes back to 0 so
// that FreePiece knows there is nothing left to unlink.
void TCRBlobData::RemovePiece(TPieceHeader* piece) {
    InvalidateCache();
    HALVIK_ASSERT(piece->Owner == reinterpret_cast<intptr_t>(this), "Piece of another blob");
    if (piece->Prev != nullptr) {
        piece->Prev->Next = piece->Next;
    } else {
        FFirstPiece = piece->Next;
    }
    if (piece->Next != nullptr) {
        piece->Next->Prev = piece->Prev;
    }
    piece->Prev = nullptr;
    piece->Next = nullptr;
    piece->Owner = 0;
}

void TCRBlobData::FreePiece(TPieceHeader* piece) {
    if (piece->Owner != 0) {
        RemovePiece(piece);
    }
    std::free(piece);
}

void TCRBlobData::FreeAllPieces() noexcept {
    InvalidateCache();
    TPieceHeader* piece = FFirstPiece;
    while (piece != nullptr) {
        // The link lives inside the block, so it has to be read before the block is freed.
        TPieceHeader* next = piece->Next;
        std::free(piece);
        piece = next;
    }
    FFirstPiece = nullptr;
}

size_t TCRBlobData::PieceCount() const noexcept {
    size_t count = 0;
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
        ++count;
    }
    return count;
}

// Rebuilds size and tail in one walk when they are out of date. Comparing the tail's used count
// also catches a change made directly to the last piece; a change to another piece is noticed only
// after InvalidateCache.
void TCRBlobData::RefreshCache() const noexcept {
    if (FCacheValid && (FTail == nullptr || FTail->Used == FCachedTailUsed)) {
        return;
    }
    // The remembered read position may point to a freed piece or carry an old offset, so it is
    // dropped with the rest.
    FReadPiece = nullptr;
    uint64_t size = 0;
    TPieceHeader* tail = nullptr;
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
        size += static_cast<uint32_t>(piece->Used);
        tail = piece;
    }
    FCachedSize = size;
    FTail = tail;
    FCachedTailUsed = tail != nullptr ? tail->Used : 0;
    FCacheValid = true;
}

uint32_t TCRBlobData::GetSize() const {
    RefreshCache();
    return static_cast<uint32_t>(FCachedSize);
}

// Appends without walking the list, by updating the cache instead of invalidating it. The
// remembered read piece stays usable, because existing pieces keep their place and starting
// offset.
void TCRBlobData::AppendAtEnd(uint32_t count, const uint8_t* source) {
    RefreshCache();
    uint32_t left = count;
    // Spare room is used only in the very last piece; filling an earlier one would put the new
    // bytes ahead of content that follows it.
    if (FTail != nullptr && FTail->Used < FTail->Size) {
        const uint32_t room = static_cast<uint32_t>(FTail->Size - FTail->Used);
        const uint32_t length = std::min(left, room);
        std::memcpy(PieceData(FTail) + FTail->Used, source, length);
        FTail->Used += static_cast<int32_t>(length);
        source += length;
        left -= length;
    }
    const int64_t limit = std::max<int64_t>(std::max(PieceSize, LargePieceSize), 1);
    while (left > 0) {
        // Pieces grow with the content, so a value written in small chunks needs few pieces.
        const int64_t grow = std::max<int64_t>(PieceSize, static_cast<int64_t>(FCachedSize + (count - left)));
        // The new piece is as large as the content so far, at least PieceSize or the bytes left,
        // and at most the limit. With PieceSize 1000, a limit of 60000, 5000 bytes stored and a
        // full tail, appending 100 bytes allocates 5000 and leaves 4900 free for later calls.
        const int64_t size = std::min<int64_t>(limit, std::max<int64_t>(left, grow));
        TPieceHeader* piece = AllocPiece(static_cast<int32_t>(std::max<int64_t>(size, 1)));
        const uint32_t length = std::min<uint32_t>(left, static_cast<uint32_t>(piece->Size));
        std::memcpy(PieceData(piece), source, length);
        piece->Used = static_cast<int32_t>(length);
        piece->Owner = reinterpret_cast<intptr_t>(this);
        piece->Next = nullptr;
        piece->Prev = FTail;
        if (FTail != nullptr) {
            FTail->Next = piece;
        } else {
            FFirstPiece = piece;
        }
        FTail = piece;
        source += length;
        left -= length;
    }
    FCachedSize += count;
    FCachedTailUsed = FTail != nullptr ? FTail->Used : 0;
    FCacheValid = true;
}

// Shrinking cuts the content; growing adds one piece of zero bytes that covers the whole
// difference, so growing from 10 to 25 appends a piece of 15.
void TCRBlobData::SetSize(uint32_t newSize) {
    InvalidateCache();
    const uint32_t size = GetSize();
    if (newSize < size) {
        Truncate(newSize);
    } else if (newSize > size) {
        const uint32_t grow = newSize - size;
        HALVIK_ASSERT(grow <= static_cast<uint32_t>(INT32_MAX), "Blob piece too large");
        TPieceHeader* piece = AllocPiece(static_cast<int32_t>(grow));
        std::memset(PieceData(piece), 0, grow);
        piece->Used = static_cast<int32_t>(grow);
        AppendPiece(piece);
    }
}

// Unlike Truncate(0), which keeps the null flag as it was, this also makes the value null.
void TCRBlobData::Clear() {
    Truncate(0);
    FIsNull = true;
}

// Never lengthens the content. Cutting to 0 frees the pieces; any other cut leaves them allocated
// and lowers their used counts, so empty pieces may remain at the end. Three pieces of 4 bytes cut
// to 5 end up with 4, 1 and 0 used.
void TCRBlobData::Truncate(uint32_t newSize) {
    InvalidateCache();
    if (newSize == 0) {
        FreeAllPieces();
        return;
    }
    uint64_t offset = 0;
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
        const uint64_t used = static_cast<uint32_t>(piece->Used);
        if (offset + used > newSize) {
            piece->Used = static_cast<int32_t>(newSize > offset ? newSize - offset : 0);
        }
        // Advances by the count from before the cut, so the later pieces are still judged by their
        // old offsets.
        offset += used;
    }
}

// Copies up to count bytes and returns how many were copied. A count of 0 means everything from
// position on, so dest must have room for that. A position at or past the end gives 0.
uint32_t TCRBlobData::Read(uint32_t position, uint32_t count, void* dest) const {
    const uint32_t size = GetSize();
    if (FFirstPiece == nullptr || position > size) {
        return 0;
    }
    if (count == 0) {
        count = size;
    }
    // The sum is taken in 64 bits, so a large count cannot wrap around and pass the check.
    if (static_cast<uint64_t>(position) + count > size) {
        count = size - position;
    }
    const uint64_t end = static_cast<uint64_t>(position) + count;
    auto* out = static_cast<uint8_t*>(dest);
    uint32_t copied = 0;
    // Sequential reads go on from the piece where the previous one ended.
    TPieceHeader* piece = FFirstPiece;
    uint64_t offset = 0;
    if (FReadPiece != nullptr && FReadPieceOffset <= position) {
        piece = FReadPiece;
        offset = FReadPieceOffset;
    }
    for (; piece != nullptr && offset < end; piece = piece->Next) {
        const uint64_t used = static_cast<uint32_t>(piece->Used);
        if (offset + used > position) {
            const uint64_t start = position > offset ? position - offset : 0;
            const uint64_t length = std::min(used - start, end - (offset + start));
            std::memcpy(out + copied, PieceData(piece) + start, length);
            copied += static_cast<uint32_t>(length);
        }
        // Remembers the last piece visited and where it starts. A later read at or after that
        // offset begins here; an earlier position starts again from the head.
        FReadPiece = piece;
        FReadPieceOffset = offset;
        offset += used;
    }
    return copied;
}

// Overwrites in place and extends the value when the range passes its end. Even a write of zero
// bytes clears the null flag, which is how an empty value differs from null.
void TCRBlobData::Write(uint32_t position, uint32_t count, const void* source) {
    FIsNull = false;
    const uint32_t size = GetSize();
    // Bytes for a position past the end go directly after the existing content, with no gap.
    if (position >= size) {
        AppendAtEnd(count, static_cast<const uint8_t*>(source));
        return;
    }
    InvalidateCache();
    const uint64_t end = static_cast<uint64_t>(position) + count;
    // Only the last piece that holds content (and the empty pieces after it) may take bytes
    // beyond its used count; writing into the free bytes of an earlier piece would shift the
    // content that follows it.
    TPieceHeader* lastWithContent = nullptr;
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
        if (piece->Used > 0) {
            lastWithContent = piece;
        }
    }
    bool appendRegion = lastWithContent == nullptr;
    const auto* in = static_cast<const uint8_t*>(source);
    uint64_t written = 0;
    uint64_t offset = 0;
    TPieceHeader* piece = FFirstPiece;
    TPieceHeader* last = nullptr;
    while (offset < end) {
        if (piece == nullptr) {
            const int64_t pieceSize = std::min<int64_t>(std::max(PieceSize, LargePieceSize), count);
            piece = AllocPiece(static_cast<int32_t>(std::max<int64_t>(pieceSize, 1)));
            if (last == nullptr) {
                AppendPiece(piece);
            } else {
                // Linked by hand after the known last piece, which saves the walk that AppendPiece
                // would make.
                piece->Owner = reinterpret_cast<intptr_t>(this);
                piece->Prev = last;
                piece->Next = nullptr;
                last->Next = piece;
            }
        }
        const bool growable = appendRegion || piece == lastWithContent;
        // With pieces of 4 and 3 used bytes, both of size 10, writing 6 bytes at position 5 skips
        // the first, whose capacity counts as 4. The second offers all 10: the write starts at its
        // byte 1 and raises its used count from 3 to 7.
        const uint64_t capacity = growable ? static_cast<uint32_t>(piece->Size) : static_cast<uint32_t>(piece->Used);
        const uint64_t current = position + written;
        if (offset + capacity > current) {
            const uint64_t start = current > offset ? current - offset : 0;
            // A start beyond the used count would turn uninitialised bytes in between into
            // content.
            HALVIK_ASSERT(start <= static_cast<uint32_t>(piece->Used), "Blob write beyond the used bytes");
            const uint64_t length = std::min(capacity - start, end - current);
            if (length > 0) {
                std::memcpy(PieceData(piece) + start, in + written, length);
            }
            written += length;
            // The maximum keeps the bytes behind an overwrite in the middle of a piece.
            piece->Used = std::max<int32_t>(piece->Used, static_cast<int32_t>(start + length));
        }
        if (piece == lastWithContent) {
            appendRegion = true;
        }
        offset += static_cast<uint32_t>(piece->Used);
        last = piece;
        piece = piece->Next;
        if (written >= count) {
            break;
        }
    }
    InvalidateCache();
}

// Merges small pieces into pieces of newPieceSize. Zero, or a size above the total, asks for a
// single piece; a negative size only removes the empty ones.
void TCRBlobData::Defrag(int32_t newPieceSize) {
    InvalidateCache();
    if (FFirstPiece == nullptr) {
        return;
    }
    const uint32_t total = GetSize();
    if (newPieceSize == 0 || (newPieceSize > 0 && static_cast<uint32_t>(newPieceSize) > total)) {
        newPieceSize = static_cast<int32_t>(total);
    }
    // Empty pieces go in every case.
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr;) {
        TPieceHeader* next = piece->Next;
        if (piece->Used == 0) {
            FreePiece(piece);
        }
        piece = next;
    }
    if (newPieceSize <= 0 || FFirstPiece == nullptr) {
        return;
    }
    // Pieces that already hold enough stay; the merge starts at the first one that does not
    // and is not the last piece with content.
    uint64_t offset = 0;
    TPieceHeader* start = FFirstPiece;
    while (start != nullptr) {
        const uint32_t used = static_cast<uint32_t>(start->Used);
        // Since the empty pieces are gone, reaching the total identifies the last piece, which has
        // nothing after it to merge with and may stay short.
        if (used >= static_cast<uint32_t>(newPieceSize) || offset + used == total) {
            offset += used;
            start = start->Next;
            continue;
        }
        break;
    }
    if (start == nullptr) {
        return;
    }
    // With a target of 4 and pieces of 5, 2, 6 and 1, the 5 stays and the other 9 bytes are
    // rebuilt as 4, 4 and 1. They are copied out before their pieces are freed, so both copies
    // exist for a while.
    std::vector<uint8_t> rest(total - offset);
    Read(static_cast<uint32_t>(offset), static_cast<uint32_t>(rest.size()), rest.data());
    while (start != nullptr) {
        TPieceHeader* next = start->Next;
        FreePiece(start);
        start = next;
    }
    for (size_t pos = 0; pos < rest.size();) {
        const size_t length = std::min(rest.size() - pos, static_cast<size_t>(newPieceSize));
        TPieceHeader* piece = AllocPiece(newPieceSize);
        std::memcpy(PieceData(piece), rest.data() + pos, length);
        piece->Used = static_cast<int32_t>(length);
        AppendPiece(piece);
        pos += length;
    }
}

// Gives the existing pieces to dest, whose old content is freed, and leaves this object with the
// same content merged into one new piece. The null flag is copied, so both sides describe the same
// value.
void TCRBlobData::MoveTo(TCRBlobData& dest) {
    InvalidateCache();
    dest.InvalidateCache();
    dest.Truncate(0);
    dest.FIsNull = FIsNull;
    if (FFirstPiece == nullptr) {
        return;
    }
    const uint32_t size = GetSize();
    TPieceHeader* single = nullptr;
    if (size > 0) {
        HALVIK_ASSERT(size <= static_cast<uint32_t>(INT32_MAX), "Blob piece too large");
        // The copy is made before the list changes hands, so a failed allocation leaves the source
        // with its pieces.
        single = AllocPiece(static_cast<int32_t>(size));
        Read(0, size, PieceData(single));
        single->Used = static_cast<int32_t>(size);
    }
    dest.FFirstPiece = FFirstPiece;
    // RemovePiece checks Owner against its own blob, so each moved piece must name the new one.
    for (TPieceHeader* piece = dest.FFirstPiece; piece != nullptr; piece = piece->Next) {
        piece->Owner = reinterpret_cast<intptr_t>(&dest);
    }
    FFirstPiece = nullptr;
    InvalidateCache();
    dest.InvalidateCache();
    if (single != nullptr) {
        AppendPiece(single);
    }
}

// Adds up measure over slices of the content. cutAt returns how many leading bytes of a slice can
// be measured now; the remainder stays in pending and is joined by the next piece. The final slice
// is measured whole, even if it ends in an incomplete character.
template <class CutAt, class Measure>
uint64_t TCRBlobData::MeasureText(CutAt cutAt, Measure measure) const {
    // Piece boundaries fall anywhere, also inside a character: the bytes are measured in
    // slices that end before the last character begun, which goes on with the next slice.
    uint64_t total = 0;
    std::string pending;
    for (TPieceHeader* piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
        pending.append(reinterpret_cast<const char*>(PieceData(piece)), static_cast<size_t>(piece->Used));
        if (pending.size() < MeasureSliceSize && piece->Next != nullptr) {
            continue;
        }
        const size_t cut = piece->Next != nullptr ? cutAt(std::string_view(pending)) : pending.size();
        total += measure(std::string_view(pending).substr(0, cut));
        pending.erase(0, cut);
    }
    return total;
}

uint32_t TCRBlobData::GetSizeAnsi() const {
    const uint64_t total = MeasureText(
        [](std::string_view bytes) {
            // An odd last byte is half a UTF-16 unit and waits as well. Of 65537 bytes, 65536 are
            // measured, or 65534 if the last full unit is a high surrogate.
            size_t cut = bytes.size() & ~size_t{1};
            if (cut >= 2) {
                char16_t last;
                std::memcpy(&last, bytes.data() + cut - 2, 2);
                if (last >= 0xD800 && last <= 0xDBFF) {
                    cut -= 2;  // a high surrogate waits for its pair
                }
            }
            return cut;
        },
        [](std::string_view bytes) -> uint64_t {
            std::u16string chars(bytes.size() / 2, u'\0');
            std::memcpy(chars.data(), bytes.data(), chars.size() * 2);
            return UTF8Encode(chars).size();
        });
    return static_cast<uint32_t>(total);
}

// Returns the length in bytes, not characters, that the UTF-8 content would take as UTF-16.
uint32_t TCRBlobData::GetSizeUni() const {
    const uint64_t total = MeasureText(
        [](std::string_view bytes) {
            size_t cut = bytes.size();
            // Steps back over continuation bytes to reach the lead byte. For 61 E2 82 the cut is
            // 1: the letter is measured, and E2 82 waits for the byte that completes it.
            while (cut > 0 && (static_cast<uint8_t>(bytes[cut - 1]) & 0xC0) == 0x80) {
                --cut;
            }
            return cut > 0 ? cut - 1 : bytes.size();  // before the last sequence begun
        },
        [](std::string_view bytes) -> uint64_t { return 2 * UTF8Decode(bytes).size(); });
    return static_cast<uint32_t>(total);
}

// FData is set from the start because the other methods use it without a null check. The qualified
// call runs this class's own CreateBlobData.
TBlob::TBlob(bool isUnicode) : FIsUnicode(isUnicode) { FData = TBlob::CreateBlobData(); }

TBlob::~TBlob() {
    // A destroyed blob is marked so that a stale reference is caught by Read and Write.
    FValidMark = 0;
}

RefPtr<TCRBlobData> TBlob::CreateBlobData() const { return MakeShared<TCRBlobData>(); }

void TBlob::CheckValid() const {
    if (FValidMark != ValidBlobMark) {
        throw Exception("Invalid BLOB");
    }
}

RefPtr<TBlob> TBlob::CreateClone() const { return MakeShared<TBlob>(FIsUnicode); }

// The clone shares the data object instead of copying bytes. fromRollback shares the saved value,
// or the current one if nothing was saved; with both flags false the clone starts empty.
RefPtr<TBlob> TBlob::Clone(bool fromRollback, bool cloneValue) {
    RefPtr<TBlob> clone = CreateClone();
    if (fromRollback) {
        const bool wasOn = GetUseRollback();
        SetUseRollback(true);
        // The rollback view is only borrowed for the clone, so its earlier state is restored on
        // the error path too.
        try {
            clone->SetData(FData.Get());
        } catch (...) {
            SetUseRollback(wasOn);
            throw;
        }
        SetUseRollback(wasOn);
    } else if (cloneValue) {
        clone->SetData(FData.Get());
    }
    return clone;
}

void TBlob::SetData(TCRBlobData* data) {
    HALVIK_ASSERT(!GetUseRollback(), "SetData while the rollback view is on");
    HALVIK_ASSERT(data != nullptr, "SetData with nil");
    if (data != FData.Get()) {
        FData = RefPtr<TCRBlobData>(data);
    }
}

// Null needs both the flag and no content. Only the first piece is examined, which relies on no
// empty piece standing in front of one with content.
bool TBlob::IsNull() const noexcept {
    return FData->IsNull() && (FData->FirstPiece() == nullptr || FData->FirstPiece()->Used == 0);
}

bool TBlob::IsEmpty() const noexcept { return FData->FirstPiece() == nullptr || FData->FirstPiece()->Used == 0; }

uint32_t TBlob::Read(uint32_t position, uint32_t count, void* dest) const {
    CheckValid();
    return FData->Read(position, count, dest);
}

void TBlob::Write(uint32_t position, uint32_t count, const void* source) {
    CheckValid();
    // The saved value is taken once, before the first change. Later changes leave it alone, so
    // Cancel goes back to the state before all of them.
    if (FCached && !FRollback) {
        SaveToRollback();
    }
    FData->Write(position, count, source);
}

void TBlob::Truncate(uint32_t newSize) {
    if (FCached && !FRollback) {
        SaveToRollback();
    }
    FData->Truncate(newSize);
}

void TBlob::Clear() {
    if (!IsNull()) {
        if (FCached && !FRollback) {
            SaveToRollback();
        }
        // Clear must come after the save, since it would otherwise free the pieces that the
        // rollback needs.
        FData->Clear();
    } else if (FData->FirstPiece() != nullptr) {
        // An already null value has only leftover empty pieces to free, so no rollback is saved.
        FData->Clear();
    }
}

// The original pieces go to the rollback and FData keeps a merged copy. FData remains the same
// object, so clones that share it still see this blob's later writes.
void TBlob::SaveToRollback() {
    if (!FCached) {
        throw Exception("Blob must be in cached mode");
    }
    RefPtr<TCRBlobData> rollback = CreateBlobData();
    FData->MoveTo(*rollback);
    FRollback = std::move(rollback);
}

void TBlob::Commit() { FRollback.Reset(); }

// Replaces the data object instead of copying bytes back; a clone that shares the discarded object
// keeps the changed value.
void TBlob::Cancel() {
    if (FRollback) {
        FData = std::move(FRollback);
        FRollback.Reset();
    }
}

// Swaps the saved value into FData so that the ordinary read methods show it, with the current
// value parked in FStoredData. Switching on twice, or without a saved value, does nothing, and a
// single switch off ends the view.
void TBlob::SetUseRollback(bool value) {
    if (value) {
        if (!FStoredData && FRollback) {
            FStoredData = FData;
            FData = FRollback;
        }
    } else if (FStoredData) {
        FData = std::move(FStoredData);
        FStoredData.Reset();
    }
}

uint32_t TBlob::GetSizeAnsi() const {
    HALVIK_ASSERT(FIsUnicode, "GetSizeAnsi of an 8-bit blob");
    return FData->GetSizeAnsi();
}

uint32_t TBlob::GetSizeUni() const {
    HALVIK_ASSERT(!FIsUnicode, "GetSizeUni of a UTF-16 blob");
    return FData->GetSizeUni();
}

std::string TBlob::GetAsAnsiString() const {
    // The text getters convert only when the stored form differs from the requested one and then
    // call the getter for the stored form, so the two cannot call each other endlessly.
    if (FIsUnicode) {
        return UTF8Encode(GetAsWideString());
    }
    std::string result(GetSize(), '\0');
    Read(0, static_cast<uint32_t>(result.size()), result.data());
    return result;
}

void TBlob::SetAsAnsiString(std::string_view value) {
    if (FIsUnicode) {
        SetAsWideString(UTF8Decode(value));
        return;
    }
    // Write at position 0 would leave the end of a longer old value in place, so the old content
    // is removed first.
    Clear();
    Write(0, static_cast<uint32_t>(value.size()), value.data());
}

std::u16string TBlob::GetAsWideString() const {
    if (!FIsUnicode) {
        return UTF8Decode(GetAsAnsiString());
    }
    // Whole UTF-16 units: a dangling odd byte (a value cut at an odd byte count) is no character.
    std::u16string result(GetSize() / 2, u'\0');
    Read(0, static_cast<uint32_t>(result.size() * 2), result.data());
    return result;
}

void TBlob::SetAsWideString(std::u16string_view value) {
    // The 8-bit form holds UTF-8, so the encoded bytes are stored as they are.
    if (!FIsUnicode) {
        const std::string utf8 = UTF8Encode(value);
        SetAsBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
        return;
    }
    Clear();
    Write(0, static_cast<uint32_t>(value.size() * 2), value.data());
}

std::vector<uint8_t> TBlob::GetAsBytes() const {
    std::vector<uint8_t> result(GetSize());
    Read(0, static_cast<uint32_t>(result.size()), result.data());
    return result;
}

void TBlob::SetAsBytes(std::span<const uint8_t> value) {
    Clear();
    Write(0, static_cast<uint32_t>(value.size()), value.data());
}

void TBlob::SetIsUnicode(bool value) {
    if (value == FIsUnicode) {
        return;
    }
    if (IsEmpty()) {
        FIsUnicode = value;
        return;
    }
    // The text is read before the flag changes, because the flag decides how the stored bytes are
    // decoded; storing it afterwards writes the new form.
    const std::string text = GetAsString();
    FIsUnicode = value;
    SetAsString(text);
}

void TBlob::Assign(const TBlob& source) {
    // Emptying the blob first lets SetIsUnicode just switch the flag, with no conversion of text
    // that is about to be replaced.
    Clear();
    SetIsUnicode(source.FIsUnicode);
    std::vector<uint8_t> buffer(AssignChunkSize);
    uint32_t position = 0;
    while (true) {
        const uint32_t read = source.Read(position, AssignChunkSize, buffer.data());
        if (read == 0) {
            break;
        }
        Write(position, read, buffer.data());
        position += read;
    }
}

// Loads the whole stream whatever its current position. An empty stream leaves the blob null,
// since no Write follows the Clear.
void TBlob::LoadFromStream(MemoryStream& stream) {
    Clear();
    const size_t length = stream.Length();
    if (length == 0) {
        return;
    }
    stream.Seek(0, TSeekOrigin::soBeginning);
    std::vector<uint8_t> buffer(static_cast<size_t>(GetPieceSize()));
    uint32_t position = 0;
    while (position < length) {
        const size_t chunk = std::min(buffer.size(), length - position);
        const size_t read = stream.Read(buffer, 0, chunk);
        // A stream that delivers less than its stated length ends the loop here instead of
        // repeating it forever.
        if (read == 0) {
            break;
        }
        Write(position, static_cast<uint32_t>(read), buffer.data());
        position += static_cast<uint32_t>(read);
    }
}

// Replaces whatever the stream held, and copies through a buffer of one piece size so that the
// value is never held a second time in the blob's own memory.
void TBlob::SaveToStream(MemoryStream& stream) const {
    stream.SetLength(0);
    stream.SetPosition(0);
    const uint32_t size = GetSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(GetPieceSize()));
    for (uint32_t position = 0; position < size;) {
        // Stays above zero while position is below size, so Read never takes it as a request for
        // everything.
        const uint32_t chunk = std::min<uint32_t>(static_cast<uint32_t>(buffer.size()), size - position);
        const uint32_t read = Read(position, chunk, buffer.data());
        if (read == 0) {
            break;
        }
        stream.Write(buffer, 0, read);
        position += read;
    }
}

}  // namespace halvik
