# Tests of the PKCS#12 reader on containers made by openssl and python3-cryptography
# (tests/data/pkcs12), damaged and hostile ones (label keystore).
halvik_add_test(pkcs12_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScPKCS12Test.cpp
  LINK certs_test_util halvik_keystore GTest::gtest_main
  LABELS keystore)
