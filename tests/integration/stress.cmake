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
  # The driver with a pause of 50 ms at every stop of a call's read (StopPauseEntry.cpp): the
  # stopped call held while the background reader may complete its answer.
  get_property(pause_driver_areas GLOBAL PROPERTY HALVIK_AREA_LIBRARIES)
  set(pause_driver_objects "")
  foreach(area_library IN LISTS pause_driver_areas)
    list(APPEND pause_driver_objects $<TARGET_OBJECTS:${area_library}>)
  endforeach()
  add_library(halvik_stop_pause_driver SHARED ${PROJECT_SOURCE_DIR}/odbc/DriverEntry.cpp
              ${CMAKE_CURRENT_LIST_DIR}/StopPauseEntry.cpp ${pause_driver_objects})
  target_include_directories(halvik_stop_pause_driver PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(halvik_stop_pause_driver PRIVATE pthread ${CMAKE_DL_LIBS})
  add_dependencies(halvik_stop_pause_driver ${pause_driver_areas})
  target_link_options(halvik_stop_pause_driver PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/odbc/exports.map)
  set_target_properties(halvik_stop_pause_driver PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/odbc/exports.map)
  add_dependencies(odbc_thread_stress halvik_stop_pause_driver)
  # Both runs use 64 threads. Cancels run only with the driver loaded directly: unixODBC 2.3.11
  # passes SQLCancel from another thread on without its lock and can crash inside itself,
  # whatever the driver (see the program's head and docs/ODBC.md).
  # The selects name bench_rows columns, which the test server sends from rows encoded once,
  # so that the driver, not the server, sets the pace (about 6 s under AddressSanitizer and
  # 25 s under ThreadSanitizer for the manager's two rounds on two cores).
  # The direct run is the combined one (two statements of a connection on two threads,
  # SQLCancel at random moments, statements freed with their answers pending beside the other
  # statement's background read) and runs for a time budget rather than a round: the faults it
  # guards against needed thousands of cancels and frees to show.
  # The results run (odbc_thread_stress_direct_results): four connections walk two-result
  # batches, procedures of three results and catalog functions, cancelled at random moments
  # (the acceptance runs of 3 x 25 s are made by hand; CI keeps 8 s).
  # The paused run (odbc_thread_stress_direct_paused): the direct run with the driver that
  # pauses 50 ms at every stop of a call's read, so that the answers of stopped calls complete
  # before the calls leave them (CI keeps 10 s).
  foreach(mode_cancel_threads dm:off:64:2:off:0:rows direct:on:64:1:on:20:rows direct:on:16:1:off:8:results
          paused:on:64:1:on:10:rows)
    string(REPLACE ":" ";" mode_cancel_threads ${mode_cancel_threads})
    list(GET mode_cancel_threads 0 mode)
    list(GET mode_cancel_threads 1 cancel)
    list(GET mode_cancel_threads 2 threads)
    list(GET mode_cancel_threads 3 rounds)
    list(GET mode_cancel_threads 4 free)
    list(GET mode_cancel_threads 5 budget)
    list(GET mode_cancel_threads 6 work)
    set(name odbc_thread_stress_${mode})
    if(work STREQUAL "results")
      set(name ${name}_results)
    endif()
    set(driver halvikodbcase)
    if(mode STREQUAL "paused")
      set(name odbc_thread_stress_direct_paused)
      set(mode direct)
      set(driver halvik_stop_pause_driver)
    endif()
    add_test(NAME ${name}
      COMMAND odbc_thread_stress --mode ${mode} --cancel ${cancel} --free ${free} --driver $<TARGET_FILE:${driver}>
              --server ${PROJECT_SOURCE_DIR}/tests/server/tds5server.py --threads ${threads} --rounds ${rounds}
              --budget ${budget} --seconds 240 --work ${work})
    set_tests_properties(${name} PROPERTIES LABELS "odbc;tsan" TIMEOUT 300)
  endforeach()
endif()
