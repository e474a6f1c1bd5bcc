# Tests of the X.509 certificates, names, extensions and chain verification (label certs).
set(certs_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test_library(certs_test_util
  SOURCES ${certs_test_dir}/CertsTestUtil.cpp
  LINK halvik_x509 keys_test_util halvik_test_support)

halvik_add_test(certs_tests
  SOURCES
    ${certs_test_dir}/ScCertificateTest.cpp
    ${certs_test_dir}/ScCertificateChainTest.cpp
    ${certs_test_dir}/ScCRLTest.cpp
    ${certs_test_dir}/ScCRLDownloadTest.cpp
  LINK certs_test_util halvik_keystore GTest::gtest_main
  LABELS certs)

# Against openssl, python3-cryptography and the system's CA bundle.
halvik_add_test(certs_peer_tests
  SOURCES ${certs_test_dir}/ScCertificatePeerTest.cpp
  LINK certs_test_util halvik_x509 GTest::gtest_main
  LABELS certs integration)

# The CRL download through dante, microsocks, tinyproxy and squid on loopback.
halvik_add_test(certs_proxy_tests
  SOURCES ${certs_test_dir}/ScCRLProxyTest.cpp
  LINK certs_test_util halvik_x509 GTest::gtest_main
  LABELS certs integration
  TIMEOUT 120)

# Certificates shared by threads (run again under ThreadSanitizer).
halvik_add_test(certs_thread_tests
  SOURCES ${certs_test_dir}/ScCertificateThreadTest.cpp
  LINK certs_test_util halvik_keystore GTest::gtest_main
  LABELS certs
  THREADED)

halvik_add_fuzzer(certificate_fuzz
  SOURCES ${certs_test_dir}/CertificateFuzz.cpp
  LINK halvik_x509
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/certs)

halvik_add_fuzzer(sct_list_fuzz
  SOURCES ${certs_test_dir}/SctListFuzz.cpp
  LINK halvik_x509)

halvik_add_fuzzer(crl_fuzz
  SOURCES ${certs_test_dir}/CRLFuzz.cpp
  LINK halvik_x509
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/certs/crl)
if(TARGET crl_fuzz)
  target_compile_definitions(crl_fuzz PRIVATE HALVIK_CERTS_DIR="${PROJECT_SOURCE_DIR}/tests/data/certs")
endif()
