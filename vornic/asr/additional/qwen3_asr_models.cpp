#include "vornic/asr/additional/qwen3_asr_models.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vornic/asr/additional/bundle_files.h"
#include "vornic/asr/parakeet/caller_progress.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/temporary_names.h"
#include "vornic/hub/user_folders.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// Never destroyed, as the folder names below: a load that exit waits for may still use them while
// exit destroys static objects.
const AppLogger& logger() {
  static const auto* instance = new AppLogger(AppLogger::systemLogOnly("Vornic", "Qwen3AsrModels"));
  return *instance;
}

std::string seconds(std::chrono::steady_clock::time_point since, const char* format = "%.2f") {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  char text[32];
  std::snprintf(text, sizeof text, format, s);
  return text;
}

bool existsNoFollow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::filesystem_error systemError(const std::string& what, const fs::path& path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

uint32_t readLittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const std::string& kEncoderFolder = *new std::string(std::string(Qwen3AsrModels::kAudioEncoderName) + ".mlmodelc");
const std::string& kDecoderFolder = *new std::string(std::string(Qwen3AsrModels::kDecoderName) + ".mlmodelc");

// Fails naming the file when a model lacks the features the recogniser addresses.
void requireFeatures(const Model& model, const std::vector<std::string>& inputs, const std::string& output) {
  const auto& description = model.modelDescription();
  for (const auto& name : inputs) {
    if (!description.input(name))
      throw ModelError(ModelError::Kind::descriptionMismatch,
                       "Model " + model.url().string() + " has no input \"" + name + "\"");
  }
  if (!description.hasOutput(output))
    throw ModelError(ModelError::Kind::descriptionMismatch,
                     "Model " + model.url().string() + " has no output \"" + output + "\"");
}

// A compiled folder counts only with both of its files: an interrupted copy may have left one
// without its model, and loading it would fail on every later start.
bool isCompiledFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / Model::kModelFileName, ec) &&
         fs::is_regular_file(folder / Model::kDescriptionFileName, ec);
}

// Copies of a compiled model are made under "." + name + ".mlmodelc.partial-" + a suffix naming
// the loading process, locked while they live, so that a later load can remove what a loader
// that died left, and never the copy of a loader that runs (in another pid namespace too).
std::string copyPrefix(const std::string& name) { return "." + name + ".mlmodelc.partial-"; }

TemporaryNames::Claim makeCopyFolder(const fs::path& folder, const std::string& name) {
  TemporaryNames::Claim claim = TemporaryNames::Claim::make(folder, copyPrefix(name));
  if (::mkdir(claim.path().c_str(), 0777) != 0)
    throw systemError("Cannot create a folder for the compiled model", claim.path(), errno);
  return claim;
}

// Moves a complete copy to `compiled` whole. When another load placed its copy first, that one
// is used and ours removed; a folder there that lacks its files is swapped out and removed.
void moveIntoPlace(const fs::path& copy, const fs::path& compiled) {
  std::error_code ec;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::rename(copy.c_str(), compiled.c_str()) == 0) return;  // nothing there, or an empty folder
    int error = errno;
    if (error != ENOTEMPTY && error != EEXIST)
      throw systemError("Cannot move the compiled model into place", compiled, error);
    if (isCompiledFolder(compiled)) {
      fs::remove_all(copy, ec);
      return;
    }
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, compiled.c_str(), RENAME_EXCHANGE) == 0) {
      fs::remove_all(copy, ec);  // now the incomplete folder
      return;
    }
    error = errno;
    if (error == ENOENT) continue;  // gone meanwhile: try the plain move again
    if (error != EINVAL && error != ENOSYS)
      throw systemError("Cannot move the compiled model into place", compiled, error);
    // A file system without exchange: move the incomplete folder aside, then ours in.
    const TemporaryNames::Claim aside = makeCopyFolder(compiled.parent_path(), compiled.stem().string());
    if (::rename(compiled.c_str(), aside.path().c_str()) != 0) ::rmdir(aside.path().c_str());
    fs::remove_all(aside.path(), ec);
  }
  throw systemError("Cannot move the compiled model into place", compiled, EBUSY);
}

// Moves what a download left in `from` into `to`, keeping items already there.
void moveDownloadedItems(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path destination = to / entry.path().filename();
    if (existsNoFollow(destination)) continue;
    fs::rename(entry.path(), destination);
  }
}

}  // namespace

// EmbeddingWeights

EmbeddingWeights::EmbeddingWeights(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw systemError("Cannot open the embedding file", file, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw systemError("Cannot read the embedding file", file, error);
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kHeaderBytes) {
    ::close(fd);
    throw Qwen3AsrError::invalidVocabulary();
  }
  uint8_t header[kHeaderBytes];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    const int error = errno ? errno : EIO;
    ::close(fd);
    throw systemError("Cannot read the embedding file", file, error);
  }
  vocabSize_ = readLittleEndian32(header);
  hiddenSize_ = readLittleEndian32(header + 4);
  const auto fail = [fd](const std::string& message) {
    ::close(fd);
    return Qwen3AsrError::generationFailed(message);
  };
  if (vocabSize_ != Qwen3AsrConfig::vocabSize)
    throw fail("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
               std::to_string(Qwen3AsrConfig::vocabSize));
  if (hiddenSize_ != Qwen3AsrConfig::hiddenSize)
    throw fail("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
               std::to_string(Qwen3AsrConfig::hiddenSize));
  if (size != expectedFileSize())
    throw fail("Embedding file size mismatch: expected " + std::to_string(expectedFileSize()) + ", got " +
               std::to_string(size));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) throw systemError("Cannot map the embedding file", file, error);
  bytes_ = static_cast<const uint8_t*>(mapped);
  mappedBytes_ = size;
}

EmbeddingWeights::~EmbeddingWeights() {
  if (bytes_) ::munmap(const_cast<uint8_t*>(bytes_), mappedBytes_);
}

void EmbeddingWeights::copyEmbedding(int64_t id, float* out) const {
  if (id < 0 || id >= vocabSize_) {
    std::fill(out, out + hiddenSize_, 0.0f);
    return;
  }
  const uint8_t* row = bytes_ + kHeaderBytes + static_cast<uint64_t>(id) * hiddenSize_ * 2;
  for (int64_t i = 0; i < hiddenSize_; ++i) {
    const uint16_t half = static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8);
    out[i] = halfToFloat(half);
  }
}

std::vector<float> EmbeddingWeights::embedding(int64_t id) const {
  std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
  copyEmbedding(id, row.data());
  return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const int32_t> ids) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (int32_t id : ids) rows.push_back(embedding(id));
  return rows;
}

// Qwen3AsrModels

fs::path Qwen3AsrModels::privateTemporaryRoot(const fs::path& temporaryFolder, unsigned uid) {
  const fs::path mine = temporaryFolder / ("vornic-" + std::to_string(uid));
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("Cannot create the models folder", mine, errno);
  struct stat info {};
  if (::lstat(mine.c_str(), &info) != 0) throw systemError("Cannot inspect the models folder", mine, errno);
  // Another user could have made it first, or put a link there: never use such a folder.
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 0077) != 0)
    throw systemError("Refusing a models folder that is not private to this user", mine, EPERM);
  return mine / "Vornic" / "Models";
}

fs::path Qwen3AsrModels::modelsRootDirectory() {
  try {
    return UserFolders::modelStoreDirectory();
  } catch (const fs::filesystem_error&) {
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) temporary = "/tmp";
    return privateTemporaryRoot(temporary, static_cast<unsigned>(::getuid()));
  }
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  return modelsRootDirectory() / variant.repo().folderName();
}

bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
  return DownloadUtils::isRepositoryCached(
      folder, {kEncoderFolder, kDecoderFolder, std::string(kEmbeddingsFile), std::string(kVocabularyFile)});
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path target = to ? *to : defaultCacheDirectory(variant);
  const std::string raw(variant.rawValue());
  if (force) {
    detail::removeBundleFolder(target,
                               {kEncoderFolder, kDecoderFolder, std::string(kAudioEncoderName) + ".mlpackage",
                                std::string(kDecoderName) + ".mlpackage"},
                               {kEmbeddingsFile});
  } else if (modelsExist(target)) {
    logger().info("Qwen3-ASR " + raw + " models already present at: " + target.string());
    return target;
  }
  logger().info("Downloading Qwen3-ASR " + raw + " models from HuggingFace...");
  const Repo repo = variant.repo();
  const fs::path root = modelsRootDirectory();
  if ((root / repo.folderName()).lexically_normal() == target.lexically_normal()) {
    DownloadUtils::downloadRepo(repo, root, std::nullopt, asCallerCode(progressHandler));
  } else {
    // Another folder: fetch into a private folder inside it, then move the items up, so the
    // folder returned is the one that holds them.
    fs::create_directories(target);
    std::string pattern = (target / ".download-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw systemError("Cannot create a download folder", target, errno);
    const fs::path staging = pattern;
    try {
      DownloadUtils::downloadRepo(repo, staging, std::nullopt, asCallerCode(progressHandler));
      moveDownloadedItems(staging / repo.folderName(), target);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(staging, ec);
      throw;
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  logger().info("Successfully downloaded Qwen3-ASR " + raw + " models");
  return target;
}

std::shared_ptr<Model> Qwen3AsrModels::loadModel(const std::string& name, const fs::path& folder,
                                                 const ModelConfiguration& configuration) {
  const ExitRule::ModelWork work(throwQwen3LoadingExiting);
  return work.run([&] {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage");
    // Copies that loaders which are gone left half-made; a live process's copy is its own.
    TemporaryNames::removeAbandoned(folder, copyPrefix(name), false);
    if (!isCompiledFolder(compiled) && existsNoFollow(package)) {
      logger().info("Compiling " + name + ".mlpackage -> .mlmodelc ...");
      const auto started = std::chrono::steady_clock::now();
      const fs::path output = Model::compileModel(package);
      logger().info("  " + name + ": compiled in " + seconds(started) + "s");
      // Copied under a name of this load's own and moved into place whole: loads side by side
      // never touch each other's copies, and an interrupted copy never passes for a compiled model.
      std::error_code ec;
      TemporaryNames::Claim copy;
      try {
        copy = makeCopyFolder(folder, name);
        fs::copy(output, copy.path(), fs::copy_options::recursive);
        moveIntoPlace(copy.path(), compiled);
      } catch (...) {
        if (copy) fs::remove_all(copy.path(), ec);
        fs::remove_all(output.parent_path(), ec);
        throw;
      }
      fs::remove_all(output.parent_path(), ec);
    } else if (!existsNoFollow(compiled) && !existsNoFollow(package)) {
      throw Qwen3AsrError::modelNotFound(name);
    }
    const auto started = std::chrono::steady_clock::now();
    auto model = Model::load(compiled, configuration);
    logger().debug("  " + name + ": loaded in " + seconds(started) + "s");
    return model;
  });
}

std::shared_ptr<const EmbeddingWeights> Qwen3AsrModels::loadEmbeddingWeights(const fs::path& folder) {
  const fs::path file = folder / kEmbeddingsFile;
  if (!existsNoFollow(file)) throw Qwen3AsrError::modelNotFound(kEmbeddingsFile);
  const auto started = std::chrono::steady_clock::now();
  auto weights = std::make_shared<const EmbeddingWeights>(file);
  logger().info("Loaded embedding weights in " + seconds(started) + "s (" + std::to_string(weights->vocabSize()) +
                " x " + std::to_string(weights->hiddenSize()) + ")");
  return weights;
}

Qwen3Vocabulary Qwen3AsrModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / kVocabularyFile;
  if (!existsNoFollow(file)) throw Qwen3AsrError::modelNotFound(kVocabularyFile);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw systemError("Cannot open the vocabulary", file, errno ? errno : EIO);
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str());  // a parse error is thrown as it is
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  Qwen3Vocabulary vocabulary;
  vocabulary.reserve(json.size());
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!it.value().is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
    // An id names a row of the embedding table and a column of the logits; read as written (the
    // JSON reader would wrap 2^64 - 1 to -1).
    const bool inTable = it.value().is_number_unsigned()
                             ? it.value().get<uint64_t>() < static_cast<uint64_t>(Qwen3AsrConfig::vocabSize)
                             : it.value().get<int64_t>() >= 0 && it.value().get<int64_t>() < Qwen3AsrConfig::vocabSize;
    if (!inTable) throw Qwen3AsrError::invalidVocabulary();
    vocabulary[it.value().get<int64_t>()] = it.key();
  }
  logger().info("Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, ComputeUnits computeUnits) {
  const ExitRule::ModelWork work(throwQwen3LoadingExiting);
  return work.run([&] {
    ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger().info("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
    const auto started = std::chrono::steady_clock::now();
    Qwen3AsrModels models;
    models.audioEncoder = loadModel(kAudioEncoderName, folder, configuration);
    requireFeatures(*models.audioEncoder, {"mel_input"}, "audio_features");
    models.decoderStateful = loadModel(kDecoderName, folder, configuration);
    requireFeatures(*models.decoderStateful, {"hidden_states", "position_cos", "position_sin", "attention_mask"},
                    "logits");
    work.step();
    models.embeddingWeights = loadEmbeddingWeights(folder);
    logger().info("Loaded Qwen3-ASR models (2-model) in " + seconds(started) + "s");
    models.vocabulary = loadVocabulary(folder);
    return models;
  });
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               ComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwQwen3LoadingExiting);
  return work.run([&] { return load(download(variant, to, false, progressHandler), computeUnits); });
}

}  // namespace vornic
