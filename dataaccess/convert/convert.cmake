# Type mapping and value conversion: the converter contract and registry, server type
# descriptors and mapping rules, text forms and readers, the converters between internal
# data types, the converters between internal types and ODBC C types.
halvik_add_library(halvik_convert
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRDataTypeMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRMapRules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConverterFamilies.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConvertText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRConvertStorage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVariantBridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVariantConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRDecimal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRTextReaders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRNumberConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRDateTimeConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRTextConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRBinaryConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBCDataTypeMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBCIntervalConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBCNumericConverters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ODBCStructConverters.cpp
  DEPS halvik_dataaccess halvik_base)
