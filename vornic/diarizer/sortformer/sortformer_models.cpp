/*
 * Turns a compiled model into an object that can run one chunk at a time, and runs it. Both
 * loaders compare the model's inputs and outputs with the configuration before they build the
 * object, whose constructor allocates one fixed-size array per model input. Each prediction checks
 * its arguments, overwrites those same arrays, runs the model and copies the results out after
 * validating them. The arrays are shared state written without a lock here, even though the run
 * methods are const, so two runs on one object must not overlap. Loads and runs are registered as
 * model work, which process exit can refuse.
 */
#include "vornic/diarizer/sortformer/sortformer_models.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/diarizer/core/caller_handler.h"

namespace vornic {

namespace {

const AppLogger& logger() {
  // Never destroyed: a load that exit waits for may still log while exit destroys static objects.
  static const auto* instance = new AppLogger("SortformerModels");
  return *instance;
}

// Measured on the steady clock, so a change of the system time during a load cannot distort the
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The features the diarizer relies on, checked once at load so that a wrong model is named
// there rather than failing inside a prediction.
void checkInterface(const Model& model, const SortformerConfig& config) {
  const auto& d = model.modelDescription();
  // Only the last path component goes into the error messages, enough to tell which model was
  // wrong.
  const std::string where = model.url().filename().string();
  // These shapes and types repeat what the constructor allocates, and the names repeat what
  // mainModelOutput feeds. A change to any of the three places has to be made in all of them, or a
  // model passes here and fails at its first prediction.
  const struct {
    const char* name;
    std::vector<int64_t> shape;
    MultiArrayDataType type;
  } inputs[] = {
      {"chunk", {1, config.chunkMelFrames(), config.melFeatures}, MultiArrayDataType::Float32},
      {"chunk_lengths", {1}, MultiArrayDataType::Int32},
      {"spkcache", {1, config.spkcacheLen, config.preEncoderDims}, MultiArrayDataType::Float32},
      {"spkcache_lengths", {1}, MultiArrayDataType::Int32},
      {"fifo", {1, config.fifoLen, config.preEncoderDims}, MultiArrayDataType::Float32},
      {"fifo_lengths", {1}, MultiArrayDataType::Int32},
  };
  for (const auto& in : inputs) {
    const auto* f = d.input(in.name);
    if (!f) throw SortformerError::modelLoadFailed(where + " has no input \"" + in.name + "\"");
    // Shape and element type are tested together, and the message prints both sides in full, so
    // either mismatch can be read from one line.
    if (!f->accepts(in.shape) || f->dataType != in.type)
      throw SortformerError::modelLoadFailed(where + " input \"" + in.name + "\" is " +
                                             std::string(toString(f->dataType)) + " " + f->describeConstraint() +
                                             ", the configuration needs " + std::string(toString(in.type)) + " " +
                                             MultiArray(in.shape, in.type).describeShape());
  }
  // Each result may go by either of two names, and one of them is enough. Only presence is checked
  // here; element types and sizes are examined after each prediction, in mainModelOutput.
  const std::pair<const char*, const char*> outputs[] = {{"speaker_preds_out", "speaker_preds"},
                                                         {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"},
                                                         {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}};
  for (const auto& [first, second] : outputs)
    if (!d.hasOutput(first) && !d.hasOutput(second))
      throw SortformerError::modelLoadFailed(where + " has neither output \"" + first + "\" nor \"" + second + "\"");
}

// Copies values row by row into a [1, rows, columns] array (whatever its row stride) and
// zeroes everything after them.
void copyZeroPadded(const MultiArray& array, std::span<const float> values) {
  // Strides count elements, not bytes, as they are added to a float pointer. With 3 rows of 4
  // columns, a row stride of 16 and 6 values, row 0 starts at element 0 and takes 4 values, row 1
  // starts at element 16, takes 2 and zeroes 2, and row 2 is all zeros. The gap between the
  // columns and the stride is left alone.
  const int64_t rows = array.shape()[1];
  const int64_t columns = array.shape()[2];
  const int64_t rowStride = array.strides()[1];
  float* base = array.data<float>();
  const int64_t total = static_cast<int64_t>(values.size());
  for (int64_t r = 0; r < rows; ++r) {
    float* row = base + r * rowStride;
    const int64_t from = r * columns;
    // Goes negative once the values have run out (6 - 8 = -2 for row 2 above); the clamp turns
    // that into 0, so the row is only zeroed. Empty input therefore clears the whole array.
    const int64_t take = std::clamp<int64_t>(total - from, 0, columns);
    if (take > 0) std::memcpy(row, values.data() + from, static_cast<size_t>(take) * sizeof(float));
    if (take < columns) std::memset(row + take, 0, static_cast<size_t>(columns - take) * sizeof(float));
  }
}

// Refuses what copyZeroPadded would otherwise cut off silently, since that stops at the array's
// last row. The length counts rows, so its bound is the second dimension and not the element
// count; 0 is valid, as for a cache that holds nothing yet.
void checkFits(const char* name, std::span<const float> values, int length, const MultiArray& array) {
  if (static_cast<int64_t>(values.size()) > array.count())
    throw SortformerError::inferenceFailed(fmt::format("{} holds {} values, the model input only {}", name,
                                                       values.size(), array.count()));
  if (length < 0 || length > array.shape()[1])
    throw SortformerError::inferenceFailed(
        fmt::format("{} length {} is outside 0...{}", name, length, array.shape()[1]));
}

}  // namespace

// Expects a model already checked against the same configuration, as both loaders do; nothing is
// compared here. The arrays come from the memory optimizer, which therefore has to exist before
// the body runs.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<Model> main,
                                   double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      numSpeakers(config.numSpeakers),
      preEncoderDims(config.preEncoderDims) {
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                   MultiArrayDataType::Float32);
  fifoArray =
      memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MultiArrayDataType::Float32);
  spkcacheArray =
      memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MultiArrayDataType::Float32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::Int32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::Int32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, MultiArrayDataType::Int32);
}

ModelConfiguration SortformerModels::defaultConfiguration() {
  ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  // Whether the variable is set decides, not what it says: with it set, the GPU is left out of the
  // choice.
  c.computeUnits = std::getenv("CI") ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all;
  return c;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        const std::optional<ModelConfiguration>& configuration) {
  // The whole load is one piece of model work, including the interface check and the array
  // allocation. Once exit has begun it fails with inferenceFailed rather than modelLoadFailed.
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Loading main model " + mainModelPath.string() + "...");
    ModelConfiguration loadConfiguration;
    loadConfiguration.computeUnits = ComputeUnits::all;
    loadConfiguration.allowLowPrecisionAccumulationOnGPU = true;
    auto model = Model::load(mainModelPath, loadConfiguration);
    // Comes before the constructor, so a model that does not match never gets input arrays.
    checkInterface(*model, config);
    logger().info("Loaded main Sortformer model");
    // Covers loading and the interface check but not the array allocation that follows; it is
    // stored as the compilation duration.
    const double elapsed = secondsSince(start);
    logger().info(fmt::format("Models loaded in {:.2f}s", elapsed));
    return SortformerModels(config, std::move(model), elapsed);
  });
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       ComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] {
    logger().info("Loading Sortformer models from HuggingFace...");
    // The clock starts before the download, so the duration stored with the models includes any
    // time spent fetching them.
    const auto start = std::chrono::steady_clock::now();
    const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    // The variant supplies the file name to fetch, so a configuration without one is refused
    // before any download starts.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string name = config.modelVariant->fileName();
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    auto models = DownloadUtils::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                            asCallerCode(progressHandler));
    auto it = models.find(name);
    // An absent entry and a null model are treated alike, because the next step dereferences the
    // pointer.
    if (it == models.end() || !it->second)
      throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    checkInterface(*it->second, config);
    const double elapsed = secondsSince(start);
    logger().info(fmt::format("Sortformer models loaded from HuggingFace in {:.2f}s", elapsed));
    return SortformerModels(config, it->second, elapsed);
  });
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength,
                                                                 const SortformerConfig&) const {
  // Taken for each prediction, so a run asked for after exit has begun throws instead of reaching
  // the model.
  const ExitRule::ModelWork work(throwSortformerExiting);
  return work.run([&] { return mainModelOutput(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength); });
}

SortformerModels::MainModelOutput SortformerModels::mainModelOutput(std::span<const float> chunk, int chunkLength,
                                                                    std::span<const float> spkcache,
                                                                    int spkcacheLength, std::span<const float> fifo,
                                                                    int fifoLength) const {
  // All three inputs are checked before the first write, so a refused call leaves every array as
  // it was.
  checkFits("chunk", chunk, chunkLength, chunkArray);
  checkFits("spkcache", spkcache, spkcacheLength, spkcacheArray);
  checkFits("fifo", fifo, fifoLength, fifoArray);
  // The arrays still hold the previous run's data, and the zero padding is what removes it: a
  // chunk of 50 rows after one of 100 would otherwise leave 50 old rows behind it.
  copyZeroPadded(chunkArray, chunk);
  copyZeroPadded(fifoArray, fifo);
  copyZeroPadded(spkcacheArray, spkcache);
  // The array shapes never change, so these lengths are how the model is told which rows are data
  // and which are padding.
  chunkLengthArray.setInt(0, chunkLength);
  fifoLengthArray.setInt(0, fifoLength);
  spkcacheLengthArray.setInt(0, spkcacheLength);

  ZeroCopyDiarizerFeatureProvider input({{"chunk", chunkArray},
                                         {"chunk_lengths", chunkLengthArray},
                                         {"spkcache", spkcacheArray},
                                         {"spkcache_lengths", spkcacheLengthArray},
                                         {"fifo", fifoArray},
                                         {"fifo_lengths", fifoLengthArray}});
  const auto output = mainModel->prediction(input);

  // A missing output and one of another element type both come back as an empty array, which lets
  // the lines below try one name or type after another and throw only when none fits.
  const auto arrayOf = [&](const char* name, MultiArrayDataType type) {
    MultiArray a = output->multiArray(name);
    return a && a.dataType() == type ? a : MultiArray();
  };

  MultiArray preds = arrayOf("speaker_preds_out", MultiArrayDataType::Float32);
  if (!preds) preds = arrayOf("speaker_preds", MultiArrayDataType::Float32);
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

  MultiArray lengths = arrayOf("chunk_pre_encoder_lengths_out", MultiArrayDataType::Int32);
  // An array without elements counts as missing too, since element 0 is read from it below.
  if (!lengths || lengths.count() < 1) lengths = arrayOf("chunk_pre_encoder_lengths", MultiArrayDataType::Int32);
  if (!lengths || lengths.count() < 1)
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

  MultiArray embs = arrayOf("chunk_pre_encoder_embs_out", MultiArrayDataType::Float32);
  if (!embs) embs = arrayOf("chunk_pre_encoder_embs", MultiArrayDataType::Float32);
  // Half-precision embeddings are a last resort, accepted under this one name; toFloatVector gives
  // the rest of the code floats either way.
  if (!embs) embs = arrayOf("chunk_pre_encoder_embs_out", MultiArrayDataType::Float16);
  if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

  MainModelOutput out;
  out.predictions = preds.toFloatVector();
  out.chunkEmbeddings = embs.toFloatVector();
  out.chunkLength = lengths.intAt(0);
  // Every prediction is checked, whatever chunk length the model reports, unlike the embeddings
  // further down.
  for (size_t i = 0; i < out.predictions.size(); ++i)
    if (!std::isfinite(out.predictions[i]))
      throw SortformerError::inferenceFailed(fmt::format("speaker prediction {} is not a finite number", i));
  // The flat vector must split evenly into frames: with 4 speakers, 1000 values make 250 frames,
  // while 1002 leave 2 over and are refused. The lower bound of 1 avoids a division by zero.
  if (out.predictions.size() % static_cast<size_t>(std::max(1, numSpeakers)) != 0)
    throw SortformerError::inferenceFailed(fmt::format("{} speaker predictions are not a whole number of frames of {}",
                                                       out.predictions.size(), numSpeakers));
  // Ensures that the reported frames lie inside the embeddings, which also keeps the loop below
  // within bounds. With 512 dimensions, 14 frames need 7168 values; more may be present, fewer
  // throw. The product is taken in 64 bits so that a huge reported length cannot wrap around and
  // pass.
  if (out.chunkLength < 0 ||
      static_cast<int64_t>(out.chunkLength) * preEncoderDims > static_cast<int64_t>(out.chunkEmbeddings.size()))
    throw SortformerError::inferenceFailed(fmt::format("chunk_pre_encoder_lengths says {} frames, the embeddings hold {}",
                                                       out.chunkLength,
                                                       out.chunkEmbeddings.size() / static_cast<size_t>(std::max(1, preEncoderDims))));
  // The embeddings the chunk uses enter the speaker cache and FIFO, and with them every later chunk.
  const size_t used = static_cast<size_t>(out.chunkLength) * static_cast<size_t>(std::max(0, preEncoderDims));
  // Values past the reported length are neither checked nor trimmed, so a reader of
  // chunkEmbeddings must stop at chunkLength times the embedding dimension.
  for (size_t i = 0; i < used; ++i)
    if (!std::isfinite(out.chunkEmbeddings[i]))
      throw SortformerError::inferenceFailed(fmt::format("chunk embedding value {} is not a finite number", i));
  return out;
}

}  // namespace vornic
