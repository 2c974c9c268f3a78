// Greedy generation of 100 ids on the decoder-only recogniser's stateful decoder, beside the
// same TorchScript module called bare (its forward with the same inputs, caches fed back) in
// the same run; "tokens_per_second" for both. Target: generation within 1.05x of bare.
//
// The decoder has random weights and the real widths: 2 layers of the published shape (1,024
// wide, 16 query and 8 key-value heads of 128, 3,072 feed-forward), a 512-position key-value
// cache updated in place, and a low-rank head onto all 151,936 scores.
#include <benchmark/benchmark.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <cstdlib>
#include <memory>

#include "tests/support/fixture_model.h"
#include "tests/support/fixture_qwen3.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/qwen3_generation.h"

namespace {

using namespace vornic;
namespace fs = std::filesystem;

constexpr int64_t kPrompt = 100;
constexpr int64_t kNewTokens = 100;
// The script below loops over range(2) by itself, so a change here has to be made there too.
constexpr int kLayers = 2;

// One call takes s new rows, stores their keys and values at positions past to past + s, attends
// over everything stored so far and scores the last row only. The 8 key-value heads are repeated
// twice to pair with the 16 query heads, and 0.0883883 is 1 / sqrt(128), the usual scaling for
// heads of 128. kc and vc are the caller's own tensors, so the slice assignments change the caches
// passed in.
const char* kSource = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    h = x["hidden_states"][0]
    cos = x["position_cos"][0].unsqueeze(0)
    sin = x["position_sin"][0].unsqueeze(0)
    mask = x["attention_mask"][0]
    kc = x["key_cache"]
    vc = x["value_cache"]
    past = int(x["cache_length"][0].item())
    s = h.shape[0]
    for l in range(2):
        q = torch.matmul(h, self.wq[l]).view(s, 16, 128).transpose(0, 1)
        k = torch.matmul(h, self.wk[l]).view(s, 8, 128).transpose(0, 1)
        v = torch.matmul(h, self.wv[l]).view(s, 8, 128).transpose(0, 1)
        q = q * cos + torch.cat([-q[:, :, 64:], q[:, :, :64]], 2) * sin
        k = k * cos + torch.cat([-k[:, :, 64:], k[:, :, :64]], 2) * sin
        kc[l, :, past:past + s] = k
        vc[l, :, past:past + s] = v
        keys = kc[l, :, :past + s].repeat_interleave(2, 0)
        values = vc[l, :, :past + s].repeat_interleave(2, 0)
        att = torch.softmax(torch.matmul(q, keys.transpose(1, 2)) * 0.08838834764831845 + mask, -1)
        h = h + torch.matmul(torch.matmul(att, values).transpose(0, 1).reshape(s, 2048), self.wo[l])
        up = torch.matmul(h, self.w1[l])
        gate = up * torch.sigmoid(up)
        h = h + torch.matmul(gate * torch.matmul(h, self.w3[l]), self.w2[l])
    logits = torch.matmul(torch.matmul(h[s - 1:s], self.proj), self.lm) + self.bias
    out: Dict[str, Tensor] = {}
    out["logits"] = logits.unsqueeze(0)
    out["key_cache"] = kc
    out["value_cache"] = vc
    out["cache_length"] = x["cache_length"] + float(s)
    return out
)";

// Member order matters: folder is built from dir. The temporary directory also has to outlive the
// constructor, because the bare benchmark loads the module from it again.
struct Setup {
  testing::TempDir dir{"qwen3-gen-bench"};
  fs::path folder = dir / "qwen3_asr_decoder_stateful.mlmodelc";
  Qwen3AsrModels models;
  std::vector<std::vector<float>> prompt;
  Qwen3RoPE rope;

  Setup() {
    // The fixed seed gives the same weights and prompt on each start of the program.
    torch::manual_seed(7);
    torch::jit::Module module("Decoder");
    const auto weight = [](std::vector<int64_t> shape) { return torch::randn(shape) * 0.02; };
    // Query weights map 1,024 to 2,048, which is 16 heads of 128; key and value weights map to
    // 1,024, which is 8 heads of 128.
    module.register_buffer("wq", weight({kLayers, 1024, 2048}));
    module.register_buffer("wk", weight({kLayers, 1024, 1024}));
    module.register_buffer("wv", weight({kLayers, 1024, 1024}));
    module.register_buffer("wo", weight({kLayers, 2048, 1024}));
    module.register_buffer("w1", weight({kLayers, 1024, 3072}));
    module.register_buffer("w3", weight({kLayers, 1024, 3072}));
    module.register_buffer("w2", weight({kLayers, 3072, 1024}));
    // Going through 128 values takes about 19.6 million weights, where a direct 1,024 by 151,936
    // head would take about 155.6 million.
    module.register_buffer("proj", weight({1024, 128}));
    module.register_buffer("lm", weight({128, 151936}));
    auto bias = torch::zeros({151936});
    bias[151643] = -1e9;  // never an end token: every run generates all 100 ids
    bias[151645] = -1e9;
    module.register_buffer("bias", bias);
    module.define(kSource);
    fs::create_directories(folder);
    module.save((folder / Model::kModelFileName).string());
    ModelDescription description;
    using testing::feature;
    description.inputs = {feature("hidden_states", {1, -1, 1024}), feature("position_cos", {1, -1, 128}),
                          feature("position_sin", {1, -1, 128}), feature("attention_mask", {1, 1, -1, -1})};
    description.outputs = {feature("logits", {1, 1, 151936})};
    // The caches and their length are described as states rather than inputs, although the module
    // reads them from the same dictionary.
    description.states = {feature("key_cache", {kLayers, 8, 512, 128}), feature("value_cache", {kLayers, 8, 512, 128}),
                          feature("cache_length", {1})};
    testing::writeFile(folder / Model::kDescriptionFileName, description.toJson());

    testing::writeFixtureQwen3Embeddings(dir / "e.bin", {});
    // The module and its description must both be on disk before this load.
    models.decoderStateful = Model::load(folder);
    models.embeddingWeights = std::make_shared<EmbeddingWeights>(dir / "e.bin");
    const auto rows = torch::randn({kPrompt, 1024});
    // Each row is copied into its own vector, since the tensor is gone when the constructor ends.
    for (int64_t r = 0; r < kPrompt; ++r) prompt.emplace_back(rows[r].data_ptr<float>(), rows[r].data_ptr<float>() + 1024);
  }
};

// Built on the first call and then shared, so both benchmarks use the same weights and prompt, and
// repeated calls by the benchmark library do not build the model again.
Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_Generate(benchmark::State& state) {
  auto& s = setup();
  const AppLogger logger = AppLogger::systemLogOnly("Vornic", "Qwen3AsrManager");
  for (auto _ : state) {
    const auto ids = Qwen3Generation::generate(s.prompt, kPrompt, kNewTokens, s.models, s.rope, logger);
    // The rate below assumes 100 ids per iteration, so a shorter result would make it too high.
    if (static_cast<int64_t>(ids.size()) != kNewTokens) state.SkipWithError("generation stopped early");
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(kNewTokens * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareModule(benchmark::State& state) {
  auto& s = setup();
  auto module = torch::jit::load((s.folder / Model::kModelFileName).string());
  module.eval();
  const auto table = [&](const std::vector<float>& values, int64_t rows) {
    // from_blob only borrows the vector's memory; clone() gives the tensor its own copy.
    return torch::from_blob(const_cast<float*>(values.data()), {1, rows, 128}, torch::kFloat).clone();
  };
  for (auto _ : state) {
    c10::InferenceMode guard;
    // Fresh caches and a zero length let each iteration start at position 0. Making them is part
    // of the timed work.
    auto keys = torch::zeros({kLayers, 8, 512, 128});
    auto values = torch::zeros({kLayers, 8, 512, 128});
    auto length = torch::zeros({1});
    auto hidden = torch::empty({1, kPrompt, 1024});
    for (int64_t r = 0; r < kPrompt; ++r) std::copy_n(s.prompt[r].data(), 1024, hidden.data_ptr<float>() + r * 1024);
    const auto rows = s.rope.computeRange(0, kPrompt);
    // Row i may attend to positions 0 to i. The -1e9 above the diagonal is added before the
    // softmax and brings those weights to practically zero: row 0 sees itself and has 99 positions
    // masked.
    auto mask = torch::triu(torch::full({kPrompt, kPrompt}, -1e9f), 1).view({1, 1, kPrompt, kPrompt});
    // Each call replaces keys, values and length with the module's outputs, so calls must follow
    // the order of positions. The result is the id with the highest score.
    auto step = [&](at::Tensor h, at::Tensor cos, at::Tensor sin, at::Tensor m) {
      c10::Dict<std::string, at::Tensor> in;
      in.insert("hidden_states", h);
      in.insert("position_cos", cos);
      in.insert("position_sin", sin);
      in.insert("attention_mask", m);
      in.insert("key_cache", keys);
      in.insert("value_cache", values);
      in.insert("cache_length", length);
      auto out = module.forward({in}).toGenericDict();
      keys = out.at("key_cache").toTensor();
      values = out.at("value_cache").toTensor();
      length = out.at("cache_length").toTensor();
      return out.at("logits").toTensor().flatten().argmax().item<int64_t>();
    };
    int64_t id = step(hidden, table(rows.cos, kPrompt), table(rows.sin, kPrompt), mask);
    // The prompt pass already gave the first id, so the loop runs 99 times, for positions 100 to
    // 198. The last id is not fed back, which leaves 199 of the 512 cache positions used.
    int64_t produced = 1;
    auto h = torch::empty({1, 1, 1024});
    auto cos = torch::empty({1, 1, 128});
    auto sin = torch::empty({1, 1, 128});
    for (int64_t p = kPrompt; produced < kNewTokens; ++p, ++produced) {
      s.models.embeddingWeights->copyEmbedding(id, h.data_ptr<float>());
      s.rope.fill(p, cos.data_ptr<float>(), sin.data_ptr<float>());
      // A single new row has nothing after it to hide, so its mask is all zeros. Its p + 1 columns
      // match the p stored positions plus the new one.
      id = step(h, cos, sin, torch::zeros({1, 1, 1, p + 1}));
    }
    benchmark::DoNotOptimize(id);
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(kNewTokens * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The two are registered in turn, twice each, so a drift in the machine's speed shows up as a
// difference between the two results of one benchmark.
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareModule)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareModule)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
