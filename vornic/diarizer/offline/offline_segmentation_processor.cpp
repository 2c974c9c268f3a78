/*
 * Cuts a recording into windows, runs the segmentation model on them in batches and decodes its
 * class scores into an activity per local speaker and frame. process wraps the run in a ModelWork
 * guard and hands over to windows, which reads audio, predicts, decodes and passes each window to
 * the optional handler before storing it in the output. Windows stay in time order throughout, so
 * a window's index matches its offset, log probabilities and weights. The inference lock, when
 * set, is held for model calls but not for decoding or the handler. Timings and statistics are
 * gathered along the way for logging only.
 */
#include "vornic/diarizer/offline/offline_segmentation_processor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/vdsp_operations.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Cancellation is cooperative: it takes effect only where this is called, and the exception
// discards the output gathered so far.
void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw OfflineCancellationError();
}

// Every sample of the recording passes here once: a NaN or infinity would reach the embeddings
// and the clustering as garbage rather than as an error.
void requireFinite(std::span<const float> samples) {
  if (!allFinite(samples))
    throw OfflineDiarizationError::processingFailed("Audio holds a sample that is not a finite number");
}

// Cut-offs for the logged distribution of winning probabilities; they don't influence decoding.
constexpr std::array<float, 9> kWinningThresholds{0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

}  // namespace

// write may accept only part of the text, so the loop continues from the bytes already written. An
// interrupted call is repeated; another error is logged and the rest of the line is dropped.
void emitOfflineProfilingLine(const std::string& line, const AppLogger& logger) {
  const std::string text = "[Profiling] " + line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
      return;
    }
    written += static_cast<size_t>(n);
  }
}

// The position in powerset_ is the model's class index, so the order must match the model's
// outputs: class 4 means speakers 0 and 1 together. Entry 0 must stay the empty set, because
// decoding reads probability 0 as nobody speaking.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      powerset_{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
  // The same guard goes into windows, which calls its step before each batch.
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] { return windows(audioSource, segmentationModel, config, chunkHandler, stop, work); });
}

SegmentationOutput OfflineSegmentationProcessor::windows(const AudioSampleSource& audioSource,
                                                         const Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler, std::stop_token stop,
                                                         const ExitRule::ModelWork& work) const {
  const int64_t totalSamples = sampleCountOf(audioSource);
  if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
  const double windowSeconds = config.segmentation.windowDurationSeconds;
  const int sampleRate = config.segmentation.sampleRate;
  const int64_t chunkSize = config.samplesPerWindow();
  const int64_t stepSize = config.samplesPerStep();
  // Checked before the window size is used for buffers and as a tensor dimension.
  if (chunkSize < 1)
    throw OfflineDiarizationError::processingFailed("Segmentation window holds no samples (" +
                                                    std::to_string(chunkSize) + ")");
  const float onset = config.segmentation.speechOnsetThreshold;

  // Speaker-membership matrix: speaker s is in class c.
  const size_t classSlots = powerset_.size();
  // One row per local speaker and one column per class, so multiplying by the class probabilities
  // adds up the classes that contain the speaker. Row 0 has ones at classes 1, 4, 5 and 7.
  std::vector<std::vector<float>> membership(localSpeakers, std::vector<float>(classSlots, 0.0f));
  for (size_t c = 0; c < classSlots; ++c)
    for (int s : powerset_[c])
      if (s >= 0 && s < localSpeakers) membership[s][c] = 1.0f;

  // These counters feed the log lines at the end and have no effect on the returned output.
  std::array<int64_t, 8> histogram{};
  std::array<double, 8> classProbabilitySums{};
  int64_t maskSpeechFrames = 0, speechFrames = 0;
  double winningSum = 0, emptySum = 0;
  // The minimum starts at the top of the probability range and the maximum at the bottom, so the
  // first speech frame sets both.
  float winningMin = 1.0f, winningMax = 0.0f;
  std::array<int64_t, kWinningThresholds.size()> thresholdCounts{};
  double prepareMs = 0, predictionMs = 0;

  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                std::to_string(stepSize) + ", totalSamples=" + std::to_string(totalSamples));

  // One prediction on silence before the real batches. It is optional: a standard exception is
  // logged at debug level and the run goes on.
  try {
    MultiArray warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                          {1, 1, chunkSize}, MultiArrayDataType::Float32);
    resetArray(warmup, 0);
    // The lock is released at the end of the try block, so the first real batch can take it again.
    std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
    segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", FeatureValue(warmup)}}));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
  }

  std::vector<int64_t> offsets;
  // Windows start at multiples of the step while that lies inside the recording: 25 samples with a
  // step of 10 give 0, 10 and 20. The last windows may reach past the end and are padded with
  // zeros.
  for (int64_t offset = 0; offset < totalSamples; offset += stepSize) offsets.push_back(offset);
  if (offsets.empty()) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

  SegmentationOutput output;
  output.numSpeakers = localSpeakers;
  std::vector<float> window(static_cast<size_t>(chunkSize), 0.0f);
  std::vector<float> probabilities, padded(classSlots, 0.0f), logProbabilities;
  int chunkIndex = 0;
  bool handlerActive = static_cast<bool>(chunkHandler);
  bool haveWindow = false;
  int64_t previousOffset = 0;

  // Fills the shared window for one offset, reusing the previous window if this offset is exactly
  // one step later. With a window of 10, a step of 4 and 12 samples, offset 4 keeps 6 samples,
  // reads the 2 at position 10 and pads 2 zeros; offset 8 reads nothing. Offsets must be visited
  // in order for the reuse to apply.
  auto fillWindow = [&](int64_t offset) {
    const int64_t overlap = chunkSize - stepSize;
    if (stepSize < chunkSize && haveWindow && previousOffset + stepSize == offset) {
      // Only the new samples are read; the overlap moves to the front.
      std::memmove(window.data(), window.data() + stepSize, sizeof(float) * static_cast<size_t>(overlap));
      const int64_t from = offset + overlap;
      const int64_t count = from < totalSamples ? std::min(stepSize, totalSamples - from) : 0;
      // Clears the tail that still holds old samples after the move, so a short or empty read
      // leaves silence there.
      std::fill(window.begin() + overlap, window.end(), 0.0f);
      if (count > 0) copySamplesFrom(audioSource, window.data() + overlap, from, count);
      // Only the new samples are checked; the ones moved to the front were checked when they were
      // read.
      requireFinite(std::span<const float>(window.data() + overlap, static_cast<size_t>(std::max<int64_t>(count, 0))));
    } else {
      std::fill(window.begin(), window.end(), 0.0f);
      const int64_t count = std::min(totalSamples - offset, chunkSize);
      if (count > 0) copySamplesFrom(audioSource, window.data(), offset, count);
      requireFinite(std::span<const float>(window.data(), static_cast<size_t>(std::max<int64_t>(count, 0))));
    }
    haveWindow = true;
    previousOffset = offset;
  };

  for (size_t batchStart = 0; batchStart < offsets.size(); batchStart += maxBatchSize) {
    work.step();
    checkStop(stop);
    // The last batch may be smaller, which is why its size is part of both the buffer name and the
    // shape.
    const size_t batchEnd = std::min(offsets.size(), batchStart + maxBatchSize);
    const auto batchCount = static_cast<int64_t>(batchEnd - batchStart);
    MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(batchCount) + "_" + std::to_string(chunkSize),
        {batchCount, 1, chunkSize}, MultiArrayDataType::Float32);
    auto prepareStart = Clock::now();
    for (int64_t i = 0; i < batchCount; ++i) {
      fillWindow(offsets[batchStart + static_cast<size_t>(i)]);
      float* row = input.data<float>() + input.storageOffset(i * chunkSize);
      // The window is copied and not handed over, because the next fillWindow call shifts it in
      // place.
      std::memcpy(row, window.data(), sizeof(float) * window.size());
    }
    prepareMs += millisecondsSince(prepareStart);

    // Checked again after the audio has been read, so a request made meanwhile avoids the model
    // call.
    checkStop(stop);
    std::shared_ptr<DictionaryFeatureProvider> result;
    {
      // This block ends the lock before decoding and the handler. A handler that needs the same
      // non-recursive mutex on this thread would otherwise block for good.
      std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
      // Taken after the lock is held, so time spent waiting for other stages is not counted as
      // prediction time.
      auto predictionStart = Clock::now();
      result = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", FeatureValue(input)}}));
      predictionMs += millisecondsSince(predictionStart);
    }

    // The scores are looked up by two known names, then among the outputs the model describes,
    // then among the names in the result. The first multiarray found is used.
    MultiArray scores = result->multiArray("segments");
    if (!scores) scores = result->multiArray("log_probs");
    if (!scores)
      for (const auto& described : segmentationModel.modelDescription().outputs)
        if ((scores = result->multiArray(described.name))) break;
    if (!scores)
      for (const auto& name : result->featureNames())
        if ((scores = result->multiArray(name))) break;
    if (!scores) {
      std::string names;
      for (const auto& name : result->featureNames()) names += (names.empty() ? "" : ", ") + name;
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model missing expected multiarray output. Available: [" + names + "]");
    }
    const auto& shape = scores.shape();
    int64_t windows, frames, classes;
    if (shape.size() == 3) {
      windows = shape[0];
      frames = shape[1];
      classes = shape[2];
    } else if (shape.size() == 2) {
      // A result without a batch axis stands for one window, so it passes the check below only
      // when the batch holds one.
      windows = 1;
      frames = shape[0];
      classes = shape[1];
    } else {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
    }
    // One output row per input window: anything else would drop or invent windows silently.
    if (windows != batchCount)
      throw OfflineDiarizationError::processingFailed("Segmentation output shape " + shapeText(shape) +
                                                      " does not match the input batch " +
                                                      shapeText(input.shape()));
    if (frames < 1)
      throw OfflineDiarizationError::processingFailed("Segmentation output shape " + shapeText(shape) +
                                                      " has no frames");
    if (classes > static_cast<int64_t>(classSlots))
      logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                    std::to_string(classSlots) + " powerset entries available");
    // Flat row-major copy: frame f of window w starts at (w * frames + f) * classes. With 589
    // frames and 7 classes, frame 2 of window 1 starts at 4137.
    const std::vector<float> flat = scores.toFloatVector();

    for (int64_t w = 0; w < windows; ++w) {
      const int64_t offset = offsets[batchStart + static_cast<size_t>(w)];
      output.chunkOffsets.push_back(static_cast<double>(offset) / sampleRate);
      std::vector<std::vector<float>> windowLogProbs(static_cast<size_t>(frames));
      std::vector<std::vector<float>> windowWeights(static_cast<size_t>(frames));
      for (int64_t f = 0; f < frames; ++f) {
        const auto begin = flat.begin() + (w * frames + f) * classes;
        const std::vector<float> frameScores(begin, begin + classes);
        // Index of the highest score; on a tie the lower class wins because the comparison is
        // strict.
        int64_t k = 0;
        for (int64_t c = 1; c < classes; ++c)
          if (frameScores[c] > frameScores[k]) k = c;
        // Subtracting the log-sum-exp normalises the scores, so the exponentials add up to 1
        // whether the model returns raw scores or log probabilities.
        const float lse = VDSPOperations::logSumExp(frameScores);
        logProbabilities.resize(static_cast<size_t>(classes));
        probabilities.resize(static_cast<size_t>(classes));
        for (int64_t c = 0; c < classes; ++c) {
          logProbabilities[c] = frameScores[c] - lse;
          probabilities[c] = std::exp(logProbabilities[c]);
        }
        windowLogProbs[f] = logProbabilities;

        for (int64_t c = 0; c < std::min<int64_t>(8, classes); ++c) classProbabilitySums[c] += probabilities[c];
        if (k < 8) ++histogram[k];

        // Keeps the index inside powerset_ when the model returns more classes than there are
        // entries.
        const auto kc = static_cast<size_t>(std::min<int64_t>(k, static_cast<int64_t>(classSlots) - 1));
        const float winning = kc < probabilities.size() ? probabilities[kc] : 0.0f;
        const float empty = probabilities.empty() ? 0.0f : probabilities[0];
        bool decodedSpeech = false;
        // False for the empty class, so the winning-probability statistics cover speech frames
        // only.
        for (int s : powerset_[kc]) decodedSpeech |= s >= 0 && s < localSpeakers;
        if (decodedSpeech) {
          ++speechFrames;
          winningSum += winning;
          emptySum += empty;
          winningMin = std::min(winningMin, winning);
          winningMax = std::max(winningMax, winning);
          for (size_t t = 0; t < kWinningThresholds.size(); ++t)
            if (winning >= kWinningThresholds[t]) ++thresholdCounts[t];
        }

        std::fill(padded.begin(), padded.end(), 0.0f);
        // The membership matrix has a column for each powerset entry. A model with 7 classes
        // leaves the eighth slot at 0, and classes beyond the matrix are left out.
        std::copy_n(probabilities.begin(), std::min(probabilities.size(), padded.size()), padded.begin());
        // A speaker's activity is the total probability of the classes that include them: 0.6 for
        // class 1 and 0.3 for class 4 give speaker 0 an activity of 0.9 and speaker 1 0.3.
        std::vector<float> activity = VDSPOperations::matrixVectorMultiply(membership, padded);
        // Rounding can push a sum of probabilities slightly above 1.
        for (float& a : activity) a = std::clamp(a, 0.0f, 1.0f);
        windowWeights[f] = std::move(activity);

        // The onset threshold is used only for logged counts; the stored weights stay soft values.
        if (std::clamp(1.0f - empty, 0.0f, 1.0f) >= onset) ++maskSpeechFrames;
      }
      output.numFrames = static_cast<int>(frames);
      // The window length is spread evenly over its frames: 10 s with 500 frames gives 0.02 s per
      // frame.
      output.frameDuration = windowSeconds / static_cast<double>(frames);

      if (chunkIndex == 0) {
        std::array<int64_t, localSpeakers> counts{};
        for (const auto& row : windowWeights)
          for (int s = 0; s < localSpeakers; ++s)
            if (row[s] >= onset) ++counts[s];
        logger_.debug(fmt::format("Chunk 0 speaker frame counts: [{}, {}, {}]", counts[0], counts[1], counts[2]));
      }
      if (handlerActive) {
        // Built before the two vectors are moved into the output; after the moves they would be
        // empty.
        SegmentationChunk chunk{chunkIndex, output.chunkOffsets.back(), output.frameDuration, windowLogProbs,
                                windowWeights};
        // A stop answer ends only the handler calls. The remaining windows are still computed and
        // returned.
        if (ExitRule::callerCode([&] { return chunkHandler(chunk); }) == SegmentationChunkContinuation::stop)
          handlerActive = false;
      }
      output.logProbs.push_back(std::move(windowLogProbs));
      output.speakerWeights.push_back(std::move(windowWeights));
      ++chunkIndex;
    }
    // Also catches a request made during the last batch, so a cancelled run doesn't return as if
    // it had finished.
    checkStop(stop);
  }
  output.numChunks = chunkIndex;

  int64_t h = 0;
  // Counts the decoded frames whose winning class is among the first 8, and guards the divisions
  // below against zero.
  for (int64_t c : histogram) h += c;
  if (h > 0)
    logger_.debug(fmt::format("Segmentation histogram: speechFrames={} totalFrames={} speechRatio={:.3f} "
                              "avgNonSpeechProb={:.3f}",
                              h - histogram[0], h, static_cast<double>(h - histogram[0]) / h,
                              classProbabilitySums[0] / h));
  const int64_t totalFrames = static_cast<int64_t>(output.numChunks) * output.numFrames;
  if (totalFrames > 0)
    logger_.debug(fmt::format("Segmentation mask speech frames = {} / {} (ratio={:.3f}, speechSeconds\u2248{:.1f}s)",
                              maskSpeechFrames, totalFrames, static_cast<double>(maskSpeechFrames) / totalFrames,
                              output.frameDuration * maskSpeechFrames));
  if (speechFrames > 0) {
    logger_.debug(fmt::format("Winning speaker probability stats: count={}, avg={:.3f}, min={:.3f}, max={:.3f}",
                              speechFrames, winningSum / speechFrames, winningMin, winningMax));
    std::string distribution;
    for (size_t t = 0; t < kWinningThresholds.size(); ++t)
      distribution += fmt::format("{}\u2265{:.3f}:{}", t ? ", " : "", kWinningThresholds[t], thresholdCounts[t]);
    logger_.debug("Winning probability distribution " + distribution);
    logger_.debug(fmt::format("Empty-class probability on speech frames: avg={:.3f}", emptySum / speechFrames));
  }
  if (output.numChunks > 0) {
    const double windows = output.numChunks;
    const std::string line = fmt::format(
        "Segmentation timings: windows={} prepareTotal={:.2f}ms (perWindow={:.4f}ms) predictionTotal={:.2f}ms "
        "(perWindow={:.4f}ms)",
        output.numChunks, prepareMs, prepareMs / windows, predictionMs, predictionMs / windows);
    logger_.debug(line);
    // Never destroyed: exit may destroy static objects while a run it waits for ends.
    static const auto* profilingLogger = new AppLogger("OfflineSegmentation");
    // The timing line goes to standard error as well as to the debug log.
    emitOfflineProfilingLine(line, *profilingLogger);
  }
  return output;
}

}  // namespace vornic
