# Threads sharing connections, SQLCancel from other threads and disconnects, through the
# unixODBC driver manager and with the driver's entry points loaded directly, against the test
# server; also run in the ThreadSanitizer tree (label tsan). A plain program (no GoogleTest).
if(NOT HALVIK_FUZZ)
  add_executable(odbc_thread_stress ${CMAKE_CURRENT_LIST_DIR}/OdbcThreadStress.cpp)
  target_link_libraries(odbc_thread_stress PRIVATE odbc ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(odbc_thread_stress halvikodbcase)
  if(HALVIK_SANITIZE MATCHES "address")
    # The shared sanitizer run-time finds the leak suppressions only in the dynamic symbol table.
    target_link_options(odbc_thread_stress PRIVATE -Wl,--export-dynamic-symbol=__lsan_default_suppressions)
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS odbc_thread_stress)
  # Both runs use 64 threads. Cancels run only with the driver loaded directly: unixODBC with
  # Threading = 0 is not safe for SQLCancel from another thread itself (see the program's head).
  # The selects name bench_rows columns, which the test server sends from rows encoded once,
  # so that the driver, not the server, sets the pace (about 6 s under AddressSanitizer and
  # 25 s under ThreadSanitizer for the manager's two rounds on two cores).
  # The direct run also frees statements with their answers pending beside the other
  # statement's background read.
  foreach(mode_cancel_threads dm:off:64:2:off direct:on:64:1:on)
    string(REPLACE ":" ";" mode_cancel_threads ${mode_cancel_threads})
    list(GET mode_cancel_threads 0 mode)
    list(GET mode_cancel_threads 1 cancel)
    list(GET mode_cancel_threads 2 threads)
    list(GET mode_cancel_threads 3 rounds)
    list(GET mode_cancel_threads 4 free)
    add_test(NAME odbc_thread_stress_${mode}
      COMMAND odbc_thread_stress --mode ${mode} --cancel ${cancel} --free ${free} --driver $<TARGET_FILE:halvikodbcase>
              --server ${PROJECT_SOURCE_DIR}/tests/server/tds5server.py --threads ${threads} --rounds ${rounds} --seconds 240)
    set_tests_properties(odbc_thread_stress_${mode} PROPERTIES LABELS "odbc;tsan" TIMEOUT 300)
  endforeach()
endif()
