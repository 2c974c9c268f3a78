#pragma once
// Scripted CTC recognisers in the compiled-model folder form (Japanese and Mandarin feature
// names), whose output is decided by the audio.
//
// Audio: every 1,280-sample frame is read at its middle sample (640 + 1280 f). Silence (0) is
// the blank; a level of (class + 1) / 8192 makes the CTC head choose that class on that frame.
//
// Models:
//   Preprocessor  audio_signal [1, 240000] f32, length (Ja) / audio_length (Zh) [1] i32
//                 -> mel_features (Ja) / mel (Zh) [1, 1, 187] f32 (the frame levels, zero past
//                    the length input), mel_length [1] i32 (the length input, echoed)
//   Encoder       mel_features, mel_length (Ja) / audio_signal, length (Zh)
//                 -> encoder_output [1, 1, 187] (the levels passed through)
//   CTC head      encoder_output -> ctc_logits [1, 187, blank + 1], one-hot per frame
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vornic::testing {

enum class FixtureCtcLanguage { japanese, mandarin };

struct FixtureCtcSpec {
  FixtureCtcLanguage language = FixtureCtcLanguage::japanese;
  // Mandarin: write "Encoder-v2-int8.mlmodelc" and "Encoder-v1-fp32.mlmodelc" (else int8 only).
  bool bothEncoders = true;
  // Leave "mel_length" out of the preprocessor's outputs.
  bool preprocessorWithoutMelLength = false;
};

inline constexpr int kFixtureCtcFrameSamples = 1280;
inline constexpr int kFixtureCtcFrames = 187;

// Writes the models of the language into `folder` (no vocabulary).
void writeFixtureCtcModels(const std::filesystem::path& folder, const FixtureCtcSpec& spec = {});
// "vocab.json" as an array of pieces "p<id>", word-starting ("\u2581" prefix) when id % 2 == 0.
void writeFixtureCtcVocabulary(const std::filesystem::path& folder, int size);

// Audio of `totalSamples` samples whose frame f carries classes[f] (-1: silence, the blank).
std::vector<float> ctcScriptedAudio(const std::vector<int>& classes, int64_t totalSamples);

}  // namespace vornic::testing
