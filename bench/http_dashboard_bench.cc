// Dashboard rendering: 30 cards of 10 KiB content and 500 active locks in a
// scratch data directory; the median time of bm_render_dashboard(), which
// reads the documents and builds the page, as the server does per request.
// Prints "name value unit" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/dashboard.h"
#include "store/documents.h"

int main() {
  char tmpl[] = "/tmp/brindlemar-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  setenv("BRINDLEMAR_DATA_DIR", (dir + "/data").c_str(), 1);
  setenv("HOME", dir.c_str(), 1);

  // Text with the characters the page must escape now and then.
  std::string content;
  while (content.size() < 10240) content += "Step <n> & check the \"parser\"'s output.\n";
  content.resize(10240);
  Json cards = Json::array();
  for (int n = 0; n < 30; ++n) {
    cards.push_back({{"id", "HO-" + std::to_string(1100 - n)},
                     {"created_at", "2026-01-01T00:00:" + std::to_string(59 - n) + "Z"},
                     {"mac_name", "bench"},
                     {"from_agent", "claude"},
                     {"to_agent", "all"},
                     {"title", "Card " + std::to_string(n)},
                     {"summary", "A summary line"},
                     {"files", Json::array({"src/a.cc", "src/b.cc"})},
                     {"content", content}});
  }
  (void)bm_write_json_file("handoffs.json", cards);
  Json locks = Json::array();
  int64_t expires = bm_unix_now() + 3600;
  for (int n = 0; n < 500; ++n) {
    locks.push_back({{"path", "/work/project/src/file" + std::to_string(n) + ".cc"},
                     {"agent", "codex"},
                     {"mac_name", "bench"},
                     {"acquired_at", "2026-01-01T00:00:00Z"},
                     {"expires_at", expires}});
  }
  (void)bm_write_json_file("locks.json", locks);

  size_t page_bytes = bm_render_dashboard().value_or("").size();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < 201; ++i) {
    auto start = std::chrono::steady_clock::now();
    page_bytes = bm_render_dashboard().value_or("").size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("dashboard_render_median %.2f ms\n", ms[ms.size() / 2]);
  std::printf("dashboard_render_p90 %.2f ms\n", ms[ms.size() * 9 / 10]);
  std::printf("dashboard_page_size %zu bytes\n", page_bytes);
  std::filesystem::remove_all(dir);
  return 0;
}
