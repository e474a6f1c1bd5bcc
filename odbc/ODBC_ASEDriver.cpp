/*
 * Gives the driver its Adaptive Server Enterprise side: the connection-string keys it accepts, its
 * SQLGetInfo answers and the classes a connection is built from. Control starts at the
 * environment's Make; the environment then makes connections, and a connection makes its own
 * server link and metadata object. The overrides for numbers, flags and strings look at the tables
 * and cases here first and pass the remaining info types to the generic connection class. The
 * tables are compile-time constants, and what the functions keep in local statics is const, so
 * connections share it. SetupMapRules is the exception: it writes into the core connection and
 * does nothing more than the generic step without one.
 */
#include "odbc/ODBC_ASEDriver.h"

#include <sqlext.h>

#include <array>
#include <iterator>
#include <string_view>

#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/DataTypes.h"
#include "odbc/ODBC_ASEMetaData.h"
#include "odbc/ODBC_ASEServerLink.h"
#include "odbc/ODBC_ASETypeInfo.h"
#include "odbc/ODBC_ConnectionString.h"
#include "odbc/ODBC_Types.h"
#include "tds/ASEDataTypeMap.h"

namespace halvik {

namespace {

using namespace std::string_view_literals;

// Other spellings for the keys in AseOwnKeys: a value for "Data Source", for example, may also
// come as "Host" or "Server". The array sizes are deduced, so a spelling can be added without
// touching a count, but each literal needs its sv suffix, because mixed element types do not
// deduce.
constexpr std::array DataSourceSynonyms = {"Host"sv, "Server"sv};
constexpr std::array IpVersionSynonyms = {"IPVersion"sv};
constexpr std::array MultipleConnectionsSynonyms = {"Multiple Connections"sv};
constexpr std::array UserIdSynonyms = {"UserID"sv, "UID"sv, "User"sv, "User Name"sv, "UserName"sv};
constexpr std::array PasswordSynonyms = {"PWD"sv};
constexpr std::array TimeoutSynonyms = {"ConnectionTimeout"sv, "Connect Timeout"sv, "ConnectTimeout"sv};
constexpr std::array UseUnicodeSynonyms = {"UseUnicode"sv};
constexpr std::array UseSslSynonyms = {"UseSSL"sv};
constexpr std::array SslCaCertSynonyms = {"SSL CACert"sv};
constexpr std::array SslValiditySynonyms = {"SSLIgnoreServerCertificateValidity"sv};
constexpr std::array SslConstraintsSynonyms = {"SSLIgnoreServerCertificateConstraints"sv};
constexpr std::array SslTrustSynonyms = {"SSLTrustServerCertificate"sv};
constexpr std::array SslInsecuritySynonyms = {"SSLIgnoreServerCertificateInsecurity"sv};
constexpr std::array UseHttpSynonyms = {"UseHttp"sv};
constexpr std::array HttpUserSynonyms = {"Http Username"sv};
constexpr std::array HttpTrustSynonyms = {"HttpTrustServerCertificate"sv};
constexpr std::array ProxyHostSynonyms = {"Proxy Hostname"sv};
constexpr std::array ProxyUserSynonyms = {"Proxy Username"sv};
constexpr std::array UseSshSynonyms = {"UseSSH"sv};
constexpr std::array SshHostSynonyms = {"SSH Hostname"sv};
constexpr std::array SshUserSynonyms = {"SSH Username"sv};
constexpr std::array SshClientKeySynonyms = {"SSH ClientKey"sv};
constexpr std::array SshClientKeyPasswordSynonyms = {"SSH ClientKeyPassword"sv};
constexpr std::array SshServerKeySynonyms = {"SSH ServerKey"sv};
constexpr std::array SshStorageSynonyms = {"SSH StoragePath"sv, "SSHStoragePath"sv};

// The ASE additions to the ODBC keys, then the server's keys, in registration order.
constexpr std::array<TSettingKey, 37> AseOwnKeys = {{
    {"AllowFixedTypes", {}},
    {"Data Source", DataSourceSynonyms},
    {"Port", {}},
    {"Database", {}},
    {"IP Version", IpVersionSynonyms},
    {"MultipleConnections", MultipleConnectionsSynonyms},
    {"QuotedIdentifier", {}},
    {"User ID", UserIdSynonyms},
    {"Password", PasswordSynonyms},
    {"Connection Timeout", TimeoutSynonyms},
    {"Use Unicode", UseUnicodeSynonyms},
    {"Use SSL", UseSslSynonyms},
    {"SSL CA Cert", SslCaCertSynonyms},
    {"SSL Cert", {}},
    {"SSL Key", {}},
    {"SSL Ignore Server Certificate Validity", SslValiditySynonyms},
    {"SSL Ignore Server Certificate Constraints", SslConstraintsSynonyms},
    {"SSL Trust Server Certificate", SslTrustSynonyms},
    {"Ignore Server Certificate Insecurity", SslInsecuritySynonyms},
    {"Use Http", UseHttpSynonyms},
    {"Http Url", {}},
    {"Http User Name", HttpUserSynonyms},
    {"Http Password", {}},
    {"Http Trust Server Certificate", HttpTrustSynonyms},
    {"Proxy Host Name", ProxyHostSynonyms},
    {"Proxy Port", {}},
    {"Proxy User Name", ProxyUserSynonyms},
    {"Proxy Password", {}},
    {"Use SSH", UseSshSynonyms},
    {"SSH Host name", SshHostSynonyms},
    {"SSH Port", {}},
    {"SSH User Name", SshUserSynonyms},
    {"SSH Password", {}},
    {"SSH Client Key", SshClientKeySynonyms},
    {"SSH Client Key Password", SshClientKeyPasswordSynonyms},
    {"SSH Server Key", SshServerKeySynonyms},
    {"SSH Storage Path", SshStorageSynonyms},
}};

// Kept at namespace scope because GetSettingKeys hands out a span over it, which must stay valid
// after the call returns.
constexpr auto AseKeys = WithOdbcKeys(AseOwnKeys);

// The numeric SQLGetInfo answers of the server that differ from the generic ones.
struct TAseInfoNumber {
    uint16_t InfoType;
    // 32 bits wide, which holds both the 16-bit and the 32-bit answers that ODBC defines.
    uint32_t Value;
};

// GetInfoNumber scans this from the top and takes the first match, so an info type belongs here
// once; a second row for it would be ignored. A value of 0 is an answer like any other: the two
// foreign key rules report 0 and do not fall through to the generic class.
constexpr TAseInfoNumber AseInfoNumbers[] = {
    // SQLMoreResults gives each select and each count of a batch, and the selects of a
    // procedure; the counts inside a procedure are not results of their own.
    {SQL_BATCH_SUPPORT, SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC},
    {SQL_BATCH_ROW_COUNT, SQL_BRC_EXPLICIT},
    {SQL_IDENTIFIER_CASE, SQL_IC_SENSITIVE},
    {SQL_MAX_COLUMN_NAME_LEN, 255},
    {SQL_MAX_SCHEMA_NAME_LEN, 255},
    {SQL_MAX_PROCEDURE_NAME_LEN, 255},
    {SQL_MAX_CATALOG_NAME_LEN, 255},
    {SQL_MAX_TABLE_NAME_LEN, 255},
    {SQL_SCROLL_CONCURRENCY, 15},
    {SQL_TXN_CAPABLE, 2},
    {SQL_CONVERT_BIGINT, 15204351},
    {SQL_CONVERT_BINARY, 15204351},
    {SQL_CONVERT_BIT, 15204351},
    {SQL_CONVERT_CHAR, 15204351},
    {SQL_CONVERT_DATE, 15204351},
    {SQL_CONVERT_DECIMAL, 15204351},
    {SQL_CONVERT_DOUBLE, 15204351},
    {SQL_CONVERT_FLOAT, 15204351},
    {SQL_CONVERT_INTEGER, 15204351},
    {SQL_CONVERT_LONGVARCHAR, 15204351},
    {SQL_CONVERT_NUMERIC, 15204351},
    {SQL_CONVERT_REAL, 15204351},
    {SQL_CONVERT_SMALLINT, 15204351},
    {SQL_CONVERT_TIME, 15204351},
    {SQL_CONVERT_TIMESTAMP, 15204351},
    {SQL_CONVERT_TINYINT, 15204351},
    {SQL_CONVERT_VARBINARY, 15204351},
    {SQL_CONVERT_VARCHAR, 15204351},
    {SQL_CONVERT_LONGVARBINARY, 15204351},
    {SQL_NULL_COLLATION, 1},
    {SQL_ALTER_TABLE, 39144},
    {SQL_MAX_COLUMNS_IN_GROUP_BY, 16},
    {SQL_MAX_COLUMNS_IN_INDEX, 16},
    {SQL_MAX_COLUMNS_IN_ORDER_BY, 16},
    {SQL_MAX_COLUMNS_IN_SELECT, 4096},
    {SQL_MAX_COLUMNS_IN_TABLE, 1024},
    {SQL_MAX_INDEX_SIZE, 127},
    {105, 131072},  // SQL_MAX_STATEMENT_LEN
    {SQL_MAX_TABLES_IN_SELECT, 32},
    {SQL_MAX_USER_NAME_LEN, 255},
    {SQL_MAX_CHAR_LITERAL_LEN, 131072},
    {SQL_MAX_BINARY_LITERAL_LEN, 131072},
    {SQL_DATETIME_LITERALS, 7},
    {SQL_CREATE_TABLE, 15381},
    {SQL_INFO_SCHEMA_VIEWS, 7585780},
    {SQL_SQL92_FOREIGN_KEY_DELETE_RULE, 0},
    {SQL_SQL92_FOREIGN_KEY_UPDATE_RULE, 0},
    {SQL_SQL92_RELATIONAL_JOIN_OPERATORS, 858},
    {SQL_SQL92_REVOKE, 32656},
    {SQL_CONVERT_GUID, 15204351},
    {SQL_MAX_IDENTIFIER_LEN, 255},
};

// The server's keyword table; SQL_KEYWORDS lists, in this order, those that are not ODBC
// (SQL-92) reserved words.
constexpr std::string_view AseReservedWords[] = {
    "ADD"sv, "ALL"sv, "ALTER"sv, "AND"sv, "ANY"sv, "AS"sv, "ASC"sv, "AUTHORIZATION"sv, "BACKUP"sv, "BEGIN"sv,
    "BETWEEN"sv, "BREAK"sv, "BROWSE"sv, "BULK"sv, "BY"sv, "CASCADE"sv, "CASE"sv, "CHECK"sv, "CHECKPOINT"sv,
    "CLOSE"sv, "CLUSTERED"sv, "COALESCE"sv, "COLLATE"sv, "COLUMN"sv, "COMMIT"sv, "COMMITTED"sv, "COMPUTE"sv,
    "CONFIRM"sv, "CONSTRAINT"sv, "CONTAINS"sv, "CONTAINSTABLE"sv, "CONTINUE"sv, "CONTROLROW"sv, "CONVERT"sv,
    "CREATE"sv, "CROSS"sv, "CURRENT"sv, "CURRENT_DATE"sv, "CURRENT_TIME"sv, "CURRENT_TIMESTAMP"sv,
    "CURRENT_USER"sv, "CURSOR"sv, "DATABASE"sv, "DBCC"sv, "DEALLOCATE"sv, "DECLARE"sv, "DEFAULT"sv,
    "DELETE"sv, "DENY"sv, "DESC"sv, "DISK"sv, "DISTINCT"sv, "DISTRIBUTED"sv, "DOUBLE"sv, "DROP"sv, "DUMMY"sv,
    "DUMP"sv, "ELSE"sv, "END"sv, "ERRLVL"sv, "ERROREXIT"sv, "ESCAPE"sv, "EXCEPT"sv, "EXEC"sv, "EXECUTE"sv,
    "EXISTS"sv, "EXIT"sv, "EXTERNAL"sv, "FETCH"sv, "FILE"sv, "FILLFACTOR"sv, "FLOPPY"sv, "FOR"sv,
    "FOREIGN"sv, "FROM"sv, "FULL"sv, "FUNCTION"sv, "GOTO"sv, "GRANT"sv, "GROUP"sv, "HAVING"sv, "HOLDLOCK"sv,
    "IDENTITY"sv, "IDENTITY_INSERT"sv, "IDENTITYCOL"sv, "IF"sv, "IN"sv, "INDEX"sv, "INNER"sv, "INSERT"sv,
    "INTERSECT"sv, "INTO"sv, "IS"sv, "JOIN"sv, "KEY"sv, "KILL"sv, "LEFT"sv, "LIKE"sv, "LINENO"sv, "LOAD"sv,
    "MERGE"sv, "MIRROREXIT"sv, "NATIONAL"sv, "NOCHECK"sv, "NONCLUSTERED"sv, "NOT"sv, "NULL"sv, "NULLIF"sv,
    "OF"sv, "OFF"sv, "OFFSETS"sv, "ON"sv, "ONCE"sv, "OPEN"sv, "OPENDATASOURCE"sv, "OPENQUERY"sv,
    "OPENROWSET"sv, "OPENXML"sv, "OPTION"sv, "OR"sv, "ORDER"sv, "OUTER"sv, "OVER"sv, "PERCENT"sv, "PERM"sv,
    "PERMANENT"sv, "PIVOT"sv, "PLAN"sv, "PRECISION"sv, "PRIMARY"sv, "PRINT"sv, "PROC"sv, "PROCEDURE"sv,
    "PROCESSEXIT"sv, "PUBLIC"sv, "RAISERROR"sv, "READ"sv, "READTEXT"sv, "RECONFIGURE"sv, "REFERENCES"sv,
    "REPEATABLE"sv, "REPLICATION"sv, "RESTORE"sv, "RESTRICT"sv, "RETURN"sv, "REVERT"sv, "REVOKE"sv,
    "RIGHT"sv, "ROLLBACK"sv, "ROWCOUNT"sv, "ROWGUIDCOL"sv, "RULE"sv, "SAVE"sv, "SCHEMA"sv, "SECURITYAUDIT"sv,
    "SELECT"sv, "SEMANTICKEYPHRASETABLE"sv, "SEMANTICSIMILARITYDETAILSTABLE"sv, "SEMANTICSIMILARITYTABLE"sv,
    "SERIALIZABLE"sv, "SESSION_USER"sv, "SET"sv, "SETUSER"sv, "SHUTDOWN"sv, "SOME"sv, "STATISTICS"sv,
    "SYSTEM_USER"sv, "TABLE"sv, "TABLESAMPLE"sv, "TAPE"sv, "TEMP"sv, "TEXTSIZE"sv, "THEN"sv, "TO"sv, "TOP"sv,
    "TRAN"sv, "TRANSACTION"sv, "TRIGGER"sv, "TRUNCATE"sv, "TRY_CONVERT"sv, "TSEQUAL"sv, "UNCOMMITTED"sv,
    "UNION"sv, "UNIQUE"sv, "UNPIVOT"sv, "UPDATE"sv, "UPDATETEXT"sv, "USE"sv, "USER"sv, "VALUES"sv,
    "VARYING"sv, "VIEW"sv, "WAITFOR"sv, "WHEN"sv, "WHERE"sv, "WHILE"sv, "WITH"sv, "WRITETEXT"sv,
};
// The array takes its size from its initializers, so this count catches a word lost or doubled
// while editing. Change it together with a deliberate change of the table.
static_assert(std::size(AseReservedWords) == 198);

}  // namespace

// One object serves all environments. It is made on the first call, which C++ guards against
// concurrent callers, and the reference stays good until the process ends its statics.
const TODBCDriverInfo& TODBCASEEnvironment::GetDriverInfo() const {
    static const TODBCASEDriverInfo info;
    return info;
}

// The name known to the generic class wins. "master" stands in only when that name is empty and
// the connection is open; before connecting, an empty name is returned as it is, so callers must
// expect one.
std::string TODBCASEConnection::GetCurrentCatalog() const {
    std::string name = TODBCConnection::GetCurrentCatalog();
    return name.empty() && IsConnected() ? std::string("master") : name;
}

std::string TODBCASEConnection::GetCurrentSchema() const {
    return GetUserName();
}

// The first call builds both tables, whichever behaviour the connection has, since both statics
// lie on the path. Callers get a plain pointer to shared data and must not delete it.
const TODBCTypeInfos* TODBCASEConnection::GetTypeInfos() const {
    // Made once per process, read-only afterwards.
    static const std::unique_ptr<TODBCTypeInfos> odbc2 = MakeASETypeInfos(SQL_OV_ODBC2);
    static const std::unique_ptr<TODBCTypeInfos> odbc3 = MakeASETypeInfos(SQL_OV_ODBC3);
    // Only ODBC 2 behaviour is tested for; every other value gets the ODBC 3 numbering of the
    // date-time types.
    return GetOdbcBehavior() == SQL_OV_ODBC2 ? odbc2.get() : odbc3.get();
}

std::unique_ptr<TODBCMetaData> TODBCASEConnection::MakeMetaData() const {
    return std::make_unique<TODBCASEMetaData>(*this);
}

// Looks in the server's table before asking the generic class. SQL_MAX_COLUMNS_IN_TABLE, for
// instance, gives 1024 from the table, while an info type without a row gets whatever the generic
// class returns, which may be no value at all.
std::optional<uint32_t> TODBCASEConnection::GetInfoNumber(uint16_t infoType) const {
    for (const TAseInfoNumber& row : AseInfoNumbers) {
        if (row.InfoType == infoType) {
            return row.Value;
        }
    }
    return TODBCConnection::GetInfoNumber(infoType);
}

// These cases only ever turn a flag on. An info type that should answer false for this server
// needs a case of its own, because the default leaves the decision to the generic class.
std::optional<bool> TODBCASEConnection::GetInfoFlag(uint16_t infoType) const {
    switch (infoType) {
        case SQL_MULTIPLE_ACTIVE_TXN:
        case SQL_ORDER_BY_COLUMNS_IN_SELECT:
        case SQL_NEED_LONG_DATA_LEN:
        case SQL_MULT_RESULT_SETS:  // SQLMoreResults walks every result of a batch
            return true;
        default:
            return TODBCConnection::GetInfoFlag(infoType);
    }
}

std::optional<std::string> TODBCASEConnection::GetServerInfoString(uint16_t infoType) const {
    switch (infoType) {
        case SQL_IDENTIFIER_QUOTE_CHAR: {
            // Quoted identifiers are off unless the connection string turns them on.
            const bool on = ReadSettingBoolean(FindSetting("QuotedIdentifier"), false);
            // A single space is how ODBC tells an application that quoted identifiers are not
            // supported, so it must not be shortened to an empty string. The setting is read on
            // each call and not cached.
            return on ? "\"" : " ";
        }
        case SQL_SCHEMA_TERM:
            return "owner";
        case SQL_SPECIAL_CHARACTERS:
            return "#$@/";
        default:
            return TODBCConnection::GetServerInfoString(infoType);
    }
}

// The list is joined once per process and then copied out, so callers may change their copy
// freely.
std::string TODBCASEConnection::GetReservedKeywords() const {
    static const std::string keywords = BuildKeywordList(AseReservedWords);
    return keywords;
}

std::shared_ptr<TODBCEnvironment> TODBCASEEnvironment::Make() {
    return std::make_shared<TODBCASEEnvironment>();
}

// shared_from_this needs the environment to be owned by a shared_ptr already, as Make arranges; on
// an environment created on the stack it would throw std::bad_weak_ptr. The cast gives the pointer
// the type that the inherited connection constructor takes.
std::shared_ptr<TODBCConnection> TODBCASEEnvironment::MakeConnection() {
    return std::make_shared<TODBCASEConnection>(
        std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
}

std::unique_ptr<TODBCServerLink> TODBCASEConnection::MakeServerLink() {
    return std::make_unique<TODBCASEServerLink>();
}

std::span<const TSettingKey> TODBCASEConnection::GetSettingKeys() const {
    return AseKeys;
}

// Runs the generic step first and then appends the server's own rules to the same rule set. The
// two groups of rules below are independent, so a connection may get both, one or neither.
void TODBCASEConnection::SetupMapRules() {
    TODBCConnection::SetupMapRules();
    // Both the link and its core connection may be null. The rules live in the core connection, so
    // without one there is nowhere to put them and the method returns quietly.
    TCRConnection* core = Link() != nullptr ? Link()->CoreConnection() : nullptr;
    if (core == nullptr) {
        return;
    }
    TCRMapRules& rules = core->MapRules();
    // Only the server type and the field type differ between the rules added here; the other
    // arguments are the same for each. With mode 2, for example, add(asetype::dbNChar, fixed) maps
    // NChar columns to dtFixedWideString.
    const auto add = [&](uint16_t dbType, uint16_t fieldType) {
        rules.AddRule("", dbType, -1, -1, -1, -1, fieldType, -1, -1, false, "");
    };
    // "String Types": the character columns as 8-bit (Ansi) or UTF-16 (Unicode) text, in the
    // order Char, VarChar, Text, UniChar, UniVarChar, UniText, NChar, NVarChar.
    const int32_t mode = StringTypesMode();
    // Modes 1 and 2 force one kind of text on all eight character types, whatever the column's own
    // kind: mode 1 turns even UniChar into 8-bit text, and mode 2 turns even Char into wide text.
    // With another mode no rule is added and the character columns keep their usual mapping.
    if (mode == 1 || mode == 2) {
        const bool ansi = mode == 1;
        // The fixed-length codes are used as plain numbers, while the others are TDataType
        // enumerators and need ToCode before they fit a rule.
        const uint16_t fixed = ansi ? dtFixedString : dtFixedWideString;
        const uint16_t variable = ToCode(ansi ? TDataType::dtString : TDataType::dtWideString);
        const uint16_t memo = ToCode(ansi ? TDataType::dtMemo : TDataType::dtWideMemo);
        add(asetype::dbChar, fixed);
        add(asetype::dbVarChar, variable);
        add(asetype::dbText, memo);
        add(asetype::dbUniChar, fixed);
        add(asetype::dbUniVarChar, variable);
        add(asetype::dbUniText, memo);
        add(asetype::dbNChar, fixed);
        add(asetype::dbNVarChar, variable);
    }
    // A compatible client knows no unsigned integers: they widen to the next signed type.
    if (Environment().ClientFlag58()) {
        // The larger type is needed for the upper half of the range: 65535 does not fit a signed
        // 16-bit integer, nor 4294967295 a signed 32-bit one.
        add(asetype::dbUSmallInt, ToCode(TDataType::dtInt32));
        add(asetype::dbUInteger, ToCode(TDataType::dtInt64));
        add(asetype::dbUBigint, ToCode(TDataType::dtInt64));
    }
}

}  // namespace halvik
