// Live recognition over a sliding window against the bare window calls it makes: 10 minutes
// of scripted audio in 100 ms buffers through SlidingWindowAsrManager, then the same windows
// (described to the batch recogniser the same way) handed straight to it; the two alternate
// run by run and the medians are compared. Prints both times, their ratio, the recogniser's own
// cost per second of audio (the difference over the audio's length; target under 0.1 ms), how
// many times each sample is decoded and whether the text equals the batch transcription of the
// whole recording. The buffers are made before the clock starts, as a capture device has them
// ready. Pin it to one core, so that the caller's hand-over, the recogniser task and the direct
// calls share the same one: taskset -c 3
//
//   bench_sliding_window [minutes] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_transducer.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Window {
  int64_t start, end;
  TdtStreamWindow description;
};

constexpr int64_t kFrame = 1280;

// The schedule the recogniser follows: streaming windows, then the flush; windows start on
// the frame grid, a flush window that is not the last keeps its right context, and the last
// holds at least the stream's last two frames. (The recogniser drops a window with no chunk of
// its own that finds no tokens.)
std::vector<Window> schedule(const SlidingWindowAsrConfig& config, int64_t total) {
  const int64_t c = config.chunkSamples(), l = config.leftContextSamples(), r = config.rightContextSamples();
  auto startFor = [&](int64_t center) {
    const int64_t wanted = std::max<int64_t>(0, center - l);
    return std::min((wanted + kFrame - 1) / kFrame, center / kFrame) * kFrame;
  };
  // audioEndsStream: a flush window whose audio reaches the end (a streaming window is decoded
  // before the stream ends).
  auto window = [&](int64_t center, int64_t centreEnd, int64_t end, bool last, bool audioEndsStream) {
    const int64_t start =
        last ? std::min(startFor(center), std::max<int64_t>(0, (end + kFrame - 1) / kFrame - 2) * kFrame)
             : startFor(center);
    const int first = static_cast<int>(start / kFrame);
    return Window{
        start, end,
        TdtStreamWindow{static_cast<int>(center / kFrame) - first,
                        last ? std::nullopt : std::optional<int>(static_cast<int>(centreEnd / kFrame) - first),
                        last || audioEndsStream}};
  };
  std::vector<Window> windows;
  int64_t center = 0;
  for (; center + c + r <= total; center += c)
    windows.push_back(window(center, center + c, center + c + r, false, false));
  // Without right context the stream may end where a streaming window did: a window with no
  // chunk of its own ends it.
  if (center == total && total > 0) windows.push_back(window(center, center, total, true, true));
  while (center < total) {
    const int64_t length = std::min(total - center, c);
    const bool last = center + length >= total;
    const int64_t end = last ? total : std::min(total, center + length + r);
    windows.push_back(window(center, center + length, end, last, end == total));
    center += length;
  }
  return windows;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const int64_t total = static_cast<int64_t>(minutes) * 60 * 16000;

  testing::TempDir dir("vornic-sliding-bench");
  const auto repo = dir / "parakeet-tdt-0.6b-v3";
  testing::writeFixtureRepository(repo);
  ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  const AsrModels models = AsrModels::load(repo, cpu);
  const auto script = testing::makeScript(static_cast<int>(total / 1280), 2026);
  const auto audio = testing::scriptedAudio(script, total);
  AsrManager batch(SlidingWindowAsrConfig::streaming().asrConfig());
  batch.loadModels(models);
  const std::string expected = batch.transcribe(audio).text;
  const bool batchExact = expected == testing::expectedText(script);

  struct Preset {
    const char* name;
    SlidingWindowAsrConfig config;
  };
  for (const Preset& preset : {Preset{"default", SlidingWindowAsrConfig::defaultConfig()},
                               Preset{"streaming", SlidingWindowAsrConfig::streaming()}}) {
    const auto windows = schedule(preset.config, total);
    std::vector<double> streamed, straight;
    bool same = true;
    int64_t decoded = 0;
    std::string text;
    std::vector<double> own;  // per pair of runs: recogniser minus straight
    for (int run = 0; run < runs; ++run) {
      // The capture device's buffers exist before the recogniser sees them.
      std::vector<AudioPCMBuffer> buffers;
      for (int64_t i = 0; i < total; i += 1600) {
        const auto n = static_cast<size_t>(std::min<int64_t>(1600, total - i));
        buffers.push_back(
            AudioPCMBuffer::fromMonoFloats(std::span(audio).subspan(static_cast<size_t>(i), n), 16000));
      }
      auto live = [&] {
        const auto start = Clock::now();
        SlidingWindowAsrManager manager(preset.config);
        manager.start(models);
        for (auto& buffer : buffers) manager.streamAudio(std::move(buffer));
        text = manager.finish();
        streamed.push_back(seconds(start));
      };
      auto direct = [&] {
        const auto start = Clock::now();
        SlidingWindowBatchRecognizer recognizer(preset.config.asrConfig());
        recognizer.loadModels(models);
        recognizer.initializeDecoderState(AudioSource::microphone);
        std::vector<int> previous;
        decoded = 0;
        for (const auto& w : windows) {
          auto chunk = recognizer.transcribeChunk(
              std::span(audio).subspan(static_cast<size_t>(w.start), static_cast<size_t>(w.end - w.start)),
              AudioSource::microphone, previous, w.description);
          previous.insert(previous.end(), chunk.tokens.begin(), chunk.tokens.end());
          decoded += w.end - w.start;
        }
        straight.push_back(seconds(start));
        return recognizer.convertTokensToText(previous);
      };
      // Each goes first every other run, so that neither gains from the other's warm caches.
      std::string directText;
      if (run % 2 == 0) {
        live();
        directText = direct();
      } else {
        directText = direct();
        live();
      }
      same = same && directText == text;
      own.push_back(streamed.back() - straight.back());
    }
    const bool whole = text == expected;

    std::printf("%s preset, %d min of scripted audio in 100 ms buffers, %zu windows%s%s%s\n", preset.name, minutes,
                windows.size(), same ? "" : " (TEXT DIFFERS FROM THE DIRECT CALLS)",
                whole ? ", text equals the batch transcription" : " (TEXT DIFFERS FROM THE BATCH TRANSCRIPTION)",
                batchExact ? "" : " (THE BATCH TRANSCRIPTION DIFFERS FROM THE SCRIPT)");
    const double a = median(streamed), b = median(straight);
    const double audioSeconds = static_cast<double>(total) / 16000.0;
    std::printf(
        "  medians of %d alternating runs: sliding-window recogniser %.3f s, same windows straight %.3f s, "
        "ratio %.3fx\n",
        runs, a, b, a / b);
    std::printf(
        "  the recogniser's own cost: %.3f ms per audio second (median of the %d differences; "
        "target < 0.1 ms)\n",
        median(own) * 1000.0 / audioSeconds, runs);
    std::printf("  re-decode factor %.2f (audio decoded / audio received)\n",
                static_cast<double>(decoded) / static_cast<double>(total));
  }
  return 0;
}
