// What the Kokoro pipeline costs around its model calls.
//
// 1. Overhead: a long text synthesised with the tiny fixture models; wall time minus time
//    inside the model runtime, per second of produced audio.
// 2. Real-time factor of a Kokoro-size random-weight model (about 80 M parameters, the 5 s
//    variant's inputs including the noise input) on 4 threads: one chunk through the whole
//    pipeline against the same module's bare prediction on the same inputs.
//
//   bench_kokoro_synthesis [runs] [fixture]   ("fixture": part 1 only)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <random>

#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"
#include "vornic/tts/kokoro/voice_embeddings.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;
using Variant = ModelNames::TTS::Variant;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double modelSeconds(const TtsModels& models) {
  double total = 0;
  for (const auto& [v, m] : models.kokoroModels) total += m->inferenceSeconds();
  return total;
}

size_t wavSamples(const std::vector<uint8_t>& wav) { return (wav.size() - 44) / 2; }

// A stack of feed-forward blocks over the token embeddings, then each token projected to its
// share of the 5 s waveform; roughly Kokoro's parameter count and text-side compute.
void writeKokoroSizeModel(const std::filesystem::path& folder, int tokens) {
  constexpr int kHidden = 768, kInner = 3072, kLayers = 16, kVocab = 178, kWidth = 256;
  const int perToken = (120000 + tokens - 1) / tokens;
  std::mt19937 rng(7);
  auto random = [&](std::vector<int64_t> shape, float scale) {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    std::normal_distribution<float> dist(0.0f, scale);
    testing::FixtureTensor t{shape, std::vector<float>(static_cast<size_t>(n)), {}};
    for (auto& v : t.floats) v = dist(rng);
    return t;
  };
  testing::FixtureModelSpec spec;
  spec.buffers["embedding"] = random({kVocab, kHidden}, 0.02f);
  spec.buffers["style"] = random({kWidth, kHidden}, 0.02f);
  spec.buffers["up"] = random({kLayers, kHidden, kInner}, 0.02f);
  spec.buffers["down"] = random({kLayers, kInner, kHidden}, 0.02f);
  spec.buffers["out"] = random({kHidden, perToken}, 0.02f);
  spec.source = fmt::format(R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = x["input_ids"][0].long().clamp(0, {vocab} - 1)
    mask = x["attention_mask"][0].float().unsqueeze(1)
    h = self.embedding.index_select(0, ids) * mask + torch.matmul(x["ref_s"], self.style)
    for i in range({layers}):
        h = h + torch.matmul(torch.relu(torch.matmul(h, self.up[i])), self.down[i])
    noise = x["source_noise"][0, :, 0].float()
    audio = torch.tanh(torch.matmul(h, self.out)).reshape([1, -1])[:, 0:120000] + 0.001 * noise.unsqueeze(0)
    out: Dict[str, Tensor] = {{}}
    out["audio"] = audio
    out["pred_dur"] = x["attention_mask"].float() * 8.0
    return out
)",
                            fmt::arg("vocab", kVocab), fmt::arg("layers", kLayers));
  spec.description.inputs = {testing::feature("input_ids", {1, tokens}, MultiArrayDataType::Int32),
                             testing::feature("attention_mask", {1, tokens}, MultiArrayDataType::Int32),
                             testing::feature("ref_s", {1, kWidth}),
                             testing::feature("random_phases", {1, 9}),
                             testing::feature("source_noise", {1, 120000, 9}, MultiArrayDataType::Float16)};
  spec.description.outputs = {testing::feature("audio", {1, 120000}), testing::feature("pred_dur", {1, tokens})};
  testing::writeFixtureModel(folder, spec);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::PrivateHome home;
  testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");

  // --- 1. Overhead with the fixture models ---
  testing::writeFixtureKokoroFolder(home.kokoro);
  {
    const TtsModels models = TtsModels::download();
    KokoroTtsManager tts;
    tts.initialize(models);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "The quick brown fox jumps over the lazy dog. We speak clearly today. ";
    (void)tts.synthesize(text);  // warm
    double best = 1e9, audioSeconds = 0, wallAtBest = 0;
    for (int r = 0; r < runs; ++r) {
      const double before = modelSeconds(models);
      const auto start = Clock::now();
      const auto wav = tts.synthesize(text);
      const double wall = seconds(start);
      const double own = wall - (modelSeconds(models) - before);
      audioSeconds = static_cast<double>(wavSamples(wav)) / 24000.0;
      if (own < best) {
        best = own;
        wallAtBest = wall;
      }
    }
    std::printf("fixture models: %.1f s of audio, wall %.3f s, pipeline overhead %.3f s = %.2f ms per second of audio\n",
                audioSeconds, wallAtBest, best, 1000.0 * best / audioSeconds);
  }

  if (argc > 2 && std::string(argv[2]) == "fixture") return 0;

  // --- 2. Kokoro-size model: pipeline against bare prediction ---
  std::filesystem::remove_all(home.kokoro / "kokoro_21_5s.mlmodelc");
  writeKokoroSizeModel(home.kokoro / "kokoro_21_5s.mlmodelc", 124);
  testing::FixtureKokoroSpec longSpec;
  longSpec.tokens = 512;
  longSpec.refWidth = 256;
  std::filesystem::remove_all(home.kokoro / "kokoro_21_15s.mlmodelc");
  testing::writeFixtureKokoroModel(home.kokoro / "kokoro_21_15s.mlmodelc", longSpec);
  testing::writeFile(home.kokoro / "voices" / "af_heart.json", testing::fixtureVoiceJson(256, 0.1f));
  KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();

  ModelConfiguration configuration;
  configuration.threadCount = 4;
  const auto model = Model::load(home.kokoro / "kokoro_21_5s.mlmodelc", configuration);
  KokoroTtsManager tts;
  TtsModels models;
  models.kokoroModels[Variant::fiveSecond] = model;
  models.kokoroModels[Variant::fifteenSecond] =
      Model::load(home.kokoro / "kokoro_21_15s.mlmodelc", configuration);
  tts.initialize(models);
  const std::string text = "The quick brown fox jumps over the lazy dog.";  // one chunk, 5 s model

  DictionaryFeatureProvider inputs;
  MultiArray ids({1, 124}, MultiArrayDataType::Int32), mask({1, 124}, MultiArrayDataType::Int32);
  for (int i = 0; i < 46; ++i) {
    ids.data<int32_t>()[i] = 10 + i % 26;
    mask.data<int32_t>()[i] = 1;
  }
  MultiArray noise({1, 120000, 9}, MultiArrayDataType::Float16);
  KokoroSynthesizer::fillSourceNoise(noise);
  inputs.set("input_ids", ids);
  inputs.set("attention_mask", mask);
  inputs.set("ref_s", MultiArray({1, 256}, MultiArrayDataType::Float32));
  inputs.set("random_phases", MultiArray({1, 9}, MultiArrayDataType::Float32));
  inputs.set("source_noise", noise);

  (void)tts.synthesize(text);
  (void)model->prediction(inputs);
  double bestPipeline = 1e9, bestBare = 1e9;
  size_t samples = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    samples = wavSamples(tts.synthesize(text));
    bestPipeline = std::min(bestPipeline, seconds(start));
    start = Clock::now();
    (void)model->prediction(inputs);
    bestBare = std::min(bestBare, seconds(start));
  }
  const double audio = static_cast<double>(samples) / 24000.0;
  std::printf("Kokoro-size model, 4 threads: %.2f s of audio; pipeline %.3f s (RTF %.3f), bare prediction %.3f s "
              "(RTF %.3f); ratio %.3fx\n",
              audio, bestPipeline, bestPipeline / audio, bestBare, bestBare / audio,
              bestPipeline / bestBare);
  return 0;
}
