#pragma once
// Scripted end-of-utterance streaming models (streaming encoder, decoder, joint) and their
// vocabulary, with the real file names, feature names and shapes, whose outputs are decided
// by a table, so that tests know every token and every end of utterance in advance.
//
//   streaming_encoder  audio_signal [1, 128, melFrames], audio_length [1] i32, pre_cache
//                      [1, 128, preCache], cache_last_channel [17, 1, 70, 512], cache_last_time
//                      [17, 1, 512, 8], cache_last_channel_len [1] i32
//                      -> encoded_output [1, hidden, frames]: row 0 = chunk number + 1 (the
//                         cache length it was given + 1), row 1 = frame index + 1;
//                         new_cache_last_channel_len = the given length + 1 (counts chunks);
//                         row 2 is NaN for a chunk of digital silence (flat mel) when
//                         nonFiniteOnSilence is set; gatedEncoder passes the
//                         output through the test gate (model_gate.h)
//                         new_pre_cache and the two other caches = the given ones + 1 in
//                         element 0, so each cache shows how many chunks fed it
//   decoder            targets [1, 1] i32, target_length [1] i32, h_in / c_in [1, 1, 640]
//                      -> decoder [1, 640, 1] (or [1, 640, 2], the last step real): element 0 =
//                         the label + 1, element 1 = decoder runs so far; h_out (element 0 counts
//                         runs), c_out (element 0 = the label)
//   joint_decision     encoder_step [1, hidden, 1], decoder_step [1, 640, 1] -> token_id [1, 1, 1]
//                      i32: the first rule matching (chunk, frame, last token), else blank 1026;
//                      token_prob [1, 1, 1] (always 1); emptyTokenId: token_id [1, 1, 0]
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vornic::testing {

struct EouJointRule {
  int chunk;      // chunks counted from the last reset, from 0
  int frame;      // encoder frame within the chunk
  // The decoder's label (1026 blank after a reset); -1 matches any but the rule's own token,
  // so a rule does not emit its token twice in a row.
  int lastToken;
  int token;      // emitted id; 1024 is end of utterance, 1026 blank
  // The joint fails this many times on a match before answering.
  int failuresFirst = 0;
};

struct FixtureEouSpec {
  int melFrames = 17;
  int preCacheSize = 16;
  int encoderFrames = 2;
  int hidden = 512;
  // Rank of encoded_output: 3, or 2 for a malformed model ([hidden, frames]).
  int encoderRank = 3;
  bool twoStepDecoder = false;
  bool gatedEncoder = false;
  bool nonFiniteOnSilence = false;
  bool emptyTokenId = false;
  std::vector<EouJointRule> rules = {};
  // Output names left out of the models (and their descriptions).
  std::set<std::string> omitOutputs = {};
};

// Writes streaming_encoder.mlmodelc, decoder.mlmodelc, joint_decision.mlmodelc and vocab.json
// (ids 0..1023 read "t<id>", word-starting when id % 3 == 0).
void writeFixtureEouModels(const std::filesystem::path& folder, const FixtureEouSpec& spec);

}  // namespace vornic::testing
