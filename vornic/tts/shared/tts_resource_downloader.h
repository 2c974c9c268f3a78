#pragma once
#include <filesystem>
#include <string>

namespace vornic::TtsResourceDownloader {

// The hub repository the Kokoro resources come from.
inline constexpr const char* kokoroRepository = "Tessaro/kokoro-82m-coreml";

// The path of a lexicon file in the Kokoro model folder, downloading it from the Kokoro
// repository first when it is missing. The name must be a plain file name. Throws
// TTSError::modelNotFound when the download fails; folder and address errors propagate.
std::filesystem::path ensureLexiconFile(const std::string& name);

}  // namespace vornic::TtsResourceDownloader
