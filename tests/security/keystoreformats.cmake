# Tests of the PKCS#12 reader on containers made by openssl and python3-cryptography
# (tests/data/pkcs12), damaged and hostile ones, and of the CryptoAPI key blobs
# (tests/data/blobs) (label keystore).
halvik_add_test(keystore_format_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ScPKCS12Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScKeyBlobTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScPKCS12LimitsTest.cpp
  LINK certs_test_util halvik_keystore GTest::gtest_main
  LABELS keystore)
# The hostile-container tests measure the peak memory of sckey opening them.
if(TARGET keystore_format_tests AND TARGET sckey)
  add_dependencies(keystore_format_tests sckey)
  target_compile_definitions(keystore_format_tests PRIVATE HALVIK_SCKEY="$<TARGET_FILE:sckey>")
endif()

# The key-store readers behind one selector byte (tests/security/KeystoreFuzz.cpp).
halvik_add_fuzzer(keystore_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeystoreFuzz.cpp
  LINK halvik_keystore
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/keystore-fuzz)
if(TARGET keystore_fuzz)
  target_compile_definitions(keystore_fuzz PRIVATE HALVIK_PKCS12_DIR="${PROJECT_SOURCE_DIR}/tests/data/pkcs12")
endif()

# Against openssl: RSA and DSA containers made at test time.
halvik_add_test(keystore_format_peer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScPKCS12PeerTest.cpp
  LINK keys_test_util halvik_keystore GTest::gtest_main
  LABELS keystore integration)
