#pragma once

#include <string>

namespace halvik::test {

// Folders and programs the tests reach. All paths are absolute.
std::string SourceDir();      // the project checkout
std::string BinaryDir();      // the CMake build tree the tests were built in
std::string VectorsDir();     // published test vectors kept in the checkout (tests/data/vectors)
std::string DriverLibrary();  // the built driver, libhalvikodbcase.so
// The driver library of the driver-manager tests: the real exports over a fake server link.
std::string TestDriverLibrary();

// The interpreter that has the test server's needs (and python3-pyodbc).
inline constexpr const char* Python = "/usr/bin/python3";

}  // namespace halvik::test
