#pragma once
// The streaming memory of one Sortformer stream, the whole-recording chunk iterator and the
// result of one speaker-cache update.
#include <optional>
#include <span>
#include <vector>

#include "vornic/diarizer/sortformer/sortformer_config.h"

namespace vornic {

struct SortformerStreamingState {
  // Speaker cache: compressed long-range memory, preEncoderDims values per frame.
  std::vector<float> spkcache;
  int spkcacheLength = 0;
  // numSpeakers probabilities per cache frame; absent until the cache is first compressed.
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;
  int fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  // Running mean of the embeddings of silent frames that left the FIFO.
  std::vector<float> meanSilenceEmbedding;
  int silenceFrameCount = 0;

  SortformerStreamingState() = default;
  // Empty cache and FIFO (room reserved for their largest sizes), a zero mean embedding.
  explicit SortformerStreamingState(const SortformerConfig& config);
  // Empties everything, the mean embedding included; a cleaned state is not updated again.
  void cleanup();
};

struct StreamingUpdateResult {
  std::vector<float> confirmed;  // the chunk's new frames, frame-major
  std::vector<float> tentative;  // its right-context frames
  int numSpeakers = 0;

  int confirmedFrameCount() const { return numSpeakers ? static_cast<int>(confirmed.size()) / numSpeakers : 0; }
  int tentativeFrameCount() const { return numSpeakers ? static_cast<int>(tentative.size()) / numSpeakers : 0; }
};

// Walks the log-mel features of a whole recording in the streaming chunks the model takes:
// the first without left context, each with its full right context. The mel frames that remain
// after the last complete chunk come as one more chunk, zero-padded to full size, so that the
// end of a recording is not lost.
class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> chunkFeatures;  // frame-major mel frames, left context first
    int chunkLength = 0;               // valid mel frames in chunkFeatures
    int leftOffset = 0;                // mel frames of left context
    int rightOffset = 0;               // mel frames of right context (real ones only for the tail)
    // Mel frames of real audio from the core's start on: chunk + right context, less in the tail.
    int realMelFrames = 0;
    bool isTail = false;
  };

  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
  // Mel features already computed, frame-major.
  SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features, int featLength);

  std::optional<Chunk> next();

  // Complete chunks; the tail, when there is one, follows them.
  int numChunks = 0;
  // Mel frames of the tail chunk (0 when the complete chunks reach the end).
  int tailFrames = 0;
  int lc = 0;
  int rc = 0;
  int chunkLen = 0;
  int melFeatures = 0;
  std::vector<float> featSeq;
  int featLength = 0;
  int featSeqLength = 0;
  int startFeat = 0;
  int endFeat = 0;

 private:
  SortformerFeatureLoader(const SortformerConfig& config, std::pair<std::vector<float>, int> features);
  bool tailDone_ = false;
};

}  // namespace vornic
