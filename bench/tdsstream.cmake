# Streaming benchmarks: rows through the background packet reader over loopback, and the
# session-multiplexing layer over a socket pair.
halvik_add_bench(tds_stream_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdsStreamBench.cpp
  LINK halvik_tds halvik_dataaccess halvik_net)
