/*
 * Turns requests for table statements, session settings and row counts into ASE text. The insert
 * and lock routines write into string builders inherited from the core generator and list bound
 * parameters in the caller's paramsInfo, so text and parameters have to be built, or cleared,
 * together. The record count takes another route: it scans an existing query with the ASE lexer,
 * notes the offsets of SELECT, FROM and a closing semicolon, and splices the count around those
 * pieces. The session statements depend on their argument alone.
 */
#include "tds/ASESQLGenerator.h"

#include <algorithm>

#include "base/Exceptions.h"
#include "dataaccess/access/CRCommand.h"
#include "tds/ASEConnection.h"
#include "tds/ASEParser.h"

namespace halvik {

namespace {

// CountSQL compares these with the codes the parser returns, so they have to equal the values in
// the core keyword list. With a wrong one the scan would pass over that word, and a DISTINCT
// query, say, would be counted with its duplicates.
constexpr int32_t lxALL = 100;
constexpr int32_t lxDISTINCT = 110;
constexpr int32_t lxGROUP = 118;
constexpr int32_t lxUNION = 152;

constexpr char CR = '\r';

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

}  // namespace

TCustomASESQLGenerator::TCustomASESQLGenerator(std::unique_ptr<TSQLGeneratorService> service)
    : TDASQLGenerator(std::move(service)) {}

// The copy owns a cloned service but refers to the same record set; no other setting is carried
// over here.
std::unique_ptr<TDASQLGenerator> TCustomASESQLGenerator::Clone() const {
    auto copy = std::make_unique<TCustomASESQLGenerator>(Service().Clone());
    copy->SetRecordSet(RecordSet());
    return copy;
}

const TSQLInfo& TCustomASESQLGenerator::GetSQLInfo() const {
    // Static, so the returned reference stays valid after the call and is shared by generators
    // that have no command.
    static const TASESQLInfo aseInfo;
    return Command() != nullptr ? TDASQLGenerator::GetSQLInfo() : aseInfo;
}

TSQLParserClass TCustomASESQLGenerator::ParserClass() const {
    return Command() != nullptr ? TDASQLGenerator::ParserClass() : &MakeAseParser;
}

// With modifiedFieldsOnly, a row without changes can leave the first pass with no fields; the
// second pass then asks for all of them. An empty FFieldsSB is the test both times.
void TCustomASESQLGenerator::GenerateInsertSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                               const TFieldDescArray& dataFields, bool modifiedFieldsOnly,
                                               int32_t index) {
    TDASQLGenerator::GenerateInsertSQL(paramsInfo, keyFields, dataFields, modifiedFieldsOnly, index);
    if (!FFieldsSB.empty()) {
        return;
    }
    // The first pass may already have written its header; the second one must not append to it.
    Clear();
    TDASQLGenerator::GenerateInsertSQL(paramsInfo, keyFields, dataFields, false, index);
    if (FFieldsSB.empty()) {
        // "INSERT INTO t () VALUES ()" is no statement the server runs.
        Clear();
        // No statement is left, so no parameter may stay listed for one.
        paramsInfo.clear();
    }
}

void TCustomASESQLGenerator::GenerateLockSQL(TDAParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                             const TFieldDescArray& dataFields, int32_t index) {
    if (dataFields.size() < 2) {
        return;
    }
    // A copy, because read-only keys may be added below while the caller's list has to stay as it
    // is.
    TFieldDescArray conditionFields = KeyCondition ? keyFields : dataFields;
    for (TCRFieldDesc* key : keyFields) {
        // The search keeps a read-only key that is already among the conditions from being
        // compared twice.
        if (key->FReadOnly &&
            std::find(conditionFields.begin(), conditionFields.end(), key) == conditionFields.end()) {
            conditionFields.push_back(key);
        }
    }
    // The statement sets a data field to its own value; never the identity column, which the
    // server refuses to update. With two data fields at least one other is there.
    const TCRFieldDesc* identity = RecordSet() != nullptr ? RecordSet()->IdentityField() : nullptr;
    TCRFieldDesc& first = *(dataFields[0] != identity ? dataFields[0] : dataFields[1]);
    FHeaderSB += "UPDATE ";
    FHeaderSB += TableNameText(*TableInfo());
    FHeaderSB += CR;
    FHeaderSB += "SET";
    FHeaderSB += CR;
    FHeaderSB += "  ";
    FFieldsSB += first.ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
    FFieldsSB += " = ";
    // Listed before the parameters of the conditions, which matches their order in the text. For
    // data fields id (the identity) and name, the assignment is made to name.
    AddParam(paramsInfo, FFieldsSB, first, TStatementType::_stLock, TParamDirection::pdInput, index, false,
             true);
    FMiddleSB += CR;
    FMiddleSB += "WHERE";
    FMiddleSB += CR;
    FMiddleSB += "  ";
    GenerateConditions(paramsInfo, FConditionsSB, TStatementType::_stLock, {}, conditionFields, index);
}

std::string TCustomASESQLGenerator::AnsiNullSQL(bool value) {
    return value ? "SET ANSINULL ON" : "SET ANSINULL OFF";
}

std::string TCustomASESQLGenerator::UseDatabaseSQL(std::string_view database) {
    return database.empty() ? "USE master" : "USE " + AseQuoteName(database);
}

std::string TCustomASESQLGenerator::QuotedIdentifierSQL(bool value) {
    return value ? "SET QUOTED_IDENTIFIER ON" : "SET QUOTED_IDENTIFIER OFF";
}

std::string TCustomASESQLGenerator::IsolationLevelSQL(TCRIsolationLevel level) {
    switch (level) {
        case TCRIsolationLevel::ilReadCommitted:
            return "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
        case TCRIsolationLevel::ilReadUnCommitted:
            return "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
        case TCRIsolationLevel::ilRepeatableRead:
            return "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
        case TCRIsolationLevel::ilIsolated:
            return "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
        default:
            throw Exception("Unsupported transaction isolation level");
    }
}

std::string TCustomASESQLGenerator::TextSizeSQL(std::string_view size) { return "SET TEXTSIZE " + std::string(size); }

std::string TCustomASESQLGenerator::GenerateRecCountSQL(bool useBaseSQL) {
    const std::string sql = useBaseSQL ? Service().GetBaseSQL() : Service().GetSQL();
    if (sql.empty()) {
        Service().RaiseError("No SQL statement provided");
    }
    FHeaderSB = CountSQL(sql);
    return FHeaderSB;
}

// Scans once, in three stretches: to the top-level SELECT, to its FROM, then to the end. "SELECT a
// FROM t" becomes "SELECT COUNT(*) FROM t", while "SELECT DISTINCT a FROM t" is wrapped as a
// derived table q, because replacing its select list would count the duplicates too.
std::string TCustomASESQLGenerator::CountSQL(std::string_view sql) const {
    // The lexer and every offset below refer to this string, so it must stay alive and unchanged
    // until the result is built.
    const std::string text = SetOrderBy(sql, "");
    TASEParser parser(text);
    parser.SkipBlanks = false;
    parser.SkipComments = true;

    // Every search below looks at bracket depth 0.
    int32_t depth = 0;
    // Words of a subquery arrive at depth 1 or more and are passed over: in "SELECT (SELECT 1 FROM
    // x) FROM t" only the second FROM is taken.
    const auto next = [&] {
        const int32_t code = parser.GetNextCode();
        if (code == lxLeftBracket) {
            ++depth;
        } else if (code == lxRightBracket) {
            --depth;
        }
        return code;
    };

    bool hasWith = false;
    int32_t code = lkEnd;
    while ((code = next()) != lkEnd) {
        if (depth == 0 && code == lxWITH) {
            hasWith = true;
        } else if (depth == 0 && code == lxSELECT) {
            break;
        }
    }
    if (code != lxSELECT) {
        return text;
    }
    // 0-based offsets into text: where SELECT starts, where it ends, where FROM starts.
    const auto selectStart = static_cast<size_t>(parser.PrevPos());
    auto selectEnd = static_cast<size_t>(parser.CurrPos());
    bool complex = false;
    size_t fromStart = std::string::npos;
    // Used by the wrapped form only: a semicolon copied into the derived table would end the
    // statement inside its brackets.
    size_t end = text.size();
    while ((code = next()) != lkEnd) {
        if (depth != 0) {
            continue;
        }
        if (code == lxALL || code == lxDISTINCT || code == lxASETop) {
            complex = true;
        } else if (code == lxSELECT) {
            selectEnd = static_cast<size_t>(parser.CurrPos());
        } else if (code == lxFROM) {
            fromStart = static_cast<size_t>(parser.PrevPos());
            break;
        } else if (code == lxSemicolon) {
            end = static_cast<size_t>(parser.PrevPos());
            break;
        }
    }
    if (fromStart != std::string::npos) {
        // UNION and GROUP stand after FROM, so the scan has to go on. With a plain COUNT(*) a
        // grouped query would give one count per group instead of the number of groups.
        while ((code = next()) != lkEnd) {
            if (depth != 0) {
                continue;
            }
            if (code == lxUNION || code == lxGROUP) {
                complex = true;
            } else if (code == lxSemicolon) {
                end = static_cast<size_t>(parser.PrevPos());
                break;
            }
        }
    }

    std::string result;
    if (complex || fromStart == std::string::npos) {
        result.append(text, 0, selectEnd);
        result += " COUNT(*) AS FCOUNT FROM (SELECT ";
        result.append(text, selectEnd, end - selectEnd);
        // Without FROM, the alias f names the last selected expression, as a derived table's
        // column needs a name: "SELECT 1" is wrapped as "(SELECT 1 f) q".
        result += complex ? ") q" : " f) q";
        return result;
    }
    // The rest from the blank before FROM (one is put in when FROM follows without a blank).
    std::string rest = fromStart > 0 && IsBlank(text[fromStart - 1]) ? text.substr(fromStart - 1)
                                                                      : " " + text.substr(fromStart);
    // After WITH, everything up to and including SELECT is kept, so the common table expressions
    // stay in front of the count.
    if (hasWith) {
        result.append(text, 0, selectEnd);
        result += " COUNT(*) AS FCOUNT";
    } else {
        result.append(text, 0, selectStart);
        result += "SELECT COUNT(*)";
    }
    result += rest;
    return result;
}

}  // namespace halvik
