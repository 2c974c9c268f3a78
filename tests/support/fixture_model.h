#pragma once
// Builds tiny TorchScript models in the compiled-model folder form, in place of real weights.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vornic/ml/model_description.h"

namespace vornic::testing {

// A tensor registered on the fixture module as a buffer (self.<name>).
struct FixtureTensor {
  std::vector<int64_t> shape;
  std::vector<float> floats;   // used when ints is empty
  std::vector<int32_t> ints;   // a 32-bit integer tensor when non-empty
};

struct FixtureModelSpec {
  // TorchScript source of the module's methods; must define
  //   def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]
  std::string source;
  std::map<std::string, FixtureTensor> buffers;
  ModelDescription description;
};

// Writes folder/model.pt and folder/coremldata.bin; returns folder.
std::filesystem::path writeFixtureModel(const std::filesystem::path& folder, const FixtureModelSpec& spec);

// Shorthand for a feature description.
FeatureDescription feature(const std::string& name, std::vector<int64_t> shape,
                           MultiArrayDataType type = MultiArrayDataType::Float32);

}  // namespace vornic::testing
