// Redaction throughput in MB/s on three 1 MiB texts, each beside the floor
// of a plain memchr scan of the same buffer: ordinary prose with a secret
// now and then, log text with a secret on every line, and one 1 MiB run of
// characters that a key body may hold, behind a key prefix. Prints table
// rows (bench_table.h).

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_table.h"
#include "blackboard/redact.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string repeat_to_mib(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; text.size() < kMiB; ++i) text += pieces[i % pieces.size()];
  text.resize(kMiB);
  return text;
}

// Median MB/s of f over the buffer.
template <typename F>
double rate(const std::string& text, F f) {
  std::vector<double> rates;
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(text.size() / s / 1e6);
  }
  return bench_median(rates);
}

volatile size_t g_sink;

void measure(const std::string& name, const std::string& text, double goal_mbps) {
  double ours = rate(text, [&] { g_sink = g_sink + bm_redact_secrets(text).size(); });
  // The floor: one pass over every byte looking for one that is not there.
  double floor = rate(
      text, [&] { g_sink = g_sink + (std::memchr(text.data(), '\x01', text.size()) == nullptr); });
  std::string goal =
      goal_mbps > 0 ? ">= " + std::to_string(static_cast<int>(goal_mbps)) + " MB/s" : "-";
  bench_row("redaction, " + name + " (vs memchr)", ours, "MB/s", floor, goal,
            goal_mbps > 0 ? bench_met(ours >= goal_mbps) : "-");
}

}  // namespace

int main() {
  const std::string ordinary = repeat_to_mib({
      "The build failed because the linker could not find the symbol; moving the "
      "definition into the library fixed it. See src/store/config.cc line 42 for the "
      "change, and run the tests again with ctest before you merge the branch.\n",
      "Reviewed the retry loop: it backs off exponentially and gives up after five "
      "attempts, which matches what the peer expects. Nothing else to report today.\n",
  });
  std::string with_some = ordinary;
  for (size_t at = 100000; at + 64 < with_some.size(); at += 100000) {
    with_some.replace(at, 40, "token ghp_abcdefghijklmnopqrstuvwxyz0123 ");
  }
  const std::string logs = repeat_to_mib({
      "2026-03-01T14:05:09Z INFO auth ok header=Bearer eyJhbGciOiJIUzI1NiJ9.payloadpayload.sig\n",
      "2026-03-01T14:05:10Z DEBUG using key sk-proj-ABCDEFGHIJKLMNOPQRSTUVWX for the call\n",
      "2026-03-01T14:05:11Z WARN slack hook xoxb-1234567890-abcdefghijklmn rate limited\n",
      "2026-03-01T14:05:12Z INFO stripe sk_live_abcdefghijklmnop charge created\n",
      "2026-03-01T14:05:13Z INFO maps AIzaSyA1234567890abcdefghijklmnopqrstu loaded\n",
      "2026-03-01T14:05:14Z INFO push with github_pat_11ABCDEFG0123456789_abcdefghij done\n",
  });
  std::string run = "ghp_";
  const std::string body_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  while (run.size() < kMiB) run += body_chars;
  run.resize(kMiB);

  measure("ordinary text", with_some, 200);
  measure("log text, a secret per line", logs, 0);
  measure("one 1 MiB key body", run, 0);
  return 0;
}
