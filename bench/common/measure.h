// What the benchmarks measure beside time: the process's memory and CPU, and how a cost grows
// with the size it is measured at.
#pragma once
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace envelark::bench {

// The process's resident peak since the last reset, in KiB (Linux: VmHWM).
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the peak over from what is resident now, after handing freed heap back.
inline void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The CPU time this process has used so far (every thread), in seconds.
inline double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// k of cost ∝ size^k, fitted by least squares on the logarithms of (size, cost); NaN with fewer
// than two sizes or a cost that isn't positive.
inline double growth_exponent(const std::vector<std::pair<double, double>>& size_cost) {
  if (size_cost.size() < 2) return std::nan("");
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [size, cost] : size_cost) {
    if (size <= 0 || cost <= 0) return std::nan("");
    const double x = std::log(size), y = std::log(cost);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(size_cost.size());
  const double spread = n * sxx - sx * sx;
  return spread == 0 ? std::nan("") : (n * sxy - sx * sy) / spread;
}

}  // namespace envelark::bench
