#pragma once
// The loaded Kokoro models of one synthesis facade, one per variant, loaded on first demand.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vornic/core/app_logger.h"
#include "vornic/hub/model_names.h"
#include "vornic/ml/model.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic {

class KokoroModelCache {
 public:
  using Variant = ModelNames::TTS::Variant;

  // No directory: the synthesis cache folder.
  explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt,
                            ComputeUnits computeUnits = ComputeUnits::all);
  KokoroModelCache(const KokoroModelCache&) = delete;
  KokoroModelCache& operator=(const KokoroModelCache&) = delete;

  // Makes every requested variant ready (both for none or an empty set), downloading only
  // those no earlier call or registration delivered.
  void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
  std::shared_ptr<Model> model(Variant variant);
  // Length of the variant's "input_ids" input.
  int tokenLength(Variant variant);
  // Width of the "ref_s" input the voice vectors must match; read once.
  int referenceEmbeddingDimension();
  // Adopts models the caller already loaded; they are never loaded again.
  void registerPreloadedModels(const TtsModels& models);

 private:
  // Called and returning with the lock held; lets it go while it downloads.
  void loadLocked(std::unique_lock<std::mutex>& lock, const std::optional<std::set<Variant>>& variants);
  // The part of loadLocked that waits for, fetches or adopts the variants `missing` of `requested`.
  void fetchLocked(std::unique_lock<std::mutex>& lock, const std::set<Variant>& requested, std::set<Variant> missing);
  // Makes the delivered variants of `missing` ready.
  void adoptLocked(const std::set<Variant>& missing);
  std::shared_ptr<Model> modelLocked(std::unique_lock<std::mutex>& lock, Variant variant);
  std::shared_ptr<Model> referenceModelLocked() const;

  AppLogger logger_{"com.vornic.tts", "KokoroModelCache"};
  std::map<Variant, std::shared_ptr<Model>> kokoroModels_;
  std::map<Variant, int> tokenLengthCache_;
  std::map<Variant, std::shared_ptr<Model>> downloadedModels_;
  std::optional<int> referenceDimension_;
  std::optional<std::filesystem::path> directory_;
  ComputeUnits computeUnits_;
  // Never held across a download: a caller of a variant another caller is
  // downloading waits on downloadDone_ (letting the lock go) and then finds it ready. At exit a
  // synthesis waiting there fails at once instead.
  std::mutex mutex_;
  std::condition_variable_any downloadDone_;
  std::set<Variant> downloading_;
  uint64_t downloadsEnded_ = 0;
};

namespace KokoroSynthesizer {
// The bound model cache's operations (TTSError::processingFailed when none is bound).
void loadModel(std::optional<ModelNames::TTS::Variant> variant);
std::shared_ptr<Model> model(ModelNames::TTS::Variant variant);
// Total bytes of the regular files below a folder; 0 when it cannot be read.
int64_t directorySize(const std::filesystem::path& folder);
}  // namespace KokoroSynthesizer

}  // namespace vornic
