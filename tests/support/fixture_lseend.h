#pragma once
// LS-EEND step-model fixtures: a compiled-model folder plus its metadata file.
//
// The counter model: its state "enc_ret_kv" counts the steps taken (every element is the
// count), the other five state tensors pass through, and the logits row is
//   [ingest, decode, sum of the frame, step, rest, rest, ...]
// (step = the count before this step), cut to max_nspks values. So committed rows (ingest 1),
// preview and flush rows (ingest 0), the convolution delay and the state carried across steps
// all show in the output.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vornic::testing {

struct LSEENDFixtureSpec {
  enum class Form {
    counter,
    missingLogits,       // no "full_logits" output
    missingStateOutput,  // no "top_buffer_out" output
    failsOnce,           // the first real step (ingest 1) whose count is failStep fails, once
    nonFiniteAtStep,     // every real step whose count is failStep gives NaN logits
  };
  Form form = Form::counter;
  int inputDim = 345;  // 23 mels x 15 spliced frames with the default settings
  int maxNspks = 6;
  int realOutputDim = 4;
  int convDelay = 3;
  double frameHz = 10.0;
  int targetSampleRate = 8000;
  float rest = -10.0f;  // the columns after "step"
  int failStep = 5;
  // Merged into the metadata last: optional keys, or overrides (a null value removes a key).
  nlohmann::json extraMetadata = nlohmann::json::object();
};

struct LSEENDFixturePaths {
  std::filesystem::path model;     // folder/<name>.mlmodelc
  std::filesystem::path metadata;  // folder/<name>.json
};

// The metadata JSON object the fixture writes for a spec.
nlohmann::json lseendFixtureMetadata(const LSEENDFixtureSpec& spec);

LSEENDFixturePaths writeLSEENDFixture(const std::filesystem::path& folder, const LSEENDFixtureSpec& spec = {},
                                      const std::string& name = "ls_eend_fixture_step");

// A step model of about the real model's size (random weights: input projection, `layers`
// residual feed-forward layers of width `width`, output head, state tensors of realistic size
// updated every step), for benchmarks.
LSEENDFixturePaths writeLSEENDLoadModel(const std::filesystem::path& folder, int layers, int width,
                                        const LSEENDFixtureSpec& spec = {});

}  // namespace vornic::testing
