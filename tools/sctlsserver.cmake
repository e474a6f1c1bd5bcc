# sctlsserver: the TLS server end of the stack on loopback (echo, send or receive N bytes),
# for tests and benchmarks. A test tool, not part of the driver.
if(NOT HALVIK_FUZZ)
  add_executable(sctlsserver ${CMAKE_CURRENT_LIST_DIR}/sctlsserver.cpp)
  target_link_libraries(sctlsserver PRIVATE halvik_tls)
endif()
