/*
 * Reports how many threads the tensor runtime uses on the calling thread and on a new one, before
 * and after a model load. An operator registered during static initialization measures the team
 * inside a model call, and a tiny scripted model returns that number. Two further functions run
 * two-thread work without a model.
 */
#include "tests/support/runtime_threads.h"

#include <ATen/Parallel.h>
#include <omp.h>
#include <torch/library.h>
#include <torch/torch.h>

#include <atomic>
#include <thread>

#include "tests/support/fixture_model.h"
#include "vornic/ml/model.h"

namespace vornic::testing {

namespace {

at::Tensor teamSize(const at::Tensor&) {
  std::atomic<int> largest{1};
  at::parallel_for(0, 1 << 12, 1, [&](int64_t, int64_t) {
    const int here = omp_get_num_threads();
    // A failed exchange reloads seen, so the loop ends once a count at least as large is stored.
    for (int seen = largest.load(); here > seen && !largest.compare_exchange_weak(seen, here);) {
    }
  });
  return at::tensor({largest.load()}, at::kInt);
}

// Never torn down, as the gate's library (model_gate.cpp).
const bool registered = [] {
  auto* library = new torch::Library(torch::Library::FRAGMENT, "vornic_test", c10::nullopt, __FILE__, __LINE__);
  library->def("team_size(Tensor x) -> Tensor", &teamSize);
  return true;
}();

}  // namespace

std::string describeRuntimeThreadCounts(const std::filesystem::path& folder) {
  const auto describe = [](int here, int other) {
    return "this thread " + std::to_string(here) + ", a new thread " + std::to_string(other);
  };
  int other = 0;
  std::thread([&] { other = inferenceThreadCount(); }).join();
  // Both counts are taken before Model::load below, so that they show the state a load has not
  // touched.
  const std::string before = describe(inferenceThreadCount(), other);

  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": x["a"] + 1.0, "threads": vornic_test.team_size(x["a"])}
)";
  spec.description.inputs = {feature("a", {2, 3})};
  spec.description.outputs = {feature("y", {2, 3}), feature("threads", {1}, MultiArrayDataType::Int32)};
  const auto model = Model::load(writeFixtureModel(folder, spec));
  const auto predict = [&] {
    DictionaryFeatureProvider in;
    in.set("a", MultiArray::fromFloats(std::vector<float>(6, 1.0f), {2, 3}));
    return model->prediction(in)->multiArray("threads").intAt(0);
  };
  std::thread([&] { other = predict(); }).join();
  return "before a load: " + before + "; after: " + describe(predict(), other);
}

int runOwnParallelRegion() {
  std::atomic<int> team{0};
#pragma omp parallel num_threads(2)
  // Both threads store the same size; the atomic keeps that from being a data race.
  team = omp_get_num_threads();
  return team.load();
}

float useTensorRuntimeDirectly() {
  at::set_num_threads(2);
  const at::Tensor a = at::full({512, 512}, 0.01f);
  // Each product entry is 512 * 0.0001 = 0.0512, so 262144 entries of 1.0256 sum to about 268855.
  return (at::mm(a, a) * 0.5 + 1.0).sum().item<float>();
}

}  // namespace vornic::testing
