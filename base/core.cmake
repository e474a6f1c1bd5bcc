# Base library: encodings, byte and string helpers, lists, exceptions, common
# functions, cancellation, packed decimals, the run-time value layer and threads with a
# stack of their own size.
halvik_add_library(halvik_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Exceptions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ByteReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRLists.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Bcd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemoryHelpers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Encoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CancellationToken.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RunTimeValues.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HttpDate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BufferedFileStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Thread.cpp
  SYSTEM_LIBS ${CMAKE_DL_LIBS} pthread)
