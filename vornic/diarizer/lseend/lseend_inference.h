#pragma once
// The LS-EEND engine: one step model and its metadata, run one feature frame at a time with six
// recurrent state tensors carried from step to step; and the streaming session that binds one
// stream of audio to an engine, committing output frames once the model's convolution delay has
// passed and previewing the held-back frames on a copy of the state.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/audio/audio_mel_spectrogram.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/lseend/lseend_features.h"
#include "vornic/diarizer/lseend/lseend_types.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"

namespace vornic {

class LSEENDStreamingSession;

// The six recurrent tensors, in the model's order.
struct LSEENDModelState {
  std::vector<MultiArray> tensors;
  // New aligned arrays with the same contents.
  LSEENDModelState copy() const;
};

struct LSEENDStepOutput {
  std::vector<float> fullLogits;
  LSEENDModelState state;
};

class LSEENDInferenceHelper final : public std::enable_shared_from_this<LSEENDInferenceHelper> {
 public:
  // Reads the metadata, compiles the model when it is not a ".mlmodelc" folder, loads it.
  // Any failure is passed on and nothing stays loaded.
  static std::shared_ptr<LSEENDInferenceHelper> create(const LSEENDModelDescriptor& descriptor,
                                                       ComputeUnits computeUnits = ComputeUnits::all);
  LSEENDInferenceHelper(const LSEENDInferenceHelper&) = delete;
  LSEENDInferenceHelper& operator=(const LSEENDInferenceHelper&) = delete;

  const LSEENDModelDescriptor& descriptor() const { return descriptor_; }
  ComputeUnits computeUnits() const { return computeUnits_; }
  const std::shared_ptr<Model>& model() const { return model_; }
  const LSEENDModelMetadata& metadata() const { return metadata_; }
  const LSEENDFeatureConfig& featureConfig() const { return featureConfig_; }
  int targetSampleRate() const { return targetSampleRate_; }
  double modelFrameHz() const { return modelFrameHz_; }
  double streamingLatencySeconds() const { return streamingLatencySeconds_; }
  int decodeMaxSpeakers() const { return decodeMaxSpeakers_; }

  // A new stream at the engine's rate (unsupportedAudio otherwise). Without a front end the
  // session builds its own: a front end serves one caller at a time.
  std::unique_ptr<LSEENDStreamingSession> createSession(int inputSampleRate);
  std::unique_ptr<LSEENDStreamingSession> createSession(int inputSampleRate,
                                                        std::shared_ptr<AudioMelSpectrogram> melSpectrogram);

  LSEENDInferenceResult infer(std::span<const float> samples, int sampleRate);
  LSEENDInferenceResult infer(const std::filesystem::path& audioFileURL);
  LSEENDStreamingSimulationResult simulateStreaming(const std::filesystem::path& audioFileURL, double chunkSeconds);

  LSEENDModelState initialState() const;
  // One step under the engine's lock. An output holding NaN or infinity throws
  // LSEENDNonFiniteOutput.
  LSEENDStepOutput predictStep(std::span<const float> frame, const LSEENDModelState& state, float ingest,
                               float decode);

  // The folder to load: a ".mlmodelc" folder as it is; anything else compiled once into
  // "LS-EENDCompiledModels" of the user's cache folder under a name that changes with the files.
  // Without a cache folder the cache is off: the model is compiled into a folder private to this
  // process (removed at exit), never into a shared one.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& url);
  static std::string cacheFingerprint(const std::filesystem::path& url);
  // The user's cache folder (UserFolders::userCacheDirectory()); nothing when there is no home.
  static std::optional<std::filesystem::path> userCacheDirectory();

 private:
  LSEENDInferenceHelper(const LSEENDModelDescriptor& descriptor, ComputeUnits computeUnits);
  std::vector<float> resampleIfNeeded(std::span<const float> samples, int sampleRate) const;

  AppLogger logger_;
  std::mutex lock_;
  LSEENDModelDescriptor descriptor_;
  ComputeUnits computeUnits_;
  LSEENDModelMetadata metadata_;
  LSEENDFeatureConfig featureConfig_;
  std::shared_ptr<Model> model_;
  int targetSampleRate_ = 0;
  double modelFrameHz_ = 0;
  double streamingLatencySeconds_ = 0;
  int decodeMaxSpeakers_ = 0;
  ANEMemoryOptimizer memoryOptimizer_;
  MultiArray frameArray_;
  MultiArray ingestArray_;
  MultiArray decodeArray_;
};

// Used from one thread at a time; the engine serialises the steps of all its sessions.
class LSEENDStreamingSession final {
 public:
  int inputSampleRate() const { return inputSampleRate_; }
  bool isFinalized() const { return finalized_; }
  int64_t totalFeatureFrames() const { return totalFeatureFrames_; }
  int64_t emittedFrames() const { return emittedFrames_; }
  // Real samples taken so far (padding excluded).
  int64_t totalInputSamples() const { return totalInputSamples_; }
  // Frames left from a failed call, fed or returned by the next push (an empty one too).
  bool hasCarriedWork() const { return !unfedFeatures_.isEmpty() || carriedCommitted_.rows() > 0; }

  // Audio at inputSampleRate; absent when the push yields no frame of real tracks. Once the
  // samples are taken (totalInputSamples grew) a failing call keeps the feature frames it could
  // not feed and the frames it committed, and the next call feeds and returns them first.
  // A step whose output holds NaN or infinity (LSEENDNonFiniteOutput) is not fed again: the
  // frames the state held back are flushed as at the end of a stream, the failed frame is
  // committed silent, the state starts afresh, and the call fails with the error.
  std::optional<LSEENDStreamingUpdate> pushAudio(std::span<const float> samples);
  // Commits every remaining frame; later calls return absent. A flush step whose output holds
  // NaN or infinity fails the call with the error, but its frame and the ones after it are
  // committed silent, and the next call completes.
  std::optional<LSEENDStreamingUpdate> finalize();
  // Everything committed so far, without the preview.
  LSEENDInferenceResult snapshot() const;

 private:
  friend class LSEENDInferenceHelper;
  LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int inputSampleRate,
                         std::shared_ptr<AudioMelSpectrogram> melSpectrogram);
  LSEENDMatrix ingestFeatures(const LSEENDMatrix& features);
  // pendingFrames steps with the zero frame from `from`. With `nonFinite` given, a step whose
  // output holds NaN or infinity ends the flush: its row and those after it are silent and the
  // error is kept there.
  LSEENDMatrix flushTail(const LSEENDModelState& from, int64_t pendingFrames, std::exception_ptr* nonFinite = nullptr);
  // After the step of the next frame gave a non-finite output: the held-back frames flushed,
  // the failed frame silent; the state starts afresh. Returns those rows.
  LSEENDMatrix dropFailedFrame(const LSEENDError& error);
  LSEENDMatrix silentRows(int64_t count) const;
  std::optional<LSEENDStreamingUpdate> buildUpdate(const LSEENDMatrix& committedFullLogits, bool includePreview);

  std::shared_ptr<LSEENDInferenceHelper> engine_;
  int inputSampleRate_;
  LSEENDStreamingFeatureExtractor featureExtractor_;
  LSEENDModelState state_;
  std::vector<float> zeroFrame_;
  std::vector<LSEENDMatrix> fullLogitChunks_;
  bool finalized_ = false;
  int64_t totalInputSamples_ = 0;
  int64_t totalFeatureFrames_ = 0;
  int64_t emittedFrames_ = 0;
  LSEENDMatrix unfedFeatures_;
  LSEENDMatrix carriedCommitted_;
  bool paddingPushed_ = false;
  AppLogger logger_{"LSEENDInference"};
};

}  // namespace vornic
