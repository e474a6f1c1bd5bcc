# Background machinery of the data-access core: the interval processor, the worker-thread
# wrapper and value encryption.
halvik_add_library(halvik_background
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CREncryption.cpp
  DEPS halvik_dataaccess halvik_net halvik_crypto halvik_base)
