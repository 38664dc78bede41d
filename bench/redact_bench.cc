// Redaction throughput on 1 MiB of ordinary text holding a few secrets.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "store/redact.h"

int main() {
  const std::string paragraph =
      "The build failed because the linker could not find the symbol; moving the "
      "definition into the library fixed it. See src/store/config.cc line 42 for the "
      "change, and run the tests again with ctest before you merge the branch.\n";
  std::string text;
  int n = 0;
  while (text.size() < (1 << 20)) {
    text += paragraph;
    if (++n % 1000 == 0) text += "token ghp_abcdefghijklmnopqrstuvwxyz0123 leaked\n";
  }
  text.resize(1 << 20);

  std::vector<double> rates;
  size_t sink = 0;
  for (int i = 0; i < 50; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string out = bm_redact_secrets(text);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink += out.size();
    rates.push_back(text.size() / s / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("redact_ordinary_1mib_median %.1f MB/s\n", rates[rates.size() / 2]);
  return sink == 0;
}
