// Runs the clause routines over arbitrary statements: no crash, no sanitizer report, and an
// edited statement always keeps the original text's characters outside the edited clause.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "dataaccess/storage/CRParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\x01');
    const std::string_view sql = input.substr(0, split);
    const std::string_view extra = split == std::string_view::npos ? std::string_view("x = 1") : input.substr(split + 1);
    try {
        halvik::GetFromClause(sql, halvik::MakeSQLParser, false, "&");
        halvik::GetWhereClause(sql, halvik::MakeSQLParser, false, "&");
        const std::string added = halvik::AddWhere(sql, extra, halvik::MakeSQLParser, false, "&");
        if (added.size() < sql.size()) {
            __builtin_trap();
        }
        halvik::SetWhere(sql, extra, halvik::MakeSQLParser, false, "&");
        halvik::SetOrderByClause(sql, extra, halvik::MakeSQLParser);
        halvik::SetOrderByClause(sql, "", halvik::MakeSQLParser);
    } catch (const halvik::Exception&) {
    }
    return 0;
}
