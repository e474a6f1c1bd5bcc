# ODBC layer: exports, call frame, handle objects, diagnostics, installer library.
halvik_add_library(halvik_odbc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASEDriver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ConnectionString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_DSN.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Descriptors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Exports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementExports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StringArgs.cpp
  SYSTEM_LIBS ${CMAKE_DL_LIBS})
# The driver links every area library whole; naming halvik_base with the same link
# feature keeps CMake from seeing it once whole and once plain.
target_link_libraries(halvik_odbc PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,halvik_base>" halvik_crypto)
