#pragma once
// A scripted token-and-duration transducer, in the compiled-model folder form, whose output is
// decided by the audio, so that tests and benchmarks know the exact expected transcript.
//
// Audio: every 1,280-sample encoder frame carries one constant level. Silence (0) is blank;
// a level of (code + 1) / levelScale, with code = tokenId * 8 + durationClass, makes the joint
// emit that token with that duration class on that frame.
//
// Models (real feature names and shapes):
//   Preprocessor  audio_signal [1, 240000] f32, audio_length [1] i32
//                 -> mel [1, 128, 1501] f32 (channel 0 = sample at each 160-sample hop,
//                    zero past audio_length), mel_length [1] i32
//   Encoder       mel, mel_length -> encoder [1, hidden, 188] f32 (hidden row 0 = mel channel
//                 0 at the middle of each 1,280-sample frame), encoder_length [1] i32
//   Decoder       targets [1, 1] i32, target_length [1] i32, h_in / c_in [layers, 1, 640] f32
//                 -> decoder [1, 640, 1] (element 0 = the label, element 1 = runs so far),
//                    h_out (element 0 counts decoder runs), c_out (element 0 = last label)
//   JointDecision encoder_step [1, hidden, 1], decoder_step [1, 640, 1]
//                 -> token_id, token_prob, duration, each [1, 1, 1]
//
// The joint reads up to four "slots" from a frame: hidden rows 2j (code + 1, times levelScale
// for audio) and 2j + 1 (a probability override when non-zero). It uses slot 0, or the slot
// after the one whose token equals the decoder's label, so several tokens can share a frame
// and a token is never repeated right after itself; an empty slot is blank with duration
// class 1. A token's probability is scriptedTokenProbability(id) unless overridden.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vornic::testing {

struct FixtureTransducerSpec {
  int encoderHidden = 1024;
  int decoderLayers = 2;
  int blankId = 8192;
  // Preprocessor emits "encoder"/"encoder_length" itself; no Encoder model is written.
  bool fused = false;
  // Declares a flexible audio length (a range up to the 15 s window) in place of the fixed
  // window; the preprocessor then refuses any input other than audio_length rounded up to whole
  // 1,280-sample frames (at most the window), so a padded call shows as an error.
  bool flexibleLength = false;
  // Audio level per code step.
  double levelScale = 8192.0;
  // Feature names where model families differ (the Japanese transducer: "length",
  // "mel_features", "encoder_output").
  std::string lengthInput = "audio_length";
  std::string melName = "mel";
  std::string encoderName = "encoder";
};

// The Japanese transducer's folder: Preprocessor.mlmodelc and Encoder.mlmodelc with its feature
// names, Decoderv2.mlmodelc, Jointerv2.mlmodelc (blank 3072) and "vocab.json" of
// fixtureVocabulary(vocabularySize).
void writeFixtureJapaneseTransducer(const std::filesystem::path& folder, int vocabularySize = 3072);

// Writes Preprocessor.mlmodelc, Encoder.mlmodelc (unless fused), Decoder.mlmodelc and
// JointDecision.mlmodelc into repoFolder.
void writeFixtureTransducer(const std::filesystem::path& repoFolder, const FixtureTransducerSpec& spec = {});
// The models plus "parakeet_vocab.json": a complete repository folder (for v3 its cache
// folder is "parakeet-tdt-0.6b-v3").
void writeFixtureRepository(const std::filesystem::path& repoFolder, const FixtureTransducerSpec& spec = {},
                            int vocabularySize = 1024);
// Writes only the joint or only the decoder (for decoder tests fed with encoder arrays).
void writeFixtureJoint(const std::filesystem::path& folder, const FixtureTransducerSpec& spec = {});
void writeFixtureDecoder(const std::filesystem::path& folder, const FixtureTransducerSpec& spec = {});

// Token pieces "t<id>", word-starting ("\u2581" prefix) when id % 3 == 0, for ids [0, size).
std::map<int, std::string> fixtureVocabulary(int size = 1024);
// Writes the vocabulary as "parakeet_vocab.json" (JSON array form).
void writeFixtureVocabulary(const std::filesystem::path& repoFolder, int size = 1024);

float scriptedTokenProbability(int tokenId);

// One scripted token: emitted on `frame` (global encoder frame) with duration class
// `durationClass` (frames = durationClass with the default bins).
struct ScriptedToken {
  int tokenId;
  int frame;
  int durationClass;
};

// Audio of `totalSamples` samples: silence except one frame per token at its level.
std::vector<float> scriptedAudio(const std::vector<ScriptedToken>& script, int64_t totalSamples,
                                 double levelScale = 8192.0);
// A 16-bit PCM mono WAV file's bytes, samples scaled by 32768 and rounded (no normalisation,
// so scripted levels read back exactly).
std::string pcm16Wav(const std::vector<float>& samples, int sampleRate = 16000);
float levelFor(int tokenId, int durationClass, double levelScale = 8192.0);

// A deterministic script covering `frames` frames: tokens with durations 1-4 and gaps of
// silence, no id repeated within 40 tokens, ids in [1, vocabularySize); the last
// `trailingSilenceFrames` frames are silent.
std::vector<ScriptedToken> makeScript(int frames, uint32_t seed, int vocabularySize = 1024,
                                      int trailingSilenceFrames = 3);

// The transcript the fixture vocabulary gives for a script.
std::string expectedText(const std::vector<ScriptedToken>& script);

// A [1, hidden, frames] encoder output whose frame f holds the given slots, as the joint reads
// them in decoder tests (no level scaling: codes are stored as code + 1).
struct FrameSlot {
  int tokenId;
  int durationClass;
  float probability = 0;  // 0 = scripted probability
};
std::vector<float> encoderFrames(int hidden, int frames, const std::map<int, std::vector<FrameSlot>>& slots);

}  // namespace vornic::testing
