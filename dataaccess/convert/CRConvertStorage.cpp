/*
 * Forwards the converters' large-object operations to TBlob members, so that callers need only the
 * class's forward declaration: BlobOfSlot turns a slot into a blob pointer, and the other
 * functions use that pointer without checking it.
 */
#include "dataaccess/convert/CRConvertStorage.h"

#include "base/Assert.h"
#include "dataaccess/storage/Blob.h"

namespace halvik {

TBlob* BlobOfSlot(const void* slot) {
    // The slot's bytes are copied out as a pointer, so the slot itself needs no alignment.
    auto* blob = reinterpret_cast<TBlob*>(convert_detail_slot::Get(slot));
    HALVIK_ASSERT(blob != nullptr, "Large-object slot holds no blob");
    return blob;
}

uint32_t BlobSize(const TBlob* blob) { return blob->GetSize(); }
bool BlobIsUnicode(const TBlob* blob) { return blob->IsUnicode(); }
void BlobSetIsUnicode(TBlob* blob, bool value) { blob->SetIsUnicode(value); }
void BlobEnableRollback(TBlob* blob) { blob->EnableRollback(); }
void BlobClear(TBlob* blob) { blob->Clear(); }
void BlobWrite(TBlob* blob, uint32_t position, uint32_t count, const void* source) {
    blob->Write(position, count, source);
}
uint32_t BlobRead(const TBlob* blob, uint32_t position, uint32_t count, void* dest) {
    return blob->Read(position, count, dest);
}

std::string BlobAnsiText(const TBlob* blob) { return blob->GetAsAnsiString(); }
std::u16string BlobWideText(const TBlob* blob) { return blob->GetAsWideString(); }

}  // namespace halvik
