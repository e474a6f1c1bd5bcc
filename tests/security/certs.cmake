# Tests of the X.509 certificates, names, extensions and chain verification (label certs).
set(certs_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test_library(certs_test_util
  SOURCES ${certs_test_dir}/CertsTestUtil.cpp
  LINK halvik_x509 keys_test_util halvik_test_support)

halvik_add_test(certs_tests
  SOURCES
    ${certs_test_dir}/ScCertificateTest.cpp
    ${certs_test_dir}/ScCertificateChainTest.cpp
  LINK certs_test_util halvik_x509 GTest::gtest_main
  LABELS certs)

# Against openssl, python3-cryptography and the system's CA bundle.
halvik_add_test(certs_peer_tests
  SOURCES ${certs_test_dir}/ScCertificatePeerTest.cpp
  LINK certs_test_util halvik_x509 GTest::gtest_main
  LABELS certs integration)
