# Big integers: word kernels, the value class with its modular arithmetic, random values
# and primes, GF(2) polynomials, the data-access unit and the MODP group primes.
halvik_add_library(halvik_bigint
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bigint/BigIntWords.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigInteger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerModular.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerPrime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/ScBigIntegerGF2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/CRBigInteger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bigint/DHPrimes.cpp
  DEPS halvik_crypto)
