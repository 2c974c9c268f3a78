// The Sortformer diarizer streaming live audio in 0.1 s pieces:
//  1. its own work per second of audio (front end, chunking, cache update, timeline), the model
//     time subtracted, with the small fixture model (target: under 1 ms per audio second);
//  2. a random-weight model of realistic size through process() against the time of the same
//     model calls alone (target: within 1.05x).
//
//   bench_diarizer_sortformer [seconds of audio for 1] [seconds for 2] [layers] [width]
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "tests/support/fixture_sortformer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/sortformer/sortformer_diarizer.h"

namespace {

using namespace vornic;
using Clock = std::chrono::steady_clock;

// Alternating tone bursts of two "speakers" with pauses.
std::vector<float> conversation(double seconds) {
  std::vector<float> audio(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const int turn = static_cast<int>(t / 2.3);
    const bool speaking = std::fmod(t, 2.3) < 1.7;
    const double f = turn % 2 ? 1200.0 : 400.0;
    audio[i] = speaking ? 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * f * t)) : 0.0f;
  }
  return audio;
}

struct Run {
  double wall = 0;
  double model = 0;
  double cpu = 0;  // the calling thread's CPU time
  int chunks = 0;
};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of `count` bare calls of the model on full-size inputs, on the calling thread.
double bareCallsCpu(const SortformerModels& models, int count) {
  models.chunkLengthArray.setInt(0, 112);
  models.spkcacheLengthArray.setInt(0, 188);
  models.fifoLengthArray.setInt(0, 40);
  ZeroCopyDiarizerFeatureProvider input({{"chunk", models.chunkArray},
                                         {"chunk_lengths", models.chunkLengthArray},
                                         {"spkcache", models.spkcacheArray},
                                         {"spkcache_lengths", models.spkcacheLengthArray},
                                         {"fifo", models.fifoArray},
                                         {"fifo_lengths", models.fifoLengthArray}});
  const double start = threadCpuSeconds();
  for (int i = 0; i < count; ++i) models.mainModel->prediction(input);
  return threadCpuSeconds() - start;
}

Run stream(const SortformerModels& models, const std::vector<float>& audio) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models);
  const double before = models.mainModel->inferenceSeconds();
  const double cpuBefore = threadCpuSeconds();
  const auto start = Clock::now();
  for (size_t at = 0; at < audio.size(); at += 1600) {
    const size_t take = std::min<size_t>(1600, audio.size() - at);
    diarizer.process(std::span<const float>(audio.data() + at, take), std::nullopt);
  }
  diarizer.finalizeSession();
  Run r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.model = models.mainModel->inferenceSeconds() - before;
  r.cpu = threadCpuSeconds() - cpuBefore;
  r.chunks = diarizer.state().spkcacheLength >= 0 ? static_cast<int>(audio.size() / 7680) + 1 : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double ownSeconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  const double loadSeconds = argc > 2 ? std::atof(argv[2]) : 20.0;
  const int layers = argc > 3 ? std::atoi(argv[3]) : 6;
  const int width = argc > 4 ? std::atoi(argv[4]) : 1024;
  testing::TempDir dir("vornic-bench");
  const auto config = SortformerConfig::defaultConfig();

  // One inference thread, so that the model's CPU time is spent on the calling thread too.
  ModelConfiguration oneThread;
  oneThread.threadCount = 1;
  const SortformerModels small(
      config, Model::load(testing::writeSortformerFixture(dir.path() / "Small.mlmodelc"), oneThread), 0);
  const Run own = stream(small, conversation(ownSeconds));
  const double bare = bareCallsCpu(small, own.chunks);
  std::printf("fixture model, %.0f s of audio, %d chunks: wall %.3f s (model %.3f s); CPU %.3f s, the same number "
              "of bare model calls %.3f s CPU\n",
              ownSeconds, own.chunks, own.wall, own.model, own.cpu, bare);
  std::printf("diarizer's own work: %.3f ms CPU per audio second (wall, model subtracted: %.3f ms) (target < 1 ms)\n",
              (own.cpu - bare) / ownSeconds * 1e3, (own.wall - own.model) / ownSeconds * 1e3);

  const auto big = SortformerModels::load(
      config, testing::writeSortformerLoadModel(dir.path() / "Big.mlmodelc", layers, width));
  const Run load = stream(big, conversation(loadSeconds));
  std::printf("%d layers of width %d, %.0f s of audio: process %.3f s, model calls %.3f s\n", layers, width,
              loadSeconds, load.wall, load.model);
  std::printf("ratio: %.4fx (target <= 1.05x)\n", load.wall / load.model);
  return 0;
}
