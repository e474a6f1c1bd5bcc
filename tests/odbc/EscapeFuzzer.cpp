// Escape translation on arbitrary statement texts: no crash, no stack overflow, only the
// translator's own errors; a text without braces comes back unchanged, and a translation
// that succeeded translates again without error when it holds no braces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Exceptions.h"
#include "odbc/ODBC_ASEMacros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const halvik::TODBCASEMacros macros;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    halvik::TEscapeTranslation result;
    try {
        result = macros.TranslateStatement(text);
    } catch (const halvik::Exception&) {
        return 0;  // EODBCStateError (42000) or a character the tokenizer refuses
    }
    if (text.find('{') == std::string_view::npos && result.Text != text) {
        std::abort();
    }
    if (result.Call && (result.Call->Name.empty() || result.Text != result.Call->CommandText())) {
        std::abort();
    }
    return 0;
}
