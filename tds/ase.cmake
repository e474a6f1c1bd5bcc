# The ASE layer over the TDS 5.0 engine: connection with its session settings and
# connection-string keys, server errors, connector and transactions, the TDS 5.0 command and
# record set with the column description and type tables, and the bulk loader.
halvik_add_library(halvik_ase
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsClasses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASEConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASEDataTypeMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASEParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASESQLGenerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5Classes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5MetaData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5Loader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Tds5RecordSet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SqlThreadWrapper.cpp
  DEPS halvik_tds halvik_dac halvik_convert halvik_dataaccess halvik_net halvik_crypto halvik_base
  SYSTEM_LIBS pthread)
