# Tests of the TLS stack and its receive buffer (label tls).
set(tls_test_dir ${CMAKE_CURRENT_LIST_DIR})

# The receive buffer under a writer and a reader thread (run again under ThreadSanitizer).
halvik_add_test(tls_thread_tests
  SOURCES ${tls_test_dir}/ScReceiveBufferTest.cpp
  LINK halvik_receivebuffer GTest::gtest_main
  LABELS tls
  THREADED)

halvik_add_test(tls_tests
  SOURCES
    ${tls_test_dir}/ScSSLTypesTest.cpp
  LINK halvik_tls GTest::gtest_main
  LABELS tls)

# Against openssl (and, as the stack grows, the other TLS peers).
halvik_add_test(tls_peer_tests
  SOURCES ${tls_test_dir}/ScTlsPeerTest.cpp
  LINK halvik_tls GTest::gtest_main
  LABELS tls integration)

halvik_add_test_library(tls_test_util
  SOURCES ${tls_test_dir}/TlsRecordTestUtil.cpp
  LINK halvik_tls)

# Records against RFC 8448 and an independent Python encoder (tls_record_encoder.py, run
# with /usr/bin/python3), malformed records and the alert rules.
halvik_add_test(tls_record_tests
  SOURCES ${tls_test_dir}/ScRecordLayerTest.cpp
  LINK tls_test_util halvik_tls GTest::gtest_main
  LABELS tls)
