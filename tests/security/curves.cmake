# Tests of the elliptic curves: prime-field arithmetic, EC, X25519 and Ed25519 keys
# (label curves).
set(curves_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test(curves_tests
  SOURCES
    ${curves_test_dir}/ScECPrimeTest.cpp
    ${curves_test_dir}/ScECBinaryTest.cpp
    ${curves_test_dir}/ScECKeyTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS curves)

# Against openssl: its key files, signatures, secrets, and our exports read back.
halvik_add_test(curves_peer_tests
  SOURCES
    ${curves_test_dir}/ScECKeyPeerTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS curves integration)

# A key shared by threads (run again under ThreadSanitizer).
halvik_add_test(curves_thread_tests
  SOURCES
    ${curves_test_dir}/ScECKeyThreadTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS curves
  THREADED)

# The constant-time check of the curve code (it drives the key class).
halvik_add_ct_check(curves_ct_check
  TEST curves_constant_time
  LABELS curves
  DECLASSIFY
  TIMEOUT 600
  SOURCES ${curves_test_dir}/CurvesConstantTimeCheck.cpp)

halvik_add_fuzzer(curves_fuzz
  SOURCES ${curves_test_dir}/CurvesFuzz.cpp
  LINK halvik_keys
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/curves-fuzz)
