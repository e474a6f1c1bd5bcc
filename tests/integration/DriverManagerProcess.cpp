// The sanitizer settings of a test process that loads the driver through the unixODBC driver
// manager (linked with -Wl,--export-dynamic-symbol for both: the shared sanitizer run-time finds
// them only in the dynamic symbol table).

// The driver manager keeps a few process-wide allocations (its handle lists and the
// installer's caches) until exit; they are not the driver's.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libltdl.so\n";
}

// The driver manager loads and unloads libraries with dynamic TLS (the driver, its installer
// library); the sanitizer's tracking of __tls_get_addr keeps entries of unloaded ones, and the
// leak check at exit then reads them as thread-local ranges and faults, depending only on how
// the binary happens to be laid out. Without that tracking the leak check scans the static TLS
// and the stacks as before.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
