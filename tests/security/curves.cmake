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

# The constant-time check of the curve code runs under valgrind, which cannot run sanitized
# code: the executable compiles its sources itself, without sanitizers (as keys_ct_check).
# It drives the key class, so it takes every source of the key library and the libraries
# below it.
if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY AND HALVIK_BUILD_TESTS)
  find_program(VALGRIND_PROGRAM valgrind)
  set(curves_ct_sources ${curves_test_dir}/CurvesConstantTimeCheck.cpp)
  foreach(library halvik_keys halvik_asn1 halvik_sshdata halvik_bigint halvik_crypto halvik_base)
    get_target_property(library_sources ${library} SOURCES)
    list(APPEND curves_ct_sources ${library_sources})
  endforeach()
  add_executable(curves_ct_check ${curves_ct_sources})
  target_include_directories(curves_ct_check PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(curves_ct_check PRIVATE HALVIK_CT_CHECK)
  target_compile_options(curves_ct_check PRIVATE -fno-sanitize=all)
  target_link_options(curves_ct_check PRIVATE -fno-sanitize=all)
  target_link_libraries(curves_ct_check PRIVATE ${CMAKE_DL_LIBS} pthread)
  set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS curves_ct_check)
  if(VALGRIND_PROGRAM)
    add_test(NAME curves_constant_time
      COMMAND ${VALGRIND_PROGRAM} --error-exitcode=3 --quiet $<TARGET_FILE:curves_ct_check>)
    set_tests_properties(curves_constant_time PROPERTIES LABELS "curves"
      ENVIRONMENT "HALVIK_CRYPTO_PORTABLE=1" TIMEOUT 600)
  endif()
endif()

halvik_add_fuzzer(curves_fuzz
  SOURCES ${curves_test_dir}/CurvesFuzz.cpp
  LINK halvik_keys
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/curves-fuzz)
