#pragma once

// The one version string shown by --version, the MCP server information,
// the HTTP ping answer and the dashboard.
inline constexpr const char* kBrindlemarVersion = "1.0.0";
