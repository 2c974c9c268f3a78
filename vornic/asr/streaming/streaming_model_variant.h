#pragma once
// The published cache-aware streaming models: three chunk lengths of the end-of-utterance
// model and two of the Nemotron model, each with its engine.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/asr/streaming/nemotron_streaming_config.h"
#include "vornic/asr/streaming/streaming_asr_manager.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class StreamingModelVariant {
 public:
  enum Case : int { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

  class EngineFamily {
   public:
    enum Case : int { parakeetEou, nemotron };
    constexpr EngineFamily(Case value) : value_(value) {}  // NOLINT: a case is a family
    constexpr operator Case() const { return value_; }
    // "parakeet-eou", "nemotron".
    std::string_view rawValue() const { return value_ == parakeetEou ? "parakeet-eou" : "nemotron"; }
    static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);

   private:
    Case value_;
  };

  constexpr StreamingModelVariant(Case value) : value_(value) {}  // NOLINT: a case is a variant
  constexpr operator Case() const { return value_; }

  // Exact, case-sensitive match of the raw value ("nemotron-1120ms").
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
  static const std::vector<StreamingModelVariant>& allCases();

  std::string_view rawValue() const;
  // The catalogue's name: "Parakeet EOU 120M (320ms)" although that engine reads 630 ms.
  std::string_view displayName() const;
  EngineFamily engineFamily() const;
  Repo repo() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;

  // A new engine without models (call loadModels() next): the end-of-utterance engine with a
  // 1280 ms debounce and no debug features, or the Nemotron engine for the chunk size.
  std::shared_ptr<StreamingAsrManager> createManager(
      const std::optional<ModelConfiguration>& configuration = std::nullopt) const;

 private:
  Case value_;
};

}  // namespace vornic
