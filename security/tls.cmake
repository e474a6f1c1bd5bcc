# TLS: the receive buffer (also the SSH channels' data queue) in a library of its own, and
# the record layer, handshake-layer base, secure connections and hello extensions.
halvik_add_library(halvik_receivebuffer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScReceiveBuffer.cpp
  DEPS halvik_base)

halvik_add_library(halvik_tls
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSSLTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSSLMessages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScTlsCbc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScRecordLayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScHandshakeLayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScClientHandshakeLayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScServerHandshakeLayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScTlsRsaPremaster.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSecureController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScTLSCertificateChain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSSLExtensions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSecurityOptions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSecureSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScHandshakeProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSSLClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ODBC_SSLIOHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScSSL3HandshakeLayer.cpp
  DEPS halvik_receivebuffer halvik_keystore halvik_x509 halvik_net halvik_bigint halvik_crypto halvik_base)
