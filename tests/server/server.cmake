# The TDS 5.0 test server (Python, standard library only): its own unit tests, the
# cross-checks against FreeTDS as an independent client, and the C++ fixture's test.
set(halvik_server_dir ${CMAKE_CURRENT_LIST_DIR})
set(halvik_server_python /usr/bin/python3)

if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY)
  add_test(NAME server_python_unit
    COMMAND ${halvik_server_python} -m unittest discover -s ${halvik_server_dir} -p "test_*.py" -t ${halvik_server_dir}
    WORKING_DIRECTORY ${halvik_server_dir})
  set_tests_properties(server_python_unit PROPERTIES LABELS "server;integration" TIMEOUT 180
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

  foreach(check tsql odbc)
    add_test(NAME server_freetds_${check}
      COMMAND ${halvik_server_python} ${halvik_server_dir}/freetds_check.py ${check}
      WORKING_DIRECTORY ${halvik_server_dir})
    # exit code 77: FreeTDS is not installed here (tools/install-deps.sh installs it)
    set_tests_properties(server_freetds_${check} PROPERTIES
      LABELS "server;integration" TIMEOUT 120 SKIP_RETURN_CODE 77
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()

halvik_add_test(server_fixture_test
  SOURCES ${halvik_server_dir}/TestServerTest.cpp
  LINK GTest::gtest_main
  LABELS server
  TIMEOUT 60)
