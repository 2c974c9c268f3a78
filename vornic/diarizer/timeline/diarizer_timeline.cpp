/*
 * Turns frame-by-frame speaker probabilities into speech segments for each slot and stores both.
 * New probabilities go through the same segmentation twice: a finalized pass that advances the
 * saved state of each slot, then a tentative pass on copies of it, whose segments are discarded
 * when the next chunk arrives. Segments go to the DiarizerSpeaker of their slot, which is created
 * when first needed. One lock guards probabilities, states and the speaker map; the helpers ending
 * in Locked do not take it themselves. Frame numbers count from the last reset, even after old
 * probabilities have been trimmed.
 */
#include "vornic/diarizer/timeline/diarizer_timeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "vornic/core/exit_rule.h"
#include "vornic/core/exit_signal.h"
#include "vornic/core/timed_lock.h"

namespace vornic {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Waits for the lock. A thread whose work exit waits for (a diarizer's) gives up once exit has
// begun, its call then failing.
[[noreturn]] void throwTimelineExiting() { throw Error("Timeline not reached: the process is exiting"); }

// Waits in slices of 20 ms, so a blocked thread notices exit soon after it begins. The exit test
// follows a failed try, so a lock that is free is still taken during exit.
template <class TryFor>
void waitUnlessExiting(TryFor&& tryFor) {
  while (!tryFor(std::chrono::milliseconds(20)))
    if (ExitSignal::endsWaitsOnThisThread()) throwTimelineExiting();
}
}  // namespace

// Readers share the lock. The mutex is not recursive: a method that holds it must call the Locked
// helpers, as taking it again on the same thread is undefined behaviour.
std::shared_lock<std::shared_timed_mutex> DiarizerTimeline::readLock() const {
  std::shared_lock lock(mutex_, std::defer_lock);
  waitUnlessExiting([&](auto wait) { return TimedLock::tryFor(lock, wait); });
  return lock;
}

std::unique_lock<std::shared_timed_mutex> DiarizerTimeline::writeLock() const {
  std::unique_lock lock(mutex_, std::defer_lock);
  waitUnlessExiting([&](auto wait) { return TimedLock::tryFor(lock, wait); });
  return lock;
}

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
  // Checked before numSpeakers is used to size states_. From here on states_ holds one entry per
  // slot and is indexed by slot without a further check.
  config_.validate();
  states_.resize(static_cast<size_t>(config_.numSpeakers));
}

DiarizerTimeline::~DiarizerTimeline() {
  // Waits for a call back from its predicate that is still using the timeline.
  lifetime_->end();
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  // Nothing is kept, as a new timeline has no speakers yet. With isComplete the rebuild also ends
  // the stream, so no tentative part remains.
  rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// --- look-ups ---

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  const auto lock = readLock();
  // The values before finalizedOffset_ are already trimmed but not yet erased, so they are
  // skipped.
  return std::vector<float>(finalized_.begin() + static_cast<std::ptrdiff_t>(finalizedOffset_), finalized_.end());
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  const auto lock = readLock();
  return tentative_;
}

int DiarizerTimeline::numFinalizedFrames() const {
  const auto lock = readLock();
  return numFinalizedFrames_;
}

int DiarizerTimeline::numTentativeFrames() const {
  const auto lock = readLock();
  return numTentativeFramesLocked();
}

int DiarizerTimeline::numTentativeFramesLocked() const {
  const int n = config_.numSpeakers;
  return n > 0 ? static_cast<int>(tentative_.size() / static_cast<size_t>(n)) : 0;
}

int DiarizerTimeline::numFrames() const {
  const auto lock = readLock();
  return numFinalizedFrames_ + numTentativeFramesLocked();
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  const auto lock = readLock();
  // The map is a copy but its pointers are shared: a caller sees later changes to a speaker, yet
  // not speakers added to or removed from the timeline.
  return speakers_;
}

void DiarizerTimeline::setSpeakers(SpeakerMap speakers) {
  const auto lock = writeLock();
  speakers_.clear();
  // Entries with a slot out of range or a null speaker are dropped, so code that walks speakers_
  // can dereference without a test. The streaming states stay as they are.
  for (auto& [slot, speaker] : speakers)
    if (slot >= 0 && slot < config_.numSpeakers && speaker) speakers_.emplace(slot, std::move(speaker));
  for (auto& [slot, speaker] : speakers_) speaker->setIndex(slot);
}

bool DiarizerTimeline::hasSegments() const {
  const auto lock = readLock();
  for (const auto& [slot, speaker] : speakers_)
    if (speaker->hasSegments()) return true;
  return false;
}

float DiarizerTimeline::finalizedDuration() const {
  // Counts trimmed frames too: 250 finalized frames of 0.08 s give 20 s, however few are still
  // stored.
  return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::tentativeDuration() const {
  return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::duration() const { return static_cast<float>(numFrames()) * config_.frameDurationSeconds; }

float DiarizerTimeline::probability(int speaker, int frame) const {
  const auto lock = readLock();
  const int64_t n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n || frame < 0) return kNaN;
  const int64_t stored = static_cast<int64_t>(finalized_.size() - finalizedOffset_);
  // Counts back from the end of the stored values, because the head may have been trimmed. With 4
  // slots, 1000 finalized frames and 400 stored values, frame 900 gives -100 * 4 + 400 = 0, the
  // oldest one kept, and frame 899 gives -4, so NaN.
  const int64_t i = (static_cast<int64_t>(frame) - numFinalizedFrames_) * n + stored;
  if (i < 0 || i >= stored) return kNaN;
  return finalized_[finalizedOffset_ + static_cast<size_t>(i + speaker)];
}

float DiarizerTimeline::tentativeProbability(int speaker, int frame) const {
  const auto lock = readLock();
  const int64_t n = config_.numSpeakers;
  if (speaker < 0 || speaker >= n || frame < 0) return kNaN;
  // Tentative frames start right after the finalized ones: with 1000 finalized frames, frame 1000
  // is at offset 0 and frame 999 is below it, so NaN.
  const int64_t d = (static_cast<int64_t>(frame) - numFinalizedFrames_) * n;
  if (d < 0 || d >= static_cast<int64_t>(tentative_.size())) return kNaN;
  return tentative_[static_cast<size_t>(d + speaker)];
}

// --- adding probabilities ---

void DiarizerTimeline::checkCountsLocked(size_t finalizedCount, size_t tentativeCount) const {
  const int n = config_.numSpeakers;
  // With no slots the remainder would divide by zero, so just an empty list passes. With 4 slots,
  // 12 values make 3 frames, while 10 leave a remainder of 2 and throw.
  const auto aligned = [n](size_t count) { return n == 0 ? count == 0 : count % static_cast<size_t>(n) == 0; };
  if (!aligned(finalizedCount))
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalizedCount), n);
  if (!aligned(tentativeCount))
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentativeCount), n);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  const int64_t n = config_.numSpeakers;
  // The passes read count x slots values: a chunk whose counts disagree with its lists would be
  // read out of bounds.
  if (chunk.finalizedFrameCount < 0 ||
      static_cast<int64_t>(chunk.finalizedFrameCount) * n != static_cast<int64_t>(chunk.finalizedPredictions.size()))
    throw DiarizerTimelineError::misalignedFinalizedPredictions(
        static_cast<int64_t>(chunk.finalizedPredictions.size()), config_.numSpeakers);
  if (chunk.tentativeFrameCount < 0 ||
      static_cast<int64_t>(chunk.tentativeFrameCount) * n != static_cast<int64_t>(chunk.tentativePredictions.size()))
    throw DiarizerTimelineError::misalignedTentativePredictions(
        static_cast<int64_t>(chunk.tentativePredictions.size()), config_.numSpeakers);
  const auto lock = writeLock();
  // The frames are placed after numFinalizedFrames_, whatever start frame the chunk carries, so
  // chunks must be added in stream order.
  return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  const int n = config_.numSpeakers;
  {
    // Held for the check alone: numFinalizedFrames() below takes the lock itself, so this one has
    // to be released first.
    const auto lock = readLock();
    checkCountsLocked(finalizedPredictions.size(), tentativePredictions.size());
  }
  const int startFrame = numFinalizedFrames();
  const int finalizedCount = n > 0 ? static_cast<int>(finalizedPredictions.size() / static_cast<size_t>(n)) : 0;
  const int tentativeCount = n > 0 ? static_cast<int>(tentativePredictions.size() / static_cast<size_t>(n)) : 0;
  DiarizerChunkResult chunk(startFrame, std::move(finalizedPredictions), finalizedCount,
                            std::move(tentativePredictions), tentativeCount);
  const auto lock = writeLock();
  return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(const DiarizerChunkResult& chunk) {
  finalized_.insert(finalized_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
  tentative_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
  // The tentative pass below builds these segments again from the new state; left in place, they
  // would appear twice.
  for (auto& [slot, speaker] : speakers_) speaker->removeAllTentative(true);

  // Counts from before the passes let the update report just the segments this chunk added. A slot
  // missing here got its speaker during the passes, so its list is reported from 0.
  std::map<int, int> finalizedBefore;
  for (const auto& [slot, speaker] : speakers_) finalizedBefore[slot] = speaker->finalizedSegmentCount();

  segmentPassLocked(chunk.finalizedPredictions.data(), chunk.finalizedFrameCount, true, false);
  // Must come between the passes: each one takes numFinalizedFrames_ as the number of its first
  // frame, and the tentative frames follow the finalized ones.
  numFinalizedFrames_ += chunk.finalizedFrameCount;
  segmentPassLocked(chunk.tentativePredictions.data(), chunk.tentativeFrameCount, false, true);
  trimLocked();

  DiarizerTimelineUpdate update;
  update.chunkResult = chunk;
  for (const auto& [slot, speaker] : speakers_) {
    auto it = finalizedBefore.find(slot);
    const int from = it == finalizedBefore.end() ? 0 : it->second;
    auto added = speaker->finalizedSegmentsFrom(from);
    update.finalizedSegments.insert(update.finalizedSegments.end(), added.begin(), added.end());
  }
  for (const auto& [slot, speaker] : speakers_) {
    auto tentative = speaker->tentativeSegments();
    update.tentativeSegments.insert(update.tentativeSegments.end(), tentative.begin(), tentative.end());
  }
  return update;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speakerForSlotLocked(int slot) {
  // Indexing inserts a null entry for an unknown slot, which the next line fills with an unnamed
  // speaker. This changes the map, so the write lock is needed.
  auto& entry = speakers_[slot];
  if (!entry) entry = std::make_shared<DiarizerSpeaker>(UUID(), slot);
  return entry;
}

// Hands the waiting segments to the speaker as final and clears the pending flag of the last
// segment, so that a later re-open looks for it in the speaker's list and not in state.pending.
void DiarizerTimeline::commitPendingLocked(int slot, StreamingState& state) {
  for (auto segment : state.pending) {
    segment.isFinalized = true;
    speakerForSlotLocked(slot)->appendFinalized(segment);
  }
  state.pending.clear();
  if (state.lastSegment) state.lastSegment->pending = false;
}

// Runs a two-threshold detector over each slot. Speech opens above onsetThreshold and closes below
// offsetThreshold; values in between keep the current state. A segment that closes too near the
// end of a finalized pass waits in pending, as the next chunk may still extend it.
void DiarizerTimeline::segmentPassLocked(const float* probs, int frameCount, bool finalizedPass, bool trailing) {
  const int n = config_.numSpeakers;
  // A trailing pass runs even with 0 frames: it still has to show the pending segments and the
  // open one as tentative.
  if (n == 0 || (frameCount == 0 && !trailing)) return;
  const int N = numFinalizedFrames_;
  // No later chunk can re-open a segment that ends before the horizon. With N 100, 50 frames, pads
  // of 2 and 3 and minFramesOff 5 it is 140. An end of 138 is final, since the earliest later
  // start is 150 - 2 = 148, a gap of 10; an end of 143 stays pending, since that gap would be 5.
  const int horizon = N + frameCount - (config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOff);
  const int trailingEnd = N + frameCount + config_.offsetPadFrames;
  const float fd = config_.frameDurationSeconds;

  for (int s = 0; s < n; ++s) {
    // A tentative pass works on a copy: the next chunk starts from the last finalized state.
    StreamingState copy;
    if (!finalizedPass) copy = states_[static_cast<size_t>(s)];
    StreamingState& st = finalizedPass ? states_[static_cast<size_t>(s)] : copy;

    if (finalizedPass) {
      // Only the most recent closed segment can be re-opened.
      if (st.pending.size() > 1) {
        DiarizerSegment keep = st.pending.back();
        st.pending.pop_back();
        commitPendingLocked(s, st);
        st.pending.push_back(keep);
        // commitPendingLocked cleared the flag, but the segment put back is still pending.
        st.lastSegment->pending = true;
      }
    } else {
      // Not yet final, so shown as tentative; a re-open in this pass pops this copy.
      for (const auto& segment : st.pending) speakerForSlotLocked(s)->appendTentative(segment);
    }

    for (int f = 0; f < frameCount; ++f) {
      // Values are stored frame by frame with one per slot: with 4 slots, slot 1 of frame 2 is at
      // 2 * 4 + 1 = 9.
      const float p = probs[static_cast<size_t>(f) * n + s];
      if (!st.isSpeaking) {
        if (p <= config_.onsetThreshold) continue;
        const int start = std::max(0, N + f - config_.onsetPadFrames);
        // The gap is measured between padded edges. With a last end of 138, onsetPadFrames 2 and
        // minFramesOff 5, an onset at frame 145 starts at 143, a gap of 5, and continues the old
        // segment; one at 146 opens a new segment.
        if (st.lastSegment && start - st.lastSegment->end <= config_.minFramesOff) {
          const ClosedSegmentStats last = *st.lastSegment;
          // The old segment has to be withdrawn from where it was put, since the longer one is
          // added when it closes. In a finalized pass that is pending while it waits there;
          // otherwise it is in the speaker's list.
          if (finalizedPass && last.pending) {
            st.pending.pop_back();
          } else if (auto it = speakers_.find(s); it != speakers_.end()) {
            it->second->popLast(finalizedPass);
          }
          st.startFrame = last.start;
          // The sums carry on from the old segment, so the confidence covers both stretches of
          // speech; the quiet frames between them are not counted.
          st.activitySum = last.activitySum + p;
          st.activeFrameCount = last.activeFrameCount + 1;
          st.lastSegment->pending = false;
        } else {
          // The last segment can no longer be re-opened.
          if (finalizedPass && !st.pending.empty()) commitPendingLocked(s, st);
          st.startFrame = start;
          st.activitySum = p;
          st.activeFrameCount = 1;
        }
        st.isSpeaking = true;
      } else if (p >= config_.offsetThreshold) {
        st.activitySum += p;
        st.activeFrameCount += 1;
      } else {
        // The end is exclusive of nothing further: it is the first quiet frame plus the offset
        // pad, and the length tested next includes both pads.
        const int end = N + f + config_.offsetPadFrames;
        if (end - st.startFrame > config_.minFramesOn) {
          // Mean probability of the active frames, without the padding: 0.9, 0.8 and 0.7 give 2.4
          // / 3 = 0.8.
          const float confidence = st.activeFrameCount >= 1 ? st.activitySum / st.activeFrameCount : 0.0f;
          const bool isFinal = finalizedPass && end < horizon;
          DiarizerSegment segment(s, st.startFrame, end, isFinal, fd, confidence);
          const bool pending = finalizedPass && !isFinal;
          if (pending)
            st.pending.push_back(segment);
          else
            speakerForSlotLocked(s)->append(segment);
          // Remembered so that the next onset can re-open this segment. A segment dropped as too
          // short never gets here, so lastSegment still describes the one before it.
          st.lastSegment = ClosedSegmentStats{st.startFrame, end, st.activitySum, st.activeFrameCount, pending};
        }
        st.isSpeaking = false;
        st.activitySum = 0;
        st.activeFrameCount = 0;
      }
    }

    // A segment kept from an earlier chunk may now lie behind the horizon without any new onset to
    // commit it.
    if (finalizedPass && !st.pending.empty() && st.pending.back().endFrame < horizon) commitPendingLocked(s, st);

    // Speech still running at the end is shown as a tentative segment up to the last known frame
    // plus the offset pad. The state remains open, so the next chunk goes on from the finalized
    // state.
    if (trailing && st.isSpeaking && st.startFrame < trailingEnd) {
      const float confidence = st.activeFrameCount >= 1 ? st.activitySum / st.activeFrameCount : 0.0f;
      speakerForSlotLocked(s)->appendTentative(DiarizerSegment(s, st.startFrame, trailingEnd, false, fd, confidence));
    }
  }
}

void DiarizerTimeline::trimLocked() {
  if (!config_.maxStoredFrames) return;
  // Whole frames are kept, so the stored values always start at slot 0 of a frame, as the look-ups
  // need. Without maxStoredFrames nothing is dropped.
  const size_t keep = static_cast<size_t>(std::max(0, *config_.maxStoredFrames)) *
                      static_cast<size_t>(std::max(0, config_.numSpeakers));
  const size_t stored = finalized_.size() - finalizedOffset_;
  if (stored <= keep) return;
  finalizedOffset_ += stored - keep;
  // Compact only once the dropped head outgrows the kept values, so trimming stays cheap.
  if (finalizedOffset_ > keep) {
    finalized_.erase(finalized_.begin(), finalized_.begin() + static_cast<std::ptrdiff_t>(finalizedOffset_));
    finalizedOffset_ = 0;
  }
}

// --- end of stream, resets, rebuild ---

void DiarizerTimeline::finalize() {
  const auto lock = writeLock();
  finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  // Must precede the clear, because the number of tentative frames is worked out from the size of
  // tentative_.
  numFinalizedFrames_ += numTentativeFramesLocked();
  tentative_.clear();
  for (auto& [slot, speaker] : speakers_) speaker->finalize(config_.minFramesOn);
  // Pending segments were shown as tentative copies, which just moved to the finalized lists.
  for (auto& state : states_) {
    state.pending.clear();
    if (state.lastSegment) state.lastSegment->pending = false;
  }
  trimLocked();
}

// Clears probabilities and states but not speakers_; each caller decides which speakers stay. The
// states are overwritten in place, so there is still one per slot.
void DiarizerTimeline::resetLocked() {
  finalized_.clear();
  finalizedOffset_ = 0;
  tentative_.clear();
  numFinalizedFrames_ = 0;
  for (auto& state : states_) state = StreamingState{};
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  const auto lock = writeLock();
  resetLocked();
  if (keepingSpeakers) {
    for (auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
  // The predicate is the caller's code: it is asked with no lock held (cleanup(), a getter or
  // exit's destructors may be waiting for the lock meanwhile).
  const std::shared_ptr<Lifetime> lifetime = lifetime_;
  std::vector<std::shared_ptr<DiarizerSpeaker>> kept;
  if (keepingSpeakersWhere) {
    for (const auto& [slot, speaker] : speakers())
      if (ExitRule::callerCode([&] { return keepingSpeakersWhere(*speaker); }))
        kept.push_back(speaker);
  }
  // Tells whether the timeline still exists; while the result is held, the destructor waits. No
  // member may be used between the predicate calls and this test.
  const auto stillThere = lifetime->touch();
  if (!stillThere) return;
  const auto lock = writeLock();
  resetKeepingLocked([&](int, const std::shared_ptr<DiarizerSpeaker>& speaker) {
    // Compared by pointer, not slot: a kept speaker that moved meanwhile still stays, while one
    // added since the snapshot is removed. An empty predicate keeps nobody.
    return std::find(kept.begin(), kept.end(), speaker) != kept.end();
  });
}

void DiarizerTimeline::resetKeepingSpeakersAt(const std::vector<int>& slots) {
  const auto lock = writeLock();
  resetKeepingLocked([&](int slot, const std::shared_ptr<DiarizerSpeaker>&) {
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
  });
}

template <class Keeps>
void DiarizerTimeline::resetKeepingLocked(const Keeps& keeps) {
  resetLocked();
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    if (keeps(it->first, it->second)) {
      it->second->reset();
      ++it;
    } else {
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = speakers_.erase(it);
    }
  }
}

void DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                               bool keepingSpeakers, bool isComplete) {
  // Comes before the reset, so misaligned input throws and leaves the timeline as it was.
  checkCountsLocked(finalizedPredictions.size(), tentativePredictions.size());
  const auto lock = writeLock();
  resetLocked();
  if (keepingSpeakers) {
    for (auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
  const int n = config_.numSpeakers;
  finalized_ = std::move(finalizedPredictions);
  tentative_ = std::move(tentativePredictions);
  const int frames = n > 0 ? static_cast<int>(finalized_.size() / static_cast<size_t>(n)) : 0;
  // Starts at frame 0, as the reset cleared numFinalizedFrames_. Trimming waits until both passes
  // are done, so segments also cover frames whose probabilities are then dropped.
  segmentPassLocked(finalized_.data(), frames, true, false);
  numFinalizedFrames_ = frames;
  segmentPassLocked(tentative_.data(), numTentativeFramesLocked(), false, true);
  if (isComplete)
    finalizeLocked();
  else
    trimLocked();
}

// --- speakers ---

std::optional<int> DiarizerTimeline::freeSlotLocked(std::optional<int> atIndex) const {
  if (atIndex) {
    if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
    return atIndex;
  }
  for (int slot = 0; slot < config_.numSpeakers; ++slot)
    if (!speakers_.count(slot)) return slot;
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int> atIndex) {
  const auto lock = writeLock();
  const auto slot = freeSlotLocked(atIndex);
  if (!slot) return nullptr;
  if (auto it = speakers_.find(*slot); it != speakers_.end()) {
    // The existing object is renamed in place, so its segments stay and pointers held elsewhere
    // remain valid.
    it->second->setName(std::move(named));
    return it->second;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(UUID(), *slot, std::move(named));
  speakers_.emplace(*slot, speaker);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<int> atIndex,
                                                                 bool transferCurrentSegment) {
  if (!speaker) return nullptr;
  const auto lock = writeLock();
  const auto slot = freeSlotLocked(atIndex);
  if (!slot) return nullptr;
  auto& state = states_[static_cast<size_t>(*slot)];
  auto previousIt = speakers_.find(*slot);
  const std::shared_ptr<DiarizerSpeaker> previous = previousIt == speakers_.end() ? nullptr : previousIt->second;
  if (transferCurrentSegment) {
    if (state.isSpeaking && previous && previous != speaker) {
      // Just the segment of the speech now running moves over: with an open start of 200, a last
      // segment starting at 200 goes to the new speaker and one starting at 150 stays with the
      // old.
      if (auto last = previous->lastSegment(); last && last->startFrame >= state.startFrame)
        if (auto moved = previous->popLast()) speaker->append(*moved);
    }
    // Must run before the slot changes hands, so that a pending segment goes to the previous
    // speaker. Without a transfer the state stays, and running speech goes to the new speaker when
    // it closes.
    freshenStateLocked(*slot);
  }
  speakers_[*slot] = speaker;
  speaker->setIndex(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int atIndex, bool clearCurrentSegment) {
  if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
  const auto lock = writeLock();
  // Done before the erase, so that a pending segment goes to the departing speaker. If the state
  // is not cleared, the slot's next segment creates a new unnamed speaker.
  if (clearCurrentSegment) freshenStateLocked(atIndex);
  auto it = speakers_.find(atIndex);
  if (it == speakers_.end()) return nullptr;
  auto speaker = it->second;
  speakers_.erase(it);
  return speaker;
}

void DiarizerTimeline::freshenStateLocked(int slot) {
  auto& state = states_[static_cast<size_t>(slot)];
  // A fresh state forgets its last segment, so a segment still waiting for a possible re-open
  // is final now; it replaces the tentative copy shown for it.
  if (!state.pending.empty()) {
    // A slot without a speaker loses its pending segments here; committing them would create a
    // speaker for it.
    if (auto it = speakers_.find(slot); it != speakers_.end()) {
      for (const auto& segment : state.pending) it->second->removeTentative(segment);
      commitPendingLocked(slot, state);
    }
  }
  state = StreamingState{};
}

}  // namespace vornic
