/*
 * Runs offline diarization end to end: it prepares the models, then turns audio into segments and
 * a speaker database. Each process overload leads to run, where a segmentation thread streams
 * chunks to an embedding thread while the whole output is also collected. Once both threads are
 * joined the work is sequential: finite embeddings are clustered, centroids computed, every
 * embedding assigned to a centroid, and the labels laid out by chunk and speaker for
 * reconstruction. Vectors, projections and assignments are parallel to the embedding list, so that
 * list must keep its order to the end. An optional JSON export writes the embeddings with their
 * clusters.
 */
#include "vornic/diarizer/offline/offline_diarizer_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vornic/audio/audio_source_factory.h"
#include "vornic/core/async_stream.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/core/temporary_names.h"
#include "vornic/diarizer/offline/ahc_clustering.h"
#include "vornic/diarizer/offline/kmeans_clustering.h"
#include "vornic/diarizer/offline/offline_embedding_extractor.h"
#include "vornic/diarizer/offline/offline_reconstruction.h"
#include "vornic/diarizer/offline/offline_segmentation_processor.h"
#include "vornic/diarizer/offline/plda_transform.h"
#include "vornic/diarizer/offline/shortest_text.h"
#include "vornic/diarizer/offline/vbx_clustering.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/ml/ane_memory.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr const char* kRepositoryFolder = "speaker-diarization";
// Appended to the repository folder's name when an entry is set aside, and searched for when
// leftovers are removed, so both uses must keep the same marker.
constexpr const char* kAsideMarker = ".aside-";

// Removes the repository folder of `base`; a folder that is not there is no failure.
void purgeDiarizerRepo(const fs::path& base) {
  const fs::path folder = base / kRepositoryFolder;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and is removed.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return;
  fs::remove_all(folder, ec);
  if (ec) throw fs::filesystem_error("Cannot remove " + folder.string(), folder, ec);
}

// Counts how often each cluster index occurs, in ascending index order because the map is sorted:
// assignments 0, 1, 0 give "[0: 2, 1: 1]", and an empty list gives "[]".
std::string histogramText(const std::vector<int>& assignments) {
  std::map<int, int> counts;
  for (int a : assignments) ++counts[a];
  std::string text = "[";
  for (const auto& [index, count] : counts)
    text += (text.size() > 1 ? ", " : "") + std::to_string(index) + ": " + std::to_string(count);
  return text + "]";
}

}  // namespace

// The configuration is stored unchecked and validated when audio is processed. Model preparation
// can therefore run with values that validate() would refuse, which is why the prewarm clamps its
// sizes.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Replaces whatever models are held. Supplying models this way also makes an unforced prepare
// return at once, so nothing is loaded from disk.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Public entry to prepare, wrapped in its own ModelWork; run calls prepare directly because it is
// already inside one. The configuration argument is ignored.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ModelConfiguration>& /*configuration*/,
                                           bool forceRedownload) {
  const ExitRule::ModelWork work(throwOfflineExiting);
  work.run([&] { prepare(directory, forceRedownload); });
}

// Tries a plain load first, then repairs only what blocks it and loads a second time. An error
// from the repair download or from the second load reaches the caller.
void OfflineDiarizerManager::prepare(const std::optional<fs::path>& directory, bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path base = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  // Entries set aside by fallbacks whose process was killed before it could restore or drop them.
  TemporaryNames::removeAbandoned(base, kAsideMarker, /*recursive=*/false);
  // A failed purge is only a warning: the load below still runs, on whatever is left in the
  // folder.
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(base);
    } catch (const std::exception& e) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
    }
  }
  try {
    auto loaded = OfflineDiarizerModels::load(base);
    // Reached only after the load has succeeded, so a failed load leaves any models held before in
    // place. A copy is handed over because the prewarm still needs its own.
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (const std::exception& e) {
    // A load that exit cut short says nothing of the cache: it is left as it is.
    if (ExitRule::hasBegun()) throw;
    logger_.error(std::string("Initial offline diarizer model load failed: ") + e.what());
  }
  logger_.info("Attempting fallback download and compilation");

  // Nothing that may be a sound model moves: a folder keeps its files (the default diarizer's
  // models beside these among them, which other processes load meanwhile), and only what failed
  // is fetched again. The models are the model store's, whose own retry has fetched again the one
  // that failed; the parameters file is the manager's: when the models are all in place and it
  // cannot be read, it alone is fetched again, and replaced in one step.
  const fs::path folder = base / kRepositoryFolder;
  std::optional<fs::path> asideParent;
  // Declared at this level so that the claim outlives the branch that makes it and still covers
  // the second load and the restoring after it.
  TemporaryNames::Claim asideClaim;
  std::error_code ec;
  // is_directory follows links, so a link to a real folder takes the repair path, while a link to
  // nothing goes to the set-aside branch.
  const bool isFolder = fs::is_directory(folder, ec);
  if (isFolder) {
    bool readable = true;
    try {
      (void)OfflineDiarizerModels::readPldaPsi(base);
    } catch (const std::exception&) {
      readable = false;
    }
    // Both conditions are needed: if the parameters cannot be read but models are missing too,
    // nothing is fetched here and the second load deals with the whole set.
    if (!readable && DownloadUtils::isRepositoryCached(Repo::diarizer, base, "offline")) {
      try {
        DownloadUtils::fetchAgain(Repo::diarizer, base, std::string(ModelNames::OfflineDiarizer::pldaParameters));
      } catch (const std::exception& e) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
        throw;
      }
    }
  } else if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    // No folder (a stray file, or a link to nothing) holds no model: it moves aside, under its own
    // name into a fresh folder (another manager, even in this process, may have one aside), so
    // that it comes back when the fallback cannot fetch the models. The folder's name and lock say
    // that this process keeps it, so that the next preparation removes it when this one is killed.
    fs::path name;
    try {
      asideClaim = TemporaryNames::Claim::make(base, std::string(kRepositoryFolder) + kAsideMarker);
      name = asideClaim.path();
      if (::mkdir(name.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
    } catch (const fs::filesystem_error& e) {
      ec = e.code();
    }
    if (!ec) {
      // The claimed folder lies in the same base directory, so this is a plain rename and not a
      // copy, and the entry keeps its own name inside it.
      fs::rename(folder, name / kRepositoryFolder, ec);
      std::error_code ignored;
      // Drops the empty claimed folder. The separate error code keeps the rename's failure in ec
      // for the warning that follows.
      if (ec) fs::remove(name, ignored);
    }
    if (ec)
      logger_.warning("Failed to remove cached diarizer repo before fallback: " + ec.message());
    else
      asideParent = fs::path(name);
  }
  try {
    auto loaded = OfflineDiarizerModels::load(base);
    // remove_all does not follow links: a link loses the link, never its target.
    if (asideParent) fs::remove_all(*asideParent, ec);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info(fmt::format("Fallback download + compile completed in {:.2f}s at {}", loaded.compilationDuration,
                             base.string()));
  } catch (const std::exception& e) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
    if (asideParent) {
      // Whatever the failed fetch left under the folder's name has to go first, because a stray
      // file or link cannot be renamed over a directory.
      fs::remove_all(folder, ec);
      fs::rename(*asideParent / kRepositoryFolder, folder, ec);
      if (ec) {
        // The entry is deliberately left where it is when it cannot be moved back, and the message
        // gives both paths so that it can be restored by hand.
        logger_.error("Could not restore " + folder.string() + " from " + asideParent->string() + ": " + ec.message());
      } else {
        fs::remove(*asideParent, ec);
      }
    }
    throw;
  }
}

// Runs each model stack once on silence, so that first-call costs fall here and not in the first
// real run. The two halves are tried separately, and a failure is only logged at debug level
// because the models are already in use by then.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  const int64_t window = config_.samplesPerWindow();
  auto start = Clock::now();
  try {
    // One batch, one channel, one window of samples: with the default configuration the shape is 1
    // × 1 × 160,000.
    MultiArray zeros({1, 1, window}, MultiArrayDataType::Float32);
    prefetchToNeuralEngine(zeros);
    models.segmentationModel->prediction(ZeroCopyDiarizerFeatureProvider({{"audio", FeatureValue(zeros)}}));
    logger_.debug(fmt::format("Segmentation model prewarmed in {:.3f}s", secondsSince(start)));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
  }
  start = Clock::now();
  try {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // The smallest input that goes through the embedding stack: one chunk with one frame and one
    // speaker of full weight.
    SegmentationOutput one;
    one.logProbs = {{{0.0f}}};
    one.speakerWeights = {{{1.0f}}};
    one.numChunks = 1;
    one.numFrames = 1;
    one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    // The single frame spans the whole window, 10 s by default. The floor of 0.001 keeps the
    // duration positive when the unvalidated window is zero or negative.
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(std::max<int64_t>(window, 0)), 0.0f), one);
    logger_.debug(fmt::format("Embedding stack prewarmed in {:.3f}s", secondsSince(start)));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
  }
}

// The samples are already in memory, so the loading time is reported as 0. The source is local to
// the lambda, which is enough because run joins its threads before returning.
DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio, std::stop_token stop) {
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] {
    ArrayAudioSampleSource source(audio);
    return run(source, 0, stop, work);
  });
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file, std::stop_token stop) {
  // A bad configuration fails before the file is converted (and before any model work).
  config_.validate();
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] {
    auto loaded = AudioSourceFactory().makeDiskBackedSource(file, config_.segmentation.sampleRate);
    // The disk-backed source is cleaned up on both paths, and only after run has returned or
    // thrown, when no stage can still be reading from it.
    try {
      DiarizationResult result = run(loaded.source, loaded.loadDuration, stop, work);
      loaded.source.cleanup();
      return result;
    } catch (...) {
      loaded.source.cleanup();
      throw;
    }
  });
}

// For a source the caller owns: it is not cleaned up here, and audioLoadingSeconds is only passed
// on into the timings.
DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  std::stop_token stop) {
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] { return run(audioSource, audioLoadingSeconds, stop, work); });
}

// The common body of the process overloads, called inside a ModelWork. It either returns a full
// result or throws; no partial result is handed back.
DiarizationResult OfflineDiarizerManager::run(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                              std::stop_token stop, const ExitRule::ModelWork& work) {
  // Checked here for the overloads that do not validate themselves, and before the models are
  // loaded, so a bad configuration costs no download.
  config_.validate();
  if (!models_) prepare(std::nullopt, false);
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerModels& models = *models_;
  // Taken after the models are in place, so that loading them is not counted as post-processing
  // time.
  const auto runStart = Clock::now();

  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  // The first failure stops both stages and is the one reported; the caller's stop reaches both.
  std::stop_source stages;
  // If stop was already requested, the callback runs during this construction and the stages start
  // out stopped. It must be declared after stages, which it refers to, so that it is destroyed
  // first.
  std::stop_callback forward(stop, [&stages] { stages.request_stop(); });
  std::mutex failureLock;
  std::exception_ptr firstFailure;
  // The error is recorded before the stop is requested, because stopping can make the other stage
  // throw in turn, and that later error must not replace the cause. The stream is then finished
  // with the same error for its consumer.
  auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(failureLock);
      if (!firstFailure) firstFailure = error;
    }
    stages.request_stop();
    continuation.finish(error);
  };
  // One model call at a time across the two stages: each call has the whole inference thread
  // budget, so the stages never oversubscribe the cores.
  auto inferenceLock = std::make_shared<std::mutex>();

  // Each of these is written by one stage thread and read here only after the block below has
  // joined both, so they need no lock.
  SegmentationOutput segmentation;
  double segmentationSeconds = 0;
  std::vector<TimedEmbedding> embeddings;
  double extractionSeconds = 0;
  {
    // The stages run parts of this call: exit waits for them, and exit called from inside one
    // (by a log observer) waits neither for that stage nor for this call, which waits for it.
    std::jthread segmentationThread([&, stopToken = stages.get_token()] {
      const ExitRule::Serving serving(work.id());
      const auto start = Clock::now();
      try {
        OfflineSegmentationProcessor processor;
        processor.setInferenceLock(inferenceLock);
        segmentation = processor.process(
            audioSource, *models.segmentationModel, config_,
            [&](const SegmentationChunk& chunk) {
              // A refused yield becomes a request to stop segmenting, so no windows are computed
              // for a stream that takes no more chunks.
              return continuation.yield(chunk) ? SegmentationChunkContinuation::proceed
                                               : SegmentationChunkContinuation::stop;
            },
            stopToken);
        segmentationSeconds = secondsSince(start);
        // Marks the normal end of the stream; without it the embedding stage would have no sign
        // that the last chunk has come.
        continuation.finish();
      } catch (...) {
        fail(std::current_exception());
      }
    });
    // Neither lambda has a std::stop_token parameter, so the stop that a jthread requests in its
    // destructor does not reach it: leaving the block waits for the stages to finish and does not
    // cancel them. Only the stages source stops them early.
    std::jthread embeddingThread([&, stopToken = stages.get_token()] {
      const ExitRule::Serving serving(work.id());
      try {
        PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
        // Set before the transform goes to the extractor, so that its model calls share the one
        // lock with segmentation.
        transform.setInferenceLock(inferenceLock);
        OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform, config_);
        extractor.setInferenceLock(inferenceLock);
        const auto start = Clock::now();
        embeddings = extractor.extractEmbeddings(audioSource, stream, stopToken);
        extractionSeconds = secondsSince(start);
      } catch (...) {
        fail(std::current_exception());
      }
    });
  }
  // Both threads are joined by now, so the pointer can be read without failureLock.
  if (firstFailure) std::rethrow_exception(firstFailure);
  work.step();

  logger_.debug("Segmentation completed in " + shortestText(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                shortestText(extractionSeconds) + "s (async)");
  PLDATransform pldaTransform(models.pldaRhoModel, models.pldaPsi);
  // Audio without a single embedding ends in an error and not in an empty result, so all that
  // follows can count on at least one.
  if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  // Clustering and assignment.
  std::vector<std::vector<double>> allVectors;
  allVectors.reserve(embeddings.size());
  std::vector<std::vector<double>> allProjections;
  allProjections.reserve(embeddings.size());
  for (const auto& e : embeddings) {
    allVectors.emplace_back(e.embedding256.begin(), e.embedding256.end());
    allProjections.push_back(e.rho128);
  }
  const auto clusteringStart = Clock::now();
  // These are positions in embeddings. If the second of three is not finite, training is 0 and 2,
  // and training row 1 then stands for embedding 2; labels from the clustering steps below refer
  // to training rows.
  const auto training = selectTrainingEmbeddings(embeddings);
  std::vector<std::vector<double>> trainingVectors, trainingProjections;
  for (size_t i : training) {
    trainingVectors.push_back(allVectors[i]);
    trainingProjections.push_back(allProjections[i]);
  }
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(embeddings.size()) +
                " embeddings (NaN filtered)");

  std::vector<int> initialLabels;
  // Hierarchical clustering runs only when there are at least two vectors to compare; a single one
  // simply becomes cluster 0.
  if (trainingVectors.size() >= 2)
    initialLabels = AHCClustering(AppLogger("OfflineAHC")).cluster(trainingVectors, config_.clustering.threshold);
  else if (trainingVectors.size() == 1)
    initialLabels = {0};

  work.step();
  VBxOutput vbxOutput;
  if (!trainingProjections.empty() && !initialLabels.empty()) {
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config_.clustering;
    // One speaker-count wish is enough to build constraints; with none set they stay absent. They
    // are resolved against the number of training vectors, not of all embeddings.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
      constraints = SpeakerCountConstraints::resolve(static_cast<int>(trainingVectors.size()), c.numSpeakers,
                                                     c.minSpeakers, c.maxSpeakers);
    vbxOutput = VBxClustering(config_, pldaTransform.phiParameters(), AppLogger("OfflineVBx"))
                    .refineWithConstraints(trainingProjections, trainingVectors, initialLabels, constraints);
  } else {
    vbxOutput.hardClusters = {initialLabels};
    // Labels count from 0, so the cluster count is the highest label plus one: labels 0, 2, 1 make
    // three clusters.
    vbxOutput.numClusters = initialLabels.empty() ? 0 : *std::max_element(initialLabels.begin(), initialLabels.end()) + 1;
  }

  work.step();
  auto centres = computeCentroids(trainingVectors, vbxOutput, initialLabels).centres;
  if (centres.empty()) centres = computeFallbackCentroids(allVectors);
  // Every embedding is assigned, including those left out of training, so that assignments matches
  // embeddings index by index for the chunk table and the export.
  const auto assignments = assignEmbeddings(allVectors, centres);
  const auto chunkAssignments =
      buildChunkAssignments(segmentation, embeddings, assignments, static_cast<int>(centres.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (!assignments.empty())
    logger_.debug("Clustering completed in " + shortestText(clusteringSeconds) + "s with " +
                  std::to_string(centres.size()) + " centroids (assignment histogram: " + histogramText(assignments) +
                  ")");
  else
    logger_.debug("Clustering completed in " + shortestText(clusteringSeconds) + "s with no assignments");

  // Reconstruction, export and result.
  OfflineReconstruction reconstruction(config_);
  auto segments = reconstruction.buildSegments(segmentation, chunkAssignments, centres);
  auto database = reconstruction.buildSpeakerDatabase(segments);
  // The export runs before the total time is taken, so it counts as post-processing, and an error
  // in it leaves run without a result.
  if (config_.export_.embeddingsPath) exportEmbeddings(embeddings, assignments, *config_.export_.embeddingsPath);

  const double total = secondsSince(runStart);
  // What remains of the wall time after the measured stages. Segmentation and extraction overlap,
  // so their sum can exceed the total: 10 s in all with 8 s, 8 s and 1 s measured would give -7,
  // which is raised to 0.
  const double postProcessing = std::max(0.0, total - segmentationSeconds - extractionSeconds - clusteringSeconds);
  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                   extractionSeconds, clusteringSeconds, postProcessing);
  return result;
}

// --- assignment and export ---

std::vector<size_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& embeddings) {
  // Keeps an embedding only if all its values are finite, since one NaN or infinity would spread
  // through every mean and distance it enters.
  std::vector<size_t> indices;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    bool finite = true;
    for (float v : embeddings[i].embedding256) finite = finite && std::isfinite(v);
    if (finite) indices.push_back(i);
  }
  // When no embedding is finite all of them are taken, so a non-empty input never yields an empty
  // training set.
  if (indices.empty())
    for (size_t i = 0; i < embeddings.size(); ++i) indices.push_back(i);
  return indices;
}

// Picks the best source of centres available: those VBx supplied after an adjustment, then means
// weighted by gamma over the components that survive, and last the plain means of the initial
// clusters.
OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& training, const VBxOutput& vbx, const std::vector<int>& initialClusters) {
  if (training.empty()) return {};
  if (vbx.wasAdjusted && !vbx.centroids.empty()) return {vbx.centroids, {}};
  if (!vbx.gamma.empty() && !vbx.pi.empty()) {
    Centroids out;
    const size_t rows = std::min(training.size(), vbx.gamma.size());
    const size_t length = training[0].size();
    for (size_t k = 0; k < vbx.pi.size(); ++k) {
      // Written as a negated comparison so that a NaN weight is dropped as well.
      if (!(vbx.pi[k] > VBxClustering::survivingClusterWeight)) continue;
      std::vector<double> centre(length, 0.0);
      double weight = 0;
      for (size_t i = 0; i < rows; ++i) {
        const double g = k < vbx.gamma[i].size() ? vbx.gamma[i][k] : 0.0;
        if (!(g > 0)) continue;
        // Builds a weighted mean, completed by the division below: vectors (1, 0) and (0, 1) with
        // weights 0.75 and 0.25 give the centre (0.75, 0.25).
        for (size_t d = 0; d < length && d < training[i].size(); ++d) centre[d] += g * training[i][d];
        weight += g;
      }
      // The division is skipped for a component without any positive weight, where it would
      // produce NaN; such a component keeps its index with an all-zero centre.
      if (weight > 0)
        for (double& v : centre) v /= weight;
      else
        std::fill(centre.begin(), centre.end(), 0.0);
      // Dropped components leave no gap in the centres: if component 1 of three is dropped, 0 maps
      // to 0 and 2 maps to 1.
      out.labelToIndex[static_cast<int>(k)] = static_cast<int>(out.centres.size());
      out.centres.push_back(std::move(centre));
    }
    if (!out.centres.empty()) return out;
  }
  return computeCentroidsFromClusters(training, initialClusters);
}

// Takes the unweighted mean of each label's vectors. Labels and vectors must match one to one; a
// different count gives no centres, and run then uses the single fallback centre.
OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters) {
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  std::map<int, std::pair<std::vector<double>, int>> sums;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    // Only the first vector of a label creates the entry and fixes its length; for later ones
    // try_emplace returns the existing sum untouched.
    auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    for (size_t d = 0; d < std::min(it->second.first.size(), embeddings[i].size()); ++d)
      it->second.first[d] += embeddings[i][d];
    ++it->second.second;
  }
  Centroids out;
  // The map is walked in ascending label order, so labels 3 and 7 become centres 0 and 1. A count
  // is at least 1 here, so the division is always defined.
  for (auto& [label, entry] : sums) {
    for (double& v : entry.first) v /= entry.second;
    out.labelToIndex[label] = static_cast<int>(out.centres.size());
    out.centres.push_back(std::move(entry.first));
  }
  return out;
}

// The last resort treats all embeddings as one speaker, whose centre is their mean. The first
// vector sets the length.
std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& vectors) {
  if (vectors.empty()) return {};
  std::vector<double> mean(vectors[0].size(), 0.0);
  for (const auto& v : vectors)
    for (size_t d = 0; d < std::min(mean.size(), v.size()); ++d) mean[d] += v[d];
  for (double& v : mean) v /= static_cast<double>(vectors.size());
  return {mean};
}

// Gives each embedding the index of the centre with the highest cosine similarity. With centres
// (1, 0) and (0, 1), the vector (3, 4) becomes (0.6, 0.8), scores 0.6 and 0.8, and goes to index
// 1. Without centres everything gets index 0.
std::vector<int> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                          const std::vector<std::vector<double>>& centroids) {
  if (embeddingFeatures.empty()) return {};
  if (centroids.empty()) return std::vector<int>(embeddingFeatures.size(), 0);
  auto normalized = [](std::vector<double> v) {
    double squared = 0;
    for (double x : v) squared += x * x;
    // An all-zero vector has no direction and is returned as it is, which avoids a division by
    // zero; its scores are then 0.
    if (squared > 0) {
      const double scale = 1.0 / std::sqrt(squared);
      for (double& x : v) x *= scale;
    }
    return v;
  };
  std::vector<std::vector<double>> centres;
  for (const auto& c : centroids) centres.push_back(normalized(c));
  std::vector<int> out;
  out.reserve(embeddingFeatures.size());
  for (const auto& e : embeddingFeatures) {
    const auto v = normalized(e);
    int best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < centres.size(); ++j) {
      double score = 0;
      if (!v.empty() && v.size() == centres[j].size())
        for (size_t d = 0; d < v.size(); ++d) score += v[d] * centres[j][d];
      // The strict comparison gives a tie to the lowest index. A NaN score never wins, so an
      // embedding that has only such scores stays with index 0.
      if (score > bestScore) {
        bestScore = score;
        best = static_cast<int>(j);
      }
    }
    out.push_back(best);
  }
  return out;
}

// Lays the flat assignments out as a table of chunks by speakers. Cells start at -2 and keep it
// where no valid assignment arrives; entries with an index out of range are skipped, and of two
// for the same cell the later one stands.
std::vector<std::vector<int>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, int clusterCount) {
  std::vector<std::vector<int>> rows(static_cast<size_t>(std::max(segmentation.numChunks, 0)),
                                     std::vector<int>(static_cast<size_t>(std::max(segmentation.numSpeakers, 0)), -2));
  for (size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
    const int c = timedEmbeddings[i].chunkIndex, s = timedEmbeddings[i].speakerIndex, a = assignments[i];
    if (c < 0 || static_cast<size_t>(c) >= rows.size()) continue;
    if (s < 0 || static_cast<size_t>(s) >= rows[c].size()) continue;
    if (a < 0 || a >= clusterCount) continue;
    rows[c][s] = a;
  }
  return rows;
}

// Builds the whole JSON text in memory before touching the disk, so a value that cannot be encoded
// leaves an earlier export unchanged.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments, const std::string& path) {
  auto finite = [](double v, size_t record, const char* key) {
    // A NaN or infinity would be written as null and read back as something else.
    if (!std::isfinite(v))
      throw OfflineExportEncodingError("Unable to encode " + shortestText(v) + " directly in JSON (record " +
                                       std::to_string(record) + ", " + key + ")");
    return v;
  };
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    nlohmann::ordered_json record;
    record["chunkIndex"] = e.chunkIndex;
    record["speakerIndex"] = e.speakerIndex;
    record["startFrame"] = e.startFrame;
    record["endFrame"] = e.endFrame;
    record["startTime"] = finite(e.startTime, i, "startTime");
    record["endTime"] = finite(e.endTime, i, "endTime");
    auto& embedding = record["embedding256"] = nlohmann::ordered_json::array();
    for (float v : e.embedding256) embedding.push_back(static_cast<float>(finite(v, i, "embedding256")));
    auto& rho = record["rho128"] = nlohmann::ordered_json::array();
    for (double v : e.rho128) rho.push_back(finite(v, i, "rho128"));
    // A record beyond the end of the assignments is marked -1, so it cannot be mistaken for a
    // member of cluster 0.
    record["cluster"] = i < assignments.size() ? assignments[i] : -1;
    records.push_back(std::move(record));
  }
  const std::string bytes = records.dump();

  // Written without a name in the target's folder and put in place whole, so a reader never
  // sees half a file. An ordinary file: created with the caller's umask, and keeping the mode
  // of the file it replaces. Where the file system has no unnamed files it has a temporary
  // name, which the next export removes if this process dies first.
  const fs::path target(path);
  // A bare file name such as "out.json" has an empty parent path, so the current folder is named
  // explicitly.
  PrivateTemporaryFile::removeAbandoned(target.has_parent_path() ? target.parent_path() : fs::path("."),
                                        /*recursive=*/false);
  try {
    PrivateTemporaryFile file = PrivateTemporaryFile::unnamedBeside(path, 0666);
    // The final mode before any data: a file under a temporary name is readable as it will be.
    struct stat existing {};
    // For a new path stat fails and the created mode stands: 0666 under a umask of 022 gives 0644.
    // An existing regular file's mode is set with fchmod because that call ignores the umask.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(file.descriptor(), existing.st_mode & 07777) != 0)
      throw fs::filesystem_error("cannot keep the mode of", path, std::error_code(errno, std::generic_category()));
    file.write(bytes.data(), bytes.size());
    // Moved only after the write has returned, since from this point readers find the new content
    // under the target's name.
    file.moveTo(path);
  } catch (const fs::filesystem_error& e) {
    // Callers get the system's error code together with the export path, whichever of the file
    // steps above raised the filesystem_error.
    throw std::system_error(e.code(), "Cannot write " + path);
  }
  // Never destroyed: exit may destroy static objects while a run it waits for ends.
  static const auto* logger = new AppLogger("OfflineDiarizer");
  logger->info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace vornic
