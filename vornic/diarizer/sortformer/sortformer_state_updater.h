#pragma once
// Updates the FIFO and speaker cache of a Sortformer stream after each model call: the
// chunk's new frames enter the FIFO, the FIFO's overflow moves to the speaker cache, and an
// overfull cache is compressed to the frames that best represent each speaker, plus a few
// rows of the mean silence embedding per speaker.
#include <span>
#include <utility>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/diarizer/sortformer/sortformer_types.h"

namespace vornic {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  const SortformerConfig& config() const { return config_; }

  // preds are the call's probabilities of the cache frames, the FIFO frames, then the chunk's
  // frames (left context, new frames, right context); chunk holds the chunk's embeddings.
  // Throws SortformerError when either list is too short.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, int leftContext, int rightContext) const;

  static std::vector<float> applySigmoid(std::span<const float> values);

  // Frames each speaker keeps in a compressed cache besides its silence rows, and how many of
  // them get the strong and weak boosts and count as enough positive scores.
  struct Quota {
    int perSpeaker = 0;
    int strongBoost = 0;
    int weakBoost = 0;
    int minPositive = 0;
  };
  Quota quota() const;

  // The steps of the cache compression, exposed for tests.
  struct TopK {
    std::vector<int> indices;  // cache frame of each kept row (0 for disabled rows)
    std::vector<bool> disabled;
  };
  std::vector<float> getLogPredScores(std::span<const float> preds, int frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                        int minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const;
  TopK getTopKIndices(std::span<const float> scores, int frameCount, int k) const;
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs, std::span<const float> preds,
                            int frameCount) const;
  void compressSpkcache(SortformerStreamingState& state) const;

 private:
  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace vornic
