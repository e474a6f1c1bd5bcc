# The driver through the unixODBC driver manager (libodbc, linked into the test, never into
# the driver), isql and pyodbc, and the built library's export table.
halvik_add_test(odbc_integration_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DriverManagerProcess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcDriverManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcConnectedTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcConnectionServerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcPoolResetTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcStatementTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcDirectFetchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcRowErrorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcDriverClassesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcCatalogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcDescriptorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcParamDescriptorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcResultsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcColumnAttributesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcTimeLimitTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcTlsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcSshTest.cpp
  LINK odbc GTest::gtest_main
  LABELS odbc integration)
if(TARGET odbc_integration_tests)
  add_dependencies(odbc_integration_tests halvikodbcase)
  # The application side of the stall table (OdbcTimeLimitTest.cpp): one call, timed, in a
  # process of its own, so that a driver whose call never returns can be killed.
  add_executable(odbc_stall_client ${CMAKE_CURRENT_LIST_DIR}/OdbcStallClient.cpp)
  target_link_libraries(odbc_stall_client PRIVATE odbc)
  add_dependencies(odbc_integration_tests odbc_stall_client)
  target_compile_definitions(odbc_integration_tests PRIVATE HALVIK_STALL_CLIENT="$<TARGET_FILE:odbc_stall_client>")

  # The driver's objects with a start that registers connections over a fake server link:
  # what the driver manager does after a successful connect, before a server class exists.
  get_property(test_driver_areas GLOBAL PROPERTY HALVIK_AREA_LIBRARIES)
  set(test_driver_objects "")
  foreach(area_library IN LISTS test_driver_areas)
    list(APPEND test_driver_objects $<TARGET_OBJECTS:${area_library}>)
  endforeach()
  add_library(halvik_test_driver SHARED ${CMAKE_CURRENT_LIST_DIR}/TestDriverEntry.cpp ${test_driver_objects})
  target_include_directories(halvik_test_driver PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(halvik_test_driver PRIVATE pthread ${CMAKE_DL_LIBS})
  add_dependencies(halvik_test_driver ${test_driver_areas})
  target_link_options(halvik_test_driver PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/odbc/exports.map)
  set_target_properties(halvik_test_driver PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/odbc/exports.map)
  add_dependencies(odbc_integration_tests halvik_test_driver)
endif()

# A cancel on a hostile road through the driver manager: unixODBC's connection pool (a process
# of its own: the pool is on for the whole process once odbcinst.ini asks for it), and pyodbc
# closing a connection whose cancelled conversation never ends (in child processes).
halvik_add_test(odbc_cancel_pool_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DriverManagerProcess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelPoolTest.cpp
  LINK odbc GTest::gtest_main
  LABELS odbc integration)
halvik_label_tests(odbc_cancel_pool_tests "^CancelRoadsPyodbcClose\\\\." ssh tls odbc integration)
foreach(target odbc_integration_tests odbc_cancel_pool_tests)
  if(TARGET ${target})
    add_dependencies(${target} halvikodbcase)
    if(HALVIK_SANITIZE MATCHES "address")
      # The shared sanitizer run-time finds the test's default options and leak suppressions
      # only in the dynamic symbol table (DriverManagerProcess.cpp).
      target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=__asan_default_options
                          -Wl,--export-dynamic-symbol=__lsan_default_suppressions)
    endif()
  endif()
endforeach()

# SQLCancel from a second thread against the test server, and the threads a call nobody cancels
# keeps to (OdbcCallRoadTest.cpp), the driver called in-process; also run under ThreadSanitizer.
halvik_add_test(odbc_cancel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelTest.cpp ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelResultsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcSendCancelTest.cpp ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelStreamTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelTransactionTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcCallRoadTest.cpp
  LINK halvik_odbc GTest::gtest_main
  LABELS odbc integration
  THREADED)
# Routes/StuckSend and Routes/LateAnswer run a cancel over every transport.
halvik_label_tests(odbc_cancel_tests "^(DirectOverTls|Routes/(SlowSend|SendTimeLimit)|TlsLinkEnd|SlowLinks)\\\\." tls odbc integration tsan)
halvik_label_tests(odbc_cancel_tests "^DirectOverSsh\\\\." ssh odbc integration tsan)
halvik_label_tests(odbc_cancel_tests "^Routes/(StuckSend|LateAnswer|CancelSweep|CallRoad)\\\\." odbc tls ssh integration tsan)
halvik_label_tests(odbc_cancel_tests "^(Tcp|Tls)/CancelMoment\\\\." odbc tls integration tsan)
halvik_label_tests(odbc_cancel_tests "^Routes/(StopInsideToken|StopInsideALongValue)\\\\." odbc tls integration tsan)

# The roads of a cancel, the driver called in-process: each suite runs its rows at once and
# takes about a minute of waiting on slow links; they check times and outcomes, not races, and
# stay out of the ThreadSanitizer tree (an executable of their own: a label can be added to a
# suite, not taken from it).
halvik_add_test(odbc_cancel_roads_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcCancelRoadsTest.cpp
  LINK halvik_odbc GTest::gtest_main
  LABELS odbc integration)
halvik_label_tests(odbc_cancel_roads_tests "^CancelRoads(Forwarders|Tunnels|StopReading|Swallow|Close)\\\\." ssh tls odbc integration)

# The connection exports called in-process against the test server (no driver manager in
# between, which answers some refusals itself).
halvik_add_test(odbc_connection_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OdbcConnectionDirectTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OdbcCatalogDirectTest.cpp
  LINK halvik_odbc GTest::gtest_main
  LABELS odbc integration)

# Conversions between server types and C types through the driver manager and the driver,
# logged in with the negotiated exchange.
halvik_add_test(odbc_convert_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcConvertTest.cpp
  LINK odbc GTest::gtest_main
  LABELS convert odbc integration)
if(TARGET odbc_convert_tests)
  add_dependencies(odbc_convert_tests halvikodbcase)
endif()

# One large value read in pieces through the driver manager: its peak memory (in a child
# process) and its bytes.
halvik_add_test(odbc_large_value_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcLargeValueTest.cpp
  LINK odbc halvik_base GTest::gtest_main
  LABELS odbc integration storage
  TIMEOUT 600)
if(TARGET odbc_large_value_tests)
  add_dependencies(odbc_large_value_tests halvikodbcase)
endif()

# Every server type of the test server read into every C type ODBC allows for it, against a
# table of expected return codes, SQLSTATEs, indicators and values.
halvik_add_test(odbc_value_matrix_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcValueMatrixTest.cpp
  LINK odbc GTest::gtest_main
  LABELS convert odbc integration)
if(TARGET odbc_value_matrix_tests)
  add_dependencies(odbc_value_matrix_tests halvikodbcase)
endif()

# Parameters sent as the SQL type the application declared (or the fallback the server's grants
# leave), against a server granting everything and one granting as ASE 15.0; pyodbc's values
# compared with FreeTDS's driver.
halvik_add_test(odbc_param_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcParamMatrixTest.cpp
  LINK odbc GTest::gtest_main
  LABELS convert odbc integration)
if(TARGET odbc_param_tests)
  add_dependencies(odbc_param_tests halvikodbcase)
endif()

# The transaction the server holds, ends or nests behind the driver (a short lock wait), through
# the driver manager; beside FreeTDS's driver and pyodbc.
halvik_add_test(odbc_transaction_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcServerTransactionTest.cpp
  LINK odbc GTest::gtest_main
  LABELS odbc integration)
if(TARGET odbc_transaction_tests)
  add_dependencies(odbc_transaction_tests halvikodbcase)
endif()

# The driver over TLS (stunnel in front of the test server) also carries the label tls.
halvik_label_tests(odbc_integration_tests "^(Versions/|Rows/|Peers/)?Tls" tls odbc integration)
halvik_label_tests(odbc_integration_tests "^(Peers/)?Ssh" ssh odbc integration)
# The catalog functions' cases also carry the label catalog.
halvik_label_tests(odbc_integration_tests "^Catalog\\\\." odbc integration catalog)
halvik_label_tests(odbc_connection_tests "^DirectCatalog\\\\." odbc integration catalog)
# SQLSetPos on static cursors through the driver manager against the test server.
halvik_add_test(odbc_positioned_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcPositionedTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcKeysetTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcPositionedWriteTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcPositionedShapesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OdbcPositionedAlikeRowsTest.cpp
  LINK odbc GTest::gtest_main
  LABELS positioned odbc integration)
if(TARGET odbc_positioned_tests)
  add_dependencies(odbc_positioned_tests halvikodbcase)
endif()
