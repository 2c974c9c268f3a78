#pragma once
// One-shot CTC recognisers for up to 15 s of Japanese or Mandarin speech: preprocessor,
// encoder and CTC head, then greedy decoding. Plain text only; longer audio is cut.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vornic/asr/additional/ctc_models.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

namespace detail {

// The feature names where the two languages differ, and the message of a preprocessor without
// its outputs.
struct CtcFeatureNames {
  std::string lengthInput;           // preprocessor input beside "audio_signal"
  std::string melOutput;             // preprocessor output beside "mel_length"
  std::string encoderMelInput;       // encoder input taking the mel features
  std::string encoderLengthInput;    // encoder input taking "mel_length"
  std::string preprocessorMissing;
};

class CtcRecognizer {
 public:
  CtcRecognizer(std::shared_ptr<Model> preprocessor, std::shared_ptr<Model> encoder, std::shared_ptr<Model> decoder,
                const AsrVocabulary& vocabulary, int blankId, int maxAudioSamples, int sampleRate,
                CtcFeatureNames names, const char* loggerCategory);

  std::string transcribe(std::span<const float> audio, std::optional<int> audioLength);
  std::string transcribe(const std::filesystem::path& audioURL);

  int maxAudioSamples() const { return maxAudioSamples_; }
  int sampleRate() const { return sampleRate_; }

 private:
  // `work` is the call's: exit ends it before each model.
  std::string run(std::span<const float> audio, std::optional<int> audioLength, const ExitRule::ModelWork& work);

  std::shared_ptr<Model> preprocessor_, encoder_, decoder_;
  const AsrVocabulary& vocabulary_;
  int blankId_;
  int maxAudioSamples_;
  int sampleRate_;
  CtcFeatureNames names_;
  AppLogger logger_;
  // One transcription at a time. A transcription waits for it through ExitRule::lockFor.
  std::timed_mutex mutex_;
};

}  // namespace detail

// Japanese. Feature names: preprocessor "audio_signal", "length" -> "mel_features",
// "mel_length"; encoder "mel_features", "mel_length" -> "encoder_output"; decoder
// "encoder_output" -> "ctc_logits" [1, T, V].
class CtcJaManager {
 public:
  explicit CtcJaManager(CtcJaModels models, int maxAudioSamples = 240000, int sampleRate = 16000);
  // Downloads into the default cache when needed and loads.
  static std::unique_ptr<CtcJaManager> load(const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                            const AsrProgressHandler& progressHandler = {});

  const CtcJaModels& models() const { return models_; }
  int maxAudioSamples() const { return recognizer_.maxAudioSamples(); }
  int sampleRate() const { return recognizer_.sampleRate(); }

  // 16 kHz mono samples; `audioLength` is the number of valid ones (default: all). Samples past
  // maxAudioSamples are dropped with a warning. Throws for a negative `audioLength`.
  std::string transcribe(std::span<const float> audio, std::optional<int> audioLength = std::nullopt);
  // Any audio file libsndfile reads, converted to mono at sampleRate.
  std::string transcribe(const std::filesystem::path& audioURL);

 private:
  CtcJaModels models_;
  detail::CtcRecognizer recognizer_;
};

// Mandarin. Feature names: preprocessor "audio_signal", "audio_length" -> "mel", "mel_length";
// encoder "audio_signal" (the mel features), "length" -> "encoder_output"; decoder as Japanese.
class CtcZhCnManager {
 public:
  explicit CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples = 240000, int sampleRate = 16000);
  static std::unique_ptr<CtcZhCnManager> load(bool useInt8Encoder = true,
                                              const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                              const AsrProgressHandler& progressHandler = {});

  const CtcZhCnModels& models() const { return models_; }
  int maxAudioSamples() const { return recognizer_.maxAudioSamples(); }
  int sampleRate() const { return recognizer_.sampleRate(); }

  std::string transcribe(std::span<const float> audio, std::optional<int> audioLength = std::nullopt);
  std::string transcribe(const std::filesystem::path& audioURL);

 private:
  CtcZhCnModels models_;
  detail::CtcRecognizer recognizer_;
};

}  // namespace vornic
