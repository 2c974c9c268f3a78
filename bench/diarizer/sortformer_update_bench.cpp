// The diarizer's own work per chunk around the Sortformer model at the default preset (input
// copies into the pooled arrays, reading the outputs, the FIFO and speaker-cache update)
// against the model call alone, on a random-weight model of realistic size.
// Target: the diarizer's share under 2% of the model call.
//
//   bench_diarizer_sortformer_update [chunks] [layers] [width]
// Defaults: 20 chunks through 6 layers of width 1024; "60 17 2048" is closer to the published
// models (about 36 M weights in the layers) and takes minutes on a busy CPU.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/fixture_sortformer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/sortformer/sortformer_models.h"
#include "vornic/diarizer/sortformer/sortformer_state_updater.h"

int main(int argc, char** argv) {
  using namespace vornic;
  using Clock = std::chrono::steady_clock;
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 20;
  const int layers = argc > 2 ? std::atoi(argv[2]) : 6;
  const int width = argc > 3 ? std::atoi(argv[3]) : 1024;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

  testing::TempDir dir("vornic-bench");
  const auto config = SortformerConfig::defaultConfig();
  auto folder = testing::writeSortformerLoadModel(dir.path() / "Sortformer_v2.1.mlmodelc", layers, width);
  auto models = SortformerModels::load(config, folder);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> level(-16.0f, 4.0f);
  std::vector<float> mel(static_cast<size_t>(config.chunkMelFrames()) * config.melFeatures);

  double runTotal = 0, forwardTotal = 0, updateTotal = 0, bareTotal = 0;
  int measured = 0;
  for (int c = 0; c < chunks; ++c) {
    for (auto& v : mel) v = level(rng);
    const int melLength = c == 0 ? 104 : 112;
    const std::span<const float> chunk(mel.data(), static_cast<size_t>(melLength) * config.melFeatures);

    const double forwardBefore = models.mainModel->inferenceSeconds();
    const auto t0 = Clock::now();
    auto out = models.runMainModel(chunk, melLength, state.spkcache, state.spkcacheLength, state.fifo,
                                   state.fifoLength, config);
    const auto t1 = Clock::now();
    const double forward = models.mainModel->inferenceSeconds() - forwardBefore;
    out.chunkEmbeddings.resize(static_cast<size_t>(out.chunkLength) * config.preEncoderDims);
    updater.streamingUpdate(state, out.chunkEmbeddings, out.predictions, c == 0 ? 0 : 1, 7);
    const auto t2 = Clock::now();

    // The same model call run bare on the arrays just filled.
    ZeroCopyDiarizerFeatureProvider input({{"chunk", models.chunkArray},
                                           {"chunk_lengths", models.chunkLengthArray},
                                           {"spkcache", models.spkcacheArray},
                                           {"spkcache_lengths", models.spkcacheLengthArray},
                                           {"fifo", models.fifoArray},
                                           {"fifo_lengths", models.fifoLengthArray}});
    const auto t3 = Clock::now();
    auto bare = models.mainModel->prediction(input);
    const auto t4 = Clock::now();
    if (c < 5) continue;  // warm-up, and the cache fills
    runTotal += seconds(t0, t1);
    forwardTotal += forward;
    updateTotal += seconds(t1, t2);
    bareTotal += seconds(t3, t4);
    ++measured;
  }
  const double own = (runTotal - forwardTotal + updateTotal) / measured;
  const double model = bareTotal / measured;
  std::printf("model: %d layers of width %d over %d frames; %d chunks measured, cache %d frames\n", layers, width,
              config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / 8, measured, state.spkcacheLength);
  std::printf("diarizer work per chunk (copies, outputs, cache update): %.1f us (update alone %.1f us)\n", own * 1e6,
              updateTotal / measured * 1e6);
  std::printf("bare model call per chunk: %.2f ms\n", model * 1e3);
  std::printf("ratio: %.3f%% (target < 2%%)\n", own / model * 100.0);
  return 0;
}
