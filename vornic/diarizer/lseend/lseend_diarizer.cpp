/*
 * Runs audio through an LS-EEND streaming session and puts the resulting speaker probabilities on
 * a timeline. Live audio is queued by addAudio, run by process and closed by finalizeSession,
 * while processComplete takes a whole recording in one call. enrollSpeaker feeds a known voice
 * into the session first and then hides its frames behind an offset, so that later audio starts at
 * frame 0. The engine, session, queue, converter, timeline and frame counters share one lock, and
 * methods ending in Locked expect it to be held. An engine must be installed through initialize
 * before audio can be processed.
 */
#include "vornic/diarizer/lseend/lseend_diarizer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/timeline/diarizer_enrolment.h"

namespace vornic {

namespace {

// Shared by calls made before an engine is installed and by install itself when it is handed a
// null engine.
LSEENDError notInitialized() {
  return LSEENDError::modelPredictionFailed("LS-EEND processor not initialized. Call initialize() first.");
}

// Refused whole: one NaN or infinity in the running-mean normaliser blanks every later frame.
void requireFinite(std::span<const float> samples) {
  if (!allFinite(samples)) throw LSEENDError::unsupportedAudio("Audio holds a sample that is not a finite number.");
}

// Frame positions are counted in 64 bits but the timeline takes int. Values out of range stop at
// the limit instead of wrapping to a negative frame.
int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// The speaker count of 1 and the 0.1 s frame are placeholders that install replaces with the
// engine's own values. The thresholds, paddings and minimum lengths given here are kept.
LSEENDDiarizer::LSEENDDiarizer(ComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                               int onsetPadFrames, int offsetPadFrames, int minFramesOn, int minFramesOff,
                               std::optional<int> maxStoredFrames)
    : LSEENDDiarizer(computeUnits, DiarizerTimelineConfig(1, 0.1f, onsetThreshold, offsetThreshold, onsetPadFrames,
                                                          offsetPadFrames, minFramesOn, minFramesOff,
                                                          maxStoredFrames)) {}

// The timeline exists from construction on, so timeline() has an object to return even before an
// engine is installed.
LSEENDDiarizer::LSEENDDiarizer(ComputeUnits computeUnits, const DiarizerTimelineConfig& timelineConfig)
    : logger_("LSEENDDiarizer"),
      computeUnits_(computeUnits),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      timelineConfig_(timelineConfig) {}

// --- loading ---

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  work.run([&] {
    // Loading the descriptor uses the CPU only; the compute units chosen at construction apply
    // when installFrom creates the engine.
    const auto descriptor = LSEENDModelDescriptor::loadFromHuggingFace(variant, std::nullopt, ComputeUnits::cpuOnly, {});
    installFrom(descriptor, work);
  });
}

void LSEENDDiarizer::initialize(const LSEENDModelDescriptor& descriptor) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  work.run([&] { installFrom(descriptor, work); });
}

void LSEENDDiarizer::installFrom(const LSEENDModelDescriptor& descriptor, const ExitRule::ModelWork& work) {
  // Creating the engine happens before the lock is taken, so other threads can go on using the
  // current one meanwhile.
  auto engine = LSEENDInferenceHelper::create(descriptor, computeUnits_);
  // Built now because the engine is moved away in the call below.
  const std::string line =
      fmt::format("Initialized LS-EEND {}: {} speakers, {:.1f} Hz, {:.2f}s latency", descriptor.displayName(),
                  engine->metadata().realOutputDim, engine->modelFrameHz(), engine->streamingLatencySeconds());
  install(std::move(engine), line, work);
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDInferenceHelper> engine) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  work.run([&] { install(std::move(engine), "Initialized LS-EEND with pre-loaded engine", work); });
}

// Checks and prepares the new engine first, then swaps it in under the lock together with
// everything that depends on it. A failed check leaves the current engine and stream in place.
void LSEENDDiarizer::install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& logLine,
                             const ExitRule::ModelWork& work) {
  if (!engine) throw notInitialized();
  const auto& metadata = engine->metadata();
  // The timeline gets one slot per real track of the session's rows; any other width would make
  // every chunk misaligned.
  if (metadata.realOutputDim != metadata.maxNspks - 2)
    throw LSEENDError::invalidMetadata(fmt::format("real_output_dim ({}) must be max_nspks - 2 ({}).",
                                                   metadata.realOutputDim, metadata.maxNspks - 2));
  std::shared_ptr<AudioMelSpectrogram> frontEnd = engine->featureConfig().makeSpectrogram();
  // The engine replaced (and the session holding it) ends once the lock is let go: it may be a
  // shared_ptr the caller handed in, whose last owner's end is the caller's code.
  std::shared_ptr<LSEENDInferenceHelper> previous;
  // Declared after previous so that it is destroyed first: the old session ends while its engine
  // is still held.
  std::unique_ptr<LSEENDStreamingSession> previousSession;
  {
    const auto guard = ExitRule::lockFor(lock_, work);
    // Edited as a copy, and the timeline is built from it before any member changes, so a throw up
    // to that point leaves the old setup whole.
    DiarizerTimelineConfig config = timelineConfig_;
    config.numSpeakers = static_cast<int>(metadata.realOutputDim);
    // A model running at 10 frames per second gives 0.1 s per frame.
    config.frameDurationSeconds = static_cast<float>(1.0 / engine->modelFrameHz());
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    timelineConfig_ = config;
    previous = std::exchange(engine_, std::move(engine));
    melSpectrogram_ = std::move(frontEnd);
    timeline_ = std::move(timeline);
    previousSession = std::move(session_);
    // Reads the rate through engine_, because the parameter was moved from above. The converter is
    // set whenever engine_ is, and code that has checked engine_ relies on that.
    liveConverter_.emplace(static_cast<double>(engine_->targetSampleRate()));
    resetBuffersLocked();
  }
  // Logged after the lock is let go, since a log observer may be user code.
  logger_.info(logLine);
}

// --- properties ---

bool LSEENDDiarizer::isAvailable() const {
  // The property getters run no model work and take the lock plainly, so they wait while another
  // thread is processing.
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}

// Counts finalized frames only; tentative ones are left out until a later update finalizes them.
int LSEENDDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return clampToInt(numFramesProcessed_);
}

std::optional<int> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->targetSampleRate();
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->modelFrameHz();
}

std::optional<int> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return static_cast<int>(engine_->metadata().realOutputDim);
}

std::optional<double> LSEENDDiarizer::streamingLatencySeconds() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->streamingLatencySeconds();
}

std::optional<int> LSEENDDiarizer::decodeMaxSpeakers() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->decodeMaxSpeakers();
}

// Hands out the live object, not a copy. Resets change it in place, but install puts a new
// timeline here, so a pointer fetched earlier then stops receiving chunks.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard guard(lock_);
  return timelineConfig_;
}

// --- audio in ---

std::vector<float> LSEENDDiarizer::normalizeSamplesLocked(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) const {
  // Used for whole recordings and enrolment audio, which are converted in one go; live audio goes
  // through liveConverter_, which carries samples over between calls. Without an engine the
  // samples come back unconverted.
  if (!engine_ || !sourceSampleRate || *sourceSampleRate == static_cast<double>(engine_->targetSampleRate()))
    return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return AudioConverter(static_cast<double>(engine_->targetSampleRate())).resample(samples, *sourceSampleRate);
}

void LSEENDDiarizer::appendLiveLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Comes before anything is queued or converted, so a refused block leaves the stream as it was.
  requireFinite(samples);
  if (!liveConverter_) {
    pendingAudio_.insert(pendingAudio_.end(), samples.begin(), samples.end());
    return;
  }
  const auto converted = liveConverter_->convert(samples, sourceSampleRate);
  pendingAudio_.insert(pendingAudio_.end(), converted.begin(), converted.end());
}

bool LSEENDDiarizer::holdsLiveAudioLocked() const {
  // Samples still inside the converter count as live audio too, even when the queue is empty.
  return !pendingAudio_.empty() || (liveConverter_ && liveConverter_->holdsSamples());
}

void LSEENDDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  // Behind whatever the converter still holds, so the stream stays in order.
  appendLiveLocked(samples, std::nullopt);
}

// Only queues the audio; the model runs on the next process call.
void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  appendLiveLocked(samples, sourceSampleRate);
}

// Needs engine_ to be set, which the callers check first.
std::unique_ptr<LSEENDStreamingSession> LSEENDDiarizer::makeSessionLocked() const {
  return engine_->createSession(engine_->targetSampleRate(), melSpectrogram_);
}

std::optional<LSEENDStreamingUpdate> LSEENDDiarizer::pushPendingLocked(LSEENDStreamingSession& session) {
  // Compared after a failure to learn whether the session took the audio. If the count was 16,000
  // and 8,000 samples were queued, a count of 24,000 means they must not be sent again, while
  // 16,000 means they must be kept.
  const int64_t before = session.totalInputSamples();
  try {
    // A push may return no update when the audio did not complete any frames; the queue is still
    // cleared, because the session now has the samples.
    auto update = session.pushAudio(pendingAudio_);
    pendingAudio_.clear();
    return update;
  } catch (...) {
    // Samples the session took stay with it (it feeds their frames on the next push); samples
    // it refused stay here for a retry.
    if (session.totalInputSamples() != before) pendingAudio_.clear();
    throw;
  }
}

// Moves session frames onto the visible timeline. With an offset of 40 left by enrolment, session
// frame 43 becomes 3, and a frame before 40 is held at 0.
int64_t LSEENDDiarizer::visibleStart(const LSEENDStreamingUpdate& update) const {
  return std::max<int64_t>(0, update.startFrame - visibleStartFrameOffset_);
}

// The frame counts are set even when a matrix is empty, leaving the prediction list empty beside
// them. Callers ask for the preview only while more audio may follow, and leave it out when
// closing a stream.
DiarizerChunkResult LSEENDDiarizer::chunkFrom(const LSEENDStreamingUpdate& u, int64_t startFrame, bool withPreview) {
  DiarizerChunkResult chunk;
  chunk.startFrame = clampToInt(startFrame);
  if (u.probabilities.rows() >= 1 && u.probabilities.columns() >= 1) chunk.finalizedPredictions = u.probabilities.values;
  chunk.finalizedFrameCount = clampToInt(u.probabilities.rows());
  if (withPreview) {
    if (u.previewProbabilities.rows() >= 1 && u.previewProbabilities.columns() >= 1)
      chunk.tentativePredictions = u.previewProbabilities.values;
    chunk.tentativeFrameCount = clampToInt(u.previewProbabilities.rows());
  }
  return chunk;
}

DiarizerTimelineUpdate LSEENDDiarizer::addChunkLocked(const DiarizerChunkResult& chunk) {
  auto update = timeline_->addChunk(chunk);
  // Advanced only once the timeline has accepted the chunk, so a throw there does not move the
  // count.
  numFramesProcessed_ += chunk.finalizedFrameCount;
  return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processLocked() {
  if (!engine_) throw notInitialized();
  // Carried work is audio that the session took in a push that then failed. It has already left
  // the queue, so an empty queue alone does not mean there is nothing to do.
  if (pendingAudio_.empty() && !(session_ && session_->hasCarriedWork())) return std::nullopt;
  // Created on first use and then kept, so successive calls continue one stream.
  if (!session_) session_ = makeSessionLocked();
  const auto update = pushPendingLocked(*session_);
  if (!update) return std::nullopt;
  return addChunkLocked(chunkFrom(*update, visibleStart(*update), true));
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto guard = ExitRule::lockFor(lock_, work);
    return processLocked();
  });
}

// Appending and processing under one hold of the lock stops another thread's audio from slipping
// in between.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto guard = ExitRule::lockFor(lock_, work);
    appendLiveLocked(samples, sourceSampleRate);
    return processLocked();
  });
}

std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSession() {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto guard = ExitRule::lockFor(lock_, work);
    return finalizeSessionLocked();
  });
}

std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSessionLocked() {
  // Past this check liveConverter_ can be dereferenced, since it is set along with engine_ and
  // dropped only in cleanup, which clears both.
  if (!engine_ || !session_) return std::nullopt;
  // The end of the stream: what the converter held back is the recording's last audio.
  const auto tail = liveConverter_->flush();
  pendingAudio_.insert(pendingAudio_.end(), tail.begin(), tail.end());
  std::optional<DiarizerChunkResult> a, b;
  if (!pendingAudio_.empty()) {
    if (const auto update = pushPendingLocked(*session_)) {
      // Starts at the count of finalized frames, so the chunk follows directly on what the
      // timeline holds. Adding it advances that count, which then gives the start of the closing
      // chunk below.
      a = chunkFrom(*update, numFramesProcessed_, false);
      addChunkLocked(*a);
    }
  }
  if (const auto update = session_->finalize()) {
    b = chunkFrom(*update, numFramesProcessed_, false);
    addChunkLocked(*b);
  }
  timeline_->finalize();
  session_.reset();
  return b ? b : a;
}

// --- whole recordings ---

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    // The lock is taken inside the inner function, so it is released before
    // processCompleteReporting calls the progress callback.
    return processCompleteReporting(progressCallback, [&](std::optional<int64_t>& progress) {
      const auto guard = ExitRule::lockFor(lock_, work);
      // Without an engine the check is skipped, and the call fails further on with the
      // not-initialized error instead of one about the audio.
      if (engine_) requireFinite(samples);
      const auto normalized = normalizeSamplesLocked(samples, sourceSampleRate);
      return processCompleteLocked(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
    });
  });
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    return processCompleteReporting(progressCallback, [&](std::optional<int64_t>& progress) {
      const auto guard = ExitRule::lockFor(lock_, work);
      // Checked first because the file is resampled to the engine's rate.
      if (!engine_) throw notInitialized();
      const auto samples =
          AudioConverter(static_cast<double>(engine_->targetSampleRate())).resampleAudioFile(audioFileURL);
      requireFinite(samples);
      return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
    });
  });
}

template <class Locked>
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteReporting(const ProgressCallback& progressCallback,
                                                                           Locked&& locked) {
  // The recording's one progress report (all of it, once its audio is in the session) is the
  // caller's code: it comes once the lock is let go, before the call returns or fails.
  std::optional<int64_t> progress;
  std::shared_ptr<DiarizerTimeline> timeline;
  std::exception_ptr failure;
  {
    try {
      timeline = locked(progress);
    } catch (...) {
      // Held back rather than passed straight on, so the progress report can still be made after
      // the lock inside locked has been released by unwinding.
      failure = std::current_exception();
    }
  }
  // Progress is set only after the session has taken the samples. A failure before that reports
  // nothing, while one during finalizing still reports the whole recording and then rethrows.
  if (progress && progressCallback) {
    const int64_t n = *progress;
    ExitRule::callerCode([&] { progressCallback(n, n, 1); });
  }
  if (failure) std::rethrow_exception(failure);
  return timeline;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteLocked(const std::vector<float>& samples,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        std::optional<int64_t>& progress) {
  if (!engine_) throw notInitialized();
  // Worked out before the counter and buffers are cleared below, because it depends on them. By
  // default speakers are kept only when no live audio has been processed or is waiting, as is the
  // case straight after enrolment.
  const bool keep = keepingEnrolledSpeakers.value_or(numFramesProcessed_ == 0 && !holdsLiveAudioLocked());
  timeline_->reset(keep);
  numFramesProcessed_ = 0;
  pendingAudio_.clear();
  liveConverter_->reset();
  std::unique_ptr<LSEENDStreamingSession> local;
  LSEENDStreamingSession* session = nullptr;
  bool usesStored = false;
  if (!keep) {
    // A fresh session numbers its frames from 0, so an offset left from enrolment would misplace
    // them.
    visibleStartFrameOffset_ = 0;
    session_.reset();
  } else if (session_) {
    // The stream that holds the enrolled voices.
    session = session_.get();
    // Remembered so that the stored session is dropped once this recording has been finalized in
    // it.
    usesStored = true;
  }
  if (!session) {
    // This session belongs to the call alone and ends with it, so it is not stored for live
    // processing.
    local = makeSessionLocked();
    session = local.get();
  }
  if (const auto update = session->pushAudio(samples))
    addChunkLocked(chunkFrom(*update, visibleStart(*update), true));
  progress = static_cast<int64_t>(samples.size());
  // The closing rows are final, so no preview is asked for.
  if (const auto update = session->finalize()) addChunkLocked(chunkFrom(*update, visibleStart(*update), false));
  if (usesStored) session_.reset();
  if (finalizeOnCompletion) timeline_->finalize();
  // This is the shared timeline itself, so a later reset or recording changes what the caller sees
  // through it.
  return timeline_;
}

// --- enrolment ---

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
  const ExitRule::ModelWork work(throwLSEENDExiting);
  return work.run([&] {
    const auto guard = ExitRule::lockFor(lock_, work);
    return enrollSpeakerInternal(withAudio, sourceSampleRate, named, overwritingAssignedSpeakerName);
  });
}

// Plays a known voice into the session, lets the timeline show which slot it activates, and names
// that slot. Returns null when there is no audio, too little audio or a refused name.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeakerInternal(std::span<const float> withAudio,
                                                                       std::optional<double> sourceSampleRate,
                                                                       const std::optional<std::string>& named,
                                                                       bool overwritingAssignedSpeakerName) {
  if (!engine_) throw notInitialized();
  requireFinite(withAudio);
  const auto samples = normalizeSamplesLocked(withAudio, sourceSampleRate);
  const std::string who = enrolmentNamePart(named);
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
    return nullptr;
  }
  if (timeline_->hasSegments())
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  // Clears the segments but keeps speakers from earlier enrolments, whose slots are collected
  // next.
  timeline_->reset(true);
  std::vector<int> existing;
  // Collected before the new audio is added, because that audio can bring up further speakers that
  // must not survive finish().
  for (const auto& [slot, speaker] : timeline_->speakers()) existing.push_back(slot);
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
  pendingAudio_.clear();
  liveConverter_->reset();
  // An existing session is reused, so voices enrolled one after another build up in the same
  // stream.
  if (!session_) session_ = makeSessionLocked();
  const auto update = session_->pushAudio(samples);

  // Every way out hides what the session committed so far and keeps the slots that existed
  // before (plus the enrolled one): the next chunk starts the live timeline at frame 0.
  const auto finish = [&] {
    // If the session has emitted 40 frames, the next one is session frame 40 and appears as frame
    // 0.
    visibleStartFrameOffset_ = session_->emittedFrames();
    numFramesProcessed_ = 0;
    timeline_->resetKeepingSpeakersAt(existing);
    pendingAudio_.clear();
  };

  // Preview rows alone are enough to go on; the attempt fails only when there is no update or both
  // matrices are empty.
  if (!update || (update->probabilities.isEmpty() && update->previewProbabilities.isEmpty())) {
    logger_.warning(
        fmt::format("Failed to enroll speaker {}: not enough audio was provided. Please provide "
                    "at least {:.2f} seconds of speech.",
                    who, engine_->streamingLatencySeconds()));
    finish();
    return nullptr;
  }
  // Puts the enrolment audio on the timeline for a moment, so that nameEnrolledSpeaker can work
  // from it; finish() clears it again.
  addChunkLocked(chunkFrom(*update, update->startFrame, true));

  const auto choice = nameEnrolledSpeaker(*timeline_, named, overwritingAssignedSpeakerName, logger_);
  // Must happen before finish(), which reads this list by reference and keeps only the slots in
  // it.
  if (choice.speaker) existing.push_back(choice.speaker->index());
  finish();
  // Tested after finish(), so a refused name leaves the same tidy state as a success.
  if (choice.refused) return nullptr;
  logger_.info(fmt::format(
      "Enrolled speaker {} with {} samples ({:.1f}s), visible offset={}", who, samples.size(),
      static_cast<float>(samples.size()) / static_cast<float>(engine_->targetSampleRate()), visibleStartFrameOffset_));
  return choice.speaker;
}

// --- resets ---

void LSEENDDiarizer::resetBuffersLocked() {
  pendingAudio_.clear();
  // The converter is absent when cleanup calls this, hence the check. The arrow matters: this
  // empties the converter, while a dot would remove it.
  if (liveConverter_) liveConverter_->reset();
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
}

// Drops the stream and the speakers but keeps the engine, so processing can start again without
// another initialize.
void LSEENDDiarizer::reset() {
  {
    std::lock_guard guard(lock_);
    session_.reset();
    timeline_->reset(false);
    resetBuffersLocked();
  }
  logger_.debug("LS-EEND state reset");
}

void LSEENDDiarizer::cleanup() {
  // Let go after the lock, as in install().
  std::shared_ptr<LSEENDInferenceHelper> engine;
  // Declared after engine so that the session is destroyed before the engine it came from.
  std::unique_ptr<LSEENDStreamingSession> session;
  {
    std::lock_guard guard(lock_);
    engine = std::move(engine_);
    session = std::move(session_);
    melSpectrogram_.reset();
    // Removes the converter itself, keeping it in step with engine_, which is now null. Processing
    // calls fail with the not-initialized error until initialize runs again.
    liveConverter_.reset();
    // The timeline is emptied in place rather than replaced, so pointers already handed out see it
    // become empty.
    timeline_->reset(false);
    resetBuffersLocked();
  }
  logger_.info("LS-EEND resources cleaned up");
}

}  // namespace vornic
