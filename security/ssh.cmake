# SSH: the wire data every SSH structure is read and written with (label ssh). The key
# readers of security/keys use it, so it is a library of its own below them.
halvik_add_library(halvik_sshdata
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHData.cpp
  DEPS halvik_bigint halvik_crypto halvik_base)

# SSH transport: algorithm lists and connection information, packet framing, the connection
# base with the identification exchange (label ssh).
halvik_add_library(halvik_ssh
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScDataHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSH2DataHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScSSHSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh/ScClient.cpp
  DEPS halvik_sshdata halvik_receivebuffer halvik_net halvik_bigint halvik_crypto halvik_base)
