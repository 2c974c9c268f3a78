#include "vornic/ml/model_description.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "vornic/core/json_text.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

namespace {
bool matches(const std::vector<int64_t>& pattern, const std::vector<int64_t>& actual) {
  if (pattern.size() != actual.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k)
    if (pattern[k] >= 0 && pattern[k] != actual[k]) return false;
  return true;
}

nlohmann::json featureToJson(const FeatureDescription& f) {
  nlohmann::json j;
  j["name"] = f.name;
  j["dataType"] = std::string(toString(f.dataType));
  j["shape"] = f.shape;
  if (!f.enumeratedShapes.empty()) j["enumeratedShapes"] = f.enumeratedShapes;
  if (!f.shapeRange.empty()) {
    nlohmann::json r = nlohmann::json::array();
    for (auto [lo, hi] : f.shapeRange) r.push_back({lo, hi});
    j["shapeRange"] = r;
  }
  if (f.isOptional) j["optional"] = true;
  return j;
}

// What one array of a model's check run may hold, and all of them together. A load runs the
// model once on zero inputs (and a zero state) of the described shapes, so every dimension read
// here becomes memory allocated and zeroed for a folder that may be damaged or hostile. The
// largest arrays the toolkit's models take hold a few million elements (15 s of audio, a
// decoder's cache); 2^28 elements (1 GiB of 32-bit floats) leaves a wide margin for models of
// one's own, and refuses what no model has: dimensions of 2^31 (gigabytes of zeros) or products
// beyond a 64-bit count. Components size arrays from described outputs too, so the limit holds
// for every feature.
constexpr int64_t kMaxArrayElements = int64_t{1} << 28;

std::string featureError(const std::string& feature, const char* field, const std::string& problem) {
  return "feature \"" + feature + "\": \"" + field + "\" " + problem;
}

// A dimension as the file gives it: a whole number that fits 64 bits, never rounded or wrapped.
int64_t dimensionFrom(const nlohmann::json& value, const std::string& feature, const char* field) {
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
    throw MultiArrayError(
        featureError(feature, field, "entry " + jsonQuote(value) + " is not a whole number within 64 bits"));
  return value.get<int64_t>();
}

// A shape: dimensions of 0 or more, or -1 for a flexible one.
std::vector<int64_t> shapeFrom(const nlohmann::json& value, const std::string& feature, const char* field) {
  if (!value.is_array()) throw MultiArrayError(featureError(feature, field, "entry is not a list"));
  std::vector<int64_t> shape;
  for (const auto& d : value) {
    shape.push_back(dimensionFrom(d, feature, field));
    if (shape.back() < -1)
      throw MultiArrayError(featureError(
          feature, field, "dimension " + std::to_string(shape.back()) + " is neither 0 or more nor -1 (flexible)"));
  }
  return shape;
}

// Elements the contiguous strides of a shape span, a zero or flexible dimension counted as one;
// refused above the limit before any product can overflow.
void checkElements(const std::vector<int64_t>& shape, const std::string& feature, const char* field) {
  int64_t elements = 1;
  for (int64_t d : shape) {
    const int64_t extent = std::max<int64_t>(d, 1);
    if (extent > kMaxArrayElements / elements)
      throw MultiArrayError(featureError(feature, field,
                                         shapeText(shape) + " holds more than " + std::to_string(kMaxArrayElements) +
                                             " elements, more than a model's array may hold"));
    elements *= extent;
  }
}

FeatureDescription featureFromJson(const nlohmann::json& j, const char* section) {
  if (!j.is_object()) throw MultiArrayError(std::string("an entry of \"") + section + "\" is not an object");
  FeatureDescription f;
  if (!j.contains("name") || !j["name"].is_string())
    throw MultiArrayError(std::string("an entry of \"") + section + "\" has no \"name\"");
  f.name = j["name"].get<std::string>();
  f.dataType = multiArrayDataTypeFromString(j.value("dataType", std::string("float32")));
  if (!j.contains("shape") || !j["shape"].is_array())
    throw MultiArrayError("feature \"" + f.name + "\" has no \"shape\"");
  f.shape = shapeFrom(j["shape"], f.name, "shape");
  checkElements(f.shape, f.name, "shape");
  if (j.contains("enumeratedShapes")) {
    const auto& shapes = j["enumeratedShapes"];
    if (!shapes.is_array()) throw MultiArrayError(featureError(f.name, "enumeratedShapes", "is not a list"));
    for (const auto& s : shapes) {
      f.enumeratedShapes.push_back(shapeFrom(s, f.name, "enumeratedShapes"));
      checkElements(f.enumeratedShapes.back(), f.name, "enumeratedShapes");
    }
  }
  if (j.contains("shapeRange")) {
    if (!j["shapeRange"].is_array()) throw MultiArrayError(featureError(f.name, "shapeRange", "is not a list"));
    for (const auto& r : j["shapeRange"]) {
      if (!r.is_array() || r.size() != 2) throw MultiArrayError("feature \"" + f.name + "\" has a bad \"shapeRange\"");
      const int64_t lo = dimensionFrom(r[0], f.name, "shapeRange");
      const int64_t hi = dimensionFrom(r[1], f.name, "shapeRange");
      // The upper bound only constrains inputs; -1 leaves it open.
      if (lo < 0 || (hi != -1 && hi < lo))
        throw MultiArrayError(
            featureError(f.name, "shapeRange",
                         "entry [" + std::to_string(lo) + ", " + std::to_string(hi) +
                             "] is not a range from 0 or more to as much or more (or -1 for no end)"));
      f.shapeRange.emplace_back(lo, hi);
    }
    if (f.shapeRange.size() != f.shape.size())
      throw MultiArrayError("feature \"" + f.name + "\" has a \"shapeRange\" of another rank than its shape");
    checkElements(f.checkRunShape(), f.name, "shapeRange");
  }
  f.isOptional = j.value("optional", false);
  return f;
}
}  // namespace

bool FeatureDescription::accepts(const std::vector<int64_t>& actual) const {
  if (!enumeratedShapes.empty()) {
    for (const auto& s : enumeratedShapes)
      if (matches(s, actual)) return true;
    return false;
  }
  if (!shapeRange.empty()) {
    if (actual.size() != shapeRange.size()) return false;
    for (size_t k = 0; k < actual.size(); ++k) {
      auto [lo, hi] = shapeRange[k];
      if (actual[k] < lo || (hi >= 0 && actual[k] > hi)) return false;
    }
    return true;
  }
  return matches(shape, actual);
}

std::vector<int64_t> FeatureDescription::checkRunShape() const {
  std::vector<int64_t> shape = enumeratedShapes.empty() ? this->shape : enumeratedShapes.front();
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] < 0) shape[k] = k < shapeRange.size() ? std::max<int64_t>(shapeRange[k].first, 1) : 1;
  }
  return shape;
}

std::string FeatureDescription::describeConstraint() const {
  if (!enumeratedShapes.empty()) {
    std::string s = "one of ";
    for (size_t i = 0; i < enumeratedShapes.size(); ++i) s += (i ? ", " : "") + shapeText(enumeratedShapes[i]);
    return s;
  }
  if (!shapeRange.empty()) {
    std::string s = "within [";
    for (size_t k = 0; k < shapeRange.size(); ++k) {
      s += (k ? ", " : "") + std::to_string(shapeRange[k].first) + ".." +
           (shapeRange[k].second < 0 ? std::string("*") : std::to_string(shapeRange[k].second));
    }
    return s + "]";
  }
  return shapeText(shape);
}

const FeatureDescription* ModelDescription::input(const std::string& name) const {
  for (const auto& f : inputs)
    if (f.name == name) return &f;
  return nullptr;
}
const FeatureDescription* ModelDescription::output(const std::string& name) const {
  for (const auto& f : outputs)
    if (f.name == name) return &f;
  return nullptr;
}

std::string ModelDescription::toJson() const {
  nlohmann::json j;
  j["format"] = 1;
  j["inputs"] = nlohmann::json::array();
  j["outputs"] = nlohmann::json::array();
  for (const auto& f : inputs) j["inputs"].push_back(featureToJson(f));
  for (const auto& f : outputs) j["outputs"].push_back(featureToJson(f));
  if (!states.empty()) {
    j["states"] = nlohmann::json::array();
    for (const auto& f : states) j["states"].push_back(featureToJson(f));
  }
  if (!metadata.empty()) j["metadata"] = metadata;
  return j.dump(2);
}

ModelDescription ModelDescription::fromJson(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw MultiArrayError(std::string("not valid JSON (") + e.what() + ")");
  }
  if (!j.is_object()) throw MultiArrayError("not a JSON object");
  ModelDescription d;
  try {
    for (const char* section : {"inputs", "outputs"}) {
      if (!j.contains(section) || !j[section].is_array())
        throw MultiArrayError(std::string("has no \"") + section + "\" list");
    }
    for (const auto& f : j["inputs"]) d.inputs.push_back(featureFromJson(f, "inputs"));
    for (const auto& f : j["outputs"]) d.outputs.push_back(featureFromJson(f, "outputs"));
    if (j.contains("states")) {
      if (!j["states"].is_array()) throw MultiArrayError("has a \"states\" entry that is not a list");
      for (const auto& f : j["states"]) d.states.push_back(featureFromJson(f, "states"));
    }
    // A value other than text is kept as its JSON text, written without recursion.
    if (j.contains("metadata") && j["metadata"].is_object())
      for (auto& [k, v] : j["metadata"].items()) d.metadata[k] = v.is_string() ? v.get<std::string>() : jsonText(v);
  } catch (const nlohmann::json::exception& e) {
    throw MultiArrayError(std::string("has a malformed entry (") + e.what() + ")");
  }
  if (d.outputs.empty()) throw MultiArrayError("lists no outputs");
  // Each array of the check run is within the limit; together they must be too.
  int64_t checkRunElements = 0;
  for (const auto* features : {&d.inputs, &d.states}) {
    for (const auto& f : *features) {
      if (f.isOptional) continue;
      int64_t elements = 1;
      for (int64_t dim : f.checkRunShape()) elements *= dim;
      checkRunElements += elements;
      if (checkRunElements > kMaxArrayElements)
        throw MultiArrayError("has \"inputs\" and \"states\" of more than " + std::to_string(kMaxArrayElements) +
                              " elements in all, more than a model's check run may hold");
    }
  }
  return d;
}

}  // namespace vornic
