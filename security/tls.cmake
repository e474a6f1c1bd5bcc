# TLS: the receive buffer (also the SSH channels' data queue) in a library of its own, and
# the record layer, handshake-layer base, secure connections and hello extensions.
halvik_add_library(halvik_receivebuffer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tls/ScReceiveBuffer.cpp
  DEPS halvik_base)
