#pragma once
// Value and speaker types of the end-to-end diarizers' output: the timeline configuration, one
// slot's segments, a speaker slot, the probabilities of one chunk and the result of adding it.
//
// Probabilities are frame-major: frame f, slot s at index f * numSpeakers + s. Frames count
// model frames from the start of the stream; a time in seconds is a frame index times the
// frame duration; segment ends are exclusive.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/core/uuid.h"

namespace vornic {

class DiarizerTimelineError : public Error {
 public:
  enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions, invalidConfiguration };

  static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int numSpeakers);
  static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int numSpeakers);
  // A configuration no timeline can run with (negative slot count, unusable frame duration).
  static DiarizerTimelineError invalidConfiguration(const std::string& message);

  Kind kind() const { return kind_; }
  // The count of values and the slot count of a misaligned list (0 for invalidConfiguration).
  int64_t count() const { return count_; }
  int numSpeakers() const { return numSpeakers_; }

 private:
  DiarizerTimelineError(Kind kind, std::string description, int64_t count, int numSpeakers)
      : Error(std::move(description)), kind_(kind), count_(count), numSpeakers_(numSpeakers) {}
  Kind kind_;
  int64_t count_;
  int numSpeakers_;
};

// round(seconds / frameDurationSeconds), halves away from zero. Throws
// DiarizerTimelineError::invalidConfiguration when the quotient is not finite or does not fit.
int secondsToFrames(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
  int numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  // A silent slot starts speaking at a probability strictly above onsetThreshold and keeps
  // speaking while it is at least offsetThreshold.
  float onsetThreshold = 0.5f;
  float offsetThreshold = 0.5f;
  int onsetPadFrames = 0;
  int offsetPadFrames = 0;
  // A closed segment survives only if longer than minFramesOn; an onset at most minFramesOff
  // frames after the last closed segment re-opens it.
  int minFramesOn = 0;
  int minFramesOff = 0;
  // Finalized probabilities kept (in frames); absent keeps everything.
  std::optional<int> maxStoredFrames;

  DiarizerTimelineConfig() = default;
  // Absent numSpeakers is 1, absent frameDurationSeconds 0.08. A negative slot count, pad or
  // minimum count throws DiarizerTimelineError::invalidConfiguration (see validate()).
  DiarizerTimelineConfig(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                         float onsetThreshold = 0.5f, float offsetThreshold = 0.5f, int onsetPadFrames = 0,
                         int offsetPadFrames = 0, int minFramesOn = 0, int minFramesOff = 0,
                         std::optional<int> maxStoredFrames = std::nullopt);
  // The same with pads and minimum durations in seconds, each rounded to whole frames.
  static DiarizerTimelineConfig fromSeconds(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                                            float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                            float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                            std::optional<int> maxStoredFrames = std::nullopt);

  // 4 slots of 0.08 s, thresholds 0.5, no pads or minimums, everything stored.
  static const DiarizerTimelineConfig sortformerDefault;
  static DiarizerTimelineConfig defaultConfig(int numSpeakers, float frameDurationSeconds);

  float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
  float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
  float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
  float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
  void setOnsetPadSeconds(float seconds) { onsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
  void setOffsetPadSeconds(float seconds) { offsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
  void setMinDurationOn(float seconds) { minFramesOn = secondsToFrames(seconds, frameDurationSeconds); }
  void setMinDurationOff(float seconds) { minFramesOff = secondsToFrames(seconds, frameDurationSeconds); }

  // Throws invalidConfiguration for a negative slot count, pad or minimum frame count. The
  // setters above do not check; the constructors and the timeline do.
  void validate() const;
};

struct DiarizerSegment {
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;  // exclusive
  bool isFinalized = false;
  // Mean probability over the segment's active frames.
  float confidence = 0.0f;

  DiarizerSegment(int speakerIndex, int startFrame, int endFrame, bool finalized, float frameDurationSeconds,
                  float confidence = 0.0f);
  // Frames are round(time / frameDurationSeconds), halves away from zero.
  static DiarizerSegment fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float confidence = 0.0f);

  const UUID& id() const { return id_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }
  float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds_; }
  float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds_; }
  int length() const { return endFrame - startFrame; }
  float duration() const { return static_cast<float>(length()) * frameDurationSeconds_; }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
  }
  void absorb(const DiarizerSegment& other);
  void extendEnd(int frame) { endFrame = std::max(endFrame, frame); }
  void extendStart(int frame) { startFrame = std::min(startFrame, frame); }

  // Only start, end and slot take part: the same stretch of one slot is the same segment.
  bool operator==(const DiarizerSegment& o) const {
    return startFrame == o.startFrame && endFrame == o.endFrame && speakerIndex == o.speakerIndex;
  }
  bool operator<(const DiarizerSegment& o) const;
  bool operator>(const DiarizerSegment& o) const { return o < *this; }
  bool operator<=(const DiarizerSegment& o) const { return !(o < *this); }
  bool operator>=(const DiarizerSegment& o) const { return !(*this < o); }

 private:
  UUID id_ = UUID();
  float frameDurationSeconds_ = 0.08f;
};

// One speaker slot of a timeline with its closed and provisional segments. Shared by reference;
// every read and change takes the speaker's own lock, so it may be read while the timeline
// updates it.
class DiarizerSpeaker {
 public:
  DiarizerSpeaker(UUID id, int index, std::optional<std::string> name = std::nullopt);
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const UUID& id() const { return id_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  int index() const;
  void setIndex(int index);
  std::vector<DiarizerSegment> finalizedSegments() const;
  // The finalized segments from a position on (empty past the end).
  std::vector<DiarizerSegment> finalizedSegmentsFrom(int position) const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  // The name, else "Speaker <index>".
  std::string description() const;
  bool hasSegments() const;
  int segmentCount() const;
  int finalizedSegmentCount() const;
  int tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  int numSpeechFrames() const;
  int numFinalizedSpeechFrames() const;
  int numTentativeSpeechFrames() const;

  // To the list the segment's isFinalized names.
  void append(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  void appendTentative(const DiarizerSegment& segment);
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  std::optional<DiarizerSegment> popLastFinalized() { return popLast(true); }
  std::optional<DiarizerSegment> popLastTentative() { return popLast(false); }
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> popLast();
  void removeAllTentative(bool keepingCapacity = false);
  // Empties both lists; id, name and index stay.
  void reset();
  // Drops tentative segments shorter than the minimum, then moves the rest (flags unchanged)
  // to the finalized list.
  void finalize(std::optional<int> enforcingMinFramesOn = std::nullopt);

  // Removes the first tentative segment equal to the given one; true when one was found.
  bool removeTentative(const DiarizerSegment& segment);

 private:
  const UUID id_;
  mutable std::shared_mutex mutex_;
  std::optional<std::string> name_;
  int index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

// The probabilities of one processed chunk: a finalized part that will not change and a
// tentative preview of the frames after it.
struct DiarizerChunkResult {
  int startFrame = 0;
  std::vector<float> finalizedPredictions;
  int finalizedFrameCount = 0;
  std::vector<float> tentativePredictions;
  int tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(int startFrame, std::vector<float> finalizedPredictions, int finalizedFrameCount,
                      std::vector<float> tentativePredictions, int tentativeFrameCount)
      : startFrame(startFrame),
        finalizedPredictions(std::move(finalizedPredictions)),
        finalizedFrameCount(finalizedFrameCount),
        tentativePredictions(std::move(tentativePredictions)),
        tentativeFrameCount(tentativeFrameCount) {}

  int tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // Frame counted from startFrame; 0 outside the finalized part or for a slot out of range.
  float probability(int speaker, int frame, int numSpeakers) const;
  // Frame counted from tentativeStartFrame; 0 outside the tentative part.
  float tentativeProbability(int speaker, int frame, int numSpeakers) const;
};

struct DiarizerTimelineUpdate {
  // Segments that became final while this chunk was added.
  std::vector<DiarizerSegment> finalizedSegments;
  // Every tentative segment of every slot after this chunk.
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace vornic
