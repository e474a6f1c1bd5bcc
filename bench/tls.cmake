# TLS record protection and unprotection of 16 KiB records (bench/tls_vs_openssl.py puts
# them beside `openssl speed -evp`).
halvik_add_bench(bench_tls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TlsRecordBench.cpp
  LINK halvik_tls)
