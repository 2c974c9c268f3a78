// The real Silero network on generated audio through processAudioSamples, beside the same chunks
// and states run through the bare TorchScript module. Prints chunks per second, the real-time
// factor and the ratio. Target: within 1.05x.
//
//   vornic_vad_silero_bench [minutes]
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/support/fixture_vad.h"
#include "tests/support/temp_dir.h"
#include "vornic/vad/vad_manager.h"

namespace {

using namespace vornic;

// Noise bursts of changing loudness with pauses, so the network sees both speech-like and
// silent stretches.
std::vector<float> recording(double minutes) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise;
  // Samples at 16 kHz: 10 minutes give 9,600,000.
  const size_t n = static_cast<size_t>(minutes * 60 * 16000);
  std::vector<float> samples(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A three-second cycle: two seconds of noise whose loudness swings between 0 and 0.2, then one
    // second of exact zeros.
    const float envelope = std::fmod(t, 3.0) < 2.0 ? 0.2f * static_cast<float>(0.5 + 0.5 * std::sin(t * 7)) : 0.0f;
    samples[i] = envelope * noise(rng);
  }
  return samples;
}

// Runs the module chunk by chunk with no detector around it and returns the seconds taken. The
// buffer holds 64 samples of context followed by 4096 new ones, 4160 in all; the hidden and cell
// states start at zero and pass from each chunk to the next.
double bare(torch::jit::Module& module, const std::vector<float>& samples) {
  c10::InferenceMode guard;
  const auto start = std::chrono::steady_clock::now();
  at::Tensor audio = torch::zeros({1, 4160});
  at::Tensor hidden = torch::zeros({1, 128});
  at::Tensor cell = torch::zeros({1, 128});
  float* a = audio.data_ptr<float>();
  float sink = 0;
  for (size_t s = 0; s < samples.size(); s += 4096) {
    const size_t n = std::min<size_t>(4096, samples.size() - s);
    // This must come before the new samples are copied in, as they overwrite the tail it reads. On
    // the first chunk the context is all zeros.
    std::copy(a + 4096, a + 4160, a);  // context: the end of the previous chunk
    std::copy_n(samples.data() + s, n, a + 64);
    // A short last chunk is filled up by repeating its final sample. With 9,600,000 samples, chunk
    // 2344 has 3072 of its own and gets 1024 repeats.
    std::fill(a + 64 + n, a + 4160, n ? samples[s + n - 1] : 0.0f);
    c10::Dict<std::string, at::Tensor> in;
    in.insert("audio_input", audio);
    in.insert("hidden_state", hidden);
    in.insert("cell_state", cell);
    auto out = module.forward({in}).toGenericDict();
    sink += out.at("vad_output").toTensor().data_ptr<float>()[0];
    // The states are cloned so that the next call reads copies of its own, not the storage of this
    // call's output.
    hidden = out.at("new_hidden_state").toTensor().clone();
    cell = out.at("new_cell_state").toTensor().clone();
  }
  // Gives the summed outputs a visible use, so reading them stays part of the measured work.
  if (sink == -1) std::printf("!");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  AppLogger::setSystemLogLevel(AppLogger::Level::fault);
  vornic::testing::TempDir dir("vornic-vad-bench");
  const auto folder = vornic::testing::installSileroVad(dir / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  ModelConfiguration configuration;
  configuration.threadCount = 1;  // one thread on both sides, on a shared machine
  VadManager detector(VadConfig::defaultConfig(), Model::load(folder, configuration));
  // Loaded from the same folder the detector's model was given; eval() then switches off
  // training-only behaviour.
  auto module = torch::jit::load((folder / "model.pt").string());
  module.eval();
  const auto samples = recording(minutes);
  const std::vector<float> warm(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), 16000 * 5));
  // Up to five seconds of audio go through both sides before timing, so first-call costs stay out
  // of the rounds.
  detector.processAudioSamples(warm);
  bare(module, warm);

  std::vector<double> viaDetector, viaModule;
  // The two sides take turns within each round, so a slow spell of the machine tends to touch
  // both.
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    detector.processAudioSamples(samples);
    viaDetector.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    viaModule.push_back(bare(module, samples));
  }
  std::sort(viaDetector.begin(), viaDetector.end());
  std::sort(viaModule.begin(), viaModule.end());
  // Index 1 is the median only because there are exactly three rounds, sorted just above.
  const double d = viaDetector[1], b = viaModule[1];
  // Rounded up because a partial last chunk is run too, as in the loop of bare().
  const double chunks = std::ceil(static_cast<double>(samples.size()) / 4096.0);
  std::printf("%.1f min of audio, %.0f chunks, 1 inference thread (median of 3)\n", minutes, chunks);
  // The ratio is detector time over module time: 1.03x means the detector adds 3%.
  std::printf("processAudioSamples %.2f s (%.0f chunks/s, %.0fx real time)  bare module %.2f s (%.0f chunks/s)  ratio %.3fx"
              "  (target: within 1.05x)\n",
              d, chunks / d, minutes * 60 / d, b, chunks / b, d / b);
  return 0;
}
