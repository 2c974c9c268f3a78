#pragma once
// The Kokoro synthesis pipeline: text (already preprocessed and sanitised) to 24 kHz speech.
// Its collaborators (model cache, lexicon assets, custom lexicon) come from the context bound by
// KokoroTtsManager (synthesizer_context.h).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vornic/tts/kokoro/lexicon_cache.h"
#include "vornic/tts/kokoro/synthesis_types.h"
#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic::KokoroSynthesizer {

using Vocabulary = std::unordered_map<std::string, int32_t>;

// Phonemes, cut into chunks that fit the models, run through the 5 s or 15 s variant
// concurrently, joined in order, normalised, optionally de-essed, sped up or down.
SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float voiceSpeed,
                                   std::optional<Variant> variantPreference,
                                   const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);
// synthesizeDetailed for a caller that holds the call's SynthesisInProgress (chunk_runner.h)
// already: KokoroTtsManager.
SynthesisResult synthesizeDetailedInProgress(const std::string& text, const std::string& voice, float voiceSpeed,
                                             std::optional<Variant> variantPreference,
                                             const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);
// The WAV bytes of synthesizeDetailed, logging the total time.
std::vector<uint8_t> synthesize(const std::string& text, const std::string& voice, float voiceSpeed,
                                std::optional<Variant> variantPreference,
                                const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);

// Whether synthesizing the text (sanitised) says anything: false exactly where synthesis fails
// with "No valid words found in text", that is where it can pronounce none of the words and the
// voice has none of the marks. Makes no audio.
bool saysAnything(const std::string& text, const std::string& voice, std::optional<Variant> variantPreference,
                  const std::vector<TtsPhoneticOverride>& phoneticOverrides);

// Both variants' input lengths, or the preferred one's twice.
TokenCapacities capacities(std::optional<Variant> preference);
int tokenBudget(std::optional<Variant> preference);
// The variant for a chunk of tokenCount input ids. Throws TTSError::processingFailed when it
// fits none allowed.
Variant selectVariant(int tokenCount, std::optional<Variant> preference, const TokenCapacities& capacities);
std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks, const Vocabulary& vocabulary,
                                          std::optional<Variant> preference, const TokenCapacities& capacities);

// [0, ids of the known phonemes..., 0]; unknown phonemes are skipped with a warning.
std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes, const Vocabulary& vocabulary);
std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes);

// One chunk through one variant: samples cut to the model's predicted length.
struct ChunkAudio {
  std::vector<float> samples;
  double predictionTime = 0;
};
// Samples kept of a model output of audioCount samples: cut to the predicted frames (when they
// give more than 0 samples), less the 5 s model's tail on clips shorter than 4.5 s.
int64_t chunkSampleCount(int64_t audioCount, std::optional<float> predictedFrames, Variant variant);
ChunkAudio synthesizeChunk(const TextChunk& chunk, const std::vector<int32_t>& inputIds, Variant variant,
                           int targetTokens, const std::vector<float>& referenceVector);

// Joins the chunk audio (sorted by index) with crossfades or pauses, normalises, post-processes
// and applies the speed factor.
SynthesisResult assembleChunks(const std::vector<ChunkSynthesisResult>& sortedResults,
                               const std::vector<ChunkEntry>& entries, const LexiconCache::Metrics& metrics,
                               float voiceSpeed, bool deEss);
// The speed change of one buffer: slower repeats samples, faster keeps every n-th.
std::vector<float> adjustSamples(const std::vector<float>& samples, float factor);
// Throws TTSError::processingFailed for a speed that is not a finite number above 0.
void checkVoiceSpeed(float voiceSpeed);

}  // namespace vornic::KokoroSynthesizer
