/*
 * Joins fixed suffixes onto two folders compiled in as HALVIK_SOURCE_DIR and HALVIK_BINARY_DIR;
 * nothing here checks that a path exists.
 */
#include "tests/support/TestPaths.h"

namespace halvik::test {

std::string SourceDir() {
    return HALVIK_SOURCE_DIR;
}
std::string BinaryDir() {
    return HALVIK_BINARY_DIR;
}
std::string VectorsDir() {
    return std::string(HALVIK_SOURCE_DIR) + "/tests/data/vectors";
}
std::string DriverLibrary() {
    return std::string(HALVIK_BINARY_DIR) + "/odbc/libhalvikodbcase.so";
}
std::string TestDriverLibrary() {
    return std::string(HALVIK_BINARY_DIR) + "/tests/libhalvik_test_driver.so";
}

}  // namespace halvik::test
