/*
 * Voice conditioning is produced here from a recording, or read back from a file written earlier.
 * A path is first decoded to mono samples, then handled like samples passed in directly: the
 * length is checked, the audio is padded to whole frames, the encoder runs, and its output is
 * flattened to one row of floats per frame. Saving writes those floats with no header, so loading
 * has to derive the frame count from the file size alone. No state is kept between calls except
 * the logger.
 */
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vornic/audio/audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/ml/feature_value.h"
#include "vornic/tts/pocket/pocket_tts_file_reader.h"

namespace vornic::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsVoiceCloner");  // never destroyed: see AppLogger
  return *log;
}

// Decoding failures and an empty result both surface as processingFailed, so callers need not know
// the converter's own exception types.
std::vector<float> loadAudio(const fs::path& file) {
  try {
    AudioConverter converter(AudioFormat::floatMono(sampleRate), false);
    std::vector<float> samples = converter.resampleAudioFile(file);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& e) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + e.what());
  }
}

}  // namespace

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const Model& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const Model& encoder) {
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  // Both limits are inclusive: at 24000 samples a second, exactly 24000 and exactly 720000 samples
  // pass.
  if (duration < minDurationSeconds)
    throw PocketTTSError::processingFailed(
        fmt::format("Audio too short for voice cloning: {:.1f}s (minimum 1.0s required)", duration));
  if (duration > maxDurationSeconds)
    throw PocketTTSError::processingFailed(
        fmt::format("Audio too long for voice cloning: {:.1f}s (maximum 30.0s allowed)", duration));
  // Rounds up to a whole number of frames. One second is 12.5 frames, so 24000 samples become 13 *
  // 1920 = 24960, the last 960 of them silence.
  const size_t padded = (samples.size() + frameSize - 1) / frameSize * frameSize;
  logger().info(fmt::format("Encoding {} samples ({:.1f}s)", padded, duration));

  MultiArray audio({1, 1, static_cast<int64_t>(padded)}, MultiArrayDataType::Float32);
  float* data = audio.data<float>();
  std::copy(samples.begin(), samples.end(), data);
  // The tail must be written too, or the encoder would read whatever the array held past the
  // recording.
  std::fill(data + samples.size(), data + padded, 0.0f);
  DictionaryFeatureProvider input({{"audio", FeatureValue(audio)}});
  auto output = encoder.prediction(input);

  const MultiArray conditioning = output->multiArray("conditioning");
  // The rank is checked before dimensions 1 and 2 are read as frame count and width.
  if (!conditioning || conditioning.shape().size() < 3)
    throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  const int64_t frames = conditioning.shape()[1];
  const int64_t width = conditioning.shape()[2];
  logger().info("Encoded " + std::to_string(frames) + " frames, using " +
                std::to_string(std::min<int64_t>(frames, maxVoiceFrames)));
  // Only the first maxVoiceFrames frames are kept; loadVoice refuses more, so a longer result
  // could be saved but not loaded again.
  const int64_t used = std::min<int64_t>(frames, maxVoiceFrames);

  // Elements [0, f, d] in row-major order, whatever the array's strides and element type.
  std::vector<float> values;
  // The clamp keeps a negative product from turning into a huge size_t.
  values.reserve(static_cast<size_t>(std::max<int64_t>(used * width, 0)));
  for (int64_t f = 0; f < used; ++f)
    for (int64_t d = 0; d < width; ++d) values.push_back(conditioning.floatAt({0, f, d}));
  // The loop pushed used * width values, so this compares the encoder's width with embeddingDim,
  // the row size loadVoice relies on.
  if (static_cast<int64_t>(values.size()) != used * PocketTtsConstants::embeddingDim)
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(values.size()) +
                                           ", expected " + std::to_string(used * PocketTtsConstants::embeddingDim));
  return PocketTtsVoiceData{std::move(values), static_cast<int>(used)};
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  // Four bytes per float; the frame count is not stored.
  std::string bytes(voice.audioPrompt.size() * 4, '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
  AssetDownloader::defaultDataWriter(bytes, file);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
  // The size rule is checked before reading: a huge (or sparse) file is refused unread.
  const size_t maxBytes = static_cast<size_t>(maxVoiceFrames) * PocketTtsConstants::embeddingDim * 4 + 3;
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) throw fs::filesystem_error("Cannot open voice file", file, ec);
  const std::string bytes =
      size > maxBytes ? std::string() : PocketTtsFiles::readUpTo(file, maxBytes + 1, "voice file");
  // An oversized file keeps its real size here while bytes stays empty. One of the two checks
  // below then throws, which is what keeps the memcpy from reading past bytes.
  const uintmax_t b = size > maxBytes ? size : bytes.size();
  // An empty file needs the b < 4 test, since zero floats would pass the remainder test.
  if (b < 4 || (b / 4) % PocketTtsConstants::embeddingDim != 0)
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                           " bytes (not divisible by embedding dim 1024)");
  const uintmax_t frames = b / 4 / PocketTtsConstants::embeddingDim;
  if (frames > static_cast<size_t>(maxVoiceFrames))
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 250)");
  std::vector<float> values(b / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(b / 1024) + " KB)");
  return PocketTtsVoiceData{std::move(values), static_cast<int>(frames)};
}

}  // namespace vornic::PocketTtsVoiceCloner
