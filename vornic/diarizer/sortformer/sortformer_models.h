#pragma once
// The one model of the streaming Sortformer diarizer and its preallocated inputs. One call
// sees a chunk of log-mel features with the speaker cache and FIFO of pre-encoder embeddings
// and returns speaker probabilities for all of them plus the chunk's embeddings.
//
// Model features: inputs "chunk" [1, chunkMelFrames, melFeatures], "spkcache"
// [1, spkcacheLen, preEncoderDims], "fifo" [1, fifoLen, preEncoderDims] (float32, zero-padded)
// and "chunk_lengths", "spkcache_lengths", "fifo_lengths" [1] (int32); outputs
// "speaker_preds_out" (or "speaker_preds"), "chunk_pre_encoder_lengths_out" (or
// "chunk_pre_encoder_lengths"), "chunk_pre_encoder_embs_out" (float32 or float16, or
// "chunk_pre_encoder_embs").
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vornic/diarizer/sortformer/sortformer_config.h"
#include "vornic/hub/download_utils.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"

namespace vornic {

struct SortformerModels {
  struct MainModelOutput {
    // numSpeakers values per frame: the cache frames, the FIFO frames, then the chunk's frames.
    std::vector<float> predictions;
    // preEncoderDims values per frame; may hold padding frames past chunkLength.
    std::vector<float> chunkEmbeddings;
    int chunkLength = 0;
  };

  std::shared_ptr<Model> mainModel;
  double compilationDuration = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  MultiArray chunkArray;
  MultiArray chunkLengthArray;
  MultiArray fifoArray;
  MultiArray fifoLengthArray;
  MultiArray spkcacheArray;
  MultiArray spkcacheLengthArray;
  int numSpeakers = 4;
  int preEncoderDims = 512;

  // Allocates the six input arrays for the configuration's shapes.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<Model> main, double compilationDuration);

  // All compute units, or CPU and Neural Engine when "CI" is set; kept and logged only on Linux.
  static ModelConfiguration defaultConfiguration();
  // Loads a compiled model folder. Throws the runtime's error, or SortformerError::modelLoadFailed
  // when the model lacks an input or output the diarizer needs.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<ModelConfiguration>& configuration = std::nullopt);
  // Finds the configuration's model variant in the cache (downloading it when missing) and
  // loads it, deleting and fetching the cache once more when the first load fails.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              ComputeUnits computeUnits = ComputeUnits::all,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});

  // One model call. Inputs longer than the model's arrays are refused
  // (SortformerError::inferenceFailed); shorter ones are zero-padded.
  MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                               int spkcacheLength, std::span<const float> fifo, int fifoLength,
                               const SortformerConfig& config) const;

 private:
  MainModelOutput mainModelOutput(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                  int spkcacheLength, std::span<const float> fifo, int fifoLength) const;
};

}  // namespace vornic
