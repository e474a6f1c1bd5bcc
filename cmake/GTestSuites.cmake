# Run after a test executable is linked (cmake -P): lists its GoogleTest cases and writes a
# CTest file that registers one test per test suite, run as the executable with a filter for
# that suite. One process per suite instead of one per case: starting a sanitized test process
# (and the server a suite starts) cost more than most cases themselves.
#
# Input variables:
#   TEST_EXECUTABLE  the executable
#   TEST_TARGET      its target name, which prefixes every test name ("target:Suite")
#   CTEST_FILE       the CTest file to write
#   TEST_LABELS      the executable's labels, separated by commas
#   TEST_TIMEOUT     the time limit of one case, in seconds
#   WORKING_DIR      where the cases run
#
# A suite whose every case skipped (GTEST_SKIP, e.g. its peer did not start) and none failed
# is reported by CTest as skipped, not passed: its output then ends with GoogleTest's list of
# skipped cases right after "0 tests" passed. A suite with some cases skipped and the others
# passed stays passed; tools/test.sh names both kinds at its end (tools/skipped-suites.py).
#
# The file also sets <target>_TESTS (the test names) and <target>_SUITES (the suite names with
# their dot, "Suite."), so that the label files written by halvik_label_tests can match the
# suite names.

string(REPLACE "," ";" TEST_LABELS "${TEST_LABELS}")

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result
  TIMEOUT 120)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listing_result}):\n${listing}${listing_errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(counts "")
set(current "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*\\.)( .*)?$")
    if(current)
      list(APPEND suites "${current}")
      list(APPEND counts ${count})
    endif()
    set(current "${CMAKE_MATCH_1}")
    set(count 0)
  elseif(current AND line MATCHES "^  [^ ]")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(current)
  list(APPEND suites "${current}")
  list(APPEND counts ${count})
endif()

# The rule holds real line ends (CMake's regular expressions have no escape for them); the
# bracket argument that writes it keeps them.
set(skip_rule "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*[\n ]*(YOU HAVE [0-9]+ DISABLED TESTS?[\n ]*)?$")

set(content "")
set(names "")
list(LENGTH suites suite_count)
if(suite_count GREATER 0)
  math(EXPR last "${suite_count} - 1")
  foreach(i RANGE ${last})
    list(GET suites ${i} suite)
    list(GET counts ${i} cases)
    string(REGEX REPLACE "\\.$" "" bare "${suite}")
    set(name "${TEST_TARGET}:${bare}")
    list(APPEND names "${name}")
    # A case's own limit, and some time for each further case of the suite.
    math(EXPR timeout "${TEST_TIMEOUT} + 30 * (${cases} - 1)")
    string(APPEND content
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${TEST_LABELS}]==] TIMEOUT ${timeout}"
      " WORKING_DIRECTORY [==[${WORKING_DIR}]==] SKIP_REGULAR_EXPRESSION [==[${skip_rule}]==])\n")
  endforeach()
endif()
string(APPEND content "set(${TEST_TARGET}_TESTS [==[${names}]==])\n")
string(APPEND content "set(${TEST_TARGET}_SUITES [==[${suites}]==])\n")
file(WRITE "${CTEST_FILE}" "${content}")
