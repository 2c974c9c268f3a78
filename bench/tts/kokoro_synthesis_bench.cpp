// What the Kokoro pipeline costs around its model calls, on texts of several chunks.
//
// 1. Fixture models (tiny): the pipeline's own cost per second of produced audio.
// 2. Kokoro-size random-weight models (about 80 M parameters each; the 5 s variant with 124
//    input ids, the 15 s one with 256; both with the noise input) on 4 intra-op threads: a
//    text of several chunks through KokoroTtsManager, once with each variant, against the
//    same model calls made bare in one loop. Pipeline and bare loop alternate; medians.
//
// Own cost is wall time less the time some model was predicting, counted without overlap:
// wall time outside every chunk (text, chunking, assembly, hand-over to the chunk threads) plus
// the time inside chunks but outside the model call (inputs, noise, output copy). On a busy
// machine the model calls alone vary by more than the pipeline adds, so the ratio at equal
// model time (1 + own cost / bare calls) is printed beside the plain ratio.
//
//   bench_kokoro_synthesis [runs] [fixture|kokoro] [threads]
//   ("fixture": part 1 only; threads: intra-op threads of the Kokoro-size models, default 4)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <random>

#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/ml/model_configuration.h"
#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"
#include "vornic/tts/kokoro/voice_embeddings.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;
using Variant = ModelNames::TTS::Variant;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double modelSeconds(const TtsModels& models) {
  double total = 0;
  for (const auto& [v, m] : models.kokoroModels) total += m->inferenceSeconds();
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// When each chunk ran, from the chunk threads.
class ChunkClock {
 public:
  ChunkClock() {
    KokoroSynthesizer::setChunkObserverForTesting([this](size_t index, bool running) {
      std::lock_guard lock(mutex_);
      (running ? starts_ : ends_)[index] = Clock::now();
    });
  }
  ~ChunkClock() { KokoroSynthesizer::setChunkObserverForTesting({}); }
  void clear() {
    std::lock_guard lock(mutex_);
    starts_.clear();
    ends_.clear();
  }
  // Time some chunk was running, and the chunks' summed durations.
  std::pair<double, double> unionAndSum() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (const auto& [i, s] : starts_) spans.push_back({s, ends_.at(i)});
    std::sort(spans.begin(), spans.end());
    double covered = 0, sum = 0;
    Clock::time_point reach{};
    for (const auto& [s, e] : spans) {
      sum += between(s, e);
      if (e <= reach) continue;
      covered += between(std::max(s, reach), e);
      reach = e;
    }
    return {covered, sum};
  }

 private:
  std::mutex mutex_;
  std::map<size_t, Clock::time_point> starts_, ends_;
};

struct PipelineRun {
  double wall = 0, own = 0, inModels = 0;
  double outside = 0;  // wall time outside every chunk
  KokoroSynthesizer::SynthesisResult result;
};

PipelineRun runPipeline(KokoroTtsManager& tts, const TtsModels& models, ChunkClock& clock, const std::string& text,
                        std::optional<Variant> preference) {
  clock.clear();
  const double before = modelSeconds(models);
  const auto start = Clock::now();
  PipelineRun run;
  run.result = tts.synthesizeDetailed(text, std::nullopt, 1.0f, 0, preference);
  run.wall = seconds(start);
  run.inModels = modelSeconds(models) - before;
  const auto [inChunks, chunkSum] = clock.unionAndSum();
  run.outside = run.wall - inChunks;
  run.own = run.outside + (chunkSum - run.inModels);
  return run;
}

double audioSeconds(const KokoroSynthesizer::SynthesisResult& r) { return static_cast<double>(r.audio.size() - 44) / 2 / 24000.0; }

// A stack of feed-forward blocks over the token embeddings, then each token projected to its
// share of the waveform; roughly Kokoro's parameter count and text-side compute.
void writeKokoroSizeModel(const std::filesystem::path& folder, int tokens, int samples) {
  constexpr int kHidden = 768, kInner = 3072, kLayers = 16, kVocab = 178, kWidth = 256;
  const int perToken = (samples + tokens - 1) / tokens;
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
    audio = torch.tanh(torch.matmul(h, self.out)).reshape([1, -1])[:, 0:{samples}] + 0.001 * noise.unsqueeze(0)
    out: Dict[str, Tensor] = {{}}
    out["audio"] = audio
    out["pred_dur"] = x["attention_mask"].float() * 8.0
    return out
)",
                            fmt::arg("vocab", kVocab), fmt::arg("layers", kLayers), fmt::arg("samples", samples));
  spec.description.inputs = {testing::feature("input_ids", {1, tokens}, MultiArrayDataType::Int32),
                             testing::feature("attention_mask", {1, tokens}, MultiArrayDataType::Int32),
                             testing::feature("ref_s", {1, kWidth}),
                             testing::feature("random_phases", {1, 9}),
                             testing::feature("source_noise", {1, samples, 9}, MultiArrayDataType::Float16)};
  spec.description.outputs = {testing::feature("audio", {1, samples}), testing::feature("pred_dur", {1, tokens})};
  testing::writeFixtureModel(folder, spec);
}

// The model calls the pipeline made for these chunks, with inputs of the same shapes.
std::vector<std::pair<std::shared_ptr<Model>, DictionaryFeatureProvider>> bareCalls(
    const TtsModels& models, const std::vector<KokoroSynthesizer::ChunkInfo>& chunks) {
  std::vector<std::pair<std::shared_ptr<Model>, DictionaryFeatureProvider>> calls;
  for (const auto& chunk : chunks) {
    const auto& model = models.kokoroModels.at(chunk.variant);
    const int tokens = KokoroSynthesizer::inferTokenLength(*model);
    MultiArray ids({1, tokens}, MultiArrayDataType::Int32), mask({1, tokens}, MultiArrayDataType::Int32);
    for (int i = 0; i < tokens; ++i) {
      ids.data<int32_t>()[i] = i < chunk.tokenCount ? 10 + i % 26 : 0;
      mask.data<int32_t>()[i] = i < chunk.tokenCount ? 1 : 0;
    }
    MultiArray noise({1, KokoroSynthesizer::sourceNoiseLength(chunk.variant), 9}, MultiArrayDataType::Float16);
    KokoroSynthesizer::fillSourceNoise(noise);
    DictionaryFeatureProvider inputs;
    inputs.set("input_ids", ids);
    inputs.set("attention_mask", mask);
    inputs.set("ref_s", MultiArray({1, KokoroSynthesizer::refDim(*model)}, MultiArrayDataType::Float32));
    inputs.set("random_phases", MultiArray({1, 9}, MultiArrayDataType::Float32));
    inputs.set("source_noise", noise);
    calls.push_back({model, std::move(inputs)});
  }
  return calls;
}

std::string sentences(int count) {
  static const char* kSentences[] = {"The quick brown fox jumps over the lazy dog. ", "We speak clearly today. ",
                                     "A cat sat on a mat. "};
  std::string text;
  for (int i = 0; i < count; ++i) text += kSentences[i % 3];
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::PrivateHome home;
  testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  ChunkClock clock;

  // --- 1. Own cost with the fixture models ---
  testing::writeFixtureKokoroFolder(home.kokoro);
  {
    const TtsModels models = TtsModels::download();
    KokoroTtsManager tts;
    tts.initialize(models);
    const std::string text = sentences(120);
    (void)runPipeline(tts, models, clock, text, std::nullopt);  // warm
    std::vector<double> walls, owns;
    PipelineRun last;
    for (int r = 0; r < runs; ++r) {
      last = runPipeline(tts, models, clock, text, std::nullopt);
      walls.push_back(last.wall);
      owns.push_back(last.own);
    }
    const double audio = audioSeconds(last.result);
    std::printf("fixture models: %zu chunks, %.1f s of audio; median wall %.3f s, own cost %.3f s = %.2f ms per "
                "second of audio\n",
                last.result.chunks.size(), audio, median(walls), median(owns), 1000.0 * median(owns) / audio);
  }

  if (argc > 2 && std::string(argv[2]) == "fixture") return 0;

  // --- 2. Kokoro-size models: pipeline against the same calls made bare ---
  std::filesystem::remove_all(home.kokoro / "kokoro_21_5s.mlmodelc");
  std::filesystem::remove_all(home.kokoro / "kokoro_21_15s.mlmodelc");
  writeKokoroSizeModel(home.kokoro / "kokoro_21_5s.mlmodelc", 124, 120000);
  writeKokoroSizeModel(home.kokoro / "kokoro_21_15s.mlmodelc", 256, 360000);
  testing::writeFile(home.kokoro / "voices" / "af_heart.json", testing::fixtureVoiceJson(256, 0.1f));
  KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();

  ModelConfiguration configuration;
  configuration.threadCount = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  TtsModels models;
  models.kokoroModels[Variant::fiveSecond] = Model::load(home.kokoro / "kokoro_21_5s.mlmodelc", configuration);
  models.kokoroModels[Variant::fifteenSecond] = Model::load(home.kokoro / "kokoro_21_15s.mlmodelc", configuration);
  KokoroTtsManager tts;
  tts.initialize(models);
  const bool sideBySide =
      KokoroSynthesizer::chunkLanes({Variant::fiveSecond, Variant::fifteenSecond}) != std::vector<size_t>{0, 0};
  std::printf("Kokoro-size models, %d intra-op threads; the two variants %s\n", inferenceThreadCount(),
              sideBySide ? "may run side by side" : "run one after the other");

  struct Case {
    const char* name;
    std::optional<Variant> preference;
    int sentences;
  } cases[] = {{"5s", Variant::fiveSecond, 12}, {"15s", Variant::fifteenSecond, 36}, {"automatic", std::nullopt, 33}};
  for (const auto& c : cases) {
    const std::string text = sentences(c.sentences);
    const PipelineRun warm = runPipeline(tts, models, clock, text, c.preference);
    const auto calls = bareCalls(models, warm.result.chunks);
    std::map<Variant, int> perVariant;
    for (const auto& chunk : warm.result.chunks) perVariant[chunk.variant] += 1;
    for (const auto& [model, inputs] : calls) (void)model->prediction(inputs);

    std::vector<double> pipeline, bare, own, outside, inModels;
    for (int r = 0; r < runs; ++r) {
      const PipelineRun run = runPipeline(tts, models, clock, text, c.preference);
      pipeline.push_back(run.wall);
      own.push_back(run.own);
      outside.push_back(run.outside);
      inModels.push_back(run.inModels);
      const auto start = Clock::now();
      for (const auto& [model, inputs] : calls) (void)model->prediction(inputs);
      bare.push_back(seconds(start));
    }
    const double audio = audioSeconds(warm.result);
    std::printf("  %-9s %zu chunks (5s: %d, 15s: %d), %.1f s of audio: pipeline %.3f s (RTF %.3f), bare calls %.3f s "
                "(RTF %.3f); ratio %.3fx; own cost %.3f s (%.3f s outside chunks) = %.2f ms per second of audio; "
                "model calls inside the pipeline %.3f s; at equal model time %.3fx\n",
                c.name, warm.result.chunks.size(), perVariant[Variant::fiveSecond], perVariant[Variant::fifteenSecond],
                audio, median(pipeline), median(pipeline) / audio, median(bare), median(bare) / audio,
                median(pipeline) / median(bare), median(own), median(outside), 1000.0 * median(own) / audio,
                median(inModels), 1.0 + median(own) / median(bare));
  }
  return 0;
}
