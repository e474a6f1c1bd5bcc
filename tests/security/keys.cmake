# Tests of the ASN.1 engine and the keys (label keys).
set(keys_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test_library(keys_test_util
  SOURCES ${keys_test_dir}/KeysTestUtil.cpp
  LINK halvik_keys halvik_test_support)

halvik_add_test(keys_tests
  SOURCES
    ${keys_test_dir}/ScASN1Test.cpp
    ${keys_test_dir}/ScASN1FixtureTest.cpp
    ${keys_test_dir}/ScKeyTest.cpp
    ${keys_test_dir}/ScASN1ObjectsTest.cpp
    ${keys_test_dir}/ScKeyWycheproofTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS keys)

# Against openssl (DER it makes, keys it reads and writes).
halvik_add_test(keys_peer_tests
  SOURCES
    ${keys_test_dir}/ScASN1PeerTest.cpp
    ${keys_test_dir}/ScKeyPeerTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS keys integration)

halvik_add_fuzzer(asn1_fuzz
  SOURCES ${keys_test_dir}/Asn1Fuzz.cpp
  LINK halvik_asn1)

# A key shared by threads and the template cache (run again under ThreadSanitizer).
halvik_add_test(keys_thread_tests
  SOURCES
    ${keys_test_dir}/ScKeyThreadTest.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS keys
  THREADED)

# The constant-time check of the padding decoders.
halvik_add_ct_check(keys_ct_check
  TEST keys_constant_time
  LABELS keys
  SOURCES ${keys_test_dir}/KeysConstantTimeCheck.cpp)

halvik_add_fuzzer(key_import_fuzz
  SOURCES ${keys_test_dir}/KeyImportFuzz.cpp
  LINK halvik_keys)

# Password-based key derivation and password-protected key files: published vectors,
# random inputs against openssl and python3-bcrypt, files both ways with openssl (label kdf).
halvik_add_test(kdf_tests
  SOURCES
    ${keys_test_dir}/ScKeyDerivationTest.cpp
    ${keys_test_dir}/ScKeyEncryptedPeerTest.cpp
    ${keys_test_dir}/ScTOTPTokenTest.cpp
    ${keys_test_dir}/ScArgon2Test.cpp
  LINK keys_test_util halvik_keys GTest::gtest_main
  LABELS kdf)

# Password-protected key files under the fuzzer: encrypted PKCS#8 bodies, and classic
# encrypted PEM (DEK-Info line and body).
halvik_add_fuzzer(encrypted_pkcs8_fuzz
  SOURCES ${keys_test_dir}/EncryptedKeyFuzz.cpp
  LINK halvik_keys)
halvik_add_fuzzer(encrypted_pem_fuzz
  SOURCES ${keys_test_dir}/EncryptedKeyFuzz.cpp
  LINK halvik_keys)
if(TARGET encrypted_pem_fuzz)
  target_compile_definitions(encrypted_pem_fuzz PRIVATE HALVIK_FUZZ_CLASSIC_PEM)
endif()
