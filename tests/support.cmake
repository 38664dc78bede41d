# The support code of the test suites and benchmarks: scratch folders, the
# child-process wrapper, waiting, loopback sockets, the private network, the
# HTTP and MCP clients, the small HTTP server and the browser driver. The
# desktop fixtures (X server, session bus, tray menu) need GTK and live in a
# library of their own.
find_package(GTest REQUIRED)

# Test code (the suites and the support code they link) is compiled with
# less optimisation and debug information than the build type asks for:
# it is most of what the test build compiles, and its speed does not
# matter. The code under test, the core libraries and the executable, keeps
# the build type's flags, so the tests exercise the code as shipped.
set(BRINDLEMAR_TEST_CXX_FLAGS "-O0 -g1" CACHE STRING
    "Compiler flags for the test code, after the build type's (empty: the build type's only)")
separate_arguments(brindlemar_test_cxx_flags UNIX_COMMAND "${BRINDLEMAR_TEST_CXX_FLAGS}")

# Gives a target of test code the flags above.
function(brindlemar_test_code target)
  target_compile_options(${target} PRIVATE ${brindlemar_test_cxx_flags})
endfunction()

# One pair of support libraries: <lib> and <desktop_lib>. TEST_FLAGS gives
# them the test code's flags.
function(brindlemar_support_libraries lib desktop_lib)
  cmake_parse_arguments(PARSE_ARGV 2 BS "TEST_FLAGS" "" "")
  add_library(${lib} STATIC
    tests/test_support.cc
    tests/http_support.cc
    tests/tiny_http.cc
    tests/cdp_browser.cc
  )
  target_include_directories(${lib} PUBLIC tests)
  target_link_libraries(${lib} PUBLIC brindlemar_core GTest::gtest)
  target_compile_definitions(${lib} PUBLIC BRINDLEMAR_EXE="$<TARGET_FILE:brindlemar>")

  add_library(${desktop_lib} STATIC tests/desktop_support.cc)
  target_link_libraries(${desktop_lib} PUBLIC ${lib} brindlemar_app)
  if(BS_TEST_FLAGS)
    brindlemar_test_code(${lib})
    brindlemar_test_code(${desktop_lib})
  endif()
endfunction()

# The tests' copy, compiled as test code; the benchmarks' copy keeps the
# build type's flags, since a benchmark's client is part of what it times.
if(BRINDLEMAR_BUILD_TESTS)
  brindlemar_support_libraries(brindlemar_test_support brindlemar_desktop_test_support TEST_FLAGS)
endif()
if(BRINDLEMAR_BUILD_BENCH)
  brindlemar_support_libraries(brindlemar_bench_support brindlemar_bench_desktop_support)
endif()
