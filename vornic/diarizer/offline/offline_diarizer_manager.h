#pragma once
// The offline diarizer: who spoke when in a whole recording. Segmentation and embedding
// extraction run side by side on two threads joined by a chunk stream; clustering, assignment,
// reconstruction and the optional embedding export follow on the caller's thread.
//
// Operations of one manager must not overlap (it holds no lock); separate managers are
// independent. Loading and diarizing are the toolkit's model work (vornic/core/exit_rule.h):
// once exit begins they fail with processingFailed, "the process is exiting", and exit waits
// for the stage threads of a run under way.
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vornic/audio/audio_sample_source.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/diarization_result.h"
#include "vornic/diarizer/offline/offline_diarizer_config.h"
#include "vornic/diarizer/offline/offline_diarizer_models.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {

// A value the JSON export cannot write (NaN or infinity): the file is left untouched.
class OfflineExportEncodingError : public Error {
 public:
  using Error::Error;
};

class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  // Takes a loaded bundle (no warm-up).
  void initialize(OfflineDiarizerModels models);
  // Loads (and warms up) the models from `directory` (default: the toolkit's models folder),
  // unless they are present and no reload is forced. A failed load is tried once more, after the
  // PLDA parameters file was fetched again when it alone could not be read; an entry that is no
  // folder moves aside meanwhile and comes back when that fails too.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<ModelConfiguration>& configuration = std::nullopt, bool forceRedownload = false);

  // Samples: mono, at config().segmentation.sampleRate. A stop request reaches both stages.
  DiarizationResult process(const std::vector<float>& audio, std::stop_token stop = {});
  // Any audio file, converted through a temporary 16 kHz file that is removed on every path.
  DiarizationResult process(const std::filesystem::path& file, std::stop_token stop = {});
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                            std::stop_token stop = {});

  // --- Steps between clustering and reconstruction (stateless) ---

  // Indices of embeddings with only finite values; all of them when none is.
  static std::vector<size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& embeddings);
  struct Centroids {
    std::vector<std::vector<double>> centres;
    std::map<int, int> labelToIndex;
  };
  static Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const VBxOutput& vbxOutput, const std::vector<int>& initialClusters);
  static Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                const std::vector<int>& clusters);
  static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& vectors);
  // The index of the centre of highest cosine similarity (the first on ties; 0 when none wins).
  static std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                           const std::vector<std::vector<double>>& centroids);
  // Windows × local speakers: the centre index, or -2 for a slot without one.
  static std::vector<std::vector<int>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<int>& assignments, int clusterCount);
  // A JSON array of one object per embedding, written through a temporary file and a rename.
  // Throws OfflineExportEncodingError for a non-finite value, std::system_error when the file
  // cannot be written.
  static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int>& assignments,
                               const std::string& path);

 private:
  void prepare(const std::optional<std::filesystem::path>& directory, bool forceRedownload);
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  DiarizationResult run(const AudioSampleSource& audioSource, double audioLoadingSeconds, std::stop_token stop,
                        const ExitRule::ModelWork& work);

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace vornic
