# Data-access core classes: connection, property ids, command, parameters, transactions and
# the record set that fetches blocks of rows into the record store.
halvik_add_library(halvik_dac
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRTransaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRParamDesc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRCommand.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRRecordSetFields.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConnectionString.cpp
  DEPS halvik_convert halvik_dataaccess halvik_base)
