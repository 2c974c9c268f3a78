/*
 * Generates four small TorchScript models, a tokenizer and optional metadata for a streaming
 * recogniser whose tokens follow a rule table. Audio becomes a mel ramp that carries the first
 * sample, the encoder copies chosen mel values beside its chunk and frame numbers, and the joint
 * turns these and the decoder's label into one-hot scores. Tests can thus predict tokens and also
 * check which mel frames reached the encoder. The caller carries the caches and h/c from call to
 * call; the joint itself keeps just its remaining failure counts.
 */
#include "tests/support/fixture_streaming_nemotron.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/model_gate.h"
#include "vornic/ml/shape_text.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// The text closes the forward function it is appended to, so nothing may follow it; jointSpec
// relies on its last line when it patches the source.
std::string outputs(const std::vector<std::pair<std::string, std::string>>& named, const std::set<std::string>& omit) {
  std::string text = "    out: Dict[str, Tensor] = {}\n";
  for (const auto& [name, expr] : named)
    if (!omit.count(name)) text += "    out[\"" + name + "\"] = " + expr + "\n";
  return text + "    return out\n";
}

// Must be given the same omit set as outputs, or the description would promise a feature the code
// does not return.
void describe(std::vector<FeatureDescription>& list, const FeatureDescription& f, const std::set<std::string>& omit) {
  if (!omit.count(f.name)) list.push_back(f);
}

// Both shapes serve as input and output of the encoder and are written out again as numbers in the
// metadata, so a change here must be made there too.
const std::vector<int64_t> kChannel = {1, 24, 70, 1024};
const std::vector<int64_t> kTime = {1, 24, 1024, 8};

// Every band of mel frame t holds t + 100 * a, where a is the first audio sample: with a = 0.5,
// frame 3 holds 53. This shows both which chunk a frame came from and its place in it. The
// reported length is the fixed frame count, whatever audio_length says.
FixtureModelSpec preprocessorSpec(const FixtureNemotronSpec& s) {
  // At the 16000 Hz given in the metadata, 160 samples are 10 ms, so 16 mel frames need 2560
  // samples.
  const int samples = s.chunkMelFrames * 160;
  FixtureModelSpec spec;
  spec.source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    a = float(x[\"audio\"][0, 0].item())\n"
                "    frames = torch.arange(" + std::to_string(s.preprocessorFrames) + ").float()\n"
                "    mel = torch.zeros([1, " + std::to_string(s.melBands) + ", " +
                std::to_string(s.preprocessorFrames) + "]) + frames + 100.0 * a\n" +
                (s.nonFiniteOnSilence ? "    if float(x[\"audio\"].abs().max().item()) == 0.0:\n"
                                        "        mel = mel + float(\"nan\")\n"
                                      : std::string()) +
                outputs({{"mel", "mel"}, {"mel_length", "torch.tensor([" + std::to_string(s.preprocessorFrames) + "]).int()"}},
                        s.omitOutputs);
  spec.description.inputs = {feature("audio", {1, samples}), feature("audio_length", {1}, MultiArrayDataType::Int32)};
  describe(spec.description.outputs, feature("mel", {1, s.melBands, s.preprocessorFrames}), s.omitOutputs);
  describe(spec.description.outputs, feature("mel_length", {1}, MultiArrayDataType::Int32), s.omitOutputs);
  return spec;
}

// Rows 2 to 5 repeat band 0 of mel frames 0, 8, 9 and the last one, and row 6 the given length, so
// a joint rule can turn what the caller assembled into a token. With a pre-encode cache of 9
// frames, frame 8 would be the last cached one and frame 9 the first new one. When there are
// encoder frames, encoderDim must be at least 7 and totalMelFrames at least 10.
FixtureModelSpec encoderSpec(const FixtureNemotronSpec& s) {
  const auto i32 = MultiArrayDataType::Int32;
  const std::string frames = std::to_string(s.encoderFrames), dim = std::to_string(s.encoderDim),
                    last = std::to_string(s.totalMelFrames - 1);
  FixtureModelSpec spec;
  spec.source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    mel = x[\"mel\"]\n"
                "    count = x[\"cache_len\"].clone()\n"
                "    enc = torch.zeros([1, " + dim + ", " + frames + "])\n"
                "    if " + frames + " > 0:\n"
                "        enc[0, 0, :] = float(count[0].item()) + 1.0\n"
                "        enc[0, 1, :] = torch.arange(" + frames + ").float() + 1.0\n"
                "        enc[0, 2, :] = mel[0, 0, 0]\n"
                "        enc[0, 3, :] = mel[0, 0, 8]\n"
                "        enc[0, 4, :] = mel[0, 0, 9]\n"
                "        enc[0, 5, :] = mel[0, 0, " + last + "]\n"
                "        enc[0, 6, :] = x[\"mel_length\"][0].float()\n" +
                (s.gatedEncoder ? std::string("    enc = ") + kModelGateCall + "(enc)\n" : std::string()) +
                (s.cacheChannelInput.empty()
                     ? std::string("    ch = x[\"cache_channel\"].clone()\n")
                     : std::string("    ch = torch.zeros([1, 24, 70, 1024])\n")) +
                "    ch[0, 0, 0, 0] = x[\"cache_channel\"][0, 0, 0, 0] + 1.0\n"
                "    tm = x[\"cache_time\"].clone()\n"
                "    tm[0, 0, 0, 0] = tm[0, 0, 0, 0] + 1.0\n" +
                outputs({{"encoded", "enc"}, {"cache_channel_out", "ch"}, {"cache_time_out", "tm"},
                         {"cache_len_out", "count + 1"}},
                        s.omitOutputs);
  // The input has 128 bands whatever melBands is, so another melBands makes the preprocessor's
  // output disagree with the encoder.
  spec.description.inputs = {feature("mel", {1, 128, s.totalMelFrames}), feature("mel_length", {1}, i32),
                             feature("cache_channel", s.cacheChannelInput.empty() ? kChannel : s.cacheChannelInput),
                             feature("cache_time", kTime),
                             feature("cache_len", {1}, i32)};
  auto& out = spec.description.outputs;
  describe(out, feature("encoded", {1, s.encoderDim, s.encoderFrames}), s.omitOutputs);
  describe(out, feature("cache_channel_out", kChannel), s.omitOutputs);
  describe(out, feature("cache_time_out", kTime), s.omitOutputs);
  describe(out, feature("cache_len_out", {1}, i32), s.omitOutputs);
  return spec;
}

// The state has two layers, but the run count and the label go into the first one; the second
// passes through unchanged. The run count grows until the caller supplies a fresh h_in.
FixtureModelSpec decoderSpec(const FixtureNemotronSpec& s) {
  const auto i32 = MultiArrayDataType::Int32;
  FixtureModelSpec spec;
  spec.source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    label = x[\"token\"][0, 0].float()\n"
                "    h = x[\"h_in\"].clone()\n"
                "    c = x[\"c_in\"].clone()\n"
                "    h[0, 0, 0] = h[0, 0, 0] + 1.0\n"
                "    c[0, 0, 0] = label\n"
                "    d = torch.zeros([1, 640, 1])\n"
                "    d[0, 0, 0] = label + 1.0\n"
                "    d[0, 1, 0] = h[0, 0, 0]\n" +
                outputs({{"decoder_out", "d"}, {"h_out", "h"}, {"c_out", "c"}}, s.omitOutputs);
  spec.description.inputs = {feature("token", {1, 1}, i32), feature("token_length", {1}, i32),
                             feature("h_in", {2, 1, 640}), feature("c_in", {2, 1, 640})};
  describe(spec.description.outputs, feature("decoder_out", {1, 640, 1}), s.omitOutputs);
  describe(spec.description.outputs, feature("h_out", {2, 1, 640}), s.omitOutputs);
  describe(spec.description.outputs, feature("c_out", {2, 1, 640}), s.omitOutputs);
  return spec;
}

// Blank is the id just past the vocabulary, so vocabSize 1024 gives blank 1024 and 1025 scores.
// Unmatched steps give blank, or token 7 with neverBlank, which needs a vocabulary of at least 7.
FixtureModelSpec jointSpec(const FixtureNemotronSpec& s) {
  FixtureModelSpec spec;
  std::vector<NemotronJointRule> rules = s.rules;
  // The encoder writes chunk and frame numbers of at least 1 before the subtraction, so a rule for
  // chunk -5 cannot match them; it keeps the tables from being empty.
  rules.push_back({-5, -5, -5, 0, 0});
  FixtureTensor table{{static_cast<int64_t>(rules.size()), 4}, {}, {}};
  FixtureTensor budget{{static_cast<int64_t>(rules.size())}, {}, {}};
  for (const auto& r : rules) {
    table.floats.insert(table.floats.end(), {static_cast<float>(r.chunk), static_cast<float>(r.frame),
                                             static_cast<float>(r.lastToken), static_cast<float>(r.token)});
    budget.floats.push_back(static_cast<float>(r.failuresFirst));
  }
  spec.buffers = {{"rules", table}, {"budget", budget}};
  const std::string blank = std::to_string(s.vocabSize), width = std::to_string(s.vocabSize + 1);
  // A custom layout must hold vocabSize + 1 values in total, or the reshape fails when the model
  // is called.
  const std::vector<int64_t> layout = s.logitsShape.empty() ? std::vector<int64_t>{1, 1, 1, s.vocabSize + 1}
                                                            : s.logitsShape;
  // A rule token of -10 or below names an encoder row to read: -12 means row 2, and a value of 16
  // there gives 16 + 1000 * (2 - 1) = 1016. The offset keeps rows apart while their values stay
  // below 1000. This is resolved before matching because a last token of -1 compares with the
  // final id, which must lie within the scores. An encoder step of zeros decodes to chunk -1 and
  // scores blank, even with neverBlank.
  spec.source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    e = x["encoder"]
    d = x["decoder"]
    chunk = int(torch.round(e[0, 0, 0]).item()) - 1
    frame = int(torch.round(e[0, 1, 0]).item()) - 1
    last = int(torch.round(d[0, 0, 0]).item()) - 1
    token = )" + (s.neverBlank ? std::string("7") : blank) + R"(
    n = self.rules.shape[0]
    for i in range(n):
        rc = int(self.rules[i, 0].item())
        rf = int(self.rules[i, 1].item())
        rl = int(self.rules[i, 2].item())
        rt = int(self.rules[i, 3].item())
        if rt <= -10:
            row = -10 - rt
            rt = int(torch.round(e[0, row, 0]).item()) + 1000 * (row - 1)
        if rc == chunk and rf == frame and (rl == last or (rl == -1 and last != rt)):
            if float(self.budget[i].item()) > 0.0:
                self.budget[i] = self.budget[i] - 1.0
                assert False, "scripted joint failure"
            token = rt
            break
    logits = torch.zeros([)" + width + R"(])
    if chunk >= 0:
        logits[token] = 1.0
    else:
        logits[)" + blank + R"(] = 1.0
    logits = logits.reshape()" + shapeText(layout) + R"()
)" + outputs({{"logits", "logits"}}, s.omitOutputs);
  spec.description.inputs = {feature("encoder", {1, s.encoderDim, 1}), feature("decoder", {1, 640, 1})};
  describe(spec.description.outputs, feature("logits", layout), s.omitOutputs);
  if (s.omitOutputs.count("logits")) spec.description.outputs.push_back(feature("other", {1}));
  // Without logits the model returns a single unrelated output instead of an empty dictionary. The
  // 14 replaced characters are the four spaces and "return out"; the search runs from the end to
  // hit the final return.
  if (s.omitOutputs.count("logits")) spec.source.replace(spec.source.rfind("    return out"), 14,
                                                         "    out[\"other\"] = torch.zeros([1])\n    return out");
  return spec;
}

}  // namespace

// The encoder goes into a subfolder of its own, unlike the other three models.
void writeFixtureNemotronModels(const fs::path& folder, const FixtureNemotronSpec& spec) {
  writeFixtureModel(folder / "preprocessor.mlmodelc", preprocessorSpec(spec));
  writeFixtureModel(folder / "encoder" / "encoder_int8.mlmodelc", encoderSpec(spec));
  writeFixtureModel(folder / "decoder.mlmodelc", decoderSpec(spec));
  writeFixtureModel(folder / "joint.mlmodelc", jointSpec(spec));
  nlohmann::json vocab = nlohmann::json::object();
  // Every piece begins with U+2581, the SentencePiece word-start mark, so each token reads as a
  // separate word. Blank has no entry.
  for (int id = 0; id < spec.vocabSize; ++id) vocab[std::to_string(id)] = "\u2581t" + std::to_string(id);
  std::ofstream(folder / "tokenizer.json") << vocab.dump();
  if (spec.writeMetadata) {
    // The JSON library reads the outer list of name and value pairs as an object and the shape
    // lists as arrays. The band count is fixed at 128 and does not follow melBands.
    nlohmann::json meta = {{"sample_rate", 16000},          {"mel_features", 128},
                           {"chunk_mel_frames", spec.chunkMelFrames}, {"chunk_ms", spec.chunkMs},
                           {"pre_encode_cache", spec.preEncodeCache}, {"total_mel_frames", spec.totalMelFrames},
                           {"vocab_size", spec.vocabSize},     {"blank_idx", spec.vocabSize},
                           {"encoder_dim", spec.encoderDim},   {"decoder_hidden", 640},
                           {"decoder_layers", 2},              {"cache_channel_shape", {1, 24, 70, 1024}},
                           {"cache_time_shape", {1, 24, 1024, 8}}};
    std::ofstream(folder / "metadata.json") << meta.dump();
  }
}

}  // namespace vornic::testing
