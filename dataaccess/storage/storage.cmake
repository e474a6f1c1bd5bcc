# Data-access core storage: data-type codes, field descriptors, record layout, string heap,
# shared objects, blobs, SQL timestamps, record store, numeric and date helpers, lexer.
halvik_add_library(halvik_dataaccess
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DataTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRDataUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SharedObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringHeap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BlockManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObjectTypes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FieldDesc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRParserClauses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SQLInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRTimeStamp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Blob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataCompare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataFilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemDataVariant.cpp)
target_link_libraries(halvik_dataaccess PUBLIC halvik_base)
