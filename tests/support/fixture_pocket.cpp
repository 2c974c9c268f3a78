/*
 * Writes small synthesis models, the constant files they run with and a voice encoder, with
 * outputs simple enough to work out by hand. Model sources are put together from text, and the
 * cache features declared for them come from the same name tables as the generated assignments.
 * The Mimi state names and shapes come from kMimiStateOutputs and mimiStateShape both for the
 * decoder model and for the initial state files, so the two agree. Models and constants can be
 * written separately or together.
 */
#include "tests/support/fixture_pocket.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/pocket/pocket_tts_mimi_states.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// Copies the floats in the host's byte order. The check avoids handing memcpy the possibly null
// pointer of an empty vector.
std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Protobuf variable-length integer: seven bits per byte, lowest group first, with the high bit set
// while more bytes follow. 300 becomes AC 02.
void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A SentencePiece model: the word marker, the lower-case letters and a few whole words.
std::string tokenizerModel() {
  // A piece's position in this list is its token id: "<unk>" is 0, the marker 1, 'a' 2 and 'z' 27,
  // so inserting a piece shifts the ids after it. The scores favour whole words under unigram
  // segmentation: "hello" costs -1 as one piece, against -2 + 5 * -5 = -27 as marker and letters.
  std::vector<std::pair<std::string, float>> pieces = {{"<unk>", 0}, {"\xE2\x96\x81", -2}};
  for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -5});
  for (const char* p : {".", ",", "!", "?", "'"}) pieces.push_back({p, -5});
  for (const char* w : {"hello", "world", "the", "cat", "sat", "on", "mat", "one", "two", "three"})
    pieces.push_back({std::string("\xE2\x96\x81") + w, -1});
  std::string model;
  for (const auto& [text, score] : pieces) {
    std::string message;
    // Each piece is a nested protobuf message. The tags are (field << 3) | wire type: field 1,
    // length-delimited, holds the text, and field 2, fixed 32-bit, holds the score.
    appendVarint(message, (1 << 3) | 2);
    appendVarint(message, text.size());
    message += text;
    appendVarint(message, (2 << 3) | 5);
    uint32_t raw;
    std::memcpy(&raw, &score, 4);
    // Writes the score low byte first, as protobuf requires, whatever the host's order.
    for (int i = 0; i < 4; ++i) message += static_cast<char>((raw >> (8 * i)) & 0xff);
    appendVarint(model, (1 << 3) | 2);
    appendVarint(model, message.size());
    model += message;
  }
  return model;
}

// The name alone decides a state's kind: offsets have one element and start at 0, while the others
// have shape [1, 4] and start at 0.125.
bool isOffset(const std::string& name) { return name.find("offset") != std::string::npos; }
std::vector<int64_t> mimiStateShape(const std::string& name) {
  return isOffset(name) ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 4};
}

// The index is the cache number. The last name carries no number of its own, so the names are
// listed instead of built from the index.
const char* const kCacheOutputs[6] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                      "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                      "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
// The two step models share their cache output names but not their position output names, which is
// why the helpers below take the position table as a parameter.
const char* const kCondPositions[6] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kFlowPositions[6] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};

std::vector<FeatureDescription> cacheInputs() {
  std::vector<FeatureDescription> inputs;
  for (int i = 0; i < 6; ++i) {
    inputs.push_back(feature("cache" + std::to_string(i), {2, 1, 512, 16, 64}));
    inputs.push_back(feature("position" + std::to_string(i), {1}));
  }
  return inputs;
}

// Positions count up; layer 0's cache gets `written` at the current position when given.
std::string cacheUpdates(const char* const positions[6], const std::string& written) {
  std::string body;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    if (i == 0 && !written.empty()) {
      // The clone keeps the write away from the caller's input tensor. Outside positions 0 to 511
      // nothing is written, but the position output still advances.
      body += "    c0 = x[\"cache0\"].clone()\n"
              "    p0 = int(x[\"position0\"][0].item())\n"
              "    if p0 >= 0 and p0 < 512:\n"
              "        c0[0, 0, p0] = " + written + "\n"
              "    out[\"" + std::string(kCacheOutputs[0]) + "\"] = c0\n";
    } else {
      body += "    out[\"" + std::string(kCacheOutputs[i]) + "\"] = x[\"cache" + n + "\"]\n";
    }
    body += "    out[\"" + std::string(positions[i]) + "\"] = x[\"position" + n + "\"] + 1.0\n";
  }
  return body;
}

std::vector<FeatureDescription> cacheOutputs(const char* const positions[6]) {
  std::vector<FeatureDescription> outputs;
  for (int i = 0; i < 6; ++i) {
    outputs.push_back(feature(kCacheOutputs[i], {2, 1, 512, 16, 64}));
    outputs.push_back(feature(positions[i], {1}));
  }
  return outputs;
}

}  // namespace

std::string pocketVoiceBytes(int frames, float voiceBase) {
  std::vector<float> values(static_cast<size_t>(frames) * 1024);
  // Frames are stored one after another, 1024 values each. With voiceBase 1, value 3 of frame 2 is
  // 1 + 0.002 + 0.000003 = 1.002003.
  for (int f = 0; f < frames; ++f)
    for (int d = 0; d < 1024; ++d) values[static_cast<size_t>(f) * 1024 + d] = voiceBase + f * 0.001f + d * 1e-6f;
  return floatBytes(values);
}

fs::path writePocketMimiEncoder(const fs::path& folder, bool float16) {
  FixtureModelSpec spec;
  // A trailing partial frame is dropped: 4000 samples give 4000 // 1920 = 2 frames, which read
  // samples 0 and 1920. The slice stops at frames * 1920, since running to the end would also pick
  // sample 3840 and no longer match the frame count.
  spec.source = std::string(R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio"]
    n = audio.shape[2]
    frames = n // 1920
    f = torch.arange(frames).float().unsqueeze(1)
    d = (torch.arange(1024) % 4).float().unsqueeze(0) * 0.25
    first = audio[0, 0, 0:frames * 1920:1920].unsqueeze(1)
    cond = (f + d + first).unsqueeze(0)
    out: Dict[str, Tensor] = {}
    out["conditioning"] = cond)") + (float16 ? ".half()" : "") + R"(
    return out
)";
  spec.description.inputs = {feature("audio", {1, 1, -1})};
  spec.description.outputs = {feature("conditioning", {1, -1, 1024},
                                      float16 ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32)};
  return writeFixtureModel(folder, spec);
}

void writePocketSynthesisModels(const fs::path& repo, const PocketFixtureOptions& options) {
  const std::string head = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    out: Dict[str, Tensor] = {}\n";
  {
    FixtureModelSpec spec;
    // The 1024 conditioning values exactly fill one cache position, which is 16 by 64.
    spec.source = head + cacheUpdates(kCondPositions, "x[\"conditioning\"].reshape([16, 64])") + "    return out\n";
    spec.description.inputs = cacheInputs();
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("conditioning", {1, 1, 1024}));
    spec.description.outputs = cacheOutputs(kCondPositions);
    writeFixtureModel(repo / "cond_step.mlmodelc", spec);
  }
  {
    FixtureModelSpec spec;
    // The test in the source is strict at both ends: a value of 3 fails positions 1 and 2 and lets
    // 0 and 3 through.
    spec.buffers["fail_below"] = FixtureTensor{{1}, {options.flowlmFailBelowPosition}, {}};
    spec.source = head +
                  "    failing = bool(x[\"position0\"][0] > 0.5) and bool(x[\"position0\"][0] < self.fail_below[0])\n"
                  "    assert not failing, \"fixture flowlm_step failure\"\n" +
                  cacheUpdates(kFlowPositions, "") +
                  "    out[\"input\"] = torch.zeros([1, 1, 1024]) + x[\"position0\"][0]\n" +
                  (options.flowlmWithoutEos ? "" : "    out[\"var_2582\"] = x[\"position0\"] - x[\"bos_emb\"][0]\n") +
                  "    return out\n";
    spec.description.inputs = cacheInputs();
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("bos_emb", {32}));
    // Inserted at the front after "bos_emb", so the declared order is sequence, bos_emb, then the
    // caches and positions.
    spec.description.inputs.insert(spec.description.inputs.begin(), feature("sequence", {1, 1, 32}));
    spec.description.outputs = cacheOutputs(kFlowPositions);
    spec.description.outputs.push_back(feature("input", {1, 1, 1024}));
    if (!options.flowlmWithoutEos) spec.description.outputs.push_back(feature("var_2582", {1}));
    writeFixtureModel(repo / "flowlm_step.mlmodelc", spec);
  }
  {
    FixtureModelSpec spec;
    // The one-element buffer "c" broadcasts over the 32 latent values. Neither expression reads
    // transformer_out, s or t, though they are declared as inputs.
    const std::string velocity = options.velocity == PocketFixtureOptions::Velocity::constant
                                     ? "torch.zeros([1, 32]) + self.c"
                                     : "0.0 - x[\"latent\"]";
    spec.source = head + "    out[\"velocity\"] = " + velocity + "\n    return out\n";
    spec.buffers["c"] = FixtureTensor{{1}, {options.velocityConstant}, {}};
    spec.description.inputs = {feature("transformer_out", {1, 1024}), feature("latent", {1, 32}),
                               feature("s", {1, 1}), feature("t", {1, 1})};
    spec.description.outputs = {feature("velocity", {1, 32})};
    writeFixtureModel(repo / "flow_decoder.mlmodelc", spec);
  }
  {
    FixtureModelSpec spec;
    // Repeating 32 latent values 60 times gives the 1920 samples of a frame. The count is raised
    // before it is added, so the first step from a zero offset adds 1, and sample 33 is then
    // latent[1] + 1.
    std::string source = head +
                         "    count = x[\"attn0_offset\"] + 1.0\n"
                         "    audio = (x[\"latent\"].repeat(1, 60) + count[0]).reshape([1, 1, 1920])\n"
                         "    out[\"var_821\"] = audio" +
                         (options.mimiFloat16 ? ".half()" : "") + "\n";
    spec.description.inputs = {feature("latent", {1, 32})};
    spec.description.outputs = {feature("var_821", {1, 1, 1920},
                                        options.mimiFloat16 ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32)};
    for (const auto& row : PocketTtsSynthesizer::kMimiStateOutputs) {
      const std::string state = row[0], output = row[1];
      spec.description.inputs.push_back(feature(state, mimiStateShape(state)));
      // Skipped after the input was declared, so the model still takes this state but neither
      // declares nor returns its output.
      if (options.mimiWithoutNewEndOffset && output == "new_end_offset") continue;
      source += "    out[\"" + output + "\"] = " + (state == "attn0_offset" ? std::string("count") : "x[\"" + state + "\"]") + "\n";
      spec.description.outputs.push_back(feature(output, mimiStateShape(state)));
    }
    spec.source = source + "    return out\n";
    writeFixtureModel(repo / "mimi_decoder_v2.mlmodelc", spec);
  }
}

void writePocketBos(const fs::path& repo, float eosPosition) {
  std::vector<float> bos(32);
  bos[0] = eosPosition;
  // The flowlm_step model reads only element 0; the others get distinct values from 1.5 to 31.5.
  for (int i = 1; i < 32; ++i) bos[i] = 0.5f + i;
  writeFile(repo / "constants_bin" / "bos_emb.bin", floatBytes(bos));
}

void writePocketConstants(const fs::path& repo, const std::vector<std::string>& voices, int voiceFrames) {
  const fs::path constants = repo / "constants_bin";
  fs::create_directories(constants / "mimi_init_state");
  writePocketBos(repo, 1e6f);  // no end of speech unless a test moves it
  // Row t runs from t to about t + 0.1023, so rows never overlap and the whole part of a value
  // tells the token id. From row 1024 on, float spacing is wider than 1e-4, so neighbouring
  // columns can hold equal values. The file takes about 16 MB.
  std::vector<float> table(static_cast<size_t>(4001) * 1024);
  for (size_t t = 0; t < 4001; ++t)
    for (size_t d = 0; d < 1024; ++d) table[t * 1024 + d] = static_cast<float>(t) + d * 1e-4f;
  writeFile(constants / "text_embed_table.bin", floatBytes(table));
  writeFile(constants / "tokenizer.model", tokenizerModel());
  // A voice's place in the list is its base value, so the second voice starts at 1 and reordering
  // the names changes the files' contents.
  for (size_t v = 0; v < voices.size(); ++v)
    writeFile(constants / (voices[v] + "_audio_prompt.bin"), pocketVoiceBytes(voiceFrames, static_cast<float>(v)));
  nlohmann::json states = nlohmann::json::object();
  for (const auto& row : PocketTtsSynthesizer::kMimiStateOutputs) {
    const std::string name = row[0];
    const auto shape = mimiStateShape(name);
    // The product of the shape sizes both the file and its manifest entry: [1, 4] gives 4 values
    // and 16 bytes, an offset 1 value and 4 bytes.
    int64_t count = 1;
    for (auto s : shape) count *= s;
    std::vector<float> values(static_cast<size_t>(count), isOffset(name) ? 0.0f : 0.125f);
    writeFile(constants / "mimi_init_state" / (name + ".bin"), floatBytes(values));
    states[name] = {{"shape", shape}, {"bytes", count * 4}};
  }
  writeFile(constants / "manifest.json", nlohmann::json{{"mimi_init_state", states}}.dump());
}

void writePocketRepository(const fs::path& repo, const std::vector<std::string>& voices, int voiceFrames,
                           const PocketFixtureOptions& options) {
  writePocketSynthesisModels(repo, options);
  writePocketConstants(repo, voices, voiceFrames);
}

}  // namespace vornic::testing
