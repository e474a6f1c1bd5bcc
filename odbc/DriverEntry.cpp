// Translation unit of the driver library itself; the ODBC entry points live in the
// odbc area library, which is linked whole.

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"

namespace {

// Library start: runs once when the driver manager loads the library, after every module's
// own initialisation and before the first exported call. Unit tests, which link the area
// library without this file, register the class they test themselves.
__attribute__((constructor)) void DriverMainBlock() {
    halvik::RegisterDriverClasses(&halvik::TODBCASEEnvironment::Make);
}

}  // namespace
