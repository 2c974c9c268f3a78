#pragma once
// What the short-form model bundles share: their piece vocabulary file and the one folder a
// forced download may remove.
#include <filesystem>
#include <set>
#include <string>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/core/app_logger.h"

namespace vornic::detail {

// Reads "vocab.json" of a model folder: a JSON array of strings (id = position) or an object
// of decimal-integer keys (optional sign) to strings, keys that are not such integers skipped.
// Throws AsrModelsError::modelNotFound when the file is missing and
// AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary
// format") for any other content; read errors are thrown as they come.
AsrVocabulary loadPieceVocabulary(const std::filesystem::path& folder);

// Removes `storage`, the folder a bundle's repository is kept in, for a forced download. Only
// a real folder holding nothing but the bundle's model folders and the repository's .json and
// .txt files (and the named `bundleFiles`) is removed; anything else there is refused with
// AsrModelsError::downloadFailed so that a caller's own files are never deleted. Nothing at the
// path: nothing to do.
void removeBundleFolder(const std::filesystem::path& storage, const std::set<std::string>& modelFolders,
                        const std::set<std::string>& bundleFiles = {});

// The folder a bundle is fetched into for a caller's folder: its parent plus the cache name.
inline std::filesystem::path storageFolder(const std::filesystem::path& folder, const std::string& cacheName) {
  return folder.parent_path() / cacheName;
}

}  // namespace vornic::detail
