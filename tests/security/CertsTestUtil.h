#pragma once

// Fixtures of the certificate tests (tests/data/certs): loading, the fixed verification
// time, the status flags as names, and the error code a call raises.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/x509/ScCertificate.h"
#include "security/x509/ScCertificateChain.h"

namespace halvik::test {

// 2030-06-15 12:00:00 UTC: inside every fixture's validity but the expired and future rows.
inline constexpr int64_t CertsFixtureTime = 1907668800;

std::string CertsDir();
// NAME.pem or NAME.der of tests/data/certs.
std::shared_ptr<TScCertificate> LoadCert(const std::string& name);
std::vector<std::shared_ptr<TScCertificate>> LoadChain(const std::vector<std::string>& names);
// "csExpired|csUntrustedRoot"; "valid" for the empty set.
std::string StatusText(TScCertificateStatusSet status);
// The EScError code fn raises; -1 when it returns, -2 for another exception.
int ErrorCodeOf(const std::function<void()>& fn);
// Whether elliptic-curve keys exist yet (P-256 rows skip until they do).
bool HaveECKeys();

}  // namespace halvik::test
