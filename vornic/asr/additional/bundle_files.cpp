/*
 * Reads the vocabulary of a model bundle and clears its folder before a forced download. Reading
 * delegates to the general piece loader and turns its error kinds into the errors bundle callers
 * expect. Removal inspects the whole top level first and deletes only afterwards, so a refusal
 * leaves the folder untouched.
 */
#include "vornic/asr/additional/bundle_files.h"

#include <system_error>

namespace vornic::detail {

namespace fs = std::filesystem;

AsrVocabulary loadPieceVocabulary(const fs::path& folder) {
  const fs::path file = folder / "vocab.json";
  try {
    // The qualified name is needed: the function being defined hides the outer one of the same
    // name.
    return vornic::loadPieceVocabulary(file, PieceShapes::arrayOrObject);
  } catch (const PieceVocabularyError& e) {
    switch (e.kind()) {
      case PieceVocabularyError::Kind::missing: throw AsrModelsError::modelNotFound("vocab.json", file);
      case PieceVocabularyError::Kind::cannotOpen:
        throw fs::filesystem_error("cannot open the vocabulary", file, std::make_error_code(std::errc::io_error));
      default:
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
  }
}

void removeBundleFolder(const fs::path& storage, const std::set<std::string>& modelFolders,
                        const std::set<std::string>& bundleFiles) {
  std::error_code ec;
  // The status is that of the path itself, so a symbolic link is refused, even one to a folder.
  const fs::file_status status = fs::symlink_status(storage, ec);
  if (!fs::exists(status)) return;
  const auto refuse = [&storage](const std::string& why) {
    return AsrModelsError::downloadFailed("refusing to remove " + storage.string() + " for a fresh download: " + why);
  };
  if (!fs::is_directory(status)) throw refuse("it is not a model folder");
  for (const auto& entry : fs::directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    // Links are not followed here either, so a link named like a model folder counts as foreign.
    const fs::file_status s = entry.symlink_status();
    const bool modelFolder = modelFolders.count(name) != 0 && fs::is_directory(s);
    const bool metadata = fs::is_regular_file(s) && (entry.path().extension() == ".json" ||
                                                     entry.path().extension() == ".txt" || bundleFiles.count(name) != 0);
    if (!modelFolder && !metadata) throw refuse("it holds '" + name + "', which is not part of the models");
  }
  fs::remove_all(storage);  // a failure is thrown
}

}  // namespace vornic::detail
