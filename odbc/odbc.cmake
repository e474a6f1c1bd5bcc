# ODBC layer: exports, call frame, handle objects, diagnostics, installer library.
halvik_add_library(halvik_odbc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASEDriver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASEMacros.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASEMetaData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASETypeInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ASEServerLink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ConnectionString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_DSN.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Descriptors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_DirectFetch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Exports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Macros.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_MetaData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ServerLink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Statement.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementExecute.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ParamConvert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementExports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementFetch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementPositioned.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StatementTransfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_StringArgs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_ResultRows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_TypeInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBC_Types.cpp
  SYSTEM_LIBS ${CMAKE_DL_LIBS})
target_link_libraries(halvik_odbc PUBLIC halvik_ase halvik_dataaccess halvik_base halvik_crypto)
