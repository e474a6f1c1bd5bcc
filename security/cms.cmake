# CMS (RFC 5652): subject identifiers, signed data with its signer infos, enveloped data
# with RSA key-transport recipients, the text armour and the processor.
halvik_add_library(halvik_cms
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSIdentifiers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSContentCipher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSArmour.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSSignedData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSEnvelopedData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cms/ScCMSProcessor.cpp
  DEPS halvik_x509 halvik_keys halvik_asn1 halvik_bigint halvik_crypto halvik_base)
