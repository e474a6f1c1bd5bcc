# RSA-2048 certificate chain verification (compare with openssl verify: bench/certs-ratio.sh).
halvik_add_bench(bench_certs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CertsBench.cpp
  LINK halvik_x509)
target_compile_definitions(bench_certs PRIVATE HALVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
