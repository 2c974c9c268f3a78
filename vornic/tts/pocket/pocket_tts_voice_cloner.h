#pragma once
// Turns a 1 to 30 s recording into voice conditioning through the Mimi encoder model, and keeps
// cloned voices in files of raw little-endian floats (the stock voice prompt layout).
#include <filesystem>
#include <span>
#include <vector>

#include "vornic/ml/model.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"

namespace vornic::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;
inline constexpr int maxVoiceFrames = 250;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 30.0;

// Any audio file the converter reads, mixed to mono at 24 kHz.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const Model& encoder);
// Mono 24 kHz samples.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const Model& encoder);

// Replaces the file through a temporary file beside it: a failed write leaves the old file.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace vornic::PocketTtsVoiceCloner
