# ASE record set benchmark: the fetch path from buffered packets to rows in the store.
halvik_add_bench(ase_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AseBench.cpp
  LINK halvik_ase)
