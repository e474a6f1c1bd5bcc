# Tests of the data-access core storage (label storage).
halvik_add_test(halvik_storage_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PythonOracle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DataTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRDataUtilsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringHeapTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRParserTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SQLInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemStoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemStoreCalcTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BlobTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRTimeStampTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataCompareTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObjectTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataVariantTest.cpp
  LINK halvik_dataaccess GTest::gtest_main
  LABELS storage)

# Reference counts and heap marks changed from several threads; also run under ThreadSanitizer.
halvik_add_test(halvik_storage_thread_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StorageThreadsTest.cpp
  LINK halvik_dataaccess GTest::gtest_main
  LABELS storage
  THREADED)

# libFuzzer targets over the lexer and the clause routines (built in the fuzz tree only).
halvik_add_fuzzer(halvik_fuzz_lexer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LexerFuzz.cpp
  LINK halvik_dataaccess)
halvik_add_fuzzer(halvik_fuzz_sql_clauses
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClauseFuzz.cpp
  LINK halvik_dataaccess)

# Filter and constraint expressions of the record store: parsing, evaluation, pattern matching,
# bounded depth.
halvik_add_test(halvik_filter_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FilterTest.cpp
  LINK halvik_dataaccess GTest::gtest_main
  LABELS filter)
# The filter parser, evaluation and pattern matching under libFuzzer (fuzz tree only).
halvik_add_fuzzer(halvik_fuzz_filter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FilterFuzz.cpp
  LINK halvik_dataaccess)
