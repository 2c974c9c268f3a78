// The offline diarizer with random-weight models of realistic size, beside the same TorchScript
// modules called bare on the same inputs:
//   segmentation  a sinc-style convolutional front end and a 4-layer bidirectional LSTM over 10 s
//                 windows (about 1.5 M parameters), 7 powerset classes;
//   FBANK         80-band log-mel features (25 ms frames every 10 ms);
//   embedding     a ResNet34-style network (32 to 256 channels) over the FBANK features with
//                 weighted statistics pooling (about 6.6 M parameters);
//   PLDA          a 256 x 128 projection.
// Part 1: per-window stage times (segmentation in batches of 32; FBANK and embedding per
// window and speaker) against the bare modules. Part 2: a whole recording through
// OfflineDiarizerManager::process beside the bare model calls it made, scaled to one hour.
//   bench_offline_models [minutes of audio for part 2, default 3] [alternating rounds for part 1, default 5]
#include <torch/script.h>
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "bench/alternating_median.h"
#include "tests/support/fixture_model.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/offline/offline_diarizer_manager.h"
#include "vornic/diarizer/offline/offline_embedding_extractor.h"
#include "vornic/diarizer/offline/offline_segmentation_processor.h"
#include "vornic/ml/model.h"

using namespace vornic;
namespace vt = vornic::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Reads the steady clock, so a change of the system time during a run cannot distort the result.
// The value is in seconds as a double.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One generator serves the model weights and the dialogue audio, so the values depend on the order
// of the calls. Adding or moving a randomTensor or dialogue call changes all numbers drawn after
// it. The torch::rand inputs in main do not draw from it.
std::mt19937 rng(7);

// Fills a tensor with normal values of mean zero and standard deviation `scale`. The element count
// is the product of the shape, so {60, 80, 5} gives 24,000 floats; an empty shape gives one.
vt::FixtureTensor randomTensor(std::vector<int64_t> shape, double scale) {
  int64_t n = 1;
  for (auto d : shape) n *= d;
  std::normal_distribution<float> normal(0, static_cast<float>(scale));
  vt::FixtureTensor t;
  t.shape = shape;
  t.floats.resize(static_cast<size_t>(n));
  for (float& v : t.floats) v = normal(rng);
  return t;
}

// Counts float buffers alone. The integer frameIndex table in embeddingSpec keeps its values
// elsewhere in the tensor and so adds nothing to the total.
int64_t parameterCount(const vt::FixtureModelSpec& spec) {
  int64_t total = 0;
  for (const auto& [name, t] : spec.buffers) total += static_cast<int64_t>(t.floats.size());
  return total;
}

// Ten seconds at the 16,000 samples per second that dialogue and main use.
constexpr int64_t kWindow = 160000;
// Must equal what the convolutions in segmentationSpec leave of one window: 160000 samples become
// 15975 after the stride-10 convolution of width 251, 5325 after pooling, 5321 and 1773 after the
// second pair, 1769 and 589 after the third. Changing a kernel, a stride or kWindow changes this
// number too.
constexpr int64_t kSegFrames = 589;
// Counts whole frames, as the unfold(1, 400, 160) in fbankSpec does: 159600 / 160 is cut to 997,
// and the first frame adds one.
constexpr int64_t kFbankFrames = (kWindow - 400) / 160 + 1;  // 998

// Registers the weights as named buffers and writes a TorchScript forward that refers to them as
// self.<name>. A buffer's name and shape must therefore agree with the script text below. The
// weights are random, so the segments have no meaning; the model exists for its cost.
vt::FixtureModelSpec segmentationSpec() {
  vt::FixtureModelSpec spec;
  spec.buffers["sinc"] = randomTensor({80, 1, 251}, 0.05);
  spec.buffers["c1"] = randomTensor({60, 80, 5}, 0.05);
  spec.buffers["c2"] = randomTensor({60, 60, 5}, 0.05);
  // Collects the flat weight list that torch.lstm takes. Its order is fixed: layer by layer,
  // forward direction before backward, and within each the input weights, hidden weights, input
  // bias and hidden bias.
  std::ostringstream params;
  const int hidden = 128;
  for (int layer = 0; layer < 4; ++layer)
    for (int direction = 0; direction < 2; ++direction) {
      // The first layer reads the 60 convolution channels. Later layers read both directions of
      // the layer below, 2 * 128 = 256 values.
      const int input = layer == 0 ? 60 : 2 * hidden;
      const std::string suffix = std::to_string(layer) + "_" + std::to_string(direction);
      // The factor 4 holds the three gates and the cell input of an LSTM, which torch stores
      // stacked in one matrix of 512 rows.
      spec.buffers["wi" + suffix] = randomTensor({4 * hidden, input}, 0.08);
      spec.buffers["wh" + suffix] = randomTensor({4 * hidden, hidden}, 0.08);
      spec.buffers["bi" + suffix] = randomTensor({4 * hidden}, 0.01);
      spec.buffers["bh" + suffix] = randomTensor({4 * hidden}, 0.01);
      // Writes the separator before each group except the very first, where layer and direction
      // are both zero, so the list has no leading comma.
      params << (layer || direction ? ", " : "") << "self.wi" << suffix << ", self.wh" << suffix << ", self.bi"
             << suffix << ", self.bh" << suffix;
    }
  spec.buffers["l1"] = randomTensor({256, 128}, 0.06);
  spec.buffers["l2"] = randomTensor({128, 128}, 0.09);
  spec.buffers["l3"] = randomTensor({128, 7}, 0.09);
  // The script repeats sizes set above as plain numbers: 128 is `hidden`, and 8 is four layers
  // times two directions. They have to change together. The log_softmax runs over the last axis,
  // the 7 classes.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    a = x["audio"]
    b = a.size(0)
    h = torch.conv1d(a, self.sinc, None, [10])
    h = torch.max_pool1d(torch.abs(h), [3], [3])
    h = torch.max_pool1d(torch.relu(torch.conv1d(h, self.c1)), [3], [3])
    h = torch.max_pool1d(torch.relu(torch.conv1d(h, self.c2)), [3], [3])
    h = h.transpose(1, 2).contiguous()
    h0 = torch.zeros([8, b, 128])
    c0 = torch.zeros([8, b, 128])
    out_, hn, cn = torch.lstm(h, [h0, c0], [)" + params.str() + R"(], True, 4, 0.0, False, True, True)
    y = torch.relu(torch.matmul(out_, self.l1))
    y = torch.relu(torch.matmul(y, self.l2))
    y = torch.log_softmax(torch.matmul(y, self.l3), 2)
    out: Dict[str, Tensor] = {}
    out["segments"] = y
    return out
)";
  // The batch size is left open as -1, and forward reads it from the input, so one call can take
  // 32 windows or a shorter last batch.
  spec.description.inputs = {vt::feature("audio", {-1, 1, kWindow})};
  spec.description.outputs = {vt::feature("segments", {-1, kSegFrames, 7})};
  return spec;
}

// Imitates a log-mel front end by matrix products: each frame of 400 samples goes through two 400
// x 201 matrices, the squares are summed, and a 201 x 80 matrix gives the bands. Taking abs() of
// the random band weights keeps the sums from going negative, and 1e-6 keeps the logarithm finite
// for silent frames.
vt::FixtureModelSpec fbankSpec() {
  vt::FixtureModelSpec spec;
  spec.buffers["cosine"] = randomTensor({400, 201}, 0.05);
  spec.buffers["sine"] = randomTensor({400, 201}, 0.05);
  spec.buffers["mel"] = randomTensor({201, 80}, 0.05);
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = x["audio"].reshape(1, -1).unfold(1, 400, 160)
    re = torch.matmul(frames, self.cosine)
    im = torch.matmul(frames, self.sine)
    out: Dict[str, Tensor] = {}
    out["fbank_features"] = torch.log(torch.matmul(re * re + im * im, self.mel.abs()) + 1e-6)
    return out
)";
  // The batch is fixed at one because forward flattens its input with reshape(1, -1); several
  // windows would run together into one long signal.
  spec.description.inputs = {vt::feature("audio", {1, 1, kWindow})};
  spec.description.outputs = {vt::feature("fbank_features", {1, kFbankFrames, 80})};
  return spec;
}

// Generates the script text and its buffers in the same loop, so each layer's name and shape stay
// in step with the line that uses it. `in` carries the channel count from one block to the next.
vt::FixtureModelSpec embeddingSpec() {
  vt::FixtureModelSpec spec;
  std::ostringstream body;
  spec.buffers["stem"] = randomTensor({32, 1, 3, 3}, 0.2);
  body << "    h = torch.relu(torch.conv2d(x[\"fbank_features\"].unsqueeze(1), self.stem, None, [1, 1], [1, 1]))\n";
  const int blocks[] = {3, 4, 6, 3};
  const int channels[] = {32, 64, 128, 256};
  int in = 32;
  for (int stage = 0; stage < 4; ++stage) {
    for (int block = 0; block < blocks[stage]; ++block) {
      const int out = channels[stage];
      // The first block of stages 1 to 3 halves both axes. Stage 0 keeps the full size, so 80
      // bands end as 40, 20 and then 10.
      const int stride = block == 0 && stage > 0 ? 2 : 1;
      const std::string id = std::to_string(stage) + "_" + std::to_string(block);
      // A 3 x 3 filter sums 9 * in products, so this deviation keeps the signal at about the same
      // size through the depth of the network. For 32 channels it is sqrt(1 / 288), about 0.059.
      const double scale = std::sqrt(1.0 / (9.0 * in));
      spec.buffers["a" + id] = randomTensor({out, in, 3, 3}, scale);
      spec.buffers["b" + id] = randomTensor({out, out, 3, 3}, std::sqrt(1.0 / (9.0 * out)));
      body << "    r = torch.relu(torch.conv2d(h, self.a" << id << ", None, [" << stride << ", " << stride
           << "], [1, 1]))\n";
      body << "    r = torch.conv2d(r, self.b" << id << ", None, [1, 1], [1, 1])\n";
      // The addition needs equal shapes, so a block that changes size or channels passes its input
      // through a 1 x 1 convolution of the same stride. Here that is the first block of stages 1
      // to 3; stage 0 starts with 32 channels on both sides.
      if (stride != 1 || in != out) {
        spec.buffers["s" + id] = randomTensor({out, in, 1, 1}, std::sqrt(1.0 / in));
        body << "    h = torch.relu(r + torch.conv2d(h, self.s" << id << ", None, [" << stride << ", " << stride
             << "]))\n";
      } else {
        body << "    h = torch.relu(r + h)\n";
      }
      in = out;
    }
  }
  // Each stride-2 convolution with padding 1 turns n frames into (n + 1) / 2, rounded down: 998,
  // 499, 250, 125.
  const int64_t pooledFrames = (((kFbankFrames + 1) / 2 + 1) / 2 + 1) / 2;  // after three stride-2 stages
  std::vector<int32_t> index(static_cast<size_t>(pooledFrames));
  // Picks a segmentation frame for each of the 125 pooled positions, since the weights arrive with
  // 589 values. Position 1 takes frame 4 and position 124 takes frame 584, so the index stays
  // below 589.
  for (int64_t t = 0; t < pooledFrames; ++t) index[t] = static_cast<int32_t>(t * kSegFrames / pooledFrames);
  spec.buffers["frameIndex"] = {{pooledFrames}, {}, index};
  // The input width is 256 channels times 10 remaining bands, doubled because the mean and the
  // deviation are joined.
  spec.buffers["head"] = randomTensor({256 * 10 * 2, 256}, 0.01);
  // The 1e-6 terms keep the pooling finite when all weights are zero: the division has a nonzero
  // divisor, and the square root starts above zero.
  spec.source = "\ndef forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + body.str() + R"(
    f = h.reshape(1, 2560, -1)
    w = x["weights"][0].index_select(0, self.frameIndex.long()).unsqueeze(0).unsqueeze(0)
    total = w.sum() + 1e-6
    mean = (f * w).sum(2) / total
    var = ((f - mean.unsqueeze(2)) ** 2 * w).sum(2) / total
    stats = torch.cat([mean, torch.sqrt(var + 1e-6)], 1)
    out: Dict[str, Tensor] = {}
    out["embedding"] = torch.matmul(stats, self.head)
    return out
)";
  spec.description.inputs = {vt::feature("fbank_features", {1, kFbankFrames, 80}), vt::feature("weights", {1, kSegFrames})};
  spec.description.outputs = {vt::feature("embedding", {1, 256})};
  return spec;
}

vt::FixtureModelSpec pldaSpec() {
  vt::FixtureModelSpec spec;
  spec.buffers["projection"] = randomTensor({256, 128}, 0.06);
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["rho"] = torch.matmul(x["embedding"], self.projection)
    return out
)";
  spec.description.inputs = {vt::feature("embedding", {-1, 256})};
  spec.description.outputs = {vt::feature("rho", {-1, 128})};
  return spec;
}

// Two alternating "voices" (noise at two levels through different resonances) with pauses.
std::vector<float> dialogue(double seconds) {
  // Turns last 4 s, of which the final 0.4 s is silent. Even turns use the filter with the
  // negative coefficient, which favours high frequencies, at a level of about 0.04; odd turns use
  // the smoothing filter at about 0.19. Both filters keep running through pauses and the other's
  // turns, so neither restarts from zero.
  std::vector<float> x(static_cast<size_t>(seconds * 16000));
  std::normal_distribution<float> noise(0, 1);
  float y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const int turn = static_cast<int>(t / 4.0);
    const bool pause = std::fmod(t, 4.0) > 3.6;
    const float n = noise(rng);
    y1 = 0.95f * y1 + 0.05f * n;
    y2 = -0.6f * y2 + 0.4f * n;
    x[i] = pause ? 0.0f : (turn % 2 ? 0.3f * y1 * 4 : 0.08f * y2);
  }
  return x;
}

// Builds the Dict[str, Tensor] argument that the generated forward functions declare, for calling
// the bare modules directly.
c10::Dict<std::string, at::Tensor> dict(std::initializer_list<std::pair<std::string, at::Tensor>> items) {
  c10::Dict<std::string, at::Tensor> d;
  for (const auto& [k, v] : items) d.insert(k, v);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be above zero, since the hourly scale in part 2 divides by it.
  const double minutes = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  vt::TempDir dir{"vornic-bench"};
  const fs::path repo = dir / "speaker-diarization";
  // The declarators are evaluated from left to right, which fixes the order in which the four
  // models draw from rng.
  const auto seg = segmentationSpec(), fb = fbankSpec(), emb = embeddingSpec(), plda = pldaSpec();
  std::printf("parameters: segmentation=%.2fM embedding=%.2fM\n", parameterCount(seg) / 1e6, parameterCount(emb) / 1e6);
  vt::writeFixtureModel(repo / "Segmentation.mlmodelc", seg);
  vt::writeFixtureModel(repo / "FBank.mlmodelc", fb);
  vt::writeFixtureModel(repo / "Embedding.mlmodelc", emb);
  vt::writeFixtureModel(repo / "PldaRho.mlmodelc", plda);
  // Gives one value for each of the 128 columns of the PLDA output.
  vt::writePldaParameters(repo / "plda-parameters.json", std::vector<float>(128, 1.0f));
  // Takes the parent directory, not `repo`, so the folder and file names written above must be
  // those the loader looks for.
  const auto models = OfflineDiarizerModels::load(dir.path());
  std::printf("threads=%d\n", defaultInferenceThreadCount());

  // --- Part 1: per-window stage times against the bare modules ---
  const int windows = 32;
  // Length for 32 windows of 10 s that start 2 s apart: 31 * 2 + 10 = 72 s. The step ratio of 0.2
  // set below corresponds to those 2 s.
  const auto audio = dialogue(2.0 * (windows - 1) + 10.0);
  ArrayAudioSampleSource source(audio);
  OfflineDiarizerConfig config;
  config.segmentationStepRatio() = 0.2;
  OfflineSegmentationProcessor processor;
  processor.process(source, *models.segmentationModel, config);  // first use
  const auto segmentation = processor.process(source, *models.segmentationModel, config);

  torch::jit::Module bareSeg = torch::jit::load((repo / "Segmentation.mlmodelc/model.pt").string());
  torch::jit::Module bareFbank = torch::jit::load((repo / "FBank.mlmodelc/model.pt").string());
  torch::jit::Module bareEmb = torch::jit::load((repo / "Embedding.mlmodelc/model.pt").string());
  torch::jit::Module barePlda = torch::jit::load((repo / "PldaRho.mlmodelc/model.pt").string());
  // Holds until main returns and spares the bare calls autograd bookkeeping. The mode applies to
  // the current thread.
  c10::InferenceMode guard;
  // from_blob borrows the audio memory without copying; repeat then makes a tensor of its own with
  // the first window 32 times. The bare calls thus match the stage in shape, not in content.
  auto batchInput = torch::from_blob(const_cast<float*>(audio.data()), {1, 1, kWindow}).repeat({32, 1, 1});
  // An untimed call, so that the module's first-run cost stays out of the bare measurements.
  bareSeg.forward({dict({{"audio", batchInput}})});
  // Stage and bare runs alternate, so that load from elsewhere falls on both alike.
  const auto [segUs, bareSegUs] = vornic::bench::alternatingMedianMicros(
      [&] { (void)processor.process(source, *models.segmentationModel, config); },
      [&] {
        // Splits the windows as batches of 32 would: 32 windows make one call, 40 would make one
        // of 32 and one of 8. The slice is a view, so no copying is timed.
        for (int64_t start = 0; start < segmentation.numChunks; start += 32) {
          const int64_t n = std::min<int64_t>(32, segmentation.numChunks - start);
          bareSeg.forward({dict({{"audio", batchInput.slice(0, 0, n)}})});
        }
      },
      rounds, 1);
  // Microseconds for all windows become seconds per window: 3,200,000 us over 32 windows is 0.1 s.
  const double stageSeg = segUs / 1e6 / segmentation.numChunks;
  const double bareSegPerWindow = bareSegUs / 1e6 / segmentation.numChunks;

  // Builds a new extractor on each call, so its construction is part of the stage time and no run
  // inherits state held in an earlier extractor.
  auto extract = [&] {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
    return extractor.extractEmbeddings(source, segmentation);
  };
  // This untimed run also supplies the window and speaker pairs, which tell the bare side how many
  // embedding calls to make for each window.
  const auto embeddings = extract();
  const size_t pairs = embeddings.size();
  const auto [embUs, bareEmbUs] = vornic::bench::alternatingMedianMicros(
      [&] { (void)extract(); },
      [&] {
        for (int w = 0; w < segmentation.numChunks; ++w) {
          // Starting from zeros pads a window that reaches past the end of the audio. Window 1, at
          // 2 s, copies from sample 32000.
          auto windowAudio = torch::zeros({1, 1, kWindow});
          const int64_t offset = static_cast<int64_t>(segmentation.chunkOffsets[w] * 16000);
          const int64_t count = std::min<int64_t>(kWindow, static_cast<int64_t>(audio.size()) - offset);
          windowAudio.view(-1).slice(0, 0, count).copy_(
              torch::from_blob(const_cast<float*>(audio.data() + offset), {count}));
          auto features =
              bareFbank.forward({dict({{"audio", windowAudio}})}).toGenericDict().at("fbank_features").toTensor();
          // Features are computed once per window and shared by its speakers. Random weights
          // suffice here, because the amount of work in the embedding network does not depend on
          // their values.
          for (const auto& e : embeddings)
            if (e.chunkIndex == w)
              bareEmb.forward({dict({{"fbank_features", features}, {"weights", torch::rand({1, kSegFrames})}})});
        }
        barePlda.forward(
            {dict({{"embedding", torch::rand({static_cast<int64_t>(std::min<size_t>(pairs, 32)), 256})}})});
      },
      rounds, 1);
  const double stageEmb = embUs / 1e6, bareEmbTotal = bareEmbUs / 1e6;
  std::printf("part1 (median of %d alternating rounds) windows=%d segmentation_per_window_s=%.4f bare=%.4f ratio=%.3f (target <= 1.05)\n", rounds, segmentation.numChunks,
              stageSeg, bareSegPerWindow, stageSeg / bareSegPerWindow);
  std::printf("part1 embeddings=%zu embedding_stage_per_pair_s=%.4f bare=%.4f ratio=%.3f (target <= 1.05)\n", pairs,
              stageEmb / static_cast<double>(pairs), bareEmbTotal / static_cast<double>(pairs), stageEmb / bareEmbTotal);

  // --- Part 2: a whole recording through the manager ---
  const auto recording = dialogue(minutes * 60);
  OfflineDiarizerManager manager(config);
  manager.initialize(models);
  // The counters accumulate over the life of the models, which part 1 has already used, so the
  // total before the run is subtracted afterwards.
  const double before = models.segmentationModel->inferenceSeconds() + models.fbankModel->inferenceSeconds() +
                        models.embeddingModel->inferenceSeconds() + models.pldaRhoModel->inferenceSeconds();
  // std::clock counts the processor time of the whole process, so with several threads cpu can
  // exceed wall.
  std::clock_t cpu0 = std::clock();
  const auto t0 = Clock::now();
  const auto result = manager.process(recording);
  const double wall = since(t0);
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double modelTime = models.segmentationModel->inferenceSeconds() + models.fbankModel->inferenceSeconds() +
                           models.embeddingModel->inferenceSeconds() + models.pldaRhoModel->inferenceSeconds() - before;
  // Dereferenced without a test, so this relies on process filling in the timings.
  const auto& t = *result.timings;
  // Scales linearly to an hour: 3 minutes give a factor of 20, so a wall time of 30 s is reported
  // as 10 minutes.
  const double scale = 60.0 / minutes;
  std::printf("part2 minutes=%.1f segments=%zu speakers=%zu\n", minutes, result.segments.size(),
              result.speakerDatabase->size());
  std::printf("part2 stages_s: segmentation=%.2f embedding=%.2f clustering=%.3f post=%.3f\n", t.segmentationSeconds(),
              t.embeddingExtractionSeconds(), t.speakerClusteringSeconds(), t.postProcessingSeconds());
  std::printf("part2 wall_s=%.2f model_calls_s=%.2f ratio=%.3f own_work_s=%.2f cpu_s=%.1f\n", wall, modelTime,
              wall / modelTime, wall - modelTime, cpu);
  std::printf("part2 per_hour: wall_min=%.1f own_work_s=%.1f cpu_min=%.1f (targets: ratio < 1.1, own < 30 s, "
              "wall < 20 min, cpu < 80 min)\n",
              wall * scale / 60, (wall - modelTime) * scale, cpu * scale / 60);
  return 0;
}
