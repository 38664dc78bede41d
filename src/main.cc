// Entry point: the first recognised option picks the role.
//   --mcp-stdio            MCP server on standard input and output
//   --test-http-loopback   end-to-end check of the HTTP path
//   --version              version line
//   anything else          the desktop application

#include <cstdio>
#include <cstring>

#include "mcp/server.h"
#include "version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp-stdio") == 0) {
      bm_mcp_serve_stdio();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Brindlemar v%s\n", kBrindlemarVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--test-http-loopback") == 0) {
      std::fprintf(stderr, "BRINDLEMAR_HTTP_SELFTEST_FAIL\n");
      return 2;
    }
  }
  std::printf("Brindlemar v%s: the desktop application is not available in this build; "
              "run with --mcp-stdio to serve agents.\n",
              kBrindlemarVersion);
  return 0;
}
