#pragma once
// The streaming LS-EEND speaker diarizer: live audio through one step-model session per stream
// into a DiarizerTimeline, committed frames finalized and the frames held back by the model's
// convolution delay previewed as tentative. The slot count, frame rate, sample rate and latency
// come from the installed model. Also diarizes whole recordings and enrols named speakers, whose
// enrolment audio continues the live session but stays hidden from the timeline.
//
// Every public operation holds one mutex for its whole duration (rate conversion and file
// reading included) and runs on the caller's thread; the timeline may be read from other
// threads meanwhile. Only model loading runs outside the lock, and no caller code runs inside it:
// a line logged under it only queues for the log observer, and processComplete's progress report
// comes after it (before the call returns or fails). The operations that load or run
// the model are the toolkit's model work (vornic/core/exit_rule.h): once exit begins they fail
// with modelPredictionFailed, "the process is exiting", also while they wait for the lock.
//
// Live audio at another rate than the model's goes through one converter kept for the stream,
// which holds back the newest ~0.1-0.2 s until more audio comes; finalizeSession() drains it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/audio/streaming_audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/lseend/lseend_inference.h"
#include "vornic/diarizer/timeline/diarizer.h"

namespace vornic {

class LSEENDDiarizer final : public Diarizer {
 public:
  // Until a model is installed the timeline has placeholder settings: 1 slot, 0.1 s frames.
  explicit LSEENDDiarizer(ComputeUnits computeUnits = ComputeUnits::all, float onsetThreshold = 0.5f,
                          float offsetThreshold = 0.5f, int onsetPadFrames = 0, int offsetPadFrames = 0,
                          int minFramesOn = 0, int minFramesOff = 0, std::optional<int> maxStoredFrames = std::nullopt);
  // The slot count and frame duration of timelineConfig are replaced when a model is installed.
  LSEENDDiarizer(ComputeUnits computeUnits, const DiarizerTimelineConfig& timelineConfig);
  LSEENDDiarizer(const LSEENDDiarizer&) = delete;
  LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

  // Each installs a model: a new timeline of the model's slot count and frame rate, no session,
  // counters at 0. A failure (including a model whose real output width is not max_nspks - 2,
  // LSEENDError::invalidMetadata) leaves the diarizer as it was.
  void initialize(ModelNames::LSEEND::Variant variant);
  void initialize(const LSEENDModelDescriptor& descriptor);
  void initialize(std::shared_ptr<LSEENDInferenceHelper> engine);

  bool isAvailable() const override;
  int numFramesProcessed() const override;
  std::optional<int> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int> numSpeakers() const override;
  std::optional<double> streamingLatencySeconds() const;
  std::optional<int> decodeMaxSpeakers() const;
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  DiarizerTimelineConfig timelineConfig() const;
  ComputeUnits computeUnits() const { return computeUnits_; }

  // Samples already at the model's rate.
  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // Commits every remaining frame of the stream, finalizes the timeline and drops the session.
  // Returns the last chunk handed to the timeline; absent without a session.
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

 private:
  void installFrom(const LSEENDModelDescriptor& descriptor, const ExitRule::ModelWork& work);
  void install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& logLine,
               const ExitRule::ModelWork& work);
  // Live audio: converted by the stream's converter (unconverted without a model) into pendingAudio.
  void appendLiveLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
  bool holdsLiveAudioLocked() const;
  // Audio that stands alone (a recording, an enrolment), converted in one piece.
  std::vector<float> normalizeSamplesLocked(std::span<const float> samples,
                                            std::optional<double> sourceSampleRate) const;
  std::unique_ptr<LSEENDStreamingSession> makeSessionLocked() const;
  // Pushes into the session; on failure pendingAudio keeps the samples the session did not take.
  std::optional<LSEENDStreamingUpdate> pushPendingLocked(LSEENDStreamingSession& session);
  int64_t visibleStart(const LSEENDStreamingUpdate& update) const;
  // Hands the chunk to the timeline; the counter advances only once the timeline took it.
  DiarizerTimelineUpdate addChunkLocked(const DiarizerChunkResult& chunk);
  std::optional<DiarizerTimelineUpdate> processLocked();
  std::optional<DiarizerChunkResult> finalizeSessionLocked();
  // Sets `progress` to the samples of the recording once they are all in the session.
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(const std::vector<float>& samples,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion, std::optional<int64_t>& progress);
  // Runs locked(progress), which takes the lock, then reports its progress to the caller.
  template <class Locked>
  std::shared_ptr<DiarizerTimeline> processCompleteReporting(const ProgressCallback& progressCallback, Locked&& locked);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(std::span<const float> withAudio,
                                                         std::optional<double> sourceSampleRate,
                                                         const std::optional<std::string>& named,
                                                         bool overwritingAssignedSpeakerName);
  void resetBuffersLocked();

  static DiarizerChunkResult chunkFrom(const LSEENDStreamingUpdate& update, int64_t startFrame, bool withPreview);

  mutable std::timed_mutex lock_;
  AppLogger logger_;
  const ComputeUnits computeUnits_;
  std::shared_ptr<LSEENDInferenceHelper> engine_;
  std::unique_ptr<LSEENDStreamingSession> session_;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  int64_t numFramesProcessed_ = 0;
  DiarizerTimelineConfig timelineConfig_;
  int64_t visibleStartFrameOffset_ = 0;
  std::vector<float> pendingAudio_;
  // Present exactly when an engine is; its held-back samples count as pending audio.
  std::optional<StreamingAudioConverter> liveConverter_;
};

}  // namespace vornic
