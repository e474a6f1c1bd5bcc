# Tests of the SSH wire data and the SSH key files (label ssh).
set(ssh_test_dir ${CMAKE_CURRENT_LIST_DIR})

halvik_add_test(ssh_tests
  SOURCES
    ${ssh_test_dir}/ScSSHDataTest.cpp
    ${ssh_test_dir}/ScKeySSHFormatsTest.cpp
  LINK keys_test_util halvik_keys halvik_sshdata GTest::gtest_main
  LABELS ssh)
