# Secure-stack primitives: error codes, utilities, random sources, hashes, HMAC,
# symmetric ciphers and modes.
halvik_add_library(halvik_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SecureMemory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScConsts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCpuFeatures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScByteUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScRNG.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHashAlgorithm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHashMD.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHashSHA.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHashSHA512.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScHMAC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScSymmetricAlgorithm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherAES.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherBlowfish.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherDES.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherCast128.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherRC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherChacha.cpp)
target_link_libraries(halvik_crypto PUBLIC halvik_base)
