# Tests of the PKCS#12 reader on containers made by openssl and python3-cryptography
# (tests/data/pkcs12), damaged and hostile ones, and of the CryptoAPI key blobs
# (tests/data/blobs) (label keystore).
halvik_add_test(keystore_format_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ScPKCS12Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScKeyBlobTest.cpp
  LINK certs_test_util halvik_keystore GTest::gtest_main
  LABELS keystore)
