# sckey: the key test tool (generate, import, export, sign, verify, encrypt, decrypt, key
# storages, PKCS#12 listing, CryptoAPI blobs) for the interoperability scripts and tests. Not
# part of the driver.
if(NOT HALVIK_FUZZ)
  add_executable(sckey ${CMAKE_CURRENT_LIST_DIR}/sckey.cpp)
  target_link_libraries(sckey PRIVATE halvik_keystore)
endif()
