# Secure-stack primitives: error codes, utilities, random sources, hashes, HMAC,
# symmetric ciphers and modes.
halvik_add_library(halvik_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SecureMemory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScRNG.cpp)
# The driver links every area library whole; naming halvik_base with the same link
# feature keeps CMake from seeing it once whole and once plain.
target_link_libraries(halvik_crypto PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,halvik_base>")
