// The clause routines of CRParser: read and edit the clauses of a SELECT statement on the
// lexeme level.

#include <algorithm>
#include <string>

#include "dataaccess/storage/CRParser.h"

namespace halvik {

namespace {

// Positions the parser after the SELECT of the statement (after a WITH, the SELECT at bracket
// depth 0 that follows it). False when there is none.
bool FindSelect(TSQLParser& parser) {
    static constexpr int32_t StartCodes[] = {lxWITH, lxSELECT};
    int32_t code = parser.ToAnyLexem(StartCodes, false);
    if (code == lxWITH) {
        // The search is nested, so a SELECT inside the bracketed bodies of the WITH list is passed
        // over: in "WITH x AS (SELECT 1) SELECT a FROM x" the parser ends up behind the second
        // SELECT.
        code = parser.ToLexem(lxSELECT, true);
    }
    return code == lxSELECT;
}

// The 1-based position where a clause starts after its keyword: the separator that follows
// the keyword is skipped only when it is a blank, so "WHERE(a=1)" keeps its bracket.
int32_t ClauseStart(const TSQLParser& parser) {
    // In "SELECT a FROM t" the keyword FROM ends at 1-based position 13, so next is 13 and
    // addresses the blank behind it; the result is 15, the position of "t". Only one blank is
    // skipped, and further ones stay part of the clause text.
    const int32_t next = parser.CurrPos();  // 0-based index of the character after the keyword
    const std::string& text = parser.Text();
    if (next < static_cast<int32_t>(text.size())) {
        const char ch = text[static_cast<size_t>(next)];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            return next + 2;
        }
    }
    return next + 1;
}

// Tracks the bracket depth and whether the lexeme just read follows the marker text.
struct TClauseScan {
    // Counted from the SELECT onwards. It falls below 0 at a closing bracket without an opening
    // one, and no keyword is taken while it is there.
    int32_t Depth = 0;
    bool AfterMarker = false;
    std::string PrevLexem;
    int32_t PrevCode = lkBlank;

    // Must be called once for each lexeme read, before TakesKeyword is asked, because both the
    // depth and the marker test depend on the lexemes seen so far.
    void Step(int32_t code, const std::string& lexem, std::string_view markerText) {
        // Tested before PrevLexem is overwritten below, so it still looks at the lexeme before
        // this one. A string literal whose content happens to equal the marker does not count, and
        // an empty marker text turns the test off.
        AfterMarker = !markerText.empty() && PrevCode != lkString && PrevLexem == markerText;
        if (code == lxLeftBracket) {
            ++Depth;
        } else if (code == lxRightBracket) {
            --Depth;
        }
        PrevLexem = lexem;
        PrevCode = code;
    }
    bool TakesKeyword() const noexcept { return Depth == 0 && !AfterMarker; }
};

// Works on 1-based positions in the parser's copy of the text, which are also valid in sql because
// the copy is identical. A start of 0 means that the keyword has not been met. The result is cut
// from sql itself, so spelling, blanks and comments inside the clause come back as written.
std::string GetClause(std::string_view sql, int32_t clauseCode, TSQLParserClass parserClass, bool skipComments,
                      std::string_view markerText) {
    auto parser = parserClass(sql);
    parser->SkipComments = skipComments;
    if (!FindSelect(*parser)) {
        return std::string();
    }
    TClauseScan scan;
    int32_t start = 0;
    std::string lexem;
    while (true) {
        const int32_t code = parser->GetNext(lexem);
        if (code == lkEnd) {
            break;
        }
        scan.Step(code, lexem, markerText);
        if (!scan.TakesKeyword()) {
            continue;
        }
        // Only the first occurrence sets the start; a repeated keyword at depth 0 neither moves it
        // nor ends the scan.
        if (code == clauseCode && start == 0) {
            start = ClauseStart(*parser);
        } else if (parser->IsClause(code) && code != clauseCode) {
            parser->Back();
            break;
        }
    }
    if (start == 0) {
        return std::string();
    }
    const int32_t end = parser->CurrPos();  // 1-based position of the last character taken
    // True when nothing follows the keyword. Without this test the length below would turn
    // negative and, converted to size_t, ask for the whole rest of the text.
    if (end < start) {
        return std::string();
    }
    return std::string(sql.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1)));
}

// prefix + text + suffix, built by appending.
std::string Surround(std::string_view prefix, std::string_view text, std::string_view suffix) {
    std::string result;
    result.reserve(prefix.size() + text.size() + suffix.size());
    result.append(prefix);
    result.append(text);
    result.append(suffix);
    return result;
}

bool IsBlankChar(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Inserts text at a 0-based position with a blank on each side where the neighbour is not
// one: a replaced clause must not run into the keyword before it or the clause after it.
void InsertClause(std::string& sql, size_t pos, std::string text) {
    // front() and back() below need at least one character.
    if (text.empty()) {
        return;
    }
    if (pos > 0 && !IsBlankChar(sql[pos - 1]) && !IsBlankChar(text.front())) {
        text.insert(text.begin(), ' ');
    }
    // No blank is put before a semicolon or a closing bracket, as neither can merge with the text
    // in front of it.
    if (pos < sql.size() && !IsBlankChar(sql[pos]) && sql[pos] != ';' && sql[pos] != ')' &&
        !IsBlankChar(text.back())) {
        text.push_back(' ');
    }
    sql.insert(pos, text);
}

bool IsBlankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
}

}  // namespace

std::string GetFromClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                          std::string_view markerText) {
    return GetClause(sql, lxFROM, parserClass, skipComments, markerText);
}

std::string GetWhereClause(std::string_view sql, TSQLParserClass parserClass, bool skipComments,
                           std::string_view markerText) {
    return GetClause(sql, lxWHERE, parserClass, skipComments, markerText);
}

// Scans the statement once and settles both the place and the wording, so that AddWhere only has
// to insert. There are three outcomes: a WHERE with text gives a range with EndPos >= StartPos, an
// empty WHERE and a missing WHERE give EndPos == StartPos - 1. Callers tell the cases apart by
// that comparison alone.
TWherePosition FindWherePosition(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                                 bool skipComments, std::string_view markerText) {
    TWherePosition result;
    result.Condition = std::string(condition);
    auto parser = parserClass(sql);
    parser->SkipComments = skipComments;
    if (!FindSelect(*parser)) {
        // Both positions are still -1 here, which is how callers recognise a statement without
        // SELECT.
        return result;
    }
    TClauseScan scan;
    bool whereFound = false;
    bool fromSeen = false;
    bool atEnd = false;
    int32_t lastCode = lkBlank;    // the last lexeme before the stop
    int32_t beforeStop = lkBlank;  // the lexeme before the stopping one
    std::string lexem;
    while (true) {
        const int32_t code = parser->GetNext(lexem);
        if (code == lkEnd) {
            atEnd = true;
            beforeStop = lastCode;
            break;
        }
        scan.Step(code, lexem, markerText);
        if (scan.TakesKeyword()) {
            // WHERE is tested before IsClause, so it does not stop the scan, which goes on to find
            // the end of the condition. Other clause keywords stop it only once FROM has been
            // seen.
            if (code == lxWHERE) {
                whereFound = true;
                result.StartPos = ClauseStart(*parser);
            } else if (code == lxFROM) {
                fromSeen = true;
            } else if (fromSeen && parser->IsClause(code)) {
                beforeStop = lastCode;
                break;
            }
        }
        lastCode = code;
    }
    // PrevPos is the 0-based index where the scan of the stopping lexeme began, which is the same
    // number as the 1-based position of the last character before it. The text up to EndPos
    // therefore excludes the stopping keyword.
    result.EndPos = parser->PrevPos();
    // Steps back one more lexeme so that the condition lands in front of a closing semicolon and
    // not behind it.
    if (atEnd && lastCode == lxSemicolon) {
        result.EndPos = parser->PrevPrevPos();
    }
    if (whereFound) {
        // The text may end in a line comment, which would swallow a bracket placed on the same
        // line; the line break ends the comment first.
        if (beforeStop == lkComment) {
            result.Condition = Surround("\n) AND ", result.Condition, " ");
        } else if (result.EndPos < result.StartPos) {
            result.Condition = Surround(" ", result.Condition, "");
            // Makes the range empty, so AddWhere adds no opening bracket to match a closing one
            // that this wording does not have.
            result.StartPos = result.EndPos + 1;
        } else {
            // The closing bracket belongs to the opening one that AddWhere puts at StartPos. Only
            // the old condition is enclosed, so that an OR in it keeps its meaning; the new one
            // goes in as given, and a caller passing a top-level OR has to bring its own brackets.
            result.Condition = Surround(") AND ", result.Condition, " ");
        }
    } else {
        result.Condition = Surround("\nWHERE ", result.Condition, " ");
        result.StartPos = result.EndPos + 1;
    }
    return result;
}

std::string AddWhere(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                     bool skipComments, std::string_view markerText) {
    std::string result(sql);
    if (IsBlankText(condition)) {
        return result;
    }
    const TWherePosition where = FindWherePosition(sql, condition, parserClass, skipComments, markerText);
    if (where.StartPos == -1) {
        return result;
    }
    // The later position is edited first, because inserting at StartPos would shift EndPos. For
    // "SELECT a FROM t WHERE b=1" and "c=2" the positions are 23 and 25: ") AND c=2 " goes in
    // after character 25, then "(" before character 23, giving "WHERE (b=1) AND c=2 ".
    result.insert(static_cast<size_t>(where.EndPos), where.Condition);
    if (where.EndPos >= where.StartPos) {
        result.insert(static_cast<size_t>(where.StartPos - 1), "(");
    }
    return result;
}

std::string SetWhere(std::string_view sql, std::string_view condition, TSQLParserClass parserClass,
                     bool skipComments, std::string_view markerText) {
    std::string result(sql);
    // A blank condition leaves the statement as it is; it does not remove an existing WHERE.
    if (IsBlankText(condition)) {
        return result;
    }
    std::string replacement = Surround(" ", condition, "");
    const TWherePosition where = FindWherePosition(sql, condition, parserClass, skipComments, markerText);
    if (where.StartPos == -1) {
        return result;
    }
    // With no old text to replace, the decorated condition is used, since it brings the WHERE
    // keyword along when there is none. Otherwise the keyword stays and only the text behind it is
    // exchanged.
    if (where.EndPos < where.StartPos) {
        replacement = where.Condition;
    } else {
        result.erase(static_cast<size_t>(where.StartPos - 1), static_cast<size_t>(where.EndPos - where.StartPos + 1));
    }
    InsertClause(result, static_cast<size_t>(where.StartPos - 1), std::move(replacement));
    return result;
}

// Uses 1-based positions with 0 for "not known yet". A start above 0 after the loop means that an
// ORDER BY was found: with new fields it marks the first character of the old list, without them
// the place from which the whole clause is cut.
std::string SetOrderByClause(std::string_view sql, std::string_view fieldList, TSQLParserClass parserClass) {
    std::string fields(fieldList);
    std::replace(fields.begin(), fields.end(), ';', ',');
    std::string result(sql);
    auto parser = parserClass(sql);
    parser->SkipComments = true;
    // Blanks have to arrive as lexemes here, because the positions in front of and behind them
    // decide what is cut.
    parser->SkipBlanks = false;
    if (!FindSelect(*parser)) {
        return result;
    }
    int32_t start = 0;
    int32_t end = 0;
    int32_t depth = 0;
    int32_t prevCode = lkBlank;
    bool atEnd = false;
    std::string lexem;
    std::string prevLexem;
    while (true) {
        const int32_t code = parser->GetNext(lexem);
        if (code == lkEnd) {
            atEnd = true;
            break;
        }
        if (code == lkBlank) {
            if (end == 0) {
                end = parser->PrevPos();
            }
        } else {
            end = 0;
        }
        if (code == lxLeftBracket) {
            ++depth;
        } else if (code == lxRightBracket && depth > 0) {
            --depth;
        }
        // As blanks are lexemes too, the marker counts only when it directly touches ORDER.
        const bool afterMarker = prevCode != lkString && prevLexem == "&";
        if (depth == 0 && code == lxORDER && !afterMarker) {
            if (fields.empty()) {
                // Has to be worked out before reading on, since each further lexeme moves the
                // remembered positions. The blank before ORDER is cut along with the clause:
                // "SELECT a FROM t ORDER BY a;" becomes "SELECT a FROM t;".
                start = prevCode == lkBlank ? parser->PrevPrevPos() + 1 : parser->PrevPos() + 1;
            }
            int32_t next = parser->GetNextCode();
            if (next == lkBlank) {
                next = parser->GetNextCode();
            }
            if (next == lxBY) {
                if (!fields.empty()) {
                    if (parser->GetNextCode() == lkBlank) {
                        start = parser->CurrPos() + 1;
                    } else {
                        // Something other than a blank follows BY, as in "ORDER BY(a)". That
                        // lexeme already belongs to the old list, so it is handed back and the
                        // list starts right behind BY; InsertClause later supplies the missing
                        // blank.
                        parser->Back();
                        start = parser->CurrPos() + 1;
                    }
                }
                // Read the order list to its end: the last character of its last lexeme.
                int32_t listEnd = parser->CurrPos();
                int32_t listDepth = 0;
                int32_t caseDepth = 0;
                while (true) {
                    const int32_t item = parser->GetNextCode();
                    if (item == lkEnd) {
                        atEnd = true;
                        break;
                    }
                    if (item == lxLeftBracket) {
                        ++listDepth;
                    } else if (item == lxRightBracket) {
                        --listDepth;
                    } else if (item == lxCASE) {
                        ++caseDepth;
                    } else if (item == lxEND && caseDepth > 0) {
                        // An END that closes a CASE is part of the list. One without an open CASE
                        // falls through to the next test and ends the list like other keywords.
                        --caseDepth;
                    } else if (item > 99 && item != lxDESC && listDepth <= 0 && caseDepth == 0) {
                        break;
                    }
                    // Blanks and semicolons do not move the end, so they survive the edit.
                    // Replacing the list of "SELECT a FROM t ORDER BY a DESC;" by "b" cuts
                    // characters 26 to 31 and gives "ORDER BY b;".
                    if (item != lkBlank && !(atEnd && item == lxSemicolon) && item != lxSemicolon) {
                        listEnd = parser->CurrPos();
                    }
                }
                end = listEnd;
                atEnd = false;  // the end position is already known
                break;
            }
            start = 0;
            // This ORDER is not followed by BY, so the lexeme after it is read again by the main
            // loop; a bracket there must still be counted in depth.
            parser->Back();
            prevCode = code;
            prevLexem = lexem;
            continue;
        }
        if (depth == 0 && parser->IsClause(code) && parser->CompareClauses(code, lxORDER) > 0) {
            break;
        }
        prevCode = code;
        prevLexem = lexem;
    }
    // The new clause must precede the closing semicolon: for "SELECT a FROM t;" the end becomes
    // 15, the position of "t".
    if (atEnd && prevCode == lxSemicolon) {
        end = parser->PrevPrevPos();
    }
    if (end == 0) {
        end = static_cast<int32_t>(result.size());
    }
    if (start > 0) {
        result.erase(static_cast<size_t>(start - 1), static_cast<size_t>(std::max(0, end - start + 1)));
    }
    if (!fields.empty()) {
        if (start == 0) {
            start = end + 1;
            // Text that already holds a carriage return before this point gets the clause on a
            // line of its own.
            const bool hasCarriageReturn = result.substr(0, static_cast<size_t>(start - 1)).find('\r') != std::string::npos;
            fields = (hasCarriageReturn ? "\n ORDER BY " : " ORDER BY ") + fields;
        }
        InsertClause(result, static_cast<size_t>(start - 1), std::move(fields));
    }
    return result;
}

}  // namespace halvik
