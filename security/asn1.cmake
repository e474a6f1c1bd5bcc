# ASN.1: the lexem tree with its BER/DER reader and DER writer, the notation compiler and
# template cache, OID descriptions.
halvik_add_library(halvik_asn1
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/asn1/ScASN1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asn1/ScASN1Compiler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asn1/ScOIDDescriptions.cpp
  DEPS halvik_bigint halvik_crypto halvik_base)
