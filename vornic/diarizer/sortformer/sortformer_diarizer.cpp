/*
 * Turns audio into per-speaker frame probabilities on a timeline, chunk by chunk. Live samples
 * pass through the converter into audioBuffer_, complete windows become mel rows in
 * featureBuffer_, and complete chunks of rows go through the model and the state updater, whose
 * confirmed frames advance numFramesProcessed_. Whole recordings bypass these buffers with a
 * feature loader and a state of their own, but share the chunk runner. Methods ending in Locked
 * take no lock themselves and rely on the caller for it. Models must be set by initialize before a
 * chunk can run, and once finalizeSession has flushed the front end, new live audio is refused
 * until the stream is reset.
 */
#include "vornic/diarizer/sortformer/sortformer_diarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/timeline/diarizer_enrolment.h"

namespace vornic {

namespace {

constexpr int kFFT = 512;
// 256 zeros go before the first sample of a stream and again after its last one. All frame
// arithmetic below counts the leading zeros as part of audioBuffer_.
constexpr int kCentrePad = kFFT / 2;

// a * b and a + b, or absent on overflow.
std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

// The spectrogram is built from literal sizes (16000 Hz, 128 mels, hop 160, window 400), while the
// sample and frame counts below come from config_. The two must agree, as they do with the
// config's default mel values.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      liveConverter_(static_cast<double>(config.sampleRate)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(16000, 128, kFFT, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                                            AudioMelSpectrogram::LogFloorMode::additive, false)) {
  DiarizerTimelineConfig tc = timelineConfig;
  // The timeline's speaker count follows the model config, whatever the caller's timeline config
  // says, because the prediction rows handed to it are numSpeakers wide.
  tc.numSpeakers = config.numSpeakers;
  timeline_ = std::make_shared<DiarizerTimeline>(tc);
  resetStreamLocked();
}

// --- loading and properties ---

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  const ExitRule::ModelWork work(throwSortformerExiting);
  work.run([&] {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double seconds = models.compilationDuration;
    {
      // The load has already run without the mutex, so other calls are not held up by it. Models,
      // state and buffers are then replaced under one lock, and no caller sees new models with an
      // old stream.
      const auto lock = ExitRule::lockFor(mutex_, work);
      models_.emplace(std::move(models));
      state_ = SortformerStreamingState(config_);
      resetBuffersLocked(false);
    }
    logger_.info(fmt::format("Sortformer initialized in {:.2f}s", seconds));
  });
}

void SortformerDiarizer::initialize(SortformerModels models) {
  {
    std::lock_guard lock(mutex_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  logger_.info("Sortformer initialized with pre-loaded models");
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

int SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard lock(mutex_);
  return numFramesProcessed_;
}

int64_t SortformerDiarizer::realSamplesReceived() const {
  std::lock_guard lock(mutex_);
  return realSamplesReceived_;
}

// With the default values a frame lasts 8 * 160 / 16000 = 0.08 s, which gives about 12.5 frames a
// second. It takes no lock because config_ is not changed after construction.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
  const float d = static_cast<float>(config_.subsamplingFactor) * static_cast<float>(config_.melStride) /
                  static_cast<float>(config_.sampleRate);
  return 1.0 / static_cast<double>(d);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard lock(mutex_);
  return timeline_;
}

// Rounds up, so a partly filled last frame counts: with 1280 samples per frame, 1280 samples give
// 1 frame, 1281 give 2 and 0 give 0.
int SortformerDiarizer::realFrameCount(int64_t samples) const {
  const int64_t perFrame = static_cast<int64_t>(config_.subsamplingFactor) * config_.melStride;
  return static_cast<int>((samples + perFrame - 1) / perFrame);
}

// --- audio in ---

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  // One-shot conversion for whole recordings and enrolment. It uses a converter of its own, so the
  // samples liveConverter_ may be holding back for the live stream are not mixed in.
  if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate))
    return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  appendLiveLocked(samples, std::nullopt);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard lock(mutex_);
  appendLiveLocked(samples, sourceSampleRate);
}

void SortformerDiarizer::appendLiveLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  if (samples.empty()) return;
  // The flushed front end takes no more audio: kept, it would never be processed nor reported.
  if (frontEndFlushed_)
    throw SortformerError::invalidState("The stream was ended by finalizeSession(); call reset() before adding audio.");
  // Refused whole, before the converter or the pre-emphasis filter carries any of it.
  if (!allFinite(samples)) throw SortformerError::invalidAudioData();
  // After audio at another rate the converter may still hold samples. Audio at the model rate then
  // has to go through it as well, or it would overtake them in the buffer.
  const bool atModelRate = !sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate);
  if (atModelRate && !liveConverter_.holdsSamples()) {
    appendAudioLocked(samples, true);  // nothing held back to come first: no copy
    return;
  }
  const auto converted = liveConverter_.convert(samples, sourceSampleRate);
  appendAudioLocked(converted, true);
}

// counted is false for enrolment audio alone. realSamplesReceived_ is the basis for the frame
// count at the end of a stream, so each sample of live audio must be counted exactly once, after
// conversion to the model rate.
void SortformerDiarizer::appendAudioLocked(std::span<const float> samples, bool counted) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  if (counted) realSamplesReceived_ += static_cast<int64_t>(samples.size());
  produceFeaturesLocked();
}

// With the default sizes the first frame needs 56 + 400 = 456 buffered samples and each further
// one 160 more: 455 samples give 0 frames, 456 to 615 give 1, and 616 give 2. In a new stream 256
// of them are the padding, so 200 real samples complete the first frame.
int64_t SortformerDiarizer::producibleMelFramesLocked() const {
  // Frame k's window is padded samples [56 + 160k, 456 + 160k): computed once it is complete.
  const int64_t lead = (kFFT - config_.melWindow) / 2 + config_.melWindow;
  const int64_t size = static_cast<int64_t>(audioBuffer_.size());
  return size < lead ? 0 : (size - lead) / config_.melStride + 1;
}

// Computes each frame whose window is complete, then drops one hop of samples per frame so that
// the buffer starts on the next frame's grid. For example, 1000 buffered samples give (1000 - 456)
// / 160 + 1 = 4 frames; 640 samples are dropped and 360 stay for the windows that overlap them.
void SortformerDiarizer::produceFeaturesLocked() {
  if (frontEndFlushed_) return;
  const int64_t frames = producibleMelFramesLocked();
  if (frames < 1) return;
  auto result = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                        AudioMelSpectrogram::PaddingMode::prePadded,
                                                        static_cast<int>(frames));
  featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                        result.mel.begin() + static_cast<std::ptrdiff_t>(frames * config_.melFeatures));
  melFramesComputed_ += frames;
  // Keep the samples the next frames still need, on the same grid.
  const int64_t consumed = frames * config_.melStride;
  // The sample just before the kept ones is handed to the next spectrogram call as its
  // predecessor, so that pre-emphasis runs on without a break. It has to be read before the erase
  // removes it.
  lastAudioSample_ = audioBuffer_[static_cast<size_t>(consumed - 1)];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
  bufferOrigin_ += consumed;
}

void SortformerDiarizer::flushFrontEndLocked() {
  if (frontEndFlushed_) return;
  // The whole recording's frame count, centre padding at both ends; frames reaching past the
  // end padding read zeros, exactly as a whole-recording computation does.
  const int64_t n = realSamplesReceived_;
  // For 16000 samples this is (16000 + 512 - 400) / 160 + 1 = 101 frames. Streaming has produced
  // 99 of them by then, from 16256 buffered samples, so 2 remain to be computed here. An empty
  // stream has no frames, although its padding alone would allow some.
  const int64_t total = n > 0 ? (n + 2 * kCentrePad - config_.melWindow) / config_.melStride + 1 : 0;
  const int64_t remaining = total - melFramesComputed_;
  if (remaining > 0) {
    audioBuffer_.insert(audioBuffer_.end(), kCentrePad, 0.0f);
    auto result = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                          AudioMelSpectrogram::PaddingMode::prePadded,
                                                          static_cast<int>(remaining));
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                          result.mel.begin() + static_cast<std::ptrdiff_t>(remaining * config_.melFeatures));
    melFramesComputed_ += remaining;
  }
  audioBuffer_.clear();
  // Set also when nothing remained, so that a second finalizeSession() adds no padding again and
  // appendLiveLocked refuses further audio.
  frontEndFlushed_ = true;
}

// --- chunks ---

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::peekChunkLocked(bool withTail) const {
  // Looks at the next chunk without changing the buffer; consumeChunkLocked does that once the
  // chunk has been run. startFeat_ is the row where the core begins, and the rows before it are
  // left context. With the default lengths the first chunk has no left context and needs 48 core +
  // 56 right = 104 rows. Later ones begin with startFeat_ at 8 and need 112.
  const int sub = config_.subsamplingFactor;
  const int d = config_.melFeatures;
  const int frames = static_cast<int>(featureBuffer_.size() / static_cast<size_t>(d));
  const int coreEnd = std::min(frames, startFeat_ + sub * config_.chunkLen);
  const int begin = startFeat_ - std::min(startFeat_, sub * config_.chunkLeftContext);
  if (startFeat_ < coreEnd) {
    const int rcEnd = coreEnd + sub * config_.chunkRightContext;
    if (frames >= rcEnd) {
      ChunkFeatures c;
      c.mel.assign(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(begin) * d,
                   featureBuffer_.begin() + static_cast<std::ptrdiff_t>(rcEnd) * d);
      c.melLength = rcEnd - begin;
      c.leftOffset = startFeat_ - begin;
      c.realMelFrames = rcEnd - startFeat_;
      c.end = coreEnd;
      return c;
    }
  }
  // At the end of a stream the frames after the last complete chunk go as one zero-padded
  // chunk whose length says how much of it is real.
  if (!withTail || startFeat_ >= frames) return std::nullopt;
  ChunkFeatures c;
  // The padded length equals that of a complete chunk, so the copy fits: fewer rows than that are
  // left when this point is reached. With startFeat_ at 8 and 60 rows buffered, 112 rows are
  // allocated, melLength is 60 and realMelFrames is 52.
  const int full = startFeat_ - begin + sub * (config_.chunkLen + config_.chunkRightContext);
  c.mel.assign(static_cast<size_t>(full) * d, 0.0f);
  std::copy(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(begin) * d, featureBuffer_.end(), c.mel.begin());
  c.melLength = frames - begin;
  c.leftOffset = startFeat_ - begin;
  c.realMelFrames = frames - startFeat_;
  c.isTail = true;
  // The tail uses up all rows. The next peek then finds startFeat_ at the end of the buffer and
  // returns nothing, which ends the loop in makeStreamingChunkLocked.
  c.end = frames;
  return c;
}

// Moves the start to the end of the chunk's core and drops the rows older than the next left
// context. With the default lengths the first core ends at row 48, so 40 rows go and startFeat_
// becomes 8. The right context stays in the buffer, since it is the core of chunks to come.
void SortformerDiarizer::consumeChunkLocked(const ChunkFeatures& chunk) {
  const int sub = config_.subsamplingFactor;
  startFeat_ = chunk.end;
  const int drop = startFeat_ - sub * config_.chunkLeftContext;
  if (drop >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(),
                         featureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop) * config_.melFeatures);
    startFeat_ -= drop;
  }
}

// Runs the model on one chunk and lets the updater fold the answer into the given state. The state
// is a parameter because live audio uses state_ while a whole recording passes a private one. Both
// contexts count model frames, not mel rows. models_ is dereferenced unchecked, so callers must
// have made sure that it is set.
StreamingUpdateResult SortformerDiarizer::runChunkLocked(SortformerStreamingState& state, const std::vector<float>& mel,
                                                         int melLength, int leftContext, int rightContext,
                                                         std::optional<int> realFrames) {
  auto out = models_->runMainModel(mel, melLength, state.spkcache, state.spkcacheLength, state.fifo, state.fifoLength,
                                   config_);
  int frames = out.chunkLength;
  if (realFrames) {
    // A zero-padded tail: keep the real frames only; what follows the chunk's core is preview.
    frames = std::min(frames, leftContext + *realFrames);
    // With a left context of 1, a core of 6 and 7 real frames, at most 8 frames are kept and 8 - 1
    // - 6 = 1 of them is preview. A tail that ends within the core has no preview at all.
    rightContext = std::max(0, frames - leftContext - config_.chunkLen);
  }
  const size_t keep = static_cast<size_t>(std::max(0, frames)) * static_cast<size_t>(config_.preEncoderDims);
  // The span is a view into out, cut to the kept frames and also to the buffer's real size, so it
  // cannot reach past the embeddings the model returned.
  std::span<const float> embeddings(out.chunkEmbeddings.data(), std::min(keep, out.chunkEmbeddings.size()));
  return stateUpdater_.streamingUpdate(state, embeddings, out.predictions, leftContext, rightContext);
}

// Runs every chunk the buffer can supply and joins their confirmed frames into one result that
// starts at numFramesProcessed_. That counter is left alone: the caller advances it once the
// timeline has accepted the result. Frames carried over from an earlier failure come first. An
// absent result means that there is nothing to report.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked(bool withTail,
                                                                             const ExitRule::ModelWork& work) {
  if (!models_) throw SortformerError::notInitialized();
  const int n = config_.numSpeakers;
  std::vector<float> confirmed = std::move(carriedConfirmed_);
  int total = carriedFrames_;
  std::vector<float> tentative = std::move(carriedTentative_);
  // A moved-from vector has unspecified contents, so the carried fields are emptied explicitly;
  // otherwise the same frames could be reported twice.
  carriedConfirmed_.clear();
  carriedTentative_.clear();
  carriedFrames_ = 0;
  try {
    while (auto chunk = peekChunkLocked(withTail)) {
      // Inside the outer try but before the inner one: if this throws, the chunk stays in the
      // buffer and is not reported as silence, while the frames already gathered are carried.
      work.step();
      // The left context the chunk really has: none for the first chunk of a stream, also when
      // chunks were counted before (after a whole recording).
      const int lc = (chunk->leftOffset + config_.subsamplingFactor / 2) / config_.subsamplingFactor;
      std::optional<int> realFrames;
      // Rounded up, so a partly filled last model frame is kept: 52 real mel rows count as (52 +
      // 7) / 8 = 7 frames.
      if (chunk->isTail) realFrames = (chunk->realMelFrames + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
      StreamingUpdateResult result;
      try {
        result = runChunkLocked(state_, chunk->mel, chunk->melLength, lc, config_.chunkRightContext, realFrames);
      } catch (...) {
        // Kept, the chunk would fail again in every later call while features pile up behind
        // it. It is dropped and its core reported silent, so that later frames keep their times.
        const int sub = config_.subsamplingFactor;
        // Must be worked out before consumeChunkLocked, which moves startFeat_. A complete chunk
        // gives its core length, such as 48 / 8 = 6 frames; a tail gives all its remaining rows,
        // rounded up.
        const int frames = (chunk->end - startFeat_ + sub - 1) / sub;
        logger_.warning(
            fmt::format("Sortformer chunk at frame {} failed; its {} frames are reported as silence",
                        numFramesProcessed_ + total, frames));
        consumeChunkLocked(*chunk);
        diarizerChunkIndex_ += 1;
        confirmed.insert(confirmed.end(), static_cast<size_t>(frames) * n, 0.0f);
        total += frames;
        // The earlier preview described frames that have just been reported as silence, so it no
        // longer applies.
        tentative.clear();
        throw;
      }
      consumeChunkLocked(*chunk);
      confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
      total += result.confirmedFrameCount();
      // Replaced, not appended: the preview lies in the right context, which the next chunk takes
      // as its core, so just the newest one is still current.
      tentative = std::move(result.tentative);
      diarizerChunkIndex_ += 1;
    }
  } catch (...) {
    // The state already holds these chunks: keep their frames for the next call.
    carriedConfirmed_ = std::move(confirmed);
    carriedFrames_ = total;
    carriedTentative_ = std::move(tentative);
    throw;
  }
  if (confirmed.empty() && tentative.empty()) return std::nullopt;
  const int tentativeFrames = n > 0 ? static_cast<int>(tentative.size()) / n : 0;
  return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), total, std::move(tentative), tentativeFrames);
}

// Used on the way out of a failed call, to hand the timeline what was gathered before the failure.
// An empty carry is skipped, so the timeline gets no empty chunk.
void SortformerDiarizer::deliverCarriedLocked() {
  if (carriedFrames_ == 0 && carriedTentative_.empty()) return;
  const int n = std::max(1, config_.numSpeakers);
  const int tentativeFrames = static_cast<int>(carriedTentative_.size()) / n;
  DiarizerChunkResult chunk(numFramesProcessed_, std::move(carriedConfirmed_), carriedFrames_,
                            std::move(carriedTentative_), tentativeFrames);
  carriedConfirmed_.clear();
  carriedTentative_.clear();
  carriedFrames_ = 0;
  try {
    timeline_->addChunk(chunk);
    numFramesProcessed_ += chunk.finalizedFrameCount;
  } catch (...) {
    // Swallowed because the callers are about to rethrow the error that brought them here. The
    // frames go back into the carried fields, and since numFramesProcessed_ has not moved, the
    // next call reports them at the same position.
    carriedConfirmed_ = std::move(chunk.finalizedPredictions);
    carriedFrames_ = chunk.finalizedFrameCount;
    carriedTentative_ = std::move(chunk.tentativePredictions);
  }
}

// Runs the complete chunks and passes them to the timeline, leaving an unfinished remainder in the
// buffers for the next call.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(const ExitRule::ModelWork& work) {
  std::optional<DiarizerChunkResult> chunk;
  try {
    chunk = makeStreamingChunkLocked(false, work);
  } catch (...) {
    // The chunks run before the failure have advanced the model state: their frames go to
    // the timeline before the error is passed on.
    deliverCarriedLocked();
    throw;
  }
  if (!chunk) return std::nullopt;
  try {
    auto update = timeline_->addChunk(*chunk);
    numFramesProcessed_ += chunk->finalizedFrameCount;
    return update;
  } catch (...) {
    // The model state is already past these frames and cannot produce them again, so they are kept
    // and put in front of the next call's frames.
    carriedConfirmed_ = std::move(chunk->finalizedPredictions);
    carriedFrames_ = chunk->finalizedFrameCount;
    carriedTentative_ = std::move(chunk->tentativePredictions);
    throw;
  }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    return processLocked(work);
  });
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  const ExitRule::ModelWork work(throwSortformerExiting);
  // Adding and processing share one lock, so audio from another thread cannot slip in between and
  // turn up in this call's update.
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    appendLiveLocked(samples, sourceSampleRate);
    return processLocked(work);
  });
}

std::optional<DiarizerChunkResult> SortformerDiarizer::finalizeSession() {
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    return finalizeSessionLocked(work);
  });
}

// Ends the stream and returns the frames that became final in this call, or nothing if there were
// none. The order matters: the converter is flushed first, because flushFrontEndLocked takes the
// total frame count from realSamplesReceived_ and closes the front end. After a failure the call
// can be repeated; it skips both flushes and goes on with the rows still buffered.
std::optional<DiarizerChunkResult> SortformerDiarizer::finalizeSessionLocked(const ExitRule::ModelWork& work) {
  if (!models_) throw SortformerError::notInitialized();
  const int n = config_.numSpeakers;
  const int start = numFramesProcessed_;
  std::vector<float> values;
  if (!frontEndFlushed_) {
    // The end of the stream: what the converter held back is its last audio.
    const auto tail = liveConverter_.flush();
    appendAudioLocked(tail, true);
  }
  flushFrontEndLocked();
  std::optional<DiarizerChunkResult> last;
  try {
    last = makeStreamingChunkLocked(true, work);
  } catch (...) {
    // What ran before the failure (a failed chunk as silence), but nothing past the audio.
    const int cap = std::max(0, streamStartFrame_ + realFrameCount(realSamplesReceived_) - numFramesProcessed_);
    if (carriedFrames_ > cap) {
      carriedFrames_ = cap;
      carriedConfirmed_.resize(static_cast<size_t>(cap) * n);
      carriedTentative_.clear();
    }
    deliverCarriedLocked();
    throw;
  }
  if (auto& chunk = last) {
    // Frames past the real audio are not reported.
    const int cap = std::max(0, streamStartFrame_ + realFrameCount(realSamplesReceived_) - numFramesProcessed_);
    // Confirmed frames use the allowance first and the preview gets the rest: with a cap of 7, 6
    // confirmed and 3 preview frames become 6 and 1.
    const int fin = std::min(chunk->finalizedFrameCount, cap);
    const int ten = std::min(chunk->tentativeFrameCount, cap - fin);
    chunk->finalizedPredictions.resize(static_cast<size_t>(fin) * n);
    chunk->finalizedFrameCount = fin;
    chunk->tentativePredictions.resize(static_cast<size_t>(ten) * n);
    chunk->tentativeFrameCount = ten;
    try {
      timeline_->addChunk(*chunk);
    } catch (...) {
      carriedConfirmed_ = std::move(chunk->finalizedPredictions);
      carriedFrames_ = fin;
      carriedTentative_ = std::move(chunk->tentativePredictions);
      throw;
    }
    numFramesProcessed_ += fin;
    values = std::move(chunk->finalizedPredictions);
  }
  // The last preview is the model's answer for the end of the stream: it becomes final.
  const int pending = timeline_->numTentativeFrames();
  const auto pendingValues = timeline_->tentativePredictions();
  timeline_->finalize();
  numFramesProcessed_ += pending;
  if (numFramesProcessed_ == start) return std::nullopt;
  values.insert(values.end(), pendingValues.begin(), pendingValues.end());
  return DiarizerChunkResult(start, std::move(values), numFramesProcessed_ - start, {}, 0);
}

// Tells how many more samples the buffer needs before the chunk core ending at targetEndFrame has
// its full right context. In a new stream with the default lengths, a target of 6 needs 48 + 56 =
// 104 mel rows, which take 103 * 160 + 456 = 16936 samples. The 256 zeros of padding are already
// in the buffer, so the answer is 16680.
int64_t SortformerDiarizer::exactFinalizationPaddingSamples(int64_t targetEndFrame) const {
  std::lock_guard lock(mutex_);
  const int64_t sub = config_.subsamplingFactor;
  const int64_t rc = config_.chunkRightContext;
  // A target that has already been passed counts as no remaining frames, but the right context is
  // still asked for, so the result need not be 0.
  const int64_t remaining = std::max<int64_t>(0, targetEndFrame - numFramesProcessed_);
  // The target comes from the caller and can be any 64-bit value. Signed overflow is undefined in
  // C++, so each step that scales or adds is checked and reported as an error.
  const auto expanded = mul(remaining, sub);
  if (!expanded)
    throw SortformerError::invalidState(fmt::format("Finalization remaining-frame expansion overflowed for {} frames.",
                                                    remaining));
  const auto rightContext = mul(sub, rc);
  if (!rightContext)
    throw SortformerError::invalidState(fmt::format("Finalization right-context expansion overflowed for {} frames.", rc));
  const auto partial = add(startFeat_, *expanded);
  if (!partial)
    throw SortformerError::invalidState(
        fmt::format("Finalization target feature frame calculation overflowed at startFeat={}.", startFeat_));
  const auto targetFeat = add(*partial, *rightContext);
  if (!targetFeat)
    throw SortformerError::invalidState(
        "Finalization target feature frame calculation overflowed after adding right context.");
  const int64_t have = static_cast<int64_t>(featureBuffer_.size() / static_cast<size_t>(config_.melFeatures));
  const int64_t missing = *targetFeat - have;
  if (missing <= 0) return 0;
  if (producibleMelFramesLocked() >= missing) return 0;
  // On the continuous grid the buffer starts where the next frame's window area starts; the
  // window of the last missing frame ends (missing - 1) hops plus 56 + melWindow samples in.
  const int64_t lead = (kFFT - config_.melWindow) / 2 + config_.melWindow;
  auto hops = mul(missing - 1, config_.melStride);
  if (!hops) {
    throw SortformerError::invalidState(
        featureBuffer_.empty()
            ? fmt::format("Finalization sample requirement overflowed for {} feature frames.", missing)
            : fmt::format("Finalization sample requirement overflowed for {} buffered frames.", missing));
  }
  const auto needed = add(*hops, lead);
  if (!needed) throw SortformerError::invalidState("Finalization sample requirement overflowed after adding melWindow.");
  return std::max<int64_t>(0, *needed - static_cast<int64_t>(audioBuffer_.size()));
}

// --- resets ---

void SortformerDiarizer::resetStreamLocked() {
  // A new stream continues the frame count, so this position is kept for the caps in
  // finalizeSessionLocked. state_, the timeline and numFramesProcessed_ are not touched here;
  // callers that want them cleared do so themselves.
  streamStartFrame_ = numFramesProcessed_;
  liveConverter_.reset();
  audioBuffer_.assign(kCentrePad, 0.0f);  // centre padding at the start of a stream
  bufferOrigin_ = 0;
  lastAudioSample_ = 0;
  melFramesComputed_ = 0;
  frontEndFlushed_ = false;
  featureBuffer_.clear();
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  realSamplesReceived_ = 0;
  carriedConfirmed_.clear();
  carriedTentative_.clear();
  carriedFrames_ = 0;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  // Cleared before resetStreamLocked, which copies it into streamStartFrame_. The other way round,
  // the new stream would be capped from the old position.
  numFramesProcessed_ = 0;
  resetStreamLocked();
  timeline_->reset(keepingSpeakers);
  // Room for two cores and both contexts; with the default lengths (12 + 1 + 7) * 8 * 128 = 20480
  // floats. It spares regrowth and sets no limit.
  featureBuffer_.reserve(static_cast<size_t>(2 * config_.chunkLen + config_.chunkLeftContext +
                                             config_.chunkRightContext) *
                         config_.subsamplingFactor * config_.melFeatures);
}

void SortformerDiarizer::reset() {
  {
    std::lock_guard lock(mutex_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  logger_.debug("Sortformer state reset");
}

// Unlike reset(), this also drops the models, so chunks cannot run again until initialize has been
// called.
void SortformerDiarizer::cleanup() {
  {
    std::lock_guard lock(mutex_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
  }
  logger_.info("Sortformer resources cleaned up");
}

// --- whole recordings ---

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  // Checked before anything is reset, so refused audio leaves the current stream and timeline as
  // they were.
  if (!allFinite(samples)) throw SortformerError::invalidAudioData();
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    // Converted before the lock is taken, so a long recording does not block other calls while it
    // is resampled.
    auto normalized = normalizeSamples(samples, sourceSampleRate);
    return processCompleteInternal(std::move(normalized), keepingEnrolledSpeakers, finalizeOnCompletion,
                                   progressCallback, work);
  });
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFileURL);
    if (!allFinite(samples)) throw SortformerError::invalidAudioData();
    return processCompleteInternal(std::move(samples), keepingEnrolledSpeakers, finalizeOnCompletion,
                                   progressCallback, work);
  });
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteInternal(
    std::vector<float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback, const ExitRule::ModelWork& work) {
  // Kept by the call: a thread back from the progress callback after exit went on without it
  // fails there, and its way out must not touch the diarizer, which exit may have destroyed.
  const std::shared_ptr<Shared> shared = shared_;
  auto lock = ExitRule::lockFor(shared->mutex, work);
  if (!models_) throw SortformerError::notInitialized();
  ++shared->recordingsUnderWay;
  // A scope guard: a shared_ptr with a custom deleter runs it even for a null pointer, so the
  // count goes down on every way out, exceptions included. It is declared after lock, so on a
  // normal return this happens while the mutex is still held. enrollSpeakerInternal relies on the
  // count.
  const std::shared_ptr<void> recordingDone(nullptr, [shared](void*) { --shared->recordingsUnderWay; });
  // By default a recording keeps the enrolled speakers when nothing has run since the last reset.
  // Enrolment ends with a stream reset that clears all three values, so a recording right after it
  // keeps the voices. An earlier recording with at least one chunk leaves diarizerChunkIndex_
  // above 0, so the next one starts afresh unless told otherwise.
  const bool idle = featureBuffer_.empty() && realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0;
  const bool keep = keepingEnrolledSpeakers.value_or(idle);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);
  // The recording runs on a state of its own, stored once it is done: the lock is let go while
  // the caller hears of progress, and a call made meanwhile neither sees nor changes it.
  SortformerStreamingState state = state_;

  const int n = config_.numSpeakers;
  const int sub = config_.subsamplingFactor;
  const int64_t total = static_cast<int64_t>(samples.size());
  SortformerFeatureLoader loader(config_, samples);
  std::vector<float> confirmed, tentative;
  int64_t index = 0;
  while (auto chunk = loader.next()) {
    work.step();
    // Released (cleanup()) while the caller heard of progress.
    if (!models_) throw SortformerError::notInitialized();
    const int lc = (chunk->leftOffset + sub / 2) / sub;
    const int rc = (chunk->rightOffset + sub - 1) / sub;
    std::optional<int> realFrames;
    if (chunk->isTail) realFrames = (chunk->realMelFrames + sub - 1) / sub;
    auto result = runChunkLocked(state, chunk->chunkFeatures, chunk->chunkLength, lc, rc, realFrames);
    confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
    tentative = std::move(result.tentative);
    ++index;
    if (progressCallback) {
      // The tail chunk takes the rest of the recording.
      const int64_t perChunk = static_cast<int64_t>(config_.chunkLen) * sub * config_.melStride;
      const int64_t done = chunk->isTail ? total : std::min(total, index * perChunk);
      // Caller code, run with the lock let go: cleanup(), a getter or exit's destructors may wait for it.
      lock.unlock();
      ExitRule::callerCode([&] { progressCallback(done, total, index); });
      lock = ExitRule::lockFor(shared->mutex, work);
    }
  }
  if (!models_) throw SortformerError::notInitialized();
  // Stored here and not earlier, so a recording that fails midway leaves state_ without any of its
  // chunks.
  state_ = std::move(state);
  // What a stream did while the lock was let go gives way to the recording, as it would had it come first.
  resetStreamLocked();
  // Set after resetStreamLocked, which zeroes it. A value above 0 marks the diarizer as used when
  // a later recording decides whether to keep speakers.
  diarizerChunkIndex_ = static_cast<int>(index);
  // Frames past the real audio are not reported.
  const size_t cap = static_cast<size_t>(realFrameCount(total)) * n;
  // The cap counts values, not frames: 16000 samples and 4 speakers allow 13 * 4 = 52. Confirmed
  // values have priority and the preview is cut to what is left.
  if (confirmed.size() > cap) confirmed.resize(cap);
  if (confirmed.size() + tentative.size() > cap) tentative.resize(cap - confirmed.size());
  // Preview frames are counted too, so a stream that follows starts after them and does not
  // overlap the recording on the timeline.
  numFramesProcessed_ = static_cast<int>((confirmed.size() + tentative.size()) / static_cast<size_t>(n));
  // A stream that follows continues from the recording's frames.
  streamStartFrame_ = numFramesProcessed_;
  if (config_.debugMode) {
    std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%d, totalProbs=%zu, totalFrames=%d\n", diarizerChunkIndex_,
                confirmed.size() + tentative.size(), numFramesProcessed_);
    std::fflush(stdout);
  }
  timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

// --- enrolment ---

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + enrolmentNamePart(named) + " because no speech detected");
    return nullptr;
  }
  if (!allFinite(withAudio)) throw SortformerError::invalidAudioData();
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    const auto samples = normalizeSamples(withAudio, sourceSampleRate);
    const auto lock = ExitRule::lockFor(mutex_, work);
    return enrollSpeakerInternal(samples, named, overwritingAssignedSpeakerName, work);
  });
}

// Plays the audio through the normal chunk path so that state_ takes in the voice, names the slot
// it landed in, and then discards the frames. state_ is deliberately not reset on the way out,
// since it carries the voice into the next stream. Too little audio or a refused name gives null;
// a missing model or a recording under way throws.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerInternal(const std::vector<float>& samples,
                                                                           const std::optional<std::string>& named,
                                                                           bool overwritingAssignedSpeakerName,
                                                                           const ExitRule::ModelWork& work) {
  if (!models_) throw SortformerError::notInitialized();
  // A recording works on its own state and stores it over state_ when it ends, which would wipe
  // out a voice enrolled in the meantime.
  if (recordingsUnderWay_ > 0)
    throw SortformerError::invalidState(
        "Cannot enroll a speaker while a whole recording is being diarized (processComplete); enroll before or after it");
  const std::string who = enrolmentNamePart(named);
  if (timeline_->hasSegments())
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  timeline_->reset(true);
  // Noted before the enrolment audio runs, so that finish can remove any other slots this audio
  // opens on the timeline.
  std::vector<int> existing;
  for (const auto& [slot, speaker] : timeline_->speakers()) existing.push_back(slot);
  resetStreamLocked();

  // Every way out leaves the enrolment audio behind: the next stream starts clean at frame 0
  // with the slots that existed before plus the enrolled one.
  const auto finish = [&] {
    timeline_->resetKeepingSpeakersAt(existing);
    numFramesProcessed_ = 0;
    resetStreamLocked();
  };

  std::optional<DiarizerChunkResult> chunk;
  try {
    // Not counted as real audio. No tail is run either, so samples after the last complete chunk
    // do not reach the model and are dropped by finish.
    appendAudioLocked(samples, false);
    chunk = makeStreamingChunkLocked(false, work);
    if (chunk) {
      timeline_->addChunk(*chunk);
      numFramesProcessed_ += chunk->finalizedFrameCount;
    }
  } catch (...) {
    finish();
    throw;
  }
  if (!chunk) {
    const float seconds = static_cast<float>(config_.subsamplingFactor) * static_cast<float>(config_.melStride) /
                          static_cast<float>(config_.sampleRate) *
                          static_cast<float>(config_.chunkLen + config_.chunkRightContext);
    logger_.warning(
        fmt::format("Failed to enroll speaker {}: not enough audio was provided. Please provide "
                    "at least {:.2f} seconds of speech.",
                    who, seconds));
    finish();
    return nullptr;
  }

  // Must come before finish, which clears the frames that show who spoke in the enrolment audio.
  const auto choice = nameEnrolledSpeaker(*timeline_, named, overwritingAssignedSpeakerName, logger_);
  // finish holds existing by reference, so adding the slot here is what makes it survive the call
  // below.
  if (choice.speaker) existing.push_back(choice.speaker->index());
  finish();
  if (choice.refused) return nullptr;
  logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}", who,
                                    samples.size(),
                                    static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate),
                                    state_.spkcacheLength, state_.fifoLength));
  return choice.speaker;
}

}  // namespace vornic
