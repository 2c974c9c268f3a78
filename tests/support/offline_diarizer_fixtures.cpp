/*
 * Writes four tiny scripted models and a JSON parameter file whose outputs a test can work out
 * from the input. Each model writer puts script source and any constant matrices into a spec,
 * declares matching input and output shapes, and hands it to writeFixtureModel. The FBANK and
 * embedding writers share one frame-count formula, so the first one's output fits the second one's
 * input.
 */
#include "tests/support/offline_diarizer_fixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

// The FBANK script repeats this length and the hop as the literals 400 and 160, so all of them
// must change together.
constexpr int64_t kFrameLength = 400;
constexpr int64_t kHop = 160;

// Formats a number as a floating-point literal for script source: 1 gains a point and becomes
// "1.0", while 0.02 and 1e-05 already read as floats.
std::string str(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  std::string s = buffer;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The b * j term makes the rows vary at different rates. Without it each entry would be the sine
// of a plain sum, and the whole matrix would have rank two.
std::vector<float> offlineFixtureEmbeddingMatrix(int bands) {
  std::vector<float> m(static_cast<size_t>(bands) * 256);
  for (int b = 0; b < bands; ++b)
    for (int j = 0; j < 256; ++j) m[b * 256 + j] = static_cast<float>(std::sin(0.731 * b + 1.377 * j + 0.25 * b * j));
  return m;
}

std::vector<float> offlineFixturePldaMatrix() {
  std::vector<float> m(256 * 128);
  // Dividing by 16, the square root of 256, keeps the length of each 256-entry column at or below
  // 1.
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 128; ++j) m[i * 128 + j] = static_cast<float>(std::cos(0.913 * i + 0.577 * j + 0.031 * i * j) / 16);
  return m;
}

// Counts whole frames, as unfold does in the FBANK script: 160000 samples give 159600 / 160 + 1 =
// 998, with the last half hop dropped. Needs at least 400 samples.
int64_t offlineFixtureFbankFrames(int64_t windowSamples) { return (windowSamples - kFrameLength) / kHop + 1; }

fs::path writeOfflineSegmentationModel(const fs::path& folder, const OfflineFixtureSpec& s) {
  // Rounds down: 160000 / 589 gives 271 samples a frame, and the script's slice leaves out the
  // last 381 samples so that the reshape is exact.
  const int64_t frameSamples = s.windowSamples / s.segmentationFrames;
  FixtureModelSpec spec;
  // Padding by half the odd smoothing width keeps the frame count, and the final False averages
  // edge frames over real neighbours alone. The bands must ascend; an amplitude equal to a
  // threshold falls in the louder class.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio"]
    b = audio.size(0)
    framed = audio[:, 0, 0:)" + std::to_string(frameSamples * s.segmentationFrames) + R"(].reshape(b, )" +
                std::to_string(s.segmentationFrames) + ", " + std::to_string(frameSamples) + R"()
    a = framed.abs().mean(2)
    a = torch.avg_pool1d(a.unsqueeze(1), [)" + std::to_string(s.smoothingFrames) + "], [1], [" +
                std::to_string(s.smoothingFrames / 2) + R"(], False, False).squeeze(1)
    silence = (a < )" + str(s.bands[0]) + R"().float()
    quiet = ((a >= )" + str(s.bands[0]) + ") & (a < " + str(s.bands[1]) + R"()).float()
    loud = ((a >= )" + str(s.bands[1]) + ") & (a < " + str(s.bands[2]) + R"()).float()
    both = (a >= )" + str(s.bands[2]) + R"().float()
    zero = torch.zeros_like(a)
    scores = torch.stack([silence, quiet, loud, zero, both, zero, zero], 2) * 1000.0 - 1000.0
    out: Dict[str, Tensor] = {}
    out[")" + s.segmentationOutputName + R"("] = )" + (s.rankTwoOutput ? "scores[0]" : "scores") + R"(
    return out
)";
  spec.description.inputs = {feature("audio", {-1, 1, s.windowSamples})};
  spec.description.outputs = {s.rankTwoOutput ? feature(s.segmentationOutputName, {s.segmentationFrames, 7})
                                               : feature(s.segmentationOutputName, {-1, s.segmentationFrames, 7})};
  return writeFixtureModel(folder, spec);
}

fs::path writeOfflineFbankModel(const fs::path& folder, const OfflineFixtureSpec& s) {
  const int bands = s.fbankBands;
  // Frequencies from 100 Hz to 4 kHz, evenly spread, at 16 kHz.
  std::vector<float> cosine(kFrameLength * bands), sine(kFrameLength * bands);
  for (int64_t n = 0; n < kFrameLength; ++n)
    for (int b = 0; b < bands; ++b) {
      // The max avoids dividing by zero for a single band, which then sits at 100 Hz.
      const double hz = 100.0 + (3900.0 * b) / std::max(bands - 1, 1);
      const double phase = 2 * M_PI * hz * static_cast<double>(n) / 16000.0;
      const double window = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / (kFrameLength - 1));
      cosine[n * bands + b] = static_cast<float>(window * std::cos(phase));
      sine[n * bands + b] = static_cast<float>(window * std::sin(phase));
    }
  FixtureModelSpec spec;
  spec.buffers["cosine"] = {{kFrameLength, bands}, cosine, {}};
  spec.buffers["sine"] = {{kFrameLength, bands}, sine, {}};
  // Adding the squares of both projections gives power that hardly depends on phase, and 1e-6
  // keeps the log of silence finite, at about -13.8.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio"].reshape(1, -1)
    frames = audio.unfold(1, 400, 160)
    re = torch.matmul(frames, self.cosine)
    im = torch.matmul(frames, self.sine)
    out: Dict[str, Tensor] = {}
    out["fbank_features"] = torch.log(re * re + im * im + 1e-6)
    return out
)";
  spec.description.inputs = {feature("audio", {1, 1, s.windowSamples})};
  spec.description.outputs = {feature("fbank_features", {1, offlineFixtureFbankFrames(s.windowSamples), bands})};
  return writeFixtureModel(folder, spec);
}

fs::path writeOfflineEmbeddingModel(const fs::path& folder, const OfflineFixtureSpec& s) {
  const int64_t fbankFrames = offlineFixtureFbankFrames(s.windowSamples);
  std::vector<int32_t> index(static_cast<size_t>(fbankFrames));
  // Maps FBANK frame t to a weight frame by integer scaling: with 998 and 589 frames, t = 500
  // gives 294500 / 998 = 295, and the last, 997, gives 588.
  for (int64_t t = 0; t < fbankFrames; ++t)
    index[t] = static_cast<int32_t>(std::min<int64_t>(t * s.weightFrames / fbankFrames, s.weightFrames - 1));
  FixtureModelSpec spec;
  spec.buffers["projection"] = {{s.fbankBands, 256}, offlineFixtureEmbeddingMatrix(s.fbankBands), {}};
  spec.buffers["frameIndex"] = {{fbankFrames}, {}, index};
  // Subtracting each frame's band mean removes most of the effect of loudness, since a gain adds
  // nearly the same amount to each log power. With all weights zero, 1e-6 turns 0 / 0 into a zero
  // embedding.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    features = x["fbank_features"][0]
    shape = features - features.mean(1, True)
    w = x["weights"][0].index_select(0, self.frameIndex.long())
    pooled = torch.matmul(w.unsqueeze(0), shape) / (w.sum() + 1e-6)
    out: Dict[str, Tensor] = {}
    out["embedding"] = torch.matmul(pooled, self.projection)
    return out
)";
  spec.description.inputs = {feature("fbank_features", {1, fbankFrames, s.fbankBands}),
                             feature("weights", {1, s.weightFrames})};
  spec.description.outputs = {feature("embedding", {1, 256})};
  return writeFixtureModel(folder, spec);
}

fs::path writeOfflinePldaModel(const fs::path& folder) {
  FixtureModelSpec spec;
  spec.buffers["projection"] = {{256, 128}, offlineFixturePldaMatrix(), {}};
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["rho"] = torch.matmul(x["embedding"], self.projection)
    return out
)";
  spec.description.inputs = {feature("embedding", {-1, 256})};
  spec.description.outputs = {feature("rho", {-1, 128})};
  return writeFixtureModel(folder, spec);
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Where char is signed, a byte of 0x80 or more would sign-extend without these casts and
    // overwrite its neighbours' bits.
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
  }
  // One or two bytes may remain: "M" (0x4D) gives the indices 19 and 16, so "TQ==". Empty input
  // gives an empty string.
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

void writePldaParameters(const fs::path& file, const std::vector<float>& psi) {
  std::string bytes;
  for (float f : psi) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Shifting writes the low byte first whatever the host's byte order: 1.0f, 0x3F800000, becomes
    // 00 00 80 3F.
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << R"({"tensors": {"psi": {"dtype": "float32", "shape": [)" << psi.size() << R"(], "data_base64": ")"
      << base64(bytes) << R"("}}})";
}

void writeOfflineDiarizerRepository(const fs::path& repoFolder, const OfflineFixtureSpec& spec) {
  writeOfflineSegmentationModel(repoFolder / "Segmentation.mlmodelc", spec);
  writeOfflineFbankModel(repoFolder / "FBank.mlmodelc", spec);
  writeOfflineEmbeddingModel(repoFolder / "Embedding.mlmodelc", spec);
  writeOfflinePldaModel(repoFolder / "PldaRho.mlmodelc");
  std::vector<float> psi(128);
  // The count matches the 128 columns of rho.
  for (int i = 0; i < 128; ++i) psi[i] = 0.5f + 3.5f * static_cast<float>(i) / 127.0f;
  writePldaParameters(repoFolder / "plda-parameters.json", psi);
}

}  // namespace vornic::testing
