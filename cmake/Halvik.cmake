# Helpers shared by every folder's CMakeLists.txt.

# halvik_include_fragments(PATTERN): includes every *.cmake fragment the pattern finds, in
# name order. Each area of a folder declares its library, tests or tools in a fragment of its
# own, so that areas grow independently. A macro, so that the fragments run in the scope of
# the folder that calls it.
macro(halvik_include_fragments pattern)
  file(GLOB halvik_fragments CONFIGURE_DEPENDS ${pattern})
  list(SORT halvik_fragments)
  foreach(halvik_fragment IN LISTS halvik_fragments)
    include(${halvik_fragment})
  endforeach()
endmacro()

# halvik_add_library(NAME SOURCES ... [DEPS ...])
# One static library per area (PIC, hidden symbols). The driver is built from every
# area's object files (odbc/CMakeLists.txt); tests link only the areas they use.
function(halvik_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_SYSTEM_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_SYSTEM_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVIK_AREA_LIBRARIES ${name})
endfunction()

# How test code is compiled. The libraries under test keep the build type's optimisation;
# the tests' own code (GoogleTest assertions expand to much code) is compiled with -Og: under
# the sanitizers a test object took a quarter to two fifths of its -O2 compile time. Not -O0:
# a test object compiled 10 to 25 % faster, but the CPU-heavy suites ran up to half as long
# again, since the linker may keep a test object's unoptimised copy of an inline function of a
# project header for the library's calls too. Debug builds keep -O0.
# Under AddressSanitizer + UndefinedBehaviorSanitizer the tests' own code keeps AddressSanitizer
# (its buffers, which the code under test writes into, need their red zones) but leaves out the
# undefined-behaviour checks: the libraries under test keep them, and the checks made a third of
# a test object's compile time, which a two-core CI run cannot spare.
set(HALVIK_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>)
if(HALVIK_SANITIZE MATCHES "undefined" AND NOT HALVIK_FUZZ)
  list(APPEND HALVIK_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()

# halvik_add_test_library(NAME SOURCES ... LINK ...)
# A static library of helpers that several test executables share, compiled once and
# compiled like the tests.
function(halvik_add_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVIK_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} GTest::gtest Threads::Threads)
endfunction()

# halvik_add_test(NAME SOURCES ... LINK ... LABELS ... [THREADED] [TIMEOUT s])
# A GoogleTest executable whose test suites are registered with CTest one by one, each run in
# a process of its own: the cases of a suite run one after the other in one process, so they
# must not depend on running alone (a table another case made, a script rule it used up).
# THREADED marks tests that also run in the ThreadSanitizer tree (label tsan).
# Every test executable takes the precompiled header of halvik_test_pch (tests/CMakeLists.txt);
# its compile options must stay those of that target, or GCC ignores the header with a warning.
function(halvik_add_test name)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT" "SOURCES;LINK;LABELS" ${ARGN})
  if(HALVIK_FUZZ)
    return()
  endif()
  if(HALVIK_TSAN_ONLY AND NOT ARG_THREADED)
    return()
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_THREADED)
    list(APPEND labels tsan)
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} halvik_test_support GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${HALVIK_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM halvik_test_pch)
  # One CTest test per test suite ("target:Suite"), listed once the executable is linked
  # (cmake/GTestSuites.cmake). Until then CTest shows a placeholder that fails.
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(REPLACE ";" "," label_argument "${labels}")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_TARGET=${name}
      -D CTEST_FILE=${ctest_file} -D TEST_LABELS=${label_argument} -D TEST_TIMEOUT=${ARG_TIMEOUT}
      -D WORKING_DIR=${PROJECT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# halvik_add_fuzzer(NAME SOURCES ... LINK ... [CORPUS DIR])
# A libFuzzer target, built only in the fuzz tree (clang). CORPUS: seed inputs that every run
# replays first; what the run finds goes to an emptied directory of the build tree, never into
# the source tree.
function(halvik_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LINK" ${ARGN})
  if(NOT HALVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS ${name})
  # A short run in CI with a fixed seed: no crash, no sanitizer report, and no input that takes
  # longer than 30 s (libFuzzer reports it as a timeout and saves it). The seed fixes the order
  # of the inputs, not how many a slow machine reaches. Longer runs with fresh seeds are done
  # by hand. The run prints no line per new input or function (-verbosity=0, -print_funcs=0): a
  # crash's report is then the end of a short output, which a CI log that keeps only a test's
  # first and last lines still shows.
  set(run $<TARGET_FILE:${name}> -seed=1 -max_total_time=${HALVIK_FUZZ_SECONDS} -timeout=30 -rss_limit_mb=4096
    -verbosity=0 -print_funcs=0 -print_final_stats=1)
  if(ARG_CORPUS)
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}-found)
    add_test(NAME ${name}
      COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" sh ${found} ${run} ${found}
        ${ARG_CORPUS})
  else()
    add_test(NAME ${name} COMMAND ${run})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()

# halvik_label_tests(TARGET REGEX LABELS...)
# The test suites of a halvik_add_test executable whose names, with their dot ("Suite."), match
# REGEX get LABELS as well: CTest adds a test's labels to those it has, so the executable's stay
# (a suite that must not carry one of them goes to another executable).
function(halvik_label_tests target regex)
  if(HALVIK_FUZZ OR NOT TARGET ${target})
    return()
  endif()
  # One file per call, named after its pattern: calls on one target never overwrite each other.
  string(MD5 key "${regex}")
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${key}.cmake)
  file(WRITE ${label_file}
    "foreach(suite name IN ZIP_LISTS ${target}_SUITES ${target}_TESTS)\n"
    "  if(suite MATCHES \"${regex}\")\n"
    "    set_tests_properties(\${name} PROPERTIES LABELS \"${ARGN}\")\n  endif()\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# halvik_add_ct_check(NAME TEST test SOURCES ... LABELS ... [DECLASSIFY] [TIMEOUT s] [LINK ...])
# A constant-time check: an executable run under valgrind memcheck with the secrets marked
# undefined, so that a branch or memory index on them is reported (valgrind's exit code 3).
# Valgrind cannot run sanitized code, so the check links the library code built without
# sanitizers (halvik_unsanitized, tests/CMakeLists.txt), whose declassification points
# (crypto/ScConstantTime.h) are on. DECLASSIFY defines HALVIK_CT_CHECK for the check's own
# sources as well.
function(halvik_add_ct_check name)
  cmake_parse_arguments(ARG "DECLASSIFY" "TEST;TIMEOUT" "SOURCES;LABELS;LINK" ${ARGN})
  if(HALVIK_FUZZ OR HALVIK_TSAN_ONLY OR NOT HALVIK_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  find_program(VALGRIND_PROGRAM valgrind)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_DECLASSIFY)
    target_compile_definitions(${name} PRIVATE HALVIK_CT_CHECK)
  endif()
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  target_link_options(${name} PRIVATE -fno-sanitize=all)
  target_link_libraries(${name} PRIVATE halvik_unsanitized ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY HALVIK_TEST_TARGETS ${name})
  if(VALGRIND_PROGRAM)
    add_test(NAME ${ARG_TEST} COMMAND ${VALGRIND_PROGRAM} --error-exitcode=3 --quiet $<TARGET_FILE:${name}>)
    set_tests_properties(${ARG_TEST} PROPERTIES LABELS "${ARG_LABELS}"
      ENVIRONMENT "HALVIK_CRYPTO_PORTABLE=1" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
