/*
 * Rewrites SQL text without parsing it fully. Scan cuts the text into lexemes that follow each
 * other without gaps, and each rewriter walks that list, copying lexemes as they stand or putting
 * something else in their place, so whatever is not replaced comes out byte for byte. IsKeyword
 * and NextSolid let a rewriter look ahead past blanks and comments. No state is kept between
 * calls; the only results besides the returned text are the names and positions that
 * ParseParamMarkers stores for its caller.
 */
#include "tds/Tds5SqlText.h"

#include <algorithm>
#include <cctype>

#include "base/Exceptions.h"
#include "net/CRVio.h"
#include "tds/Tds5CommandContext.h"

namespace halvik {

namespace {

const char* const SParamIndexOutOfRange = "ParamIndex %d out of range";

// Comments count as lxBlank, like white space, so a look-ahead passes over them. Literals,
// bracketed names, numbers, `@@` names and punctuation are lxOther.
enum class TLexKind { lxWord, lxParam, lxMarker, lxBlank, lxOther };

// Holds offsets, not text, so a lexeme has meaning only together with the string it was scanned
// from.
struct TLexeme {
    TLexKind Kind;
    size_t Start;
    size_t Length;
};

bool IsWordStart(char c) {
    // Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one word. The casts are
    // needed because isalpha is undefined for a negative char.
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '#' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool IsWordChar(char c) {
    return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '$';
}

// Splits the text into lexemes; literals, quoted names and comments are one "other" lexeme.
std::vector<TLexeme> Scan(std::string_view s) {
    std::vector<TLexeme> out;
    size_t i = 0;
    // Every pass consumes at least one character, so the loop ends and the lexemes cover the whole
    // text.
    while (i < s.size()) {
        const size_t start = i;
        const char c = s[i];
        TLexKind kind = TLexKind::lxOther;
        if (c == '\'' || c == '"' || c == '[') {
            const char close = c == '[' ? ']' : c;
            ++i;
            // A literal that is never closed runs to the end of the text as one lexeme, so nothing
            // inside it is taken for a marker.
            while (i < s.size()) {
                if (s[i] == close) {
                    if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
                        i += 2;  // a doubled quote inside the literal
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            // Stops before the line break, which then becomes a blank lexeme of its own.
            while (i < s.size() && s[i] != '\n') {
                ++i;
            }
            kind = TLexKind::lxBlank;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
            kind = TLexKind::lxBlank;
        } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) {
                ++i;
            }
            kind = TLexKind::lxBlank;
        } else if (c == '?') {
            ++i;
            kind = TLexKind::lxMarker;
        } else if (c == '@') {
            ++i;
            if (i < s.size() && s[i] == '@') {
                ++i;  // a server variable, not a parameter
                while (i < s.size() && IsWordChar(s[i])) {
                    ++i;
                }
            } else if (i < s.size() && IsWordStart(s[i])) {
                while (i < s.size() && IsWordChar(s[i])) {
                    ++i;
                }
                kind = TLexKind::lxParam;
            }
        } else if (IsWordStart(c)) {
            while (i < s.size() && IsWordChar(s[i])) {
                ++i;
            }
            kind = TLexKind::lxWord;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            // Letters are taken along with the digits, so `1e5` or `0xFF` is one lexeme and no
            // part of it can pass for a word.
            while (i < s.size() && (IsWordChar(s[i]) || s[i] == '.')) {
                ++i;
            }
        } else {
            ++i;
        }
        out.push_back({kind, start, i - start});
    }
    return out;
}

// `keyword` must be given in upper case, as only the text's characters are converted. Lengths are
// compared first, so OUTPUT does not match "OUT".
bool IsKeyword(std::string_view s, const TLexeme& l, std::string_view keyword) {
    if (l.Kind != TLexKind::lxWord || l.Length != keyword.size()) {
        return false;
    }
    for (size_t k = 0; k < keyword.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(s[l.Start + k])) != keyword[k]) {
            return false;
        }
    }
    return true;
}

// The index of the next lexeme after `i` that is not blank, or the count.
size_t NextSolid(const std::vector<TLexeme>& lex, size_t i) {
    ++i;
    while (i < lex.size() && lex[i].Kind == TLexKind::lxBlank) {
        ++i;
    }
    return i;
}

// Drops one leading `@`, so a parameter stored as "@id" and one stored as "id" compare equal.
std::string StripPrefix(std::string_view name) {
    return std::string(!name.empty() && name[0] == '@' ? name.substr(1) : name);
}

}  // namespace

std::string ParseParamMarkers(std::string_view sql, std::vector<TTDSParamRef>& refs,
                              std::vector<int32_t>& positionMap) {
    const std::vector<TLexeme> lex = Scan(sql);
    std::string out;
    out.reserve(sql.size() + 16);
    std::vector<std::string> used;
    size_t next = 0;
    for (size_t k = 0; k < lex.size(); ++k) {
        const TLexeme& l = lex[k];
        const std::string_view text = sql.substr(l.Start, l.Length);
        int32_t refIndex = -2;  // -2: not a marker
        if (l.Kind == TLexKind::lxMarker) {
            // Only a surplus of markers is an error; parameters left over are ignored. With two
            // parameters the third `?` raises index 2, when the first two names have already been
            // rewritten.
            if (next >= refs.size()) {
                throw Exception(VioFormat(SParamIndexOutOfRange, static_cast<int>(next)));
            }
            std::string name = StripPrefix(refs[next].Name);
            if (name.size() > 1 && name.front() == '[' && name.back() == ']') {
                name = "P" + std::to_string(next);
            }
            // Two parameters both named "id" become `@id` and `@id_1`, the suffix being the
            // parameter's index.
            if (std::find(used.begin(), used.end(), name) != used.end()) {
                name += "_" + std::to_string(next);
            }
            used.push_back(name);
            refs[next].Name = name;
            out += '@';
            out += name;
            refIndex = static_cast<int32_t>(next);
            ++next;
        } else if (l.Kind == TLexKind::lxParam) {
            out += text;
            const std::string name(text.substr(1));
            // A written-out name uses up a parameter only if it equals the next one, case
            // included. Otherwise it gets -1 and `next` stays, so the following `?` still takes
            // that parameter.
            if (next < refs.size() && StripPrefix(refs[next].Name) == name) {
                used.push_back(name);
                refIndex = static_cast<int32_t>(next);
                ++next;
            } else {
                refIndex = -1;
            }
        } else {
            out += text;
        }
        if (refIndex != -2) {
            // For `exec p ?, ? out` the first marker is followed by a comma and adds nothing,
            // while the second adds 1. Entries are appended; the map is not cleared here.
            const size_t after = NextSolid(lex, k);
            if (after < lex.size() && (IsKeyword(sql, lex[after], "OUT") || IsKeyword(sql, lex[after], "OUTPUT"))) {
                positionMap.push_back(refIndex);
            }
        }
    }
    return out;
}

// The names are dropped, so values must afterwards be matched by position. `select @@rowcount,
// @id` becomes `select @@rowcount, ?`, and a `?` already there is copied.
std::string MarkersToQuestionMarks(std::string_view sql) {
    const std::vector<TLexeme> lex = Scan(sql);
    std::string out;
    out.reserve(sql.size());
    for (const TLexeme& l : lex) {
        if (l.Kind == TLexKind::lxParam) {
            out += '?';
        } else {
            out += sql.substr(l.Start, l.Length);
        }
    }
    return out;
}

std::string SchemaOnlyText(std::string_view sql) {
    const std::vector<TLexeme> lex = Scan(sql);
    bool hasTop = false;
    bool hasInto = false;
    // The lexeme count stands for "no word found", which later sends a text without any word to
    // the wrapped form.
    size_t first = lex.size();
    for (size_t k = 0; k < lex.size(); ++k) {
        if (lex[k].Kind == TLexKind::lxWord && first == lex.size()) {
            first = k;
        }
        hasTop = hasTop || IsKeyword(sql, lex[k], "TOP");
        hasInto = hasInto || IsKeyword(sql, lex[k], "INTO");
    }
    if (hasTop) {
        return std::string(sql);
    }
    if (first == lex.size() || !IsKeyword(sql, lex[first], "SELECT") || hasInto) {
        // The line break before the closing statement keeps it out of a `--` comment at the end of
        // the text.
        return "set fmtonly on\n" + std::string(sql) + "\nset fmtonly off";
    }
    std::string out;
    out.reserve(sql.size() + 16);
    for (size_t k = 0; k < lex.size(); ++k) {
        out += sql.substr(lex[k].Start, lex[k].Length);
        if (IsKeyword(sql, lex[k], "SELECT")) {
            const size_t after = NextSolid(lex, k);
            if (after < lex.size() && (IsKeyword(sql, lex[after], "DISTINCT") || IsKeyword(sql, lex[after], "ALL"))) {
                // Copies the blanks and the DISTINCT or ALL before TOP is added, so `select
                // distinct a` becomes `select distinct TOP 0  a`.
                for (size_t j = k + 1; j <= after; ++j) {
                    out += sql.substr(lex[j].Start, lex[j].Length);
                }
                // Steps over the lexemes just copied; without this they would appear twice.
                k = after;
            }
            out += " TOP 0 ";
        }
    }
    return out;
}

}  // namespace halvik
