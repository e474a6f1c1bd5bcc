# Tests of the SSH-2 key exchange, driven through a test transport that plays the server
# with our own primitives (label ssh).
set(sshkex_test_dir ${CMAKE_CURRENT_LIST_DIR})

halvik_add_test(sshkex_tests
  SOURCES
    ${sshkex_test_dir}/ScSSH2KeyExchangeTest.cpp
    ${sshkex_test_dir}/SshKexTestServer.cpp
  LINK halvik_sshkex halvik_test_support GTest::gtest_main
  LABELS ssh)

# The server's KEXINIT as the first exchange and a re-exchange receive it, seeded with
# KEXINITs of sshd, paramiko and hostile servers (tests/data/ssh/kexinit, with their script).
halvik_add_fuzzer(kexinit_fuzz
  SOURCES ${sshkex_test_dir}/KexInitFuzz.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/ssh/kexinit
  LINK halvik_sshkex)

# The SSH-2 connection over TCP against OpenSSH's sshd on loopback: every method and host-key
# algorithm, with a re-exchange, and every cipher x MAC sshd has; IGNORE/DEBUG injected by a
# man-in-the-middle proxy (ssh_inject_proxy.py), OpenSSH's ssh through it as the control; a
# MAC bit flipped under aes128-cbc by the same proxy (the CBC counter-measure); paramiko
# without strict kex; asyncssh for blowfish-cbc and cast128-cbc.
halvik_add_test(sshkex_sshd_tests
  SOURCES ${sshkex_test_dir}/ScSSH2KeyExchangeSshdTest.cpp
  LINK halvik_sshclient keys_test_util GTest::gtest_main
  LABELS ssh integration)

# A scripted hostile server (ssh_fault_server.py) over a real loopback socket, one process
# per fault: broken packets, identification lines, key-exchange values and host keys, values
# with a leading zero byte, and the CBC counter-measure watched from the server's side.
halvik_add_test(sshkex_fault_server_tests
  SOURCES ${sshkex_test_dir}/ScSSHFaultServerTest.cpp
  LINK halvik_sshclient halvik_test_support GTest::gtest_main
  LABELS ssh integration)

# The SSH-2 connection against real servers: user authentication (sshd: public keys; asyncssh:
# password, keyboard-interactive, banner, "none"); channels through sshd and dropbear to an echo
# server; against sshd Disconnect and the sends after it, the keep-alive against stopped sshd
# processes, and re-keying from both ends while threads send. The client component: its options,
# and keys by name from memory and file storages against sshd. Port forwarding through sshd:
# local (curl, half-close, the 33rd connection), dynamic (curl as SOCKS 5 and 4), remote. The
# driver's tunnel handler through the handler contract (reads, writes, waits, shutdown) over sshd.
# What a peer starts toward the client (global requests, session opens, session requests), the
# client's break and keep-alive, the EOF hooks and the IGNORE rate, against a scripted paramiko
# server (ssh_requests_server.py). A server that floods requests and stops reading
# (ssh_fault_server.py chan_flood): the client component ends by its send time-out, its
# keep-alive or its free. Links that are slow or stop (a relay in the test, SshLinkProxy.h,
# before sshd and a paramiko sink): paced transfers with a short keep-alive, a server that
# stops answering and reading, an application's trickle to a server that stalls (dropbear and
# OpenSSH's client too), steady and stopped readers against the write bound, a receive
# error while a send is stuck, the free of a bare connection while a channel component writes.
# The end of a channel: our CLOSE answers the server's also when a
# message of the channel was on its way, and nothing follows it (a connection whose sends the
# test holds; paramiko ending channels as ordered, ssh_channel_end_server.py, behind a proxy
# that holds the client's bytes; sshd's keep-alive crossing our CLOSE).
halvik_add_test(ssh_connection_sshd_tests
  SOURCES
    ${sshkex_test_dir}/ScSSH2ChannelTest.cpp
    ${sshkex_test_dir}/ScSSH2ConnectionSshdTest.cpp
    ${sshkex_test_dir}/ScSSHForwardingSshdTest.cpp
    ${sshkex_test_dir}/ODBC_SSHIOHandlerTest.cpp
    ${sshkex_test_dir}/ScSSHServerRequestsTest.cpp
    ${sshkex_test_dir}/ScSSHStalledPeerTest.cpp
    ${sshkex_test_dir}/ScSSHLinkTest.cpp
  LINK halvik_sshclient keys_test_util GTest::gtest_main
  LABELS ssh integration
  THREADED)

# The connection's dispatch and an open channel's messages, once the keys are in place: each
# input a fresh connection keyed by the in-process test server, then the input's payloads
# through the framing to the dispatch (seeds made by tests/data/ssh/connection-fuzz/make_seeds.py).
halvik_add_fuzzer(ssh_connection_fuzz
  SOURCES
    ${sshkex_test_dir}/SSHConnectionFuzz.cpp
    ${sshkex_test_dir}/SshKexTestServer.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/ssh/connection-fuzz
  LINK halvik_sshclient)
if(TARGET ssh_connection_fuzz)
  target_compile_definitions(ssh_connection_fuzz PRIVATE HALVIK_SSH_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data/ssh")
endif()
