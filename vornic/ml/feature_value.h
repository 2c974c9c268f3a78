#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vornic/ml/multi_array.h"

namespace vornic {

// One named input or output of a model.
class FeatureValue {
 public:
  enum class Type { multiArray, int64, double_, string };

  FeatureValue(MultiArray array) : type_(Type::multiArray), array_(std::move(array)) {}  // NOLINT implicit
  static FeatureValue fromMultiArray(MultiArray array) { return FeatureValue(std::move(array)); }
  static FeatureValue fromInt64(int64_t v) {
    FeatureValue f;
    f.type_ = Type::int64;
    f.int_ = v;
    return f;
  }
  static FeatureValue fromDouble(double v) {
    FeatureValue f;
    f.type_ = Type::double_;
    f.double_ = v;
    return f;
  }
  static FeatureValue fromString(std::string v) {
    FeatureValue f;
    f.type_ = Type::string;
    f.string_ = std::move(v);
    return f;
  }

  Type type() const { return type_; }
  // The array of a multi-array value; a null handle for other types.
  const MultiArray& multiArrayValue() const { return array_; }
  int64_t int64Value() const { return int_; }
  double doubleValue() const { return double_; }
  const std::string& stringValue() const { return string_; }

 private:
  FeatureValue() = default;
  Type type_ = Type::multiArray;
  MultiArray array_;
  int64_t int_ = 0;
  double double_ = 0;
  std::string string_;
};

// A set of named feature values handed to or returned by a model.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;

  // The array under a name, or a null handle when there is none or it is not an array.
  MultiArray multiArray(const std::string& name) const {
    auto v = featureValue(name);
    return v ? v->multiArrayValue() : MultiArray();
  }
  bool has(const std::string& name) const { return featureValue(name).has_value(); }
};

// A fixed dictionary of values held by reference: arrays placed in it are not copied.
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override {
    std::set<std::string> names;
    for (const auto& [k, v] : features_) names.insert(k);
    return names;
  }
  std::optional<FeatureValue> featureValue(const std::string& name) const override {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, FeatureValue>& features() const { return features_; }
  void set(const std::string& name, FeatureValue value) { features_.insert_or_assign(name, std::move(value)); }

 private:
  std::map<std::string, FeatureValue> features_;
};

}  // namespace vornic
