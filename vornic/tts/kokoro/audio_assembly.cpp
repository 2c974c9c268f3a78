/*
 * Joins the samples of synthesised chunks into one signal, scales and optionally de-esses it, and
 * returns it as WAV bytes with per-chunk info and diagnostics. The audio is kept in two forms: the
 * joined signal, and one buffer per chunk that gets the same scaling and filter settings. When the
 * voice speed changes nothing, the joined signal is the output; otherwise the output is rebuilt
 * from the speed-adjusted chunk buffers, laid end to end.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vornic/audio/audio_wav.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/kokoro_synthesizer.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/audio_post_processor.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic::KokoroSynthesizer {
namespace {

// At 24 samples per millisecond this is an 8 ms overlap.
constexpr size_t kCrossfadeSamples = 192;
constexpr int kPauseSamplesPerMs = 24;
constexpr float kDeEssAmount = -3.0f;
constexpr float kSmallestSpeed = 0.1f;
constexpr float kSpeedTolerance = 0.01f;
constexpr float kRate = static_cast<float>(TtsConstants::audioSampleRate);

// How a speed factor changes a buffer: each sample repeated `repeat` times, or every
// `stride`-th kept. Both 1: nothing changes.
struct SpeedStep {
  int repeat = 1;
  int stride = 1;
};

SpeedStep speedStep(float factor) {
  // std::max would return a NaN first argument unchanged, so NaN is mapped to the floor by hand.
  // The floor limits repeat to 10.
  const float f = std::isnan(factor) ? kSmallestSpeed : std::max(factor, kSmallestSpeed);
  if (std::fabs(f - 1.0f) < kSpeedTolerance) return {};
  if (f < 1.0f) return {std::max(1, static_cast<int>(std::lround(1.0f / f))), 1};
  const float whole = std::trunc(f);
  // The cap keeps the cast within int, even for an infinite factor.
  return {1, whole < 2.0f ? 1 : static_cast<int>(std::min(whole, 1e9f))};
}

// With a pause of 1 ms or more the samples follow that much silence; otherwise the two sides
// overlap in a linear crossfade, which shortens the result: 1000 samples joined with 500 give
// 1308.
void appendJoined(std::vector<float>& signal, const std::vector<float>& samples, int previousPauseMs, bool first) {
  if (first) {
    signal.insert(signal.end(), samples.begin(), samples.end());
    return;
  }
  if (previousPauseMs >= 1) {
    signal.insert(signal.end(), static_cast<size_t>(previousPauseMs) * kPauseSamplesPerMs, 0.0f);
    signal.insert(signal.end(), samples.begin(), samples.end());
    return;
  }
  const size_t g = std::min({kCrossfadeSamples, signal.size(), samples.size()});
  if (g == 0) {
    signal.insert(signal.end(), samples.begin(), samples.end());
    return;
  }
  const size_t base = signal.size() - g;
  for (size_t j = 0; j < g; ++j) {
    // Runs from 0 at the first overlapped sample to 1 at the last. An overlap of one sample would
    // divide by zero, so it takes the new sample outright.
    const float r = g == 1 ? 1.0f : static_cast<float>(j) / static_cast<float>(g - 1);
    signal[base + j] = signal[base + j] * (1.0f - r) + samples[j] * r;
  }
  signal.insert(signal.end(), samples.begin() + static_cast<std::ptrdiff_t>(g), samples.end());
}

std::vector<uint8_t> wavBytes(const std::vector<float>& samples) {
  return AudioWAV::data(samples, static_cast<double>(TtsConstants::audioSampleRate));
}

}  // namespace

void checkVoiceSpeed(float voiceSpeed) {
  if (!std::isfinite(voiceSpeed) || voiceSpeed <= 0.0f)
    throw TTSError::processingFailed(fmt::format("Invalid voice speed {}: it must be a finite number above 0", voiceSpeed));
}

// Seven samples at stride 3 keep indices 0, 3 and 6; the extra slot in the reserve covers the
// partial last step. The sample rate stays the same, so pitch moves with speed.
std::vector<float> adjustSamples(const std::vector<float>& samples, float factor) {
  const SpeedStep step = speedStep(factor);
  if (step.repeat > 1) {
    std::vector<float> out;
    out.reserve(samples.size() * static_cast<size_t>(step.repeat));
    for (float s : samples) out.insert(out.end(), static_cast<size_t>(step.repeat), s);
    return out;
  }
  if (step.stride > 1) {
    std::vector<float> out;
    out.reserve(samples.size() / static_cast<size_t>(step.stride) + 1);
    for (size_t i = 0; i < samples.size(); i += static_cast<size_t>(step.stride)) out.push_back(samples[i]);
    return out;
  }
  return samples;
}

// Expects the results in playing order, each index naming its slot in entries; an index out of
// range makes at() throw. An entry without a result keeps an empty buffer.
SynthesisResult assembleChunks(const std::vector<ChunkSynthesisResult>& sortedResults,
                               const std::vector<ChunkEntry>& entries, const LexiconCache::Metrics& metrics,
                               float voiceSpeed, bool deEss) {
  checkVoiceSpeed(voiceSpeed);
  std::vector<std::vector<float>> buffers(entries.size());
  size_t total = 0;
  for (const auto& r : sortedResults) total += r.samples.size();
  // A negative pause must count as 0 here, as the cast to size_t would turn it into a huge
  // reserve.
  for (const auto& e : entries) total += static_cast<size_t>(std::max(e.info.pauseAfterMs, 0)) * kPauseSamplesPerMs;
  std::vector<float> signal;
  signal.reserve(total);
  double totalPrediction = 0;
  int64_t totalFrames = 0;

  bool first = true;
  for (const auto& result : sortedResults) {
    const size_t k = static_cast<size_t>(result.index);
    const size_t count = result.samples.size();
    buffers.at(k) = result.samples;
    logger().info(fmt::format("Chunk {} model prediction latency: {:.3f}s", k + 1, result.predictionTime));
    const int64_t frames = static_cast<int64_t>(count) / TtsConstants::kokoroFrameSamples;
    totalFrames += frames;
    logger().info(fmt::format("Chunk {} duration: {:.3f}s ({} frames)", k + 1,
                              static_cast<double>(count) / TtsConstants::audioSampleRate, frames));
    // The gap before a chunk belongs to the entry before it; appendJoined ignores it for the first
    // result.
    const int previousPause = k >= 1 ? entries.at(k - 1).info.pauseAfterMs : 0;
    appendJoined(signal, result.samples, previousPause, first);
    first = false;
    totalPrediction += result.predictionTime;
  }
  if (signal.empty()) throw TTSError::processingFailed("Synthesis produced no samples");

  float peak = 0;
  for (float s : signal) peak = std::max(peak, std::fabs(s));
  // One peak serves the signal and the buffers, which keeps the chunks' relative loudness: with a
  // peak of 0.5, 0.25 becomes 0.5. Pure silence is skipped to avoid dividing by zero.
  if (peak > 0) {
    for (float& s : signal) s /= peak;
    for (auto& b : buffers)
      for (float& s : b) s /= peak;
  }

  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(signal, kRate, kDeEssAmount, false);
    for (auto& b : buffers) AudioPostProcessor::applyTtsPostProcessing(b, kRate, kDeEssAmount, false);
  }

  std::vector<uint8_t> wav = wavBytes(signal);

  std::vector<ChunkInfo> chunks;
  chunks.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const ChunkInfoTemplate& t = entries[k].info;
    chunks.push_back({t.index, t.text, t.wordCount, t.words, t.atoms, t.pauseAfterMs, t.tokenCount,
                      std::move(buffers[k]), t.variant});
  }
  logger().notice(fmt::format("Total model prediction time: {:.3f}s for {} chunk(s), {} total {}", totalPrediction,
                              chunks.size(), totalFrames, totalFrames == 1 ? "frame" : "frames"));

  Diagnostics diagnostics;
  for (const auto& e : entries) {
    if (diagnostics.variantFootprints.count(e.info.variant)) continue;
    try {
      const auto folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory()) / e.info.variant.fileName();
      // The right side is evaluated before the map entry is made, so a throw leaves no empty entry
      // behind.
      diagnostics.variantFootprints[e.info.variant] = directorySize(folder);
    } catch (const std::exception&) {
      // Diagnostics only: a cache folder that cannot be found leaves the variant out.
    }
  }
  diagnostics.lexiconEntryCount = metrics.entryCount;
  diagnostics.lexiconEstimatedBytes = 2 * static_cast<int64_t>(metrics.utf16Length);
  diagnostics.audioSampleBytes = 4 * static_cast<int64_t>(signal.size());
  diagnostics.outputWavBytes = static_cast<int64_t>(wav.size());

  const SpeedStep step = speedStep(voiceSpeed);
  // A factor that changes no buffer keeps the joined output with its crossfades.
  if (step.repeat == 1 && step.stride == 1) return {std::move(wav), std::move(chunks), diagnostics};

  std::vector<float> rebuilt;
  for (auto& c : chunks) {
    // Stored back so each chunk's samples match what the rebuilt WAV holds.
    c.samples = adjustSamples(c.samples, voiceSpeed);
    rebuilt.insert(rebuilt.end(), c.samples.begin(), c.samples.end());
  }
  std::vector<uint8_t> rebuiltWav = wavBytes(rebuilt);
  diagnostics = diagnostics.updating(4 * static_cast<int64_t>(rebuilt.size()), static_cast<int64_t>(rebuiltWav.size()));
  return {std::move(rebuiltWav), std::move(chunks), diagnostics};
}

}  // namespace vornic::KokoroSynthesizer
