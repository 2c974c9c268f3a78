// A 15 s Japanese CTC transcription through CtcJaManager against the same three modules called
// bare on the same inputs, with random-weight modules of the real shapes and a realistic cost
// (a framed mel projection, an encoder of 1024-wide layers over 187 frames, a 3,073-class head).
// Prints both times and their ratio (target: within 1.05x).
//
//   bench_asr_short_form [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/fixture_ctc.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/ctc_decoding.h"
#include "vornic/asr/additional/ctc_manager.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

// 15 s at 16 kHz, which the preprocessor below cuts into 1500 frames of 160 samples. The sizes
// written out in the module sources depend on these constants and must change with them.
constexpr int kSamples = 240000;
constexpr int kMelBins = 80;
constexpr int kHidden = 1024;
constexpr int kLayers = 6;
constexpr int kClasses = 3073;

testing::FixtureTensor randomMatrix(int64_t rows, int64_t cols, std::mt19937& rng) {
  // Each output sums one term per row, so a deviation of 1/sqrt(rows) keeps values at a steady
  // scale through the stacked layers instead of growing. For 1024 rows it is 0.03125.
  std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(rows)));
  testing::FixtureTensor t;
  t.shape = {rows, cols};
  t.floats.resize(static_cast<size_t>(rows * cols));
  for (float& v : t.floats) v = normal(rng);
  return t;
}

// Writes the three modules and the vocabulary in the layout CtcJaModels::load reads. Each source
// names its weights as self.<name>, which must match a key in buffers, and the described shapes
// must match what the source takes and returns.
void writeModels(const std::filesystem::path& folder) {
  // One generator with a fixed seed supplies all weights in turn, so every run has the same
  // models; reordering the randomMatrix calls would change them.
  std::mt19937 rng(2026);
  using testing::feature;
  testing::FixtureModelSpec pre;
  // The 1500 x 160 frames times a 160 x 80 matrix give 1500 x 80, transposed to 80 x 1500 on
  // output. The added 1e-5 keeps the logarithm finite when a product is zero.
  pre.source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = x["audio_signal"][0, 0:240000].reshape([1500, 160])
    mel = torch.log(torch.matmul(frames, self.w) ** 2 + 1e-5)
    out: Dict[str, Tensor] = {}
    out["mel_features"] = mel.t().unsqueeze(0)
    out["mel_length"] = (x["length"] // 160).int()
    return out
)";
  pre.buffers["w"] = randomMatrix(160, kMelBins, rng);
  pre.description.inputs = {feature("audio_signal", {1, kSamples}), feature("length", {1}, MultiArrayDataType::Int32)};
  pre.description.outputs = {feature("mel_features", {1, kMelBins, 1500}),
                             feature("mel_length", {1}, MultiArrayDataType::Int32)};
  testing::writeFixtureModel(folder / "Preprocessor.mlmodelc", pre);

  testing::FixtureModelSpec enc;
  // Eight mel frames are stacked into each encoder frame: 1496 x 80 values equal 187 x 640. The
  // last 4 of the 1500 frames are left out because they do not fill a group.
  std::string source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = x["mel_features"][0, :, 0:1496].t().reshape([187, 640])
    h = torch.relu(torch.matmul(mel, self.w_in))
)";
  // Every pass adds one line of source and the buffer it refers to, w0 to w5, so the layer count
  // can change in one place.
  for (int l = 0; l < kLayers; ++l) {
    source += "    h = torch.relu(torch.matmul(h, self.w" + std::to_string(l) + "))\n";
    enc.buffers["w" + std::to_string(l)] = randomMatrix(kHidden, kHidden, rng);
  }
  source += R"(    out: Dict[str, Tensor] = {}
    out["encoder_output"] = h.t().unsqueeze(0)
    return out
)";
  enc.source = source;
  enc.buffers["w_in"] = randomMatrix(640, kHidden, rng);
  // mel_length is declared as an input although this source does not use it; the bare call passes
  // it too.
  enc.description.inputs = {feature("mel_features", {1, kMelBins, 1500}),
                            feature("mel_length", {1}, MultiArrayDataType::Int32)};
  enc.description.outputs = {feature("encoder_output", {1, kHidden, 187})};
  testing::writeFixtureModel(folder / "Encoder.mlmodelc", enc);

  testing::FixtureModelSpec head;
  head.source = R"(def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    logits = torch.matmul(x["encoder_output"][0].t(), self.w)
    out: Dict[str, Tensor] = {}
    out["ctc_logits"] = torch.log_softmax(logits, 1).unsqueeze(0)
    return out
)";
  head.buffers["w"] = randomMatrix(kHidden, kClasses, rng);
  head.description.inputs = {feature("encoder_output", {1, kHidden, 187})};
  head.description.outputs = {feature("ctc_logits", {1, 187, kClasses})};
  testing::writeFixtureModel(folder / "CtcDecoder.mlmodelc", head);
  // 3072 entries against 3073 classes leave one class over for the CTC blank.
  testing::writeFixtureCtcVocabulary(folder, 3072);
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  // A count below 1 or one that is not a number becomes 1, so the timing lists are never empty
  // when front() is read.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing::TempDir dir("vornic-short-form-bench");
  const auto folder = dir / "parakeet-ctc-ja";
  writeModels(folder);
  ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  // The manager is built from the same loaded models the bare call uses, so weights and compute
  // settings are equal on both sides.
  CtcJaModels models = CtcJaModels::load(folder, cpu);
  CtcJaManager manager(models);

  // Noise is enough here: the matrix products have fixed shapes, so their size does not depend on
  // what the audio contains.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> audio(kSamples);
  for (float& s : audio) s = uniform(rng);

  // The bare call: the same inputs made once, three predictions and the arg max.
  MultiArray signal = MultiArray::fromFloats(audio, {1, kSamples});
  const int32_t length = kSamples;
  MultiArray lengthArray = MultiArray::fromInts(std::span<const int32_t>(&length, 1), {1});
  // Each module's output feeds the next, and the decoding step is included so that the result can
  // be compared with the manager's. The input arrays are made outside, so preparing the audio
  // counts against the manager only.
  const auto bare = [&] {
    auto mel = models.preprocessor->prediction(
        DictionaryFeatureProvider({{"audio_signal", signal}, {"length", lengthArray}}));
    auto enc = models.encoder->prediction(DictionaryFeatureProvider(
        {{"mel_features", mel->multiArray("mel_features")}, {"mel_length", mel->multiArray("mel_length")}}));
    auto head = models.decoder->prediction(
        DictionaryFeatureProvider({{"encoder_output", enc->multiArray("encoder_output")}}));
    return greedyCtcDecode(head->multiArray("ctc_logits"), models.vocabulary, models.blankId);
  };

  if (manager.transcribe(audio) != bare()) {  // warm-up, and a check that both do the same work
    std::fprintf(stderr, "the manager and the bare call disagree\n");
    return 1;
  }
  std::vector<double> managed, direct;
  // The two sides alternate within each round, so a change in machine load tends to touch both.
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    (void)manager.transcribe(audio);
    managed.push_back(seconds(start));
    start = Clock::now();
    (void)bare();
    direct.push_back(seconds(start));
  }
  // Sorting puts the fastest run first and makes the middle index the median; with 20 runs that is
  // index 10, the upper of the two middle values. The two fastest runs may come from different
  // rounds.
  std::sort(managed.begin(), managed.end());
  std::sort(direct.begin(), direct.end());
  // The fastest run is the least disturbed by other work on the machine; the median is shown too.
  const double m = managed.front(), d = direct.front();
  std::printf("15 s Japanese CTC, fastest of %d runs: manager %.1f ms, bare modules %.1f ms, ratio %.3fx "
              "(target <= 1.05x); medians %.1f ms and %.1f ms\n",
              runs, m * 1000, d * 1000, m / d, managed[managed.size() / 2] * 1000, direct[direct.size() / 2] * 1000);
  return 0;
}
