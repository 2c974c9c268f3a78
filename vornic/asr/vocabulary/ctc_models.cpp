/*
 * Brings the CTC mel front end, encoder and vocabulary onto disk and into one CtcModels bundle.
 * downloadAndLoad passes the folder that download returns straight to load, which gets both models
 * through the model store and then reads the vocabulary from that folder. loadDirect leaves the
 * store out and opens the two model folders itself, compiling a model when it does not open as it
 * is. Download and loading run inside an ExitRule::ModelWork, and a failure at any step throws, so
 * no half-filled bundle is returned.
 */
#include "vornic/asr/vocabulary/ctc_models.h"

#include <cerrno>
#include <system_error>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"

namespace fs = std::filesystem;

namespace vornic {

namespace {

// Never destroyed, as the names below: a load that exit waits for may still use them while exit
// destroys static objects.
const AppLogger& logger() {
  static const auto* log = new AppLogger("CtcModels");
  return *log;
}

const std::string& kMel = *new std::string(ModelNames::CTC::melSpectrogramPath);
const std::string& kEncoder = *new std::string(ModelNames::CTC::audioEncoderPath);
const std::string& kVocabulary = *new std::string(ModelNames::CTC::vocabularyPath);

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present. An entry that cannot be examined counts as absent instead of throwing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

// --- Variant ---

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
  if (rawValue == "ctc110m") return CtcModelVariant(ctc110m);
  if (rawValue == "ctc06b") return CtcModelVariant(ctc06b);
  return std::nullopt;
}

const std::vector<CtcModelVariant>& CtcModelVariant::allCases() {
  static const auto* all = new std::vector<CtcModelVariant>{ctc110m, ctc06b};
  return *all;
}

// Inverse of fromRawValue. Here and in the two methods below, a value other than ctc110m takes the
// 0.6B branch, so a new case needs a change in all three or it would pass for ctc06b.
std::string_view CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
  return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

// --- Bundle ---

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

ModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

// The vocabulary is added to the required model names because both loaders read it from the same
// folder. A folder with both models but no vocabulary is therefore incomplete, and download goes
// on to the store.
bool CtcModels::modelsExist(const fs::path& folder) {
  ModelNames::NameSet names = ModelNames::CTC::requiredModels();
  names.insert(kVocabulary);
  return DownloadUtils::isRepositoryCached(folder, names);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
  const ExitRule::ModelWork work(throwModelDownloadExiting);
  return work.run([&] {
    const fs::path target = to ? *to : defaultCacheDirectory(variant);
    const std::string display(variant.displayName());
    logger().info("Preparing CTC models (" + display + ") at: " + target.string());
    const fs::path root = target.parent_path();

    // This test comes before the folder name check, so a complete folder of any name is accepted
    // as it is. The name matters once something has to be fetched, or when force skips this
    // return.
    if (!force && modelsExist(target)) {
      logger().info("CTC models already present at: " + target.string());
      return target;
    }
    // The model store fills root/<cache folder name>; a target of another name would stay empty
    // while the download reported success.
    const std::string expected = variant.repo().folderName();
    if (target.filename() != expected) {
      throw AsrModelsError::downloadFailed("CTC models are downloaded into a folder named '" + expected + "', not " +
                                           target.string() + " (use " + (root / expected).string() + ")");
    }
    // Runs after the name check, so a forced download into a wrongly named folder throws before
    // anything is deleted. For a symbolic link, remove_all removes the link and leaves its target
    // alone.
    if (force && pathExists(target)) fs::remove_all(target);  // a failure is thrown

    // One model per call, so that work.step() runs between the two fetches. The returned models
    // are dropped, as the call is made for the files it leaves on disk. The store gets root, not
    // target, because it appends the cache folder name itself.
    for (const std::string& name : {kMel, kEncoder}) {
      work.step();
      (void)DownloadUtils::loadModels(variant.repo(), {name}, root, ComputeUnits::cpuAndNeuralEngine);
    }
    logger().info("Successfully downloaded CTC models (" + display + ")");
    return target;
  });
}

// The folder must carry the variant's cache folder name. The store receives its parent and appends
// that name, while the vocabulary is read from the folder as given; with another name the two
// would come from different places.
CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    logger().info("Loading CTC models (" + std::string(variant.displayName()) + ") from: " + folder.string());
    const ModelConfiguration configuration = defaultConfiguration();
    auto loaded =
        DownloadUtils::loadModels(variant.repo(), {kMel, kEncoder}, folder.parent_path(), configuration.computeUnits);
    auto mel = loaded.find(kMel);
    auto encoder = loaded.find(kEncoder);
    // An absent entry and a null model are the same failure, so both pointers of a returned bundle
    // are set.
    if (mel == loaded.end() || !mel->second || encoder == loaded.end() || !encoder->second)
      throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");

    CtcModels models;
    models.melSpectrogram = mel->second;
    models.encoder = encoder->second;
    models.configuration = configuration;
    models.vocabulary = loadVocabulary(folder);
    models.variant = variant;
    logger().info("Successfully loaded CTC models (" + std::string(variant.displayName()) + ") and vocabulary");
    return models;
  });
}

// With force false, a complete folder is used without fetching. Loading from the returned path
// means the default for an absent `to` is resolved once, in download.
CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] { return load(download(to, variant, false), variant); });
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    logger().info("Loading CTC models directly from: " + folder.string());
    const ModelConfiguration configuration = defaultConfiguration();

    auto loadOne = [&](const std::string& file, const std::string& name) {
      work.step();
      const fs::path path = folder / file;
      if (!pathExists(path)) throw AsrModelsError::modelNotFound(name, path);
      // A std::exception from this first attempt is not passed on: it leads to compilation. If
      // compiling or the second load fails too, the caller gets that later error.
      try {
        auto model = Model::load(path, configuration);
        logger().info("Loaded " + name + " directly from: " + path.string());
        return model;
      } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
      }
      // Both ways out below delete the parent of the compiled model, so compileModel must return a
      // path inside a folder that holds nothing else worth keeping. The removals take an error
      // code so that a failed cleanup neither costs the loaded model nor replaces the error being
      // rethrown.
      const fs::path compiled = Model::compileModel(path);
      try {
        auto model = Model::load(compiled, configuration);
        std::error_code ec;
        fs::remove_all(compiled.parent_path(), ec);
        return model;
      } catch (...) {
        std::error_code ec;
        fs::remove_all(compiled.parent_path(), ec);
        throw;
      }
    };

    CtcModels models;
    models.melSpectrogram = loadOne(kMel, std::string(ModelNames::CTC::melSpectrogram));
    models.encoder = loadOne(kEncoder, std::string(ModelNames::CTC::audioEncoder));
    models.configuration = configuration;
    logger().info("CTC models loaded with computeUnits: " + std::string(toString(configuration.computeUnits)));
    models.vocabulary = loadVocabulary(folder);
    models.variant = variant;
    logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                  " vocab tokens)");
    return models;
  });
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / kVocabulary;
  CtcVocabulary vocabulary;
  try {
    vocabulary = loadPieceVocabulary(file, PieceShapes::objectOnly);
  } catch (const PieceVocabularyError& e) {
    // The first three kinds throw. The last two fall out of the switch with the vocabulary still
    // empty, because the assignment above did not take place.
    switch (e.kind()) {
      case PieceVocabularyError::Kind::missing: throw AsrModelsError::modelNotFound(kVocabulary, file);
      case PieceVocabularyError::Kind::cannotOpen:
        // A system error of 0 would make an error code that means success, so EIO stands in for
        // it.
        throw fs::filesystem_error("cannot read CTC vocabulary", file,
                                   std::error_code(e.systemError() ? e.systemError() : EIO, std::generic_category()));
      case PieceVocabularyError::Kind::notJson: throw AsrModelsError::loadingFailed(e.what());
      // Any other JSON reads as a vocabulary without pieces; a warning tells why the spotter
      // then finds nothing.
      case PieceVocabularyError::Kind::wrongShape:
      case PieceVocabularyError::Kind::valueNotText:
        logger().warning(std::string(e.what()) + "; the CTC vocabulary is empty");
        break;
    }
  }
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

}  // namespace vornic
