#pragma once
// Shared set-up of the recogniser tests: one scripted fixture repository per test process.
#include <filesystem>
#include <memory>

#include "tests/support/fixture_transducer.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/ml/model.h"

namespace vornic::asrtest {

// The models of a fixture repository folder, loaded directly (no hub).
inline AsrModels loadBundle(const std::filesystem::path& repo, AsrModelVersion version = AsrModelVersion::v3) {
  AsrModels models;
  models.preprocessor = Model::load(repo / "Preprocessor.mlmodelc");
  if (std::filesystem::exists(repo / "Encoder.mlmodelc")) models.encoder = Model::load(repo / "Encoder.mlmodelc");
  models.decoder = Model::load(repo / "Decoder.mlmodelc");
  models.joint = Model::load(repo / "JointDecision.mlmodelc");
  for (const auto& [id, piece] : testing::fixtureVocabulary()) models.vocabulary[id] = piece;
  models.version = version;
  return models;
}

// A v3 fixture repository written once per process.
inline const AsrModels& sharedV3Bundle() {
  static testing::TempDir* dir = [] {
    auto* d = new testing::TempDir("vornic-asr-fixture");
    testing::writeFixtureRepository(*d / "parakeet-tdt-0.6b-v3");
    return d;
  }();
  static const AsrModels bundle = loadBundle(*dir / "parakeet-tdt-0.6b-v3");
  return bundle;
}

}  // namespace vornic::asrtest
