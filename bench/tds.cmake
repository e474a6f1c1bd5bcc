# TDS engine benchmark: decoding a large buffered response.
halvik_add_bench(tds_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdsBench.cpp
  LINK halvik_tds halvik_dataaccess halvik_net halvik_crypto)
