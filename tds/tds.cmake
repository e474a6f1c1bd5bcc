# The TDS 5.0 engine: byte streams, type details, packet layer, background packet reader,
# protocol object and command context.
halvik_add_library(halvik_tds
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsConsts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsNet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsSMPProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TdsCommandContext.cpp
  SYSTEM_LIBS pthread)
