# RSA-2048 sign and verify through the key class (compare with `openssl speed rsa2048`).
halvik_add_bench(bench_keys
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysBench.cpp
  LINK halvik_keys)
