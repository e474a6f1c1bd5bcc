# The tree's layout: includes point down the folders (tools/check-includes.py), and the README's
# hand build is the configuration CI builds (tools/check-build-config.py); each shown on the
# checkout and on planted trees.
if(NOT HALVIK_FUZZ AND NOT HALVIK_TSAN_ONLY)
  foreach(name_module include_direction:test_check_includes build_config:test_check_build_config)
    string(REPLACE ":" ";" name_module ${name_module})
    list(GET name_module 0 name)
    list(GET name_module 1 module)
    add_test(NAME layout_${name}
      COMMAND /usr/bin/python3 -m unittest -v ${module}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(layout_${name} PROPERTIES LABELS "layout" TIMEOUT 120
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
