# The TDS 5.0 test server (Python, standard library only): its own unit tests, the
# cross-checks against FreeTDS as an independent client, and the C++ fixture's test.
set(halvik_server_dir ${CMAKE_CURRENT_LIST_DIR})
set(halvik_server_python /usr/bin/python3)

if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY)
  # one test per test_*.py file, so that CTest runs them side by side
  file(GLOB halvik_server_unit_files CONFIGURE_DEPENDS ${halvik_server_dir}/test_*.py)
  foreach(file ${halvik_server_unit_files})
    get_filename_component(module ${file} NAME_WE)
    string(REGEX REPLACE "^test_" "" area ${module})
    add_test(NAME server_python_${area}
      COMMAND ${halvik_server_python} -m unittest ${module}
      WORKING_DIRECTORY ${halvik_server_dir})
    set_tests_properties(server_python_${area} PROPERTIES LABELS "server;integration" TIMEOUT 120
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()

  # each check against the default server, an ASE 15.0-like one (--grant ase150) and one that
  # also withholds every optional capability (README, "Grants")
  set(halvik_freetds_variants "" _ase150 _ase150_nogrant)
  set(halvik_freetds_args_ "")
  set(halvik_freetds_args__ase150 --grant ase150)
  set(halvik_freetds_args__ase150_nogrant --grant ase150 --no-grant unsigned,datetime,long,wide)
  foreach(check tsql odbc)
    foreach(variant IN LISTS halvik_freetds_variants)
      add_test(NAME server_freetds_${check}${variant}
        COMMAND ${halvik_server_python} ${halvik_server_dir}/freetds_check.py ${check} ${halvik_freetds_args_${variant}}
        WORKING_DIRECTORY ${halvik_server_dir})
      # exit code 77: FreeTDS is not installed here (tools/install-deps.sh installs it)
      set_tests_properties(server_freetds_${check}${variant} PROPERTIES
        LABELS "server;integration" TIMEOUT 120 SKIP_RETURN_CODE 77
        ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
    endforeach()
  endforeach()
endif()

halvik_add_test(server_fixture_test
  SOURCES ${halvik_server_dir}/TestServerTest.cpp
  LINK GTest::gtest_main
  LABELS server
  TIMEOUT 60)
