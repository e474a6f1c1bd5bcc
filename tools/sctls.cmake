# sctls: a small TLS client over the project's own stack (echo, send or receive N bytes, an
# HTTP GET, repeated handshakes) for the TLS tests and the speed figures. Not part of the
# driver.
if(NOT HALVIK_FUZZ)
  add_executable(sctls ${CMAKE_CURRENT_LIST_DIR}/sctls.cpp)
  target_link_libraries(sctls PRIVATE halvik_tls)
endif()
