# Background machinery (label background): value encryption against python3-cryptography and
# openssl; the interval and event threads, the worker wrapper and the pipe under load, also
# under ThreadSanitizer.
halvik_add_test(background_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CREncryptionTest.cpp
  LINK halvik_background halvik_dataaccess halvik_net halvik_crypto halvik_base GTest::gtest_main
  LABELS background)

halvik_add_test(background_threads_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ScThreadsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScPipeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BackgroundUnloadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadStackTest.cpp
  LINK halvik_background halvik_dataaccess halvik_net halvik_crypto halvik_base GTest::gtest_main ${CMAKE_DL_LIBS}
  LABELS background
  THREADED
  TIMEOUT 900)

# The library the unload test loads and unloads: these modules with their threads started.
if(TARGET background_threads_test)
  add_library(halvik_background_module MODULE ${CMAKE_CURRENT_LIST_DIR}/BackgroundModule.cpp)
  target_include_directories(halvik_background_module PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(halvik_background_module PRIVATE halvik_background halvik_dataaccess halvik_net
    halvik_crypto halvik_base)
  set_target_properties(halvik_background_module PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/background
    CXX_VISIBILITY_PRESET hidden)
  # Only the entry point is exported: an exported unique symbol of the C++ library would keep
  # the library loaded after dlclose, and the test would prove nothing.
  target_link_options(halvik_background_module PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/background_module.map)
  add_dependencies(background_threads_test halvik_background_module)
endif()

halvik_add_fuzzer(background_decrypt_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DecryptFuzz.cpp
  LINK halvik_background halvik_dataaccess halvik_net halvik_crypto halvik_base)
