#pragma once
// The multilingual decoder-only recogniser: log-mel, audio encoder over 100-frame windows, a
// chat prompt with one placeholder per audio frame, embeddings with the placeholders replaced
// by the audio features, greedy generation on the stateful decoder, byte-level decoding.
// The prompt and the generated text share the decoder's 512-position cache, which bounds a
// recording to about 38 s.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vornic/asr/additional/qwen3_asr_config.h"
#include "vornic/asr/additional/qwen3_asr_models.h"
#include "vornic/asr/additional/qwen3_rope.h"
#include "vornic/asr/additional/whisper_mel_spectrogram.h"
#include "vornic/core/app_logger.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// What the streaming wrapper needs of a recogniser.
class Qwen3Transcriber {
 public:
  virtual ~Qwen3Transcriber() = default;
  // 16 kHz mono samples; the language as a code or English name, nothing for detection.
  virtual std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                                 int64_t maxNewTokens) = 0;
};

class Qwen3AsrManager : public Qwen3Transcriber {
 public:
  static constexpr int64_t kDefaultMaxNewTokens = 512;

  Qwen3AsrManager();

  // Loads a bundle and installs it in place of any earlier one (which stays on failure).
  void loadModels(const std::filesystem::path& folder, ComputeUnits computeUnits = ComputeUnits::all);
  void loadModels(Qwen3AsrModels models);
  bool isLoaded() const;

  // Throws Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram") below
  // 160 samples (checked before the models), "Models not loaded" without models. An unknown
  // language is logged and detection is used instead.
  std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language = std::nullopt,
                         int64_t maxNewTokens = kDefaultMaxNewTokens) override;
  std::string transcribe(std::span<const float> audioSamples, std::optional<Qwen3AsrConfig::Language> language,
                         int64_t maxNewTokens = kDefaultMaxNewTokens);
  // From a spectrogram as WhisperMelSpectrogram::compute returns it: 128 rows of equal length
  // (no rows: a prompt without audio). A spectrogram of 1 to 127 rows is refused.
  std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                         const std::optional<std::string>& language = std::nullopt,
                         int64_t maxNewTokens = kDefaultMaxNewTokens);

  // The stages, exposed for tests and tools.
  // Audio-feature frames of 1,024 values: 13 per full 100-frame window, ceil(n / 8) for a last
  // window of n frames. An output shorter than that is Qwen3AsrError::encoderFailed.
  static std::vector<std::vector<float>> encodeAudio(const std::vector<std::vector<float>>& melSpectrogram,
                                                     const Qwen3AsrModels& models);
  // [1, 128, padTo] zeros with element (0, m, j) = row m at offset + j for j < windowSize.
  static MultiArray createMelInput(const std::vector<std::vector<float>>& melSpectrogram, int64_t offset,
                                   int64_t windowSize, int64_t padTo);
  static std::vector<int32_t> buildPromptTokens(int64_t numAudioFrames,
                                                std::optional<Qwen3AsrConfig::Language> language);
  // The system-turn instruction that requests a language.
  static const std::vector<int32_t>& taskTokens(Qwen3AsrConfig::Language language);
  static std::vector<std::vector<float>> embedAndMerge(const std::vector<int32_t>& promptTokens,
                                                       const std::vector<std::vector<float>>& audioFeatures,
                                                       const Qwen3AsrModels& models);
  // Text after the first ASR-text marker (all ids without one), pieces mapped back to bytes,
  // invalid UTF-8 bytes dropped, white space trimmed.
  static std::string decodeTokens(const std::vector<int32_t>& ids, const Qwen3Vocabulary& vocabulary);
  // The inverse of the byte-level BPE byte-to-character table (256 entries).
  static const std::unordered_map<uint32_t, uint8_t>& bpeUnicodeToByte();

 private:
  std::string transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                               const std::optional<std::string>& language, int64_t maxNewTokens);

  std::optional<Qwen3AsrModels> models_;
  Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
  AppLogger logger_ = AppLogger::systemLogOnly("Vornic", "Qwen3AsrManager");
  // One operation at a time. Model work waits for it through ExitRule::lockFor.
  mutable std::timed_mutex mutex_;
};

}  // namespace vornic
