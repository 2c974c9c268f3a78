#pragma once
// A CTC spotter model pair in the compiled-model folder form whose log-probabilities are a known
// function of the audio, so that spotting and rescoring results are exact.
//
// Audio: encoder frame f of a 240,000-sample pass covers samples [f * 240000 / frames,
// (f + 1) * 240000 / frames). A constant level (id + 1) / levelScale over a frame makes piece
// `id` score `strength` on that frame and every other piece (blank included) 0; silence scores
// the blank. After log-softmax over V = vocabularySize + 1 entries, a scripted piece has
// log-probability strength - ln(e^strength + V - 1) and every other piece -ln(e^strength + V - 1).
//
// Models (real feature names):
//   MelSpectrogram  audio [1, 240000] (or [240000]) f32 (or f16), audio_length [1] i32
//                   -> melspectrogram_features [1, 80, frames] (or [1, 1, frames, 80]), channel 0
//                      = the sample at the middle of each frame; mel_length [1] i32 = frames
//                      holding real audio (or reportedMelLength)
//   AudioEncoder    melspectrogram_features, mel_length [1] i32 (frames at or past it are blank)
//                   -> ctc_head_raw_output [1, frames, V] raw scores (rank 4: [1, V, 1, frames])
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vornic::testing {

struct FixtureCtcSpotterSpec {
  int vocabularySize = 1024;  // pieces; the blank is one more, at this index
  int frames = 188;           // encoder frames per pass
  double levelScale = 8192.0;
  float strength = 10.0f;
  bool twoDimensionalAudio = true;
  bool halfPrecisionAudio = false;
  bool fourDimensionalMel = false;
  bool melLengthOutput = true;
  int reportedMelLength = -1;  // -1: the true count
  int headRank = 3;            // 3 or 4; 2 and 5 make an output the spotter must refuse
  std::string headOutputName = "ctc_head_raw_output";
  // Declare the encoder input "input_1"; scores are then multiplied by its value.
  bool declaresInput1 = false;
};

// Writes MelSpectrogram.mlmodelc and AudioEncoder.mlmodelc into folder.
void writeFixtureCtcSpotterModels(const std::filesystem::path& folder, const FixtureCtcSpotterSpec& spec = {});
// The models plus "vocab.json" and "tokenizer.json": a complete CTC model folder.
void writeFixtureCtcSpotterRepository(const std::filesystem::path& folder, const FixtureCtcSpotterSpec& spec = {});
// "CtcHead.mlmodelc" into folder: the fused recogniser's optional head, whose "ctc_logits" are its
// "encoder_output" (1 x 512 x 1).
void writeFixtureCtcHead(const std::filesystem::path& folder);

// Pieces: 0 "<unk>", 1 "▁", 2-27 "a"-"z", 28-53 "▁a"-"▁z", 54 "'", 55 "-", then "t<id>".
std::map<int, std::string> fixtureCtcSpotterPieces(int size = 1024);
// A BPE "tokenizer.json" over those pieces with the merges "▁ a" … "▁ z": a word becomes its
// first letter with the boundary mark, then one piece per letter.
std::string fixtureCtcSpotterTokenizerJson(int size = 1024);

// Audio of totalSamples samples: silence except the given (frame, piece id) pairs.
std::vector<float> fixtureCtcSpotterAudio(const std::vector<std::pair<int, int>>& framePieces, int64_t totalSamples,
                                   const FixtureCtcSpotterSpec& spec = {});
// The scripted and the unscripted log-probability of a frame.
float fixtureCtcSpotterHitLogProb(const FixtureCtcSpotterSpec& spec = {});
float fixtureCtcSpotterMissLogProb(const FixtureCtcSpotterSpec& spec = {});

}  // namespace vornic::testing
