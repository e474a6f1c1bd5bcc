# Byte transports: the transport contract, sockets, TCP with connect time-outs, the
# pluggable I/O handler transport and the transport option sets.
halvik_add_library(halvik_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRVio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioTcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioTcpProxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRProxyHandshake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHttp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHttpRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioHttp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScSecureConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRWebHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScTCPConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScThreads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScPipe.cpp
  DEPS halvik_crypto
  SYSTEM_LIBS pthread)
