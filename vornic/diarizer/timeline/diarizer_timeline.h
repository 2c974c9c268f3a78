#pragma once
// The live output of the end-to-end diarizers: frame-wise speaker probabilities, chunk by
// chunk, turned slot by slot into speech segments with hysteresis. Each chunk has a finalized
// part that never changes and a tentative preview that the next chunk replaces.
//
// Thread safety: every look-up takes the timeline's lock shared, every change takes it
// exclusively; while holding it the timeline calls into its speakers (timeline lock, then
// speaker lock, never the reverse), and never runs caller code. A diarizer's call waiting for
// the lock fails once exit begins (vornic/core/exit_rule.h).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vornic/core/lifetime.h"
#include "vornic/diarizer/timeline/diarizer_timeline_types.h"

namespace vornic {

class DiarizerTimeline final {
 public:
  // Which speakers a reset keeps; a vocabulary for callers, no operation here takes it.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  using SpeakerMap = std::map<int, std::shared_ptr<DiarizerSpeaker>>;

  // Throws DiarizerTimelineError::invalidConfiguration for a negative slot count.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // Rebuilt from whole probability lists, no speakers kept. Throws DiarizerTimelineError.
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
  ~DiarizerTimeline();
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }
  int speakerCapacity() const { return config_.numSpeakers; }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  int numFinalizedFrames() const;
  int numTentativeFrames() const;
  int numFrames() const;
  SpeakerMap speakers() const;
  // Keeps the entries whose key is a slot of this timeline and sets each one's index to it.
  void setSpeakers(SpeakerMap speakers);
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;

  // Adds one chunk: its finalized part extends the stored frames and the finalized segments,
  // its tentative part replaces the preview. A chunk whose frame counts do not match its lists
  // is refused (misaligned error) and changes nothing.
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // The chunk starts at the current finalized frame count.
  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                        std::vector<float> tentativePredictions);
  // End of stream: the preview becomes finalized frames and every tentative segment moves to
  // its speaker's finalized list.
  void finalize();
  void reset(bool keepingSpeakers);
  // Keeps the speakers the predicate accepts. The predicate is asked about the speakers there
  // are as the call begins, with no lock held (it may call the timeline); a speaker put in a slot
  // meanwhile is not kept. A timeline destroyed meanwhile (a program-long one, at exit) is left
  // alone: the call returns.
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
  // Keeps the speakers of the given slots.
  void resetKeepingSpeakersAt(const std::vector<int>& slots);
  void rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
               bool keepingSpeakers, bool isComplete);

  // Names (or creates) the speaker of a slot; without an index, the lowest free slot.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named, std::optional<int> atIndex);
  // Puts the given speaker into a slot, optionally taking over the run the slot is in.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                 std::optional<int> atIndex, bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(int atIndex, bool clearCurrentSegment);

  // Stored finalized probability of an absolute frame; NaN when not (or no longer) stored.
  float probability(int speaker, int frame) const;
  // Probability of the current preview; NaN outside it.
  float tentativeProbability(int speaker, int frame) const;

 private:
  struct ClosedSegmentStats {
    int start = 0;
    int end = 0;
    float activitySum = 0;
    int activeFrameCount = 0;
    // Closed in a finalized pass but still re-openable: kept in the slot state, not yet in a
    // speaker's finalized list.
    bool pending = false;
  };
  struct StreamingState {
    int startFrame = 0;
    bool isSpeaking = false;
    float activitySum = 0;
    int activeFrameCount = 0;
    std::optional<ClosedSegmentStats> lastSegment;
    // Segments closed in finalized passes that a later onset could still re-open, oldest
    // first; only the last one can be re-opened, the others wait to be committed.
    std::vector<DiarizerSegment> pending;
  };

  std::shared_lock<std::shared_timed_mutex> readLock() const;
  std::unique_lock<std::shared_timed_mutex> writeLock() const;
  void checkCountsLocked(size_t finalizedCount, size_t tentativeCount) const;
  DiarizerTimelineUpdate addChunkLocked(const DiarizerChunkResult& chunk);
  void segmentPassLocked(const float* probs, int frameCount, bool finalizedPass, bool trailing);
  std::shared_ptr<DiarizerSpeaker> speakerForSlotLocked(int slot);
  void commitPendingLocked(int slot, StreamingState& state);
  void freshenStateLocked(int slot);
  int numTentativeFramesLocked() const;
  void finalizeLocked();
  void resetLocked();
  // resetLocked(), keeping the speakers keeps(slot, speaker) accepts.
  template <class Keeps>
  void resetKeepingLocked(const Keeps& keeps);
  void trimLocked();
  std::optional<int> freeSlotLocked(std::optional<int> atIndex) const;

  const DiarizerTimelineConfig config_;
  // Shared with a call back from a predicate: exit may destroy a program-long timeline while the
  // predicate runs.
  const std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  mutable std::shared_timed_mutex mutex_;
  // Finalized probabilities are finalized_[finalizedOffset_ ...]; trimming advances the offset
  // and compacts now and then.
  std::vector<float> finalized_;
  size_t finalizedOffset_ = 0;
  std::vector<float> tentative_;
  SpeakerMap speakers_;
  int numFinalizedFrames_ = 0;
  std::vector<StreamingState> states_;
};

}  // namespace vornic
