# Tests of the base library (label base).
halvik_add_test(halvik_base_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ByteReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionsTest.cpp
  LINK halvik_base GTest::gtest_main
  LABELS base)
