# SSH key exchange (label ssh): the connection parameters the exchange reads and the SSH-2
# key exchanger, which reaches its connection through a small interface.
halvik_add_library(halvik_sshkex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSH2KeyExchange.cpp
  DEPS halvik_ssh halvik_keys halvik_sshdata halvik_bigint halvik_crypto halvik_base)

# The SSH-2 client connection (label ssh): connect sequence, the send gate, re-keying,
# dispatch on the receive thread, keep-alive and the end of the connection; the client component
# over it, which takes its keys from a key storage (and reaches an https tunnel script through
# the TLS handler), and the channel components over the client; the driver's SSH tunnel handler
# over both.
halvik_add_library(halvik_sshclient
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSH2Connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSH2Channel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHChannel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHForwarding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ODBC_SSHIOHandler.cpp
  DEPS halvik_tls halvik_keystore halvik_sshkex halvik_ssh halvik_receivebuffer halvik_keys halvik_sshdata halvik_net halvik_crypto halvik_base)
