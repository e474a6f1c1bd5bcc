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
    ${CMAKE_CURRENT_LIST_DIR}/ScCurve25519.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScECBinary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScECPrime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScCipherSuites.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScAlgorithmSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScClock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash/ScHashAlgorithm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash/ScHashMD.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash/ScHashSHA.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash/ScHashSHA512.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash/ScHMAC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScSymmetricAlgorithm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherAES.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherBlowfish.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherDES.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherCast128.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherRC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher/ScCipherChacha.cpp)
target_link_libraries(halvik_crypto PUBLIC halvik_base)
