#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "vornic/ml/model_description.h"
#include "vornic/ml/multi_array.h"

namespace vornic::PocketTtsSynthesizer {

// The Mimi decoder's streaming state: state name to tensor. Copying the record shares the
// tensors; a decoder step replaces them and never writes into them.
struct MimiState {
  std::map<std::string, MultiArray> tensors;
};

// Reads constants_bin/manifest.json and constants_bin/mimi_init_state/<name>.bin. State names
// become file names, so only names of letters, digits and "_" are accepted. Every entry is
// checked against its byte count, its file and a size cap before anything is allocated; the
// number of entries and the values no file fills are capped too. With the decoder's
// description, an entry whose shape the decoder's input of that name does not take fails
// naming both.
MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory, const ModelDescription* decoder = nullptr);

// The Mimi decoder's state inputs and the outputs that replace them, in the order a step reads
// them. Header-only: the test fixtures and benchmarks build models with the same names.
inline constexpr const char* kMimiStateOutputs[26][2] = {
    {"upsample_partial", "var_82"},           {"attn0_cache", "var_262"},
    {"attn0_offset", "var_840"},              {"attn0_end_offset", "new_end_offset_1"},
    {"attn1_cache", "var_479"},               {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"},   {"conv0_prev", "var_607"},
    {"conv0_first", "conv0_first"},           {"convtr0_partial", "var_634"},
    {"res0_conv0_prev", "var_660"},           {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"},   {"res0_conv1_first", "res0_conv1_first"},
    {"convtr1_partial", "var_700"},           {"res1_conv0_prev", "var_726"},
    {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"},
    {"res2_conv0_prev", "var_792"},           {"res2_conv0_first", "res2_conv0_first"},
    {"res2_conv1_prev", "res2_conv1_prev"},   {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},           {"conv_final_first", "conv_final_first"},
};

}  // namespace vornic::PocketTtsSynthesizer
