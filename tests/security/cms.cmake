# Tests of CMS signed and enveloped messages, against openssl both ways (label cms).
set(cms_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test(cms_peer_tests
  SOURCES ${cms_test_dir}/ScCMSPeerTest.cpp
  LINK certs_test_util halvik_cms GTest::gtest_main
  LABELS cms integration)

halvik_add_test(cms_tests
  SOURCES ${cms_test_dir}/ScCMSTest.cpp
  LINK certs_test_util crypto_test_util halvik_cms GTest::gtest_main
  LABELS cms)

halvik_add_fuzzer(cms_fuzz
  SOURCES ${cms_test_dir}/CmsFuzz.cpp
  LINK halvik_cms
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/asn1)
