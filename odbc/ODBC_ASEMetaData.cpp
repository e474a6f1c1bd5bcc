/*
 * Answers ODBC catalog requests on ASE connections by building SQL text over the system tables or
 * calls to the sp_odbc_ procedures. The usual path is to create an empty result with the layout of
 * the request, let CatalogExists reject an unknown database, turn the arguments into conditions or
 * literals, fill the query with Format and read the rows through RunCatalogQuery. The check and
 * the main query run one after the other on the caller's statement. Answers that describe data
 * types then pass through FixTypeColumns, which adapts them to the connection's settings. Whether
 * a name argument is a search pattern or an exact identifier depends on MetadataId().
 */
#include "odbc/ODBC_ASEMetaData.h"

#include <sqlext.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/Exceptions.h"
#include "dataaccess/storage/SQLInfo.h"
#include "odbc/ODBC_ASETypeInfo.h"
#include "odbc/ODBC_Common.h"

namespace halvik {

namespace {

// The catalog queries; every %s takes the next argument, %% is one percent sign.
constexpr std::string_view SchemasQuery =
    R"(SELECT CAST(NULL as VARCHAR) As TABLE_CAT,       name as TABLE_SCHEM,        CAST(NULL as VARCHAR) As TABLE_NAME,        CAST(NULL as VARCHAR) As TABLE_TYPE,        CAST(NULL as VARCHAR) As REMARKS FROM   sysusers WHERE   uid < 16384 ORDER BY TABLE_CAT, TABLE_SCHEM)";

// Takes four arguments: the catalog name, the database prefix twice, and the extra conditions. The
// first stands inside apostrophes of the query, so it must arrive with its own apostrophes doubled
// but without outer ones. The conditions follow a complete WHERE clause and therefore must begin
// with AND.
constexpr std::string_view TablesQuery =
    R"(SELECT   '%s' as TABLE_CAT,   su.name as TABLE_SCHEM,   so.name as TABLE_NAME,   CASE WHEN so.type = 'S' THEN 'SYSTEM TABLE'        WHEN so.type = 'U' THEN 'TABLE'        WHEN so.type = 'V' THEN 'VIEW'        ELSE NULL END as TABLE_TYPE,   CAST(NULL as VARCHAR) as REMARKS FROM   %ssysusers su,   %ssysobjects so WHERE   su.uid = so.uid   %s ORDER BY   TABLE_TYPE,   TABLE_CAT,   TABLE_SCHEM,   TABLE_NAME)";

// Takes the catalog text, four database prefixes and the conditions, which begin with AND or are
// empty. COLUMN_SIZE falls back from the column's own precision to that of the type table and then
// to the byte length. Bit 8 of the column status decides both NULLABLE and IS_NULLABLE, so the two
// must change together.
constexpr std::string_view ColumnsQuery =
    R"(SELECT   '%s' as TABLE_CAT,   su.name as TABLE_SCHEM,   so.name as TABLE_NAME,   sc.name as COLUMN_NAME,   sdti.data_type as DATA_TYPE,   st.name as TYPE_NAME,   CASE WHEN sc.prec IS NULL THEN     (CASE WHEN sdti.data_precision IS NULL THEN sc.length           ELSE sdti.data_precision END)        ELSE sc.prec END as COLUMN_SIZE,   sc.length As BUFFER_LENGTH,   CASE WHEN sc.scale IS NULL THEN sdti.numeric_scale        ELSE sc.scale END as DECIMAL_DIGITS,   sdti.numeric_radix as NUM_PREC_RADIX,   convert(smallint, case when sc.status & 8 = 8 then 1 else 0 end) as NULLABLE,   CAST(NULL as VARCHAR) as REMARKS,   CAST(NULL as VARCHAR) as COLUMN_DEF,   CASE WHEN sdti.sql_data_type IS NULL THEN sdti.data_type        ELSE sdti.sql_data_type END as SQL_DATA_TYPE,   CAST(NULL as SMALLINT) as SQL_DATETIME_SUB,   CASE WHEN sc.type IN (47, 39, 45, 37, 35, 34, 135, 155) THEN sc.length        ELSE 0 END as CHAR_OCTET_LENGTH,   CAST(sc.colid as INTEGER) as ORDINAL_POSITION,   case when sc.status & 8 = 8 then 'YES' else 'NO' end as IS_NULLABLE FROM   %ssysusers su,   %ssysobjects so,   %ssyscolumns sc,   sybsystemprocs.dbo.spt_datatype_info sdti,   %ssystypes st WHERE   su.uid = so.uid AND   so.id = sc.id AND   sc.usertype = st.usertype AND   st.type = sdti.ss_dtype AND   so.type IN ('S', 'U', 'V')   %s ORDER BY   TABLE_CAT,   TABLE_SCHEM,   TABLE_NAME,   ORDINAL_POSITION)";

// The first argument is an SQL expression without surrounding apostrophes, so it can be a literal
// or db_name(). Here the conditions come before the fixed part of the WHERE clause and must end
// with AND, unlike in the tables and columns queries. The counts of -1 tell the application that
// the numbers are not known.
constexpr std::string_view ProceduresQuery =
    R"(SELECT   %s as PROCEDURE_CAT,   u.name as PROCEDURE_SCHEM,   o.name as PROCEDURE_NAME,   -1 as NUM_INPUT_PARAMS,   -1 as NUM_OUTPUT_PARAMS,   -1 as NUM_RESULT_SETS,   convert(varchar(254), null) as REMARKS,   case when o.type = 'P' then convert(smallint, 1)        when o.type in ('F', 'SF') then convert(smallint, 2)        end as PROCEDURE_TYPE FROM   %ssysobjects o,   %ssysprocedures p,   %ssysusers u WHERE   %s   p.sequence = 0 AND   o.type in ('P', 'F', 'SF') AND   p.id = o.id AND   u.uid = o.uid ORDER BY   PROCEDURE_CAT,   PROCEDURE_SCHEM,   PROCEDURE_NAME)";

// Takes eleven arguments: six for the first SELECT and five for the second, each group being the
// catalog expression, the prefixes and the conditions ending with AND. The first half reads the
// parameters from syscolumns; the second adds an int RETURN_VALUE row for objects of type P, while
// the row named 'Return Type' is renamed in the first. The codes of status2 differ from the ODBC
// ones: 2 becomes 4 and 4 becomes 2. The modulo operators are written %% because the text passes
// through Format.
constexpr std::string_view ProcedureColumnsQuery =
    R"(SELECT   %s as PROCEDURE_CAT,   u.name AS PROCEDURE_SCHEM,   o.name AS PROCEDURE_NAME,   case when c.name = 'Return Type' then 'RETURN_VALUE' else c.name end AS COLUMN_NAME,   case when c.name = 'Return Type'then convert(smallint, 5)        when c.status2 = 1 then convert(smallint, 1)        when c.status2 = 2 then convert(smallint, 4)        when c.status2 = 4 then convert(smallint, 2)        else convert(smallint, 0) end AS COLUMN_TYPE,   case when t.name = 'date' then convert(smallint, 91)        when t.name = 'time' then convert(smallint, 92)        when t.name = 'datetime' then convert(smallint, 93)        else d.data_type + convert(smallint, isnull(d.aux, ascii(substring('66AAA@@@CB??GG',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)) end AS DATA_TYPE,   case when t.name = 'extended type' then isnull(get_xtypename(c.xtype, c.xdbid), t.name)        when t.type = 58 then 'smalldatetime'        when t.usertype in (44, 45, 46) then 'unsigned ' + substring(t.name, charindex('u', t.name) + 1, charindex('t', t.name))        else t.name end AS TYPE_NAME,   case when d.data_precision = 0 then convert(int, 0)        else isnull(convert(int, c.prec), isnull(d.data_precision, convert(int, c.length))) +              isnull(d.aux, convert(int, ascii(substring('???AAAFFFCKFOLS',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1))- 60)) end AS COLUMN_SIZE,   isnull(d.length, convert(int, c.length)) + convert(int, isnull(d.aux, ascii(substring('AAA<BB<DDDHJSPP',              2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 64)) AS BUFFER_LENGTH,    isnull(convert(smallint, c.scale), convert(smallint, d.numeric_scale)) + convert(smallint,             isnull(d.aux, ascii(substring('<<<<<<<<<<<<<<?',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)) AS DECIMAL_DIGITS,   d.numeric_radix AS NUM_PREC_RADIX,   convert(smallint, 1) AS NULLABLE,   convert(varchar(254), NULL) AS REMARKS,   convert(varchar(254), NULL) AS COLUMN_DEF,   isnull(d.sql_data_type, d.data_type + convert(smallint, isnull(d.aux, ascii(substring('666AAA@@@CB??GG',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1))- 60)))  AS SQL_DATA_TYPE,   case when (isnull(d.sql_data_type, d.data_type + convert(smallint, isnull(d.aux, ascii(substring('666AAA@@@CB??GG',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)))) = 91 then convert(smallint, 1)        when (isnull(d.sql_data_type, d.data_type + convert(smallint, isnull(d.aux, ascii(substring('666AAA@@@CB??GG',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)))) = 92 then convert(smallint, 2)        when (isnull(d.sql_data_type, d.data_type + convert(smallint, isnull(d.aux, ascii(substring('666AAA@@@CB??GG',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)))) = 93 then convert(smallint, 3) end AS SQL_DATETIME_SUB,   case when d.data_type = 4 then convert(smallint, NULL)        else convert(smallint, substring('0111111', charindex(char(c.type), '/''-%%#"') + 1, 1)) *             isnull(convert(int, c.prec), isnull(convert(int, d.data_precision),             convert(int, c.length))) + isnull(d.aux, convert(int, ascii(substring('???AAAFFFCKFOLS',             2 * (d.ss_dtype %% 35 + 1) + 2 - 8 / c.length, 1)) - 60)) end AS CHAR_OCTET_LENGTH,   case when c.name = 'Return Type' then convert(int, 0) else convert(int, c.colid) end AS ORDINAL_POSITION,   'YES' AS IS_NULLABLE FROM   %ssyscolumns c,   %ssysobjects o,   %ssystypes t,   sybsystemprocs.dbo.spt_datatype_info d,   %ssysusers u WHERE   %s   o.id = c.id AND   u.uid = o.uid AND   c.type *= d.ss_dtype AND   c.usertype *= t.usertype AND   o.type in ('P', 'F', 'SF') AND   d.ss_dtype not in (111, 109, 38, 110) UNION SELECT   %s AS PROCEDURE_CAT,   u.name AS PROCEDURE_SCHEM,   o.name AS PROCEDURE_NAME,   'RETURN_VALUE' AS COLUMN_NAME,   convert(smallint, 5) AS COLUMN_TYPE,   convert(smallint, 4) AS DATA_TYPE,   'int' AS TYPE_NAME,   10 AS COLUMN_SIZE,   4 AS BUFFER_LENGTH,   convert(smallint, 0) AS DECIMAL_DIGITS,   convert(smallint, 10) AS NUM_PREC_RADIX,   convert(smallint, 1) AS NULLABLE,   convert(varchar(254), NULL) AS REMARKS,   convert(varchar(254), NULL) AS COLUMN_DEF,   NULL AS SQL_DATA_TYPE,   NULL AS SQL_DATETIME_SUB,   NULL AS CHAR_OCTET_LENGTH,   convert(int, 0) AS ORDINAL_POSITION,   'YES' AS IS_NULLABLE FROM   %ssysobjects o,   %ssysprocedures p,   %ssysusers u WHERE   %s   p.sequence = 0 AND   o.type = 'P' AND   p.id = o.id AND   u.uid = o.uid ORDER BY   PROCEDURE_SCHEM,   PROCEDURE_NAME,   COLUMN_TYPE,   ORDINAL_POSITION,   COLUMN_NAME)";

// Walks the pattern once and copies the arguments in without scanning them again, so a percent
// sign or a %s inside a name or LIKE pattern survives unchanged. Arguments are matched by position
// alone: a missing one leaves %s in the text, and a surplus one is ignored without an error. The
// views have to live only through the call, which lets callers pass temporary strings.
std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 256);
    const std::string_view* next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A percent sign at the end of the pattern, or before a character other than % or s, is
        // copied as it stands.
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (pattern[i + 1] == 's' && next != args.end()) {
                out += *next++;
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// A text between apostrophes, each inner apostrophe doubled.
std::string Quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters pass through
// untouched.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The counterpart of Lower with the same limit to ASCII letters; IdentifierCondition uses it for
// the literal that it compares with the server's UPPER().
std::string UpperName(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

// Removes every leading and trailing byte up to 32, which covers tabs and line ends as well as
// blanks. The cast to unsigned char matters: where char is signed, bytes from 128 up would be
// negative and would be cut off as if they were blanks. A text of blanks alone gives an empty
// string.
std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// An absent setting counts as false, and so does any text other than the four accepted words. Case
// and surrounding blanks do not matter, so " Yes " is true.
bool ReadBoolean(const std::string* text) {
    if (text == nullptr) {
        return false;
    }
    const std::string value = Lower(Trim(*text));
    return value == "true" || value == "1" || value == "yes" || value == "on";
}

// The name argument of a procedure call: a national-character literal, NULL for an empty value.
std::string NameOrNull(std::string_view value) {
    return value.empty() ? std::string("NULL") : TODBCASEMetaData::NameLiteral(value);
}

// Joins conditions with " AND ".
void AddAnd(std::string& where, const std::string& condition) {
    // The first condition goes in bare, so the text neither starts nor ends with AND; the callers
    // add the AND on the side where their query needs it.
    if (!where.empty()) {
        where += " AND ";
    }
    where += condition;
}

}  // namespace

// Turns an ODBC search pattern, where a backslash escapes a wildcard, into a LIKE pattern that
// uses brackets instead and needs no ESCAPE clause. The pattern my\_tab[1]% becomes
// my[_]tab[[]1]%: the underscore and the opening bracket now match themselves, and the last
// percent sign stays a wildcard. A backslash before any other character, or at the end, is kept as
// text.
std::string TODBCASEMetaData::ConvertWildcardEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '_' || text[i + 1] == '%')) {
            out += '[';
            out += text[i + 1];
            out += ']';
            // Skips the escaped character, which is already in the output; otherwise it would be
            // added again as a live wildcard.
            ++i;
        } else if (text[i] == '[') {
            out += "[[]";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Makes a pattern that matches the given text literally: a_b becomes a[_]b. A closing bracket
// needs no treatment, because it has a special meaning only after an opening one. Unlike
// ConvertWildcardEscapes, this treats a backslash as an ordinary character.
std::string TODBCASEMetaData::EscapeWildcards(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// Compares without regard to case by raising both sides: " Orders " for so.name gives
// UPPER(so.name) = N'ORDERS'. Wildcards have no effect here because the operator is an equality.
// The column goes into the SQL as it is, so it must be an expression written in the code and never
// a caller's argument.
std::string TODBCASEMetaData::IdentifierCondition(std::string_view column, std::string_view value) {
    return "UPPER(" + std::string(column) + ") = " + NameLiteral(UpperName(Trim(value)));
}

// Chooses between the two readings of a name argument in the queries over the system tables. With
// MetadataId() set it is an identifier, trimmed and compared in upper case; otherwise it is a
// search pattern for LIKE. PatternArgument makes the same choice for procedure calls.
std::string TODBCASEMetaData::NameCondition(std::string_view column, std::string_view value) const {
    return MetadataId() ? IdentifierCondition(column, value) : LikeCondition(column, value);
}

// The procedures expect a pattern in either mode, so an identifier is trimmed and its wildcards
// are bracketed to make it match only itself. The case is left alone here, unlike in
// IdentifierCondition. An empty value becomes the bare word NULL, not an empty literal.
std::string TODBCASEMetaData::PatternArgument(std::string_view value) const {
    return NameOrNull(MetadataId() ? EscapeWildcards(Trim(value)) : ConvertWildcardEscapes(value));
}

// The N prefix makes it a national-character literal, and Quoted doubles the inner apostrophes:
// O'Neil becomes N'O''Neil'. Names that reach the SQL as values need this step, or an apostrophe
// would end the literal early.
std::string TODBCASEMetaData::NameLiteral(std::string_view text) {
    return "N" + Quoted(text);
}

// Gives the text to put directly before an object name, final dot included: for the catalog sales,
// [sales].dbo. is followed by sysobjects. An empty catalog gives no prefix, so the query runs in
// the current database. The value is not trimmed here.
std::string TODBCASEMetaData::DatabasePrefix(std::string_view catalog) {
    if (catalog.empty()) {
        return {};
    }
    return QuoteWith(catalog, '[', ']') + ".dbo.";
}

std::string TODBCASEMetaData::LikeCondition(std::string_view column, std::string_view value) {
    return std::string(column) + " LIKE " + NameLiteral(ConvertWildcardEscapes(value));
}

// These names must stay the same as the ones that TablesQuery returns in TABLE_TYPE and that
// GetTables recognises in its filter; a new type needs all three places.
std::vector<std::string> TODBCASEMetaData::GetSupportedTableTypes() const {
    return {"SYSTEM TABLE", "TABLE", "VIEW"};
}

// An empty name or the current database is accepted without asking the server; any other name
// costs one run of sp_odbc_databases on the given statement. The comparison ignores ASCII case and
// blanks around the wanted name. Callers use it first so that an unknown database yields an empty
// answer with its columns instead of a server error.
bool TODBCASEMetaData::CatalogExists(TODBCStatement& statement, const std::string& catalog) const {
    const std::string wanted = Lower(Trim(catalog));
    if (wanted.empty() || wanted == Lower(Connection().GetCurrentCatalog())) {
        return true;
    }
    for (const std::string& name : ReadFirstColumn(statement, "exec sp_odbc_databases")) {
        if (Lower(name) == wanted) {
            return true;
        }
    }
    return false;
}

// Treats the server's "Object does not exist" as an empty answer and passes every other error on.
// The case is recognised by the message text alone, so a message worded differently is thrown to
// the caller.
void TODBCASEMetaData::RunCatalogQuery(TODBCStatement& statement, const std::string& sql,
                                       TODBCResultRows& result) {
    try {
        ReadQuery(statement, sql, result);
    } catch (const ECRError& e) {
        if (e.Message().find("Object does not exist") == std::string::npos) {
            throw;
        }
        // Drops rows that may have been read before the error while the caller keeps the result
        // object with its columns.
        result.ClearRows();
    }
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetCatalogs(TODBCStatement& statement) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    std::vector<std::string> names = ReadFirstColumn(statement, "exec sp_odbc_databases");
    // The procedure's order is not relied on. The sort compares bytes, so names with capital
    // letters come before those in small letters.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
        // Only the first cell gets a value, the database name; the layout is the one shared with
        // GetTables and GetSchemas.
        result->AddRow({TVariant(std::move(name))});
    }
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetSchemas(TODBCStatement& statement) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    // The query has no placeholders and no doubled percent signs, so it goes out without Format.
    // It is read directly, not through RunCatalogQuery, so any server error reaches the caller.
    ReadQuery(statement, std::string(SchemasQuery), *result);
    return result;
}

// Lists the tables of one database. A catalog argument with wildcards is not searched for among
// the databases: it skips the existence check and selects the current database.
std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetTables(TODBCStatement& statement,
                                                             const std::string& catalog,
                                                             const std::string& schema,
                                                             const std::string& table,
                                                             const std::vector<std::string>& types) {
    std::unique_ptr<TODBCResultRows> result = CreateTablesFields();
    const bool wildcards = HasWildcards(catalog);
    if (!wildcards && !CatalogExists(statement, catalog)) {
        return result;
    }
    const std::string current = Connection().GetCurrentCatalog();
    // Only a plain name different from the current catalog leads to another database. In the other
    // cases the prefix stays empty and TABLE_CAT shows the current catalog.
    const bool other = !catalog.empty() && catalog != current && !wildcards;
    const std::string prefix = other ? DatabasePrefix(catalog) : std::string();
    const std::string name = other ? catalog : current;
    std::string where;
    if (Restricts(schema)) {
        AddAnd(where, NameCondition("su.name", schema));
    }
    if (Restricts(table)) {
        AddAnd(where, NameCondition("so.name", table));
    }
    // An empty list, or one whose first entry is "%", asks for every type. The names are compared
    // exactly, including case.
    if (!types.empty() && types.front() != "%") {
        const auto has = [&](std::string_view type) {
            return std::find(types.begin(), types.end(), type) != types.end();
        };
        // Each type adds its code with a comma before it; the first comma is later overwritten by
        // the opening bracket. SYSTEM TABLE and VIEW thus give ,'S','V' and then ('S','V').
        std::string list;
        if (has("SYSTEM TABLE")) {
            list += ",'S'";
        }
        if (has("TABLE")) {
            list += ",'U'";
        }
        if (has("VIEW")) {
            list += ",'V'";
        }
        // Types were requested but none is known here, so the answer is empty and no query is
        // sent. Going on would call front() on an empty string.
        if (list.empty()) {
            return result;
        }
        list.front() = '(';
        AddAnd(where, "so.type in " + list + ")");
    } else {
        AddAnd(where, "so.type in ('S','U','V')");
    }
    // Both branches above add a type condition, so the text is never empty and the AND always has
    // something to join.
    const std::string conditions = "AND " + where;
    // The catalog name is a literal of the query: its apostrophes are doubled.
    const std::string literal = Quoted(name);
    // The substr removes the outer apostrophes, since TablesQuery has its own around this
    // placeholder; the doubled inner ones remain. The view points into literal, which must stay
    // alive until Format returns.
    RunCatalogQuery(statement,
                    Format(TablesQuery, {std::string_view(literal).substr(1, literal.size() - 2), prefix,
                                         prefix, conditions}),
                    *result);
    return result;
}

// Unlike GetTables, this does not give wildcards in the catalog a special meaning: the text must
// name an existing database or be blank. The name is trimmed before it becomes a prefix, to match
// the trimming in CatalogExists.
std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetColumns(TODBCStatement& statement,
                                                              const std::string& catalog,
                                                              const std::string& schema,
                                                              const std::string& table,
                                                              const std::string& column) {
    std::unique_ptr<TODBCResultRows> result = CreateColumnsFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    const std::string current = Connection().GetCurrentCatalog();
    const std::string trimmed = Trim(catalog);
    const bool other = !trimmed.empty() && trimmed != current;
    const std::string prefix = other ? DatabasePrefix(trimmed) : std::string();
    const std::string literal = Quoted(other ? trimmed : current);
    std::string where;
    if (Restricts(schema)) {
        AddAnd(where, NameCondition("su.name", schema));
    }
    if (Restricts(table)) {
        AddAnd(where, NameCondition("so.name", table));
    }
    if (Restricts(column)) {
        AddAnd(where, NameCondition("sc.name", column));
    }
    // Without restrictions nothing may be added, because a lone AND after the fixed conditions
    // would be a syntax error.
    const std::string conditions = where.empty() ? std::string() : "AND " + where;
    RunCatalogQuery(statement,
                    Format(ColumnsQuery, {std::string_view(literal).substr(1, literal.size() - 2), prefix,
                                          prefix, prefix, prefix, conditions}),
                    *result);
    // The server's type columns are adapted only after all rows are in; false marks them as table
    // columns, not procedure parameters.
    FixTypeColumns(*result, false);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetProcedures(TODBCStatement& statement,
                                                                 const std::string& catalog,
                                                                 const std::string& schema,
                                                                 const std::string& procedure) {
    std::unique_ptr<TODBCResultRows> result = CreateProceduresFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    // Without a catalog the server itself names its current database through db_name(), so this
    // placeholder receives an expression and not quoted text. A given catalog is used as the
    // prefix even when it is the current one.
    const std::string expression = catalog.empty() ? std::string("db_name()") : NameLiteral(catalog);
    const std::string prefix = DatabasePrefix(catalog);
    std::string where;
    if (!schema.empty() && Restricts(schema)) {
        AddAnd(where, NameCondition("u.name", schema));
    }
    if (!procedure.empty()) {
        AddAnd(where, NameCondition("o.name", procedure));
    }
    // ProceduresQuery continues with p.sequence = 0 right after this placeholder, so the AND goes
    // at the end; with no restrictions the text stays empty.
    if (!where.empty()) {
        where += " AND";
    }
    RunCatalogQuery(statement, Format(ProceduresQuery, {expression, prefix, prefix, prefix, where}), *result);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetProcedureColumns(TODBCStatement& statement,
                                                                       const std::string& catalog,
                                                                       const std::string& schema,
                                                                       const std::string& procedure,
                                                                       const std::string& column) {
    std::unique_ptr<TODBCResultRows> result = CreateProcedureColumnsFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    const std::string expression = catalog.empty() ? std::string("db_name()") : NameLiteral(catalog);
    const std::string prefix = DatabasePrefix(catalog);
    // One condition text for each half of the UNION. The aliases u and o exist in both halves, but
    // c only in the first, so the column restriction has to be written differently for the second.
    std::string w1;
    std::string w2;
    if (!schema.empty() && Restricts(schema)) {
        AddAnd(w1, NameCondition("u.name", schema));
        AddAnd(w2, NameCondition("u.name", schema));
    }
    if (!procedure.empty()) {
        AddAnd(w1, NameCondition("o.name", procedure));
        AddAnd(w2, NameCondition("o.name", procedure));
    }
    if (!column.empty()) {
        AddAnd(w1, NameCondition("c.name", column));
        // The second half has no column to test, so the constant name is compared instead. A
        // column argument of RET% keeps the added return rows, since RET% matches RETURN_VALUE
        // when it is read as a pattern, while an argument such as @id removes them all.
        AddAnd(w2, NameCondition("'RETURN_VALUE'", column));
    }
    for (std::string* where : {&w1, &w2}) {
        // Both halves go on with further conditions after their placeholder, so each non-empty
        // text needs its own closing AND.
        if (!where->empty()) {
            *where += " AND";
        }
    }
    // The argument order follows the query text: four prefixes in the first half, three in the
    // second. Format does not check the count, so a change to the tables of either half must be
    // repeated here.
    RunCatalogQuery(statement,
                    Format(ProcedureColumnsQuery,
                           {expression, prefix, prefix, prefix, prefix, w1, expression, prefix, prefix, prefix, w2}),
                    *result);
    FixTypeColumns(*result, true);
    return result;
}

// Looks for the exact owner and object name before the column privileges are requested. When
// either name is blank there is nothing to look up, and true lets the request go ahead. Its query
// does not pass through RunCatalogQuery, so a server error is thrown and not turned into false.
bool TODBCASEMetaData::OwnerObjectExists(TODBCStatement& statement, const std::string& catalog,
                                         const std::string& schema, const std::string& table) {
    if (Trim(schema).empty() || Trim(table).empty()) {
        return true;
    }
    const std::string prefix = DatabasePrefix(catalog);
    return !ReadFirstColumn(statement,
                            Format("select so.name from %ssysusers su, %ssysobjects so where su.uid = so.uid and "
                                   "su.name = %s and so.name = %s",
                                   {prefix, prefix, Quoted(schema), Quoted(table)}))
                .empty();
}

// Table and schema may be patterns, and the procedure takes the table before the schema. With the
// catalog sales, the table pattern ord% and no schema, the call reads EXEC
// [sales].dbo.sp_odbc_gettableprivileges N'ord%',NULL,N'sales',1.
std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetTablePrivileges(TODBCStatement& statement,
                                                                      const std::string& catalog,
                                                                      const std::string& schema,
                                                                      const std::string& table) {
    std::unique_ptr<TODBCResultRows> result = CreateTablePrivilegesFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    RunCatalogQuery(statement,
                    Format("EXEC %ssp_odbc_gettableprivileges %s,%s,%s,1",
                           {DatabasePrefix(catalog), PatternArgument(table), PatternArgument(schema),
                            NameOrNull(catalog)}),
                    *result);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetColumnPrivileges(TODBCStatement& statement,
                                                                       const std::string& catalog,
                                                                       const std::string& schema,
                                                                       const std::string& table,
                                                                       const std::string& column) {
    std::unique_ptr<TODBCResultRows> result = CreateColumnPrivilegesFields();
    // The order matters: the object lookup puts the catalog before its table names and would raise
    // an error for an unknown database, so CatalogExists has to stop that case first.
    if (!CatalogExists(statement, catalog) || !OwnerObjectExists(statement, catalog, schema, table)) {
        return result;
    }
    // Only the column is passed as a pattern; the table and schema are plain names, and wildcards
    // in them are not converted.
    RunCatalogQuery(statement,
                    Format("EXEC %ssp_odbc_getcolumnprivileges %s,%s,%s,%s",
                           {DatabasePrefix(catalog), NameLiteral(table), NameOrNull(schema),
                            NameOrNull(catalog), PatternArgument(column)}),
                    *result);
    return result;
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetPrimaryKeys(TODBCStatement& statement,
                                                                  const std::string& catalog,
                                                                  const std::string& schema,
                                                                  const std::string& table) {
    std::unique_ptr<TODBCResultRows> result = CreatePrimaryKeysFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    // An empty schema or catalog becomes NULL, but an empty table stays the literal N'', because
    // it goes through NameLiteral.
    RunCatalogQuery(statement,
                    Format("EXEC %ssp_odbc_primarykey %s,%s,%s", {DatabasePrefix(catalog), NameLiteral(table),
                                                                  NameOrNull(schema), NameOrNull(catalog)}),
                    *result);
    return result;
}

// Either table may be left empty and then reaches the procedure as NULL, which allows a request
// from the primary-key side, the foreign-key side or both. An empty catalog passes its check. The
// call runs in the database of the primary-key side.
std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetForeignKeys(
    TODBCStatement& statement, const std::string& pkCatalog, const std::string& pkSchema,
    const std::string& pkTable, const std::string& fkCatalog, const std::string& fkSchema,
    const std::string& fkTable) {
    std::unique_ptr<TODBCResultRows> result = CreateForeignKeysFields();
    if (!CatalogExists(statement, pkCatalog) || !CatalogExists(statement, fkCatalog)) {
        return result;
    }
    RunCatalogQuery(
        statement,
        Format("EXEC %ssp_odbc_fkeys %s,%s,%s,%s,%s,%s",
               {DatabasePrefix(pkCatalog), NameOrNull(pkTable), NameOrNull(pkSchema), NameOrNull(pkCatalog),
                NameOrNull(fkTable), NameOrNull(fkSchema), NameOrNull(fkCatalog)}),
        *result);
    return result;
}

// Builds the call shared by GetSpecialColumns and GetKeyFieldNames, turning the ODBC constants
// into one-letter codes. Any value other than the one tested takes the second letter, so both the
// transaction and the session scope give T. A best-row request for orders with current-row scope
// and nullable columns ends in N'orders',NULL,NULL,N'R',N'C',N'U',3.
std::string TODBCASEMetaData::VersionColumnsCall(int16_t identifierType, const std::string& catalog,
                                                 const std::string& schema, const std::string& table,
                                                 int16_t scope, int16_t nullable) {
    return Format("EXEC %ssp_odbc_getversioncolumns %s,%s,%s,N'%s',N'%s',N'%s',3",
                  {DatabasePrefix(catalog), NameLiteral(table), NameOrNull(schema), NameOrNull(catalog),
                   identifierType == SQL_ROWVER ? "V" : "R", scope == SQL_SCOPE_CURROW ? "C" : "T",
                   nullable == SQL_NO_NULLS ? "O" : "U"});
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetSpecialColumns(
    TODBCStatement& statement, int16_t identifierType, const std::string& catalog, const std::string& schema,
    const std::string& table, int16_t scope, int16_t nullable) {
    std::unique_ptr<TODBCResultRows> result = CreateSpecialColumnsFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    RunCatalogQuery(statement, VersionColumnsCall(identifierType, catalog, schema, table, scope, nullable),
                    *result);
    FixTypeColumns(*result, false);
    return result;
}

// Returns the columns that identify a row, joined by semicolons, such as order_id;line_no. An
// empty string can mean an unknown database, a table without such columns or a failed query; the
// caller cannot tell them apart.
std::string TODBCASEMetaData::GetKeyFieldNames(TODBCStatement& statement, const std::string& catalog,
                                               const std::string& schema, const std::string& table) {
    // A record set asks for its key columns in passing: a failure gives it none.
    try {
        if (!CatalogExists(statement, catalog)) {
            return {};
        }
        std::unique_ptr<TODBCResultRows> rows = CreateSpecialColumnsFields();
        // Read without RunCatalogQuery, because the catch below already turns every standard
        // exception, a missing object included, into an empty answer.
        ReadQuery(statement,
                  VersionColumnsCall(SQL_BEST_ROWID, catalog, schema, table, SQL_SCOPE_CURROW, SQL_NULLABLE),
                  *rows);
        std::string names;
        for (size_t row = 0; row < rows->RowCount(); ++row) {
            // Index 1 is the second column of the special-columns layout, the column name; a row
            // without a name is left out, so no empty entry appears between semicolons.
            if (rows->CellIsNull(row, 1)) {
                continue;
            }
            if (!names.empty()) {
                names += ';';
            }
            names += rows->CellText(row, 1);
        }
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

std::unique_ptr<TODBCResultRows> TODBCASEMetaData::GetStatistics(TODBCStatement& statement,
                                                                 const std::string& catalog,
                                                                 const std::string& schema,
                                                                 const std::string& table, int16_t unique,
                                                                 int16_t reserved) {
    std::unique_ptr<TODBCResultRows> result = CreateStatisticsFields();
    if (!CatalogExists(statement, catalog)) {
        return result;
    }
    // The doubled percent sign leaves Format as one, so the procedure receives N'%'. Any value of
    // unique other than SQL_INDEX_UNIQUE gives N, and any value of reserved other than SQL_ENSURE
    // gives Q.
    RunCatalogQuery(
        statement,
        Format("EXEC %ssp_odbc_getindexinfo %s,%s,%s,N'%%',%s,%s",
               {DatabasePrefix(catalog), NameLiteral(table), NameOrNull(schema), NameOrNull(catalog),
                unique == SQL_INDEX_UNIQUE ? "N'Y'" : "N'N'", reserved == SQL_ENSURE ? "N'E'" : "N'Q'"}),
        *result);
    return result;
}

// Copies the type columns of the result into plain rows, has the free function of the same name
// rewrite them, and writes them back in place. Row count and order stay the same, and TYPE_NAME is
// only read.
void TODBCASEMetaData::FixTypeColumns(TODBCResultRows& result, bool forProcedure) const {
    // The columns the rewrite reads and writes, by name in the layout.
    constexpr size_t Missing = static_cast<size_t>(-1);
    const auto find = [&](std::string_view name) {
        for (size_t c = 0; c < result.ColumnCount(); ++c) {
            if (result.ColumnName(c) == name) {
                return c;
            }
        }
        return Missing;
    };
    // For columns the rewrite cannot do without: a missing one is an error in the layout and
    // throws, while find reports an absent optional column as Missing.
    const auto index = [&](std::string_view name) {
        const size_t c = find(name);
        if (c == Missing) {
            throw Exception("Field " + std::string(name) + " not found");
        }
        return c;
    };
    const size_t typeName = index("TYPE_NAME");
    const size_t dataType = index("DATA_TYPE");
    const size_t columnSize = index("COLUMN_SIZE");
    const size_t bufferLength = index("BUFFER_LENGTH");
    const size_t sqlDataType = find("SQL_DATA_TYPE");
    const size_t datetimeSub = find("SQL_DATETIME_SUB");
    const size_t octetLength = find("CHAR_OCTET_LENGTH");
    const size_t radix = find("NUM_PREC_RADIX");
    // Tells the free function which optional columns exist. The same flags guard the writing
    // below, where Missing must never be used as a column index.
    const TTypeColumnsLayout layout{sqlDataType != Missing, datetimeSub != Missing, octetLength != Missing,
                                    radix != Missing};
    // A column that the layout lacks reads as an absent value, so the loop needs no separate case
    // for it.
    const auto read = [&](size_t r, size_t c) { return c == Missing ? std::nullopt : result.CellInt32(r, c); };
    const TODBCTypeInfos* typeInfos = Connection().GetTypeInfos();
    // Without type information the rows keep the values the server sent.
    if (typeInfos == nullptr) {
        return;
    }
    TTypeColumnsSettings settings;
    settings.StringTypes = Connection().StringTypesMode();
    settings.AllowFixedTypes = ReadBoolean(Connection().FindSetting("AllowFixedTypes"));
    settings.ClientCompatible = Connection().Environment().ClientFlag58();
    settings.OdbcVersion = Connection().GetOdbcBehavior();
    // The small columns take the value cut to 16 bits, as a smallint variant would.
    const auto small = [&](size_t r, size_t c, const std::optional<int32_t>& value) {
        // Values beyond 16 bits wrap around: 40000 would be stored as -25536. An absent value
        // makes the cell NULL.
        if (value) {
            result.SetCellInteger(r, c, static_cast<int16_t>(*value));
        } else {
            result.SetCellNull(r, c);
        }
    };
    const auto integer = [&](size_t r, size_t c, const std::optional<int32_t>& value) {
        if (value) {
            result.SetCellInteger(r, c, *value);
        } else {
            result.SetCellNull(r, c);
        }
    };
    // A few hundred rows at a time: a long answer needs no second copy of its type columns.
    constexpr size_t Chunk = 256;
    std::vector<TTypeColumnsRow> rows;
    rows.reserve(std::min(Chunk, result.RowCount()));
    // With 600 rows the passes handle 256, 256 and 88 rows.
    for (size_t first = 0; first < result.RowCount(); first += Chunk) {
        const size_t count = std::min(Chunk, result.RowCount() - first);
        // The buffer is reused between passes, so every field has to be assigned below; one left
        // out would keep the value from the previous chunk.
        rows.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const size_t r = first + i;
            TTypeColumnsRow& row = rows[i];
            row.TypeName = result.CellText(r, typeName);
            row.DataType = read(r, dataType);
            row.ColumnSize = read(r, columnSize);
            row.BufferLength = read(r, bufferLength);
            row.SQLDataType = read(r, sqlDataType);
            row.DatetimeSub = read(r, datetimeSub);
            row.CharOctetLength = read(r, octetLength);
            row.NumPrecRadix = read(r, radix);
        }
        // The namespace is needed because inside the member function the plain name finds the
        // member and hides the free function.
        halvik::FixTypeColumns(rows, layout, settings, forProcedure, *typeInfos);
        for (size_t i = 0; i < count; ++i) {
            const size_t r = first + i;
            small(r, dataType, rows[i].DataType);
            integer(r, columnSize, rows[i].ColumnSize);
            integer(r, bufferLength, rows[i].BufferLength);
            if (layout.HasSQLDataType) {
                small(r, sqlDataType, rows[i].SQLDataType);
            }
            if (layout.HasDatetimeSub) {
                small(r, datetimeSub, rows[i].DatetimeSub);
            }
            if (layout.HasCharOctetLength) {
                integer(r, octetLength, rows[i].CharOctetLength);
            }
            if (layout.HasNumPrecRadix) {
                small(r, radix, rows[i].NumPrecRadix);
            }
        }
    }
}

}  // namespace halvik
