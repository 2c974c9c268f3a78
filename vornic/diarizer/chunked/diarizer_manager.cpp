/*
 * Turns 16 kHz samples into timed segments with speaker ids. A recording is cut into chunks of
 * fixed size; each is segmented, given one embedding per local speaker and matched against the
 * speaker database, and its active frames become segments. The database outlives the calls, which
 * is what ties the chunks together. The models must be set by initialize() first, and both public
 * entry points that run them do so inside an ExitRule::ModelWork.
 */
#include "vornic/diarizer/chunked/diarizer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/diarizer_error.h"

namespace vornic {

namespace {
using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whole seconds, halves away from zero.
double wholeSeconds(float seconds) { return std::round(static_cast<double>(seconds)); }
}  // namespace

// A clusteringThreshold of 0.5, for example, gives the database 0.6 for assigning and 0.4 for
// refining.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // Built before models_ is set: if this throws, isAvailable() still answers as before the call.
  // It also has to read models before the move below empties it.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  // From here on diarization and embedding extraction throw notInitialized until initialize() runs
  // again, although the extractor is still there.
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

std::shared_ptr<Model> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&] { return speakerEmbedding(samples); });
}

// Treats the whole clip as one speaker: a single mask of ones stands where a chunk has one mask
// for each local speaker. Its length must match the frames of the segmentation model, so it is
// read from the model's "segments" output; a shape of {1, 500, 3} would give 500 ones. The
// segmentation model itself is not run.
std::vector<float> DiarizerManager::speakerEmbedding(std::span<const float> samples) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  if (!allFinite(samples)) throw DiarizerError::invalidAudioData();
  const auto* segments = models_->segmentationModel->modelDescription().output("segments");
  if (!segments || segments->shape.size() < 2 || segments->shape[1] <= 0)
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<size_t>(segments->shape[1]), 1.0f)};
  auto embeddings = embeddingExtractor_->getEmbeddings(samples, masks, minMaskSumForEmbedding);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return embeddings.front();
}

// Passes the work object on as well, so that the chunk loop can call step() between chunks and
// once more before it returns.
DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime) {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&] { return completeDiarization(samples, sampleRate, atTime, work); });
}

DiarizationResult DiarizerManager::completeDiarization(std::span<const float> samples, int64_t sampleRate,
                                                       double atTime, const ExitRule::ModelWork& work) {
  if (!models_) throw DiarizerError::notInitialized();
  // A NaN or infinity would reach the speaker database through the embeddings.
  if (!allFinite(samples)) throw DiarizerError::invalidAudioData();
  // Checked before any chunk: a wrong rate would silently mistime everything, a chunk above the
  // model's 10 s would be diarized only in its first 10 s, and a zero step never advances.
  if (sampleRate != 16000)
    throw DiarizerError::processingFailed(fmt::format("Sample rate {} is not supported; the diarizer takes 16000 Hz audio",
                                                      sampleRate));
  // Must come before the rounding and the range checks: a NaN compares false with both limits,
  // would pass them, and has no defined conversion to an integer.
  if (!std::isfinite(config_.chunkDuration) || !std::isfinite(config_.chunkOverlap))
    throw DiarizerError::processingFailed("Chunk duration and overlap must be finite");
  const double chunkSeconds = wholeSeconds(config_.chunkDuration);
  const double overlapSeconds = wholeSeconds(config_.chunkOverlap);
  // The rounded value is what counts: 10.4 s is accepted and runs as 10 s, while 0.4 s becomes 0
  // and is refused.
  if (chunkSeconds < 1 || chunkSeconds > 10)
    throw DiarizerError::processingFailed(fmt::format(
        "Chunk duration {} s rounds to {} s; it must round to 1 to 10 s", config_.chunkDuration, chunkSeconds));
  // Far beyond any recording, and well inside 64-bit sample counts.
  if (std::fabs(overlapSeconds) > 1e9)
    throw DiarizerError::processingFailed(fmt::format("Chunk overlap {} s is out of range", config_.chunkOverlap));
  const int64_t chunkSize = static_cast<int64_t>(chunkSeconds) * sampleRate;
  const int64_t overlap = static_cast<int64_t>(overlapSeconds) * sampleRate;
  // Chunks of 10 s with 2 s of overlap give 160000 - 32000 = 128000 samples. A negative overlap
  // makes the step longer than the chunk, and the samples in between are skipped.
  const int64_t step = chunkSize - overlap;
  if (step == 0)
    throw DiarizerError::processingFailed(
        fmt::format("Chunk overlap {} s leaves no step between chunks of {} s", overlapSeconds, chunkSeconds));

  // One buffer serves every chunk, which saves an allocation for each.
  std::vector<float> chunkBuffer(static_cast<size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings totals;
  const int64_t total = static_cast<int64_t>(samples.size());
  // With an overlap longer than the chunk the step is negative and start would never reach the
  // end, so no chunk runs and the result has no segments.
  if (step > 0) {
    for (int64_t start = 0; start < total; start += step) {
      work.step();
      // The last chunk may be short. 25 s of audio (400000 samples) with a step and chunk of
      // 160000 starts at 0, 160000 and 320000; the third chunk holds 80000 samples and its offset
      // is atTime + 20 s.
      const int64_t end = std::min(start + chunkSize, total);
      const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
      ChunkTimings timings;
      auto chunkSegments =
          processChunkWithSpeakerTracking(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                                          offset, *models_, chunkSize, chunkBuffer, timings);
      segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                      std::make_move_iterator(chunkSegments.end()));
      totals.segmentation += timings.segmentation;
      totals.embedding += timings.embedding;
      totals.clustering += timings.clustering;
    }
  }

  const auto postStart = Clock::now();
  DiarizationResult result;
  result.segments = std::move(segments);
  const double postProcessing = secondsSince(postStart);
  if (config_.debugMode) {
    // Copied inside the database's lock: another thread may be assigning into it.
    result.speakerDatabase = speakerManager_.currentEmbeddings();
    result.timings = PipelineTimings(models_->compilationDuration, 0, totals.segmentation, totals.embedding,
                                     totals.clustering, postProcessing);
  }
  // Once exit has begun the database answers a call that waits for it with nothing: what the
  // chunks got from it may then be incomplete.
  work.step();
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, double chunkOffset, const DiarizerModels& models, int64_t chunkSize,
    std::vector<float>& chunkBuffer, ChunkTimings& timings) {
  const auto start = Clock::now();
  if (static_cast<int64_t>(chunkBuffer.size()) != chunkSize) chunkBuffer.assign(static_cast<size_t>(chunkSize), 0.0f);
  // Cleared before each copy, so that a short last chunk is followed by silence and not by samples
  // of the chunk before it.
  std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), static_cast<size_t>(chunkSize)), chunkBuffer.begin());
  const std::span<const float> buffer(chunkBuffer.data(), static_cast<size_t>(chunkSize));

  const auto segmentation = segmentationProcessor_.getSegments(buffer, *models.segmentationModel, modelInputSamples);
  const SpeakerActivities& seg = segmentation.segments;
  timings.segmentation = secondsSince(start);
  const auto embeddingStart = Clock::now();

  // Checked apart from the models because setEmbeddingExtractor() can replace the extractor, also
  // with null.
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();

  // Frames where two or more local speakers talk at once go into no mask.
  const auto& frames = seg.at(0);
  std::vector<std::vector<float>> masks(3, std::vector<float>(frames.size(), 0.0f));
  for (size_t f = 0; f < frames.size(); ++f) {
    // Activities of 1, 1 and 0 sum to 2, which is not below the limit, so the frame stays zero in
    // all three masks; 1, 0 and 0 is copied.
    const float sum = frames[f][0] + frames[f][1] + frames[f][2];
    if (sum < overlapActivity)
      for (size_t i = 0; i < 3; ++i) masks[i][f] = frames[f][i];
  }
  // The result is read by local speaker index below, so it must hold an entry for each of the
  // three masks, in their order.
  const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
  timings.embedding = secondsSince(embeddingStart);
  const auto clusteringStart = Clock::now();

  // Summed over the full segmentation, not the masks: frames of overlapping speech count as
  // activity of a speaker though they add nothing to its embedding.
  const std::vector<float> activities = calculateSpeakerActivities(seg);
  std::vector<std::string> speakerIds(3);
  for (size_t i = 0; i < 3; ++i) {
    // A speaker skipped here, or refused by the database, keeps an empty id, and
    // createTimedSegments() then drops its segments. The negated comparison also skips a NaN
    // activity.
    if (!(activities[i] > config_.minActiveFramesCount) || !audioValidation_.validateEmbedding(embeddings[i])) continue;
    // Activity in frames times the frame step gives seconds of speech: 200 x 0.016875 = 3.375 s.
    auto speaker = speakerManager_.assignSpeaker(embeddings[i], activities[i] * static_cast<float>(frameStepSeconds));
    if (speaker) speakerIds[i] = speaker->id;
  }
  timings.clustering = secondsSince(clusteringStart);

  return createTimedSegments(seg, {chunkOffset, frameDurationSeconds, frameStepSeconds}, embeddings, speakerIds,
                             activities);
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const SpeakerActivities& segments) {
  std::vector<float> activities(3, 0.0f);
  for (const auto& frame : segments.at(0))
    for (size_t i = 0; i < 3; ++i) activities[i] += frame[i];
  return activities;
}

// Walks the frames once for each local speaker, opens a run at its first active frame and emits it
// at the first inactive one. Speakers without an id leave no segment.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SpeakerActivities& binarizedSegments, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
  const auto& frames = binarizedSegments.at(0);
  const size_t frameCount = frames.size();
  std::vector<TimedSpeakerSegment> out;
  for (size_t i = 0; i < 3; ++i) {
    if (speakerActivities[i] < config_.minActiveFramesCount) continue;
    auto isActive = [&](size_t f) {
      bool otherLoud = false;
      for (size_t k = 0; k < 3; ++k)
        if (k != i && frames[f][k] > 0.3f) otherLoud = true;
      // The bar is halved while another speaker is above 0.3, so that speech under other speech is
      // kept: 0.2 counts as active beside a 0.5 but not beside a 0.1.
      return frames[f][i] > (otherLoud ? 0.15f : 0.3f);
    };
    auto emit = [&](size_t s, size_t e) {
      if (i >= speakerIds.size() || speakerIds[i].empty() || i >= embeddings.size()) return;
      const double startTime = window.start + window.step * static_cast<double>(s);
      // e is the first frame after the run. Frames 100 to 299 arrive as (100, 300) and last from
      // 1.6875 s to 5.0625 s after the window's start.
      const double endTime = window.start + window.step * static_cast<double>(e);
      if (static_cast<float>(endTime - startTime) < config_.minSpeechDuration) return;
      float norm = 0;
      for (float x : embeddings[i]) norm += x * x;
      norm = std::sqrt(norm);
      // A run holds at least one frame, so the divisor is never zero. The embedding's norm scales
      // the value up to a norm of 10: a norm of 5 halves it, 20 changes nothing.
      const float quality = (speakerActivities[i] / static_cast<float>(e - s)) * std::min(norm / 10.0f, 1.0f);
      out.emplace_back(speakerIds[i], embeddings[i], static_cast<float>(startTime), static_cast<float>(endTime), quality);
    };
    std::optional<size_t> open;
    for (size_t f = 0; f < frameCount; ++f) {
      if (isActive(f)) {
        if (!open) open = f;
      } else if (open) {
        emit(*open, f);
        open.reset();
      }
    }
    // Speech that lasts to the end of the chunk has no inactive frame to close it. If it goes on
    // in the next chunk, that chunk emits a segment of its own; the two are not joined.
    if (open) emit(*open, frameCount);
  }
  // Needed because the segments were gathered speaker by speaker. Equal start times keep the order
  // of the local speakers. Only this chunk is sorted: the caller appends chunk after chunk, so
  // overlapping chunks can interleave in time.
  std::stable_sort(out.begin(), out.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  return out;
}

}  // namespace vornic
