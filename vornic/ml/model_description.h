#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vornic/ml/multi_array.h"

namespace vornic {

// A feature of a model as its description file gives it. A dimension of -1 is flexible.
struct FeatureDescription {
  std::string name;
  MultiArrayDataType dataType = MultiArrayDataType::Float32;
  std::vector<int64_t> shape;
  // Alternative shapes the input accepts (empty when not enumerated).
  std::vector<std::vector<int64_t>> enumeratedShapes;
  // Per-dimension [lower, upper] bounds (upper -1 for unbounded); empty when not ranged.
  std::vector<std::pair<int64_t, int64_t>> shapeRange;
  bool isOptional = false;

  // The shape of the zero array a load's check run gives this feature: the first enumerated
  // shape, or the shape, with each flexible dimension at its range's lower bound (at least 1).
  std::vector<int64_t> checkRunShape() const;
  // Whether an array of this shape satisfies the constraints.
  bool accepts(const std::vector<int64_t>& actual) const;
  std::string describeConstraint() const;
};

struct ModelDescription {
  std::vector<FeatureDescription> inputs;   // in description order
  std::vector<FeatureDescription> outputs;  // in description order
  std::vector<FeatureDescription> states;
  std::map<std::string, std::string> metadata;  // creator-defined keys

  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
  bool hasOutput(const std::string& name) const { return output(name) != nullptr; }

  // The JSON form kept in a compiled-model folder's "coremldata.bin".
  std::string toJson() const;
  // Throws MultiArrayError naming the problem: malformed JSON, or a dimension, enumerated
  // shape or shape range that is negative, fractional, or more than a model's array may hold.
  static ModelDescription fromJson(const std::string& json);
};

}  // namespace vornic
