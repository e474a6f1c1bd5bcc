# X.509: distinguished and general names, certificate extensions, the certificate, name
# constraints, revocation lists and chain verification.
halvik_add_library(halvik_x509
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScDistinguishedName.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCertificateExts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCertificate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScNameConstraints.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCRL.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCRLSource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCRLDownload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x509/ScCertificateChain.cpp
  DEPS halvik_net halvik_keys halvik_asn1 halvik_bigint halvik_crypto halvik_base)
