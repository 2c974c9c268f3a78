#pragma once
// Scripted cache-aware streaming models (preprocessor, encoder, decoder, joint) with
// "tokenizer.json" and "metadata.json", in the folder layout of the published variants, whose
// outputs read back what the recogniser fed them.
//
//   preprocessor.mlmodelc          audio [1, N], audio_length [1] i32 -> mel [1, bands, melFrames]:
//                                  mel[0, m, f] = 100 * audio[0, 0] + f (the chunk's first sample
//                                  says which chunk it is), mel_length [1] i32; with
//                                  nonFiniteOnSilence, NaN for a chunk of digital silence
//   encoder/encoder_int8.mlmodelc  mel [1, 128, total], mel_length [1] i32, cache_channel,
//                                  cache_time, cache_len [1] i32 -> encoded [1, dim, frames]
//                                  whose frame t holds: row 0 = chunk number + 1 (cache_len + 1),
//                                  row 1 = t + 1, rows 2-5 = the mel input's band 0 at positions
//                                  0, 8, 9 and total - 1, row 6 = mel_length; cache_len_out =
//                                  cache_len + 1, the other caches + 1 in element 0;
//                                  gatedEncoder passes it through the test gate (model_gate.h)
//   decoder.mlmodelc               token [1, 1] i32, token_length [1], h_in / c_in [2, 1, 640]
//                                  -> decoder_out [1, 640, 1] (element 0 = token + 1), h_out
//                                  (element 0 counts runs), c_out (element 0 = token)
//   joint.mlmodelc                 encoder [1, dim, 1], decoder [1, 640, 1] -> logits
//                                  [1, 1, 1, vocab + 1] (or logitsShape): the first rule matching
//                                  (chunk, frame, last token) wins, else blank (vocab); a negative
//                                  rule token -(10 + r) emits the value of encoder row r +
//                                  1000 * (r - 1)
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vornic::testing {

struct NemotronJointRule {
  int chunk;      // from 0 after a reset
  int frame;
  int lastToken;  // -1: any but the rule's own token
  int token;
  int failuresFirst = 0;
};

struct FixtureNemotronSpec {
  int chunkMelFrames = 112;
  int preEncodeCache = 9;
  int totalMelFrames = 121;
  int chunkMs = 1120;
  // Frames the preprocessor returns (the real one gives chunkMelFrames + 1).
  int preprocessorFrames = 113;
  int melBands = 128;
  int encoderFrames = 14;
  int encoderDim = 1024;
  int vocabSize = 6000;
  // The joint never answers blank: it repeats its rule token, or 7.
  bool neverBlank = false;
  bool gatedEncoder = false;
  bool nonFiniteOnSilence = false;
  std::vector<NemotronJointRule> rules = {};
  std::set<std::string> omitOutputs = {};
  // The joint's logits laid out in this shape (-1: flexible) rather than [1, 1, 1, vocab + 1].
  std::vector<int64_t> logitsShape = {};
  // The encoder's "cache_channel" input described as this (-1: flexible); "cache_channel_out"
  // stays [1, 24, 70, 1024], the input's element 0 + 1 in its element 0.
  std::vector<int64_t> cacheChannelInput = {};
  bool writeMetadata = true;
};

// Writes the models, "tokenizer.json" (every id below vocabSize reads " t<id>", a word of its
// own) and "metadata.json" into folder.
void writeFixtureNemotronModels(const std::filesystem::path& folder, const FixtureNemotronSpec& spec);

}  // namespace vornic::testing
