// Paired timing of a library call against its baseline: batches of calls of
// each, in turns, on one thread, and the median of the per-turn ratios of
// thread CPU time. Turns of a few milliseconds see the same machine, so the
// ratio stays steady where a virtual machine's speed drifts between the
// separate runs of two benchmarks (whose medians can then differ by a
// fifth for the same code).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quillsec::bench {

inline double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct paired_result {
  double lib_ns = 0;   // median time per call of the library
  double base_ns = 0;  // median time per call of the baseline
  double ratio = 0;    // median of the per-turn ratios
};

// rounds turns of batch calls of each; which one goes first alternates.
template <class Lib, class Base>
paired_result paired(Lib lib, Base base, int batch = 4000, int rounds = 41) {
  for (int i = 0; i < batch; ++i) {
    lib();
    base();
  }
  std::vector<double> l, b, r;
  for (int round = 0; round < rounds; ++round) {
    double tl = 0, tb = 0;
    for (int half = 0; half < 2; ++half) {
      const bool lib_now = (half == 0) == (round % 2 == 0);
      const double t0 = thread_cpu_ns();
      if (lib_now) {
        for (int i = 0; i < batch; ++i) lib();
      } else {
        for (int i = 0; i < batch; ++i) base();
      }
      (lib_now ? tl : tb) = thread_cpu_ns() - t0;
    }
    l.push_back(tl / batch);
    b.push_back(tb / batch);
    r.push_back(tl / tb);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(l), median(b), median(r)};
}

inline void print_paired_header(const char *baseline) {
  std::printf("\npaired turns against the %s (median of 41 turns of 4,000 calls each)\n", baseline);
  std::printf("%-34s %10s %10s %8s\n", "function/size", "library", baseline, "ratio");
}

inline void print_paired(const char *name, const paired_result &p) {
  std::printf("%-34s %10.1f %10.1f %8.3f\n", name, p.lib_ns, p.base_ns, p.ratio);
}

}  // namespace quillsec::bench
