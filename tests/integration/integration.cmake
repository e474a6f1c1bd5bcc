# The driver through the unixODBC driver manager (libodbc, linked into the test, never into
# the driver), isql and pyodbc, and the built library's export table.
halvik_add_test(odbc_integration_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OdbcDriverManagerTest.cpp
  LINK odbc GTest::gtest_main
  LABELS odbc integration)
if(TARGET odbc_integration_tests)
  add_dependencies(odbc_integration_tests halvikodbcase)
endif()
