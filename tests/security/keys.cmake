# Tests of the ASN.1 engine and the keys (label keys).
set(keys_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test(keys_tests
  SOURCES
    ${keys_test_dir}/KeysTestUtil.cpp
    ${keys_test_dir}/ScASN1Test.cpp
    ${keys_test_dir}/ScKeyTest.cpp
    ${keys_test_dir}/ScKeyWycheproofTest.cpp
  LINK halvik_keys GTest::gtest_main
  LABELS keys)

# Against openssl (DER it makes, keys it reads and writes).
halvik_add_test(keys_peer_tests
  SOURCES
    ${keys_test_dir}/KeysTestUtil.cpp
    ${keys_test_dir}/ScASN1PeerTest.cpp
    ${keys_test_dir}/ScKeyPeerTest.cpp
  LINK halvik_keys GTest::gtest_main
  LABELS keys integration)

halvik_add_fuzzer(asn1_fuzz
  SOURCES ${keys_test_dir}/Asn1Fuzz.cpp
  LINK halvik_asn1)
