// The Blackboard at realistic sizes, over MCP as an agent host drives it:
// 200 stored cards of 300 bytes, of 10 KB and of 50 KB. For each size:
//   - post_handoff and list_handoffs (30 cards) round trips, beside
//   - the I/O floor of a post: the same bytes as handoffs.json and as
//     config.json each written to a temporary file, fdatasync'd and
//     renamed into place (the durable minimum a post has to do), and
//   - the reference server's create_entities on a knowledge graph of the
//     same size (200 entities with one observation of the card's size);
//   - the peak resident memory of our server after the runs above its
//     idle size, against the size of the document.
// Usage: blackboard_bench [reference-program args...]. Prints table rows.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_table.h"
#include "mcp_client.h"
#include "test_support.h"

using namespace bench_mcp;
using testing_support::ScratchHome;

namespace {

// Plain text of `size` bytes in lines, the way plans and reviews look;
// nothing in it looks like a secret.
std::string card_text(size_t size, int seed) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "Step " + std::to_string(seed) + "." + std::to_string(line) +
            ": move the reader into its own unit, keep the format, and check the tests.\\n";
  }
  text.resize(size);
  if (text.back() == '\\') text.back() = '.';
  return text;
}

std::string posting(size_t size, int seed) {
  return R"({"title":"Review )" + std::to_string(seed) +
         R"(","summary":"A review of the change.","from_agent":"bench","to_agent":"all",)"
         R"("files":["src/store/documents.cc"],"content":")" +
         card_text(size, seed) + R"("})";
}

std::string entity(size_t size, int seed) {
  return R"({"entities":[{"name":"card)" + std::to_string(seed) +
         R"(","entityType":"note","observations":[")" + card_text(size, seed) + R"("]}]})";
}

bool write_durably(const std::string& dir, const std::string& name, const std::string& data) {
  std::string temp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            fdatasync(fd) == 0;
  close(fd);
  return ok && rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
}

// The I/O floor of one post: both documents written durably, as they are.
double floor_ms(const std::string& data_dir, int runs) {
  std::string handoffs = testing_support::read_file(data_dir + "/handoffs.json");
  std::string config = testing_support::read_file(data_dir + "/config.json");
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    if (!write_durably(data_dir, "floor-config.json", config) ||
        !write_durably(data_dir, "floor-handoffs.json", handoffs)) {
      return -1;
    }
    ms.push_back(ms_since(begin));
  }
  return bench_median(ms);
}

struct Figures {
  double post = -1, list = -1, floor = -1, reference = -1;
  double document_mib = 0, idle_mib = 0, peak_mib = 0;
};

Figures measure(const std::vector<std::string>& ours, const std::vector<std::string>& reference,
                size_t card_size, int runs) {
  Figures f;
  ScratchHome home;
  {
    Server server(ours);
    int seed = 0;
    f.idle_mib = proc_status_kib(server.child->pid(), "VmRSS:") / 1024.0;
    for (; seed < 200; ++seed) {
      server.child->write(call(server.id++, "post_handoff", posting(card_size, seed)));
      server.child->read_line();
    }
    f.post = median_round_trip(*server.child, runs, server.id, [&](int id) {
      return call(id, "post_handoff", posting(card_size, seed++));
    });
    f.list = median_round_trip(*server.child, runs, server.id, [](int id) {
      return call(id, "list_handoffs", R"({"include_peer_mac":false,"limit":30})");
    });
    f.peak_mib = proc_status_kib(server.child->pid(), "VmHWM:") / 1024.0;
  }
  f.document_mib =
      testing_support::read_file(home.data_dir() + "/handoffs.json").size() / (1024.0 * 1024.0);
  f.floor = floor_ms(home.data_dir(), runs);
  if (!reference.empty()) {
    setenv("MEMORY_FILE_PATH", (home.home() + "/memory.jsonl").c_str(), 1);
    Server server(reference);
    int seed = 0;
    for (; seed < 200; ++seed) {
      server.child->write(call(server.id++, "create_entities", entity(card_size, seed)));
      server.child->read_line();
    }
    f.reference = median_round_trip(*server.child, runs, server.id, [&](int id) {
      return call(id, "create_entities", entity(card_size, seed++));
    });
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> ours = {testing_support::exe_path(), "--mcp-stdio"};
  const std::vector<std::string> reference(argv + 1, argv + argc);

  struct Size {
    const char* name;
    size_t bytes;
    int runs;
    double post_floor_ratio;  // goal: post <= this times the floor
    double list_goal_ms;      // goal for list_handoffs, or 0 for none
  };
  const Size sizes[] = {{"200 x 300 B", 300, 60, 2, 0},
                        {"200 x 10 KB", 10 * 1024, 40, 3, 3},
                        {"200 x 50 KB", 50 * 1024, 20, 3, 10}};
  for (const Size& size : sizes) {
    Figures f = measure(ours, reference, size.bytes, size.runs);
    std::string label = std::string("Blackboard ") + size.name + ": ";
    char goal[64];
    std::snprintf(goal, sizeof goal, "<= %gx", size.post_floor_ratio);
    bool post_met = f.post > 0 && f.post <= size.post_floor_ratio * f.floor;
    if (size.bytes == 10 * 1024) post_met = post_met && f.post <= 10;
    bench_row(label + "post_handoff (vs I/O floor)", f.post, "ms", f.floor,
              size.bytes == 10 * 1024 ? "<= 3x, <= 10 ms" : goal, bench_met(post_met));
    if (f.reference > 0) {
      bench_row(label + "post_handoff (vs create_entities)", f.post, "ms", f.reference, "< 1x",
                bench_met(f.post < f.reference));
    }
    if (size.list_goal_ms > 0) {
      char list_goal[64];
      std::snprintf(list_goal, sizeof list_goal, "<= %g ms", size.list_goal_ms);
      bool list_met = f.list > 0 && f.list <= size.list_goal_ms;
      if (size.bytes == 10 * 1024 && f.reference > 0) list_met = list_met && f.list < f.reference;
      bench_row(label + "list_handoffs 30 (vs create_entities)", f.list, "ms", f.reference,
                list_goal, bench_met(list_met));
    } else {
      bench_row(label + "list_handoffs 30", f.list, "ms");
    }
    bench_row(label + "server memory above idle (vs document)", f.peak_mib - f.idle_mib, "MiB",
              f.document_mib, "<= 4x", bench_met(f.peak_mib - f.idle_mib <= 4 * f.document_mib));
  }
  return 0;
}
