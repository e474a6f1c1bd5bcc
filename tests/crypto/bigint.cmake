# Tests of the big-integer area (label bigint).
halvik_add_test_library(bigint_test_util
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bigint/BigIntTestUtil.cpp
  LINK halvik_crypto halvik_test_support)

halvik_add_test(bigint_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bigint/BigIntWordsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerModularTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerPrimeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerGF2Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/CRBigIntegerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/DHPrimesTest.cpp
  LINK bigint_test_util halvik_bigint GTest::gtest_main
  LABELS bigint)

# Compares the bigcalc tool with Python's integers; needs /usr/bin/python3.
halvik_add_test(bigint_oracle_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bigint/BigCalcOracleTest.cpp
  LINK bigint_test_util halvik_crypto GTest::gtest_main
  LABELS bigint integration)
if(TARGET bigint_oracle_tests)
  add_dependencies(bigint_oracle_tests bigcalc)
  target_compile_definitions(bigint_oracle_tests PRIVATE BIGCALC_PATH="$<TARGET_FILE:bigcalc>")
endif()

# Concurrent use of shared moduli (run again under ThreadSanitizer).
halvik_add_test(bigint_threaded_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerThreadTest.cpp
  LINK halvik_bigint GTest::gtest_main
  LABELS bigint
  THREADED)

# Arithmetic identities and the text parser under libFuzzer (fuzz tree only).
halvik_add_fuzzer(bigint_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bigint/BigIntFuzz.cpp
  LINK halvik_bigint)
