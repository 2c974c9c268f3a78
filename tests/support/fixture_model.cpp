/*
 * Compiles TorchScript source into a module and saves it with its feature description in one
 * folder. The file names come from Model's constants, so writer and loader share them, and a
 * custom resolver makes the test operators visible to the source.
 */
#include "tests/support/fixture_model.h"

#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <fstream>

#include "vornic/ml/model.h"

namespace vornic::testing {

namespace {

// Fixture sources may call the tests' own operators (model_gate.h) as vornic_test.<name>.
struct FixtureResolver : torch::jit::NativeResolver {
  std::shared_ptr<torch::jit::SugaredValue> resolveValue(const std::string& name, torch::jit::GraphFunction& m,
                                                         const torch::jit::SourceRange& loc) override {
    // Other names go to the base resolver, which supplies torch itself.
    if (name == "vornic_test") return std::make_shared<torch::jit::BuiltinModule>("vornic_test");
    return NativeResolver::resolveValue(name, m, loc);
  }
};

}  // namespace

FeatureDescription feature(const std::string& name, std::vector<int64_t> shape, MultiArrayDataType type) {
  FeatureDescription f;
  f.name = name;
  f.shape = std::move(shape);
  f.dataType = type;
  return f;
}

std::filesystem::path writeFixtureModel(const std::filesystem::path& folder, const FixtureModelSpec& spec) {
  std::filesystem::create_directories(folder);
  torch::jit::Module module("Fixture");
  for (const auto& [name, t] : spec.buffers) {
    at::Tensor tensor;
    // The number of values must match the product of the shape, or reshape throws.
    if (!t.ints.empty()) {
      tensor = torch::tensor(t.ints, torch::kInt).reshape(t.shape).clone();
    } else {
      tensor = torch::tensor(t.floats, torch::kFloat).reshape(t.shape).clone();
    }
    module.register_buffer(name, tensor);
  }
  // Buffers have to be registered before this, because compiling the source resolves self.<name>
  // against the module's existing attributes.
  module.define(spec.source, std::make_shared<FixtureResolver>());
  module.save((folder / Model::kModelFileName).string());
  std::ofstream out(folder / Model::kDescriptionFileName, std::ios::binary | std::ios::trunc);
  out << spec.description.toJson();
  return folder;
}

}  // namespace vornic::testing
