/*
 * Fetches the Japanese and Mandarin CTC models into a folder and builds from it a struct with
 * preprocessor, encoder, decoder, vocabulary and the configuration used. For both languages
 * download comes first and returns the folder, and load then takes that folder; downloadAndLoad
 * chains the two. Both steps go through DownloadUtils::loadModels and run as work under the exit
 * rule. Mandarin follows the same path as Japanese but has two encoder variants, so a flag
 * choosing one runs through its functions.
 */
#include "vornic/asr/additional/ctc_models.h"

#include <string>
#include <vector>

#include "vornic/asr/additional/bundle_files.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/caller_progress.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// Never destroyed, as the names below: a load that exit waits for may still use them while exit
// destroys static objects.
const AppLogger& jaLogger() {
  static const auto* instance = new AppLogger("CtcJaModels");
  return *instance;
}
const AppLogger& zhLogger() {
  static const auto* instance = new AppLogger("CtcZhCnModels");
  return *instance;
}

// The names exist and no download was left unfinished there.
bool allExist(const fs::path& folder, const std::vector<std::string>& names) {
  return DownloadUtils::isRepositoryCached(folder, {names.begin(), names.end()});
}

// Shared default of both languages, so a change here affects Japanese and Mandarin alike.
ModelConfiguration cpuAndNeuralEngine() {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

// Gives null for a name that was not loaded instead of inserting or throwing, which lets the
// callers test all three models in one place.
std::shared_ptr<Model> take(const DownloadUtils::LoadedModels& loaded, const std::string& name) {
  auto it = loaded.find(name);
  return it == loaded.end() ? nullptr : it->second;
}

// These strings are both the names requested from loadModels and the keys its result is searched
// by, so the two uses cannot drift apart.
const std::string& kJaPreprocessor = *new std::string(ModelNames::CTCJa::preprocessorFile);
const std::string& kJaEncoder = *new std::string(ModelNames::CTCJa::encoderFile);
const std::string& kJaDecoder = *new std::string(ModelNames::CTCJa::decoderFile);
const std::string& kZhPreprocessor = *new std::string(ModelNames::CTCZhCn::preprocessorFile);
const std::string& kZhInt8 = *new std::string(ModelNames::CTCZhCn::encoderFile);
const std::string& kZhFp32 = *new std::string(ModelNames::CTCZhCn::encoderFp32File);
const std::string& kZhDecoder = *new std::string(ModelNames::CTCZhCn::decoderFile);

}  // namespace

// Japanese

ModelConfiguration CtcJaModels::defaultConfiguration() { return cpuAndNeuralEngine(); }

fs::path CtcJaModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtcJa);
}

// The vocabulary counts as part of the set: a folder with all three models but no "vocab.json" is
// not taken as present, and download goes on to fetch.
bool CtcJaModels::modelsExist(const fs::path& folder) {
  return allExist(folder, {kJaPreprocessor, kJaEncoder, kJaDecoder, "vocab.json"});
}

// Returns early when the set is already in the folder. Otherwise it fetches by having loadModels
// load the models, then drops them and returns just the path, so load has to be called to get
// usable models.
fs::path CtcJaModels::download(const std::optional<fs::path>& to, bool force,
                               const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelDownloadExiting);
  return work.run([&] {
    const fs::path folder = to ? *to : defaultCacheDirectory();
    jaLogger().info("Preparing CTC ja (Japanese) models at: " + folder.string());
    const Repo repo = Repo::parakeetCtcJa;
    // A forced download clears the old files first and skips the presence check, so loadModels
    // runs in any case.
    if (force) {
      detail::removeBundleFolder(detail::storageFolder(folder, repo.folderName()),
                                 {kJaPreprocessor, kJaEncoder, kJaDecoder});
    } else if (modelsExist(folder)) {
      jaLogger().info("CTC ja models already present at: " + folder.string());
      return folder;
    }
    (void)DownloadUtils::loadModels(repo, {kJaPreprocessor, kJaEncoder, kJaDecoder}, folder.parent_path(),
                                    ComputeUnits::cpuAndNeuralEngine, std::nullopt, asCallerCode(progressHandler));
    jaLogger().info("Successfully downloaded CTC ja models");
    return folder;
  });
}

// The models are located through the folder's parent, while the vocabulary is read from the folder
// itself. Both come from one place when the folder's last component is the repository's folder
// name, as in a parent "models" with "parakeet-ctc-ja" below it.
CtcJaModels CtcJaModels::load(const fs::path& folder, const std::optional<ModelConfiguration>& configuration,
                              const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    jaLogger().info("Loading CTC ja (Japanese) models from: " + folder.string());
    CtcJaModels models;
    // A given configuration replaces the default as a whole, with no merging of single fields. Its
    // computeUnits are what loadModels receives; the full configuration is kept in the result.
    models.configuration = configuration ? *configuration : defaultConfiguration();
    const auto loaded =
        DownloadUtils::loadModels(Repo::parakeetCtcJa, {kJaPreprocessor, kJaEncoder, kJaDecoder}, folder.parent_path(),
                                  models.configuration.computeUnits, std::nullopt, asCallerCode(progressHandler));
    models.preprocessor = take(loaded, kJaPreprocessor);
    models.encoder = take(loaded, kJaEncoder);
    models.decoder = take(loaded, kJaDecoder);
    // One absent model fails the whole load, so a returned struct has three non-null models. The
    // vocabulary is read after this check.
    if (!models.preprocessor || !models.encoder || !models.decoder) {
      throw AsrModelsError::loadingFailed("Failed to load CTC ja models (preprocessor, encoder, or decoder missing)");
    }
    jaLogger().info("Loaded preprocessor, encoder, and decoder for Japanese");
    models.vocabulary = detail::loadPieceVocabulary(folder);
    jaLogger().info("Loaded CTC ja vocabulary with " + std::to_string(models.vocabulary.size()) + " tokens from " +
                    (folder / "vocab.json").string());
    jaLogger().info("Successfully loaded CTC ja models with " + std::to_string(models.vocabulary.size()) + " tokens");
    return models;
  });
}

// Passes the same progress handler to both phases, so the caller hears from the download and from
// the load. The download is not forced, and models already in place are kept.
CtcJaModels CtcJaModels::downloadAndLoad(const std::optional<fs::path>& to,
                                         const std::optional<ModelConfiguration>& configuration,
                                         const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] { return load(download(to, false, progressHandler), configuration, progressHandler); });
}

// Mandarin

const char* CtcZhCnModels::encoderFile(bool useInt8Encoder) {
  // Returns a bare pointer into the name constant, without its length. Callers here build a
  // std::string from it, so the constants must end in a null character.
  return useInt8Encoder ? ModelNames::CTCZhCn::encoderFile.data() : ModelNames::CTCZhCn::encoderFp32File.data();
}

ModelConfiguration CtcZhCnModels::defaultConfiguration() { return cpuAndNeuralEngine(); }

fs::path CtcZhCnModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtcZhCn);
}

// One encoder is enough, whichever it is, so a true result does not tell which variant the folder
// holds.
bool CtcZhCnModels::modelsExist(const fs::path& folder) {
  return (allExist(folder, {kZhInt8}) || allExist(folder, {kZhFp32})) &&
         allExist(folder, {kZhPreprocessor, kZhDecoder, "vocab.json"});
}

fs::path CtcZhCnModels::download(const std::optional<fs::path>& to, bool useInt8Encoder, bool downloadBothEncoders,
                                 bool force, const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelDownloadExiting);
  return work.run([&] {
    const fs::path folder = to ? *to : defaultCacheDirectory();
    zhLogger().info("Preparing CTC zh-CN models at: " + folder.string());
    const Repo repo = Repo::parakeetCtcZhCn;
    if (force) {
      // Both encoder names are listed whatever variant was asked for, since the folder may hold
      // either or both from earlier downloads.
      detail::removeBundleFolder(detail::storageFolder(folder, repo.folderName()),
                                 {kZhPreprocessor, kZhInt8, kZhFp32, kZhDecoder});
    } else if (modelsExist(folder)) {
      zhLogger().info("CTC zh-CN models already present at: " + folder.string());
      return folder;
    }
    // The requested encoder is always fetched. With downloadBothEncoders the opposite variant is
    // appended: for useInt8Encoder true the list is preprocessor, int8, decoder, fp32.
    std::vector<std::string> names = {kZhPreprocessor, encoderFile(useInt8Encoder), kZhDecoder};
    if (downloadBothEncoders) names.push_back(encoderFile(!useInt8Encoder));
    (void)DownloadUtils::loadModels(repo, names, folder.parent_path(), ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                                    asCallerCode(progressHandler));
    zhLogger().info("Successfully downloaded CTC zh-CN models");
    return folder;
  });
}

CtcZhCnModels CtcZhCnModels::load(const fs::path& folder, bool useInt8Encoder,
                                  const std::optional<ModelConfiguration>& configuration,
                                  const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    zhLogger().info("Loading CTC zh-CN models from: " + folder.string());
    CtcZhCnModels models;
    models.configuration = configuration ? *configuration : defaultConfiguration();
    // Kept in a local because the same name is requested below and then used to find the encoder
    // in the result.
    const std::string encoder = encoderFile(useInt8Encoder);
    const auto loaded =
        DownloadUtils::loadModels(Repo::parakeetCtcZhCn, {kZhPreprocessor, encoder, kZhDecoder}, folder.parent_path(),
                                  models.configuration.computeUnits, std::nullopt, asCallerCode(progressHandler));
    models.preprocessor = take(loaded, kZhPreprocessor);
    models.encoder = take(loaded, encoder);
    models.decoder = take(loaded, kZhDecoder);
    if (!models.preprocessor || !models.encoder || !models.decoder) {
      throw AsrModelsError::loadingFailed(
          "Failed to load CTC zh-CN models (preprocessor, encoder, or decoder missing)");
    }
    zhLogger().info(std::string("Loaded preprocessor, encoder (") + (useInt8Encoder ? "int8" : "fp32") +
                    "), and decoder");
    models.vocabulary = detail::loadPieceVocabulary(folder);
    zhLogger().info("Loaded CTC zh-CN vocabulary with " + std::to_string(models.vocabulary.size()) + " tokens from " +
                    (folder / "vocab.json").string());
    zhLogger().info("Successfully loaded CTC zh-CN models with " + std::to_string(models.vocabulary.size()) +
                    " tokens");
    return models;
  });
}

// useInt8Encoder must reach both calls with the same value, so that the variant asked for in the
// download is the one loaded.
CtcZhCnModels CtcZhCnModels::downloadAndLoad(const std::optional<fs::path>& to, bool useInt8Encoder,
                                             const std::optional<ModelConfiguration>& configuration,
                                             const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    return load(download(to, useInt8Encoder, false, false, progressHandler), useInt8Encoder, configuration,
                progressHandler);
  });
}

}  // namespace vornic
