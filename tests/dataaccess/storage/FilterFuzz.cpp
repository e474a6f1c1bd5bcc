// Feeds arbitrary text to the filter parser and, when it parses, evaluates the tree against a
// row; the text after the first newline is also matched as a pattern against the text before.
// Only the documented errors (syntax, unknown field, conversions) may come out, never an
// internal assertion, a crash or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace {

// A store of one row: an integer, a text, a date-time, a boolean and a float.
struct Store {
    halvik::test::TestMemData Data{{{halvik::TDataType::dtInt32, 0, "I"},
                                    {halvik::TDataType::dtString, 20, "S"},
                                    {halvik::TDataType::dtDateTime, 0, "D"},
                                    {halvik::TDataType::dtBoolean, 0, "B"},
                                    {halvik::TDataType::dtFloat, 0, "F"}}};
    halvik::TRecBuf Row;

    Store() {
        Data.Start();
        Row = Data.AllocRecBuf();
        Data.InitRecord(Row.get());
        Data.PutFieldAsVariant(Data.Field(0), Row.get(), halvik::TVariant(int32_t{7}));
        Data.PutFieldAsVariant(Data.Field(1), Row.get(), halvik::TVariant("a%b_c"));
        Data.PutFieldAsVariant(Data.Field(2), Row.get(), halvik::TVariant::Date(43845.5));
        Data.PutFieldAsVariant(Data.Field(3), Row.get(), halvik::TVariant(true));
        Data.PutFieldAsVariant(Data.Field(4), Row.get(), halvik::TVariant(-1.5));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Store store;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    halvik::TFilter filter(&store.Data, std::string(input));
    try {
        filter.Prepare();
        if (filter.Root() != nullptr) {
            store.Data.SetCurrentRecBuf(store.Row.get());
            store.Data.EvaluateExpression(filter.Root());
        }
    } catch (const halvik::EAssertionFailed&) {
        __builtin_trap();
    } catch (const halvik::Exception&) {
    }
    const size_t split = input.find('\n');
    if (split != std::string_view::npos) {
        const std::string_view text = input.substr(0, split);
        const bool emptyPatternMatches = halvik::TData::MatchPattern(text, std::string_view());
        if (!halvik::TData::MatchPattern(text, "%") || emptyPatternMatches != text.empty()) {
            __builtin_trap();
        }
        halvik::TData::MatchPattern(text, input.substr(split + 1));
    }
    return 0;
}
