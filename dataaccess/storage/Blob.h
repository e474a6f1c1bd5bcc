#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/storage/SharedObject.h"

namespace halvik {

class MemoryStream;

// One piece of a blob's storage: this packed 34-byte header directly followed by Size data
// bytes, in one block.
struct __attribute__((packed)) TPieceHeader {
    intptr_t Owner;  // the TCRBlobData whose chain holds the piece, 0 while unlinked
    int32_t Size;    // data bytes allocated
    int32_t Used;    // data bytes that hold content
    TPieceHeader* Prev;
    TPieceHeader* Next;
    uint16_t Reserved;
};
static_assert(sizeof(TPieceHeader) == 34);
using PPieceHeader = TPieceHeader*;

inline constexpr int32_t DefaultPieceSize = 65502;         // 64 KB less the piece header
inline constexpr int32_t DefaultLargePieceSize = 1114078;  // 1 MB + 64 KB less the piece header

// The storage of a large value: a chain of pieces whose used bytes, in order, are the content.
// Appending never moves stored bytes. Shared by the blobs that use it; one thread at a time.
class TCRBlobData : public TSharedObject {
public:
    TCRBlobData() = default;
    const char* ClassName() const noexcept override { return "TCRBlobData"; }

    virtual uint32_t GetSize() const;
    // Smaller: truncates; larger: appends one zero-filled piece of the difference.
    virtual void SetSize(uint32_t newSize);
    // Frees every piece and marks the storage NULL.
    virtual void Clear();
    // 0 frees every piece; otherwise cuts the used counts (no piece is freed).
    virtual void Truncate(uint32_t newSize);
    // Copies up to count bytes (0: to the end) from position into dest; returns the count.
    virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
    // Writes count bytes at position (a position past the end appends at the end).
    virtual void Write(uint32_t position, uint32_t count, const void* source);
    // Merges pieces into pieces of at least newPieceSize bytes (0: one piece) and drops
    // empty ones.
    void Defrag(int32_t newPieceSize);
    // Gives dest this chain (and the NULL flag) and keeps a single new piece with a copy.
    void MoveTo(TCRBlobData& dest);
    // Size of the content in the other text form: of UTF-16 content as 8-bit text, of 8-bit
    // content as UTF-16 bytes.
    uint32_t GetSizeAnsi() const;
    uint32_t GetSizeUni() const;

    bool IsNull() const noexcept { return FIsNull; }
    TPieceHeader* FirstPiece() const noexcept { return FFirstPiece; }
    size_t PieceCount() const noexcept;

    int32_t PieceSize = DefaultPieceSize;
    int32_t LargePieceSize = DefaultLargePieceSize;

    static uint8_t* PieceData(TPieceHeader* piece) noexcept {
        return reinterpret_cast<uint8_t*>(piece) + sizeof(TPieceHeader);
    }

protected:
    ~TCRBlobData() override;

private:
    static TPieceHeader* AllocPiece(int32_t size);
    TPieceHeader* ReallocPiece(TPieceHeader* piece, int32_t newSize);
    void AppendPiece(TPieceHeader* piece);
    void RemovePiece(TPieceHeader* piece);
    void FreePiece(TPieceHeader* piece);
    void FreeAllPieces() noexcept;
    // The total size and the last piece, kept between calls so that writing a value chunk by
    // chunk and reading it back cost time linear in its size. Every change of the chain
    // drops them; a direct change of the last piece's used count is noticed.
    void InvalidateCache() const noexcept {
        FCacheValid = false;
        FReadPiece = nullptr;
    }
    void RefreshCache() const noexcept;
    // Appends count bytes after the content: fills the last piece, then adds pieces that grow
    // with the content (from PieceSize up to LargePieceSize).
    void AppendAtEnd(uint32_t count, const uint8_t* source);
    // The size of the content in another text form: measure(slice) of consecutive slices
    // whose ends cutAt(bytes) puts at character boundaries.
    template <class CutAt, class Measure>
    uint64_t MeasureText(CutAt cutAt, Measure measure) const;

    TPieceHeader* FFirstPiece = nullptr;
    bool FIsNull = true;
    mutable TPieceHeader* FTail = nullptr;
    mutable uint64_t FCachedSize = 0;
    mutable int32_t FCachedTailUsed = 0;
    mutable bool FCacheValid = false;
    // Where the last Read ended: a piece and the content offset of its first byte, so that
    // reading a value chunk by chunk does not walk the chain from its start on every call.
    // Dropped with the cache.
    mutable TPieceHeader* FReadPiece = nullptr;
    mutable uint64_t FReadPieceOffset = 0;
};

// A large value as its users see it: bytes, 8-bit text or UTF-16 text over a shared
// TCRBlobData, with an optional rollback copy that keeps the content from before the current
// change. Held by records, parameters and converters through its reference count; one thread
// at a time.
class TBlob : public TSharedObject {
public:
    explicit TBlob(bool isUnicode = false);
    const char* ClassName() const noexcept override { return "TBlob"; }

    // A new empty blob of this kind (always a plain TBlob).
    virtual RefPtr<TBlob> CreateClone() const;
    RefPtr<TBlob> Clone(bool fromRollback, bool cloneValue);

    TCRBlobData* GetData() const noexcept { return FData.Get(); }
    void SetData(TCRBlobData* data);
    void ShareData(const TBlob& source) { SetData(source.GetData()); }
    TPieceHeader* GetFirstPiece() const noexcept { return FData->FirstPiece(); }

    virtual uint32_t GetSize() const { return FData->GetSize(); }
    virtual void SetSize(uint32_t value) { FData->SetSize(value); }
    bool IsUnicode() const noexcept { return FIsUnicode; }
    // Changes the text form, converting held content through 8-bit text.
    virtual void SetIsUnicode(bool value);
    virtual uint32_t GetSizeAnsi() const;
    virtual uint32_t GetSizeUni() const;
    bool IsNull() const noexcept;
    bool IsEmpty() const noexcept;

    // Throws "Invalid BLOB" on a destroyed blob.
    virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
    virtual void Write(uint32_t position, uint32_t count, const void* source);
    virtual void Clear();
    virtual void Truncate(uint32_t newSize);
    virtual void Defrag(int32_t newPieceSize) { FData->Defrag(newPieceSize); }
    int32_t GetPieceSize() const noexcept { return FData->PieceSize; }

    // Change tracking: with rollback enabled, the first change saves the content so that
    // Cancel can restore it; Commit drops the copy.
    void EnableRollback() noexcept { FCached = true; }
    // Throws "Blob must be in cached mode" when rollback is not enabled.
    virtual void SaveToRollback();
    bool CanRollback() const noexcept { return static_cast<bool>(FRollback); }
    virtual void Commit();
    virtual void Cancel();
    bool GetUseRollback() const noexcept { return static_cast<bool>(FStoredData); }
    // Shows the rollback copy (true) or the current content (false) to readers.
    void SetUseRollback(bool value);

    std::string GetAsString() const { return GetAsAnsiString(); }
    void SetAsString(std::string_view value) { SetAsAnsiString(value); }
    std::string GetAsAnsiString() const;
    void SetAsAnsiString(std::string_view value);
    std::u16string GetAsWideString() const;
    void SetAsWideString(std::u16string_view value);
    std::vector<uint8_t> GetAsBytes() const;
    void SetAsBytes(std::span<const uint8_t> value);

    // Copies the content and the text form of source.
    void Assign(const TBlob& source);
    // Replaces the content by the whole stream, read from its start in pieces.
    void LoadFromStream(MemoryStream& stream);
    // Replaces the stream's content by the blob's.
    void SaveToStream(MemoryStream& stream) const;

protected:
    ~TBlob() override;
    virtual RefPtr<TCRBlobData> CreateBlobData() const;
    void CheckValid() const;

private:
    RefPtr<TCRBlobData> FData;
    RefPtr<TCRBlobData> FRollback;
    RefPtr<TCRBlobData> FStoredData;
    bool FIsUnicode;
    bool FCached = false;
    uint8_t FValidMark = 0xDD;
};

// The blob that record sets create for blob fields.
class TCompressedBlob : public TBlob {
public:
    using TBlob::TBlob;
    const char* ClassName() const noexcept override { return "TCompressedBlob"; }
};

}  // namespace halvik
