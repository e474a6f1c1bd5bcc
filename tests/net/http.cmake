# Proxy handshakes and HTTP messages (label http): readers over scripted bytes, the transport
# over loopback fixtures, ThreadSanitizer for the fixture threads.
halvik_add_test(http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ProxyHandshakeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHttpTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScSecureConnectionTest.cpp
  LINK halvik_net halvik_base GTest::gtest_main
  LABELS http
  THREADED
  TIMEOUT 120)
# The handshakes against real proxies (dante, microsocks, tinyproxy, squid) and curl through
# the SOCKS server side; each peer is started with a private configuration on a free port.
# The HTTP request against a Python standard-library origin and CONNECT proxy, and the
# tunnel transport against tests/server/httptunnel.py.
halvik_add_test(http_peer_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ProxyPeerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHttpRequestTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioHttpTest.cpp
  LINK halvik_net halvik_test_support halvik_base GTest::gtest_main
  LABELS http integration
  THREADED
  TIMEOUT 180)
# The driver end to end through tinyproxy and squid, and through the HTTP tunnel script, to
# the test server, with isql and pyodbc.
halvik_add_test(http_odbc_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/tests/integration/OdbcProxyTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/integration/OdbcTunnelTest.cpp
  LINK GTest::gtest_main
  LABELS http odbc integration
  TIMEOUT 300)
if(TARGET http_odbc_test)
  add_dependencies(http_odbc_test halvikodbcase)
endif()
# The proxy handshakes' readers under libFuzzer (fuzz tree only).
halvik_add_fuzzer(proxy_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProxyFuzz.cpp
  LINK halvik_net halvik_crypto halvik_base)
# The HTTP response reader and text helpers under libFuzzer (fuzz tree only).
halvik_add_fuzzer(http_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpFuzz.cpp
  LINK halvik_net halvik_crypto halvik_base)
# The tunnel's answer checks and the Digest challenge handling under libFuzzer (fuzz tree only).
halvik_add_fuzzer(tunnel_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TunnelFuzz.cpp
  LINK halvik_net halvik_crypto halvik_base)
