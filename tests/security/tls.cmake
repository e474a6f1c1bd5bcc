# Tests of the TLS stack and its receive buffer (label tls).
set(tls_test_dir ${CMAKE_CURRENT_LIST_DIR})

# The receive buffer under a writer and a reader thread (run again under ThreadSanitizer).
halvik_add_test(tls_thread_tests
  SOURCES ${tls_test_dir}/ScReceiveBufferTest.cpp
  LINK halvik_receivebuffer GTest::gtest_main
  LABELS tls
  THREADED)

halvik_add_test_library(tls_test_util
  SOURCES ${tls_test_dir}/TlsRecordTestUtil.cpp
  LINK halvik_tls halvik_test_support)

halvik_add_test(tls_tests
  SOURCES
    ${tls_test_dir}/ScSSLTypesTest.cpp
    ${tls_test_dir}/ScSSLExtensionsTest.cpp
    ${tls_test_dir}/ScHandshakeProtocolTest.cpp
    ${tls_test_dir}/ScTls13PeerHandshakeTest.cpp
    ${tls_test_dir}/ScSSL3ProtocolTest.cpp
  LINK tls_test_util halvik_tls GTest::gtest_main
  LABELS tls)

# Against openssl (and, as the stack grows, the other TLS peers).
halvik_add_test(tls_peer_tests
  SOURCES ${tls_test_dir}/ScTlsPeerTest.cpp
    ${tls_test_dir}/ScTlsClientPeerTest.cpp
    ${tls_test_dir}/ScSSLClientPeerTest.cpp
    ${tls_test_dir}/ScSSLClientMembersTest.cpp
    ${tls_test_dir}/ScHttpsPeerTest.cpp
    ${tls_test_dir}/ODBC_SSLIOHandlerWalletTest.cpp
    ${tls_test_dir}/ScTlsServerPeerTest.cpp
  LINK certs_test_util tls_test_util halvik_tls halvik_test_support GTest::gtest_main
  LABELS tls integration
  TIMEOUT 600)
# The TLS client with a reader and a writer thread at once against s_server (run again under
# ThreadSanitizer).
halvik_add_test(tls_client_thread_tests
  SOURCES ${tls_test_dir}/ScSSLClientThreadTest.cpp
  LINK halvik_tls halvik_test_support GTest::gtest_main
  LABELS tls integration
  THREADED)
if(TARGET tls_peer_tests AND TARGET sctls)
  add_dependencies(tls_peer_tests sctls)
  target_compile_definitions(tls_peer_tests PRIVATE SCTLS_PATH="$<TARGET_FILE:sctls>")
endif()
if(TARGET tls_peer_tests AND TARGET sctlsserver)
  add_dependencies(tls_peer_tests sctlsserver)
  target_compile_definitions(tls_peer_tests PRIVATE SCTLSSERVER_PATH="$<TARGET_FILE:sctlsserver>")
endif()


# Records against RFC 8448 and an independent Python encoder (tls_record_encoder.py, run
# with /usr/bin/python3), malformed records and the alert rules.
halvik_add_test(tls_record_tests
  SOURCES ${tls_test_dir}/ScRecordLayerTest.cpp
  LINK tls_test_util halvik_tls GTest::gtest_main
  LABELS tls)

# The constant-time check of the CBC record check (padding, MAC, MAC extraction) and of the
# server's RSA premaster (decoding, checks and choice).
halvik_add_ct_check(tls_ct_check
  TEST tls_constant_time
  LABELS tls
  DECLASSIFY
  SOURCES ${tls_test_dir}/TlsConstantTimeCheck.cpp)

# Two controllers on a socket pair with a test handshake layer that installs fixed keys;
# handshake reassembly and key changes (run again under ThreadSanitizer).
halvik_add_test(tls_controller_tests
  SOURCES ${tls_test_dir}/ScSecureControllerTest.cpp
    ${tls_test_dir}/ScSecureSocketTest.cpp
  LINK certs_test_util tls_test_util halvik_tls GTest::gtest_main
  LABELS tls
  THREADED)

# Record unprotection with fixed keys, and handshake reassembly with key changes.
halvik_add_fuzzer(tls_record_fuzz
  SOURCES ${tls_test_dir}/TlsRecordFuzz.cpp
  LINK halvik_tls)
halvik_add_fuzzer(tls_reassembly_fuzz
  SOURCES ${tls_test_dir}/TlsReassemblyFuzz.cpp
  LINK halvik_tls)
halvik_label_tests(tls_record_tests "^Suites/RecordLayerPeer[.]" tls integration)
# Our hellos answered by openssl s_server (tls13_server_answer.py).
halvik_label_tests(tls_tests "^(Groups/Tls13Peer|Tls12Peer)[.]" tls integration)
# Extension blocks at both ends; Certificate and CertificateRequest messages.
halvik_add_fuzzer(tls_extensions_fuzz
  SOURCES ${tls_test_dir}/TlsExtensionsFuzz.cpp
  LINK halvik_tls)
halvik_add_fuzzer(tls_certificate_fuzz
  SOURCES ${tls_test_dir}/TlsCertificateFuzz.cpp
  LINK halvik_tls)
# Server flights into the client after a fixed ClientHello.
halvik_add_fuzzer(tls_client_flight_fuzz
  SOURCES ${tls_test_dir}/TlsClientFlightFuzz.cpp
  LINK halvik_tls)
# Client flights into the server handshake layer.
halvik_add_fuzzer(tls_server_flight_fuzz
  SOURCES ${tls_test_dir}/TlsServerFlightFuzz.cpp
  LINK halvik_tls
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/tls-server-fuzz)
# The secure socket against an independent Python client with fixed keys.
halvik_label_tests(tls_controller_tests "^SecureSocketPeer[.]" tls integration)
