# The fetch paths' instruction budget: bench/fetch-budget.sh fetches the test server's benchmark
# table through the driver manager under callgrind and fails when a path costs more instructions
# per row than bench/README.md allows. Callgrind cannot run sanitized code, so in a sanitizer tree
# the driver is linked from the library code built without sanitizers (halvik_unsanitized,
# tests/CMakeLists.txt) and the client compiled so too; a plain tree uses its own driver.
find_program(VALGRIND_PROGRAM valgrind)
if(VALGRIND_PROGRAM AND NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY AND HALVIK_BUILD_TESTS)
  set(budget_plain -fno-sanitize=all -O2 -g0)
  if(HALVIK_SANITIZE)
    add_library(halvik_budget_driver SHARED ${PROJECT_SOURCE_DIR}/odbc/DriverEntry.cpp)
    target_include_directories(halvik_budget_driver PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(halvik_budget_driver PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,halvik_unsanitized>)
    target_compile_options(halvik_budget_driver PRIVATE ${budget_plain})
    target_link_options(halvik_budget_driver PRIVATE -fno-sanitize=all
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/odbc/exports.map)
    set_target_properties(halvik_budget_driver PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/odbc/exports.map)
    set(budget_driver halvik_budget_driver)
  else()
    set(budget_driver halvikodbcase)
  endif()
  # A client of the driver manager compiled without sanitizers, for valgrind, with the driver
  # it loads.
  function(halvik_add_plain_client name source)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${budget_plain})
    target_link_options(${name} PRIVATE -fno-sanitize=all)
    target_link_libraries(${name} PRIVATE odbc)
    add_dependencies(${name} ${budget_driver})
    set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS ${name})
  endfunction()
  halvik_add_plain_client(fetch_budget_client ${PROJECT_SOURCE_DIR}/bench/FetchClient.cpp)
  add_test(NAME fetch_instruction_budget
    COMMAND bash ${PROJECT_SOURCE_DIR}/bench/fetch-budget.sh $<TARGET_FILE:${budget_driver}>
      $<TARGET_FILE:fetch_budget_client> 100000)
  set_tests_properties(fetch_instruction_budget PROPERTIES LABELS bench TIMEOUT 600)

  # The same driver under memcheck: every catalog function, forward-only and static, each value
  # read (tests/integration/catalog-memcheck.sh); any error memcheck reports fails it.
  halvik_add_plain_client(catalog_client ${CMAKE_CURRENT_LIST_DIR}/CatalogClient.cpp)
  add_test(NAME catalog_memcheck
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/catalog-memcheck.sh $<TARGET_FILE:${budget_driver}>
      $<TARGET_FILE:catalog_client>)
  set_tests_properties(catalog_memcheck PROPERTIES LABELS "odbc;integration;catalog" TIMEOUT 300)

  # The driver manager's heap growth per connect with and without its pool (bench/PoolLeakClient.cpp,
  # README and docs/STATUS.md): built here beside the unsanitized driver, run by hand.
  halvik_add_plain_client(pool_leak_client ${PROJECT_SOURCE_DIR}/bench/PoolLeakClient.cpp)
endif()

# The budget's counter on small callgrind files: a driver object or client that counted nothing
# (a library no longer named as given) fails instead of passing every budget.
if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY AND HALVIK_BUILD_TESTS)
  add_test(NAME fetch_budget_counter
    COMMAND /usr/bin/python3 -m unittest -v test_callgrind_per_row
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(fetch_budget_counter PROPERTIES LABELS bench TIMEOUT 60
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
