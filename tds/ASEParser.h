#pragma once

// The SQL tokenizer of ASE command texts: the core SQL lexer with ASE's further keywords
// (ALTER, ASC, CALL, CREATE, DECLARE, EXEC, GO, OUT, OUTPUT, TOP).

#include <memory>
#include <string_view>

#include "dataaccess/storage/CRParser.h"

namespace halvik {

// Keyword codes of the ASE words that the core list lacks.
inline constexpr int32_t lxASEAlter = 1000;
inline constexpr int32_t lxASEAsc = 1001;
inline constexpr int32_t lxASEGo = 1002;
inline constexpr int32_t lxASETop = 1003;

// The core's SQL keywords plus the ASE words, sorted (built on first use, then only read).
const TLexemList& AseKeywords();

class TASEParser : public TSQLParser {
public:
    explicit TASEParser(std::string_view text);

protected:
    // A name between square brackets (or double quotes) is one identifier ("]]" inside stands
    // for "]"): a "?" or "@" in it is never a marker.
    bool IsIdentQuote(unsigned char ch) const override { return ch == '[' || TSQLParser::IsIdentQuote(ch); }
    unsigned char ClosingQuote(unsigned char ch) const override { return ch == '[' ? ']' : ch; }
};

// The parser "class" of ASE commands for the clause routines.
std::unique_ptr<TSQLParser> MakeAseParser(std::string_view text);

}  // namespace halvik
