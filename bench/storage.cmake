# Benchmarks of the record storage: field reads on the fetch path, row appends, sorting and
# SQL tokenizing.
halvik_add_bench(storage_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StorageBench.cpp
  LINK halvik_dataaccess)

# The record set's fetch path: rows into store blocks and read back by field.
halvik_add_bench(fetch_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FetchBench.cpp
  LINK halvik_dac)
