#pragma once
// One row of the benchmark table that bench/run.sh prints: a figure of
// ours beside its reference, the ratio of the two, and the goal. Fields
// are separated by tabs; "-" marks an empty field.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline void bench_row(const std::string& figure, double ours, const std::string& unit,
                      double reference = -1, const std::string& goal = "-",
                      const std::string& met = "-") {
  char ours_text[32], ref_text[32] = "-", ratio_text[32] = "-";
  std::snprintf(ours_text, sizeof ours_text, "%.3g", ours);
  if (reference > 0) {
    std::snprintf(ref_text, sizeof ref_text, "%.3g", reference);
    std::snprintf(ratio_text, sizeof ratio_text, "%.3g", ours / reference);
  }
  std::printf("row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), ours_text, ref_text, ratio_text,
              unit.c_str(), goal.c_str(), met.c_str());
  std::fflush(stdout);
}

inline const char* bench_met(bool met) {
  return met ? "yes" : "NO";
}

inline double bench_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
