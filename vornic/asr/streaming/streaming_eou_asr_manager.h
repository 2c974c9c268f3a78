#pragma once
// Live transcription with the Parakeet EOU 120M cache-aware streaming transducer, which also
// says when the speaker has finished: audio is cut into fixed chunks (160, 320 or 1280 ms),
// each decoded with the encoder caches and decoder state left by the previous one, and an end
// of utterance is confirmed once the model's end-of-utterance token has persisted, with no new
// words, for the debounce time (counted on the sample clock).
//
// Thread safety: operations may be called from any thread and run one at a time. Callbacks
// are called after the engine has finished the chunk and released itself, so they may call
// back into it.
//
// Model folder: "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"
// and "vocab.json".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/streaming/rnnt_decoder.h"
#include "vornic/asr/streaming/streaming_asr_manager.h"
#include "vornic/asr/streaming/tokenizer.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_mel_spectrogram.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class StreamingEouAsrManager : public StreamingAsrManager {
 public:
  StreamingEouAsrManager(ModelConfiguration configuration = {},
                         StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                         bool debugFeatures = false);
  ~StreamingEouAsrManager() override;

  // Called with the transcript when an end of utterance is confirmed. Once confirmed, no
  // further end of utterance is reported until reset(): reset after handling one.
  void setEouCallback(TranscriptCallback callback);
  void setPartialCallback(TranscriptCallback callback);

  // Loads the three models and the vocabulary from a model folder and resets the caches;
  // buffered audio is dropped, accumulated tokens are kept.
  void loadModels(const std::filesystem::path& modelDir);
  // The model folder is cacheDirectory + the variant's catalogue folder (for the default cache
  // folder, "parakeet-eou-streaming" appears twice); missing files are downloaded first.
  void loadModelsFromHuggingFace(const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                 const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});

  // Converts and appends one buffer, then decodes every complete chunk. Returns empty text:
  // transcripts arrive through the callbacks and getPartialTranscript().
  std::string process(const AudioPCMBuffer& buffer);
  // Appends duration × 16000 zeros (truncated). Throws std::invalid_argument for a negative,
  // non-finite or too long duration, appending nothing.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n} of every decoded chunk's mel matrix.
  void saveDebugFeatures(const std::filesystem::path& file) const;

  // ---- StreamingAsrManager ----
  std::string displayName() const override;
  void loadModels() override;
  void appendAudio(const AudioPCMBuffer& buffer) override;
  void processBufferedAudio() override;
  // Decodes every full chunk, then the zero-padded remainder, and returns the transcript.
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
  std::string getPartialTranscript() const override;

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const;
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);
  const ModelConfiguration& configuration() const { return configuration_; }
  bool debugFeatures() const { return debugFeatures_; }
  size_t bufferedSampleCount() const;
  int64_t processedChunks() const;
  // Seconds spent inside the three models since they were loaded (for benchmarks).
  double modelInferenceSeconds() const;

  // The user's data folder + "Vornic/Models/parakeet-eou-streaming".
  static std::filesystem::path defaultCacheDirectory();
  Repo repo() const;

 private:
  // Callbacks to run once the engine has released itself.
  struct Notifications {
    TranscriptCallback partial;
    std::optional<std::string> partialText;
    TranscriptCallback eou;
    std::optional<std::string> eouText;
    void deliver() const;
  };

  void loadModelsLocked(const std::filesystem::path& modelDir);
  void resetStatesLocked();
  void resetLocked();
  void appendSamples(std::vector<float> samples);
  // Decodes the buffer's first chunk and advances it; false when no full chunk is buffered.
  bool decodeNextChunk(Notifications& notifications);
  Notifications processChunkAndDecode(const std::vector<float>& chunk);
  std::string transcriptLocked() const;

  AppLogger logger_;
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  ModelConfiguration configuration_;
  AudioConverter audioConverter_;

  mutable std::mutex mutex_;
  AudioMelSpectrogram melProcessor_;
  int64_t processedChunks_ = 0;
  std::shared_ptr<Model> streamingEncoder_;
  std::shared_ptr<Model> decoder_;
  std::shared_ptr<Model> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  bool eouDetected_ = false;
  TranscriptCallback eouCallback_;
  TranscriptCallback partialCallback_;
  int eouDebounceMs_;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t totalSamplesProcessed_ = 0;
  std::vector<float> debugFeatureBuffer_;
  MultiArray preCache_;
  MultiArray cacheLastChannel_;
  MultiArray cacheLastTime_;
  MultiArray cacheLastChannelLen_;
};

}  // namespace vornic
