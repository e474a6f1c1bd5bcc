// libFuzzer target: key-file import (format detection, PEM armour, the DER key structures
// and the peer-key checks). Whatever the input, the key ends either ready or empty with an
// exception, and a ready key's public part exports and imports again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TScKey key;
    try {
        key.ImportFrom(std::span<const uint8_t>(data, size));
    } catch (const Exception&) {
        if (key.GetReady()) {
            std::abort();  // a failed import must leave the key empty
        }
        return 0;
    }
    if (!key.GetReady()) {
        std::abort();
    }
    // Keep the work per input small: no private operation on fuzzed keys of any size.
    const std::vector<uint8_t> info = key.ExportPublicKeyInfo();
    TScKey again;
    again.ImportFrom(info);
    if (again.GetBitCount() != key.GetBitCount() || again.GetAlgorithm() != key.GetAlgorithm()) {
        std::abort();
    }
    return 0;
}
