# Micro-benchmarks of the hot conversions of the fetch path.
halvik_add_bench(convert_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConvertBench.cpp
  LINK halvik_convert)
