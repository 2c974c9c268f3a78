// A 10-minute recording through the chunked diarizer beside the same segmentation and
// embedding modules called bare (libtorch, no runtime, no database) on the same chunks, with
// the same embedding calls. Random-weight modules with the real feature shapes and a cost of
// the order of the real ones. Target: within 1.1x.
//
//   vornic_chunked_pipeline_bench [minutes]
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/chunked/diarizer_manager.h"

namespace {

using namespace vornic;
namespace vt = vornic::testing;
// Measures what the chunked diarizer adds on top of its two neural modules. writeModels saves
// random-weight segmentation and embedding modules to a temporary directory, and main loads them
// twice: through the toolkit and directly with libtorch. After a warm-up, each round runs the full
// pipeline and then bareRun on the same samples, so slow drift of the machine affects both sides.
// The medians give the ratio, and the modules' own inference timers show how much of the
// pipeline's time lies outside them.
constexpr int64_t kFrames = 589;
constexpr int64_t kChunk = 160000;

std::vector<float> randomWeights(int64_t rows, int64_t cols, std::mt19937& rng) {
  // A deviation of 1/sqrt(rows) keeps a product's output at about the scale of its input, so
  // values neither explode nor vanish through the layers; 256 rows give 0.0625.
  std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(rows)));
  std::vector<float> w(static_cast<size_t>(rows * cols));
  for (float& x : w) x = normal(rng);
  return w;
}

void writeModels(const std::filesystem::path& dir) {
  std::mt19937 rng(11);
  vt::FixtureModelSpec seg;
  // The module cuts the chunk into 589 frames of 270 samples, 159,030 of the 160,000, and leaves
  // the last 970 unread. The buffer shapes below must chain: 270 to 256, 256, 256 and then 7 class
  // scores per frame.
  seg.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = x["audio"].reshape(-1)[: 589 * 270].reshape(589, 270)
    h = torch.relu(torch.matmul(frames, self.w1))
    h = torch.relu(torch.matmul(h, self.w2))
    h = torch.relu(torch.matmul(h, self.w3))
    out: Dict[str, Tensor] = {}
    out["segments"] = torch.matmul(h, self.w4).unsqueeze(0)
    return out
)";
  seg.buffers["w1"] = {{270, 256}, randomWeights(270, 256, rng), {}};
  seg.buffers["w2"] = {{256, 256}, randomWeights(256, 256, rng), {}};
  seg.buffers["w3"] = {{256, 256}, randomWeights(256, 256, rng), {}};
  seg.buffers["w4"] = {{256, 7}, randomWeights(256, 7, rng), {}};
  seg.description.inputs = {vt::feature("audio", {1, 1, kChunk})};
  seg.description.outputs = {vt::feature("segments", {1, kFrames, 7})};
  // The directory names here must match those main passes to both loaders.
  vt::writeFixtureModel(dir / "pyannote_segmentation.mlmodelc", seg);

  vt::FixtureModelSpec emb;
  // The mask zeroes unselected frames, and the sum divided by the mask total is a mean over the
  // selected ones. The clamp to 1 avoids a division by zero for an empty mask row.
  emb.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = x["waveform"][:, : 589 * 270].reshape(3, 589, 270)
    h = torch.relu(torch.matmul(frames, self.w1))
    h = torch.relu(torch.matmul(h, self.w2)) * x["mask"].unsqueeze(2)
    pooled = h.sum(1) / torch.clamp(x["mask"].sum(1, keepdim=True), min=1.0)
    out: Dict[str, Tensor] = {}
    out["embedding"] = torch.matmul(pooled, self.w3)
    return out
)";
  emb.buffers["w1"] = {{270, 384}, randomWeights(270, 384, rng), {}};
  emb.buffers["w2"] = {{384, 384}, randomWeights(384, 384, rng), {}};
  emb.buffers["w3"] = {{384, 256}, randomWeights(384, 256, rng), {}};
  emb.description.inputs = {vt::feature("waveform", {3, kChunk}), vt::feature("mask", {3, kFrames})};
  emb.description.outputs = {vt::feature("embedding", {3, 256})};
  vt::writeFixtureModel(dir / "wespeaker_v2.mlmodelc", emb);
}

// Speech-like level changes: a few voices at different loudness, with pauses.
std::vector<float> recording(double minutes) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise;
  std::uniform_real_distribution<float> level(0.0f, 0.4f);
  const size_t n = static_cast<size_t>(minutes * 60 * 16000);
  std::vector<float> samples(n);
  float current = 0.1f;
  for (size_t i = 0; i < n; ++i) {
    // A new loudness every 24,000 samples, which is 1.5 s at 16 kHz.
    if (i % 24000 == 0) current = level(rng);
    samples[i] = current * noise(rng);
  }
  return samples;
}

// The same work without the toolkit: one segmentation call per chunk, argmax decoding, masks
// without overlap frames, one embedding call per mask with enough activity.
double bareRun(torch::jit::Module& seg, torch::jit::Module& emb, const std::vector<float>& samples) {
  // Turns off autograd tracking for the forward calls below.
  c10::InferenceMode guard;
  // Each row lists which of three speakers are active in a class: class 0 is silence, 1 to 3 a
  // single speaker, 4 to 6 a pair. Class 5, for example, is speakers 0 and 2.
  static const int kPowerset[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  const auto start = std::chrono::steady_clock::now();
  at::Tensor audio = torch::zeros({1, 1, kChunk});
  at::Tensor waveform = torch::zeros({3, kChunk});
  at::Tensor mask = torch::zeros({3, kFrames});
  double sink = 0;
  for (size_t s = 0; s < samples.size(); s += kChunk) {
    const size_t len = std::min<size_t>(kChunk, samples.size() - s);
    // Cleared first because the last chunk may be shorter; without this its tail would still hold
    // the previous chunk's samples.
    audio.zero_();
    std::copy_n(samples.data() + s, len, audio.data_ptr<float>());
    c10::Dict<std::string, at::Tensor> in;
    in.insert("audio", audio);
    // The scores are read below through a raw pointer as f * 7 + c, which needs contiguous memory.
    // The tensor also has to stay alive as long as that pointer is used.
    at::Tensor scores = seg.forward({in}).toGenericDict().at("segments").toTensor().contiguous();
    const float* sc = scores.data_ptr<float>();
    std::vector<std::vector<float>> masks(3, std::vector<float>(kFrames, 0.0f));
    for (int64_t f = 0; f < kFrames; ++f) {
      int best = 0;
      for (int c = 1; c < 7; ++c)
        if (sc[f * 7 + c] > sc[f * 7 + best]) best = c;
      const int sum = kPowerset[best][0] + kPowerset[best][1] + kPowerset[best][2];
      // Frames with two speakers stay zero in all three masks, so the embeddings use only frames
      // where one speaker is active.
      if (sum < 2)
        for (int k = 0; k < 3; ++k) masks[static_cast<size_t>(k)][static_cast<size_t>(f)] = static_cast<float>(kPowerset[best][k]);
    }
    waveform.zero_();
    // Only the first of the three rows is filled, and likewise for the mask below. The module
    // still computes all three rows, so each call costs a full batch, and the useful embedding is
    // row 0.
    std::copy_n(audio.data_ptr<float>(), kChunk, waveform.data_ptr<float>());
    for (const auto& m : masks) {
      float total = 0;
      for (float v : m) total += v;
      // A speaker with fewer than 10 of the 589 frames, about 0.17 s, gets no embedding call.
      if (total < 10) continue;
      mask.zero_();
      std::copy(m.begin(), m.end(), mask.data_ptr<float>());
      c10::Dict<std::string, at::Tensor> e;
      e.insert("waveform", waveform);
      e.insert("mask", mask);
      sink += emb.forward({e}).toGenericDict().at("embedding").toTensor().data_ptr<float>()[0];
    }
  }
  // Makes the embedding results observable, so the work that produced them cannot be dropped as
  // unused.
  if (sink == 12345.678) std::printf("!");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  AppLogger::setSystemLogLevel(AppLogger::Level::fault);
  vt::TempDir dir("vornic-chunked-bench");
  writeModels(dir.path());
  ModelConfiguration configuration = DiarizerModels::defaultConfiguration();
  configuration.threadCount = 1;  // the same single thread for both sides on a shared machine
  const auto models = DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc", dir / "wespeaker_v2.mlmodelc",
                                           configuration);
  auto seg = torch::jit::load((dir / "pyannote_segmentation.mlmodelc" / "model.pt").string());
  auto emb = torch::jit::load((dir / "wespeaker_v2.mlmodelc" / "model.pt").string());
  seg.eval();
  emb.eval();
  const auto samples = recording(minutes);

  // Warm-up: the TorchScript executor profiles and optimises the first calls of a module.
  {
    // At most three chunks, or the whole recording when it is shorter.
    const std::vector<float> warm(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), 3 * kChunk));
    DiarizerManager manager;
    manager.initialize(models);
    manager.performCompleteDiarization(warm);
    bareRun(seg, emb, warm);
  }
  std::vector<double> pipeline, bare, inside;
  size_t segments = 0;
  for (int round = 0; round < 5; ++round) {
    // A fresh manager each round, so that no round starts with state left by the one before.
    DiarizerManager manager;
    manager.initialize(models);
    // The models are shared by all rounds and their timers keep adding up, so this round's share
    // is the difference from the reading taken here.
    const double before = models.segmentationModel->inferenceSeconds() + models.embeddingModel->inferenceSeconds();
    const auto start = std::chrono::steady_clock::now();
    segments = manager.performCompleteDiarization(samples).segments.size();
    pipeline.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    inside.push_back(models.segmentationModel->inferenceSeconds() + models.embeddingModel->inferenceSeconds() - before);
    bare.push_back(bareRun(seg, emb, samples));
  }
  std::sort(pipeline.begin(), pipeline.end());
  std::sort(bare.begin(), bare.end());
  std::sort(inside.begin(), inside.end());
  // Index 2 is the median of five sorted values and has to change with the number of rounds. The
  // lists are sorted separately, so the medians may come from different rounds.
  const double p = pipeline[2], b = bare[2];
  std::printf("%.1f min of audio, %zu segments, 1 inference thread (median of 5)\n", minutes, segments);
  // The toolkit's own work is everything outside the modules' forward calls; the forward calls
  // themselves are libtorch's, whichever way they are called.
  std::printf("of which inside the modules' forward calls %.2f s: the toolkit's own share %.1f%%\n", inside[2],
              100.0 * (p - inside[2]) / p);
  std::printf("pipeline %.2f s (%.0fx real time)  bare modules %.2f s  ratio %.3fx  (target: within 1.1x)\n", p,
              minutes * 60 / p, b, p / b);
  return 0;
}
