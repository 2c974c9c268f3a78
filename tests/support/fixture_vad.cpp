/*
 * Provides two voice-activity models with the same three inputs: a scripted one whose outputs
 * reveal what it was fed, and a real one copied from the test data. Both pair a model with a
 * feature description, and the names in the two must agree.
 */
#include "tests/support/fixture_vad.h"

#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"

#ifndef VORNIC_TEST_DATA_DIR
#error "VORNIC_TEST_DATA_DIR must name tests/data"
#endif

namespace vornic::testing {

std::filesystem::path writeVadFixture(const std::filesystem::path& folder, const VadFixtureNames& names) {
  FixtureModelSpec spec;
  std::string source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    a = x["audio_input"]
    out: Dict[str, Tensor] = {}
)";
  if (!names.probability.empty())
    source += "    out[\"" + names.probability + "\"] = a[:, 64:].abs().mean().reshape(1, 1)\n";
  // Shortens the returned states only; the inputs stay at 128.
  const std::string n = std::to_string(names.stateLength);
  if (!names.hidden.empty()) source += "    out[\"" + names.hidden + "\"] = (x[\"hidden_state\"] + 1.0)[:, :" + n + "]\n";
  if (!names.cell.empty())
    source += "    out[\"" + names.cell + "\"] = torch.cat([a[:, :64], x[\"cell_state\"][:, 64:]], 1)[:, :" + n + "]\n";
  source += "    return out\n";
  spec.source = source;
  spec.description.inputs = {feature("audio_input", {1, 4160}), feature("hidden_state", {1, 128}),
                             feature("cell_state", {1, 128})};
  // The same conditions as for the script lines, so no output is declared that the script does not
  // return.
  if (!names.probability.empty()) spec.description.outputs.push_back(feature(names.probability, {1, 1}));
  if (!names.hidden.empty()) spec.description.outputs.push_back(feature(names.hidden, {1, names.stateLength}));
  if (!names.cell.empty()) spec.description.outputs.push_back(feature(names.cell, {1, names.stateLength}));
  return writeFixtureModel(folder, spec);
}

std::filesystem::path installSileroVad(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Overwriting lets the same folder be installed into again; without it copy_file reports an
  // existing file as an error.
  std::filesystem::copy_file(std::filesystem::path(VORNIC_TEST_DATA_DIR) / "silero-vad-unified-256ms.pt",
                             folder / "model.pt", std::filesystem::copy_options::overwrite_existing);
  ModelDescription description;
  description.inputs = {feature("audio_input", {1, 4160}), feature("hidden_state", {1, 128}),
                        feature("cell_state", {1, 128})};
  description.outputs = {feature("vad_output", {1, 1}), feature("new_hidden_state", {1, 128}),
                         feature("new_cell_state", {1, 128})};
  writeFile(folder / "coremldata.bin", description.toJson());
  return folder;
}

}  // namespace vornic::testing
