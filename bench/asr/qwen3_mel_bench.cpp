// The decoder-only recogniser's log-mel front end on 30 s of audio, beside the same
// computation in libtorch (stft, power, filterbank product, log10, floor) in the same run.
// Target: the front end (one thread) is no slower than libtorch on one thread or four.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <cmath>
#include <vector>

#include "vornic/asr/additional/whisper_mel_spectrogram.h"

namespace {

std::vector<float> testAudio(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  unsigned seed = 1;
  for (std::size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = 0.3f * std::sin(0.17f * static_cast<float>(i)) + (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  return x;
}

void BM_WhisperMel(benchmark::State& state) {
  vornic::WhisperMelSpectrogram mel;
  const auto audio = testAudio(30);
  for (auto _ : state) {
    auto rows = mel.compute(audio);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["realtime_x"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LibtorchStftMel(benchmark::State& state) {
  vornic::WhisperMelSpectrogram mel;  // for its filterbank
  auto audio = testAudio(30);
  audio.resize(audio.size() + 240, 0.0f);  // the same frame count, uncentred
  const auto signal = torch::from_blob(audio.data(), {static_cast<int64_t>(audio.size())}, torch::kFloat);
  const auto window = torch::hann_window(400, /*periodic=*/true, torch::kFloat);
  auto bank = torch::from_blob(const_cast<float*>(mel.melFilterbankFlat().data()), {128, 201}, torch::kFloat);
  torch::NoGradGuard noGrad;
  at::set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto spectrum = torch::stft(signal, 400, 160, 400, window, /*center=*/false, "reflect", false, true, true);
    auto power = spectrum.abs().pow(2);
    auto logMel = torch::log10(torch::clamp(torch::matmul(bank, power), 1e-10));
    logMel = (torch::maximum(logMel, logMel.max() - 8.0) + 4.0) / 4.0;
    auto rows = logMel.contiguous();
    benchmark::DoNotOptimize(rows.data_ptr());
  }
  state.counters["realtime_x"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_WhisperMel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtorchStftMel)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
