# sccrypt: the project's own command-line front end to the crypto primitives, so that
# tests can compare them with other implementations. Not part of the driver.
if(NOT HALVIK_FUZZ)
  add_executable(sccrypt ${CMAKE_CURRENT_LIST_DIR}/sccrypt.cpp)
  target_link_libraries(sccrypt PRIVATE halvik_crypto)
endif()
