#include "tds/ASEParser.h"

namespace halvik {

namespace {

struct TAseKeyword {
    std::string_view Text;
    int32_t Code;
};

// CALL, CREATE, DECLARE, EXEC, OUT and OUTPUT take the codes the core gives these words in
// other dialects; the other four are ASE's own.
constexpr TAseKeyword kAseKeywords[] = {
    {"ALTER", lxASEAlter}, {"ASC", lxASEAsc}, {"CALL", 158}, {"CREATE", 159}, {"DECLARE", 107},
    {"EXEC", 160},         {"GO", lxASEGo},   {"OUT", 136},  {"OUTPUT", 141}, {"TOP", lxASETop},
};

}  // namespace

const TLexemList& AseKeywords() {
    static const TLexemList* const list = [] {
        static TLexemList built;
        const TLexemList& core = SQLKeywords();
        for (size_t i = 0; i < core.Count(); ++i) {
            built.Add(core.GetKey(i), core.GetValue(i));
        }
        for (const TAseKeyword& k : kAseKeywords) {
            built.Add(k.Text, k.Code);
        }
        built.Sort();
        return &built;
    }();
    return *list;
}

TASEParser::TASEParser(std::string_view text) : TSQLParser(text) { KeywordList = &AseKeywords(); }

std::unique_ptr<TSQLParser> MakeAseParser(std::string_view text) { return std::make_unique<TASEParser>(text); }

}  // namespace halvik
