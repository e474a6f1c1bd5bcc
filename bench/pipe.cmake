# The segmented byte pipe against a kernel pipe.
halvik_add_bench(bench_pipe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipeBench.cpp ${CMAKE_CURRENT_LIST_DIR}/AllocationCounter.cpp
  LINK halvik_net halvik_crypto halvik_base)
