#pragma once

// Key storages: named keys, users, certificates and revocation lists kept in memory or in a
// directory.

namespace halvik {}  // namespace halvik
