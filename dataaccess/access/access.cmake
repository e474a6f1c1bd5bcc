# Data-access core classes: connection, property ids, command, parameters, transactions,
# the record set that fetches blocks of rows into the record store, the update-SQL generator and
# the bulk loader base.
halvik_add_library(halvik_dac
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRTransaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRParamDesc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRCommand.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSetFields.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnectionString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DASQLGenerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRSmartFetch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRMetaData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRLoader.cpp
  DEPS halvik_convert halvik_dataaccess halvik_crypto halvik_base)
