#pragma once
// One row of the benchmark table that bench/run.sh prints: a figure of
// ours beside its reference, the ratio of the two, and the goal. Fields
// are separated by tabs; "-" marks an empty field.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// Whole numbers (counts) in full, others to three significant digits.
inline std::string bench_number(double value) {
  char text[32];
  bool whole = value == std::floor(value) && std::fabs(value) < 1e15;
  std::snprintf(text, sizeof text, whole ? "%.0f" : "%.3g", value);
  return text;
}

inline void bench_row(const std::string& figure, double ours, const std::string& unit,
                      double reference = -1, const std::string& goal = "-",
                      const std::string& met = "-") {
  std::string ours_text = bench_number(ours), ref_text = "-";
  char ratio_text[32] = "-";
  if (reference > 0) {
    ref_text = bench_number(reference);
    std::snprintf(ratio_text, sizeof ratio_text, "%.3g", ours / reference);
  }
  std::printf("row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), ours_text.c_str(),
              ref_text.c_str(), ratio_text, unit.c_str(), goal.c_str(), met.c_str());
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
