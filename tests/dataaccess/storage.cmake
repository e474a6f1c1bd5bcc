# Tests of the data-access core storage (label storage).
halvik_add_test(halvik_storage_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PythonOracle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DataTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRDataUtilsTest.cpp
  LINK halvik_dataaccess GTest::gtest_main
  LABELS storage)
