// libFuzzer target: splitting any text never crashes, and writing the pairs back with quoted
// values and splitting again gives exactly the same pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dataaccess/access/CRConnectionString.h"

namespace {

// Brace support is chosen per input, so one target covers both modes. The base's two callbacks are
// stubs, since only splitting and quoting run here.
class FuzzBuilder : public halvik::TConnectionStringBuilder {
public:
    explicit FuzzBuilder(bool braces)
        : TConnectionStringBuilder([](int32_t) { return halvik::TVariant::Null(); }, [](int32_t, const halvik::TVariant&) {}),
          FBraces(braces) {}
    bool AcceptsBraces() const override { return FBraces; }

private:
    bool FBraces;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without this, data[0] would read past the input and size - 1 would wrap around.
    if (size == 0) {
        return 0;
    }
    // The lowest bit picks the mode and the other bytes are the text: "1a=b" starts with 0x31, so
    // braces are on and "a=b" is split.
    const FuzzBuilder builder((data[0] & 1) != 0);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    halvik::TConnectionStringPairs pairs;
    try {
        pairs = builder.SplitConnectionString(text, true);
    } catch (const halvik::EConnectionStringError&) {
        // Rejecting malformed text is a valid outcome; any other exception escapes and counts as a
        // crash.
        return 0;
    }
    std::string written;
    for (const auto& [name, value] : pairs) {
        if (!written.empty()) {
            written += ';';
        }
        written += name + "=" + builder.QuoteValue(value);
    }
    // Kept outside the try, so an error on the rewritten text fails the run too.
    const halvik::TConnectionStringPairs again = builder.SplitConnectionString(written, true);
    if (again != pairs) {
        std::abort();
    }
    return 0;
}
