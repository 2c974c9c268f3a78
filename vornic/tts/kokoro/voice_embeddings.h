#pragma once
// Voice vectors: where voice files are looked for, the JSON forms they take, which vector a
// chunk gets by its token count, the "af_heart" fall-back, and two process-wide caches.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornic/ml/multi_array.h"

namespace vornic::KokoroSynthesizer {

struct VoiceEmbeddingPayload {
  std::filesystem::path sourceURL;
  nlohmann::json json;  // an array or an object
};

struct VoiceEmbeddingCacheKey {
  std::string voiceID;
  int phonemeCount = 0;
  bool operator<(const VoiceEmbeddingCacheKey& o) const {
    return voiceID != o.voiceID ? voiceID < o.voiceID : phonemeCount < o.phonemeCount;
  }
  bool operator==(const VoiceEmbeddingCacheKey&) const = default;
};

struct VoiceEmbeddingData {
  std::string voiceID;  // the voice whose file supplied the vector
  std::vector<float> vector;
  float l2Norm = 0;
};

// A folder whose "voices/<voice>.json" and "<voice>.json" are tried before the downloaded
// voices. None by default: the process's current folder is never searched unless a caller
// names it here, so files another user left there are not picked up.
void setVoiceSearchDirectory(std::optional<std::filesystem::path> directory);
std::optional<std::filesystem::path> voiceSearchDirectory();

// The files tried for a voice, in order: searchDirectory/voices/<voice>.json and
// searchDirectory/<voice>.json (only with a search directory), then voicesDir/<voice>.json.
std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice,
                                                               const std::optional<std::filesystem::path>& searchDirectory,
                                                               const std::filesystem::path& voicesDir);

// The voice's parsed file, read from the first candidate that exists and kept for the process.
// Throws TTSError::modelNotFound when none exists; read and parse errors propagate.
VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice,
                                                  const std::vector<std::filesystem::path>& candidates);

// The vector a file gives for a phoneme count: a plain array; else member "embedding"; else a
// member named after the voice; else the member whose number equals the count, else the one
// with the largest number below it, else the first member that is a vector. A vector is an
// array of numbers that 32-bit floats hold.
std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                            int phonemeCount);

// The voice's vector for a count (or "af_heart"'s when the voice has none), checked against the
// model's reference width. Throws TTSError::modelNotFound.
VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, int phonemeCount, int expectedDimension);

// One lookup per distinct input-id count.
std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                             const std::vector<int>& inputIdCounts,
                                                             int embeddingDimension);

// The vector as a [1, width] float array, width from the bound model cache.
MultiArray loadVoiceEmbedding(const std::string& voice, int phonemeCount);

// Whether the voice's file has been read in this process.
bool hasCachedVoiceEmbeddingPayload(const std::string& voice);

// Tests only: forgets every parsed file and chosen vector.
void resetVoiceEmbeddingCachesForTesting();

}  // namespace vornic::KokoroSynthesizer
