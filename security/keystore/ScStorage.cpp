#include "security/keystore/ScStorage.h"

namespace halvik {}  // namespace halvik
