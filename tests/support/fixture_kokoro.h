#pragma once
// Kokoro-shaped fixture models and a complete synthesis model folder, in place of real weights.
//
// The model's output is a function of its inputs, so a test can read back what reached it:
//   pred_dur[0, i] = attention_mask[i] * framesPerToken
//   audio: for input position p, framesPerToken * 600 samples of
//          0.01 * input_ids[p] * attention_mask[p] + ref_s[0, 0]
//   noise_level (only with a noise input): mean |source_noise|
//   phases: sum |random_phases|
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

struct FixtureKokoroSpec {
  int tokens = 32;          // length of input_ids and attention_mask
  int refWidth = 16;        // width of ref_s
  int framesPerToken = 2;   // predicted frames per unmasked position
  bool sourceNoise = false; // declare the [1, N, 9] float16 noise input (N from noiseSeconds)
  int noiseSeconds = 5;
  bool float16Audio = false;
  bool predDur = true;
  bool audioOutput = true;  // false: "audio" is missing (the model offers "waveform")
  std::vector<int64_t> randomPhasesShape = {1, 9};
};

// Writes folder (a "*.mlmodelc" folder).
void writeFixtureKokoroModel(const std::filesystem::path& folder, const FixtureKokoroSpec& spec);

// The words the fixture lexicon knows; each is pronounced letter by letter, every letter a
// phoneme token of the fixture vocabulary (id = 'a' -> 10, 'b' -> 11, ...; " " 2, "." 3,
// "," 4, "!" 5, "?" 6).
const std::vector<std::string>& fixtureKokoroWords();
std::string fixtureKokoroVocabJson();
std::string fixtureKokoroLexiconJson();
// A voice file: a plain array of `width` values starting at `first` in steps of 0.001.
std::string fixtureVoiceJson(int width, float first);

struct FixtureKokoroFolder {
  FixtureKokoroSpec fiveSecond{};
  FixtureKokoroSpec fifteenSecond{.tokens = 64, .noiseSeconds = 15};
  bool voices = true;  // voices/af_heart.json and voices/af_bella.json
};
// Everything the engine reads below a Kokoro repository folder: both model variants, the
// grapheme-to-phoneme files the catalogue requires (unusable: words outside the lexicon get
// no pronunciation), "vocab_index.json",
// "us_lexicon_cache.json" and the voice files.
void writeFixtureKokoroFolder(const std::filesystem::path& kokoroFolder, const FixtureKokoroFolder& spec = {});

}  // namespace vornic::testing
