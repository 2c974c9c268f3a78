#pragma once
// The interface of the end-to-end streaming diarizers: audio in, frame-wise speaker
// probabilities into a DiarizerTimeline out. Every operation is synchronous.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vornic/diarizer/timeline/diarizer_timeline.h"

namespace vornic {

class Diarizer {
 public:
  // (samples processed so far, total samples, chunks processed so far).
  using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

  virtual ~Diarizer() = default;

  // The model is loaded and the diarizer can process audio.
  virtual bool isAvailable() const = 0;
  // Model frames emitted so far.
  virtual int numFramesProcessed() const = 0;
  virtual std::optional<int> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<int> numSpeakers() const = 0;
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Buffers audio without running the model; samples at another rate are converted first.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  // Runs the model on the buffered audio.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  // Diarizes a whole recording into the timeline, which it returns.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  // Clears the streaming state.
  virtual void reset() = 0;
  // Releases the model and every buffer.
  virtual void cleanup() = 0;
  // Names the slot a short recording of one person lands in; null when nobody was found.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> named,
                                                         bool overwritingAssignedSpeakerName) = 0;
};

}  // namespace vornic
