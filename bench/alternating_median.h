#pragma once
// Median of timed batches of two calls that alternate batch by batch, so that load from
// elsewhere on the machine falls on both alike.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace vornic::bench {

// Microseconds per call: {first, second}.
template <typename F, typename G>
std::pair<double, double> alternatingMedianMicros(F&& first, G&& second, int batches = 31, int perBatch = 100) {
  std::vector<double> a, b;
  auto time = [&](auto&& call) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perBatch; ++i) call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / perBatch;
  };
  for (int i = 0; i < batches; ++i) {
    a.push_back(time(first));
    b.push_back(time(second));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

}  // namespace vornic::bench
