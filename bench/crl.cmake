# Revocation checks against a 200,000-entry CRL (compare with openssl: bench/crl-ratio.sh).
halvik_add_bench(bench_crl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CRLBench.cpp
  LINK halvik_x509)
