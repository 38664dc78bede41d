# The support code of the test suites and benchmarks, compiled once: scratch
# folders, the child-process wrapper, waiting, loopback sockets, the private
# network, the HTTP and MCP clients, the small HTTP server and the browser
# driver. The desktop fixtures (X server, session bus, tray menu) need GTK
# and live in a library of their own.
find_package(GTest REQUIRED)

add_library(brindlemar_test_support STATIC
  tests/test_support.cc
  tests/http_support.cc
  tests/tiny_http.cc
  tests/cdp_browser.cc
)
target_include_directories(brindlemar_test_support PUBLIC tests)
target_link_libraries(brindlemar_test_support PUBLIC brindlemar_core GTest::gtest)
target_compile_definitions(brindlemar_test_support PUBLIC
                           BRINDLEMAR_EXE="$<TARGET_FILE:brindlemar>")

add_library(brindlemar_desktop_test_support STATIC tests/desktop_support.cc)
target_link_libraries(brindlemar_desktop_test_support PUBLIC brindlemar_test_support
                      brindlemar_app)
