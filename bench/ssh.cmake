# SSH packet framing against the raw cipher and HMAC on the same bytes.
halvik_add_bench(bench_ssh_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SSHFrameBench.cpp
  LINK halvik_ssh)
