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
