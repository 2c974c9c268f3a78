#pragma once
// Live transcription with the Nemotron 0.6B cache-aware streaming transducer (560 or 1120 ms
// chunks): each chunk runs through the preprocessor, gets the last mel frames of the previous
// chunk spliced in front, runs the encoder with the caches the previous chunk left, and is
// decoded greedily (at most 10 symbols per frame) from the decoder state carried over.
//
// Model folder: "preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
// "joint.mlmodelc", "tokenizer.json" and "metadata.json".
//
// Thread safety: operations may be called from any thread. Model work (loading, decoding,
// reset) runs one operation at a time; appendAudio() and the readers never wait for it
// (StreamingChunkDriver). The partial callback is called one call at a time in chunk order,
// after the engine has released itself, so it may call back into it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/streaming/nemotron_streaming_config.h"
#include "vornic/asr/streaming/streaming_asr_manager.h"
#include "vornic/asr/streaming/streaming_chunk_driver.h"
#include "vornic/asr/streaming/tokenizer.h"
#include "vornic/core/app_logger.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class StreamingNemotronAsrManager : public StreamingAsrManager, private StreamingChunkDriver::ChunkDecoder {
 public:
  static constexpr int maxSymbolsPerFrame = 10;

  explicit StreamingNemotronAsrManager(ModelConfiguration configuration = {},
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

  void setPartialCallback(TranscriptCallback callback);
  // Reads "metadata.json" when present (its values must be ones the recogniser can run with),
  // loads the four models and the vocabulary, and resets the decoding state; buffered audio
  // and tokens are kept.
  void loadModels(const std::filesystem::path& modelDir);
  std::string process(const AudioPCMBuffer& buffer);

  // ---- StreamingAsrManager ----
  std::string displayName() const override;
  // The variant's folder under the models folder; downloaded when it lacks the 8-bit encoder.
  void loadModels() override;
  // Converts with the stream's own converter (so live buffers at another rate give the samples
  // of the whole recording) and queues the samples; never waits for decoding. A buffer holding
  // NaN or infinity is refused with ASRError::invalidAudioData, changing nothing.
  void appendAudio(const AudioPCMBuffer& buffer) override;
  void processBufferedAudio() override;
  // Decodes every full chunk, then the zero-padded remainder (with what the converter still
  // holds), and returns the transcript; a chunk dropped on the way is reported by its warning.
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
  std::string getPartialTranscript() const override;

  NemotronStreamingConfig config() const;
  const ModelConfiguration& mlConfiguration() const { return mlConfiguration_; }
  size_t bufferedSampleCount() const;
  int64_t processedChunks() const;
  // Decoder and joint runs since creation (for benchmarks).
  int64_t decoderRuns() const;
  // Seconds spent inside the four models since they were loaded (for benchmarks).
  double modelInferenceSeconds() const;
  // The folder loadModels() uses under a models folder.
  std::filesystem::path modelDirectory(const std::filesystem::path& modelsFolder) const;

  // ---- Tensor helpers of one chunk ----
  // The encoder's mel input [1, melFeatures, totalMelFrames]: the cached frames at the start,
  // the preprocessor's first totalMelFrames - preEncodeCache frames after preEncodeCache.
  static MultiArray prependMelCache(const NemotronStreamingConfig& config, const MultiArray& mel,
                                    const MultiArray& melCache);
  // The last min(F, preEncodeCache) frames of the preprocessor's mel.
  static MultiArray extractMelCache(const NemotronStreamingConfig& config, const MultiArray& mel);
  // [1, D, 1] of frame t of [1, D, T].
  static MultiArray extractEncoderStep(const MultiArray& encoded, int64_t timeIndex);
  // [1, H, 1] of step 0 of [1, H, >= 1].
  static MultiArray sliceDecoderOutput(const MultiArray& decoderOut);

 private:
  using Notifications = StreamingChunkDriver::Notifications;

  // ---- StreamingChunkDriver::ChunkDecoder (work lock held) ----
  size_t chunkSamples() const override { return static_cast<size_t>(config_.chunkSamples()); }
  size_t shiftSamples() const override { return chunkSamples(); }
  std::function<Notifications()> decodeChunk(const std::vector<float>& chunk) override;
  void restartCarriedState() override;
  std::function<Notifications()> publishWithoutTokens(const std::vector<float>& chunk) override;
  int64_t publishedChunksLocked() const override { return processedChunks_; }

  // With the work lock held.
  void requireModelsLocked() const;
  void resetStatesLocked();
  // With the work and the state lock held.
  void resetLocked();
  std::string transcriptLocked() const;

  AppLogger logger_;
  const ModelConfiguration mlConfiguration_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;
  StreamingChunkDriver driver_;

  // Under the work lock; the models and config_ also under the state lock when they change.
  std::shared_ptr<Model> preprocessor_;
  std::shared_ptr<Model> encoder_;
  std::shared_ptr<Model> decoder_;
  std::shared_ptr<Model> joint_;
  NemotronStreamingConfig config_;
  MultiArray cacheChannel_;
  MultiArray cacheTime_;
  MultiArray cacheLen_;
  MultiArray melCache_;
  MultiArray hState_;
  MultiArray cState_;
  int32_t lastToken_ = 1024;
  std::atomic<int64_t> decoderRuns_ = 0;

  // Under the state lock.
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<int> accumulatedTokenIds_;
  StreamingChunkDriver::SharedCallback partialCallback_;
  int64_t processedChunks_ = 0;
};

}  // namespace vornic
