#pragma once
// One-shot Japanese transducer recogniser for up to 15 s of speech: preprocessor and encoder,
// then the batch recogniser's greedy token-and-duration decoder. Longer audio is cut.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/asr/additional/tdt_ja_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/tdt_decoder.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

// Feature names: preprocessor "audio_signal" [1, maxAudioSamples], "length" [1] ->
// "mel_features", "mel_length"; encoder "mel_features", "mel_length" -> "encoder_output",
// "encoder_length"; decoder and joint as the batch recogniser's.
class TdtJaManager {
 public:
  // Throws ASRError::processingFailed("Failed to allocate decoder state: ...") when the decoder
  // state cannot be made.
  explicit TdtJaManager(TdtJaModels models, int maxAudioSamples = 240000, int sampleRate = 16000);
  static std::unique_ptr<TdtJaManager> load(const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                            const AsrProgressHandler& progressHandler = {});

  // 16 kHz, two decoder layers' worth of settings: blank 3072, durations 0-4.
  static ASRConfig japaneseConfig();

  const TdtJaModels& models() const { return models_; }
  const ASRConfig& config() const { return config_; }
  int maxAudioSamples() const { return maxAudioSamples_; }
  int sampleRate() const { return sampleRate_; }

  // 16 kHz mono samples; `audioLength` is the number of valid ones (default: all). Samples past
  // maxAudioSamples are dropped with a warning. Every call starts from a fresh decoder state.
  std::string transcribe(std::span<const float> audio, std::optional<int> audioLength = std::nullopt);
  // Any audio file libsndfile reads, converted to 16 kHz mono.
  std::string transcribe(const std::filesystem::path& audioURL);
  void resetDecoderState();

  // The pieces of the ids without the blank and unknown ids, U+2581 as a space, spaces and
  // tabs trimmed at both ends.
  std::string tokensToText(const std::vector<int>& ids) const;

 private:
  // `work` is the call's: exit ends it before each model.
  std::string run(std::span<const float> audio, std::optional<int> audioLength, const ExitRule::ModelWork& work);

  TdtJaModels models_;
  int maxAudioSamples_;
  int sampleRate_;
  ASRConfig config_;
  TdtDecoderV3 tdtDecoder_;
  TdtDecoderState decoderState_;
  AppLogger logger_{"TdtJaManager"};
  // One transcription at a time. A transcription waits for it through ExitRule::lockFor.
  std::timed_mutex mutex_;
};

}  // namespace vornic
