# Streaming benchmarks: rows through the background packet reader over loopback (over TLS and
# the SSH tunnel too when the test peers' helpers are built), and the session-multiplexing
# layer over a socket pair.
halvik_add_bench(tds_stream_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdsStreamBench.cpp
  LINK halvik_tds halvik_dataaccess halvik_net)
if(TARGET halvik_test_support)
  target_link_libraries(tds_stream_bench PRIVATE halvik_test_support)
  target_compile_definitions(tds_stream_bench PRIVATE HALVIK_BENCH_PEERS)
endif()
