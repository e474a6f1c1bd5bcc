# Tests of the data-access core classes (label dac): connection, property ids, command,
# parameters, transactions, the record set's fetching, key fields and value mapping, and the
# update-SQL generator, against fake server-specific subclasses; a record set reading values
# through a value encryptor.
halvik_add_test(halvik_dac_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSetTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRCommandTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnectionStringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSetFieldsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DASQLGeneratorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EncryptedRecordSetTest.cpp
  LINK halvik_dac halvik_background GTest::gtest_main
  LABELS dac
  THREADED)

# The bulk loader base: its checks of each value put, options and column helpers.
halvik_add_test(halvik_dac_loader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CRLoaderTest.cpp
  LINK halvik_dac GTest::gtest_main
  LABELS dac positioned)

# Connection strings under libFuzzer: the split never crashes and quoted values round-trip.
halvik_add_fuzzer(halvik_fuzz_connection_string
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectionStringFuzz.cpp
  LINK halvik_dac)
