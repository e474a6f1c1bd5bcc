#pragma once

// SQL text rewriting of the TDS 5.0 requests: `?` markers into named parameters, references
// into `?` for a prepared procedure, and the describe-only form of a language request. A small
// scanner skips string literals, quoted and bracketed identifiers and comments, so markers and
// keywords inside them are never touched. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

struct TTDSParamRef;

// Replaces each `?` by "@" and the next parameter's name ("P<i>" for a bracketed name, "_<i>"
// appended to a name already used) and stores the name back; `@name` references are kept
// and count as used when they name the next parameter. A marker followed by OUT/OUTPUT adds
// its parameter index (or -1) to `positionMap`. More markers than parameters raise
// "ParamIndex %d out of range".
std::string ParseParamMarkers(std::string_view sql, std::vector<TTDSParamRef>& refs,
                              std::vector<int32_t>& positionMap);

// The text with every `@name` parameter reference replaced by `?` (`@@` names are kept).
std::string MarkersToQuestionMarks(std::string_view sql);

// The describe-only form of a language request: a text that already holds TOP is unchanged;
// a SELECT (not SELECT ... INTO) gets " TOP 0 " after every SELECT keyword, or after the
// DISTINCT/ALL that follows it; any other text (INSERT, UPDATE, DELETE, EXEC, SELECT ... INTO)
// is wrapped in "set fmtonly on" / "set fmtonly off" so that it does not run.
std::string SchemaOnlyText(std::string_view sql);

}  // namespace halvik
