/*
 * Writes encoder and decoder pairs that turn greedy decoding into a table lookup. The encoder
 * hands the input ids on as its hidden state, and the decoder uses the length of its own prefix to
 * choose which id to look up, putting a single 1 in the last row of logits. The decoders also
 * check the inputs the caller builds and answer a malformed call with a marker id, so a mistake
 * shows up in the decoded text rather than as an error.
 */
#include "tests/support/fixture_g2p.h"

#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"

namespace vornic::testing {
namespace fs = std::filesystem;

// The ids travel as floats in a hidden state of width 1 and are cast back by the decoder, which is
// exact for ids this small.
void writeFixtureG2PModels(const fs::path& folder, const FixtureG2PSpec& spec) {
  FixtureModelSpec encoder;
  encoder.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["encoder_hidden_states"] = x["input_ids"].float().unsqueeze(2)
    return out
)";
  encoder.description.inputs = {feature("input_ids", {1, -1}, MultiArrayDataType::Int32)};
  encoder.description.outputs = {feature("encoder_hidden_states", {1, -1, 1})};
  writeFixtureModel(folder / "G2PEncoder.mlmodelc", encoder);

  // Prefix length L reads input position L, so position 0 is never emitted. For input 1, 6, 4, 23,
  // 2 and an identity table, lengths 1 to 4 give 6, 4, 23, 2. Longer prefixes repeat the last id,
  // because the index stops at N - 1. Positions and mask are compared with torch.equal, so their
  // shapes have to match as well as their values.
  FixtureModelSpec decoder;
  decoder.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    dec = x["decoder_input_ids"]
    length = dec.size(1)
    ids = x["encoder_hidden_states"][0, :, 0].long()
    n = ids.size(0)
    k = length if length < n else n - 1
    src = int(ids[k].item())
    size = self.table.size(0)
    out_id = 0
    if src >= 0 and src < size:
        out_id = int(self.table[src].item())
    expected_pos = torch.arange(2, length + 2).unsqueeze(0)
    expected_mask = torch.triu(torch.full([length, length], -10000.0), 1).unsqueeze(0)
    ok = int(dec[0, 0].item()) == int(self.start_id[0].item())
    ok = ok and bool(torch.equal(x["position_ids"].long(), expected_pos))
    ok = ok and bool(torch.equal(x["causal_mask"], expected_mask))
    if not ok:
        out_id = int(self.bad_id[0].item())
    vocab = int(self.vocab_size[0].item())
    logits = torch.zeros([1, length, vocab])
    logits[0, length - 1, out_id] = 1.0
    out: Dict[str, Tensor] = {}
    out["logits"] = logits
    return out
)";
  // Integer buffers fill the third field and leave the float field empty. The table's size is also
  // the bound for the lookup.
  decoder.buffers["table"] = {{static_cast<int64_t>(spec.table.size())}, {}, spec.table};
  decoder.buffers["start_id"] = {{1}, {}, {spec.startId}};
  decoder.buffers["bad_id"] = {{1}, {}, {spec.badId}};
  // Sets the width of the logits in the source and has to match the declared output below. Table
  // values and badId index into that width, so they must stay under it.
  decoder.buffers["vocab_size"] = {{1}, {}, {spec.vocabSize}};
  decoder.description.inputs = {feature("decoder_input_ids", {1, -1}, MultiArrayDataType::Int32),
                                feature("encoder_hidden_states", {1, -1, 1}),
                                feature("position_ids", {1, -1}, MultiArrayDataType::Int32),
                                feature("causal_mask", {1, -1, -1})};
  decoder.description.outputs = {feature("logits", {1, -1, spec.vocabSize})};
  writeFixtureModel(folder / "G2PDecoder.mlmodelc", decoder);
}

// Letters have the same id in both directions, so an identity table speaks them unchanged: "c" is
// 6 and 6 is "c". No grapheme maps to 31, which keeps "BAD" free as the marker for a malformed
// decoder call.
std::string defaultFixtureG2PVocabJson() {
  nlohmann::json graphemes = nlohmann::json::object();
  nlohmann::json phonemes = nlohmann::json::object();
  for (int k = 0; k < 26; ++k) {
    std::string letter(1, static_cast<char>('a' + k));
    graphemes[letter] = 4 + k;
    phonemes[std::to_string(4 + k)] = letter;
  }
  graphemes["'"] = 30;
  phonemes["30"] = "ʔ";
  phonemes["31"] = "BAD";
  nlohmann::json vocab = {{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes},
                          {"bos_token_id", 1},         {"eos_token_id", 2},
                          {"unk_token_id", 3}};
  return vocab.dump();
}

// Identity over all 32 ids, including the end id: 2 maps to 2, which is what stops the greedy
// loop. The bad id has to match the "BAD" entry of the vocabulary.
FixtureG2PSpec defaultFixtureG2PSpec() {
  FixtureG2PSpec spec;
  spec.table.resize(32);
  for (int32_t i = 0; i < 32; ++i) spec.table[static_cast<size_t>(i)] = i;
  spec.badId = 31;
  return spec;
}

// The vocabulary and the table are one set; changing ids in one of them alone would change the
// expected pronunciation.
void writeDefaultFixtureG2P(const fs::path& folder) {
  writeFile(folder / "g2p_vocab.json", defaultFixtureG2PVocabJson());
  writeFixtureG2PModels(folder, defaultFixtureG2PSpec());
}

FixtureMultilingualG2PSpec defaultFixtureMultilingualG2PSpec() {
  FixtureMultilingualG2PSpec spec;
  spec.table.resize(259);
  for (int32_t i = 0; i < 259; ++i) spec.table[static_cast<size_t>(i)] = i;
  return spec;
}

// Masked positions are multiplied to 0 in the encoder, so they reach the decoder as id 0 rather
// than as their original id.
void writeFixtureMultilingualG2PModels(const fs::path& folder, const FixtureMultilingualG2PSpec& spec) {
  FixtureModelSpec encoder;
  encoder.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["last_hidden_state"] = (x["input_ids"] * x["attention_mask"]).float().unsqueeze(2)
    return out
)";
  encoder.description.inputs = {feature("input_ids", {1, -1}, MultiArrayDataType::Int32),
                                feature("attention_mask", {1, -1}, MultiArrayDataType::Int32)};
  encoder.description.outputs = {feature("last_hidden_state", {1, -1, 1})};
  writeFixtureModel(folder / "MultilingualG2PEncoder.mlmodelc", encoder);

  // The first 65 fixes the start at its index + 3: found at index 5, the first step reads position
  // 8. Since start is then no longer 0, a later 65 in the word cannot move it. Without any 65 the
  // start stays 0 and the whole input is echoed. Once the position reaches N the end id is
  // emitted.
  FixtureModelSpec decoder;
  // The tag ends with ">: " (ids 65, 61, 35); the word starts right after it.
  decoder.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    dec = x["decoder_input_ids"]
    length = dec.size(1)
    ids = x["encoder_hidden_states"][0, :, 0].long()
    n = ids.size(0)
    start = 0
    if int(self.echo_prefix[0].item()) == 0:
        for i in range(n):
            if int(ids[i].item()) == 65 and start == 0:
                start = i + 3
    pos = start + length - 1
    out_id = int(self.end_id[0].item())
    if pos < n:
        src = int(ids[pos].item())
        out_id = 0
        if src >= 0 and src < self.table.size(0):
            out_id = int(self.table[src].item())
    ok = int(dec[0, 0].item()) == 0
    ok = ok and bool(torch.equal(x["encoder_attention_mask"], torch.ones_like(x["encoder_attention_mask"])))
    if not ok:
        out_id = 36
    logits = torch.zeros([1, length, 300])
    logits[0, length - 1, out_id] = 1.0
    out: Dict[str, Tensor] = {}
    out["logits"] = logits
    return out
)";
  decoder.buffers["table"] = {{static_cast<int64_t>(spec.table.size())}, {}, spec.table};
  // The flag is stored as a 0 or 1 integer buffer; the source looks for the tag only when it reads
  // 0.
  decoder.buffers["echo_prefix"] = {{1}, {}, {spec.echoPrefix ? 1 : 0}};
  decoder.buffers["end_id"] = {{1}, {}, {spec.endId}};
  decoder.description.inputs = {feature("decoder_input_ids", {1, -1}, MultiArrayDataType::Int32),
                                feature("encoder_hidden_states", {1, -1, 1}),
                                feature("encoder_attention_mask", {1, -1}, MultiArrayDataType::Int32)};
  // The width is fixed here and in the source, so table values and endId have to stay below 300.
  decoder.description.outputs = {feature("logits", {1, -1, 300})};
  writeFixtureModel(folder / "MultilingualG2PDecoder.mlmodelc", decoder);
}

}  // namespace vornic::testing
