// Live recognition over a sliding window against the bare window calls it makes: 10 minutes
// of scripted audio in 100 ms buffers through SlidingWindowAsrManager, then the same windows
// handed straight to the batch recogniser. Prints both times, their ratio (target: within
// 1.05x) and how many times each sample is decoded.
//
//   bench_sliding_window [minutes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/fixture_transducer.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Window {
  int64_t start, end;
  bool last;
};

// The schedule the recogniser follows: streaming windows, then the flush.
std::vector<Window> schedule(const SlidingWindowAsrConfig& config, int64_t total) {
  const int64_t c = config.chunkSamples(), l = config.leftContextSamples(), r = config.rightContextSamples();
  std::vector<Window> windows;
  int64_t center = 0;
  for (; center + c + r <= total; center += c) windows.push_back({std::max<int64_t>(0, center - l), center + c + r, false});
  while (center < total) {
    const int64_t length = std::min(total - center, c);
    windows.push_back({std::max<int64_t>(0, center - l), center + length, center + length >= total});
    center += length;
  }
  return windows;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int64_t total = static_cast<int64_t>(minutes) * 60 * 16000;

  testing::TempDir dir("vornic-sliding-bench");
  const auto repo = dir / "parakeet-tdt-0.6b-v3";
  testing::writeFixtureRepository(repo);
  ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  const AsrModels models = AsrModels::load(repo, cpu);
  const auto script = testing::makeScript(static_cast<int>(total / 1280), 2026);
  const auto audio = testing::scriptedAudio(script, total);

  struct Preset {
    const char* name;
    SlidingWindowAsrConfig config;
  };
  for (const Preset& preset : {Preset{"default", SlidingWindowAsrConfig::defaultConfig()},
                               Preset{"streaming", SlidingWindowAsrConfig::streaming()}}) {
    // Best of three runs of each, alternating, so that a busy machine hurts both alike.
    const auto windows = schedule(preset.config, total);
    double streamed = 1e9, straight = 1e9;
    bool same = true;
    int64_t decoded = 0;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      SlidingWindowAsrManager manager(preset.config);
      manager.start(models);
      for (int64_t i = 0; i < total; i += 1600) {
        const auto n = static_cast<size_t>(std::min<int64_t>(1600, total - i));
        manager.streamAudio(
            AudioPCMBuffer::fromMonoFloats(std::span(audio).subspan(static_cast<size_t>(i), n), 16000));
      }
      const std::string text = manager.finish();
      streamed = std::min(streamed, seconds(start));

      start = Clock::now();
      SlidingWindowBatchRecognizer direct(preset.config.asrConfig());
      direct.loadModels(models);
      direct.initializeDecoderState(AudioSource::microphone);
      std::vector<int> previous;
      decoded = 0;
      for (const auto& w : windows) {
        auto chunk = direct.transcribeChunk(std::span(audio).subspan(static_cast<size_t>(w.start),
                                                                    static_cast<size_t>(w.end - w.start)),
                                            AudioSource::microphone, previous, w.last);
        previous.insert(previous.end(), chunk.tokens.begin(), chunk.tokens.end());
        decoded += w.end - w.start;
      }
      straight = std::min(straight, seconds(start));
      same = same && direct.convertTokensToText(previous) == text;
    }

    std::printf("%s preset, %d min of scripted audio in 100 ms buffers, %zu windows%s\n", preset.name, minutes,
                windows.size(), same ? "" : " (TEXT DIFFERS)");
    std::printf("  sliding-window recogniser %.3f s, same windows straight %.3f s, ratio %.3fx (target <= 1.05x)\n",
                streamed, straight, streamed / straight);
    std::printf("  re-decode factor %.2f (audio decoded / audio received)\n",
                static_cast<double>(decoded) / static_cast<double>(total));
  }
  return 0;
}
