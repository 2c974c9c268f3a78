/*
 * Finds, downloads, checks and opens the models and vocabulary of one recogniser version and
 * returns them as an AsrModels bundle. A directory argument counts through its parent: files are
 * read from the version's repository folder beside it, so the path download returns can go
 * straight into load. In downloadAndLoad, download completes that folder and opens the models as a
 * check, then load opens them again, adds the optional CTC head and reads the vocabulary last.
 * Long work holds an ExitRule::ModelWork and calls step() between models, where process exit can
 * end it with an AsrModelsError.
 */
#include "vornic/asr/parakeet/asr_models.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "vornic/asr/parakeet/caller_progress.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// Never destroyed: a load that exit waits for may still log while exit destroys static objects.
const AppLogger& logger() {
  static const auto* instance = new AppLogger("AsrModels");
  return *instance;
}

// The version's repository folder beside `directory`: only its parent counts.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
  // For "/models/x" this gives "/models/" plus the repository's folder name, whatever "x" is. With
  // a trailing separator, "/models/x/", parent_path() is "/models/x" and the result lies one level
  // deeper, so pass directories without one.
  return directory.parent_path() / version.repo().folderName();
}

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative value, which a
  // plain char holds for non-ASCII path bytes on many platforms. The conversion goes byte by byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One model to open and the compute units it gets; download and load each build a list of these in
// opening order.
struct ModelSpec {
  std::string fileName;
  ComputeUnits computeUnits;
};

}  // namespace

// Handed to ExitRule::ModelWork as the function to call on exit, so callers meet the error type
// they already handle for a failed load.
void throwModelLoadingExiting() { throw AsrModelsError::loadingFailed("Loading not started: the process is exiting"); }

void throwModelDownloadExiting() {
  throw AsrModelsError::downloadFailed("Download not started: the process is exiting");
}

// ctcJa and tdtJa share one repository, hence one cache folder: removing or completing it for one
// affects the other.
Repo AsrModelVersion::repo() const {
  switch (value_) {
    case v2: return Repo::parakeetV2;
    case v3: return Repo::parakeet;
    case tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case ctcZhCn: return Repo::parakeetCtcZhCn;
    case ctcJa:
    case tdtJa: return Repo::parakeetCtcJa;
  }
  // Reached only by a value outside the enumerators, which a cast to Case can produce. repo(),
  // blankId() and name() all fall back to v3's answer; keep the three in step, or such a value
  // would mix two versions.
  return Repo::parakeet;
}

int AsrModelVersion::blankId() const {
  switch (value_) {
    case v2:
    case tdtCtc110m: return 1024;
    case v3: return 8192;
    case ctcZhCn: return 7000;
    case ctcJa:
    case tdtJa: return 3072;
  }
  return 8192;
}

std::string_view AsrModelVersion::name() const {
  switch (value_) {
    case v2: return "v2";
    case v3: return "v3";
    case tdtCtc110m: return "tdtCtc110m";
    case ctcZhCn: return "ctcZhCn";
    case ctcJa: return "ctcJa";
    case tdtJa: return "tdtJa";
  }
  return "v3";
}

const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

ModelConfiguration AsrModels::defaultConfiguration() {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

// Only the presence of "CI" is tested, so an empty value counts too. With it set the units are
// cpuOnly, and load then leaves the encoder's bfloat16 products off even when enableFP16 is true.
ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  ModelConfiguration configuration;
  configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return configuration;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
  const fs::path folder = repositoryFolder(directory, version);
  // A local copy, since the vocabulary's name is added to it. The fused version has its own list
  // because it has no separate encoder; asking for one would make its folder look incomplete for
  // good.
  ModelNames::NameSet names =
      version == AsrModelVersion::tdtCtc110m ? ModelNames::ASR::requiredModelsFused() : ModelNames::ASR::requiredModels();
  names.insert(std::string(ModelNames::ASR::vocabularyFile));
  return DownloadUtils::isRepositoryCached(folder, names);
}

bool AsrModels::modelsExist(const fs::path& directory) {
  const std::string path = lowercase(directory.string());
  AsrModelVersion version = AsrModelVersion::v3;
  // The first match wins, so the order decides when a path contains more than one of the folder
  // names. The search covers the whole path, parents included, and ignores case. ctcZhCn, ctcJa
  // and tdtJa are not tried: callers with those versions use the overload that takes the version.
  for (AsrModelVersion candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3}) {
    if (path.find(lowercase(candidate.repo().folderName())) != std::string::npos) {
      version = candidate;
      break;
    }
  }
  return modelsExist(directory, version);
}

// Goes further than modelsExist: files that are present but cannot be opened also give false. The
// presence check runs first, so an absent download is reported without opening anything.
bool AsrModels::isModelValid(AsrModelVersion version) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  const fs::path directory = defaultCacheDirectory(version);
  if (!modelsExist(directory, version)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  const fs::path folder = repositoryFolder(directory, version);
  // The file name is what gets opened, the second string is what the log shows. A fused version
  // skips the encoder, leaving three models to open instead of four.
  std::vector<std::pair<std::string, std::string>> models = {{"Preprocessor.mlmodelc", "Preprocessor"}};
  if (!version.hasFusedEncoder()) models.emplace_back("Encoder.mlmodelc", "Encoder");
  models.emplace_back("Decoder.mlmodelc", "Decoder");
  models.emplace_back("JointDecision.mlmodelc", "Joint");
  ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  for (const auto& [file, name] : models) {
    // Outside the try, so what it throws on exit reaches the caller instead of being logged and
    // returned as an invalid model.
    work.step();
    try {
      (void)Model::load(folder / file, cpu);
    } catch (const std::exception& e) {
      logger().error("Model validation failed: " + name + " - " + e.what());
      return false;
    }
  }
  return true;
}

// Returns `target` itself, not the repository folder, so that load can derive the same folder from
// it. For `to` = "/m/x" the files land in the repository folder under "/m" and "/m/x" comes back,
// though nothing need exist there.
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelDownloadExiting);
  return work.run([&]() -> fs::path {
    const fs::path target = to ? *to : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    if (force) {
      // The models live in the repository folder beside `target`'s last component, never in
      // `target` as such: a caller passing the whole models folder must not lose every model.
      const fs::path stored = repositoryFolder(target, version);
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link is found as well, and
      // remove_all deletes the link rather than what it points to.
      if (fs::exists(fs::symlink_status(stored, ec))) fs::remove_all(stored);  // a failure is thrown
    } else if (modelsExist(target, version)) {
      // This shortcut rests on presence alone: no model is opened here. Only the path below, taken
      // after a removal or with something missing, also checks that the models load.
      logger().info("ASR models already present at: " + target.string());
      return target;
    }
    // The hub fetches the repository when one of its model folders is missing or its download was
    // left unfinished. One that has every model folder but not the vocabulary (a download of an
    // older version cut while it came, or a deleted file) is completed here, only what is missing.
    const auto hubRequired = ModelNames::getRequiredModelNames(version.repo(), std::nullopt);
    const fs::path stored = repositoryFolder(target, version);
    // A lookup error counts as a missing folder here. The completion is then skipped and fetching
    // is left to the loadModels calls below.
    std::error_code ec;
    if (std::all_of(hubRequired.begin(), hubRequired.end(),
                    [&](const std::string& name) { return fs::exists(stored / name, ec); }))
      DownloadUtils::downloadRepo(version.repo(), target.parent_path(), std::nullopt, asCallerCode(progressHandler));

    std::vector<ModelSpec> specs;
    if (version.hasFusedEncoder()) {
      specs = {{"Preprocessor.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
               {"Decoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
               {"JointDecision.mlmodelc", ComputeUnits::cpuAndNeuralEngine}};
    } else {
      const ComputeUnits units = defaultConfiguration().computeUnits;
      specs = {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly},
               {"Encoder.mlmodelc", units},
               {"Decoder.mlmodelc", units},
               {"JointDecision.mlmodelc", units}};
    }
    // Loading is both the fetch and the check: the returned handles are dropped at once, and a
    // model that throws ends the download with that error. load later opens the models afresh with
    // the caller's configuration.
    for (const auto& spec : specs) {
      work.step();
      (void)DownloadUtils::loadModels(version.repo(), {spec.fileName}, target.parent_path(), spec.computeUnits,
                                      std::nullopt, asCallerCode(progressHandler));
    }
    logger().info("Successfully downloaded ASR models");
    return target;
  });
}

namespace {

// The bfloat16 kernels are generated for each shape on its first call, which made the first
// dictation after start up to a third slower than the rest. One call on zeros of a whole
// window's shape at load pays that instead.
void warmAtWindowSize(const Model& encoder) {
  DictionaryFeatureProvider zeros;
  for (const auto& f : encoder.modelDescription().inputs) {
    // Where the model lists several accepted shapes, the last one is used; otherwise its declared
    // shape, which may hold negative sizes for flexible dimensions.
    std::vector<int64_t> shape = f.enumeratedShapes.empty() ? f.shape : f.enumeratedShapes.back();
    // A negative size becomes the upper bound of its range, at least 1. Shape {1, 80, -1} with a
    // third range of 1 to 1500 becomes {1, 80, 1500}; without a range for that dimension it
    // becomes {1, 80, 1}.
    for (size_t k = 0; k < shape.size(); ++k)
      if (shape[k] < 0) shape[k] = k < f.shapeRange.size() ? std::max<int64_t>(f.shapeRange[k].second, 1) : 1;
    zeros.set(f.name, MultiArray(shape, f.dataType));
  }
  try {
    (void)encoder.prediction(zeros);
  } catch (const std::exception& e) {
    // A failed warm-up costs only the time it would have saved, so the load goes on.
    logger().warning(std::string("Encoder warm-up failed: ") + e.what());
  }
}

}  // namespace

AsrModels AsrModels::load(const fs::path& directory, const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    logger().info("Loading ASR models from: " + directory.string());
    // A given configuration replaces the default as a whole; the two are not merged field by
    // field.
    const ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const fs::path parent = directory.parent_path();

    std::vector<ModelSpec> specs;
    // The fused preprocessor contains the encoder, so it gets the caller's compute units. A
    // separate preprocessor is pinned to the CPU and the encoder takes those units instead.
    if (version.hasFusedEncoder()) {
      specs = {{"Preprocessor.mlmodelc", config.computeUnits}};
    } else {
      specs = {{"Preprocessor.mlmodelc", ComputeUnits::cpuOnly}, {"Encoder.mlmodelc", config.computeUnits}};
    }
    std::map<std::string, std::shared_ptr<Model>> collected;
    for (const auto& spec : specs) {
      work.step();
      // A copy for each model: the changes made below must not reach `config`, which the decoder
      // and joint are opened with and which the bundle stores.
      ModelConfiguration modelConfig = config;
      modelConfig.computeUnits = spec.computeUnits;
      // The encoder is nine tenths of a transcription. Where low precision is allowed off the
      // plain CPU path (as the platform's neural engine computes in 16-bit floats), its products
      // run in bfloat16 on CPUs that have it: 2.7x faster on a 15 s window, outputs within 1 %.
      // The decoder and joint stay 32-bit: one row per call, casting their weights costs more.
      if (spec.fileName == "Encoder.mlmodelc")
        modelConfig.bfloat16MatrixProducts =
            config.allowLowPrecisionAccumulationOnGPU && spec.computeUnits != ComputeUnits::cpuOnly;
      auto loaded = DownloadUtils::loadModels(version.repo(), {spec.fileName}, parent, modelConfig, std::nullopt,
                                              asCallerCode(progressHandler));
      // An absent entry and a null handle both count as not loaded. The checks after the loop turn
      // that into an error that names the model.
      if (auto it = loaded.find(spec.fileName); it != loaded.end() && it->second) {
        collected[spec.fileName] = it->second;
        logger().info("Loaded " + spec.fileName + " with compute units: " + std::string(toString(spec.computeUnits)));
      }
    }
    if (!collected.count("Preprocessor.mlmodelc"))
      throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (!version.hasFusedEncoder() && !collected.count("Encoder.mlmodelc"))
      throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    work.step();
    // Both come from one call with `config` unchanged, so they share the caller's units. Either
    // one missing fails the load, as decoding needs the pair.
    auto decoding = DownloadUtils::loadModels(version.repo(), {"Decoder.mlmodelc", "JointDecision.mlmodelc"}, parent,
                                              config, std::nullopt, asCallerCode(progressHandler));
    auto decoder = decoding.find("Decoder.mlmodelc");
    auto joint = decoding.find("JointDecision.mlmodelc");
    if (decoder == decoding.end() || !decoder->second || joint == decoding.end() || !joint->second)
      throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");

    // The head is optional. The local folder is tried first, then the hub, and when both fail the
    // handle stays null while the load still succeeds; code using the bundle must test ctcHead.
    std::shared_ptr<Model> ctcHead;
    if (version == AsrModelVersion::tdtCtc110m) {
      work.step();
      const fs::path local = parent / "parakeet-tdt-ctc-110m" / "CtcHead.mlmodelc";
      std::error_code ec;
      if (fs::exists(local, ec)) {
        ModelConfiguration headConfig;
        headConfig.computeUnits = config.computeUnits;
        // Threads are the runtime's, process-wide: a default here would undo the caller's count.
        headConfig.threadCount = config.threadCount;
        try {
          ctcHead = Model::load(local, headConfig);
          logger().info("[Beta] Loaded CTC head model from local directory");
        } catch (const std::exception&) {
          logger().warning("CTC head model found but failed to load: " + local.string());
        }
      }
      // Also entered when a local copy was found but would not open, so a broken folder does not
      // rule out the hub's copy.
      if (!ctcHead) {
        try {
          ModelConfiguration remoteHeadConfig = MLModelConfigurationUtils::defaultConfiguration(config.computeUnits);
          remoteHeadConfig.threadCount = config.threadCount;
          // No progress handler is passed, so a fetch of the head is not reported to the caller.
          auto head = DownloadUtils::loadModels(Repo::parakeetCtc110m, {"CtcHead.mlmodelc"}, parent, remoteHeadConfig);
          if (auto it = head.find("CtcHead.mlmodelc"); it != head.end() && it->second) {
            ctcHead = it->second;
            logger().info("[Beta] Loaded CTC head model from HF repo");
          }
        } catch (const std::exception& e) {
          logger().warning(std::string("CTC head model not available: ") + e.what());
        }
      }
    }

    // For a fused version operator[] adds a null entry, which skips the warm-up. The opened
    // model's own configuration is asked, together with the CPU: without bfloat16 products there
    // are no kernels to generate and the call would only cost time.
    if (auto encoder = collected["Encoder.mlmodelc"];
        encoder && encoder->configuration().bfloat16MatrixProducts && cpuComputesBfloat16()) {
      work.step();
      warmAtWindowSize(*encoder);
    }

    AsrModels models;
    models.preprocessor = collected["Preprocessor.mlmodelc"];
    if (!version.hasFusedEncoder()) models.encoder = collected["Encoder.mlmodelc"];
    models.decoder = decoder->second;
    models.joint = joint->second;
    models.ctcHead = ctcHead;
    // This is the configuration as requested. A separate preprocessor still runs on the CPU,
    // whatever computeUnits says here.
    models.configuration = config;
    // Takes `directory`, not `parent`, because loadVocabulary steps to the parent itself. A
    // missing or unreadable vocabulary fails the whole load, although the models are open by now.
    models.vocabulary = loadVocabulary(directory, version);
    models.version = version;
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
  });
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                     const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  // The download runs first, as an argument of load, and its path decides where load looks. An
  // error in it is passed on and load never starts.
  return work.run(
      [&] { return load(download(to, false, version, progressHandler), configuration, version, progressHandler); });
}

AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                   const AsrProgressHandler& progressHandler) {
  // Unlike downloadAndLoad, this does not complete a repository that has its models but lacks the
  // vocabulary: that ends in modelNotFound.
  return load(defaultCacheDirectory(version), configuration, version, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<ModelConfiguration>& configuration,
                                          const AsrProgressHandler& progressHandler) {
  // The version is fixed to v3, even if `directory` names another one.
  return load(directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3), configuration, AsrModelVersion::v3,
              progressHandler);
}

AsrVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const fs::path file = repositoryFolder(directory, version) / ModelNames::ASR::vocabularyFile;
  std::error_code ec;
  // A lookup error is treated like a missing file. It gets modelNotFound, which callers can tell
  // by its kind from a file that exists but cannot be used.
  if (!fs::exists(file, ec)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(std::string(ModelNames::ASR::vocabularyFile), file);
  }
  try {
    AsrVocabulary vocabulary = loadPieceVocabulary(file, PieceShapes::arrayOrObject);
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
  } catch (const PieceVocabularyError& e) {
    using Kind = PieceVocabularyError::Kind;
    // The file was read but is not a usable vocabulary, for instance an array holding a number.
    // Other failures share the message below, and their detail goes to the log only.
    if (e.kind() == Kind::wrongShape || e.kind() == Kind::valueNotText)
      throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + e.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  } catch (const std::exception& e) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + e.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

}  // namespace vornic
