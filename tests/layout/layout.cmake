# The tree's layout: includes point down the folders (tools/check-includes.py), shown on the
# checkout and on planted trees.
if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY)
  add_test(NAME layout_include_direction
    COMMAND /usr/bin/python3 -m unittest -v test_check_includes
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(layout_include_direction PROPERTIES LABELS "layout" TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
