# Crypto benchmarks: hashes, AES-GCM, AES-CBC and ChaCha20-Poly1305 at record sizes.
halvik_add_bench(bench_crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CryptoBench.cpp
  LINK halvik_crypto)
