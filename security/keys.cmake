# Keys: storage items, the key class with RSA, DSA and EC, paddings, key-file formats (the SSH
# ones included) and the private-file writer.
halvik_add_library(halvik_keys
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKeyTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKeyParams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScASN1Objects.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScStorageItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScStorageRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScRSAPadding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScRSA.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScDSA.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScECKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKeyFormats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKeySSHFormats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScPrivateFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScKeyDerivation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScTOTPToken.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScArgon2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys/ScArgon2Kernels.cpp
  DEPS halvik_asn1 halvik_sshdata halvik_bigint halvik_crypto halvik_base)
