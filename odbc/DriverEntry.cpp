// Translation unit of the driver library itself; the ODBC entry points live in the
// odbc area library, which is linked whole.

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Types.h"

namespace {

// The library start: the driver's environment class. Runs once, before the first environment
// is made (see SetDriverStart). Unit tests, which link the area library without this file,
// register the classes they test themselves.
void DriverMainBlock() {
    halvik::RegisterODBCConverters();
    halvik::RegisterDriverClasses(&halvik::TODBCASEEnvironment::Make);
}

// Binds the library start to the load event: records it, nothing more.
__attribute__((constructor)) void RecordDriverStart() {
    halvik::SetDriverStart(&DriverMainBlock);
}

}  // namespace
