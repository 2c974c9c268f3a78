/*
 * Generates TorchScript source text for two kinds of step model and writes each model beside a
 * JSON metadata file. The metadata is built first, because describe reads the state shapes from it
 * to declare the features. The models hold no recurrent state themselves: a step takes the state
 * tensors as inputs and returns them under the same names with "_out" added, so the caller must
 * feed them back. describe and stateOutputs both walk kStates, which keeps the declared outputs
 * and the generated assignments in the same order.
 */
#include "tests/support/fixture_lseend.h"

#include <cmath>
#include <fstream>
#include <random>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace {

// Each name here must also be a key of "state_shapes" in the metadata, since shapeOf looks it up
// there.
const char* const kStates[] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache", "dec_ret_kv", "dec_ret_scale", "top_buffer"};

// The metadata is const, so the lookup cannot add an absent key: an override may change a state's
// shape but must not drop the state.
std::vector<int64_t> shapeOf(const nlohmann::json& metadata, const char* name) {
  return metadata["state_shapes"][name].get<std::vector<int64_t>>();
}

ModelDescription describe(const LSEENDFixtureSpec& spec, const nlohmann::json& metadata) {
  ModelDescription d;
  d.inputs = {feature("frame", {1, 1, spec.inputDim}), feature("ingest", {1}), feature("decode", {1})};
  for (const char* s : kStates) d.inputs.push_back(feature(s, shapeOf(metadata, s)));
  if (spec.form != LSEENDFixtureSpec::Form::missingLogits)
    d.outputs.push_back(feature("full_logits", {1, 1, spec.maxNspks}));
  for (const char* s : kStates) {
    // stateOutputs skips the same state under the same condition, so the description and the
    // returned dictionary both lack it.
    if (spec.form == LSEENDFixtureSpec::Form::missingStateOutput && std::string(s) == "top_buffer") continue;
    d.outputs.push_back(feature(std::string(s) + "_out", shapeOf(metadata, s)));
  }
  return d;
}

LSEENDFixturePaths writeFiles(const std::filesystem::path& folder, const std::string& name, FixtureModelSpec model,
                              const nlohmann::json& metadata) {
  std::filesystem::create_directories(folder);
  LSEENDFixturePaths paths{folder / (name + ".mlmodelc"), folder / (name + ".json")};
  writeFixtureModel(paths.model, model);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // paths are returned.
  std::ofstream(paths.metadata) << metadata.dump(2);
  return paths;
}

// Builds one assignment line per state. "{s}" in an update expression stands for the state's name,
// and an empty expression passes the state through. With kvUpdate x["{s}"] + 1.0, the first line
// becomes out["enc_ret_kv_out"] = x["enc_ret_kv"] + 1.0.
std::string stateOutputs(const LSEENDFixtureSpec& spec, const std::string& kvUpdate, const std::string& otherUpdate) {
  std::string code;
  for (const char* s : kStates) {
    const std::string name(s);
    if (spec.form == LSEENDFixtureSpec::Form::missingStateOutput && name == "top_buffer") continue;
    std::string expression = name == "enc_ret_kv" ? kvUpdate : otherUpdate;
    if (expression.empty()) expression = "x[\"{s}\"]";
    // The search restarts at the beginning after each replacement; it ends because no state name
    // contains "{s}".
    for (size_t at = expression.find("{s}"); at != std::string::npos; at = expression.find("{s}"))
      expression.replace(at, 3, name);
    code += "    out[\"" + name + "_out\"] = " + expression + "\n";
  }
  return code;
}

}  // namespace

nlohmann::json lseendFixtureMetadata(const LSEENDFixtureSpec& spec) {
  nlohmann::json m = {
      {"input_dim", spec.inputDim},
      {"full_output_dim", spec.maxNspks},
      {"real_output_dim", spec.realOutputDim},
      {"encoder_layers", 1},
      {"decoder_layers", 1},
      {"encoder_dim", 8},
      {"num_heads", 1},
      {"key_dim", 2},
      {"head_dim", 2},
      {"encoder_conv_cache_len", 2},
      {"top_buffer_len", 2},
      {"conv_delay", spec.convDelay},
      {"max_nspks", spec.maxNspks},
      {"frame_hz", spec.frameHz},
      {"target_sample_rate", spec.targetSampleRate},
      {"state_shapes",
       {{"enc_ret_kv", {1, 2}},
        {"enc_ret_scale", {1, 2}},
        {"enc_conv_cache", {1, 3}},
        {"dec_ret_kv", {2, 2}},
        {"dec_ret_scale", {1}},
        {"top_buffer", {1, 2}}}},
  };
  // An override replaces a whole top-level value, so a new "state_shapes" must carry the six
  // shapes again. Changing "max_nspks" or "input_dim" here alters the JSON only: the generated
  // model takes those sizes from the spec's own fields.
  for (const auto& [key, value] : spec.extraMetadata.items()) {
    if (value.is_null())
      m.erase(key);
    else
      m[key] = value;
  }
  return m;
}

LSEENDFixturePaths writeLSEENDFixture(const std::filesystem::path& folder, const LSEENDFixtureSpec& spec,
                                      const std::string& name) {
  const nlohmann::json metadata = lseendFixtureMetadata(spec);
  const int m = spec.maxNspks;
  std::string source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
  // One element is enough to read the count, provided the caller starts the state with equal
  // elements.
  source += "    step = x[\"enc_ret_kv\"].reshape(-1)[0]\n";
  source += "    row = torch.full([" + std::to_string(m) + "], " + std::to_string(spec.rest) + ")\n";
  if (spec.form == LSEENDFixtureSpec::Form::failsOnce) {
    source += "    if bool(x[\"ingest\"][0] == 1.0) and bool(step == " + std::to_string(spec.failStep) +
              ".0) and bool(self.failed[0] == 0.0):\n";
    // The flag is set before the assertion ends the call. The buffer keeps the value, so a retry
    // with the same count on the same loaded module passes.
    source += "        self.failed.fill_(1.0)\n";
    source += "        assert False, \"injected step failure\"\n";
  }
  if (spec.form == LSEENDFixtureSpec::Form::nonFiniteAtStep) {
    source += "    if bool(x[\"ingest\"][0] == 1.0) and bool(step == " + std::to_string(spec.failStep) + ".0):\n";
    // The first four columns are assigned after this, so NaN remains from column 4 on: columns 4
    // and 5 when maxNspks is 6. With four columns or fewer none would remain.
    source += "        row = row + float(\"nan\")\n";
  }
  const char* columns[] = {"x[\"ingest\"][0]", "x[\"decode\"][0]", "x[\"frame\"].sum()", "step"};
  // The second bound keeps narrow rows valid: with maxNspks 2 only ingest and decode are written.
  for (int i = 0; i < 4 && i < m; ++i) source += "    row[" + std::to_string(i) + "] = " + columns[i] + "\n";
  source += "    out: Dict[str, Tensor] = {}\n";
  if (spec.form != LSEENDFixtureSpec::Form::missingLogits)
    source += "    out[\"full_logits\"] = row.reshape(1, 1, " + std::to_string(m) + ")\n";
  source += stateOutputs(spec, "x[\"{s}\"] + 1.0", "");
  source += "    return out\n";
  FixtureModelSpec model;
  model.source = source;
  if (spec.form == LSEENDFixtureSpec::Form::failsOnce) model.buffers["failed"] = FixtureTensor{{1}, {0.0f}, {}};
  model.description = describe(spec, metadata);
  return writeFiles(folder, name, model, metadata);
}

LSEENDFixturePaths writeLSEENDLoadModel(const std::filesystem::path& folder, int layers, int width,
                                        const LSEENDFixtureSpec& given) {
  // A copy, because the shapes set below replace any "state_shapes" the caller gave; the other
  // extra metadata is kept.
  LSEENDFixtureSpec spec = given;
  // State sizes of a four-layer retention encoder of width 256 and a two-layer decoder.
  spec.extraMetadata["state_shapes"] = {{"enc_ret_kv", {4, 4, 64, 64}},  {"enc_ret_scale", {4, 4}},
                                        {"enc_conv_cache", {4, 256, 15}}, {"dec_ret_kv", {2, 4, 64, 64}},
                                        {"dec_ret_scale", {2, 4}},        {"top_buffer", {1, 256, 8}}};
  const nlohmann::json metadata = lseendFixtureMetadata(spec);
  // The fixed seed repeats the weights from run to run. The matrices share one generator, so their
  // contents depend on the order of the weights calls.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto weights = [&](int rows, int columns) {
    FixtureTensor t;
    t.shape = {rows, columns};
    t.floats.resize(static_cast<size_t>(rows) * columns);
    // Each product sums `rows` terms, so this factor keeps the variance from growing with the
    // width; 256 rows give 1/16.
    const float scale = 1.0f / std::sqrt(static_cast<float>(rows));
    for (auto& v : t.floats) v = normal(rng) * scale;
    return t;
  };
  FixtureModelSpec model;
  model.buffers["w_in"] = weights(spec.inputDim, width);
  model.buffers["w_out"] = weights(width, spec.maxNspks);
  std::string source = "def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
  source += "    h = x[\"frame\"].reshape(1, " + std::to_string(spec.inputDim) + ").matmul(self.w_in)\n";
  for (int l = 0; l < layers; ++l) {
    const std::string a = "w1_" + std::to_string(l), b = "w2_" + std::to_string(l);
    model.buffers[a] = weights(width, 4 * width);
    model.buffers[b] = weights(4 * width, width);
    source += "    h = h + torch.relu(h.matmul(self." + a + ")).matmul(self." + b + ")\n";
  }
  source += "    out: Dict[str, Tensor] = {}\n";
  source += "    out[\"full_logits\"] = h.matmul(self.w_out).reshape(1, 1, " + std::to_string(spec.maxNspks) + ")\n";
  // The decay keeps the states bounded: with ingest at 1 they approach 0.001 / (1 - 0.99) = 0.1
  // however long a benchmark runs. "ingest" has one element and broadcasts to each state's shape.
  source += stateOutputs(spec, "x[\"{s}\"] * 0.99 + 0.001 * x[\"ingest\"]", "x[\"{s}\"] * 0.99 + 0.001 * x[\"ingest\"]");
  source += "    return out\n";
  model.source = source;
  model.description = describe(spec, metadata);
  return writeFiles(folder, "ls_eend_load_step", model, metadata);
}

}  // namespace vornic::testing
