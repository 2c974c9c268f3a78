#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "vornic/ml/feature_value.h"
#include "vornic/ml/shape_text.h"
#include "vornic/tts/pocket/pocket_tts_file_reader.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic::PocketTtsSynthesizer {

namespace fs = std::filesystem;

namespace {

const char* const kOffsets[4] = {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"};

constexpr const char* kParseError = "Failed to parse mimi_init_state from manifest.json";

// Names become file names: letters, digits and "_" only.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// The manifest is a few kilobytes; anything near this is not one.
constexpr uintmax_t kMaxManifestBytes = 16u << 20;
// The largest state tensor is a few hundred thousand values: these caps keep a damaged
// manifest from costing gigabytes of zeros.
constexpr int64_t kMaxTensorValues = int64_t{1} << 24;
constexpr int64_t kMaxStateValues = int64_t{1} << 26;
// Zeros that no file backs cost memory for nothing; the real state has every value in a file.
constexpr int64_t kMaxValuesWithoutData = int64_t{1} << 22;
// The decoder's state has 26 tensors; every entry is passed to the model on every frame.
constexpr size_t kMaxStateEntries = 1024;

// A byte count: a whole number from 0 up (an integral float such as 16.0 counts).
std::optional<int64_t> byteCount(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= 0) return v;
    return std::nullopt;
  }
  const double v = value.get<double>();
  if (v >= 0.0 && v < 9223372036854775808.0 && std::floor(v) == v) return static_cast<int64_t>(v);
  return std::nullopt;
}

uintmax_t fileSize(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw fs::filesystem_error("Cannot open", path, ec);
  return size;
}

PocketTTSError corrupted(const std::string& name, const std::string& why) {
  return PocketTTSError::corruptedModel("Mimi state " + name + " (" + why + ")");
}

}  // namespace

MimiState loadMimiInitialState(const fs::path& repoDirectory, const ModelDescription* decoder) {
  const fs::path constants = repoDirectory / "constants_bin";
  const fs::path manifestPath = constants / "manifest.json";
  const uintmax_t manifestSize = fileSize(manifestPath);
  if (manifestSize > kMaxManifestBytes)
    throw PocketTTSError::corruptedModel("manifest.json (" + std::to_string(manifestSize) + " bytes)");
  const nlohmann::json manifest = nlohmann::json::parse(PocketTtsFiles::readUpTo(manifestPath, manifestSize));
  if (!manifest.is_object() || !manifest.contains("mimi_init_state") || !manifest["mimi_init_state"].is_object())
    throw PocketTTSError::processingFailed(kParseError);
  // Every entry is checked (caps, byte count, file size) before any tensor is allocated.
  struct Planned {
    std::string name;
    std::vector<int64_t> shape;
    int64_t bytes = 0;  // to read from the file; 0: zeros only
  };
  const auto& entries = manifest["mimi_init_state"];
  if (entries.size() > kMaxStateEntries)
    throw PocketTTSError::corruptedModel("manifest.json (" + std::to_string(entries.size()) + " state entries, more than " +
                                         std::to_string(kMaxStateEntries) + ")");
  std::vector<Planned> planned;
  int64_t total = 0, withoutData = 0;
  for (const auto& [name, entry] : entries.items()) {
    if (!isPlainName(name)) throw PocketTTSError::processingFailed(kParseError);
    if (!entry.is_object() || !entry.contains("shape") || !entry.contains("bytes") || !entry["shape"].is_array() ||
        !entry["bytes"].is_number())
      continue;
    Planned plan{name, {}, 0};
    bool shapeOk = true;
    bool empty = false, tooLarge = false;
    int64_t count = 1;  // product of the non-zero dimensions, up to the cap
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_integer() || d.get<int64_t>() < 0) {
        shapeOk = false;
        break;
      }
      const int64_t dim = d.get<int64_t>();
      plan.shape.push_back(dim);
      if (dim == 0) {
        empty = true;
      } else if (dim > kMaxTensorValues || count > kMaxTensorValues / dim) {
        tooLarge = true;  // also in an empty tensor: such a shape is no state of this model
      } else {
        count *= dim;
      }
    }
    if (!shapeOk) continue;
    // Every entry is fed to the decoder on every frame: one of a shape it does not take would
    // be allocated here only for the first frame to fail.
    if (const FeatureDescription* input = decoder ? decoder->input(name) : nullptr;
        input && !input->accepts(plan.shape))
      throw corrupted(name, "shape " + shapeText(plan.shape) + ", the Mimi decoder's input takes " +
                                input->describeConstraint());
    if (empty) count = 0;
    if (tooLarge || count > kMaxTensorValues)
      throw corrupted(name, "more than " + std::to_string(kMaxTensorValues) + " values");
    total += count;
    if (total > kMaxStateValues)
      throw corrupted(name, "the state exceeds " + std::to_string(kMaxStateValues) + " values in all");
    const auto counted = byteCount(entry["bytes"]);
    if (!counted) throw corrupted(name, "byte count " + entry["bytes"].dump());
    const int64_t bytes = *counted;
    if (bytes >= 1 && count > 0) {
      if (bytes > count * 4)
        throw corrupted(name, std::to_string(bytes) + " bytes for " + std::to_string(count) + " values");
      const uintmax_t size = fileSize(constants / "mimi_init_state" / (name + ".bin"));
      if (size < static_cast<uintmax_t>(bytes))
        throw corrupted(name, "file of " + std::to_string(size) + " bytes, " + std::to_string(bytes) + " expected");
      plan.bytes = bytes;
    }
    withoutData += count - plan.bytes / 4;
    if (withoutData > kMaxValuesWithoutData)
      throw corrupted(name, "more than " + std::to_string(kMaxValuesWithoutData) + " values without data in the state");
    planned.push_back(std::move(plan));
  }
  MimiState state;
  for (const auto& plan : planned) {
    MultiArray array(plan.shape, MultiArrayDataType::Float32);
    if (plan.bytes > 0) {
      const std::string data = PocketTtsFiles::readUpTo(constants / "mimi_init_state" / (plan.name + ".bin"),
                                                        static_cast<uintmax_t>(plan.bytes));
      if (static_cast<int64_t>(data.size()) < plan.bytes)
        throw corrupted(plan.name, "file of " + std::to_string(data.size()) + " bytes, " +
                                       std::to_string(plan.bytes) + " expected");
      std::memcpy(array.data<float>(), data.data(), static_cast<size_t>(plan.bytes / 4) * 4);
    }
    state.tensors[plan.name] = array;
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
