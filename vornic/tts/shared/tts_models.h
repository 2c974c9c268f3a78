#pragma once
#include <filesystem>

namespace vornic::TtsModels {

// The synthesis cache folder, ~/.cache/vornic, created with any missing parents. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path getCacheDirectory();

// Same folder; the public name callers outside the engine use.
std::filesystem::path cacheDirectoryURL();

// The folder of the Kokoro models, vocabulary and lexicons inside a cache folder.
inline std::filesystem::path kokoroModelFolder(const std::filesystem::path& cacheDirectory) {
  return cacheDirectory / "Models" / "kokoro";
}

}  // namespace vornic::TtsModels
