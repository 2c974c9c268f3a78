/*
 * Turns audio into per-frame log-probabilities with two models run in sequence, then looks for
 * vocabulary terms in them. computeLogProbs sends audio that fits one model input to
 * computeWithStagedModels; longer audio goes to computeLogProbsChunked, which cuts it with
 * chunkRanges, runs the same pass on each chunk and blends the tables with joinChunks.
 * spotKeywordsFromLogProbs aligns each usable term to the finished table and converts matched
 * frames to seconds, so the table and its frameDuration must come from the same computation. The
 * compute methods are const and keep their working data local; they read only the models and
 * settings held by the object.
 */
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/vocabulary/context_biasing_constants.h"
#include "vornic/asr/vocabulary/vocabulary_text.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

namespace {

namespace C = ContextBiasingConstants;

void logSoftmaxInPlace(std::vector<float>& row, float temperature) {
  if (row.empty()) return;
  if (temperature != 1.0f)
    for (float& x : row) x /= temperature;
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
  // least 1. For {2, 0} at temperature 1 the sum is 1 + 0.135, its log 0.127, and the row becomes
  // {-0.127, -2.127}.
  const float m = *std::max_element(row.begin(), row.end());
  // The sum of a thousand small terms and one near 1 loses digits in single precision.
  double sum = 0;
  for (float x : row) sum += std::exp(static_cast<double>(x - m));
  const auto logSum = static_cast<float>(std::log(sum));
  for (float& x : row) x = x - m - logSum;
}

// Runs after the softmax, so a biased row no longer sums to probability 1. A positive bias makes
// blank less likely; an id outside the row changes nothing.
void applyBlankBias(std::vector<float>& row, int blankId, float blankBias) {
  if (blankBias != 0.0f && blankId >= 0 && static_cast<size_t>(blankId) < row.size())
    row[static_cast<size_t>(blankId)] -= blankBias;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : models_(std::move(models)), blankId_(blankId), temperature_(C::ctcTemperature), blankBias_(C::blankBias) {}

CtcLogProbTable CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbTable& rawLogits, int blankId, float temperature,
                                                   float blankBias) {
  CtcLogProbTable out = rawLogits;
  for (auto& row : out) {
    if (row.empty()) continue;
    logSoftmaxInPlace(row, temperature);
    applyBlankBias(row, blankId, blankBias);
  }
  return out;
}

CtcLogProbTable CtcKeywordSpotter::trimLogProbs(CtcLogProbTable logProbs, int64_t audioSampleCount) {
  const size_t frames = logProbs.size();
  if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
  // The model input has a fixed length, so its frames are taken to divide maxModelSamples evenly.
  // With 200 frames, each covers 1200 samples: 30000 samples keep 25 frames, and 30001 keep 26,
  // since a partly filled frame counts. At least one frame stays, even for 0 samples.
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
  const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
  const size_t keep = std::min(frames, static_cast<size_t>(std::max(valid, 1.0)));
  logProbs.resize(keep);
  return logProbs;
}

CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const std::vector<float>& audioSamples) const {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    // Samples past maxModelSamples are ignored here; computeLogProbs routes longer audio to the
    // chunked path instead.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(audioSamples.size()), maxModelSamples);

    // The audio array as the front end declares it: [240000] or [1, 240000], float or half.
    const FeatureDescription* declared = models_.melSpectrogram->modelDescription().input("audio");
    const MultiArrayDataType type = declared && declared->dataType == MultiArrayDataType::Float16
                                        ? MultiArrayDataType::Float16
                                        : MultiArrayDataType::Float32;
    std::vector<int64_t> shape = {maxModelSamples};
    if (declared && declared->shape.size() == 2) shape = {1, maxModelSamples};
    // The array has the full model length, but only its first n samples are written below.
    // audio_length carries n to the front end, and trimLogProbs later drops the frames that lie
    // past the audio.
    MultiArray audio(shape, type);
    if (type == MultiArrayDataType::Float32) {
      std::memcpy(audio.data<float>(), audioSamples.data(), static_cast<size_t>(n) * sizeof(float));
    } else {
      // Half-precision elements are handled as their 16-bit patterns, so each sample is converted
      // separately rather than copied as a block.
      auto* half = audio.data<uint16_t>();
      for (int64_t i = 0; i < n; ++i) half[i] = floatToHalf(audioSamples[static_cast<size_t>(i)]);
    }
    const int32_t length = static_cast<int32_t>(n);
    DictionaryFeatureProvider melInput;
    melInput.set("audio", audio);
    melInput.set("audio_length", MultiArray::fromInts(std::span(&length, 1), {1}));
    const auto melOutput = models_.melSpectrogram->prediction(melInput);

    const MultiArray features = melOutput->multiArray("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    const auto& featureShape = features.shape();
    // The reported mel_length comes first, then the last feature dimension. A length that is
    // absent or below 1 is an error here, before the encoder is run.
    std::optional<int64_t> melLength;
    if (const MultiArray reported = melOutput->multiArray("mel_length"); reported && reported.count() >= 1) {
      melLength = reported.intAt(0);
    } else if (!featureShape.empty()) {
      melLength = featureShape.back();
    }
    // Four-dimensional features carry their length in the third dimension, whatever was reported.
    if (featureShape.size() == 4) melLength = featureShape[2];
    if (!melLength && !featureShape.empty()) melLength = featureShape.back();
    if (featureShape.empty() || !melLength || *melLength < 1)
      throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    const int32_t melLength32 = static_cast<int32_t>(*melLength);
    DictionaryFeatureProvider encoderInput;
    encoderInput.set("melspectrogram_features", features);
    encoderInput.set("mel_length", MultiArray::fromInts(std::span(&melLength32, 1), {1}));
    MultiArray one({1, 1, 1, 1}, MultiArrayDataType::Float16);
    one.setFloat(0, 1.0f);
    encoderInput.set("input_1", one);
    // A stopping point between the two models: if exit has begun, the encoder is not started.
    work.step();
    const auto encoderOutput = models_.encoder->prediction(encoderInput);

    // Either output goes through the same log-softmax below. At temperature 1 that leaves values
    // which are already log-probabilities unchanged, apart from rounding.
    MultiArray head = encoderOutput->multiArray("ctc_head_raw_output");
    if (!head) head = encoderOutput->multiArray("ctc_head_output");
    if (!head)
      throw ASRError::processingFailed(
          "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    const auto& hs = head.shape();
    // The strides let one loop read both layouts from the flat values, using only the first entry
    // of the leading dimension. For frame 3 and piece 2, a [1, 4, 5] head (frames, then pieces)
    // reads index 3 * 5 + 2 = 17, and a [1, 5, 1, 4] head (pieces first, frames last) reads 3 + 2
    // * 4 = 11.
    int64_t frames = 0, vocabulary = 0, frameStride = 0, pieceStride = 0;
    if (hs.size() == 3) {
      frames = hs[1];
      vocabulary = hs[2];
      frameStride = vocabulary;
      pieceStride = 1;
    } else if (hs.size() == 4) {
      vocabulary = hs[1];
      frames = hs[3];
      frameStride = 1;
      // If the third dimension is larger than 1, only its first entry is read, as the index has no
      // term for it.
      pieceStride = hs[2] * hs[3];
    } else {
      throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(hs));
    }

    CtcLogProbTable table;
    // A head with no frames or no vocabulary is not an error: the table stays empty and the result
    // has a frameDuration of 0.
    if (frames >= 1 && vocabulary >= 1) {
      const std::vector<float> values = head.toFloatVector();
      table.assign(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(vocabulary)));
      for (int64_t t = 0; t < frames; ++t) {
        auto& row = table[static_cast<size_t>(t)];
        for (int64_t v = 0; v < vocabulary; ++v)
          row[static_cast<size_t>(v)] = values[static_cast<size_t>(t * frameStride + v * pieceStride)];
        logSoftmaxInPlace(row, temperature_);
        applyBlankBias(row, blankId_, blankBias_);
      }
    }
    // Trimming must come before frameDuration is worked out, so that the kept frames together span
    // exactly n samples. 30000 samples in 25 frames give 30000 / 25 / 16000 = 0.075 s per frame.
    table = trimLogProbs(std::move(table), n);

    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(table.size());
    result.frameDuration =
        table.empty() ? 0.0
                      : static_cast<double>(n) / static_cast<double>(table.size()) / static_cast<double>(sampleRate);
    result.logProbs = std::move(table);
    result.audioSamplesUsed = n;
    if (debugMode_)
      logger_.debug("CTC pass: " + std::to_string(n) + " samples, " + std::to_string(result.totalFrames) + " frames");
    return result;
  });
}

std::vector<std::pair<int64_t, int64_t>> CtcKeywordSpotter::chunkRanges(int64_t sampleCount) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // Consecutive chunks start 208000 samples apart. 500000 samples give [0, 240000), [208000,
  // 448000) and [416000, 500000). A further chunk is begun only when audio remains past the
  // previous one, so the last chunk is always longer than the overlap. A count of 0 still gives
  // one range, [0, 0).
  const int64_t stride = maxModelSamples - chunkOverlapSamples;
  for (int64_t start = 0;;) {
    ranges.emplace_back(start, std::min(sampleCount, start + maxModelSamples));
    if (start + maxModelSamples >= sampleCount) break;
    start += stride;
    if (start >= sampleCount) break;
  }
  return ranges;
}

CtcLogProbTable CtcKeywordSpotter::joinChunks(const std::vector<CtcLogProbTable>& chunks, double frameDuration) {
  if (chunks.empty()) return {};
  const double overlapSeconds = static_cast<double>(chunkOverlapSamples) / sampleRate;
  const double framesInOverlap = overlapSeconds / frameDuration;
  // The cap keeps the conversion to an integer defined when frameDuration is tiny or 0 and the
  // quotient is huge or infinite. Otherwise the count is rounded down: at 0.075 s per frame, 2 s
  // is 26.67 frames and becomes 26.
  const size_t overlap = framesInOverlap >= static_cast<double>(std::numeric_limits<int>::max())
                             ? static_cast<size_t>(std::numeric_limits<int>::max())
                             : static_cast<size_t>(std::max(0.0, std::trunc(framesInOverlap)));
  CtcLogProbTable merged = chunks.front();
  for (size_t c = 1; c < chunks.size(); ++c) {
    const auto& chunk = chunks[c];
    if (chunk.empty()) continue;
    const size_t m = merged.size();
    // The overlap is limited by what has been merged so far and by the new chunk. With two
    // 200-frame chunks and an overlap of 26, frames 174 to 199 are averaged with the chunk's first
    // 26, and its other 174 are appended, giving 374.
    const size_t k = std::min(m, overlap);
    const size_t j = std::min(chunk.size(), k);
    // The mean of log-probabilities: both chunks saw these frames.
    for (size_t i = 0; i < j; ++i) {
      auto& target = merged[m - j + i];
      const auto& other = chunk[i];
      const size_t width = std::min(target.size(), other.size());
      // Averaged rows are not normalised again, so their probabilities may sum to less than 1.
      for (size_t v = 0; v < width; ++v) target[v] = (target[v] + other[v]) * 0.5f;
    }
    // When this holds, j equals k, so appending resumes right after the averaged frames. A chunk
    // no longer than k has been averaged whole and adds no frames.
    if (k < chunk.size()) merged.insert(merged.end(), chunk.begin() + static_cast<std::ptrdiff_t>(j), chunk.end());
  }
  return merged;
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& audioSamples) const {
  // Each pass is model work of its own within this one: exit ends the call at the next pass.
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    const int64_t total = static_cast<int64_t>(audioSamples.size());
    std::vector<CtcLogProbTable> tables;
    double firstDuration = 0;
    for (const auto& [begin, end] : chunkRanges(total)) {
      const std::vector<float> chunk(audioSamples.begin() + begin, audioSamples.begin() + end);
      CtcLogProbResult pass = computeWithStagedModels(chunk);
      // The first chunk's duration stands for the whole table. For long audio that chunk is full
      // and untrimmed, whereas a short last chunk has a slightly different value because its frame
      // count is rounded up. The test relies on running before the push below.
      if (tables.empty()) firstDuration = pass.frameDuration;
      tables.push_back(std::move(pass.logProbs));
    }
    CtcLogProbResult result;
    // A first pass without frames leaves the duration at 0; an empty result is returned rather
    // than a table whose frames cannot be placed in time.
    if (tables.empty() || firstDuration <= 0) return result;
    result.logProbs = joinChunks(tables, firstDuration);
    result.frameDuration = firstDuration;
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.audioSamplesUsed = total;
    return result;
  });
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbs(const std::vector<float>& audioSamples) const {
  if (static_cast<int64_t>(audioSamples.size()) <= maxModelSamples) return computeWithStagedModels(audioSamples);
  return computeLogProbsChunked(audioSamples);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // Returned before any model work is registered, so empty audio gives an empty result even once
  // exit has begun.
  if (audioSamples.empty()) return {};
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    CtcLogProbResult table = computeLogProbs(audioSamples);
    // Another stopping point, so that a process on its way out does not begin aligning the whole
    // vocabulary.
    work.step();
    return spotKeywordsFromLogProbs(table.logProbs, table.frameDuration, customVocabulary, minScore);
  });
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbTable& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  SpotKeywordsResult result;
  if (logProbs.empty()) return result;
  const int totalFrames = static_cast<int>(logProbs.size());
  // Many terms over one table: one piece-by-piece copy makes every alignment stream.
  const auto columns = customVocabulary.terms.size() >= 8 ? CtcColumnTable::from(logProbs) : std::nullopt;

  for (const auto& term : customVocabulary.terms) {
    if (static_cast<int64_t>(vocabtext::characterCount(term.text)) < customVocabulary.minTermLength) continue;
    // tokenIds is used only when ctcTokenIds is absent. A ctcTokenIds that is present but empty
    // does not fall back to it: the term is skipped.
    const std::vector<int>* tokens = term.ctcTokenIds ? &*term.ctcTokenIds : term.tokenIds ? &*term.tokenIds : nullptr;
    if (!tokens || tokens->empty()) continue;
    // Longer keywords may score lower than a caller's minimum.
    const int n = static_cast<int>(tokens->size());
    // Each token beyond the baseline lowers the caller's minimum by one relaxation step, so a
    // keyword two tokens over gets two steps; shorter ones get no change. The default minimum is
    // used as it is, whatever the length.
    const float threshold =
        minScore ? *minScore - static_cast<float>(std::max(0, n - C::baselineTokenCountForThreshold)) *
                                   C::thresholdRelaxationPerToken
                 : C::defaultMinSpotterScore;
    const auto matches = columns ? CtcDPAlgorithm::ctcWordSpotMultiple(*columns, *tokens, threshold, true)
                                 : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true);
    for (const auto& match : matches) {
      // Frames count from the table's start, so times are relative to the audio it was computed
      // from. At 0.075 s per frame, a match on [40, 48) runs from 3.0 s to 3.6 s.
      result.detections.push_back({term, match.score, totalFrames, match.startFrame, match.endFrame,
                                   frameDuration * match.startFrame, frameDuration * match.endFrame});
    }
  }
  // The table is copied into the result even when no term was found, so a caller can reuse it
  // without running the models again.
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = totalFrames;
  return result;
}

}  // namespace vornic
