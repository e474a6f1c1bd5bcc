# bigcalc: big-integer calculator over stdin/stdout that the tests compare with Python's
# integers. A test tool, not part of the driver.
add_executable(bigcalc ${CMAKE_CURRENT_LIST_DIR}/bigcalc.cpp)
target_link_libraries(bigcalc PRIVATE halvik_bigint)
