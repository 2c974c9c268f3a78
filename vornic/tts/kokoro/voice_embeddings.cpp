/*
 * Turns a voice name and a token count into a style vector of checked length.
 * fetchVoiceEmbeddingData runs tryVoice for the requested voice and, when that yields nothing, for
 * the recommended one. tryVoice gets the parsed file from cachedVoiceEmbeddingPayload and lets
 * parseVoiceEmbeddingVector choose from it. Parsed files are kept by voice, chosen vectors by
 * voice and count, both under one non-recursive mutex, so a function that locks it must not be
 * called while it is held.
 */
#include "vornic/tts/kokoro/voice_embeddings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "vornic/core/error.h"
#include "vornic/core/json_text.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_resource_downloader.h"

namespace fs = std::filesystem;

namespace vornic::KokoroSynthesizer {
namespace {

// Guards the two caches and the search folder; never held while a file is read or parsed.
std::mutex voiceEmbeddingLock;
// Never destroyed, as every static a synthesis builds on first use: exit may come while a
// synthesis reads them (it waits for syntheses under way, but not for one that calls it).
std::map<std::string, VoiceEmbeddingPayload>& voiceEmbeddingPayloads() {
  static auto& map = *new std::map<std::string, VoiceEmbeddingPayload>;
  return map;
}
std::map<VoiceEmbeddingCacheKey, std::vector<float>>& voiceEmbeddingVectors() {
  static auto& map = *new std::map<VoiceEmbeddingCacheKey, std::vector<float>>;
  return map;
}
std::optional<fs::path>& searchDirectory() {
  static auto& dir = *new std::optional<fs::path>;
  return dir;
}

// Converts all or nothing: one element that is not a number rejects the whole array. An empty
// array gives an empty vector, which is left to the length check in fetchVoiceEmbeddingData.
std::optional<std::vector<float>> asVector(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) return std::nullopt;
    // A value a 32-bit float cannot hold would enter the style vector as an infinity.
    const double v = element.get<double>();
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well.
    if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
    out.push_back(static_cast<float>(v));
  }
  return out;
}

// Decimal integer names: optional sign, digits only, within 64 bits.
std::optional<int64_t> numericName(const std::string& name) {
  size_t i = 0;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) ++i;
  if (i == name.size()) return std::nullopt;
  for (size_t k = i; k < name.size(); ++k)
    if (name[k] < '0' || name[k] > '9') return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success, so a stale ERANGE
  // would reject a good name. The digit check above already refused leading blanks, which strtoll
  // would skip. "+12" and "012" both give 12.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(name.c_str(), &end, 10);
  if (errno == ERANGE || end != name.c_str() + name.size()) return std::nullopt;
  return v;
}

nlohmann::json readJsonFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read voice file", path, std::error_code(errno, std::generic_category()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A voice file is a vector, or an object of vectors (members holding vectors at most): what
  // lies deeper holds no vector the reader takes and is dropped while reading. Kept, a document
  // nested a hundred thousand deep overflowed the stack when the payload was copied.
  constexpr std::size_t kDeepestKept = 8;
  nlohmann::json json;
  try {
    json = parseShallow<nlohmann::json>(buffer.str(), kDeepestKept);
  } catch (const nlohmann::json::exception&) {
    // told below, as any other file that is not a list or an object
  }
  if (!(json.is_array() || json.is_object()))
    throw TTSError::corruptedModel(path.filename().string() + " (not a JSON array or object)");
  return json;
}

// The outcome for one voice. When vector is empty, lastLocation is the path for the error message:
// the first candidate if no file could be loaded, else the file that held no usable vector.
struct Attempt {
  std::optional<std::vector<float>> vector;
  fs::path lastLocation;
};

// Load failures become a warning and an empty attempt instead of an exception, which lets the
// caller go on to the fallback voice.
Attempt tryVoice(const std::string& voice, int phonemeCount, const fs::path& voicesDir) {
  const auto candidates = candidateVoiceEmbeddingURLs(voice, voiceSearchDirectory(), voicesDir);
  // front() is valid because the list ends with the voicesDir path even when no search folder is
  // set.
  Attempt attempt{std::nullopt, candidates.front()};
  VoiceEmbeddingPayload payload;
  try {
    payload = cachedVoiceEmbeddingPayload(voice, candidates);
  } catch (const std::exception& e) {
    logger().warning("Failed to load voice embedding for " + voice + ": " + describe(e));
    return attempt;
  }
  const VoiceEmbeddingCacheKey key{voice, phonemeCount};
  {
    // The lock covers only the lookup and the copy. Threads that miss together each parse and
    // store, and the last one replaces the entry.
    std::lock_guard lock(voiceEmbeddingLock);
    auto& vectors = voiceEmbeddingVectors();
    if (auto it = vectors.find(key); it != vectors.end()) {
      attempt.vector = it->second;
      return attempt;
    }
  }
  attempt.vector = parseVoiceEmbeddingVector(payload.json, voice, phonemeCount);
  // Only a found vector is stored, so a failed choice is parsed and warned about again on the next
  // call.
  if (attempt.vector) {
    std::lock_guard lock(voiceEmbeddingLock);
    voiceEmbeddingVectors()[key] = *attempt.vector;
  } else {
    logger().warning("Voice embedding payload lacked usable vector for " + voice + " at " +
                     payload.sourceURL.string());
    attempt.lastLocation = payload.sourceURL;
  }
  return attempt;
}

}  // namespace

// Affects only voices not read yet: parsed files are cached by name alone, so a voice already
// loaded keeps its payload after the folder changes.
void setVoiceSearchDirectory(std::optional<fs::path> directory) {
  std::lock_guard lock(voiceEmbeddingLock);
  searchDirectory() = std::move(directory);
}

std::optional<fs::path> voiceSearchDirectory() {
  std::lock_guard lock(voiceEmbeddingLock);
  return searchDirectory();
}

std::vector<fs::path> candidateVoiceEmbeddingURLs(const std::string& voice, const std::optional<fs::path>& dir,
                                                  const fs::path& voicesDir) {
  const std::string file = voice + ".json";
  std::vector<fs::path> out;
  if (dir) {
    out.push_back(*dir / "voices" / file);
    out.push_back(*dir / file);
  }
  out.push_back(voicesDir / file);
  return out;
}

VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice, const std::vector<fs::path>& candidates) {
  {
    std::lock_guard lock(voiceEmbeddingLock);
    auto& payloads = voiceEmbeddingPayloads();
    if (auto it = payloads.find(voice); it != payloads.end()) return it->second;
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent and the next
    // one is tried. A file that exists but cannot be read or parsed throws instead, and later
    // candidates are not reached.
    if (!fs::exists(candidate, ec)) continue;
    VoiceEmbeddingPayload payload{candidate, readJsonFile(candidate)};
    std::lock_guard lock(voiceEmbeddingLock);
    voiceEmbeddingPayloads()[voice] = payload;
    return payload;
  }
  std::string paths;
  for (size_t i = 0; i < candidates.size(); ++i) paths += (i ? ", " : "") + candidates[i].string();
  throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + paths);
}

std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                            int phonemeCount) {
  if (auto v = asVector(json)) return v;
  if (!json.is_object()) return std::nullopt;
  // A member that is present but is no vector does not end the search; the next rule gets its
  // turn.
  if (auto it = json.find("embedding"); it != json.end())
    if (auto v = asVector(*it)) return v;
  if (auto it = json.find(voiceID); it != json.end())
    if (auto v = asVector(*it)) return v;

  // With members "100", "200" and "300", a count of 200 takes "200" exactly, 250 takes "200" as
  // the largest below, and 50 finds neither and drops to the last loop.
  std::vector<std::pair<int64_t, std::vector<float>>> numbered;
  for (const auto& [name, value] : json.items()) {
    auto number = numericName(name);
    if (!number) continue;
    if (auto v = asVector(value)) numbered.emplace_back(*number, std::move(*v));
  }
  // Different names can carry the same number, such as "+7" and "7". The stable sort keeps them in
  // member order, so an exact match takes the first of them and the backward walk takes the last.
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : numbered)
    if (n == phonemeCount) return v;
  for (auto it = numbered.rbegin(); it != numbered.rend(); ++it)
    if (it->first < phonemeCount) return it->second;
  // nlohmann::json iterates object members by name as text, not by number: with "20" and "100" and
  // a count of 5, "100" comes first and is chosen.
  for (const auto& [name, value] : json.items())
    if (auto v = asVector(value)) return v;
  return std::nullopt;
}

VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, int phonemeCount, int expectedDimension) {
  // The name becomes a file name: anything but a plain name is refused, not replaced.
  if (!TtsResourceDownloader::isPlainVoiceName(voice))
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; not a plain voice name");
  const fs::path voicesDir = TtsResourceDownloader::voicesDirectory();
  fs::create_directories(voicesDir);
  const std::string fallback(TtsConstants::recommendedVoice);

  // Must be asked before tryVoice, which fills the cache; afterwards a fresh load would look like
  // a reuse and be logged at debug level.
  const bool readBefore = hasCachedVoiceEmbeddingPayload(voice);
  std::vector<std::string> tried = {voice};
  std::string used = voice;
  Attempt attempt = tryVoice(voice, phonemeCount, voicesDir);
  bool fromDisk = !readBefore;
  if (!attempt.vector) {
    // When the requested voice is itself the fallback, a second attempt would only repeat the
    // first, so it is skipped.
    if (voice != fallback) {
      logger().warning("Voice embedding for " + voice + " not found; falling back to " + fallback);
      tried.push_back(fallback);
      used = fallback;
      fromDisk = !hasCachedVoiceEmbeddingPayload(fallback);
      attempt = tryVoice(fallback, phonemeCount, voicesDir);
    }
    if (!attempt.vector) {
      std::string names;
      for (size_t i = 0; i < tried.size(); ++i) names += (i ? ", " : "") + tried[i];
      throw TTSError::modelNotFound("Voice embedding unavailable for " + names + "; checked " +
                                    attempt.lastLocation.string());
    }
  }
  const std::vector<float>& vector = *attempt.vector;
  // A vector of the wrong length throws at once, even for the requested voice; the fallback is
  // used only when no vector was found.
  if (static_cast<int>(vector.size()) != expectedDimension)
    throw TTSError::modelNotFound(fmt::format("Voice embedding for {} has unexpected length (expected {}, got {})", used,
                                              expectedDimension, vector.size()));
  double sum = 0;
  // Squares are summed in double: 1e30 squared is 1e60, which overflows a float but not a double.
  for (float x : vector) sum += static_cast<double>(x) * x;
  const float norm = static_cast<float>(std::sqrt(sum));
  const std::string line = fmt::format("{}, dim={}, l2norm={:.3f}", used, expectedDimension, norm);
  if (fromDisk) {
    logger().info("Loaded voice embedding: " + line);
  } else {
    logger().debug("Reusing cached voice embedding: " + line);
  }
  return {used, vector, norm};
}

std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                             const std::vector<int>& inputIdCounts,
                                                             int embeddingDimension) {
  std::map<int, VoiceEmbeddingData> out;
  // The set drops repeated counts, so {12, 7, 12} leads to two fetches, for 7 and then 12. The
  // first fetch that throws ends the whole preparation.
  for (int count : std::set<int>(inputIdCounts.begin(), inputIdCounts.end()))
    out.emplace(count, fetchVoiceEmbeddingData(voice, count, embeddingDimension));
  return out;
}

// Needs a model cache bound to the calling thread, or requireModelCache throws before any voice
// file is looked for.
MultiArray loadVoiceEmbedding(const std::string& voice, int phonemeCount) {
  auto cache = requireModelCache();
  const int width = cache->referenceEmbeddingDimension();
  const VoiceEmbeddingData data = fetchVoiceEmbeddingData(voice, phonemeCount, width);
  return MultiArray::fromFloats(data.vector, {1, static_cast<int64_t>(data.vector.size())});
}

// True once the file has parsed as an array or object, even if no usable vector was found in it.
bool hasCachedVoiceEmbeddingPayload(const std::string& voice) {
  std::lock_guard lock(voiceEmbeddingLock);
  return voiceEmbeddingPayloads().count(voice) > 0;
}

// Both caches are cleared under one lock; the search folder stays as it was set.
void resetVoiceEmbeddingCachesForTesting() {
  std::lock_guard lock(voiceEmbeddingLock);
  voiceEmbeddingPayloads().clear();
  voiceEmbeddingVectors().clear();
}

}  // namespace vornic::KokoroSynthesizer
