#pragma once
// Fixture models of the decoder-only multilingual recogniser, with the real file and feature
// names, and its sparse embedding file.
//
// Encoder "qwen3_asr_audio_encoder_v2.mlmodelc": "mel_input" [1, 128, 100] -> "audio_features"
// [1, frames, 1024]; every frame f holds
//   [0] mel_input[0, 0, 0] (give mel row 0 the values t + 1 and this is the window start + 1)
//   [1] f
//   [2] the number of non-zero values of mel row 0 (the window's valid frames)
//   [3] mel_input[0, 127, 0] (shows that row 127 was placed)
//
// Decoder "qwen3_asr_decoder_stateful.mlmodelc": "hidden_states" [1, S, 1024], "position_cos",
// "position_sin" [1, S, 128], "attention_mask" [1, 1, S, P + S]; states "kv_count" (P, the
// positions cached) and "calls"; "logits" [1, 1, 151936] one-hot on the id the script gives
// for the call (151643, an end token, once the script is used up). Script entries:
//   >= 0  that id
//   -1    P, the positions cached before the call
//   -2    S, the positions of the call
//   -3    the id whose embedding row is the call's last position, plus one
//   -4    a tie: equal maxima at ids 900 and 800
// A wrong mask (not causal over P + S), cos/sin rows not those of positions P .. P + S - 1, or
// a cache past 512 positions gives the marker ids 150001, 150002 and 150003 instead.
//
// Embedding rows written by writeFixtureQwen3Embeddings encode their own id: value 0 is
// id / 1024 and value 1 is id % 1024 (exact in half precision), value 2 is 0.5.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

inline constexpr int kFixtureQwen3MaskMarker = 150001;
inline constexpr int kFixtureQwen3RopeMarker = 150002;
inline constexpr int kFixtureQwen3CacheMarker = 150003;

struct FixtureQwen3Spec {
  std::vector<int> script;
  int encoderFramesPerWindow = 13;  // fewer: an encoder whose output is too short
  int logitsWidth = 151936;         // fewer: a decoder whose scores are too few
  bool asPackages = false;          // write ".mlpackage" folders instead of compiled ones
};

void writeFixtureQwen3Encoder(const std::filesystem::path& folder, int framesPerWindow = 13);
void writeFixtureQwen3Decoder(const std::filesystem::path& folder, const std::vector<int>& script,
                              int logitsWidth = 151936);

// A sparse file of the real size (ftruncate) with only the header and the given rows written.
// `sizeDelta` changes the file size; `rows` and `width` the header.
void writeFixtureQwen3Embeddings(const std::filesystem::path& file, const std::vector<int>& ids,
                                 int64_t sizeDelta = 0, uint32_t rows = 151936, uint32_t width = 1024);
// The ids the fixture writes by default: the prompt's fixed tokens and the task tokens.
std::vector<int> fixtureQwen3PromptIds();

// All four items into `folder`: models, embeddings (the prompt ids plus `extraRows`), and
// "vocab.json" holding `vocabularyJson`.
void writeFixtureQwen3Models(const std::filesystem::path& folder, const FixtureQwen3Spec& spec,
                             const std::string& vocabularyJson = "{}", const std::vector<int>& extraRows = {});

}  // namespace vornic::testing
