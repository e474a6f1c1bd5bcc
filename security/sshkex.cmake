# SSH key exchange (label ssh): the connection parameters the exchange reads and the SSH-2
# key exchanger, which reaches its connection through a small interface.
halvik_add_library(halvik_sshkex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSH2KeyExchange.cpp
  DEPS halvik_ssh halvik_keys halvik_sshdata halvik_bigint halvik_crypto halvik_base)
