#include <fstream>
#include <nlohmann/json.hpp>

#include "vornic/ml/feature_value.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic::PocketTtsSynthesizer {

namespace fs = std::filesystem;

namespace {

const char* const kOffsets[4] = {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"};

const std::string kParseError = "Failed to parse mimi_init_state from manifest.json";

// Names become file names: letters, digits and "_" only.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot open", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("Cannot read", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

}  // namespace

MimiState loadMimiInitialState(const fs::path& repoDirectory) {
  const fs::path constants = repoDirectory / "constants_bin";
  const nlohmann::json manifest = nlohmann::json::parse(readWholeFile(constants / "manifest.json"));
  if (!manifest.is_object() || !manifest.contains("mimi_init_state") || !manifest["mimi_init_state"].is_object())
    throw PocketTTSError::processingFailed(kParseError);
  MimiState state;
  for (const auto& [name, entry] : manifest["mimi_init_state"].items()) {
    if (!isPlainName(name)) throw PocketTTSError::processingFailed(kParseError);
    if (!entry.is_object() || !entry.contains("shape") || !entry.contains("bytes") || !entry["shape"].is_array() ||
        !entry["bytes"].is_number_integer())
      continue;
    std::vector<int64_t> shape;
    bool shapeOk = true;
    int64_t count = 1;
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > (int64_t{1} << 31)) {
        shapeOk = false;
        break;
      }
      shape.push_back(d.get<int64_t>());
      if (count > 0 && shape.back() > 0 && count > (int64_t{1} << 40) / shape.back()) {
        shapeOk = false;
        break;
      }
      count *= shape.back();
    }
    if (!shapeOk) continue;
    MultiArray array(shape, MultiArrayDataType::Float32);
    const int64_t bytes = entry["bytes"].get<int64_t>();
    if (bytes >= 1 && count > 0) {
      if (bytes > count * 4) throw PocketTTSError::corruptedModel("Mimi state " + name + " (" + std::to_string(bytes) +
                                                                  " bytes for " + std::to_string(count) + " values)");
      const std::string data = readWholeFile(constants / "mimi_init_state" / (name + ".bin"));
      if (static_cast<int64_t>(data.size()) < bytes)
        throw PocketTTSError::corruptedModel("Mimi state " + name + " (file of " + std::to_string(data.size()) +
                                             " bytes, " + std::to_string(bytes) + " expected)");
      std::memcpy(array.data<float>(), data.data(), static_cast<size_t>(bytes / 4) * 4);
    }
    state.tensors[name] = array;
  }
  for (const char* offset : kOffsets) {
    if (!state.tensors.count(offset)) state.tensors[offset] = MultiArray({1}, MultiArrayDataType::Float32);
  }
  return state;
}

std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const Model& model) {
  if (latent.size() < static_cast<size_t>(PocketTtsConstants::latentDim))
    throw PocketTTSError::processingFailed("Latent of " + std::to_string(latent.size()) + " values, fewer than 32");
  MultiArray input({1, PocketTtsConstants::latentDim}, MultiArrayDataType::Float32);
  std::copy(latent.begin(), latent.begin() + PocketTtsConstants::latentDim, input.data<float>());
  DictionaryFeatureProvider features;
  features.set("latent", input);
  for (const auto& [name, tensor] : state.tensors) features.set(name, tensor);
  auto out = model.prediction(features);

  auto audio = out->featureValue("var_821");
  if (!audio || audio->type() != FeatureValue::Type::multiArray || !audio->multiArrayValue())
    throw PocketTTSError::processingFailed("Missing Mimi audio output");
  const MultiArray& samplesArray = audio->multiArrayValue();
  if (samplesArray.count() < PocketTtsConstants::samplesPerFrame)
    throw PocketTTSError::processingFailed("Mimi audio output holds " + std::to_string(samplesArray.count()) +
                                           " values, fewer than 1920");
  std::vector<float> samples(PocketTtsConstants::samplesPerFrame);
  for (int i = 0; i < PocketTtsConstants::samplesPerFrame; ++i) samples[i] = samplesArray.floatAt(i);

  for (const auto& [stateName, outputName] : kMimiStateOutputs) {
    auto value = out->featureValue(outputName);
    if (!value || value->type() != FeatureValue::Type::multiArray || !value->multiArrayValue())
      throw PocketTTSError::processingFailed(std::string("Missing Mimi state output: ") + outputName + " (for " +
                                             stateName + ")");
    state.tensors[stateName] = value->multiArrayValue();
  }
  return samples;
}

}  // namespace vornic::PocketTtsSynthesizer
