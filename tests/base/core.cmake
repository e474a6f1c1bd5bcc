# Tests of the base library (label base).
halvik_add_test(halvik_base_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BaseTestTools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ByteReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRListsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BcdTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringBuilderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemoryHelpersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EncodingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRFunctionsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Base64Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RunTimeValuesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpDateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BufferedFileStreamTest.cpp
  LINK halvik_base GTest::gtest_main
  LABELS base)

# Cancellation, the shared encoders under concurrent use and the library's own threads;
# also run under ThreadSanitizer.
halvik_add_test(halvik_base_threaded_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CancellationTokenTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EncodingThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadTest.cpp
  LINK halvik_base GTest::gtest_main
  LABELS base
  THREADED)

halvik_add_fuzzer(base_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BaseFuzz.cpp
  LINK halvik_base)
