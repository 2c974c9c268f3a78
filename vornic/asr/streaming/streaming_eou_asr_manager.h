#pragma once
// Live transcription with the Parakeet EOU 120M cache-aware streaming transducer, which also
// says when the speaker has finished: audio is cut into fixed chunks (160, 320 or 1280 ms),
// each decoded with the encoder caches and decoder state left by the previous one, and an end
// of utterance is confirmed once the model's end-of-utterance token has persisted, with no new
// words, for the debounce time (counted on the sample clock).
//
// Thread safety: operations may be called from any thread. Model work (loading, decoding,
// reset) runs one operation at a time; appendAudio(), injectSilence() and the readers never
// wait for it (StreamingChunkDriver). Callbacks are called one at a time in chunk order, after
// the engine has finished the chunk and released itself, so they may call back into it.
//
// Model folder: "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"
// and "vocab.json".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/streaming/rnnt_decoder.h"
#include "vornic/asr/streaming/streaming_asr_manager.h"
#include "vornic/asr/streaming/streaming_chunk_driver.h"
#include "vornic/asr/streaming/tokenizer.h"
#include "vornic/audio/audio_mel_spectrogram.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class StreamingEouAsrManager : public StreamingAsrManager, private StreamingChunkDriver::ChunkDecoder {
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
  // transcripts arrive through the callbacks and getPartialTranscript(). A buffer holding NaN
  // or infinity is refused with ASRError::invalidAudioData, changing nothing.
  std::string process(const AudioPCMBuffer& buffer);
  // Appends duration × 16000 zeros (truncated), after the audio before them. Throws
  // std::invalid_argument for a negative, non-finite or too long duration, appending nothing.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n} of every decoded chunk's mel matrix.
  void saveDebugFeatures(const std::filesystem::path& file) const;

  // ---- StreamingAsrManager ----
  std::string displayName() const override;
  void loadModels() override;
  // Converts with the stream's own converter (so live buffers at another rate give the samples
  // of the whole recording) and queues the samples; never waits for decoding.
  void appendAudio(const AudioPCMBuffer& buffer) override;
  void processBufferedAudio() override;
  // Decodes every full chunk, then the zero-padded remainder (with what the converter still
  // holds), and returns the transcript; a chunk dropped on the way is reported by its warning.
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
  using Notifications = StreamingChunkDriver::Notifications;

  // ---- StreamingChunkDriver::ChunkDecoder (work lock held) ----
  size_t chunkSamples() const override { return static_cast<size_t>(chunkSize_.chunkSamples()); }
  size_t shiftSamples() const override { return static_cast<size_t>(chunkSize_.shiftSamples()); }
  std::function<Notifications()> decodeChunk(const std::vector<float>& chunk) override;
  void restartCarriedState() override;
  std::function<Notifications()> publishWithoutTokens(const std::vector<float>& chunk) override;
  int64_t publishedChunksLocked() const override { return processedChunks_; }

  // With the work lock held.
  void resetStatesLocked();
  // With the work and the state lock held.
  void resetLocked();
  // What the chunk gave becomes visible, with the end-of-utterance debounce; state lock held.
  Notifications publishChunkLocked(const DecodeResult& decoded, std::vector<float> mel);
  std::string transcriptLocked() const;

  AppLogger logger_;
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  StreamingChunkDriver driver_;

  // Under the work lock; the models also under the state lock when they change.
  ModelConfiguration configuration_;
  AudioMelSpectrogram melProcessor_;
  std::shared_ptr<Model> streamingEncoder_;
  std::shared_ptr<Model> decoder_;
  std::shared_ptr<Model> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  MultiArray preCache_;
  MultiArray cacheLastChannel_;
  MultiArray cacheLastTime_;
  MultiArray cacheLastChannelLen_;

  // Under the state lock.
  int64_t processedChunks_ = 0;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<int> accumulatedTokenIds_;
  bool eouDetected_ = false;
  StreamingChunkDriver::SharedCallback eouCallback_;
  StreamingChunkDriver::SharedCallback partialCallback_;
  int eouDebounceMs_;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t totalSamplesProcessed_ = 0;
  std::vector<float> debugFeatureBuffer_;
};

}  // namespace vornic
