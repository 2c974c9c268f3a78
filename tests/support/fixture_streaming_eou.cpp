/*
 * Generates three small TorchScript models and a vocabulary whose behaviour is scripted by a rule
 * table. The encoder writes chunk and frame numbers into its output, the decoder writes the label
 * it was given, and the joint reads all three back to look up a token. Each number is stored plus
 * one and the joint subtracts it again. Encoder and decoder state travels through their inputs and
 * outputs, so the caller must feed the new caches and h/c into the next call; the joint's failure
 * budget is the one thing kept inside a model.
 */
#include "tests/support/fixture_streaming_eou.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/model_gate.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// The TorchScript lines that store an output unless it is left out.
std::string outputs(const std::vector<std::pair<std::string, std::string>>& named, const std::set<std::string>& omit) {
  // Each line is indented by four spaces because the text is appended to the body of a forward
  // function, and it ends that function with the return.
  std::string text = "    out: Dict[str, Tensor] = {}\n";
  for (const auto& [name, expr] : named)
    if (!omit.count(name)) text += "    out[\"" + name + "\"] = " + expr + "\n";
  return text + "    return out\n";
}

// Called with the same omit set as outputs, so an omitted name disappears from the description and
// from the code together.
void describe(std::vector<FeatureDescription>& list, const FeatureDescription& f, const std::set<std::string>& omit) {
  if (!omit.count(f.name)) list.push_back(f);
}

// The chunk number is whatever cache length comes in: a length of 0 writes 1 into row 0, which the
// joint reads as chunk 0. A caller that resets the length to zero therefore restarts the script.
// Inputs are cloned before they are changed, so the caller's tensors are not written to. The
// hidden size must be at least 2, or 3 with nonFiniteOnSilence. Silence is judged by equal maximum
// and minimum, so a flat mel of any level counts.
FixtureModelSpec encoderSpec(const FixtureEouSpec& s) {
  const auto i32 = MultiArrayDataType::Int32;
  FixtureModelSpec spec;
  const std::string frames = std::to_string(s.encoderFrames), hidden = std::to_string(s.hidden);
  spec.source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    count = x[\"cache_last_channel_len\"].clone()\n"
                "    chunk = float(count[0].item())\n"
                "    enc = torch.zeros([1, " + hidden + ", " + frames + "])\n"
                "    enc[0, 0, :] = chunk + 1.0\n"
                "    enc[0, 1, :] = torch.arange(" + frames + ").float() + 1.0\n" +
                (s.nonFiniteOnSilence ? "    signal = x[\"audio_signal\"]\n"
                                        "    if float(signal.max().item()) == float(signal.min().item()):\n"
                                        "        enc[0, 2, :] = float(\"nan\")\n"
                                      : std::string()) +
                (s.gatedEncoder ? std::string("    enc = ") + kModelGateCall + "(enc)\n" : std::string()) +
                (s.encoderRank == 2 ? "    enc = enc[0]\n" : "") +
                "    pre = x[\"pre_cache\"].clone()\n"
                "    pre[0, 0, 0] = pre[0, 0, 0] + 1.0\n"
                "    ch = x[\"cache_last_channel\"].clone()\n"
                "    ch[0, 0, 0, 0] = ch[0, 0, 0, 0] + 1.0\n"
                "    tm = x[\"cache_last_time\"].clone()\n"
                "    tm[0, 0, 0, 0] = tm[0, 0, 0, 0] + 1.0\n" +
                outputs({{"encoded_output", "enc"},
                         {"new_pre_cache", "pre"},
                         {"new_cache_last_channel", "ch"},
                         {"new_cache_last_time", "tm"},
                         {"new_cache_last_channel_len", "count + 1"}},
                        s.omitOutputs);
  spec.description.inputs = {feature("audio_signal", {1, 128, s.melFrames}), feature("audio_length", {1}, i32),
                             feature("pre_cache", {1, 128, s.preCacheSize}),
                             feature("cache_last_channel", {17, 1, 70, 512}),
                             feature("cache_last_time", {17, 1, 512, 8}),
                             feature("cache_last_channel_len", {1}, i32)};
  auto& out = spec.description.outputs;
  // The declared shape follows the source, where rank 2 drops the leading batch dimension after
  // the gate has run.
  describe(out,
           s.encoderRank == 2 ? feature("encoded_output", {s.hidden, s.encoderFrames})
                              : feature("encoded_output", {1, s.hidden, s.encoderFrames}),
           s.omitOutputs);
  describe(out, feature("new_pre_cache", {1, 128, s.preCacheSize}), s.omitOutputs);
  describe(out, feature("new_cache_last_channel", {17, 1, 70, 512}), s.omitOutputs);
  describe(out, feature("new_cache_last_time", {17, 1, 512, 8}), s.omitOutputs);
  describe(out, feature("new_cache_last_channel_len", {1}, i32), s.omitOutputs);
  return spec;
}

// The whole output starts at -7 and just the last step gets real values. If a caller reads step 0
// of a two-step output, the joint sees a last token of -7 - 1 = -8, which no rule naming a real
// token matches.
FixtureModelSpec decoderSpec(const FixtureEouSpec& s) {
  const auto i32 = MultiArrayDataType::Int32;
  const int steps = s.twoStepDecoder ? 2 : 1;
  FixtureModelSpec spec;
  spec.source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    label = x[\"targets\"][0, 0].float()\n"
                "    h = x[\"h_in\"].clone()\n"
                "    c = x[\"c_in\"].clone()\n"
                "    h[0, 0, 0] = h[0, 0, 0] + 1.0\n"
                "    c[0, 0, 0] = label\n"
                "    d = torch.zeros([1, 640, " + std::to_string(steps) + "]) - 7.0\n"
                "    d[0, 0, " + std::to_string(steps - 1) + "] = label + 1.0\n"
                "    d[0, 1, " + std::to_string(steps - 1) + "] = h[0, 0, 0]\n" +
                outputs({{"decoder", "d"}, {"h_out", "h"}, {"c_out", "c"}}, s.omitOutputs);
  spec.description.inputs = {feature("targets", {1, 1}, i32), feature("target_length", {1}, i32),
                             feature("h_in", {1, 1, 640}), feature("c_in", {1, 1, 640})};
  describe(spec.description.outputs, feature("decoder", {1, 640, steps}), s.omitOutputs);
  describe(spec.description.outputs, feature("h_out", {1, 1, 640}), s.omitOutputs);
  describe(spec.description.outputs, feature("c_out", {1, 1, 640}), s.omitOutputs);
  return spec;
}

// Rules are tried in order and the first match wins, so a specific rule must stand before a
// broader one. For a rule with chunk 0, frame 1, last token -1 and token 5, a label of 1026 gives
// 5; once the decoder has been run on 5 the rule no longer matches, and the answer is blank unless
// another rule applies.
FixtureModelSpec jointSpec(const FixtureEouSpec& s) {
  FixtureModelSpec spec;
  // A rule that never matches keeps the tables non-empty.
  std::vector<EouJointRule> rules = s.rules;
  rules.push_back({-5, -5, -5, 1026, 0});
  FixtureTensor table{{static_cast<int64_t>(rules.size()), 4}, {}, {}};
  FixtureTensor budget{{static_cast<int64_t>(rules.size())}, {}, {}};
  // One row of four floats per rule, in the column order the script reads by index, with budget
  // entry i belonging to row i. Ids of this size are exact as floats.
  for (const auto& r : rules) {
    table.floats.insert(table.floats.end(), {static_cast<float>(r.chunk), static_cast<float>(r.frame),
                                             static_cast<float>(r.lastToken), static_cast<float>(r.token)});
    budget.floats.push_back(static_cast<float>(r.failuresFirst));
  }
  spec.buffers = {{"rules", table}, {"budget", budget}};
  // The budget is lowered before the assert, so the count survives the failed call. With
  // failuresFirst = 2, the first two matching calls fail and the third returns the token. Later
  // rules are not tried during a failure.
  spec.source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    e = x["encoder_step"]
    d = x["decoder_step"]
    chunk = int(torch.round(e[0, 0, 0]).item()) - 1
    frame = int(torch.round(e[0, 1, 0]).item()) - 1
    last = int(torch.round(d[0, 0, 0]).item()) - 1
    token = 1026
    n = self.rules.shape[0]
    for i in range(n):
        rc = int(self.rules[i, 0].item())
        rf = int(self.rules[i, 1].item())
        rl = int(self.rules[i, 2].item())
        if rc == chunk and rf == frame and (rl == last or (rl == -1 and last != int(self.rules[i, 3].item()))):
            if float(self.budget[i].item()) > 0.0:
                self.budget[i] = self.budget[i] - 1.0
                assert False, "scripted joint failure"
            token = int(self.rules[i, 3].item())
            break
)" + outputs({{"token_id", s.emptyTokenId ? "torch.zeros([1, 1, 0]).int()" : "torch.tensor([[[token]]]).int()"},
                      {"token_prob", "torch.ones([1, 1, 1])"}},
                     s.omitOutputs);
  spec.description.inputs = {feature("encoder_step", {1, s.hidden, 1}), feature("decoder_step", {1, 640, 1})};
  // The declared shape has a zero last dimension exactly when the source returns an empty token
  // tensor.
  describe(spec.description.outputs, feature("token_id", {1, 1, s.emptyTokenId ? 0 : 1}, MultiArrayDataType::Int32),
           s.omitOutputs);
  describe(spec.description.outputs, feature("token_prob", {1, 1, 1}), s.omitOutputs);
  return spec;
}

}  // namespace

// The vocabulary has ids 0 to 1023, so end of utterance (1024) and blank (1026) have no entry and
// must be handled before any text lookup.
void writeFixtureEouModels(const fs::path& folder, const FixtureEouSpec& spec) {
  writeFixtureModel(folder / "streaming_encoder.mlmodelc", encoderSpec(spec));
  writeFixtureModel(folder / "decoder.mlmodelc", decoderSpec(spec));
  writeFixtureModel(folder / "joint_decision.mlmodelc", jointSpec(spec));
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [id, piece] : fixtureVocabulary(1024)) vocab[std::to_string(id)] = piece;
  std::ofstream(folder / "vocab.json") << vocab.dump();
}

}  // namespace vornic::testing
