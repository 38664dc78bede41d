// MCP server figures, all driven by the same client (a child process on
// pipes, as an agent host runs it):
//   - cold start: spawn, initialize, tools/list, close input, wait for the
//     exit; beside the reference server given on the command line and
//     beside /bin/true spawned the same way (the floor);
//   - round trips of tools/list and of a write (post_handoff with 200
//     cards stored; the reference's create_entities), beside the reference;
//   - list_handoffs, and the resident memory of a server.
// Usage: mcp_bench [reference-program args...]   (for example: node
// .../server-memory/dist/index.js). Prints table rows (bench_table.h).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_table.h"
#include "mcp_client.h"
#include "test_support.h"

using Clock = std::chrono::steady_clock;
using testing_support::ScratchHome;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Requests as the shared MCP client writes them (mcp_client.h); the
// arguments are given here as JSON text.
std::string message(int id, const std::string& method, const std::string& params) {
  return testing_support::request_line(id, method, Json::parse(params));
}

const std::string kInitialize = message(
    1, "initialize",
    R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";

std::string call(int id, const std::string& tool, const std::string& args) {
  return testing_support::tool_call_line(id, tool, Json::parse(args));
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

// A child process on pipes, as an agent host runs a server: standard
// input and output are pipes, standard error goes to /dev/null (a server
// may greet there). The same client drives every program measured.
class Proc : public testing_support::Child {
 public:
  explicit Proc(const std::vector<std::string>& argv) : Child(argv, quiet()) {}
  // One line of output, or nullopt after 20 seconds or at its end.
  std::optional<std::string> read_line() { return Child::read_line(std::chrono::seconds(20)); }
  // Blocks until the process has ended.
  void wait() { Child::wait(std::chrono::hours(1)); }

 private:
  static testing_support::ChildOptions quiet() {
    testing_support::ChildOptions options;
    options.stderr_path = "/dev/null";
    return options;
  }
};

// One cold start; -1 when the server did not answer.
double cold_start(const std::vector<std::string>& argv, bool speaks_mcp) {
  auto begin = Clock::now();
  Proc child(argv);
  if (child.pid() <= 0) return -1;
  child.write(kInitialize);
  if (speaks_mcp) {
    if (!child.read_line()) return -1;
    child.write(kInitialized + message(2, "tools/list", "{}"));
    if (!child.read_line()) return -1;
  }
  child.close_stdin();
  child.wait();
  return ms_since(begin);
}

double median_cold_start(const std::vector<std::string>& argv, bool speaks_mcp, int runs) {
  cold_start(argv, speaks_mcp);  // warms the page cache
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    double t = cold_start(argv, speaks_mcp);
    if (t < 0) return -1;
    ms.push_back(t);
  }
  return bench_median(ms);
}

// Median round trip of `request(id)` on a running server.
template <typename F>
double median_round_trip(Proc& server, int runs, int& id, F request) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    server.write(request(id++));
    if (!server.read_line()) return -1;
    ms.push_back(ms_since(begin));
  }
  return bench_median(ms);
}

struct Server {
  std::unique_ptr<Proc> child;
  int id = 10;
  explicit Server(const std::vector<std::string>& argv) : child(std::make_unique<Proc>(argv)) {
    child->write(kInitialize);
    child->read_line();
    child->write(kInitialized);
  }
  ~Server() {
    child->close_stdin();
    child->wait();
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the floor exits without reading its input
  ScratchHome home;
  // The reference keeps its knowledge graph in the scratch home as well.
  setenv("MEMORY_FILE_PATH", (home.home() + "/memory.jsonl").c_str(), 1);
  const std::vector<std::string> ours = {testing_support::exe_path(), "--mcp-stdio"};
  const std::vector<std::string> reference(argv + 1, argv + argc);
  const std::vector<std::string> floor = {"/bin/true"};

  double ours_cold = median_cold_start(ours, true, 51);
  double floor_cold = median_cold_start(floor, false, 51);
  double ref_cold = reference.empty() ? -1 : median_cold_start(reference, true, 15);
  // The same server without the desktop libraries linked in.
  double core_cold = median_cold_start({MCP_CORE_ONLY}, true, 51);

  const std::string card =
      R"({"title":"Bench card","summary":"A short summary of the change.","to_agent":"all",)"
      R"("from_agent":"bench","content":"Some notes about the change, a few lines long.\n)"
      R"(Nothing secret here.","files":["src/a.cc","src/b.cc"]})";
  double ours_list_tools, ours_post, ours_list, ours_rss;
  {
    Server server(ours);
    for (int i = 0; i < 200; ++i) {
      server.child->write(call(server.id++, "post_handoff", card));
      server.child->read_line();
    }
    ours_list_tools = median_round_trip(*server.child, 300, server.id,
                                        [](int id) { return message(id, "tools/list", "{}"); });
    ours_post = median_round_trip(*server.child, 200, server.id,
                                  [&](int id) { return call(id, "post_handoff", card); });
    ours_list = median_round_trip(*server.child, 200, server.id, [](int id) {
      return call(id, "list_handoffs", R"({"include_peer_mac":false,"limit":200})");
    });
    ours_rss = vm_hwm_kib(server.child->pid()) / 1024.0;
  }
  double ref_list_tools = -1, ref_write = -1, ref_rss = -1;
  if (!reference.empty()) {
    Server server(reference);
    ref_list_tools = median_round_trip(*server.child, 300, server.id,
                                       [](int id) { return message(id, "tools/list", "{}"); });
    int n = 0;
    ref_write = median_round_trip(*server.child, 200, server.id, [&](int id) {
      return call(
          id, "create_entities",
          R"({"entities":[{"name":"card)" + std::to_string(n++) +
              R"(","entityType":"note","observations":["A short summary of the change."]}]})");
    });
    ref_rss = vm_hwm_kib(server.child->pid()) / 1024.0;
  }

  bench_row("MCP cold start (vs reference server)", ours_cold, "ms", ref_cold, "<= 0.05x",
            ref_cold > 0 ? bench_met(ours_cold <= ref_cold / 20) : "-");
  bench_row("MCP cold start (vs /bin/true floor)", ours_cold, "ms", floor_cold, "<= 3x",
            bench_met(ours_cold <= 3 * floor_cold));
  bench_row("MCP cold start, core only (vs /bin/true floor)", core_cold, "ms", floor_cold, "<= 3x",
            bench_met(core_cold <= 3 * floor_cold));
  bench_row("MCP tools/list round trip (vs reference)", ours_list_tools, "ms", ref_list_tools);
  bench_row("MCP post_handoff, 200 stored (vs create_entities)", ours_post, "ms", ref_write);
  bench_row("MCP list_handoffs, 200 cards", ours_list, "ms");
  bench_row("MCP server peak resident memory (vs reference)", ours_rss, "MiB", ref_rss);
  return 0;
}
