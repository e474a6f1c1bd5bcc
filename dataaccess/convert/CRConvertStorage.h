#pragma once

// The large-object operations the converters use, kept behind a few functions so that the
// converters depend on the blob class in one place.

#include <cstdint>
#include <cstring>
#include <string>

namespace halvik {

class TBlob;

// The pointer a slot holds, and setting it.
namespace convert_detail_slot {
inline uint8_t* Get(const void* slot) {
    uint8_t* p = nullptr;
    std::memcpy(&p, slot, sizeof p);
    return p;
}
inline void Set(void* slot, const void* pointer) { std::memcpy(slot, &pointer, sizeof pointer); }
}  // namespace convert_detail_slot

// The blob a slot holds; a slot without one is a contract violation (asserted).
TBlob* BlobOfSlot(const void* slot);
uint32_t BlobSize(const TBlob* blob);
bool BlobIsUnicode(const TBlob* blob);
void BlobSetIsUnicode(TBlob* blob, bool value);
void BlobEnableRollback(TBlob* blob);
void BlobClear(TBlob* blob);
void BlobWrite(TBlob* blob, uint32_t position, uint32_t count, const void* source);
// Copies up to count bytes from position; returns the number copied.
uint32_t BlobRead(const TBlob* blob, uint32_t position, uint32_t count, void* dest);
// The whole content as 8-bit or UTF-16 text (the other text form converted).
std::string BlobAnsiText(const TBlob* blob);
std::u16string BlobWideText(const TBlob* blob);

}  // namespace halvik
