# Loading rows into a test-server table: the ASE bulk loader beside prepared INSERTs through
# unixODBC with this driver and with FreeTDS's. It starts the server through the tests' helpers,
# so it exists only where the tests are built.
if(TARGET halvik_test_support)
  halvik_add_bench(loader_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
    LINK halvik_ase halvik_test_support odbc)
  add_dependencies(loader_bench halvikodbcase)
endif()
