# SSH packet framing against the raw cipher and HMAC on the same bytes.
halvik_add_bench(bench_ssh_frame
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SSHFrameBench.cpp
  LINK halvik_ssh)

# One direct-tcpip channel through sshd to a sink/source server, timed by bench/ssh-speed.sh
# against OpenSSH's ssh -W (no benchmark library: the script times the whole process).
if(TARGET halvik_test_support)
  add_executable(ssh_channel_bench ${CMAKE_CURRENT_LIST_DIR}/SSHChannelBench.cpp)
  target_link_libraries(ssh_channel_bench PRIVATE halvik_sshclient halvik_test_support Threads::Threads)
endif()

# A local port forwarding through sshd, timed by bench/ssh-forward-speed.sh against OpenSSH's
# ssh -N -L.
add_executable(ssh_forward_bench ${CMAKE_CURRENT_LIST_DIR}/SSHForwardBench.cpp)
target_link_libraries(ssh_forward_bench PRIVATE halvik_sshclient Threads::Threads)
