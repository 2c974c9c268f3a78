/*
 * Maps each streaming model variant to its names, model repository, chunk size and engine. Text
 * from outside enters through fromRawValue(), which searches allCases(); createManager() then uses
 * the chunk-size methods to pick the engine. A new variant has to be added to allCases() and to
 * each switch here, since the fallbacks after them would otherwise answer for it.
 */
#include "vornic/asr/streaming/streaming_model_variant.h"

#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"

namespace vornic {

// Matches the family name exactly, including case; a full variant name such as "nemotron-560ms"
// gives no family.
std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view rawValue) {
  if (rawValue == "parakeet-eou") return EngineFamily(parakeetEou);
  if (rawValue == "nemotron") return EngineFamily(nemotron);
  return std::nullopt;
}

const std::vector<StreamingModelVariant>& StreamingModelVariant::allCases() {
  // Never destroyed: work that exit waits for may still read it while exit destroys static objects.
  static const auto* cases = new std::vector<StreamingModelVariant>{parakeetEou160ms, parakeetEou320ms,
                                                                    parakeetEou1280ms, nemotron560ms, nemotron1120ms};
  return *cases;
}

// Compares with rawValue() of each listed variant, so the two directions cannot drift apart. A
// family name alone, such as "nemotron", finds nothing.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
  for (StreamingModelVariant variant : allCases())
    if (variant.rawValue() == rawValue) return variant;
  return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const {
  switch (value_) {
    case parakeetEou160ms: return "parakeet-eou-160ms";
    case parakeetEou320ms: return "parakeet-eou-320ms";
    case parakeetEou1280ms: return "parakeet-eou-1280ms";
    case nemotron560ms: return "nemotron-560ms";
    case nemotron1120ms: return "nemotron-1120ms";
  }
  return "";
}

std::string_view StreamingModelVariant::displayName() const {
  switch (value_) {
    case parakeetEou160ms: return "Parakeet EOU 120M (160ms)";
    case parakeetEou320ms: return "Parakeet EOU 120M (320ms)";
    case parakeetEou1280ms: return "Parakeet EOU 120M (1280ms)";
    case nemotron560ms: return "Nemotron 0.6B (560ms)";
    case nemotron1120ms: return "Nemotron 0.6B (1120ms)";
  }
  return "";
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
  // Whatever is not listed as Nemotron counts as Parakeet EOU, so a new Nemotron size must be
  // added to this condition.
  return value_ == nemotron560ms || value_ == nemotron1120ms ? EngineFamily::nemotron : EngineFamily::parakeetEou;
}

Repo StreamingModelVariant::repo() const {
  switch (value_) {
    case parakeetEou160ms: return Repo::parakeetEou160;
    case parakeetEou320ms: return Repo::parakeetEou320;
    case parakeetEou1280ms: return Repo::parakeetEou1280;
    case nemotron560ms: return Repo::nemotronStreaming560;
    case nemotron1120ms: return Repo::nemotronStreaming1120;
  }
  return Repo::parakeetEou160;
}

// Empty for the Nemotron variants; createManager() relies on that to choose the engine.
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
  switch (value_) {
    case parakeetEou160ms: return StreamingChunkSize::ms160;
    case parakeetEou320ms: return StreamingChunkSize::ms320;
    case parakeetEou1280ms: return StreamingChunkSize::ms1280;
    default: return std::nullopt;
  }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  switch (value_) {
    case nemotron560ms: return NemotronChunkSize::ms560;
    case nemotron1120ms: return NemotronChunkSize::ms1120;
    default: return std::nullopt;
  }
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<ModelConfiguration>& configuration) const {
  const ModelConfiguration config = configuration.value_or(ModelConfiguration{});
  // The debounce is 1280 ms and debug features are off. The engine comes back without models, so
  // loadModels() must run before it can decode.
  if (auto size = eouChunkSize()) return std::make_shared<StreamingEouAsrManager>(config, *size, 1280, false);
  // Reached only when there is no EOU chunk size, which for the listed variants means a Nemotron
  // one, so nemotronChunkSize() holds a value.
  return std::make_shared<StreamingNemotronAsrManager>(config, nemotronChunkSize());
}

}  // namespace vornic
