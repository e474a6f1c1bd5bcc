# ASE layer tests: connection-string keys, server errors, column descriptions, the command's
# text handling, the SQL generator and the record set's direct fetch over replayed responses
# without a server; connection, command and record set against the test server.
halvik_add_test(ase_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AseServerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AseRowErrorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASESQLGeneratorServerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AseMetaDataTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AseSmartFetchTest.cpp
  LINK halvik_ase halvik_test_support GTest::gtest_main
  LABELS ase integration
  THREADED
  TIMEOUT 240)

halvik_add_test(ase_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AseDirectFetchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASESQLGeneratorTest.cpp
  LINK halvik_ase GTest::gtest_main
  LABELS ase
  TIMEOUT 60)

halvik_add_test(ase_async_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AseAsyncTest.cpp
  LINK halvik_ase halvik_test_support GTest::gtest_main
  LABELS ase integration
  THREADED
  TIMEOUT 120)

# The ASE bulk loader against the test server: batches in the trace, values read back, refused
# calls that leave every row to arrive once.
halvik_add_test(ase_loader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Tds5LoaderTest.cpp
  LINK halvik_ase halvik_test_support GTest::gtest_main
  LABELS positioned integration
  TIMEOUT 240)

# Smart fetch (the keyset-driven and dynamic cursors' reads) also carries the label positioned.
halvik_label_tests(ase_server_test "^SmartFetch[.]" positioned ase integration)
# The data-access metadata kinds also carry the label catalog.
halvik_label_tests(ase_server_test "^MetaData" ase integration catalog)
