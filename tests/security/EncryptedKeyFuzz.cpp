// libFuzzer targets: password-protected key files. The input is wrapped as the body of an
// "ENCRYPTED PRIVATE KEY" block (encrypted PKCS#8: PBES2, PBES1 and PKCS#12 parameters,
// counts, IVs, padding) or of a classic "Proc-Type: 4,ENCRYPTED" block, whose first line
// of input is the DEK-Info value. Whatever the input, the import ends ready or empty with
// an exception, and never takes long: counts are bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Exceptions.h"
#include "security/keys/ScKey.h"

using namespace halvik;

namespace {

void ImportOrAbort(const std::string& text) {
    TScKey key;
    try {
        key.ImportFrom(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "pw");
    } catch (const Exception&) {
        if (key.GetReady()) {
            std::abort();  // a failed import must leave the key empty
        }
        return;
    }
    if (!key.GetReady()) {
        std::abort();
    }
}

std::string Base64(std::span<const uint8_t> bytes) {
    const std::vector<uint8_t> encoded = TBase64::Encode(bytes);
    return {encoded.begin(), encoded.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
#ifdef HALVIK_FUZZ_CLASSIC_PEM
    size_t newline = 0;
    while (newline < size && data[newline] != '\n') {
        ++newline;
    }
    const std::string dekInfo(reinterpret_cast<const char*>(data), newline);
    const auto body = input.subspan(std::min(size, newline + 1));
    ImportOrAbort("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo + "\n\n" +
                  Base64(body) + "\n-----END RSA PRIVATE KEY-----\n");
#else
    ImportOrAbort("-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + Base64(input) + "\n-----END ENCRYPTED PRIVATE KEY-----\n");
#endif
    return 0;
}
