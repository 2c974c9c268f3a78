#pragma once
// The model runtime: loads a compiled-model folder and runs predictions.
//
// A compiled-model folder ("Encoder.mlmodelc" and so on) holds:
//   model.pt        a TorchScript module whose forward takes a Dict[str, Tensor] of the named
//                   inputs (plus the state tensors of a stateful model) and returns a
//                   Dict[str, Tensor] of the named outputs (plus the new state tensors);
//   coremldata.bin  the JSON description of inputs, outputs and states (ModelDescription).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/model_configuration.h"
#include "vornic/ml/model_description.h"

namespace vornic {

class ModelError : public Error {
 public:
  // unsupportedFormat: a folder compiled for another runtime; fetching it again cannot help.
  enum class Kind { fileMissing, corruptModel, descriptionMismatch, invalidInput, predictionFailed, unsupportedFormat };
  ModelError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct PredictionOptions {
  // Arrays the named outputs are written into (strides honoured); the output provider then
  // returns these very arrays.
  std::map<std::string, MultiArray> outputBackings;
};

// The state of a stateful model: one array per state feature, carried between predictions.
class ModelState {
 public:
  const std::map<std::string, MultiArray>& values() const { return values_; }
  MultiArray value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? MultiArray() : it->second;
  }
  void setValue(const std::string& name, MultiArray array) { values_[name] = std::move(array); }

 private:
  std::map<std::string, MultiArray> values_;
};

class Model {
 public:
  // File names inside a compiled-model folder.
  static constexpr const char* kModelFileName = "model.pt";
  static constexpr const char* kDescriptionFileName = "coremldata.bin";

  // Throws ModelError naming the file at fault; a configuration that cannot run is
  // std::invalid_argument (ModelConfiguration::validate).
  static std::shared_ptr<Model> load(const std::filesystem::path& folder,
                                     const ModelConfiguration& configuration = {});
  // Checks a model package folder and copies it into the compiled form beside it in a
  // temporary folder; returns the compiled folder.
  static std::filesystem::path compileModel(const std::filesystem::path& package);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  const std::filesystem::path& url() const { return folder_; }

  // Safe to call from several threads: predictions on one model run one at a time.
  std::shared_ptr<DictionaryFeatureProvider> prediction(const FeatureProvider& input,
                                                        const PredictionOptions& options = {}) const;
  std::shared_ptr<DictionaryFeatureProvider> prediction(const FeatureProvider& input, ModelState& state,
                                                        const PredictionOptions& options = {}) const;
  std::vector<std::shared_ptr<DictionaryFeatureProvider>> predictions(
      const std::vector<std::shared_ptr<FeatureProvider>>& batch, const PredictionOptions& options = {}) const;

  // A fresh state, every state array zero-filled with its described shape.
  std::unique_ptr<ModelState> makeState() const;

  // Time spent inside the runtime's forward calls since load, in seconds (for benchmarks).
  double inferenceSeconds() const;

 private:
  struct Impl;
  Model() = default;
  std::shared_ptr<DictionaryFeatureProvider> run(const FeatureProvider& input, ModelState* state,
                                                 const PredictionOptions& options) const;

  std::filesystem::path folder_;
  ModelConfiguration configuration_;
  ModelDescription description_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
};

}  // namespace vornic
