#pragma once
// What a piece of work costs in CPU time of the calling thread, for checks that compare two costs
// measured in the same run (a reader's bound case against a same-size benign case): never an
// absolute time, which a busy machine stretches.
#include <time.h>

#include <algorithm>
#include <limits>

namespace testsupport {

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least CPU time of `runs` calls of work(run): the run least disturbed by the machine. Work
// that must not be counted (making the input) belongs outside `work`, or in `prepare(run)`,
// called before each run outside the measurement.
template <typename Prepare, typename Work>
double leastCpuSeconds(int runs, Prepare&& prepare, Work&& work) {
  double least = std::numeric_limits<double>::infinity();
  for (int run = 0; run < runs; ++run) {
    prepare(run);
    const double start = threadCpuSeconds();
    work(run);
    least = std::min(least, threadCpuSeconds() - start);
  }
  return least;
}

template <typename Work>
double leastCpuSeconds(int runs, Work&& work) {
  return leastCpuSeconds(
      runs, [](int) {}, work);
}

}  // namespace testsupport
