# Tests of the converter registry, mapping rules, text forms and readers and the converters.
halvik_add_test(convert_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ConverterRegistryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TypeMapRulesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextReadersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConvertTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NumberConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DateTimeConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TextConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BinaryConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LobConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VariantConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConvertOracleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBCConvertersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConvertTestSupport.cpp
  LINK halvik_convert GTest::gtest_main
  LABELS convert
  THREADED)

# The text readers under libFuzzer: no crash, no read outside the input.
halvik_add_fuzzer(convert_text_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConvertTextFuzz.cpp
  LINK halvik_convert)
