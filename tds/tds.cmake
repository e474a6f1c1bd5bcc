# The TDS 5.0 engine: byte streams, type details, packet layer, background packet reader,
# protocol object and command context; the TDS 5.0
# login, token dispatch, value decoding, requests and password exchange.
halvik_add_library(halvik_tds
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsConsts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsNet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsSMPProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsConversation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsCommandContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsValues.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsAseEncryption.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5SqlText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5ParamWriter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5CommandContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5Protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5ServerKey.cpp
  DEPS halvik_sshclient halvik_tls halvik_keys halvik_dataaccess halvik_net halvik_crypto halvik_base
  SYSTEM_LIBS pthread)
