# Transport tests: loopback peers on 127.0.0.1 and ::1, threads closing and receiving.
halvik_add_test(net_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CRVioTcpTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioHandlerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRVioThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CRWebHandlerTest.cpp
  LINK halvik_net halvik_base GTest::gtest_main
  LABELS tds
  THREADED
  TIMEOUT 120)
