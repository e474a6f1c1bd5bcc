# Key stores: the storage with its memory and file back ends, item records and users; PKCS#12
# containers and the wallet (label keystore). Above x509, cms and ssh, which reach a storage
# through the small interface of security/keys/ScStorageItem.h.
halvik_add_library(halvik_keystore
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keystore/ScUser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keystore/ScStorage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keystore/ScPKCS12Processor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keystore/ODBCSsoStorage.cpp
  DEPS halvik_cms halvik_x509 halvik_ssh halvik_keys halvik_sshdata halvik_asn1 halvik_net
       halvik_bigint halvik_crypto halvik_base)
