#pragma once
// Runs the speaker-embedding model once per local speaker on a chunk's waveform and a frame mask
// of that speaker, giving one 256-value embedding each.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/model.h"

namespace vornic {

class EmbeddingExtractor {
 public:
  static constexpr int64_t waveformRows = 3;
  static constexpr int64_t waveformLength = 160000;  // 10 s at 16 kHz
  static constexpr int64_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<Model> embeddingModel);
  virtual ~EmbeddingExtractor() = default;

  // One embedding per mask, in order. Every mask must have the first mask's length F (the
  // model's frame count). A mask summing to less than minActivityThreshold gets zeros without a
  // model call; a missing "embedding" output gives zeros too. Model errors pass through.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

  const std::shared_ptr<Model>& wespeakerModel() const { return wespeakerModel_; }

  // The waveform input (3 x 160000, row-major): the audio from the start, at most 480,000
  // samples, and audio shorter than one row repeated end to end until the row is full.
  static void fillWaveformBuffer(std::span<const float> audio, float* buffer);
  // Frames of F that the real audio covers: F x length / 160000 rounded half up, at most F.
  static int64_t coveredFrames(int64_t frames, int64_t audioLength);
  // The first K mask values repeated over all F frames (zeros when K is 0).
  static void fillMaskRow(const std::vector<float>& mask, int64_t coveredFrames, float* row);

 private:
  std::vector<std::vector<float>> embeddingsOf(std::span<const float> audio,
                                               const std::vector<std::vector<float>>& masks,
                                               float minActivityThreshold, const ExitRule::ModelWork& work);

  std::shared_ptr<Model> wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
};

}  // namespace vornic
