# Tests of the SSH wire data and the SSH key files (label ssh).
set(ssh_test_dir ${CMAKE_CURRENT_LIST_DIR})

halvik_add_test(ssh_tests
  SOURCES
    ${ssh_test_dir}/ScSSHDataTest.cpp
    ${ssh_test_dir}/ScKeySSHFormatsTest.cpp
  LINK keys_test_util halvik_keys halvik_sshdata GTest::gtest_main
  LABELS ssh)

# Our files read by ssh-keygen and puttygen, and puttygen's view of the fixtures.
halvik_add_test(ssh_key_peer_tests
  SOURCES ${ssh_test_dir}/ScKeySSHPeerTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS ssh integration)

# The SSH key readers and the wire reader, seeded with the fixtures.
halvik_add_fuzzer(ssh_key_fuzz
  SOURCES ${ssh_test_dir}/SSHKeyFuzz.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/ssh
  LINK halvik_keys halvik_sshdata)

# The SSH transport: algorithm lists and information objects, packet framing, the
# identification exchange.
halvik_add_test(ssh_transport_tests
  SOURCES
    ${ssh_test_dir}/ScSSHUtilsTest.cpp
    ${ssh_test_dir}/ScSSH2DataHandlerTest.cpp
    ${ssh_test_dir}/ScSSHIdentificationTest.cpp
  LINK halvik_ssh halvik_test_support GTest::gtest_main
  LABELS ssh)

# Packet decoding with fixed keys, both MAC orders: raw streams and framed payloads with a
# flipped bit.
halvik_add_fuzzer(ssh_packet_fuzz
  SOURCES ${ssh_test_dir}/SSHPacketFuzz.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/ssh/packet-fuzz
  LINK halvik_ssh)

# The identification exchange and the first packet against a private sshd on loopback.
halvik_add_test(ssh_sshd_peer_tests
  SOURCES ${ssh_test_dir}/ScSSHSshdPeerTest.cpp
  LINK halvik_ssh GTest::gtest_main
  LABELS ssh integration)

# The SSH socket's receive pump on the transport's receive thread, and its write bound against
# a transport paced by the test; the channel registry with a channel unregistering while its
# connection is released.
halvik_add_test(ssh_socket_thread_tests
  SOURCES
    ${ssh_test_dir}/ScSSHSocketThreadTest.cpp
    ${ssh_test_dir}/ScSSHChannelRegistryTest.cpp
  LINK halvik_ssh GTest::gtest_main
  LABELS ssh
  THREADED)

# No allocation per packet once the buffers have grown (its own executable: it replaces the
# global operator new to count).
halvik_add_test(ssh_framing_alloc_tests
  SOURCES ${ssh_test_dir}/ScSSH2FramingAllocTest.cpp
  LINK halvik_ssh GTest::gtest_main
  LABELS ssh)
