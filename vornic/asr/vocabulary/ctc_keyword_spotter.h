#pragma once
// Per-frame CTC log-probabilities of 16 kHz audio from the CTC model pair, and spotting of a
// custom vocabulary's terms in them.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vornic/asr/vocabulary/ctc_dp_algorithm.h"
#include "vornic/asr/vocabulary/ctc_models.h"
#include "vornic/asr/vocabulary/custom_vocabulary.h"
#include "vornic/core/app_logger.h"

namespace vornic {

// One computation's table: log-probabilities, seconds per frame, frames, samples covered.
struct CtcLogProbResult {
  CtcLogProbTable logProbs;
  double frameDuration = 0;
  int totalFrames = 0;
  int64_t audioSamplesUsed = 0;
};

// Immutable once made; copies share the models, and computations may run at the same time
// (the model runtime serialises predictions of one model). Exit (vornic/core/exit_rule.h): once
// it begins a computation fails with ASRError::processingFailed("Transcription not started: the
// process is exiting"), one under way at its next model, and exit waits for those under way.
class CtcKeywordSpotter {
 public:
  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;  // average log-probability per non-wildcard token
    int totalFrames = 0;
    int startFrame = 0;
    int endFrame = 0;
    double startTime = 0;
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;  // term by term in vocabulary order
    CtcLogProbTable logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
  };

  static constexpr int sampleRate = 16000;
  // One model pass always takes this many samples (15 s), so one model shape serves all audio.
  static constexpr int maxModelSamples = 240000;
  static constexpr int chunkOverlapSamples = 32000;

  CtcKeywordSpotter(CtcModels models, int blankId);

  int blankId() const { return blankId_; }
  const CtcModels& models() const { return models_; }
  float temperature() const { return temperature_; }
  float blankBias() const { return blankBias_; }

  // At most maxModelSamples samples: one pass, frames of the zero fill dropped.
  CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
  // More: 15 s chunks with 2 s overlap, overlapping frames averaged.
  CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
  // Whichever of the two fits the length.
  CtcLogProbResult computeLogProbs(const std::vector<float>& audioSamples) const;

  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
  SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbTable& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // Log-softmax of every row with temperature, then the blank's entry lowered by blankBias.
  static CtcLogProbTable applyLogSoftmax(const CtcLogProbTable& rawLogits, int blankId, float temperature,
                                         float blankBias);
  // Sample ranges [begin, end) of the chunks of long audio.
  static std::vector<std::pair<int64_t, int64_t>> chunkRanges(int64_t sampleCount);
  // Joins chunk tables: frames within the overlap are averaged, the rest appended.
  static CtcLogProbTable joinChunks(const std::vector<CtcLogProbTable>& chunks, double frameDuration);
  // Frames of a one-pass table that hold real audio.
  static CtcLogProbTable trimLogProbs(CtcLogProbTable logProbs, int64_t audioSampleCount);

 private:
  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  int blankId_;
  bool debugMode_ = false;
  float temperature_;
  float blankBias_;
};

}  // namespace vornic
