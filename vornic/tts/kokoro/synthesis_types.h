#pragma once
// The records of one synthesis: what is known of each chunk before and after inference, and
// the result the pipeline returns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vornic/hub/model_names.h"
#include "vornic/tts/text/text_chunk.h"

namespace vornic::KokoroSynthesizer {

using Variant = ModelNames::TTS::Variant;

// Input lengths (input-id slots) of the two variants.
struct TokenCapacities {
  int shortTokens = 0;  // fiveSecond
  int longTokens = 0;   // fifteenSecond
  int capacity(Variant variant) const { return variant == Variant::fifteenSecond ? longTokens : shortTokens; }
};

struct ChunkInfoTemplate {
  int index = 0;
  std::string text;
  int wordCount = 0;
  std::vector<std::string> words;
  std::vector<std::string> atoms;
  int pauseAfterMs = 0;
  int tokenCount = 0;  // min(input ids, targetTokens)
  Variant variant = Variant::fiveSecond;
  int targetTokens = 0;  // the variant's input length
};

struct ChunkEntry {
  TextChunk chunk;
  std::vector<int32_t> inputIds;
  ChunkInfoTemplate info;
};

struct ChunkSynthesisResult {
  int index = 0;
  std::vector<float> samples;  // 24 kHz
  double predictionTime = 0;   // seconds in the model call
};

struct ChunkInfo {
  int index = 0;
  std::string text;
  int wordCount = 0;
  std::vector<std::string> words;
  std::vector<std::string> atoms;
  int pauseAfterMs = 0;
  int tokenCount = 0;
  // The chunk's audio after normalisation, post-processing and speed change.
  std::vector<float> samples;
  Variant variant = Variant::fiveSecond;
};

struct Diagnostics {
  std::map<Variant, int64_t> variantFootprints;  // bytes on disk of each used model folder
  int64_t lexiconEntryCount = 0;
  int64_t lexiconEstimatedBytes = 0;
  int64_t audioSampleBytes = 0;
  int64_t outputWavBytes = 0;

  Diagnostics updating(int64_t audioSampleBytes, int64_t outputWavBytes) const {
    Diagnostics d = *this;
    d.audioSampleBytes = audioSampleBytes;
    d.outputWavBytes = outputWavBytes;
    return d;
  }
};

struct SynthesisResult {
  std::vector<uint8_t> audio;  // WAV: 44-byte header, 16-bit PCM mono, 24 kHz
  std::vector<ChunkInfo> chunks;
  std::optional<Diagnostics> diagnostics;
};

}  // namespace vornic::KokoroSynthesizer
