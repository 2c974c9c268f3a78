#pragma once
// Where the flow-matching engine's models, constant files and voice prompts live, and how they
// are fetched from the model hub when missing. Keeps no state.
#include <filesystem>
#include <optional>
#include <string>

#include "vornic/hub/download_utils.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"

namespace vornic::PocketTtsResourceDownloader {

// The repository folder (base / "Models" / "pocket-tts"); base is `directory` or ~/.cache/vornic.
// Downloads the repository when any required entry is missing, and fails with
// PocketTTSError::downloadFailed naming what is still missing afterwards.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});

// The location of "mimi_encoder.mlmodelc", fetched (with the repository first) when missing.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory = std::nullopt);

PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);

// A stock voice prompt, fetched once when its file is missing. A fetched file is checked before
// it is written, and written through a temporary file, so a bad download leaves nothing behind.
PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

}  // namespace vornic::PocketTtsResourceDownloader
