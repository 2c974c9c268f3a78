#pragma once
// The flow-matching synthesis engine for applications: one-shot synthesis (WAV bytes, details
// or a file), frame streams, long-lived sessions and voice cloning, over one model store.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vornic/core/app_logger.h"
#include "vornic/tts/pocket/pocket_tts_model_store.h"
#include "vornic/tts/pocket/pocket_tts_session.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic {

class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                            std::optional<std::filesystem::path> directory = std::nullopt);

  bool isAvailable() const;
  // Loads the models and constants (fetching them once); a second call returns at once.
  void initialize();

  // Each synthesis call before initialize() (or after cleanup()) fails with
  // PocketTTSError::modelNotFound("PocketTTS model not initialized") and loads nothing.
  // Once the process is exiting, every call that runs the models fails before it starts or at
  // its next step, and exit waits for it (pocket_tts_exit.h).
  std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                  float temperature = PocketTtsConstants::temperature, bool deEss = true);
  std::vector<uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                  float temperature = PocketTtsConstants::temperature, bool deEss = true);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           bool deEss = true);
  AsyncStream<PocketTtsSynthesizer::AudioFrame> synthesizeStreaming(
      const std::string& text, const std::optional<std::string>& voice = std::nullopt,
      float temperature = PocketTtsConstants::temperature);
  AsyncStream<PocketTtsSynthesizer::AudioFrame> synthesizeStreaming(const std::string& text,
                                                                    const PocketTtsVoiceData& voiceData,
                                                                    float temperature = PocketTtsConstants::temperature);
  std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<uint64_t> seed = std::nullopt);
  std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                float temperature = PocketTtsConstants::temperature,
                                                std::optional<uint64_t> seed = std::nullopt);
  // Synthesises first, then replaces the file through a temporary file beside it: a refused or
  // failed synthesis leaves an existing file untouched.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true);

  void setDefaultVoice(const std::string& voice);
  // Marks the manager uninitialised; the store keeps what it loaded.
  void cleanup();

  bool isVoiceCloningAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

 private:
  // The flag and the default voice, read once at the start of an operation.
  std::string checkedVoice(const std::optional<std::string>& voice) const;
  void checkInitialized() const;
  std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                 std::optional<uint64_t> seed);

  AppLogger logger_{"PocketTtsManager"};
  std::shared_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace vornic
