#pragma once
// Fetches the synthesis resources the model download does not bring: lexicon files and the
// per-voice embedding files, each only when it is not on disk yet.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornic::TtsResourceDownloader {

// The hub repository the Kokoro resources come from.
inline constexpr const char* kokoroRepository = "Tessaro/kokoro-82m-coreml";

// A voice name becomes a file name and a hub path: only letters, digits, "_" and "-", at
// most 64 characters, may do that.
bool isPlainVoiceName(std::string_view voice);

// The path of a lexicon file in the Kokoro model folder, downloading it from the Kokoro
// repository first when it is missing. The name must be a plain file name. Throws
// TTSError::modelNotFound when the download fails; folder and address errors propagate.
std::filesystem::path ensureLexiconFile(const std::string& name);

// The folder downloaded voice files live in: cache + "Models/kokoro/voices" (not created).
std::filesystem::path voicesDirectory();

// The bytes of the voice's embedding JSON from the hub; writes nothing. Throws
// TTSError::modelNotFound("Voice embedding JSON unavailable for <voice>: ...").
std::string downloadVoiceEmbedding(const std::string& voice);

// Makes sure voicesDirectory()/<voice>.json exists, fetching it (written atomically) when it
// does not. Throws TTSError::modelNotFound for names that are not plain and failed fetches.
void ensureVoiceEmbedding(const std::string& voice);

}  // namespace vornic::TtsResourceDownloader
