#include "vornic/asr/streaming/nemotron_streaming_config.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

namespace {

// An exact 64-bit integer, written with or without a zero fraction.
std::optional<int64_t> exactInteger(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

void readInteger(const nlohmann::json& object, const char* key, int64_t& field) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (auto v = exactInteger(*it)) field = *v;
}

void readShape(const nlohmann::json& object, const char* key, std::vector<int64_t>& field) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  std::vector<int64_t> shape;
  for (const auto& element : *it) {
    auto v = exactInteger(element);
    if (!v) return;
    shape.push_back(*v);
  }
  field = std::move(shape);
}

// The values an array of the feature holds, when its description fixes them: none when a
// dimension is flexible or the shape is enumerated.
std::optional<int64_t> fixedValueCount(const FeatureDescription& feature) {
  if (!feature.enumeratedShapes.empty()) return std::nullopt;
  int64_t count = 1;
  for (int64_t d : feature.shape)
    if (d < 0 || __builtin_mul_overflow(count, d, &count)) return std::nullopt;
  return count;
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataFile) {
  std::ifstream in(metadataFile, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw ASRError::processingFailed("Cannot read " + metadataFile.string() + ": " + std::strerror(err));
  }
  std::stringstream contents;
  contents << in.rdbuf();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(contents.str());
  } catch (const nlohmann::json::exception& e) {
    throw ASRError::processingFailed(metadataFile.string() + " is not valid JSON: " + e.what());
  }
  if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  NemotronStreamingConfig config;
  readInteger(json, "sample_rate", config.sampleRate);
  readInteger(json, "mel_features", config.melFeatures);
  readInteger(json, "chunk_mel_frames", config.chunkMelFrames);
  readInteger(json, "chunk_ms", config.chunkMs);
  readInteger(json, "pre_encode_cache", config.preEncodeCache);
  readInteger(json, "total_mel_frames", config.totalMelFrames);
  readInteger(json, "vocab_size", config.vocabSize);
  readInteger(json, "blank_idx", config.blankIdx);
  readInteger(json, "encoder_dim", config.encoderDim);
  readInteger(json, "decoder_hidden", config.decoderHidden);
  readInteger(json, "decoder_layers", config.decoderLayers);
  readShape(json, "cache_channel_shape", config.cacheChannelShape);
  readShape(json, "cache_time_shape", config.cacheTimeShape);
  return config;
}

void NemotronStreamingConfig::validateForStreaming() const {
  auto refuse = [](const std::string& what) { throw ASRError::processingFailed("Invalid metadata.json: " + what); };
  // A chunk must fit comfortably in memory and in the encoder's 32-bit lengths.
  constexpr int64_t maxFrames = 1 << 20;
  if (chunkMelFrames < 1 || chunkMelFrames > maxFrames) refuse("chunk_mel_frames must be between 1 and 1048576");
  if (melFeatures < 1 || melFeatures > 4096) refuse("mel_features must be between 1 and 4096");
  if (totalMelFrames < 1 || totalMelFrames > maxFrames) refuse("total_mel_frames must be between 1 and 1048576");
  if (preEncodeCache < 0 || preEncodeCache > totalMelFrames)
    refuse("pre_encode_cache must be between 0 and total_mel_frames");
  // The encoder reads total_mel_frames, the cache frames first: a chunk longer than the rest is
  // audio buffered, padded and computed only to be cut away.
  if (chunkMelFrames > totalMelFrames - preEncodeCache)
    refuse("chunk_mel_frames must be at most total_mel_frames minus pre_encode_cache");
  if (blankIdx < 0 || blankIdx > std::numeric_limits<int32_t>::max()) refuse("blank_idx must fit 32 bits");
  if (decoderLayers < 1 || decoderLayers > 64) refuse("decoder_layers must be between 1 and 64");
  if (decoderHidden < 1 || decoderHidden > 65536) refuse("decoder_hidden must be between 1 and 65536");
  // Each chunk builds a fresh mel input and the caches live for the session: sizes that pass
  // one by one must not multiply into gigabytes. The real model's largest cache holds 1.7 M
  // values, its mel input 15 k.
  constexpr int64_t maxTensorValues = int64_t{1} << 26;
  if (melFeatures * totalMelFrames > maxTensorValues)
    refuse("mel_features times total_mel_frames must be at most 67108864");
  // Both caches live for the session and come back anew from every chunk: they are bounded
  // together.
  int64_t cacheValues = 0;
  for (const auto* shape : {&cacheChannelShape, &cacheTimeShape}) {
    int64_t count = 1;
    if (shape->empty()) refuse("cache shapes must not be empty");
    for (int64_t d : *shape) {
      if (d < 1 || d > maxTensorValues || count > maxTensorValues / d)
        refuse("cache shapes must be positive and small enough to hold");
      count *= d;
    }
    cacheValues += count;
  }
  if (cacheValues > maxTensorValues) refuse("cache shapes must hold at most 67108864 values together");
}

void NemotronStreamingConfig::validateAgainstModels(const ModelDescription& preprocessor,
                                                    const ModelDescription& encoder, const ModelDescription& decoder,
                                                    const ModelDescription& joint) const {
  // Values that agree with each other can still size work no model takes: a chunk, a mel
  // input and caches of 2^20 frames each passed, and finish() padded 1.4 GB before the
  // preprocessor refused the chunk.
  auto refuse = [](const FeatureDescription& described, const char* modelName, bool output,
                   const std::vector<int64_t>& shape, const std::string& values) {
    throw ASRError::processingFailed("Invalid metadata.json: " + values + " make " + shapeText(shape) + ", but the " +
                                     modelName + "'s \"" + described.name + "\" " + (output ? "output" : "input") +
                                     " is " + described.describeConstraint());
  };
  auto check = [&](const ModelDescription& model, const char* modelName, const std::string& feature, bool output,
                   const std::vector<int64_t>& shape, const std::string& values) {
    const FeatureDescription* described = output ? model.output(feature) : model.input(feature);
    if (described && !described->accepts(shape)) refuse(*described, modelName, output, shape, values);
  };
  check(preprocessor, "preprocessor", "audio", false, {1, chunkSamples()},
        "chunk_mel_frames (" + std::to_string(chunkMelFrames) + ")");
  check(encoder, "encoder", "mel", false, {1, melFeatures, totalMelFrames},
        "mel_features (" + std::to_string(melFeatures) + ") and total_mel_frames (" + std::to_string(totalMelFrames) +
            ")");
  for (const auto& [name, shape] : {std::pair{std::string("cache_channel"), &cacheChannelShape},
                                    std::pair{std::string("cache_time"), &cacheTimeShape}}) {
    const std::string values = name + "_shape (" + shapeText(*shape) + ")";
    check(encoder, "encoder", name, false, *shape, values);
    // A chunk's cache output is the next chunk's cache input, whatever the metadata's shape:
    // only a fixed one the input does not take fails the second chunk.
    const FeatureDescription* input = encoder.input(name);
    const FeatureDescription* output = encoder.output(name + "_out");
    if (input && output && fixedValueCount(*output) && !input->accepts(output->shape))
      refuse(*output, "encoder", true, *shape, values);
  }
  const std::vector<int64_t> state = {decoderLayers, 1, decoderHidden};
  const std::string stateValues =
      "decoder_layers (" + std::to_string(decoderLayers) + ") and decoder_hidden (" + std::to_string(decoderHidden) + ")";
  for (const char* name : {"h_in", "c_in"}) check(decoder, "decoder", name, false, state, stateValues);
  for (const char* name : {"h_out", "c_out"}) check(decoder, "decoder", name, true, state, stateValues);
  // A blank beyond the logits is never chosen: every frame would emit its most symbols. The
  // best of all the logits' values is taken, whatever their layout.
  const FeatureDescription* logits = joint.output("logits");
  if (const auto count = logits ? fixedValueCount(*logits) : std::nullopt; count && blankIdx >= *count)
    throw ASRError::processingFailed("Invalid metadata.json: blank_idx (" + std::to_string(blankIdx) +
                                     ") is beyond the joint's \"logits\" output " + shapeText(logits->shape));
}

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int64_t rawValue) {
  if (rawValue == 1120) return NemotronChunkSize(ms1120);
  if (rawValue == 560) return NemotronChunkSize(ms560);
  return std::nullopt;
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
  // Never destroyed: work that exit waits for may still read it while exit destroys static objects.
  static const auto* cases = new std::vector<NemotronChunkSize>{ms1120, ms560};
  return *cases;
}

}  // namespace vornic
