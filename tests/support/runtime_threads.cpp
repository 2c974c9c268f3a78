#include "tests/support/runtime_threads.h"

#include <ATen/Parallel.h>

#include <thread>

#include "tests/support/fixture_model.h"
#include "vornic/ml/model.h"

namespace vornic::testing {

int runtimeThreadCountHere() { return at::get_num_threads(); }

std::string describeRuntimeThreadCounts(const std::filesystem::path& folder) {
  const auto describe = [](int here, int other) {
    return "this thread " + std::to_string(here) + ", a new thread " + std::to_string(other);
  };
  int other = 0;
  std::thread([&] { other = inferenceThreadCount(); }).join();
  const std::string before = describe(inferenceThreadCount(), other);

  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": x["a"] + 1.0}
)";
  spec.description.inputs = {feature("a", {2, 3})};
  spec.description.outputs = {feature("y", {2, 3})};
  const auto model = Model::load(writeFixtureModel(folder, spec));
  const auto predict = [&] {
    DictionaryFeatureProvider in;
    in.set("a", MultiArray::fromFloats(std::vector<float>(6, 1.0f), {2, 3}));
    (void)model->prediction(in);
    return runtimeThreadCountHere();
  };
  std::thread([&] { other = predict(); }).join();
  return "before a load: " + before + "; after: " + describe(predict(), other);
}

}  // namespace vornic::testing
