# Benchmarks of the base library.
halvik_add_bench(halvik_base_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BaseBench.cpp
  LINK halvik_base)
