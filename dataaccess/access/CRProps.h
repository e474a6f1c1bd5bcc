#pragma once

// Property identifiers of the data-access objects. Options of a connection, command, record
// set and transaction travel as (id, tagged value) pairs through one SetProp and one GetProp
// per class; the most derived class handles its ids and passes the rest to its base. The
// same ids are the parameter codes of the connection-string tables.

#include <cstdint>
#include <string>

#include "base/Assert.h"

namespace halvik {

inline constexpr int32_t propUsername = 1;
inline constexpr int32_t propPassword = 2;
inline constexpr int32_t propServer = 3;
inline constexpr int32_t propConnectionTimeout = 4;
inline constexpr int32_t propAutoCommit = 5;
inline constexpr int32_t propRebuildParams = 7;
inline constexpr int32_t propRowsAffected = 9;
inline constexpr int32_t propUniDirectional = 10;
inline constexpr int32_t propFetchRows = 11;
inline constexpr int32_t propFetchAll = 12;
inline constexpr int32_t propRSOption14 = 14;
inline constexpr int32_t propInlineStrings = 15;
inline constexpr int32_t propConvertEOL = 16;
inline constexpr int32_t propIndexFieldNames = 17;
inline constexpr int32_t propConnOption19 = 19;
inline constexpr int32_t propDisableParamScan = 20;
inline constexpr int32_t propQuoteNames = 21;
inline constexpr int32_t propIsolationLevel = 22;
inline constexpr int32_t propTransactionOption23 = 23;
inline constexpr int32_t propDatabase = 24;
inline constexpr int32_t propPort = 25;
inline constexpr int32_t propConnOption26 = 26;
inline constexpr int32_t propNumericAsBCD = 27;
inline constexpr int32_t propNumericAsFullBCD = 28;
inline constexpr int32_t propSqlOption29 = 29;
inline constexpr int32_t propRSOption30 = 30;
inline constexpr int32_t propSqlOption31 = 31;
inline constexpr int32_t propSqlOption32 = 32;
inline constexpr int32_t propFetchOption33 = 33;
inline constexpr int32_t propDefaultSortType = 34;
inline constexpr int32_t propConnOption35 = 35;
inline constexpr int32_t propRSOption37 = 37;
inline constexpr int32_t propRSOption38 = 38;
inline constexpr int32_t propRSOption39 = 39;
inline constexpr int32_t propSqlOption40 = 40;
inline constexpr int32_t propRSOption41 = 41;
inline constexpr int32_t propEncryptedFields = 42;
inline constexpr int32_t propConnOption47 = 47;
inline constexpr int32_t propUseHttp = 50;
inline constexpr int32_t propHttpUrl = 51;
inline constexpr int32_t propHttpUsername = 52;
inline constexpr int32_t propHttpPassword = 53;
inline constexpr int32_t propHttpTrustServerCertificate = 54;
inline constexpr int32_t propProxyHostname = 55;
inline constexpr int32_t propProxyPort = 56;
inline constexpr int32_t propProxyUsername = 57;
inline constexpr int32_t propProxyPassword = 58;
inline constexpr int32_t propProxySocksVersion = 59;
inline constexpr int32_t propProxyResolveDNS = 60;
inline constexpr int32_t propUseSSL = 61;
inline constexpr int32_t propSSLCACert = 62;
inline constexpr int32_t propSSLCert = 63;
inline constexpr int32_t propSSLKey = 64;
inline constexpr int32_t propSSLCipher = 65;
inline constexpr int32_t propSSLIgnoreServerCertificateValidity = 66;
inline constexpr int32_t propSSLIgnoreServerCertificateConstraints = 67;
inline constexpr int32_t propSSLTrustServerCertificate = 68;
inline constexpr int32_t propSSLIgnoreServerCertificateInsecurity = 69;
inline constexpr int32_t propUseSSH = 71;
inline constexpr int32_t propSSHHostname = 72;
inline constexpr int32_t propSSHPort = 73;
inline constexpr int32_t propSSHUsername = 74;
inline constexpr int32_t propSSHPassword = 75;
inline constexpr int32_t propSSHClientKey = 76;
inline constexpr int32_t propSSHServerKey = 77;
inline constexpr int32_t propSSHStoragePath = 78;
inline constexpr int32_t propSSHClientKeyPassword = 79;
inline constexpr int32_t propRSOption81 = 81;
inline constexpr int32_t propRSOption82 = 82;
inline constexpr int32_t propKeyFields = 83;
inline constexpr int32_t propUpdatingTable = 84;
inline constexpr int32_t propRSText86 = 86;
inline constexpr int32_t propDynamicCursor = 87;
inline constexpr int32_t propCommandOption88 = 88;
inline constexpr int32_t propQueryTimeout = 89;
inline constexpr int32_t propFieldStateBits = 91;
inline constexpr int32_t propSqlOption92 = 92;
inline constexpr int32_t propBatchIters = 93;
inline constexpr int32_t propBatchOffset = 94;
inline constexpr int32_t propLoaderOption95 = 95;
// A record set whose answer is read whole on the calling thread, never handed to a background
// packet reader: for short private answers, where the hand-over costs more than it overlaps.
// Record sets without such a reader accept it and read as before.
inline constexpr int32_t propReadInCallerThread = 96;
inline constexpr int32_t propConnOption98 = 98;

// The end of every SetProp/GetProp chain: an id no class of the chain handles is a
// programming fault. Raises EAssertionFailed whose message begins with the decimal id.
[[noreturn]] inline void UnknownPropId(int32_t id) { HALVIK_ASSERT_FAIL(std::to_string(id)); }

}  // namespace halvik
