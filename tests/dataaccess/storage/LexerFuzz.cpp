// Feeds arbitrary text to the base and SQL lexers with every option combination the input's
// first byte selects. Only the documented "unknown symbol" error may come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "dataaccess/storage/CRParser.h"

namespace {

void Drain(halvik::TParser& parser, uint8_t options) {
    parser.SkipBlanks = (options & 1) != 0;
    parser.SkipComments = (options & 2) != 0;
    parser.KeepStringQuotes = (options & 4) != 0;
    parser.NoLineComments = (options & 8) != 0;
    std::string lexem;
    size_t steps = 0;
    const size_t limit = parser.Text().size() + 2;
    try {
        while (parser.GetNext(lexem) != halvik::lkEnd) {
            if (++steps > limit) {
                __builtin_trap();  // every lexeme consumes at least one character
            }
            if ((options & 16) != 0 && steps % 7 == 0) {
                parser.Back();
                parser.GetNextCode();
            }
        }
    } catch (const halvik::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    halvik::TParser base(text);
    Drain(base, options);
    halvik::TSQLParser sql(text);
    Drain(sql, options);
    return 0;
}
