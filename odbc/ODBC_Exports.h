#pragma once

// Shared by the files that define the exported functions.

#include <sql.h>
#include <sqlext.h>

#include "odbc/ODBC_Frame.h"

// Exported entry points: the library is built with hidden visibility, and the linker
// version script then keeps exactly these.
#define HALVIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace halvik {

// The body of an export whose behaviour this driver does not offer yet: the frame checks
// the handle, then the call fails with state (HYC00 unless the function is one the driver
// never supports, IM001).
template <class T>
SQLRETURN NotAvailable(SQLHANDLE handle, TSQLState state = TSQLState::ssHYC00) noexcept {
    return RunInFrame<T>(handle, [state](T& object) { object.PostError(state); });
}

}  // namespace halvik
