# Tests of the key stores: memory and file storages, item records, the lists' storage side,
# the CMS processor's storage, the wallet storage (label keystore).
set(keystore_test_dir ${CMAKE_CURRENT_LIST_DIR})
halvik_add_test(keystore_tests
  SOURCES ${keystore_test_dir}/ScStorageTest.cpp ${keystore_test_dir}/ScWalletTest.cpp
    ${keystore_test_dir}/ScStorageWritersTest.cpp
  LINK certs_test_util keys_test_util halvik_keystore GTest::gtest_main
  LABELS keystore
  THREADED)

# Against openssl and ssh-keygen: key files of the peers, the password change, CMS signing.
halvik_add_test(keystore_peer_tests
  SOURCES ${keystore_test_dir}/ScStoragePeerTest.cpp
  LINK certs_test_util keys_test_util halvik_keystore GTest::gtest_main
  LABELS keystore integration)
