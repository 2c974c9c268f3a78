// What the flow-matching pipeline costs around its model calls, with random-weight models of
// the real engine's size and feature shapes on 2 threads:
//   - conditioning and flow-LM steps: one 6-layer transformer (width 1024, 16 heads of 64,
//     feed-forward 4096, about 76 M parameters) attending over the 512-entry key-value cache;
//     the two step models share it, as the engine's do;
//   - flow decoder: a 3-block residual MLP of width 512 (about 7 M), run 8 times per frame;
//   - Mimi decoder: a 4-block MLP and three convolutions over the 1920 samples (about 10 M).
// Each figure sets the pipeline against the same predictions driven bare (the model runtime
// and the cache and state hand-over only), alternating run by run; medians are printed.
//
//   bench_pocket_synthesis [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include "bench/alternating_median.h"
#include "tests/support/fixture_model.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/ml/feature_value.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"
#include "vornic/tts/pocket/pocket_tts_model_store.h"
#include "vornic/tts/pocket/pocket_tts_session.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

using namespace vornic;
namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;

namespace {

// Reaches the two sides by different routes: the OMP_NUM_THREADS variable for the pipeline, the
// model configuration for the bare driver. Both must carry the same count, or the ratios compare
// different thread counts.
constexpr int kThreads = 2;
// Written into the fixture voice and used again as the bare driver's voice prefill length, so both
// sides condition on the same number of frames.
constexpr int kVoiceFrames = 125;
// The bare loop's flow predictions per frame. It must equal the number the pipeline makes, or the
// bare time is no longer that of the same predictions.
constexpr int kFlowSteps = 8;

// Indexed by layer: entry i is the output that becomes input "cache<i>" of the next call. Both
// step models use these names, while their position outputs differ, hence one table here and two
// below.
const char* const kCacheOutputs[6] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                      "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                      "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
const char* const kCondPositions[6] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kFlowPositions[6] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
// Gives both the shapes declared in the Mimi fixture and those of the bare driver's starting
// states, so the two agree as long as both call it.
std::vector<int64_t> mimiStateShape(const std::string& name) {
  return name.find("offset") != std::string::npos ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 4};
}

using testing::feature;
using testing::FixtureModelSpec;
using testing::FixtureTensor;

// Draws from the caller's generator, so the weights depend on the seed and on the order of the
// calls before. `scale` is the standard deviation; the element count is the product of the
// dimensions, e.g. {32, 1024} gives 32,768 values.
FixtureTensor randomTensor(std::mt19937& rng, std::vector<int64_t> shape, float scale) {
  int64_t n = 1;
  for (auto d : shape) n *= d;
  std::normal_distribution<float> dist(0.0f, scale);
  FixtureTensor t{shape, std::vector<float>(static_cast<size_t>(n)), {}};
  for (auto& v : t.floats) v = dist(rng);
  return t;
}

int64_t parameterCount(const FixtureModelSpec& spec) {
  int64_t n = 0;
  for (const auto& [name, t] : spec.buffers) n += static_cast<int64_t>(t.floats.size());
  return n;
}

// The transformer step over the cache; `flowLM` adds the sequence input, the transformer output
// and the end-of-speech logit (position - bos[0], so a chunk runs to its frame budget).
int64_t writeTransformerStep(const fs::path& folder, bool flowLM) {
  // The generated source below spells out 1024, 512, 16 and 64 as literals, and so do the feature
  // shapes. A change of kWidth here alone would give buffers that no longer fit them; kInner
  // appears in the buffers only.
  constexpr int kWidth = 1024, kInner = 4096, kLayers = 6;
  std::mt19937 rng(11);  // the same weights in both step models
  FixtureModelSpec spec;
  // Query, key and value come from one product, 3 * 1024 = 3072 columns wide, which the source
  // slices at 1024 and 2048.
  spec.buffers["wqkv"] = randomTensor(rng, {kLayers, kWidth, 3 * kWidth}, 0.02f);
  spec.buffers["wo"] = randomTensor(rng, {kLayers, kWidth, kWidth}, 0.02f);
  spec.buffers["up"] = randomTensor(rng, {kLayers, kWidth, kInner}, 0.02f);
  spec.buffers["down"] = randomTensor(rng, {kLayers, kInner, kWidth}, 0.02f);
  // Drawn last, so dropping it for the conditioning model leaves the four buffers before it
  // identical in both step models.
  spec.buffers["latent_in"] = randomTensor(rng, {32, kWidth}, 0.02f);
  std::string source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                       "    out: Dict[str, Tensor] = {}\n";
  // The first frame of an utterance has a sequence of NaN. nan_to_num turns it into zeros;
  // otherwise NaN would enter the cache and spread to every later step.
  source += flowLM ? "    h = torch.matmul(torch.nan_to_num(x[\"sequence\"].reshape([1, 32]), 0.0), self.latent_in)\n"
                   : "    h = x[\"conditioning\"].reshape([1, 1024])\n";
  // Position 0 serves all six layers, since their positions advance together. It is clamped to
  // 511, so a step beyond the cache overwrites the last slot. The mask adds -1e9 to the scores of
  // slots after p, which leaves them no weight in the softmax: with p = 3 only slots 0 to 3 are
  // attended.
  source += "    p = min(max(int(x[\"position0\"][0].item()), 0), 511)\n"
            "    mask = (torch.arange(512) > p).float().unsqueeze(0) * -1e9\n";
  const auto positions = flowLM ? kFlowPositions : kCondPositions;
  for (int i = 0; i < kLayers; ++i) {
    // The clone keeps the in-place writes at slot p off the input tensor. It is also a real part
    // of a step's cost: 2 * 512 * 16 * 64 floats are 4 MiB a layer, 24 MiB over six. Half 0 of the
    // cache holds keys, half 1 values; 0.125 is 1 / sqrt(64), the usual scaling for heads of 64.
    source += fmt::format(R"(
    c{i} = x["cache{i}"].clone()
    qkv = torch.matmul(torch.layer_norm(h, [1024]), self.wqkv[{i}])
    q = qkv[:, 0:1024].reshape([16, 64])
    c{i}[0, 0, p] = qkv[:, 1024:2048].reshape([16, 64])
    c{i}[1, 0, p] = qkv[:, 2048:3072].reshape([16, 64])
    s = torch.einsum("hd,thd->ht", q, c{i}[0, 0]) * 0.125 + mask
    o = torch.einsum("ht,thd->hd", torch.softmax(s, 1), c{i}[1, 0]).reshape([1, 1024])
    h = h + torch.matmul(o, self.wo[{i}])
    h = h + torch.matmul(torch.relu(torch.matmul(torch.layer_norm(h, [1024]), self.up[{i}])), self.down[{i}])
    out["{cache}"] = c{i}
    out["{position}"] = x["position{i}"] + 1.0
)",
                          fmt::arg("i", i), fmt::arg("cache", kCacheOutputs[i]), fmt::arg("position", positions[i]));
  }
  std::vector<FeatureDescription> caches, cacheOuts;
  for (int i = 0; i < kLayers; ++i) {
    caches.push_back(feature("cache" + std::to_string(i), {2, 1, 512, 16, 64}));
    caches.push_back(feature("position" + std::to_string(i), {1}));
    cacheOuts.push_back(feature(kCacheOutputs[i], {2, 1, 512, 16, 64}));
    cacheOuts.push_back(feature(positions[i], {1}));
  }
  spec.description.inputs = caches;
  spec.description.outputs = cacheOuts;
  if (flowLM) {
    source += "    out[\"input\"] = torch.layer_norm(h, [1024]).reshape([1, 1, 1024])\n"
              "    out[\"var_2582\"] = x[\"position0\"] - x[\"bos_emb\"][0]\n";
    // Both insertions go to the front, so the declared order ends as sequence, bos_emb, cache0,
    // position0 and so on.
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("bos_emb", {32}));
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("sequence", {1, 1, 32}));
    spec.description.outputs.push_back(feature("input", {1, 1, 1024}));
    spec.description.outputs.push_back(feature("var_2582", {1}));
  } else {
    spec.buffers.erase("latent_in");
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("conditioning", {1, 1, 1024}));
  }
  spec.source = source + "    return out\n";
  // main fills the repository with small fixtures first; removing the folder keeps files of the
  // earlier model from mixing with this one.
  fs::remove_all(folder);
  testing::writeFixtureModel(folder, spec);
  // For the flow-LM step: 6 * (1024 * 3072 + 1024 * 1024 + 2 * 1024 * 4096) + 32 * 1024 =
  // 75,530,240. The conditioning step has 32,768 fewer, without latent_in.
  return parameterCount(spec);
}

// Maps the transformer output, the current latent and the two times s and t to a velocity of the
// latent's width. The times are joined into one row of two values, which is why "time" has two
// rows. The buffers sum to 6,849,536 values.
int64_t writeFlowDecoder(const fs::path& folder) {
  std::mt19937 rng(12);
  FixtureModelSpec spec;
  spec.buffers["cond"] = randomTensor(rng, {1024, 512}, 0.02f);
  spec.buffers["time"] = randomTensor(rng, {2, 512}, 0.02f);
  spec.buffers["inp"] = randomTensor(rng, {32, 512}, 0.02f);
  spec.buffers["up"] = randomTensor(rng, {3, 512, 2048}, 0.02f);
  spec.buffers["down"] = randomTensor(rng, {3, 2048, 512}, 0.02f);
  spec.buffers["outp"] = randomTensor(rng, {512, 32}, 0.02f);
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    c = torch.matmul(x["transformer_out"], self.cond) + torch.matmul(torch.cat([x["s"], x["t"]], 1), self.time)
    h = torch.matmul(x["latent"], self.inp) + c
    for i in range(3):
        h = h + torch.matmul(torch.relu(torch.matmul(torch.layer_norm(h, [512]), self.up[i])), self.down[i])
    out: Dict[str, Tensor] = {}
    out["velocity"] = torch.matmul(h, self.outp)
    return out
)";
  spec.description.inputs = {feature("transformer_out", {1, 1024}), feature("latent", {1, 32}), feature("s", {1, 1}),
                             feature("t", {1, 1})};
  spec.description.outputs = {feature("velocity", {1, 32})};
  fs::remove_all(folder);
  testing::writeFixtureModel(folder, spec);
  return parameterCount(spec);
}

// Turns one latent into 1920 samples and passes the streaming states through. The buffers sum to
// 9,445,824 values, nearly all of them in the four MLP blocks and the output projection.
int64_t writeMimiDecoder(const fs::path& folder) {
  std::mt19937 rng(13);
  FixtureModelSpec spec;
  spec.buffers["inp"] = randomTensor(rng, {32, 512}, 0.02f);
  spec.buffers["up"] = randomTensor(rng, {4, 512, 2048}, 0.02f);
  spec.buffers["down"] = randomTensor(rng, {4, 2048, 512}, 0.02f);
  spec.buffers["outp"] = randomTensor(rng, {512, 1920}, 0.02f);
  spec.buffers["k1"] = randomTensor(rng, {64, 64, 7}, 0.02f);
  spec.buffers["k2"] = randomTensor(rng, {64, 64, 7}, 0.02f);
  spec.buffers["k3"] = randomTensor(rng, {1, 64, 7}, 0.02f);
  // The 1920 projected values become 64 channels of 30 steps, each step repeated 64 times: 30 * 64
  // = 1920 samples. Kernels of 7 with padding 3 keep that length through all three convolutions.
  std::string source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    h = torch.matmul(x["latent"], self.inp)
    for i in range(4):
        h = h + torch.matmul(torch.relu(torch.matmul(torch.layer_norm(h, [512]), self.up[i])), self.down[i])
    y = torch.matmul(h, self.outp).reshape([1, 64, 30]).repeat_interleave(64, 2)
    y = torch.relu(torch.conv1d(y, self.k1, padding=3))
    y = torch.relu(torch.conv1d(y, self.k2, padding=3))
    out["var_821"] = torch.tanh(torch.conv1d(y, self.k3, padding=3))
)";
  spec.description.inputs = {feature("latent", {1, 32})};
  spec.description.outputs = {feature("var_821", {1, 1, 1920})};
  // Each row pairs a state's input name with its output name. The states return unchanged except
  // attn0_offset, which counts up by one per frame; they exist so that both sides do the
  // hand-over.
  for (const auto& row : S::kMimiStateOutputs) {
    const std::string state = row[0], output = row[1];
    spec.description.inputs.push_back(feature(state, mimiStateShape(state)));
    spec.description.outputs.push_back(feature(output, mimiStateShape(state)));
    source += "    out[\"" + output + "\"] = x[\"" + state + "\"]" + (state == "attn0_offset" ? " + 1.0" : "") + "\n";
  }
  spec.source = source + "    return out\n";
  fs::remove_all(folder);
  testing::writeFixtureModel(folder, spec);
  return parameterCount(spec);
}

// Ends the process when the name is absent or its value is no array, so a mismatch with the
// fixture's names cannot yield a timing.
MultiArray output(const DictionaryFeatureProvider& out, const std::string& name) {
  auto value = out.featureValue(name);
  if (!value || !value->multiArrayValue()) {
    std::fprintf(stderr, "missing output %s\n", name.c_str());
    std::exit(1);
  }
  return value->multiArrayValue();
}

// The pipeline's predictions without the pipeline: the cache and the Mimi state handed from
// one call to the next, the latent integrated, nothing else.
struct BareDriver {
  // main fills these by position, and all four have the same type: a swapped pair would still
  // compile.
  std::shared_ptr<Model> cond, flowLM, flow, mimi;
  std::vector<MultiArray> caches, positions, mimiStates;
  MultiArray bos{std::vector<int64_t>{32}, MultiArrayDataType::Float32};

  // Starts an utterance from an empty cache. Nothing fills the positions here, so the first step
  // lands in slot 0 because a new array is taken to hold zeros. The Mimi state is left alone;
  // resetMimi has to run before the first call of frames, which otherwise passes no states.
  void reset() {
    caches.clear();
    positions.clear();
    for (int i = 0; i < 6; ++i) {
      caches.emplace_back(std::vector<int64_t>{2, 1, 512, 16, 64}, MultiArrayDataType::Float32);
      positions.emplace_back(std::vector<int64_t>{1}, MultiArrayDataType::Float32);
    }
    // Part of the end-of-speech logit, which the bare loop never reads: it runs a given number of
    // frames.
    bos.data<float>()[0] = 1e6f;
  }
  void resetMimi() {
    mimiStates.clear();
    for (const auto& row : S::kMimiStateOutputs) mimiStates.emplace_back(mimiStateShape(row[0]), MultiArrayDataType::Float32);
  }
  void addCaches(DictionaryFeatureProvider& in) const {
    for (int i = 0; i < 6; ++i) {
      in.set("cache" + std::to_string(i), caches[i]);
      in.set("position" + std::to_string(i), positions[i]);
    }
  }
  // `names` selects the position outputs of the model just run. Each array is replaced by the
  // model's output rather than written into, and the returned positions are one higher, so the
  // next step uses the next slot.
  void takeCaches(const DictionaryFeatureProvider& out, const char* const names[6]) {
    for (int i = 0; i < 6; ++i) {
      caches[i] = output(out, kCacheOutputs[i]);
      positions[i] = output(out, names[i]);
    }
  }
  // One prediction per step, each filling one cache slot. Calls add up: after prefill(125),
  // prefill(tokens) goes on at slot 125, although the token value s starts again from 0.
  void prefill(int steps) {
    MultiArray token({1, 1, 1024}, MultiArrayDataType::Float32);
    for (int s = 0; s < steps; ++s) {
      token.data<float>()[0] = static_cast<float>(s);
      DictionaryFeatureProvider in;
      in.set("conditioning", token);
      addCaches(in);
      takeCaches(*cond->prediction(in), kCondPositions);
    }
  }
  // Per frame: one flow-LM step, kFlowSteps flow predictions, one Mimi call. Each call begins with
  // the NaN sequence, so it acts as the start of an utterance; frames(1) is the work up to the
  // first audio.
  void frames(int count) {
    MultiArray sequence({1, 1, 32}, MultiArrayDataType::Float32);
    std::fill_n(sequence.data<float>(), 32, std::numeric_limits<float>::quiet_NaN());
    for (int f = 0; f < count; ++f) {
      DictionaryFeatureProvider lmIn;
      lmIn.set("sequence", sequence);
      lmIn.set("bos_emb", bos);
      addCaches(lmIn);
      auto lmOut = flowLM->prediction(lmIn);
      takeCaches(*lmOut, kFlowPositions);
      MultiArray transformer = output(*lmOut, "input");
      // The step model gives {1, 1, 1024} and the flow decoder takes {1, 1024}, so the values are
      // copied into an array of that shape.
      MultiArray flat({1, 1024}, MultiArrayDataType::Float32);
      std::copy_n(transformer.data<float>(), 1024, flat.data<float>());
      MultiArray latent({1, 32}, MultiArrayDataType::Float32);
      for (int k = 0; k < kFlowSteps; ++k) {
        MultiArray s({1, 1}, MultiArrayDataType::Float32), t({1, 1}, MultiArrayDataType::Float32);
        // Step k covers the interval from k/8 to (k+1)/8: 0 to 0.125 first, 0.875 to 1 last.
        s.data<float>()[0] = static_cast<float>(k) / kFlowSteps;
        t.data<float>()[0] = static_cast<float>(k + 1) / kFlowSteps;
        DictionaryFeatureProvider in;
        in.set("transformer_out", flat);
        in.set("latent", latent);
        in.set("s", s);
        in.set("t", t);
        MultiArray v = output(*flow->prediction(in), "velocity");
        // Euler step of length 1/8: a constant velocity of 1 would move the latent by 1 over the
        // eight steps.
        for (int d = 0; d < 32; ++d) latent.data<float>()[d] += v.data<float>()[d] / kFlowSteps;
      }
      DictionaryFeatureProvider in;
      in.set("latent", latent);
      for (size_t i = 0; i < mimiStates.size(); ++i) in.set(S::kMimiStateOutputs[i][0], mimiStates[i]);
      auto mimiOut = mimi->prediction(in);
      for (size_t i = 0; i < mimiStates.size(); ++i) mimiStates[i] = output(*mimiOut, S::kMimiStateOutputs[i][1]);
      // The finished latent is the next flow-LM step's input, which is why frames cannot be
      // computed independently.
      std::copy_n(latent.data<float>(), 32, sequence.data<float>());
    }
  }
};

// Takes the number after the last "(" of a message that starts with "Chunk " and contains "
// prefill: "; text after the digits is ignored. A later match replaces an earlier one, and -1
// means that none was found.
int tokensOfLastPrefill(const testing::LogRecorder& log) {
  int tokens = -1;
  for (const auto& line : log.lines()) {
    const auto at = line.message.find(" prefill: ");
    const auto open = line.message.rfind('(');
    if (line.message.rfind("Chunk ", 0) == 0 && at != std::string::npos && open != std::string::npos)
      tokens = std::atoi(line.message.c_str() + open + 1);
  }
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises it to 1, so the medians below have at
  // least one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The generation runs on its own threads: the thread count must hold there too.
  setenv("OMP_NUM_THREADS", std::to_string(kThreads).c_str(), 1);
  testing::TempDir dir("vornic-pocket-bench");
  const fs::path repo = dir.path() / "Models" / "pocket-tts";
  // Has to come first: the four writers below replace only the model folders and leave the rest of
  // this repository, the voice included, in place.
  testing::writePocketRepository(repo, {"alba"}, kVoiceFrames);
  const int64_t transformer = writeTransformerStep(repo / "flowlm_step.mlmodelc", true);
  // The count is dropped because these weights are already contained in the flow-LM step's count.
  writeTransformerStep(repo / "cond_step.mlmodelc", false);
  const int64_t flowParameters = writeFlowDecoder(repo / "flow_decoder.mlmodelc");
  const int64_t mimiParameters = writeMimiDecoder(repo / "mimi_decoder_v2.mlmodelc");
  std::printf("models: transformer step %.1f M (shared by the conditioning and flow-LM steps), flow decoder %.1f M, "
              "Mimi decoder %.1f M: %.1f M parameters; %d threads, %d-frame voice\n",
              transformer / 1e6, flowParameters / 1e6, mimiParameters / 1e6,
              (transformer + flowParameters + mimiParameters) / 1e6, kThreads, kVoiceFrames);

  // Created and loaded only after the large models are on disk; loaded earlier, it would find the
  // small fixtures.
  auto store = std::make_shared<PocketTtsModelStore>(dir.path());
  store->loadIfNeeded();
  // The store loads with the default thread count; the bench's figure is for 2.
  ModelConfiguration configuration;
  configuration.threadCount = kThreads;
  BareDriver bare{Model::load(repo / "cond_step.mlmodelc", configuration),
                  Model::load(repo / "flowlm_step.mlmodelc", configuration),
                  Model::load(repo / "flow_decoder.mlmodelc", configuration),
                  Model::load(repo / "mimi_decoder_v2.mlmodelc", configuration)};
  const PocketTtsVoiceData voice = store->voiceData("alba");

  // --- One-shot synthesis: real-time factor ---
  const std::string text = "hello world the cat";  // one chunk, 75 frames
  // Measured on one pipeline run, then replayed by the bare driver, so that both sides make the
  // same number of predictions.
  int tokens = 0, frames = 0;
  double audioSeconds = 0;
  {
    // The recorder lives only in this block, so the timed runs below go without it. This untimed
    // run also warms the pipeline.
    testing::LogRecorder log;
    const auto result = S::withModelStore(store, [&] { return S::synthesize(text, "alba", 0.7f, 1, false); });
    tokens = tokensOfLastPrefill(log);
    frames = result.frameCount;
    // At 24,000 samples a second, 75 frames of 1920 samples are 144,000 samples, or 6 s.
    audioSeconds = static_cast<double>(result.samples.size()) / 24000.0;
  }
  // Going on with -1 would let the bare prefill run 124 steps instead of the voice's 125 plus the
  // text's tokens.
  if (tokens < 0) {
    std::fprintf(stderr, "no prefill line logged\n");
    return 1;
  }
  std::printf("text: %d tokens, %d frames, %.2f s of audio\n", tokens, frames, audioSeconds);
  auto [pipelineUs, bareUs] = bench::alternatingMedianMicros(
      [&] { (void)S::withModelStore(store, [&] { return S::synthesize(text, "alba", 0.7f, 1, false); }); },
      [&] {
        bare.reset();
        bare.resetMimi();
        // One conditioning step per voice frame and per text token, repeated in each run because
        // the one-shot comparison starts from an empty cache.
        bare.prefill(kVoiceFrames + tokens);
        bare.frames(frames);
      },
      runs, 1);
  // RTF is processing time over audio time, and the "x real time" figure is its inverse: 1.5 s for
  // 6 s of audio would print as 0.250 and 4.0x.
  std::printf("one-shot synthesize: %.3f s (RTF %.3f, %.1fx real time); bare predictions %.3f s (RTF %.3f); "
              "ratio %.3fx (target <= 1.1x; published anchor about 6x real time on 2 laptop cores)\n",
              pipelineUs / 1e6, pipelineUs / 1e6 / audioSeconds, audioSeconds / (pipelineUs / 1e6), bareUs / 1e6,
              bareUs / 1e6 / audioSeconds, pipelineUs / bareUs);

  // --- Streaming: time to first frame ---
  auto [streamUs, bareFirstUs] = bench::alternatingMedianMicros(
      [&] {
        auto stream = S::withModelStore(store, [&] { return S::synthesizeStreaming(text, "alba", 0.7f, 1); });
        if (!stream.next()) std::exit(1);
        // Inside the timed body, so the cost of cancelling counts towards the streaming figure.
        stream.cancel();
      },
      [&] {
        bare.reset();
        bare.resetMimi();
        bare.prefill(kVoiceFrames + tokens);
        bare.frames(1);
      },
      runs, 1);
  std::printf("synthesizeStreaming first frame: %.1f ms; bare %.1f ms; ratio %.3fx, over bare %+.1f ms "
              "(target <= 1.1x bare + 5 ms; published anchor about 200 ms to first audio)\n",
              streamUs / 1e3, bareFirstUs / 1e3, streamUs / bareFirstUs, (streamUs - bareFirstUs) / 1e3);

  // --- A session's next text: the voice is prefilled once, each text prefills its tokens ---
  auto session = S::withModelStore(store, [&] { return S::makeSession(voice, 0.7f, 1); });
  // One stream of frames serves all texts of the session. Each utterance must be read to its end,
  // or its leftover frames would be taken for the first frame of the next text.
  auto sessionFrames = session->frames();
  bare.reset();
  bare.prefill(kVoiceFrames);
  // Snapshot of the state right after the voice, the bare counterpart of a session that has its
  // voice prefilled; each repeat below restores it.
  const auto voiceCaches = bare.caches;
  const auto voicePositions = bare.positions;
  // Called once for all repeats: the Mimi states then run on from one repeat to the next.
  bare.resetMimi();
  // The first frame of each new text is timed; the rest of its utterance is drained before the
  // bare run, so that the two never share the machine.
  int drained = 0;  // frames of the current utterance read so far
  // Resumes from the frames already read: with drained = 1 and 75 frames it reads 74 more. It
  // relies on each utterance giving as many frames as the one-shot run did, and exits if the
  // stream ends sooner.
  auto drainRest = [&] {
    for (; drained < frames; ++drained)
      if (!sessionFrames.next()) std::exit(1);
  };
  session->enqueue(text);  // warm
  drainRest();
  std::vector<double> sessionFirst, bareSessionFirst;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    session->enqueue(text);
    if (!sessionFrames.next()) return 1;
    sessionFirst.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // The timed next() above has already taken the first frame.
    drained = 1;
    drainRest();
    start = std::chrono::steady_clock::now();
    // Restoring the voice cache lies inside the timed span, so about 24 MiB of copying counts as
    // bare cost. Fresh arrays keep the snapshot apart from what the predictions are handed.
    bare.caches.clear();
    for (const auto& c : voiceCaches) {
      MultiArray copy(c.shape(), c.dataType());
      c.copyInto(copy);
      bare.caches.push_back(copy);
    }
    bare.positions = voicePositions;
    // Continues at the restored position, 125, so only the text's tokens are prefilled.
    bare.prefill(tokens);
    bare.frames(1);
    bareSessionFirst.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  session->finish();
  std::sort(sessionFirst.begin(), sessionFirst.end());
  std::sort(bareSessionFirst.begin(), bareSessionFirst.end());
  // For an even number of runs this takes the upper of the two middle values, e.g. the third
  // smallest of four.
  const double sessionMs = sessionFirst[sessionFirst.size() / 2], bareSessionMs = bareSessionFirst[bareSessionFirst.size() / 2];
  std::printf("session next text first frame: %.1f ms; bare %.1f ms; ratio %.3fx, over bare %+.1f ms "
              "(target <= 1.1x bare + 5 ms)\n",
              sessionMs, bareSessionMs, sessionMs / bareSessionMs, sessionMs - bareSessionMs);
  return 0;
}
