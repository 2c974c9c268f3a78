#pragma once
// Tiny grapheme-to-phoneme model pairs with a known greedy output: the decoder looks the input
// up in a table, one output id per input position, so a test knows every id it will produce.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

// English pair ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") written into folder.
// The encoder passes "input_ids" through as "encoder_hidden_states" [1, N, 1]. At decoder
// length L the next id is table[input_ids[min(L, N - 1)]] (ids past the table map to 0), so
// the word's ids come out in order and the end id ends the output when table[end] == end.
// When "decoder_input_ids" does not start with startId, "position_ids" is not 2..L+1 or
// "causal_mask" is not the 0 / -10000 upper-triangular mask, the decoder emits badId instead.
struct FixtureG2PSpec {
  std::vector<int32_t> table;  // input id -> output id
  int32_t startId = 1;
  int32_t badId = 0;
  int32_t vocabSize = 64;  // last dimension of "logits"
};
void writeFixtureG2PModels(const std::filesystem::path& folder, const FixtureG2PSpec& spec);

// The default English fixture: "a".."z" are ids 4..29 and "'" is 30; ids 4..29 pronounce as
// the letter itself and 30 as "ʔ"; 1, 2, 3 are start, end and unknown; id 31 is "BAD"
// (emitted on malformed decoder inputs). phonemize("cat") is therefore c, a, t.
std::string defaultFixtureG2PVocabJson();
FixtureG2PSpec defaultFixtureG2PSpec();
// Writes "g2p_vocab.json" and both models of the default fixture into folder.
void writeDefaultFixtureG2P(const std::filesystem::path& folder);

// Multilingual pair ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc").
// The encoder passes input_ids * attention_mask through as "last_hidden_state" [1, N, 1].
// The decoder echoes the input from position start on (start = 0 when echoPrefix, else just
// after the "<code>: " tag): at decoder length L it emits table[input_ids[start + L - 1]],
// and endId once the input is used up. With a decoder input not starting with 0 or an
// attention mask that is not all ones it emits the id of "!" (36) instead.
struct FixtureMultilingualG2PSpec {
  std::vector<int32_t> table;  // input id -> output id; identity over 0..258 by default
  bool echoPrefix = false;
  int32_t endId = 1;
};
FixtureMultilingualG2PSpec defaultFixtureMultilingualG2PSpec();
void writeFixtureMultilingualG2PModels(const std::filesystem::path& folder, const FixtureMultilingualG2PSpec& spec);

}  // namespace vornic::testing
