# The ODBC layer's hot paths: the call frame's handle check and per-row diagnostics.
halvik_add_bench(odbc_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcBench.cpp
  LINK halvik_odbc)

# The statement fetch path against the test server, beside the ASE record set alone. It starts
# the server through the tests' helpers, so it exists only where the tests are built.
if(TARGET halvik_test_support)
  halvik_add_bench(odbc_fetch_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/OdbcFetchBench.cpp ${CMAKE_CURRENT_LIST_DIR}/AllocationCounter.cpp
    LINK halvik_odbc halvik_test_support)
endif()

# Bound-column transfer from a record store: the transfer plan beside the per-cell variant path.
halvik_add_bench(transfer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransferPlanBench.cpp
  LINK halvik_odbc)
