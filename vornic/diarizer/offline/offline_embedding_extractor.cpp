/*
 * Turns a stream of segmentation windows and the matching audio into timed speaker embeddings with
 * their PLDA projections. Windows are collected into FBANK batches; for each window's features,
 * one mask per local speaker is prepared and given to the embedding model, and the resulting
 * embeddings wait in a second batch for projection. The changing state of one call lives in a Run
 * object handed from step to step, while pooled buffers and the optional inference lock belong to
 * the extractor. When the stream ends, the FBANK batch must be finished before the projection
 * batch, because it can still add to it.
 */
#include "vornic/diarizer/offline/offline_embedding_extractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/offline/offline_segmentation_processor.h"
#include "vornic/diarizer/offline/weight_interpolation.h"

namespace vornic {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string joined(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
  return text;
}

// Being marked as not returning, it lets the constructor use the looked-up descriptions after the
// check without another null test.
[[noreturn]] void missingFeature(const AppLogger& logger, const std::string& message) {
  logger.error(message);
  throw OfflineDiarizationError::processingFailed(message);
}

float sum(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x;
  return s;
}

// Walks the length of the first vector, so the second must be at least as long; the mask
// comparison checks for equal sizes first.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A frame counts as active only above this weight. It decides overlap and the first and last frame
// of a speaker; the weight sums use the raw values.
constexpr float kActive = 0.001f;

}  // namespace

// Holds what one extraction call changes, which lets the extractor's methods stay const.
struct OfflineEmbeddingExtractor::Run {
  // What must be remembered about an embedding until its projection arrives. Record i belongs to
  // pendingEmbeddings[i], so both lists have to grow and be cleared together.
  struct Pending {
    int chunkIndex, speakerIndex, startFrame, endFrame;
    std::vector<float> frameWeights;
    double startTime, endTime;
  };
  // The mask is the one before resampling, stored with the embedding that the model computed for
  // it.
  struct Cached {
    std::vector<float> mask;
    std::vector<float> embedding;
  };

  std::stop_token stop;
  // Points to the caller's work object, which outlives the run.
  const ExitRule::ModelWork* work = nullptr;
  std::vector<TimedEmbedding> results;
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<Pending> pendingRecords;
  // Input i belongs to fbankInfos[i]; the two lists are filled and cleared together.
  std::vector<MultiArray> fbankInputs;
  std::vector<ChunkBatchInfo> fbankInfos;
  // Keyed by local speaker index.
  std::map<int, Cached> skipCache;
  bool skipping = false;
  float skipThreshold = 0;
  size_t pldaBatchSize = 1;
  size_t fbankBatchSize = 1;

  // valid counts the masks that received an embedding, reused ones included, so skipped is a part
  // of valid.
  int64_t windows = 0, masksEvaluated = 0, valid = 0, fallbackMasks = 0, emptyMasks = 0, skipped = 0;
  int64_t fbankBatches = 0, pldaBatches = 0, projected = 0;
  // Adds up mask weights, not frames, so fractional weights contribute fractions.
  double activeFrameSum = 0;
  double fbankMs = 0, maskMs = 0, resampleMs = 0, embeddingMs = 0, pldaMs = 0;
};

// Checks the needed inputs and outputs of both models up front, so a model with the wrong
// interface fails at construction and not in the middle of a recording.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<Model> fbankModel,
                                                     std::shared_ptr<Model> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  const int64_t windowLength = config_.samplesPerWindow();
  const auto& fbankDescription = fbankModel_->modelDescription();
  const auto& embeddingDescription = embeddingModel_->modelDescription();

  const FeatureDescription* audio = fbankDescription.input(fbankInputName_);
  if (!audio) missingFeature(logger_, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
  // Kept between 1 and the window length: for a window of 160000 samples, a model that declares
  // 80000 gets 80000, and one that declares no usable size gets 160000.
  audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audio, windowLength), windowLength));
  // At least three dimensions, all 1 but the last, for example 1×1×160000. It fills in only what
  // the model's description leaves open.
  std::vector<int64_t> audioFallback(std::max<size_t>(dimensionHint(audio), 3), 1);
  audioFallback.back() = audioSampleCount_;
  fbankInputShape_ = sanitizedShape(audio, audioFallback);

  if (!fbankDescription.output(fbankOutputName_))
    missingFeature(logger_, "FBANK model missing `fbank_features` multiarray output");
  if (!embeddingDescription.input(fbankFeatureName_))
    missingFeature(logger_, "Embedding model missing `fbank_features` multiarray input");
  const FeatureDescription* weights = embeddingDescription.input(weightInputName_);
  if (!weights) missingFeature(logger_, "Embedding model missing `weights` multiarray input");
  // 589 frames are assumed when the description fixes no size.
  weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weights, 589));
  std::vector<int64_t> weightFallback(std::max<size_t>(dimensionHint(weights), 2), 1);
  weightFallback.back() = weightFrameCount_;
  weightInputShape_ = sanitizedShape(weights, weightFallback);

  // A configured batch size of 0 becomes 1, and 100 becomes 32.
  modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, 32);
  if (!embeddingDescription.output(embeddingOutputName_))
    missingFeature(logger_, "Embedding model missing `embedding` multiarray output");

  logger_.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape_) +
                "] \u2192 fbank_features; embedding consumes fbank_features + weights[" + joined(weightInputShape_) +
                "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                ", output=embedding");
}

// --- shape helpers ---

int64_t OfflineEmbeddingExtractor::resolveElementCount(const FeatureDescription* c, int64_t fallback) {
  if (!c || c->shape.empty()) return fallback;
  const auto& shape = c->shape;
  // Flexible dimensions appear as values below 1, so the one before the last gets a chance too:
  // {1, 160000, -1} gives 160000, and {-1, -1} gives the fallback.
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Consults the sources in the same order as sanitizedShape, so that the fallback shape is built
// with the rank of the shape it will complete. Zero means unknown, and the constructor then
// applies its own minimum.
size_t OfflineEmbeddingExtractor::dimensionHint(const FeatureDescription* c) {
  if (!c) return 0;
  if (!c->enumeratedShapes.empty() && !c->enumeratedShapes[0].empty()) return c->enumeratedShapes[0].size();
  if (!c->shape.empty()) return c->shape.size();
  return c->shapeRange.size();
}

namespace {

// Positions past the end repeat the last value, so a fallback shorter than the shape still answers
// for each dimension.
int64_t fallbackAt(const std::vector<int64_t>& fallback, size_t i) {
  if (fallback.empty()) return 1;
  return i < fallback.size() ? fallback[i] : fallback.back();
}

}  // namespace

// Guarantees dimensions of at least 1, as needed to allocate an array. Shape {1, 0, 160000} with
// fallback {1, 1, 160000} becomes {1, 1, 160000}; an empty shape takes the whole fallback.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
  std::vector<int64_t> out;
  if (shape.empty()) {
    for (int64_t v : fallback) out.push_back(std::max<int64_t>(v, 1));
    return out;
  }
  for (size_t i = 0; i < shape.size(); ++i)
    out.push_back(shape[i] >= 1 ? shape[i] : std::max<int64_t>(fallbackAt(fallback, i), 1));
  return out;
}

// Prefers the first enumerated shape, then the declared shape, then the lower bounds of the
// ranges; a source that is empty passes the choice on to the next.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const FeatureDescription* c,
                                                               const std::vector<int64_t>& fallback) {
  if (c) {
    if (!c->enumeratedShapes.empty() && !c->enumeratedShapes[0].empty())
      return sanitizedShape(c->enumeratedShapes[0], fallback);
    if (!c->shape.empty()) return sanitizedShape(c->shape, fallback);
    if (!c->shapeRange.empty()) {
      std::vector<int64_t> out;
      for (size_t i = 0; i < c->shapeRange.size(); ++i) {
        const int64_t lower = c->shapeRange[i].first;
        out.push_back(std::max<int64_t>(lower >= 1 ? lower : fallbackAt(fallback, i), 1));
      }
      return out;
    }
  }
  return sanitizedShape(std::vector<int64_t>{}, fallback);
}

// --- model runners ---

MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
  MultiArray array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::Float32);
  // Whatever the copy below does not reach must read as silence.
  resetArray(array, 0);
  // Bounded by array, model and audio. With room for 160000 samples and 48000 left at the end of
  // the recording, 48000 are copied and 112000 stay zero.
  const int64_t count = std::min({array.count(), audioSampleCount_, length});
  for (int64_t i = 0; i < count; ++i) array.setFloat(i, chunk[i]);
  return array;
}

MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  MultiArray array = memoryOptimizer_->createAlignedArray(weightInputShape_, MultiArrayDataType::Float32);
  resetArray(array, 0);
  // A mask shorter than the model's frame count leaves the remaining frames at weight zero.
  const int64_t count = std::min({array.count(), weightFrameCount_, static_cast<int64_t>(weights.size())});
  for (int64_t i = 0; i < count; ++i) array.setFloat(i, weights[static_cast<size_t>(i)]);
  return array;
}

// Returns one feature array per input, in input order, or throws; processFbankBatch depends on
// that to pair outputs with windows by index.
std::vector<MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MultiArray>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<FeatureProvider>> batch;
  batch.reserve(audioArrays.size());
  for (const auto& array : audioArrays) {
    prefetchToNeuralEngine(array);
    batch.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, FeatureValue>{{fbankInputName_, FeatureValue(array)}}));
  }
  // Without a configured lock this is an empty guard that owns nothing, and the test below then
  // skips the unlock.
  std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
  const auto results = fbankModel_->predictions(batch);
  // Released before the outputs are examined, so another holder of the lock waits only for the
  // prediction. If the prediction throws, the guard's destructor releases it.
  if (gate) gate.unlock();
  if (results.size() != audioArrays.size())
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  std::vector<MultiArray> outputs;
  outputs.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    // A null result and a missing output both end up as an empty array and share one error.
    MultiArray features = results[i] ? results[i]->multiArray(fbankOutputName_) : MultiArray();
    if (!features)
      throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " +
                                                      std::to_string(i));
    outputs.push_back(std::move(features));
  }
  return outputs;
}

MultiArray OfflineEmbeddingExtractor::runFbankModel(const MultiArray& audioArray) const {
  auto outputs = runFbankBatch({audioArray});
  if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return outputs[0];
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MultiArray& fbankFeatures,
                                                                const MultiArray& weights) const {
  prefetchToNeuralEngine(fbankFeatures);
  prefetchToNeuralEngine(weights);
  // The gate covers only the prediction, as in runFbankBatch; reading the output happens after its
  // release.
  std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
  auto output = embeddingModel_->prediction(ZeroCopyDiarizerFeatureProvider(
      {{fbankFeatureName_, FeatureValue(fbankFeatures)}, {weightInputName_, FeatureValue(weights)}}));
  if (gate) gate.unlock();
  MultiArray embedding = output->multiArray(embeddingOutputName_);
  if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
  return embedding.toFloatVector();
}

// Sends zeros through both models once and discards the result. The arrays have the same shapes as
// in real use.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  MultiArray zeros = memoryOptimizer_->createAlignedArray(fbankInputShape_, MultiArrayDataType::Float32);
  resetArray(zeros, 0);
  MultiArray features = runFbankModel(zeros);
  runEmbeddingModel(features, prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount_), 0.0f)));
}

// --- streaming extraction ---

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, const AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop) const {
  // Lives until the run has returned, which keeps the pointer stored in Run valid.
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] { return embeddingsOf(audioSource, segmentationStream, stop, work); });
}

// The main loop: it cuts each chunk's window out of the audio, queues it for FBANK, and flushes
// whatever is left once the stream ends.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::embeddingsOf(
    const AudioSampleSource& audioSource, const AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop, const ExitRule::ModelWork& work) const {
  Run run;
  run.stop = stop;
  run.work = &work;
  // Both batch sizes follow the configured one, held between 1 and 32: 16 gives 16 for each, and
  // 100 gives 32.
  run.pldaBatchSize = static_cast<size_t>(std::max<int64_t>(
      1, std::min<int64_t>(modelBatchLimit_, config_.embedding.batchSize)));
  run.fbankBatchSize = static_cast<size_t>(std::min<int64_t>(modelBatchLimit_, 32));
  run.results.reserve(static_cast<size_t>(std::max(config_.embedding.batchSize, 1)) * 8);
  const double windowSeconds = config_.segmentation.windowDurationSeconds;
  const int sampleRate = config_.segmentation.sampleRate;
  const int64_t windowLength = config_.samplesPerWindow();
  std::vector<float> window(static_cast<size_t>(std::max<int64_t>(windowLength, 0)), 0.0f);
  const int64_t total = sampleCountOf(audioSource);
  const auto& strategy = config_.embedding.skipStrategy;
  run.skipping = strategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
  run.skipThreshold = strategy.threshold;

  // A failed warm-up does not end the run; a lasting model fault shows up again with the first
  // real batch.
  try {
    performEmbeddingWarmup();
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
  }

  // Whoever feeds the stream (the segmentation stage, or a caller) may never send more, having
  // called exit itself: the wait ends at exit.
  const auto nextChunk = [&] {
    for (;;) {
      bool waiting = false;
      // An empty result has two meanings, told apart by the flag: with waiting set the 50 ms
      // passed without a chunk, otherwise the stream has ended and the outer loop stops.
      auto chunk = segmentationStream.next(std::chrono::milliseconds(50), &waiting);
      if (!waiting) return chunk;
      work.step();
    }
  };
  while (auto chunk = nextChunk()) {
    work.step();
    if (stop.stop_requested()) throw OfflineCancellationError();
    if (chunk->speakerWeights.empty()) continue;
    // Without a usable frame duration the window is divided evenly: 10 seconds over 589 frames is
    // about 0.017 seconds each.
    const double fd = chunk->frameDuration > 0 ? chunk->frameDuration
                                               : windowSeconds / static_cast<double>(chunk->speakerWeights.size());
    // A non-finite offset is replaced as if windows followed each other without overlap: index 2
    // with 10-second windows starts at 20 seconds.
    const double offset = std::isfinite(chunk->chunkOffsetSeconds) ? chunk->chunkOffsetSeconds
                                                                     : windowSeconds * chunk->chunkIndex;
    const double startValue = std::round(offset * sampleRate);
    // Converting a double outside the 64-bit range to an integer is undefined, so the value is
    // clamped first. An offset of 2.5 seconds at 16000 Hz gives sample 40000.
    int64_t start = std::isfinite(startValue) ? static_cast<int64_t>(std::clamp<double>(startValue, -1e18, 1e18)) : 0;
    start = std::max<int64_t>(std::min(start, total), 0);
    const int64_t end = std::min(total, start + windowLength);
    const int64_t length = end - start;
    // A window that starts at or after the end of the audio yields no embedding.
    if (length <= 0) continue;
    // The buffer is shared by successive chunks, so the previous window's samples must not remain
    // in it.
    std::fill(window.begin(), window.end(), 0.0f);
    copySamplesFrom(audioSource, window.data(), start, windowLength);
    // The samples are copied into an array of their own, which leaves the window buffer free for
    // the next chunk.
    run.fbankInputs.push_back(prepareFbankInput(window.data(), length));
    ++run.windows;
    // Takes the weights out of the chunk, which is not read again after this.
    run.fbankInfos.push_back({chunk->chunkIndex, offset, fd, std::move(chunk->speakerWeights)});
    if (run.fbankInputs.size() == run.fbankBatchSize) processFbankBatch(run);
  }
  // Has to come before the projection flush, since these last windows can still add pending
  // embeddings.
  if (!run.fbankInputs.empty()) processFbankBatch(run);
  if (!run.pendingEmbeddings.empty()) flushPlda(run);

  if (run.valid == 0) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug(fmt::format("Embedding masks generated: {} (meanActiveFrames={:.2f}, fallbackMasks={}, emptyMasks={})",
                              run.results.size(), run.activeFrameSum / run.valid, run.fallbackMasks, run.emptyMasks));
  }
  if (run.windows > 0 || run.masksEvaluated > 0 || run.projected > 0) {
    // Averages over nothing are reported as zero instead of dividing by zero.
    auto per = [](double ms, int64_t count) { return count < 1 ? 0.0 : ms / count; };
    std::string line = fmt::format(
        "Embedding timings: fbankTotal={:.2f}ms (perWindow={:.3f}ms), maskPrepTotal={:.2f}ms (perEval={:.3f}ms), "
        "resampleTotal={:.2f}ms (perValid={:.3f}ms), embeddingTotal={:.2f}ms (perValid={:.3f}ms), "
        "pldaTotal={:.2f}ms (perValid={:.3f}ms), batches(fbank={}, plda={})",
        run.fbankMs, per(run.fbankMs, run.windows), run.maskMs, per(run.maskMs, run.masksEvaluated), run.resampleMs,
        per(run.resampleMs, run.valid), run.embeddingMs, per(run.embeddingMs, run.valid), run.pldaMs,
        per(run.pldaMs, run.valid), run.fbankBatches, run.pldaBatches);
    if (run.skipped > 0) line += ", skipped=" + std::to_string(run.skipped) + "/" + std::to_string(run.valid);
    logger_.debug(line);
    // Never destroyed: exit may destroy static objects while a run it waits for ends.
    static const auto* profilingLogger = new AppLogger("OfflineEmbedding");
    emitOfflineProfilingLine(line, *profilingLogger);
  }
  // The explicit move is needed because a member of a local object would otherwise be copied on
  // return.
  return std::move(run.results);
}

// Runs the queued windows through FBANK in one call, then handles them one by one in arrival
// order, with an exit check before each.
void OfflineEmbeddingExtractor::processFbankBatch(Run& run) const {
  const auto start = Clock::now();
  const auto outputs = runFbankBatch(run.fbankInputs);
  run.fbankMs += millisecondsSince(start);
  ++run.fbankBatches;
  if (outputs.size() != run.fbankInfos.size())
    throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                    std::to_string(outputs.size()) + " vs " +
                                                    std::to_string(run.fbankInfos.size()) + ")");
  for (size_t i = 0; i < outputs.size(); ++i) {
    run.work->step();
    processChunk(run, run.fbankInfos[i], outputs[i]);
  }
  // Embeddings are thus reused only between windows of the same FBANK batch.
  if (run.skipping) run.skipCache.clear();
  run.fbankInputs.clear();
  run.fbankInfos.clear();
}

void OfflineEmbeddingExtractor::processChunk(Run& run, const ChunkBatchInfo& info,
                                             const MultiArray& fbankFeatures) const {
  const auto& weights = info.speakerWeights;
  const auto F = static_cast<int64_t>(weights.size());
  if (F == 0) return;
  const auto S = static_cast<int64_t>(weights[0].size());
  if (S == 0) return;
  // The loops below index each row up to the first row's width, so a shorter row would be read
  // past its end.
  for (const auto& row : weights)
    if (static_cast<int64_t>(row.size()) != S)
      throw OfflineDiarizationError::processingFailed("Speaker weights of window " + std::to_string(info.chunkIndex) +
                                                      " are not a frames \u00d7 speakers matrix");
  const double fd = info.frameDuration;
  // The shortest accepted speech, in frames and never below 1: a minimum of 1 second with frames
  // of 0.017 seconds needs a weight of 59.
  const float minimumWeight =
      fd > 0 ? static_cast<float>(std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / fd))) : 1.0f;
  const bool excludeOverlap = config_.embedding.excludeOverlap;
  std::vector<bool> overlap(static_cast<size_t>(F), false);
  if (excludeOverlap)
    for (int64_t f = 0; f < F; ++f) {
      int active = 0;
      for (float a : weights[f]) active += a > kActive;
      // Weights 0.9, 0.4 and 0 mean two active speakers, so the frame counts as overlapped.
      overlap[f] = active >= 2;
    }

  // The buffer's name includes its dimensions, so windows of different sizes do not share one. Its
  // cells are all written before they are read, so contents from an earlier use do no harm.
  MultiArray rowMajor = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_row_major_" + std::to_string(F) + "_" + std::to_string(S), {F, S}, MultiArrayDataType::Float32);
  MultiArray transposed = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_transposed_" + std::to_string(S) + "_" + std::to_string(F), {S, F}, MultiArrayDataType::Float32);
  for (int64_t f = 0; f < F; ++f)
    for (int64_t k = 0; k < S; ++k) rowMajor.setFloat(f * S + k, weights[f][k]);
  // Puts the frames of one speaker next to each other: with 589 frames, speaker 1 occupies
  // positions 589 to 1177.
  for (int64_t k = 0; k < S; ++k)
    for (int64_t f = 0; f < F; ++f) transposed.setFloat(k * F + f, rowMajor.floatAt(f * S + k));

  for (int64_t k = 0; k < S; ++k) {
    auto clock = Clock::now();
    std::vector<float> mask(static_cast<size_t>(F));
    for (int64_t f = 0; f < F; ++f) mask[f] = transposed.floatAt(k * F + f);
    // Written as a negated comparison so that a NaN sum is also treated as empty.
    if (mask.empty() || !(sum(mask) > 0)) {
      ++run.emptyMasks;
      run.maskMs += millisecondsSince(clock);
      continue;
    }
    // Works on a copy, because the unreduced mask may be needed again just below.
    std::vector<float> used = mask;
    if (excludeOverlap)
      for (int64_t f = 0; f < F; ++f)
        if (overlap[f]) used[f] = 0;
    // When too little solo speech is left, the full mask is used, overlap included. With a minimum
    // of 59, a speaker with 80 full-weight frames of which 40 overlap keeps only 40, and so goes
    // back to all 80.
    if (sum(used) < minimumWeight) {
      used = mask;
      ++run.fallbackMasks;
    }
    const float activeWeight = sum(used);
    run.maskMs += millisecondsSince(clock);
    clock = Clock::now();
    if (!(activeWeight > 0)) {
      ++run.emptyMasks;
      continue;
    }

    std::vector<float> resampled;
    if (weightFrameCount_ >= 1) {
      // The model expects its own frame count; a mask that already has it is passed on unchanged.
      resampled = static_cast<int64_t>(used.size()) == weightFrameCount_
                      ? used
                      : WeightInterpolation::InterpolationCoefficients(F, weightFrameCount_).interpolate(used);
    }
    const float resampledSum = sum(resampled);
    run.resampleMs += millisecondsSince(clock);
    clock = Clock::now();
    // Checked again after resampling, so the embedding model is not run on weights that sum to
    // nothing.
    if (resampled.empty() || !(resampledSum > 0)) {
      ++run.emptyMasks;
      continue;
    }

    std::vector<float> embedding;
    bool reused = false;
    if (run.skipping) {
      auto cached = run.skipCache.find(static_cast<int>(k));
      if (cached != run.skipCache.end()) {
        const auto& previous = cached->second.mask;
        float similarity = 0;
        // Masks of different length are not comparable and keep similarity 0, which a positive
        // threshold rejects.
        if (!used.empty() && !previous.empty() && used.size() == previous.size()) {
          const float denominator = std::sqrt(dot(used, used)) * std::sqrt(dot(previous, previous));
          // Cosine similarity of the two masks: {1, 1, 1, 0} against {1, 1, 0, 0} is 2 / (1.732 *
          // 1.414), about 0.82, so a threshold of 0.8 reuses the embedding and 0.9 runs the model.
          if (denominator > 0) similarity = dot(used, previous) / denominator;
        }
        if (similarity >= run.skipThreshold) {
          embedding = cached->second.embedding;
          reused = true;
          ++run.skipped;
        }
      }
    }
    if (!reused) {
      embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(resampled));
      run.embeddingMs += millisecondsSince(clock);
      // Stored only after a model run. A reused embedding leaves the entry alone, so later masks
      // are compared with the mask that really produced it, and small changes cannot add up
      // unnoticed.
      if (run.skipping) run.skipCache[static_cast<int>(k)] = {used, embedding};
    }

    int startFrame = 0, endFrame = 0;
    bool found = false;
    // Takes the first and last active frame; pauses between them stay inside the span. If no
    // single frame exceeds the limit, both remain 0.
    for (int64_t f = 0; f < F; ++f)
      if (used[f] > kActive) {
        if (!found) startFrame = static_cast<int>(f);
        endFrame = static_cast<int>(f);
        found = true;
      }
    ++run.valid;
    run.activeFrameSum += activeWeight;
    run.pendingEmbeddings.push_back(std::move(embedding));
    // The end time lies after the last active frame, hence the added 1: at offset 20 with frames
    // of 0.017 seconds, frames 10 to 99 span 20.17 to 21.7 seconds.
    run.pendingRecords.push_back({info.chunkIndex, static_cast<int>(k), startFrame, endFrame, std::move(used),
                                  info.chunkOffsetSeconds + startFrame * fd,
                                  info.chunkOffsetSeconds + (endFrame + 1) * fd});
    // Can happen between two speakers of one window. The equality test suffices because the list
    // grows by one at a time.
    if (run.pendingEmbeddings.size() == run.pldaBatchSize) flushPlda(run);
  }
  run.masksEvaluated += S;
}

// Projects the waiting embeddings together and joins each with its record by index. Results
// therefore keep the order in which the masks were processed.
void OfflineEmbeddingExtractor::flushPlda(Run& run) const {
  const auto start = Clock::now();
  auto rho = pldaTransform_.transform(run.pendingEmbeddings, run.stop);
  run.pldaMs += millisecondsSince(start);
  ++run.pldaBatches;
  run.projected += static_cast<int64_t>(rho.size());
  // Checked before anything is moved, since the loop pairs three lists by position.
  if (rho.size() != run.pendingRecords.size())
    throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                    std::to_string(run.pendingRecords.size()) + ", got " +
                                                    std::to_string(rho.size()) + ")");
  for (size_t i = 0; i < rho.size(); ++i) {
    auto& p = run.pendingRecords[i];
    // The result keeps the original embedding next to its projection.
    run.results.push_back({p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame, std::move(p.frameWeights),
                           p.startTime, p.endTime, std::move(run.pendingEmbeddings[i]), std::move(rho[i])});
  }
  run.pendingEmbeddings.clear();
  run.pendingRecords.clear();
}

// Replays a finished segmentation as a stream, so that both ways of calling share the same
// extraction path.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  for (int i = 0; i < segmentation.numChunks; ++i) {
    // Windows without weights are left out, but the others keep their original index.
    if (static_cast<size_t>(i) >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].empty()) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = i;
    chunk.chunkOffsetSeconds = static_cast<size_t>(i) < segmentation.chunkOffsets.size()
                                   ? segmentation.chunkOffsets[i]
                                   : i * config_.segmentation.windowDurationSeconds;
    chunk.frameDuration = segmentation.frameDuration;
    if (static_cast<size_t>(i) < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[i];
    chunk.speakerWeights = segmentation.speakerWeights[i];
    continuation.yield(std::move(chunk));
  }
  // Without this the reading loop would go on waiting for further chunks after the last one.
  continuation.finish();
  return extractEmbeddings(audioSource, stream, stop);
}

// The source is a local object, which is enough because the extraction finishes before this call
// returns.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  ArrayAudioSampleSource source(audio);
  return extractEmbeddings(source, segmentation, stop);
}

}  // namespace vornic
