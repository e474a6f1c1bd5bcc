# Opening PKCS#12 containers (compare with python3-cryptography: bench/pkcs12-ratio.sh).
halvik_add_bench(bench_keystore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeystoreBench.cpp
  LINK halvik_keystore)
target_compile_definitions(bench_keystore PRIVATE HALVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
