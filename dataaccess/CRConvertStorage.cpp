#include "dataaccess/CRConvertStorage.h"

#include "base/Assert.h"

namespace halvik {

// The blob class of the data-access core is not linked into this library yet: every
// large-object conversion fails its contract check until it is.

TBlob* BlobOfSlot(const void* slot) {
    TBlob* blob = reinterpret_cast<TBlob*>(convert_detail_slot::Get(slot));
    HALVIK_ASSERT(blob != nullptr, "Large-object slot holds no blob");
    HALVIK_ASSERT_FAIL("Large objects are not available");
}

uint32_t BlobSize(const TBlob*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
bool BlobIsUnicode(const TBlob*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
void BlobSetIsUnicode(TBlob*, bool) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
void BlobEnableRollback(TBlob*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
void BlobClear(TBlob*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
void BlobWrite(TBlob*, uint32_t, uint32_t, const void*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }
uint32_t BlobRead(const TBlob*, uint32_t, uint32_t, void*) { HALVIK_ASSERT_FAIL("Large objects are not available"); }

}  // namespace halvik
