# Unit tests of the ODBC layer: internals and the exports called directly (the driver
# manager would hide invalid handles, ODBC 2 codes and record order).
halvik_add_test(odbc_unit_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_BaseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ConnectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ConnectionStringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_DSNTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_DescriptorsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ErrorsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ExportsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_FrameTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_MacrosTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_MetaDataTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ResultRowsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementTransferTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StringArgsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_TypeInfoTest.cpp
  LINK halvik_odbc GTest::gtest_main
  LABELS odbc)

# Handles used and freed from several threads at once; also run under ThreadSanitizer.
halvik_add_test(odbc_thread_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_MacrosThreadsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ThreadsTest.cpp
  LINK halvik_odbc GTest::gtest_main
  LABELS odbc
  THREADED)

# The stand-in installer library the threaded tests load and unload.
if(NOT HALVIK_FUZZ)
  add_library(halvik_fake_installer MODULE ${CMAKE_CURRENT_LIST_DIR}/FakeInstaller.cpp)
  add_dependencies(odbc_thread_tests halvik_fake_installer)
  target_compile_definitions(odbc_thread_tests PRIVATE
    HALVIK_FAKE_INSTALLER="$<TARGET_FILE:halvik_fake_installer>")
endif()

# Connection strings come from applications and data sources: the splitter is fuzzed.
halvik_add_fuzzer(odbc_connection_string_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectionStringFuzzer.cpp
  LINK halvik_odbc)

# Statement texts come from applications: the escape translator is fuzzed.
halvik_add_fuzzer(odbc_escape_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EscapeFuzzer.cpp
  LINK halvik_odbc)

# The catalog functions' text rules also carry the label catalog.
halvik_label_tests(odbc_unit_tests "^Catalog" odbc catalog)
