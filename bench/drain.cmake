# Raw drain client for the test server's benchmark table (plain sockets, no benchmark
# library): tds_drain HOST PORT USER PASSWORD PACKET_SIZE [QUERY] [REPEAT].
add_executable(tds_drain ${CMAKE_CURRENT_LIST_DIR}/TdsDrain.cpp)
