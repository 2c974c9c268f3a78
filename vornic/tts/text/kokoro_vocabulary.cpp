/*
 * Reads a JSON object of symbols and integer ids into a map, fetching the file first when it is
 * not in the cache folder. A getVocabulary() call that finds nothing stored loads outside the
 * lock, then stores the map under it and hands out a copy; later calls copy the stored map.
 * loadVocabulary() checks the structure step by step and throws on the first thing it cannot
 * accept, so a partly read map is not stored.
 */
#include "vornic/tts/text/kokoro_vocabulary.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vornic/core/private_temporary_file.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_registry.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/shared/tts_resource_downloader.h"

namespace vornic {
namespace fs = std::filesystem;

namespace {

constexpr double kInt32Min = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<int32_t>::max());

// An integer id, or nothing when it does not fit 32 bits.
std::optional<int32_t> integerId(const nlohmann::json& value) {
  // Unsigned values are tested before any signed conversion: 18446744073709551615 read as int64_t
  // would wrap to -1 and slip through the range check below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  const auto v = value.get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

KokoroVocabulary& KokoroVocabulary::shared() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static auto& instance = *new KokoroVocabulary();
  return instance;
}

KokoroVocabulary::Map KokoroVocabulary::getVocabulary() {
  {
    std::lock_guard lock(mutex_);
    if (isLoaded_) return vocabulary_;
  }
  Loaded loaded = loadVocabulary();
  Map vocabulary;
  {
    std::lock_guard lock(mutex_);
    // Never changed once stored: a load that finished first stays.
    if (!isLoaded_) {
      vocabulary_ = std::move(loaded.map);
      isLoaded_ = true;
    }
    // Copied under the lock, so the caller's map is unaffected by a later unloadForTesting().
    vocabulary = vocabulary_;
  }
  // Logged even when another thread's map was kept, since this thread did read the file.
  logger_.info(loaded.line);
  return vocabulary;
}

void KokoroVocabulary::unloadForTesting() {
  std::lock_guard lock(mutex_);
  vocabulary_.clear();
  isLoaded_ = false;
}

KokoroVocabulary::Loaded KokoroVocabulary::loadVocabulary() {
  const fs::path cacheDirectory = TtsModels::getCacheDirectory();
  const fs::path file = TtsModels::kokoroModelFolder(cacheDirectory) / fileName;
  std::error_code ec;
  // With the error_code overload a failed lookup counts as a missing file and leads to the
  // download instead of throwing.
  if (!fs::exists(file, ec)) {
    logger_.info("Vocabulary file not found in cache, downloading...");
    downloadVocabularyFile(cacheDirectory);
  }

  auto readFailed = [&](const std::string& reason) {
    logger_.error("Failed to read vocabulary at " + file.string() + ": " + reason);
    return TTSError::processingFailed("Failed to read Kokoro vocabulary: " + reason);
  };
  std::string bytes;
  try {
    bytes = readFileContents(file);
  } catch (const fs::filesystem_error& e) {
    throw readFailed(e.code().message());
  }

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    // A parse error becomes null, which the object check below refuses together with valid JSON of
    // another kind.
    json = nullptr;
  }
  if (!json.is_object()) {
    logger_.error("Unexpected vocabulary JSON structure");
    throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
  }
  auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) {
    logger_.error("Missing 'vocab' key in vocabulary JSON");
    throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
  }

  // Ids outside 32 bits are not part of the format: such a file is refused as a whole.
  auto outOfRange = [&](const std::string& key) {
    logger_.error("Vocabulary id out of range for '" + key + "'");
    return TTSError::processingFailed("Kokoro vocabulary id out of range for '" + key + "'");
  };

  Map map;
  bool allIntegers = true;
  // One value that is not an integer sends the whole map to the second loop; an empty object
  // counts as all integers and gives zero entries.
  for (const auto& [key, value] : vocab->items()) allIntegers = allIntegers && value.is_number_integer();
  if (allIntegers) {
    for (const auto& [key, value] : vocab->items()) {
      auto id = integerId(value);
      if (!id) throw outOfRange(key);
      map[key] = *id;
    }
    // Taken before the move, since the list below is evaluated left to right and map is already
    // moved from when the line is built.
    const size_t count = map.size();
    return {std::move(map), "Loaded " + std::to_string(count) + " vocabulary entries from integer map"};
  }
  for (const auto& [key, value] : vocab->items()) {
    if (value.is_number_integer()) {
      auto id = integerId(value);
      if (!id) throw outOfRange(key);
      map[key] = *id;
    } else if (value.is_number_float()) {
      const double v = value.get<double>();
      // The limits are one wider because trunc follows: 2147483647.5 becomes 2147483647 and is
      // kept, while 2147483648.0 is refused, as casting it would be undefined. NaN fails both
      // comparisons, hence the isfinite test.
      if (!std::isfinite(v) || v <= kInt32Min - 1.0 || v >= kInt32Max + 1.0) throw outOfRange(key);
      map[key] = static_cast<int32_t>(std::trunc(v));
    }
    // Entries that are not numbers are skipped.
  }
  const size_t count = map.size();
  return {std::move(map), "Loaded " + std::to_string(count) + " vocabulary entries from generic map"};
}

void KokoroVocabulary::downloadVocabularyFile(const fs::path& cacheDirectory) {
  const fs::path folder = TtsModels::kokoroModelFolder(cacheDirectory);
  // This call and resolveModel() stand outside the try block, so their exceptions reach the caller
  // unwrapped.
  fs::create_directories(folder);
  AssetDownloader::Descriptor descriptor;
  descriptor.description = fileName;
  descriptor.remoteURL = ModelRegistry::resolveModel(TtsResourceDownloader::kokoroRepository, fileName);
  descriptor.destinationURL = folder / fileName;
  descriptor.skipIfExists = true;
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
  try {
    AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger_);
  } catch (const std::exception& e) {
    logger_.error("Failed to download vocabulary: " + describe(e));
    throw TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + describe(e));
  }
}

}  // namespace vornic
