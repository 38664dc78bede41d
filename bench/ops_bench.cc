// The Blackboard operations in process, in a scratch data directory: post
// a card with 200 stored, list 200 cards, acquire and release a lock, and
// the tail of a 1 GiB file beside the tail of a 1 MiB file (the operation
// reads only the last 128 KiB, so the two must cost the same). Prints
// table rows (bench_table.h).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_table.h"
#include "blackboard/context.h"
#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/locks.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_ms(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return bench_median(ms);
}

// A file of `size` bytes whose last 256 KiB are log lines; the rest is a
// hole, so even 1 GiB costs no disk.
bool make_log(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string lines;
  for (int n = 0; lines.size() < (256u << 10); ++n) {
    lines += "2026-03-01T14:05:09Z INFO worker " + std::to_string(n) +
             " finished the job in 12 ms, nothing to report\n";
  }
  bool ok = ftruncate(fd, size - static_cast<off_t>(lines.size())) == 0 &&
            lseek(fd, 0, SEEK_END) >= 0 &&
            write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  close(fd);
  return ok;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/brindlemar-ops-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  setenv("HOME", dir.c_str(), 1);
  setenv("BRINDLEMAR_DATA_DIR", (dir + "/data").c_str(), 1);

  const Json card{{"title", "Bench card"},
                  {"summary", "A short summary of the change."},
                  {"from_agent", "bench"},
                  {"to_agent", "all"},
                  {"content", "Some notes about the change, a few lines long.\nNothing secret."},
                  {"files", {"src/a.cc", "src/b.cc"}}};
  for (int i = 0; i < 200; ++i) (void)bm_op_post_handoff(card, false);
  double post = median_ms(200, [&] { (void)bm_op_post_handoff(card, false); });
  double list = median_ms(200, [&] { (void)bm_op_list_handoffs(200, std::nullopt, false); });
  double lock = median_ms(200, [&] {
    (void)bm_op_acquire_lock(std::string("/src/main.cc"), std::string("bench"), 60);
    (void)bm_op_release_lock(std::string("/src/main.cc"), std::string("bench"));
  });

  std::string big = dir + "/big.log";
  std::string small = dir + "/small.log";
  double tail_big = -1, tail_small = -1;
  if (make_log(big, off_t{1} << 30) && make_log(small, off_t{1} << 20)) {
    tail_big = median_ms(100, [&] { (void)bm_local_context_snapshot("file_tail", big, 80); });
    tail_small = median_ms(100, [&] { (void)bm_local_context_snapshot("file_tail", small, 80); });
  }

  bench_row("post_handoff, 200 cards stored", post, "ms");
  bench_row("list_handoffs, 200 cards", list, "ms");
  bench_row("acquire + release a lock", lock, "ms");
  bench_row("file tail of 1 GiB (vs tail of 1 MiB)", tail_big, "ms", tail_small, "<= 2 ms",
            bench_met(tail_big >= 0 && tail_big <= 2.0));
  std::filesystem::remove_all(dir);
  return 0;
}
