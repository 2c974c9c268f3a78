// Per-call cost of a prediction through the model runtime against calling the same TorchScript
// module directly, for a tiny model and a joint-sized (640 x 1030) model; and the same calls on
// the thread that forked a child (models loaded before the fork, as a pre-forking server does)
// against this program's own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <torch/script.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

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
  int64_t rows;
  int64_t inWidth;
  int64_t outWidth;

  // `threads` 0: the default count.
  Fixture(int64_t rows, int64_t in, int64_t out, int threads = 1) : rows(rows), inWidth(in), outWidth(out) {
    testing::FixtureModelSpec spec;
    spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["logits"] = torch.matmul(x["input"], self.weight)
    return out
)";
    std::vector<float> w(static_cast<size_t>(in * out), 0.001f);
    spec.buffers["weight"] = {{in, out}, w, {}};
    spec.description.inputs = {testing::feature("input", {rows, in})};
    spec.description.outputs = {testing::feature("logits", {rows, out})};
    auto folder = testing::writeFixtureModel(dir / "Bench.mlmodelc", spec);
    // One thread for the wrapper's cost: what is measured, not thread scheduling on a busy machine.
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    model = Model::load(folder, configuration);
    direct = torch::jit::load((folder / "model.pt").string());
    direct.eval();
  }
};

Fixture& tiny() {
  static Fixture f(1, 4, 4);
  return f;
}
Fixture& joint() {
  static Fixture f(1, 640, 1030);
  return f;
}
// 64 frames through a joint-sized layer with the default thread count: a call the runtime splits.
Fixture& frames() {
  static Fixture f(64, 640, 1030, 0);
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
  MultiArray input({f.rows, f.inWidth}, MultiArrayDataType::Float32);
  MultiArray backing({f.rows, f.outWidth}, MultiArrayDataType::Float32);
  for (auto _ : state) runtimeCall(f, input, backing);
}

void BM_Direct(benchmark::State& state, Fixture& (*get)()) {
  Fixture& f = get();
  at::Tensor input = torch::zeros({f.rows, f.inWidth});
  at::Tensor output = torch::zeros({f.rows, f.outWidth});
  for (auto _ : state) directCall(f, input, output);
}

BENCHMARK_CAPTURE(BM_Runtime, tiny, tiny);
BENCHMARK_CAPTURE(BM_Direct, tiny, tiny);
BENCHMARK_CAPTURE(BM_Runtime, joint_640x1030, joint);
BENCHMARK_CAPTURE(BM_Direct, joint_640x1030, joint);

void printSummary(const char* name, Fixture& f) {
  MultiArray input({f.rows, f.inWidth}, MultiArrayDataType::Float32);
  MultiArray backing({f.rows, f.outWidth}, MultiArrayDataType::Float32);
  at::Tensor tin = torch::zeros({f.rows, f.inWidth});
  at::Tensor tout = torch::zeros({f.rows, f.outWidth});
  auto [viaRuntime, viaTorch] =
      bench::alternatingMedianMicros([&] { runtimeCall(f, input, backing); }, [&] { directCall(f, tin, tout); });
  std::printf("%-16s runtime %8.2f us/call  libtorch %8.2f us/call  overhead %6.2f us (%.1f%%)\n", name, viaRuntime,
              viaTorch, viaRuntime - viaTorch, 100.0 * (viaRuntime - viaTorch) / viaTorch);
}

// Microseconds per call in this program and on the forking thread of a child forked from it:
// {this program, the child}. Batches alternate between the two processes, one waiting while the
// other runs, so that load from elsewhere falls on both alike. {0, 0} when the child failed.
std::pair<double, double> hereAndInAChildMicros(const std::function<void()>& call, int batches = 31,
                                                int perBatch = 50) {
  const auto time = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perBatch; ++i) call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / perBatch;
  };
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return {0, 0};
  const pid_t child = ::fork();
  if (child < 0) return {0, 0};
  if (child == 0) {
    ::alarm(600);  // a call that hangs ends the child, not the benchmark
    ::close(toChild[1]);
    ::close(fromChild[0]);
    char request = 0;
    while (::read(toChild[0], &request, 1) == 1 && request == 'b') {
      const double micros = time();
      if (::write(fromChild[1], &micros, sizeof micros) != sizeof micros) break;
    }
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::vector<double> here, there;
  for (int b = 0; b < batches; ++b) {
    here.push_back(time());
    double micros = 0;
    if (::write(toChild[1], "b", 1) != 1 || ::read(fromChild[0], &micros, sizeof micros) != sizeof micros) break;
    there.push_back(micros);
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (there.size() != here.size()) return {0, 0};
  std::sort(here.begin(), here.end());
  std::sort(there.begin(), there.end());
  return {here[here.size() / 2], there[there.size() / 2]};
}

void printForkedSummary(const char* name, Fixture& f) {
  MultiArray input({f.rows, f.inWidth}, MultiArrayDataType::Float32);
  MultiArray backing({f.rows, f.outWidth}, MultiArrayDataType::Float32);
  runtimeCall(f, input, backing);  // this thread's first call, before the fork
  const auto [here, inChild] = hereAndInAChildMicros([&] { runtimeCall(f, input, backing); });
  if (inChild == 0) {
    std::printf("%-16s the child failed\n", name);
    return;
  }
  std::printf("%-16s this program %8.2f us/call  a child's forking thread %8.2f us/call  ratio %.2f\n", name, here,
              inChild, inChild / here);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nPer-call overhead of the model runtime (targets: < 10 us per call, < 5%% on the joint-sized model)\n");
  printSummary("tiny", tiny());
  printSummary("joint 640x1030", joint());
  std::printf("\nA model call on the thread that forked a child (its models loaded before the fork) against the same\n"
              "call in this program (1 thread; the last %d, the default)\n",
              defaultInferenceThreadCount());
  printForkedSummary("tiny", tiny());
  printForkedSummary("joint 640x1030", joint());
  // Loaded last: its count becomes the process's.
  printForkedSummary("64x640x1030", frames());
  return 0;
}
