#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestPaths.h"

namespace halvik::test {

// A private unixODBC set-up for one test: a fresh folder holding odbcinst.ini (the built
// driver registered as "Halvik ASE") and odbc.ini (the data sources given), selected for
// this process through ODBCSYSINI, ODBCINSTINI and ODBCINI. ODBCSYSINI names a link that
// stays the same for the whole process and points at the newest live set-up's folder, as
// unixODBC reads it only once. The previous values of those variables come back and the
// folder is removed when the object goes.
class TOdbcTestEnv {
public:
    using TSection = std::vector<std::pair<std::string, std::string>>;  // entry, value

    static constexpr const char* DriverName = "Halvik ASE";

    // driverLibrary: the library registered as the driver (the built driver by default),
    // under driverName. unixODBC caches the driver entries of odbcinst.ini by name within a
    // process, so another library, or other driverEntries, need another name. driverEntries:
    // further entries of the driver's section ("CPTimeout", "Threading"); managerEntries: the
    // [ODBC] section, which the driver manager reads at each environment's allocation
    // ("Pooling").
    explicit TOdbcTestEnv(const std::string& driverLibrary = DriverLibrary(),
                          std::string driverName = DriverName, const TSection& driverEntries = {},
                          const TSection& managerEntries = {});
    ~TOdbcTestEnv();

    TOdbcTestEnv(const TOdbcTestEnv&) = delete;
    TOdbcTestEnv& operator=(const TOdbcTestEnv&) = delete;

    // Adds (or replaces) a data source and rewrites odbc.ini. A "Driver" entry naming the
    // registered driver comes first unless the section gives its own.
    void AddDataSource(const std::string& name, const TSection& entries);

    const std::string& Folder() const { return FFolder; }
    std::string OdbcIniPath() const { return FFolder + "/odbc.ini"; }

    // The environment assignments ("NAME=value ...") a child process (isql, python) needs
    // to use this set-up and to load a sanitizer-built driver: the ini variables, and for a
    // sanitizer build LD_PRELOAD of the sanitizer run-times with leak checking off.
    std::string ChildEnvironment() const;

private:
    // Writes odbc.ini and makes unixODBC read it anew.
    void WriteOdbcIni() const;
    void WriteDataSources() const;

    std::string FFolder;
    std::string FDriverName;
    std::map<std::string, TSection> FDataSources;
    std::vector<std::pair<std::string, std::string>> FSaved;  // variable, value ("\x01" = unset)
};

// Runs a shell command line, returns its exit status and what it wrote to stdout and
// stderr together.
std::pair<int, std::string> RunCommand(const std::string& commandLine);

// `select 4242` on a data source of `setup`, as a user runs it: through isql, and through
// pyodbc in a child process (connect time-out 10 s; on failure it prints the SQLSTATE and the
// message and exits 1). Exit status and output.
std::pair<int, std::string> RunIsqlSelect(const TOdbcTestEnv& setup, const std::string& dsn,
                                          const std::string& user, const std::string& password);
std::pair<int, std::string> RunPyodbcSelect(const TOdbcTestEnv& setup, const std::string& dsn,
                                            const std::string& user, const std::string& password);

// Whether the tools the user-facing tests drive are installed (looked up once per process).
bool HasIsql();
bool HasPyodbc();

// The path of FreeTDS's ODBC driver (package tdsodbc), the peer the driver is compared with;
// empty when it is not installed (looked up once per process).
const std::string& FreeTdsLibrary();

}  // namespace halvik::test

// Skips the running test when isql or the system interpreter's pyodbc is missing.
#define HALVIK_SKIP_WITHOUT_ISQL()                                          \
    if (!::halvik::test::HasIsql()) {                                       \
        GTEST_SKIP() << "isql is not installed (Debian package unixodbc)"; \
    }
#define HALVIK_SKIP_WITHOUT_PYODBC()                                                                   \
    if (!::halvik::test::HasPyodbc()) {                                                                \
        GTEST_SKIP() << ::halvik::test::Python << " has no pyodbc (Debian package python3-pyodbc)"; \
    }
