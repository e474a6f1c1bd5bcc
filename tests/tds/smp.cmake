# Session multiplexing: a loopback socket pair against a peer written from the wire format,
# scripted malformed streams, and a fuzz target on the packet handler.
halvik_add_test(tds_smp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TdsSMPTest.cpp
  LINK halvik_tds halvik_base GTest::gtest_main
  LABELS tds
  THREADED
  TIMEOUT 120)

halvik_add_fuzzer(tds_smp_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdsSMPFuzz.cpp
  LINK halvik_tds halvik_base)
