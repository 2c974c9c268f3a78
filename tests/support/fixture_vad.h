#pragma once
// Fixture voice-activity models with the real feature names and shapes ("audio_input" [1, 4160],
// "hidden_state" and "cell_state" [1, 128] in). The probability is the mean absolute level of
// the chunk's 4,096 new samples (a chunk of constant 0.9 scores 0.9); the next hidden state is
// the input plus one (so it counts calls), the next cell state's first 64 values are the
// context the model was given. Output names and the state length are chosen per fixture; an
// empty name leaves that output out.
#include <filesystem>
#include <string>

namespace vornic::testing {

struct VadFixtureNames {
  std::string probability = "vad_output";
  std::string hidden = "new_hidden_state";
  std::string cell = "new_cell_state";
  int stateLength = 128;
};

std::filesystem::path writeVadFixture(const std::filesystem::path& folder, const VadFixtureNames& names = {});

// The real Silero network of tests/data installed as a compiled-model folder.
std::filesystem::path installSileroVad(const std::filesystem::path& folder);

}  // namespace vornic::testing
