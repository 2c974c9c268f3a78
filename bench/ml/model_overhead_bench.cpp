// Per-call cost of a prediction through the model runtime against calling the same TorchScript
// module directly, for a tiny model and a joint-sized (640 x 1030) model.
#include <benchmark/benchmark.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/alternating_median.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/ml/model.h"

namespace {

using namespace vornic;

struct Fixture {
  testing::TempDir dir{"vornic-bench"};
  std::shared_ptr<Model> model;
  torch::jit::Module direct;
  int64_t inWidth;
  int64_t outWidth;

  Fixture(int64_t in, int64_t out) : inWidth(in), outWidth(out) {
    testing::FixtureModelSpec spec;
    spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["logits"] = torch.matmul(x["input"], self.weight)
    return out
)";
    std::vector<float> w(static_cast<size_t>(in * out), 0.001f);
    spec.buffers["weight"] = {{in, out}, w, {}};
    spec.description.inputs = {testing::feature("input", {1, in})};
    spec.description.outputs = {testing::feature("logits", {1, out})};
    auto folder = testing::writeFixtureModel(dir / "Bench.mlmodelc", spec);
    // One thread: the wrapper's cost is what is measured, not thread scheduling on a busy machine.
    ModelConfiguration configuration;
    configuration.threadCount = 1;
    model = Model::load(folder, configuration);
    direct = torch::jit::load((folder / "model.pt").string());
    direct.eval();
  }
};

Fixture& tiny() {
  static Fixture f(4, 4);
  return f;
}
Fixture& joint() {
  static Fixture f(640, 1030);
  return f;
}

void runtimeCall(Fixture& f, MultiArray& input, MultiArray& backing) {
  DictionaryFeatureProvider provider;
  provider.set("input", input);
  PredictionOptions options;
  options.outputBackings["logits"] = backing;
  auto out = f.model->prediction(provider, options);
  benchmark::DoNotOptimize(out);
}

void directCall(Fixture& f, at::Tensor& input, at::Tensor& output) {
  c10::InferenceMode guard;
  c10::Dict<std::string, at::Tensor> d;
  d.insert("input", input);
  auto r = f.direct.forward({d}).toGenericDict();
  output.copy_(r.at("logits").toTensor());
}

void BM_Runtime(benchmark::State& state, Fixture& (*get)()) {
  Fixture& f = get();
  MultiArray input({1, f.inWidth}, MultiArrayDataType::Float32);
  MultiArray backing({1, f.outWidth}, MultiArrayDataType::Float32);
  for (auto _ : state) runtimeCall(f, input, backing);
}

void BM_Direct(benchmark::State& state, Fixture& (*get)()) {
  Fixture& f = get();
  at::Tensor input = torch::zeros({1, f.inWidth});
  at::Tensor output = torch::zeros({1, f.outWidth});
  for (auto _ : state) directCall(f, input, output);
}

BENCHMARK_CAPTURE(BM_Runtime, tiny, tiny);
BENCHMARK_CAPTURE(BM_Direct, tiny, tiny);
BENCHMARK_CAPTURE(BM_Runtime, joint_640x1030, joint);
BENCHMARK_CAPTURE(BM_Direct, joint_640x1030, joint);

void printSummary(const char* name, Fixture& f) {
  MultiArray input({1, f.inWidth}, MultiArrayDataType::Float32);
  MultiArray backing({1, f.outWidth}, MultiArrayDataType::Float32);
  at::Tensor tin = torch::zeros({1, f.inWidth});
  at::Tensor tout = torch::zeros({1, f.outWidth});
  auto [viaRuntime, viaTorch] =
      bench::alternatingMedianMicros([&] { runtimeCall(f, input, backing); }, [&] { directCall(f, tin, tout); });
  std::printf("%-16s runtime %8.2f us/call  libtorch %8.2f us/call  overhead %6.2f us (%.1f%%)\n", name, viaRuntime,
              viaTorch, viaRuntime - viaTorch, 100.0 * (viaRuntime - viaTorch) / viaTorch);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nPer-call overhead of the model runtime (targets: < 10 us per call, < 5%% on the joint-sized model)\n");
  printSummary("tiny", tiny());
  printSummary("joint 640x1030", joint());
  return 0;
}
