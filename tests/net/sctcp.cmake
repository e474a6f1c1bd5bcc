# The secure stack's TCP connection wrapper and listening thread (label crypto): loopback
# clients, ThreadSanitizer for the listening thread.
halvik_add_test(sctcp_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ScTCPConnectionTest.cpp
  LINK halvik_net halvik_crypto halvik_base GTest::gtest_main
  LABELS crypto
  THREADED
  TIMEOUT 120)
