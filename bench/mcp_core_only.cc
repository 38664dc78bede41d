// The MCP server alone: the same code as `brindlemar --mcp-stdio`, linked
// without the desktop application and its libraries. mcp_bench starts it
// beside the real executable to show what loading those libraries costs
// at every cold start.

#include "mcp/server.h"

int main() {
  bm_mcp_serve_stdio();
  return 0;
}
