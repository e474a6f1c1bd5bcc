# Big integers: word kernels, the value class with its modular arithmetic, random values
# and primes, GF(2) polynomials, the data-access unit and the MODP group primes.
halvik_add_library(halvik_bigint
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/BigIntWords.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScBigInteger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScBigIntegerModular.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScBigIntegerPrime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScBigIntegerGF2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRBigInteger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DHPrimes.cpp
  DEPS halvik_crypto)
