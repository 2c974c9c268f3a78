/*
 * Turns each speaker mask of a chunk into one embedding by running the model once per mask on the
 * same audio. The waveform is written to its array once and reused, while the mask array is
 * rewritten before each run. Audio shorter than a row is repeated to fill it, and the mask is
 * repeated with it, so getEmbeddings depends on fillWaveformBuffer and fillMaskRow using matching
 * periods, tied together by coveredFrames. Results stay in mask order, with zero vectors standing
 * where no embedding was made.
 */
#include "vornic/diarizer/chunked/embedding_extractor.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/diarizer_error.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

// Audio longer than one row runs on into the second and third rows, since the buffer is filled as
// one flat block. Empty audio writes nothing, so the buffer keeps what it held before.
void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, float* buffer) {
  const size_t capacity = static_cast<size_t>(waveformRows * waveformLength);
  size_t n = std::min(audio.size(), capacity);
  std::copy_n(audio.data(), n, buffer);
  // Doubling copies: each pass repeats everything filled so far.
  const size_t row = static_cast<size_t>(waveformLength);
  // With 60,000 samples the first pass copies 60,000 to reach 120,000 and the second copies the
  // 40,000 still needed. Until the last pass n is a multiple of the original length, so the
  // repeats join without a phase jump.
  while (n >= 1 && n < row) {
    const size_t take = std::min(row - n, n);
    std::copy_n(buffer, take, buffer + n);
    n += take;
  }
}

// Adding half of waveformLength before dividing does the rounding. With 589 frames and 80,000
// samples the exact share is 294.5 and the result is 295; with 160,000 samples or more it is all
// 589.
int64_t EmbeddingExtractor::coveredFrames(int64_t frames, int64_t audioLength) {
  // In 128 bits: frames x length would overflow 64 bits only for absurd inputs, but cheaply safe.
  const __int128 k = (static_cast<__int128>(frames) * audioLength + waveformLength / 2) / waveformLength;
  return static_cast<int64_t>(std::min<__int128>(frames, k));
}

void EmbeddingExtractor::fillMaskRow(const std::vector<float>& mask, int64_t k, float* row) {
  const size_t f = mask.size();
  std::fill_n(row, f, 0.0f);
  if (k <= 0) return;
  size_t n = std::min(static_cast<size_t>(k), f);
  std::copy_n(mask.data(), n, row);
  // Each copy starts at the row's beginning and is at most k long, which keeps the period at k.
  // With k = 3 and 8 frames the row becomes m0 m1 m2 m0 m1 m2 m0 m1.
  while (n < f) {
    const size_t take = std::min(f - n, static_cast<size_t>(k));
    std::copy_n(row, take, row + n);
    n += take;
  }
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&] { return embeddingsOf(audio, masks, minActivityThreshold, work); });
}

std::vector<std::vector<float>> EmbeddingExtractor::embeddingsOf(std::span<const float> audio,
                                                                 const std::vector<std::vector<float>>& masks,
                                                                 float minActivityThreshold,
                                                                 const ExitRule::ModelWork& work) {
  std::vector<std::vector<float>> embeddings;
  // Returning here also protects the masks.front() call below.
  if (masks.empty()) return embeddings;
  const int64_t frames = static_cast<int64_t>(masks.front().size());
  // Every mask is checked, not only the first: a shorter one would be read past its end.
  for (size_t i = 0; i < masks.size(); ++i) {
    if (static_cast<int64_t>(masks[i].size()) != frames)
      throw DiarizerError::processingFailed("Mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
                                            " frames, expected " + std::to_string(frames));
  }

  MultiArray waveform({waveformRows, waveformLength}, MultiArrayDataType::Float32);
  MultiArray maskArray({waveformRows, frames}, MultiArrayDataType::Float32);
  fillWaveformBuffer(audio, waveform.data<float>());
  const int64_t k = coveredFrames(frames, static_cast<int64_t>(audio.size()));

  embeddings.reserve(masks.size());
  for (const auto& mask : masks) {
    const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
    if (activity < minActivityThreshold) {
      // The placeholder keeps embeddings[i] belonging to masks[i]; skipping the entry would shift
      // every later speaker.
      embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
      continue;
    }
    // Lets the loop end between model runs once the process is exiting, so a long list of masks
    // does not hold up exit.
    work.step();
    std::fill_n(maskArray.data<float>(), maskArray.count(), 0.0f);
    // Only the first row carries the speaker's mask; the other two stay at zero from the fill
    // above.
    fillMaskRow(mask, k, maskArray.data<float>());

    ZeroCopyDiarizerFeatureProvider provider({{"waveform", FeatureValue(waveform)}, {"mask", FeatureValue(maskArray)}});
    auto output = wespeakerModel_->prediction(provider);
    const MultiArray embedding = output->multiArray("embedding");
    if (!embedding) {
      embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
      continue;
    }
    // A larger output is accepted and only its first 256 values are used.
    if (embedding.count() < embeddingSize)
      throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(embedding.count()) +
                                            " values, fewer than 256");
    std::vector<float> values(static_cast<size_t>(embeddingSize));
    // The raw pointer can be copied as packed floats only when the type and the layout both allow
    // it; otherwise each value is read by index.
    if (embedding.dataType() == MultiArrayDataType::Float32 && embedding.isContiguous()) {
      std::copy_n(embedding.data<float>(), embeddingSize, values.begin());
    } else {
      for (int64_t i = 0; i < embeddingSize; ++i) values[static_cast<size_t>(i)] = embedding.floatAt(i);
    }
    embeddings.push_back(std::move(values));
  }
  return embeddings;
}

}  // namespace vornic
