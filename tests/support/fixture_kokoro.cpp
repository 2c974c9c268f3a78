/*
 * Writes a speech synthesis folder whose audio is a staircase: each token becomes a run of samples
 * at one level, set by its id and the first value of the voice vector. The model source is put
 * together in parts, and the flags that add a line to it also add the matching input or output to
 * the description. Vocabulary and lexicon spell words letter by letter, so the ids of a fixture
 * word, and with them its levels, can be worked out by hand.
 */
#include "tests/support/fixture_kokoro.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"

namespace vornic::testing {
namespace fs = std::filesystem;

// Id 10 with a voice starting at 0.1 gives the level 10 * 0.01 + 0.1 = 0.2. The mask removes only
// the id part, so padding sounds at the voice's own level instead of being silent.
void writeFixtureKokoroModel(const fs::path& folder, const FixtureKokoroSpec& spec) {
  // Samples per token at 600 per frame: 2 frames per token would give 1200.
  const int repeats = spec.framesPerToken * 600;
  // The text goes through fmt, so the literal empty dict has to be written with doubled braces.
  std::string source = fmt::format(R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    ids = x["input_ids"].float()
    mask = x["attention_mask"].float()
    ref = x["ref_s"]
    per = ids * 0.01 * mask + ref[0, 0]
    audio = torch.repeat_interleave(per, {repeats}, 1)
    out: Dict[str, Tensor] = {{}}
    out["{audioName}"] = audio{audioCast}
    out["phases"] = x["random_phases"].abs().sum().reshape([1])
)",
                                   fmt::arg("repeats", repeats), fmt::arg("audioName", spec.audioOutput ? "audio" : "waveform"),
                                   fmt::arg("audioCast", spec.float16Audio ? ".half()" : ""));
  // Padding gets a duration of 0, so the sum of the durations times 600 is the length of the
  // unmasked audio.
  if (spec.predDur) source += fmt::format("    out[\"pred_dur\"] = mask * {}.0\n", spec.framesPerToken);
  if (spec.sourceNoise) source += "    out[\"noise_level\"] = x[\"source_noise\"].float().abs().mean().reshape([1])\n";
  // Has to come after the optional lines, which would otherwise never run.
  source += "    return out\n";

  FixtureModelSpec model;
  model.source = source;
  const int64_t t = spec.tokens;
  model.description.inputs = {feature("input_ids", {1, t}, MultiArrayDataType::Int32),
                              feature("attention_mask", {1, t}, MultiArrayDataType::Int32),
                              feature("ref_s", {1, spec.refWidth}),
                              feature("random_phases", spec.randomPhasesShape)};
  if (spec.sourceNoise)
    model.description.inputs.push_back(
        feature("source_noise", {1, int64_t(spec.noiseSeconds) * 24000, 9}, MultiArrayDataType::Float16));
  model.description.outputs = {feature(spec.audioOutput ? "audio" : "waveform", {1, t * repeats},
                                       spec.float16Audio ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32),
                               feature("phases", {1})};
  if (spec.predDur) model.description.outputs.push_back(feature("pred_dur", {1, t}));
  if (spec.sourceNoise) model.description.outputs.push_back(feature("noise_level", {1}));
  writeFixtureModel(folder, model);
}

// Built once and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string>& fixtureKokoroWords() {
  static const std::vector<std::string> words = {
      "hello", "world", "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "a", "cat",
      "sat", "on", "mat", "we", "speak", "clearly", "today", "and", "then", "rest", "one", "two"};
  return words;
}

// Letters take 10 to 35 and the space and punctuation 2 to 6, so no two symbols share an id or a
// level.
std::string fixtureKokoroVocabJson() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int k = 0; k < 26; ++k) vocab[std::string(1, static_cast<char>('a' + k))] = 10 + k;
  vocab[" "] = 2;
  vocab["."] = 3;
  vocab[","] = 4;
  vocab["!"] = 5;
  vocab["?"] = 6;
  return nlohmann::json{{"vocab", vocab}}.dump();
}

// "cat" becomes c, a, t, which the vocabulary turns into 12, 10, 29. The case-sensitive "Hello"
// has four tokens where the lower-case entry has five, so the token count shows which one was
// used.
std::string fixtureKokoroLexiconJson() {
  nlohmann::json lower = nlohmann::json::object();
  for (const auto& w : fixtureKokoroWords()) {
    nlohmann::json tokens = nlohmann::json::array();
    for (char c : w) tokens.push_back(std::string(1, c));
    lower[w] = tokens;
  }
  nlohmann::json caseSensitive = {{"Hello", {"h", "e", "l", "o"}}};
  return nlohmann::json{{"lower", lower}, {"caseSensitive", caseSensitive}}.dump();
}

// The model reads only element 0, so the first value is what tells voices apart in the audio.
std::string fixtureVoiceJson(int width, float first) {
  nlohmann::json v = nlohmann::json::array();
  for (int i = 0; i < width; ++i) v.push_back(first + 0.001f * i);
  return v.dump();
}

void writeFixtureKokoroFolder(const fs::path& kokoro, const FixtureKokoroFolder& spec) {
  writeFixtureKokoroModel(kokoro / "kokoro_21_5s.mlmodelc", spec.fiveSecond);
  writeFixtureKokoroModel(kokoro / "kokoro_21_15s.mlmodelc", spec.fifteenSecond);
  // These folders hold one placeholder file each: they exist by name but contain no model.
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "MultilingualG2PEncoder.mlmodelc",
                           "MultilingualG2PDecoder.mlmodelc"})
    writeFile(kokoro / name / "coremldata.bin", "{}");
  writeFile(kokoro / "g2p_vocab.json", "{}");  // present but unusable: no grapheme-to-phoneme model
  writeFile(kokoro / "vocab_index.json", fixtureKokoroVocabJson());
  writeFile(kokoro / "us_lexicon_cache.json", fixtureKokoroLexiconJson());
  // The voices take their width from the fifteen-second spec, so the five-second model needs the
  // same refWidth to accept them.
  if (spec.voices) {
    writeFile(kokoro / "voices" / "af_heart.json", fixtureVoiceJson(spec.fifteenSecond.refWidth, 0.1f));
    writeFile(kokoro / "voices" / "af_bella.json", fixtureVoiceJson(spec.fifteenSecond.refWidth, 0.2f));
  }
}

}  // namespace vornic::testing
