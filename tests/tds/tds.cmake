# TDS engine tests: streams, packet layer, protocol state, type table and command context
# over an in-memory transport; the background reader against scripted loopback servers.
halvik_add_test(tds_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsNetTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsPacketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsCommandContextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5EngineTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5TokenReplayTest.cpp
  LINK halvik_tds halvik_dataaccess halvik_net halvik_crypto GTest::gtest_main
  LABELS tds
  TIMEOUT 120)

halvik_add_test(tds_reader_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsReaderTest.cpp
  LINK halvik_tds halvik_dataaccess halvik_net GTest::gtest_main
  LABELS tds
  THREADED
  TIMEOUT 180)
# The silent-server, receive time-out and cut-answer cases over TLS start stunnel in front of
# the scripted server ...
halvik_label_tests(tds_reader_test "^(SilencesOverTls|OverTls)/" tls tds integration tsan)
# ... through the SSH tunnel, a private sshd forwarding to the scripted server; and TLS inside
# the tunnel (sshd forwarding to stunnel). The answers cut every way run over each of them.
halvik_label_tests(tds_reader_test "^(SilencesOverSsh|OverSsh)/" ssh tds integration tsan)
halvik_label_tests(tds_reader_test "^(SilencesOverTlsInSsh|OverTlsInSsh)/" tds tls ssh integration tsan)

# The conversation a cancelled call leaves (tds/TdsConversation) over an in-memory transport.
halvik_add_test(tds_conversation_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsConversationTest.cpp
  LINK halvik_tds halvik_dataaccess halvik_net GTest::gtest_main
  LABELS tds odbc
  THREADED
  TIMEOUT 120)

halvik_add_test(tds_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsServerTest.cpp
  LINK halvik_tds halvik_dataaccess halvik_net GTest::gtest_main
  LABELS tds integration
  THREADED
  TIMEOUT 240)

halvik_add_fuzzer(tds_response_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdsResponseFuzz.cpp
  LINK halvik_tds halvik_dataaccess halvik_net)

halvik_add_test(tds5_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Tds5ServerTest.cpp
  LINK halvik_tds halvik_dataaccess halvik_net halvik_crypto GTest::gtest_main
  LABELS tds tls integration
  THREADED
  TIMEOUT 240)

halvik_add_fuzzer(tds5_token_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Tds5TokenFuzz.cpp
  LINK halvik_tds halvik_dataaccess halvik_net halvik_crypto
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/../data/tds5-tokens)
