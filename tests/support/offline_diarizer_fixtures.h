#pragma once
// Fixture models of the offline diarizer, in the compiled-model folder form, with the real
// feature names, and outputs a test can predict from the audio.
//
//   Segmentation  audio [B, 1, windowSamples] -> segments [B, frames, 7]: each frame's mean
//                 absolute amplitude (optionally averaged over neighbouring frames) picks one
//                 class by band, scored 0 against -1000 for the others (their probabilities are 0):
//                 below band[0] class 0 (silence); band[0] to band[1] class 1 (local speaker 0);
//                 band[1] to band[2] class 2 (local speaker 1); above band[2] class 4 (0 and 1).
//   FBank         audio [1, 1, windowSamples] -> fbank_features [1, fbankFrames, bands]: the log
//                 power of `bands` frequencies (a fixed cosine/sine basis) in frames of 400
//                 samples every 160.
//   Embedding     fbank_features, weights [1, weightFrames] -> embedding [1, 256]: the weights,
//                 stretched to the FBANK frames, average the frames' band shapes (log powers minus
//                 their mean), times a fixed bands × 256 matrix.
//   PldaRho       embedding [B, 256] -> rho [B, 128]: the embedding times a fixed 256 × 128 matrix.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornic::testing {

struct OfflineFixtureSpec {
  int64_t windowSamples = 160000;
  int64_t segmentationFrames = 589;
  std::vector<double> bands{0.02, 0.25, 0.6};
  int smoothingFrames = 1;  // odd; 1 = none
  int fbankBands = 24;
  int64_t weightFrames = 589;
  // Segmentation variants.
  std::string segmentationOutputName = "segments";
  bool rankTwoOutput = false;  // [frames, 7] of the batch's first window only
};

// Deterministic fixture matrices (row-major), shared with tests that compute expected values.
std::vector<float> offlineFixtureEmbeddingMatrix(int bands);  // bands × 256
std::vector<float> offlineFixturePldaMatrix();                // 256 × 128
int64_t offlineFixtureFbankFrames(int64_t windowSamples);

std::filesystem::path writeOfflineSegmentationModel(const std::filesystem::path& folder, const OfflineFixtureSpec& spec);
std::filesystem::path writeOfflineFbankModel(const std::filesystem::path& folder, const OfflineFixtureSpec& spec);
std::filesystem::path writeOfflineEmbeddingModel(const std::filesystem::path& folder, const OfflineFixtureSpec& spec);
std::filesystem::path writeOfflinePldaModel(const std::filesystem::path& folder);

// "plda-parameters.json" holding psi as Base64 of little-endian floats.
void writePldaParameters(const std::filesystem::path& file, const std::vector<float>& psi);
std::string base64(const std::string& bytes);

// The whole repository folder ("speaker-diarization"): the four models and the PLDA file
// (psi: 128 values from 0.5 to 4).
void writeOfflineDiarizerRepository(const std::filesystem::path& repoFolder, const OfflineFixtureSpec& spec = {});

}  // namespace vornic::testing
