/*
 * Implements the configuration checks, the seconds-to-frames conversion and the locked segment
 * lists behind the diarizer timeline. Durations pass through one rounding function, and values
 * that can't be used leave as a DiarizerTimelineError. A speaker guards its name, index and two
 * segment lists with one mutex: look-ups take it shared and return copies, changes take it
 * exclusively. std::shared_mutex is not recursive, so code holding the lock works on the members
 * directly and must not call another locking method of the same speaker. Tentative segments are
 * replaced, removed or moved behind the finalized ones by finalize().
 */
#include "vornic/diarizer/timeline/diarizer_timeline_types.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace vornic {

// The factory tests nothing itself; the caller has already found the remainder, as with 10 values
// for 4 slots. Both numbers are stored besides the text, so a handler need not parse the message.
DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(int64_t count, int numSpeakers) {
  return DiarizerTimelineError(Kind::misalignedFinalizedPredictions,
                               "The number of finalized predictions (" + std::to_string(count) + ") isn't a " +
                                   "multiple of the speaker count (" + std::to_string(numSpeakers) + ").",
                               count, numSpeakers);
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(int64_t count, int numSpeakers) {
  return DiarizerTimelineError(Kind::misalignedTentativePredictions,
                               "The number of tentative predictions (" + std::to_string(count) + ") isn't a " +
                                   "multiple of the speaker count (" + std::to_string(numSpeakers) + ").",
                               count, numSpeakers);
}

// No list is involved here, so count and numSpeakers are passed as 0.
DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(const std::string& message) {
  return DiarizerTimelineError(Kind::invalidConfiguration, "Invalid diarizer timeline configuration: " + message, 0,
                               0);
}

// Example: 1 s with 0.08 s frames is 12.5 and gives 13, while 0.25 s is 3.125 and gives 3.
int secondsToFrames(float seconds, float frameDurationSeconds) {
  // std::round rounds halves away from zero.
  const double r = std::round(seconds / frameDurationSeconds);
  // Must come before the cast, because converting an unrepresentable floating-point value to int
  // is undefined. A zero frame duration gives infinity or NaN; NaN fails both range comparisons,
  // so only isfinite catches it. Holding r as a double lets the int limits be compared exactly.
  if (!std::isfinite(r) || r > std::numeric_limits<int>::max() || r < std::numeric_limits<int>::min())
    throw DiarizerTimelineError::invalidConfiguration(
        "a duration of " + std::to_string(seconds) + " s does not give a frame count with frames of " +
        std::to_string(frameDurationSeconds) + " s");
  return static_cast<int>(r);
}

DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<int> numSpeakers,
                                               std::optional<float> frameDurationSeconds, float onsetThreshold,
                                               float offsetThreshold, int onsetPadFrames, int offsetPadFrames,
                                               int minFramesOn, int minFramesOff, std::optional<int> maxStoredFrames)
    : numSpeakers(numSpeakers.value_or(1)),
      frameDurationSeconds(frameDurationSeconds.value_or(0.08f)),
      onsetThreshold(onsetThreshold),
      offsetThreshold(offsetThreshold),
      onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames),
      minFramesOn(minFramesOn),
      minFramesOff(minFramesOff),
      maxStoredFrames(maxStoredFrames) {
  // Runs after the initializers, so it sees the members with their defaults already filled in.
  validate();
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(std::optional<int> numSpeakers,
                                                           std::optional<float> frameDurationSeconds,
                                                           float onsetThreshold, float offsetThreshold,
                                                           float onsetPadSeconds, float offsetPadSeconds,
                                                           float minDurationOn, float minDurationOff,
                                                           std::optional<int> maxStoredFrames) {
  // Built with zero pads and minimums first, so that the frame duration is settled, 0.08 s when
  // absent, before the setters divide by it.
  DiarizerTimelineConfig c(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
                           maxStoredFrames);
  c.setOnsetPadSeconds(onsetPadSeconds);
  c.setOffsetPadSeconds(offsetPadSeconds);
  c.setMinDurationOn(minDurationOn);
  c.setMinDurationOff(minDurationOff);
  // The constructor checked only the zeros, and the setters check no sign, so the converted counts
  // need this second pass. The test applies to rounded frames: with 0.08 s frames, -0.1 s becomes
  // -1 and throws, while -0.03 s becomes 0 and passes.
  c.validate();
  return c;
}

// Its constructor runs code at start-up, so a static object in another source file can't rely on
// this being initialized before it.
const DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault = DiarizerTimelineConfig(4, 0.08f);

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int numSpeakers, float frameDurationSeconds) {
  return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

// Zero is accepted for each of these counts. The first negative one in table order is the one
// named in the error.
void DiarizerTimelineConfig::validate() const {
  // A negative pad or minimum would let a closed (final) segment be re-opened or grown back.
  const std::pair<const char*, int> counts[] = {{"numSpeakers", numSpeakers},
                                                {"onsetPadFrames", onsetPadFrames},
                                                {"offsetPadFrames", offsetPadFrames},
                                                {"minFramesOn", minFramesOn},
                                                {"minFramesOff", minFramesOff}};
  for (const auto& [name, value] : counts)
    if (value < 0)
      throw DiarizerTimelineError::invalidConfiguration(std::string(name) + " must not be negative (got " +
                                                        std::to_string(value) + ")");
}

// --- DiarizerSegment ---

DiarizerSegment::DiarizerSegment(int speakerIndex, int startFrame, int endFrame, bool finalized,
                                 float frameDurationSeconds, float confidence)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      confidence(confidence),
      frameDurationSeconds_(frameDurationSeconds) {}

// Start and end are rounded separately, so the length can differ from the rounded duration. With
// 0.08 s frames, 0.11 s to 0.21 s becomes frames 1 to 3, length 2, although 0.10 s alone rounds to
// 1.
DiarizerSegment DiarizerSegment::fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float confidence) {
  return DiarizerSegment(speakerIndex, secondsToFrames(startTime, frameDurationSeconds),
                         secondsToFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds, confidence);
}

// Takes the hull of both ranges without testing that they meet: 10–20 absorbing 30–40 gives 10–40,
// gap included. Slot, confidence, finalized flag and id stay those of this segment.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// Compares the same three fields as operator==, so two segments are equal exactly when neither
// sorts before the other. For example, 5–9 of slot 1 comes before 5–12 of slot 0, since the slot
// only breaks ties.
bool DiarizerSegment::operator<(const DiarizerSegment& o) const {
  if (startFrame != o.startFrame) return startFrame < o.startFrame;
  if (endFrame != o.endFrame) return endFrame < o.endFrame;
  return speakerIndex < o.speakerIndex;
}

// --- DiarizerSpeaker ---

namespace {
// Takes no lock: the caller must hold the speaker's mutex while the list is read. Overlapping
// segments are each counted in full.
float sumDuration(const std::vector<DiarizerSegment>& list) {
  float s = 0;
  for (const auto& seg : list) s += seg.duration();
  return s;
}
int sumLength(const std::vector<DiarizerSegment>& list) {
  int s = 0;
  for (const auto& seg : list) s += seg.length();
  return s;
}
}  // namespace

// The id is const from here on, which is why id() can hand out a reference without locking.
DiarizerSpeaker::DiarizerSpeaker(UUID id, int index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  std::shared_lock lock(mutex_);
  return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::unique_lock lock(mutex_);
  name_ = std::move(name);
}
int DiarizerSpeaker::index() const {
  std::shared_lock lock(mutex_);
  return index_;
}
// Segments already in the lists keep the speakerIndex they were created with.
void DiarizerSpeaker::setIndex(int index) {
  std::unique_lock lock(mutex_);
  index_ = index;
}
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::shared_lock lock(mutex_);
  return finalized_;
}
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegmentsFrom(int position) const {
  std::shared_lock lock(mutex_);
  // Clamped before the cast below, since a negative int turned into size_t would be huge and yield
  // an empty list instead of the whole one.
  if (position < 0) position = 0;
  // A position equal to the size is also empty. Passing an earlier finalizedSegmentCount() thus
  // returns just the segments appended since, provided none were popped or replaced meanwhile.
  if (static_cast<size_t>(position) >= finalized_.size()) return {};
  return std::vector<DiarizerSegment>(finalized_.begin() + position, finalized_.end());
}
// Stores the list as given: order, slot and isFinalized flags are not checked or adjusted.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::unique_lock lock(mutex_);
  finalized_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::shared_lock lock(mutex_);
  return tentative_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::unique_lock lock(mutex_);
  tentative_ = std::move(segments);
}

// Reads name and index under one lock, so both belong to the same moment. A name that is present
// but empty is returned as it is; only an absent one gives the numbered label.
std::string DiarizerSpeaker::description() const {
  std::shared_lock lock(mutex_);
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
  std::shared_lock lock(mutex_);
  return !finalized_.empty() || !tentative_.empty();
}
int DiarizerSpeaker::segmentCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(finalized_.size() + tentative_.size());
}
int DiarizerSpeaker::finalizedSegmentCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(finalized_.size());
}
int DiarizerSpeaker::tentativeSegmentCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(tentative_.size());
}
// Last means last in list order, not the latest end frame.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::shared_lock lock(mutex_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}
// Both sums share one lock. Adding the results of the two separate look-ups could miss a segment,
// or count it twice, if finalize() moved it in between.
float DiarizerSpeaker::speechDuration() const {
  std::shared_lock lock(mutex_);
  return sumDuration(finalized_) + sumDuration(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::shared_lock lock(mutex_);
  return sumDuration(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::shared_lock lock(mutex_);
  return sumDuration(tentative_);
}
int DiarizerSpeaker::numSpeechFrames() const {
  std::shared_lock lock(mutex_);
  return sumLength(finalized_) + sumLength(tentative_);
}
int DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::shared_lock lock(mutex_);
  return sumLength(finalized_);
}
int DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::shared_lock lock(mutex_);
  return sumLength(tentative_);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::unique_lock lock(mutex_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}
// Ignores isFinalized and leaves it unchanged, unlike append(), which picks the list by that flag.
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  std::unique_lock lock(mutex_);
  finalized_.push_back(segment);
}
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  std::unique_lock lock(mutex_);
  tentative_.push_back(segment);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::unique_lock lock(mutex_);
  auto& list = fromFinalized ? finalized_ : tentative_;
  if (list.empty()) return std::nullopt;
  // Copied out first, because pop_back destroys the element.
  DiarizerSegment last = list.back();
  list.pop_back();
  return last;
}
// Choosing the list and popping happen under one exclusive lock. With 2 tentative and 3 finalized
// segments, five calls return the tentative ones from the back, then the finalized ones; the sixth
// returns nothing.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::unique_lock lock(mutex_);
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty()) return std::nullopt;
  DiarizerSegment last = list.back();
  list.pop_back();
  return last;
}
void DiarizerSpeaker::removeAllTentative(bool keepingCapacity) {
  std::unique_lock lock(mutex_);
  // clear() keeps the allocation for the next preview; swapping with an empty temporary hands the
  // buffer to that temporary, which frees it at once.
  if (keepingCapacity)
    tentative_.clear();
  else
    std::vector<DiarizerSegment>().swap(tentative_);
}
void DiarizerSpeaker::reset() {
  std::unique_lock lock(mutex_);
  finalized_.clear();
  tentative_.clear();
}
// A segment exactly as long as the minimum is kept: with 5, length 5 moves and length 4 is
// dropped. Survivors go behind the existing finalized segments in their order, without sorting or
// merging. Readers see the lists before or after the whole move, never halfway.
void DiarizerSpeaker::finalize(std::optional<int> enforcingMinFramesOn) {
  std::unique_lock lock(mutex_);
  for (const auto& seg : tentative_)
    if (!enforcingMinFramesOn || seg.length() >= *enforcingMinFramesOn) finalized_.push_back(seg);
  tentative_.clear();
}
// Equality covers only start, end and slot, so a copy with another id or confidence still finds
// its match.
bool DiarizerSpeaker::removeTentative(const DiarizerSegment& segment) {
  std::unique_lock lock(mutex_);
  for (auto it = tentative_.begin(); it != tentative_.end(); ++it)
    if (*it == segment) {
      // erase invalidates the iterator, so the loop must end here.
      tentative_.erase(it);
      return true;
    }
  return false;
}

// --- DiarizerChunkResult ---

float DiarizerChunkResult::probability(int speaker, int frame, int numSpeakers) const {
  // The slot bound matters even when the index would fit the list: with 4 slots, slot 5 of frame 0
  // would read index 5, which is slot 1 of frame 1.
  if (speaker < 0 || frame < 0 || frame >= finalizedFrameCount || speaker >= numSpeakers) return 0.0f;
  // Frame 2, slot 1 of 4 gives index 9. Widening the frame first keeps the product from
  // overflowing int.
  const size_t i = static_cast<size_t>(frame) * numSpeakers + speaker;
  // The frame count is stored apart from the list, so a list shorter than it promises gives 0 here
  // instead of a read past the end.
  return i < finalizedPredictions.size() ? finalizedPredictions[i] : 0.0f;
}

float DiarizerChunkResult::tentativeProbability(int speaker, int frame, int numSpeakers) const {
  // Frame 0 here is the first frame after the finalized part, so an absolute frame needs
  // tentativeStartFrame() subtracted first.
  if (speaker < 0 || frame < 0 || frame >= tentativeFrameCount || speaker >= numSpeakers) return 0.0f;
  const size_t i = static_cast<size_t>(frame) * numSpeakers + speaker;
  return i < tentativePredictions.size() ? tentativePredictions[i] : 0.0f;
}

}  // namespace vornic
