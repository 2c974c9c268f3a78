#pragma once
// Loads the flow-matching engine's four models and constant files once, caches voice prompts
// by name and loads the Mimi encoder for cloning on demand. Safe from any thread; no lock is
// held across a download or a load, so calls on what the store holds never wait for them.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vornic/core/app_logger.h"
#include "vornic/ml/model.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"

namespace vornic {

class PocketTtsModelStore {
 public:
  // directory: the base folder (models go to directory/Models/pocket-tts); none means
  // ~/.cache/vornic. Loads nothing.
  explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);

  // Makes the repository present and loads the four models and the constants; a second call
  // after success returns at once. A load that fails keeps none of the models or constants, so
  // the next call loads again from the start. Overlapping calls are not merged.
  void loadIfNeeded();

  // Each throws PocketTTSError::modelNotFound while its part is not loaded.
  std::shared_ptr<Model> condStep() const;
  std::shared_ptr<Model> flowlmStep() const;
  std::shared_ptr<Model> flowDecoder() const;
  std::shared_ptr<Model> mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  std::filesystem::path repoDir() const;
  // The Mimi decoder's initial state, read from the repository on first use and kept: every
  // synthesis, stream and session starts from a copy. A failed read is not kept.
  PocketTtsSynthesizer::MimiState mimiInitialState();

  // A voice prompt by name, read (or fetched) once and kept under the name as given. Two
  // callers of the same new name each read (or fetch) it.
  PocketTtsVoiceData voiceData(const std::string& voice);

  void loadMimiEncoderIfNeeded();
  std::shared_ptr<Model> mimiEncoder() const;
  // Whether the encoder's folder is on disk; false while the repository folder is unknown.
  bool isMimiEncoderAvailable() const;

  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
  PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

 private:
  std::shared_ptr<Model> mimiEncoderLocked() const;

  AppLogger logger_{"com.vornic.tts", "PocketTtsModelStore"};
  mutable std::mutex mutex_;
  std::shared_ptr<Model> condStepModel_;
  std::shared_ptr<Model> flowlmStepModel_;
  std::shared_ptr<Model> flowDecoderModel_;
  std::shared_ptr<Model> mimiDecoderModel_;
  std::shared_ptr<Model> mimiEncoderModel_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::optional<PocketTtsSynthesizer::MimiState> mimiInitialState_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> repoDirectory_;
  const std::optional<std::filesystem::path> directory_;
};

}  // namespace vornic
