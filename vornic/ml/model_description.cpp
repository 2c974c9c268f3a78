#include "vornic/ml/model_description.h"

#include <nlohmann/json.hpp>

namespace vornic {

namespace {
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += std::to_string(shape[k]);
  }
  return s + "]";
}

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

FeatureDescription featureFromJson(const nlohmann::json& j, const char* section) {
  if (!j.is_object()) throw MultiArrayError(std::string("an entry of \"") + section + "\" is not an object");
  FeatureDescription f;
  if (!j.contains("name") || !j["name"].is_string())
    throw MultiArrayError(std::string("an entry of \"") + section + "\" has no \"name\"");
  f.name = j["name"].get<std::string>();
  f.dataType = multiArrayDataTypeFromString(j.value("dataType", std::string("float32")));
  if (!j.contains("shape") || !j["shape"].is_array())
    throw MultiArrayError("feature \"" + f.name + "\" has no \"shape\"");
  f.shape = j["shape"].get<std::vector<int64_t>>();
  if (j.contains("enumeratedShapes")) f.enumeratedShapes = j["enumeratedShapes"].get<std::vector<std::vector<int64_t>>>();
  if (j.contains("shapeRange")) {
    for (const auto& r : j["shapeRange"]) {
      if (!r.is_array() || r.size() != 2) throw MultiArrayError("feature \"" + f.name + "\" has a bad \"shapeRange\"");
      f.shapeRange.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
    }
    if (f.shapeRange.size() != f.shape.size())
      throw MultiArrayError("feature \"" + f.name + "\" has a \"shapeRange\" of another rank than its shape");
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
    if (j.contains("states"))
      for (const auto& f : j["states"]) d.states.push_back(featureFromJson(f, "states"));
    if (j.contains("metadata") && j["metadata"].is_object())
      for (auto& [k, v] : j["metadata"].items()) d.metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
  } catch (const nlohmann::json::exception& e) {
    throw MultiArrayError(std::string("has a malformed entry (") + e.what() + ")");
  }
  if (d.outputs.empty()) throw MultiArrayError("lists no outputs");
  return d;
}

}  // namespace vornic
