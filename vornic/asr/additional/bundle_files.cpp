#include "vornic/asr/additional/bundle_files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

namespace vornic::detail {

namespace fs = std::filesystem;

namespace {

// Base 10 with an optional sign, ASCII digits only, within the token-id range.
std::optional<int> parseKey(const std::string& key) {
  size_t at = 0;
  bool negative = false;
  if (at < key.size() && (key[at] == '+' || key[at] == '-')) negative = key[at++] == '-';
  if (at == key.size()) return std::nullopt;
  long long magnitude = 0;
  for (; at < key.size(); ++at) {
    const char c = key[at];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

AsrModelsError unexpectedFormat() {
  return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
}

}  // namespace

AsrVocabulary loadPieceVocabulary(const fs::path& folder) {
  const fs::path file = folder / "vocab.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) throw AsrModelsError::modelNotFound("vocab.json", file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open the vocabulary", file, std::make_error_code(std::errc::io_error));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read the vocabulary", file, std::make_error_code(std::errc::io_error));

  // Document order, so that of two keys naming one id the later one wins.
  const auto json = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  const auto allStrings = [&json] {
    return std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); });
  };
  AsrVocabulary vocabulary;
  if (json.is_array() && allStrings()) {
    int id = 0;
    for (const auto& piece : json) vocabulary[id++] = piece.template get<std::string>();
  } else if (json.is_object() && allStrings()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (auto id = parseKey(it.key())) vocabulary[*id] = it.value().template get<std::string>();
    }
  } else {
    throw unexpectedFormat();
  }
  return vocabulary;
}

void removeBundleFolder(const fs::path& storage, const std::set<std::string>& modelFolders,
                        const std::set<std::string>& bundleFiles) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(storage, ec);
  if (!fs::exists(status)) return;
  const auto refuse = [&storage](const std::string& why) {
    return AsrModelsError::downloadFailed("refusing to remove " + storage.string() + " for a fresh download: " + why);
  };
  if (!fs::is_directory(status)) throw refuse("it is not a model folder");
  for (const auto& entry : fs::directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    const fs::file_status s = entry.symlink_status();
    const bool modelFolder = modelFolders.count(name) != 0 && fs::is_directory(s);
    const bool metadata = fs::is_regular_file(s) && (entry.path().extension() == ".json" ||
                                                     entry.path().extension() == ".txt" || bundleFiles.count(name) != 0);
    if (!modelFolder && !metadata) throw refuse("it holds '" + name + "', which is not part of the models");
  }
  fs::remove_all(storage);  // a failure is thrown
}

}  // namespace vornic::detail
