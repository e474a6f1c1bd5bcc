# Tests of the secure-stack primitives (label crypto).
set(crypto_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test_library(crypto_test_util
  SOURCES ${crypto_test_dir}/CryptoTestUtil.cpp
  LINK halvik_crypto halvik_test_support)

halvik_add_test(crypto_tests
  SOURCES
    ${crypto_test_dir}/hash/ScHashTest.cpp
    ${crypto_test_dir}/hash/ScHMACTest.cpp
    ${crypto_test_dir}/cipher/ScCipherTest.cpp
    ${crypto_test_dir}/cipher/ScAeadTest.cpp
    ${crypto_test_dir}/ScRNGTest.cpp
    ${crypto_test_dir}/ScCurve25519Test.cpp
    ${crypto_test_dir}/ScAlgorithmTablesTest.cpp
    ${crypto_test_dir}/ScErrorTest.cpp
    ${crypto_test_dir}/ScUtilsTest.cpp
  LINK crypto_test_util halvik_crypto GTest::gtest_main
  LABELS crypto)

halvik_add_test(crypto_thread_tests
  SOURCES
    ${crypto_test_dir}/ScRNGThreadTest.cpp
    ${crypto_test_dir}/ScCpuFeaturesThreadTest.cpp
  LINK halvik_crypto GTest::gtest_main
  LABELS crypto
  THREADED)

# Differential tests against coreutils and openssl through the sccrypt tool.
halvik_add_test(crypto_peer_tests
  SOURCES
    ${crypto_test_dir}/CryptoPeerTest.cpp
    ${crypto_test_dir}/Curve25519PeerTest.cpp
    ${crypto_test_dir}/AlgorithmTablesPeerTest.cpp
  LINK crypto_test_util halvik_crypto halvik_bigint GTest::gtest_main
  LABELS crypto integration)
if(TARGET crypto_peer_tests AND TARGET sccrypt)
  add_dependencies(crypto_peer_tests sccrypt)
endif()

halvik_add_fuzzer(crypto_fuzz
  SOURCES ${crypto_test_dir}/CryptoFuzz.cpp
  LINK halvik_crypto)
