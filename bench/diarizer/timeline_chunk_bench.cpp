// Cost of adding one 0.48 s chunk (6 finalized and 7 tentative frames of 4 slots at 12.5
// frames per second) to a timeline that keeps every probability, over 10 hours of stream.
// Target: the last hour's chunks cost at most 1.2x the first hour's, and under 20 us each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "vornic/diarizer/timeline/diarizer_timeline.h"

int main() {
  using Clock = std::chrono::steady_clock;
  constexpr int slots = 4, chunkFrames = 6, previewFrames = 7;
  constexpr int chunksPerHour = 3600 * 25 / 12;  // 0.48 s per chunk
  constexpr int hours = 10;

  // Speech-like probabilities: each slot switches between talking and silence now and then.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::vector<bool> talking(slots, false);
  auto nextFrames = [&](int frames) {
    std::vector<float> out(static_cast<size_t>(frames * slots));
    for (int f = 0; f < frames; ++f)
      for (int s = 0; s < slots; ++s) {
        if (rng() % 40 == 0) talking[s] = !talking[s];
        out[static_cast<size_t>(f * slots + s)] = talking[s] ? 0.7f + noise(rng) : noise(rng);
      }
    return out;
  };

  vornic::DiarizerTimeline timeline(vornic::DiarizerTimelineConfig::sortformerDefault);
  std::vector<double> hourSeconds(hours, 0.0);
  size_t segments = 0;
  for (int h = 0; h < hours; ++h) {
    for (int c = 0; c < chunksPerHour; ++c) {
      auto finalized = nextFrames(chunkFrames);
      auto preview = nextFrames(previewFrames);
      const auto start = Clock::now();
      const auto update = timeline.addPredictions(std::move(finalized), std::move(preview));
      hourSeconds[h] += std::chrono::duration<double>(Clock::now() - start).count();
      segments += update.finalizedSegments.size();
    }
  }
  const double first = hourSeconds.front() / chunksPerHour * 1e6;
  const double last = hourSeconds.back() / chunksPerHour * 1e6;
  std::printf("chunks per hour: %d, finalized segments: %zu, stored frames: %d\n", chunksPerHour, segments,
              timeline.numFinalizedFrames());
  std::printf("first hour: %.2f us per chunk\n", first);
  std::printf("last hour:  %.2f us per chunk\n", last);
  std::printf("ratio last/first: %.3f (target <= 1.2), slowest hour under 20 us: %s\n", last / first,
              std::max(first, last) < 20.0 ? "yes" : "no");
  return 0;
}
