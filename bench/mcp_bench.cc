// MCP server figures: cold start (spawn, initialize, reply), round trips of
// post_handoff with 200 cards stored and of list_handoffs, and the peak
// resident memory of an idle server. Prints one "name value unit" line per
// figure; bench/run.sh turns them into the table.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

using Clock = std::chrono::steady_clock;
using testing_support::Child;
using testing_support::ScratchHome;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
    "\n";

std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}\n";
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      break;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return value;
}

}  // namespace

int main() {
  ScratchHome home;
  const std::vector<std::string> argv = {testing_support::exe_path(), "--mcp-stdio"};

  // Cold start. The first run creates the data directory; measure after it.
  std::vector<double> cold;
  for (int i = 0; i < 101; ++i) {
    auto start = Clock::now();
    Child child(argv);
    child.write(kInitialize);
    auto reply = child.read_line(std::chrono::seconds(10));
    double ms = ms_since(start);
    child.close_stdin();
    child.wait(std::chrono::seconds(10));
    if (!reply) {
      std::fprintf(stderr, "no reply to initialize\n");
      return 1;
    }
    if (i > 0) cold.push_back(ms);
  }
  std::printf("mcp_cold_start_median %.3f ms\n", median(cold));

  Child server(argv);
  server.write(kInitialize);
  server.read_line(std::chrono::seconds(10));
  long idle_kib = vm_hwm_kib(server.pid());

  int id = 2;
  const std::string card =
      R"({"title":"Bench card","summary":"A short summary of the change.","to_agent":"all",)"
      R"("from_agent":"bench","content":"Some notes about the change, a few lines long.\n)"
      R"(Nothing secret here.","files":["src/a.cc","src/b.cc"]})";
  for (int i = 0; i < 200; ++i) {
    server.write(call(id++, "post_handoff", card));
    server.read_line(std::chrono::seconds(10));
  }
  std::vector<double> post, list;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    server.write(call(id++, "post_handoff", card));
    server.read_line(std::chrono::seconds(10));
    post.push_back(ms_since(start));
  }
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    server.write(call(id++, "list_handoffs", R"({"include_peer_mac":false})"));
    server.read_line(std::chrono::seconds(10));
    list.push_back(ms_since(start));
  }
  std::printf("mcp_post_handoff_200_median %.3f ms\n", median(post));
  std::printf("mcp_list_handoffs_median %.3f ms\n", median(list));
  std::printf("mcp_idle_peak_rss %.2f MiB\n", idle_kib / 1024.0);
  std::printf("mcp_busy_peak_rss %.2f MiB\n", vm_hwm_kib(server.pid()) / 1024.0);
  server.close_stdin();
  server.wait(std::chrono::seconds(10));
  return 0;
}
