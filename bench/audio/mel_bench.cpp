// Log-mel front end throughput on one core, in seconds of 16 kHz audio per second of CPU
// (the "realtime_x" counter). Target: at least 2,000x.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vornic/audio/audio_mel_spectrogram.h"

namespace {

// Measures how fast log-mel features are computed, in the flat and the transposed layout, from a
// generated tone with noise. The audio and the mel object are made once per benchmark, outside the
// timed loop, so repeated calls reuse the same object.
std::vector<float> testAudio(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  unsigned seed = 1;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Unsigned arithmetic wraps by definition, so the noise is the same in each run. The top 24
    // bits divided by 2^24 give a value from 0 up to 1, which becomes noise within 0.05 of zero.
    seed = seed * 1664525u + 1013904223u;
    x[i] = 0.3f * std::sin(0.17f * static_cast<float>(i)) + (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  return x;
}

void BM_MelComputeFlat(benchmark::State& state) {
  vornic::AudioMelSpectrogram mel;  // 128 mels, nFFT 512, hop 160, window 400
  const double seconds = static_cast<double>(state.range(0));
  const auto audio = testAudio(seconds);
  for (auto _ : state) {
    auto r = mel.computeFlat(audio);
    benchmark::DoNotOptimize(r.mel.data());
  }
  // The rate divides total audio seconds by CPU time: 100 iterations of 10 s in 0.5 s give 2,000.
  state.counters["realtime_x"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelComputeFlatTransposed(benchmark::State& state) {
  vornic::AudioMelSpectrogram mel;
  const double seconds = static_cast<double>(state.range(0));
  const auto audio = testAudio(seconds);
  for (auto _ : state) {
    auto r = mel.computeFlatTransposed(audio);
    benchmark::DoNotOptimize(r.mel.data());
  }
  state.counters["realtime_x"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MelComputeFlat)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MelComputeFlatTransposed)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
