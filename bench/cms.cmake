# CMS signing, verification, encryption and decryption (compare with openssl cms:
# bench/cms-ratio.sh).
halvik_add_bench(bench_cms
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CmsBench.cpp
  LINK halvik_cms)
