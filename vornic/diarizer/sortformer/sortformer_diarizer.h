#pragma once
// The streaming Sortformer speaker diarizer: 16 kHz audio in, up to four speaker slots of
// frame-wise probabilities into a DiarizerTimeline out, finalized as the speaker cache allows
// and tentative ahead of it. Also diarizes whole recordings and enrols named speakers.
//
// Every public operation holds one mutex and runs on the caller's thread; the timeline may be
// read from other threads meanwhile. No caller code runs with the mutex held (a line logged under
// it is only queued for the log observer), and processComplete lets it go while the progress
// callback runs (the recording runs on a state of its own, which it stores once done). The
// operations that run the model are the toolkit's model work (vornic/core/exit_rule.h): once exit
// begins they fail with inferenceFailed, "the process is exiting", also while they wait for the
// mutex.
//
// Live audio at another rate goes through one converter kept for the stream (under the lock),
// which holds back the newest few milliseconds until more audio comes; finalizeSession() drains
// it. Pieces holding NaN or infinity are refused with invalidAudioData and leave the stream as
// it was; after finalizeSession() audio is refused until reset().
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/audio/audio_mel_spectrogram.h"
#include "vornic/audio/streaming_audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/sortformer/sortformer_models.h"
#include "vornic/diarizer/sortformer/sortformer_state_updater.h"
#include "vornic/diarizer/sortformer/sortformer_types.h"
#include "vornic/diarizer/timeline/diarizer.h"

namespace vornic {

class SortformerDiarizer final : public Diarizer {
 public:
  // The timeline gets config.numSpeakers slots whatever timelineConfig says; its other
  // settings are kept.
  explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                              const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault);
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  // Loads a compiled model folder; a failure leaves the diarizer as it was.
  void initialize(const std::filesystem::path& mainModelPath);
  void initialize(SortformerModels models);

  const SortformerConfig& config() const { return config_; }
  SortformerStreamingState state() const;

  bool isAvailable() const override;
  int numFramesProcessed() const override;
  // Samples of the current stream at the model rate, converted ones counted as they come out.
  int64_t realSamplesReceived() const;
  std::optional<int> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override;
  std::optional<int> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;

  // Samples already at 16 kHz (behind whatever the stream's converter still holds).
  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // Ends the stream: every frame of the audio received is finalized in the timeline. Returns
  // the frames this call finalized, absent when there were none. A new stream needs reset().
  std::optional<DiarizerChunkResult> finalizeSession();

  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;

  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;

  void reset() override;
  void cleanup() override;

  // Zero samples the front end would need to produce the mel frames of every model frame up
  // to targetEndFrame. Throws SortformerError::invalidState when the arithmetic overflows.
  int64_t exactFinalizationPaddingSamples(int64_t targetEndFrame) const;

 private:
  struct ChunkFeatures {
    std::vector<float> mel;
    int melLength = 0;
    int leftOffset = 0;     // mel frames of left context
    int realMelFrames = 0;  // mel frames of audio from the core's start on
    bool isTail = false;
    int end = 0;            // startFeat after this chunk
  };

  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void appendAudioLocked(std::span<const float> samples, bool counted);
  // Checks a live piece and passes it through the stream's converter into the buffer.
  void appendLiveLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
  void produceFeaturesLocked();
  void flushFrontEndLocked();
  std::optional<ChunkFeatures> peekChunkLocked(bool withTail) const;
  void consumeChunkLocked(const ChunkFeatures& chunk);
  std::optional<DiarizerChunkResult> makeStreamingChunkLocked(bool withTail, const ExitRule::ModelWork& work);
  // Runs one chunk on `state` (the stream's, or a whole recording's own), advancing it.
  StreamingUpdateResult runChunkLocked(SortformerStreamingState& state, const std::vector<float>& mel, int melLength,
                                       int leftContext, int rightContext, std::optional<int> realFrames);
  std::optional<DiarizerTimelineUpdate> processLocked(const ExitRule::ModelWork& work);
  std::optional<DiarizerChunkResult> finalizeSessionLocked(const ExitRule::ModelWork& work);
  void deliverCarriedLocked();
  void resetBuffersLocked(bool keepingSpeakers);
  void resetStreamLocked();
  std::shared_ptr<DiarizerTimeline> processCompleteInternal(std::vector<float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback,
                                                            const ExitRule::ModelWork& work);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(const std::vector<float>& samples,
                                                         const std::optional<std::string>& named,
                                                         bool overwritingAssignedSpeakerName,
                                                         const ExitRule::ModelWork& work);
  int realFrameCount(int64_t samples) const;
  int64_t producibleMelFramesLocked() const;

  // What a call that runs the caller's code (processComplete's progress) still uses on its way out
  // once exit may have destroyed the diarizer: the call holds it too.
  struct Shared {
    std::timed_mutex mutex;
    // Whole recordings under way (processComplete). Their state is stored when each is done, over
    // whatever an enrolment made meanwhile (from a progress callback): one is refused instead.
    std::atomic<int> recordingsUnderWay{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::timed_mutex& mutex_ = shared_->mutex;
  std::atomic<int>& recordingsUnderWay_ = shared_->recordingsUnderWay;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  int numFramesProcessed_ = 0;
  int64_t realSamplesReceived_ = 0;
  // numFramesProcessed_ when the current stream's audio started.
  int streamStartFrame_ = 0;
  const SortformerConfig config_;
  AppLogger logger_;
  const SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;

  // The stream on one 160-sample grid: audioBuffer_ holds the samples from padded position
  // bufferOrigin_ on (the stream is preceded by nFFT / 2 zeros of centre padding); the frames
  // before it are computed. lastAudioSample_ carries the pre-emphasis filter.
  StreamingAudioConverter liveConverter_;
  std::vector<float> audioBuffer_;
  int64_t bufferOrigin_ = 0;
  float lastAudioSample_ = 0;
  int64_t melFramesComputed_ = 0;
  bool frontEndFlushed_ = false;
  std::vector<float> featureBuffer_;
  int startFeat_ = 0;
  int diarizerChunkIndex_ = 0;
  // Model results of chunks whose delivery failed; handed out with the next result.
  std::vector<float> carriedConfirmed_;
  int carriedFrames_ = 0;
  std::vector<float> carriedTentative_;
};

}  // namespace vornic
