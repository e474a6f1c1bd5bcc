# Big-integer benchmarks: modular exponentiation with public and private exponents at
# 1024 to 4096 bits, multiplication and division.
halvik_add_bench(bench_bigint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BigIntBench.cpp
  LINK halvik_bigint)
