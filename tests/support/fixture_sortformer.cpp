/*
 * Fills placeholders in TorchScript text and pairs the source with a matching list of inputs and
 * outputs. sortformerSpec does this for both public writers: one passes no extra code, the other
 * passes a stack of matrix products and then attaches their weights. The finished spec goes to
 * writeFixtureModel, whose path is returned. The models keep no state between calls: cache and
 * FIFO contents arrive as inputs.
 */
#include "tests/support/fixture_sortformer.h"

#include <cmath>
#include <random>
#include <string>

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace {

// The search resumes after the inserted text, so a value that contains its own key is not expanded
// again. The key must not be empty.
std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// With gain 2 and level -4, a band maximum of -4 gives 0.5 and one of -3 gives sigmoid(2), about
// 0.88. Values from index 128 on have no influence.
constexpr const char* kProbs = R"(
def probs(self, x: Tensor) -> Tensor:
    q = torch.amax(x[:, 0:128].reshape(x.shape[0], 4, 32), dim=2)
    return torch.sigmoid({gain} * (q - ({level})))
)";

// Counts are clamped to 1 so that a wholly masked frame does not divide by zero. With n = 9, T is
// 2: frame 0 averages mel rows 0 to 7 and frame 1 is row 8 alone. The reshape needs a chunk length
// that is a multiple of 8, and dims must be at least 128. Prediction rows are packed without gaps:
// with S = 10 and Q = 5 the chunk rows start at index 15.
constexpr const char* kBody = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = x["chunk"][0]
    {fail}
    n = int(x["chunk_lengths"][0].item())
    S = int(x["spkcache_lengths"][0].item())
    spk = x["spkcache"][0]
    {fifoRead}
    M = chunk.shape[0]
    frames = M // 8
    T = (n + 7) // 8
    if T > frames:
        T = frames
    mask = (torch.arange(M) < n).float().unsqueeze(1)
    sums = (chunk * mask).reshape(frames, 8, 128).sum(dim=1)
    counts = mask.reshape(frames, 8, 1).sum(dim=1).clamp(min=1.0)
    pooled = sums / counts
    pooled[T:frames] = 0.0
    embs = torch.zeros([frames, {dims}])
    embs[:, 0:128] = pooled
    {extra}
    rows = torch.cat([self.probs(spk[0:S]), self.probs(fifo[0:Q]), self.probs(pooled[0:T])], dim=0)
    preds = torch.zeros([{predRows}, 4])
    preds[0:rows.shape[0]] = rows
    {nan}
    lengths = torch.tensor([T]).int()
    out: Dict[str, Tensor] = {}
    {outputs}
    return out
)";

// The template indents the first line of a placeholder's value, so later lines must carry four
// spaces of their own. Each case must keep the output code and the declared features in step.
FixtureModelSpec sortformerSpec(const SortformerFixtureSpec& s, const std::string& extra) {
  using Form = SortformerFixtureSpec::Form;
  const int frames = s.chunkMelFrames / 8;
  // The defaults give 188 + 40 + 14 = 242 rows.
  const int predRows = s.spkcacheLen + s.fifoLen + frames;
  std::string outputs;
  const auto i32 = MultiArrayDataType::Int32;
  FixtureModelSpec spec;
  switch (s.form) {
    case Form::plain:
      outputs = R"(out["speaker_preds"] = preds.unsqueeze(0)
    out["chunk_pre_encoder_lengths"] = lengths
    out["chunk_pre_encoder_embs"] = embs.unsqueeze(0))";
      spec.description.outputs = {feature("speaker_preds", {1, predRows, 4}),
                                  feature("chunk_pre_encoder_lengths", {1}, i32),
                                  feature("chunk_pre_encoder_embs", {1, frames, s.preEncoderDims})};
      break;
    case Form::emptyLengths:
      outputs = R"(out["speaker_preds_out"] = preds.unsqueeze(0)
    out["chunk_pre_encoder_lengths_out"] = torch.zeros([0]).int()
    out["chunk_pre_encoder_lengths"] = lengths
    out["chunk_pre_encoder_embs_out"] = embs.unsqueeze(0))";
      spec.description.outputs = {feature("speaker_preds_out", {1, predRows, 4}),
                                  feature("chunk_pre_encoder_lengths_out", {0}, i32),
                                  feature("chunk_pre_encoder_lengths", {1}, i32),
                                  feature("chunk_pre_encoder_embs_out", {1, frames, s.preEncoderDims})};
      break;
    case Form::float16Embeddings:
      outputs = R"(out["speaker_preds_out"] = preds.unsqueeze(0)
    out["chunk_pre_encoder_lengths_out"] = lengths
    out["chunk_pre_encoder_embs_out"] = embs.unsqueeze(0).half())";
      spec.description.outputs = {
          feature("speaker_preds_out", {1, predRows, 4}), feature("chunk_pre_encoder_lengths_out", {1}, i32),
          feature("chunk_pre_encoder_embs_out", {1, frames, s.preEncoderDims}, MultiArrayDataType::Float16)};
      break;
    default:
      outputs = R"(out["speaker_preds_out"] = preds.unsqueeze(0)
    out["chunk_pre_encoder_lengths_out"] = lengths
    out["chunk_pre_encoder_embs_out"] = embs.unsqueeze(0))";
      spec.description.outputs = {feature("speaker_preds_out", {1, predRows, 4}),
                                  feature("chunk_pre_encoder_lengths_out", {1}, i32),
                                  feature("chunk_pre_encoder_embs_out", {1, frames, s.preEncoderDims})};
  }
  // Without a FIFO, Q is 0 and the one-row tensor is there just to be sliced to no rows. The
  // predictions keep room for fifoLen rows all the same.
  const bool noFifo = s.form == Form::missingFifo;
  std::string body = kBody;
  body = replaceAll(body, "{fifoRead}",
                    noFifo ? "Q = 0\n    fifo = torch.zeros([1, 128])"
                           : "Q = int(x[\"fifo_lengths\"][0].item())\n    fifo = x[\"fifo\"][0]");
  body = replaceAll(body, "{fail}",
                    s.form == Form::failsOnLoudChunk ? "assert bool(torch.max(chunk) <= 30.0), \"loud chunk\"" : "pass");
  body = replaceAll(body, "{extra}", extra.empty() ? "pass" : extra);
  // Index 200 lies outside the 128 values that probs reads, so an infinite embedding fed back
  // through the cache still gives finite probabilities. It needs more than 200 dims.
  body = replaceAll(body, "{nan}",
                    s.form == Form::nanPredictions   ? "preds[0, 0] = float('nan')"
                    : s.form == Form::nanEmbeddings ? "embs[0, 200] = float('inf')"
                                                    : "pass");
  body = replaceAll(body, "{outputs}", outputs);
  body = replaceAll(body, "{dims}", std::to_string(s.preEncoderDims));
  body = replaceAll(body, "{predRows}", std::to_string(predRows));
  std::string probs = replaceAll(kProbs, "{gain}", std::to_string(s.gain));
  probs = replaceAll(probs, "{level}", std::to_string(s.level));
  spec.source = probs + body;
  spec.description.inputs = {feature("chunk", {1, s.chunkMelFrames, 128}), feature("chunk_lengths", {1}, i32),
                             feature("spkcache", {1, s.spkcacheLen, s.preEncoderDims}),
                             feature("spkcache_lengths", {1}, i32)};
  if (!noFifo) {
    spec.description.inputs.push_back(feature("fifo", {1, s.fifoLen, s.preEncoderDims}));
    spec.description.inputs.push_back(feature("fifo_lengths", {1}, i32));
  }
  return spec;
}

}  // namespace

std::filesystem::path writeSortformerFixture(const std::filesystem::path& folder, const SortformerFixtureSpec& spec) {
  return writeFixtureModel(folder, sortformerSpec(spec, ""));
}

std::filesystem::path writeSortformerLoadModel(const std::filesystem::path& folder, int layers, int width,
                                               const SortformerFixtureSpec& spec) {
  const int d = spec.preEncoderDims;
  // The fixed seed repeats the same weights on every call with the same sizes.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto weights = [&](int rows, int columns) {
    FixtureTensor t;
    t.shape = {rows, columns};
    t.floats.resize(static_cast<size_t>(rows) * columns);
    // Dividing by the square root of the input width keeps the size of a product near that of its
    // input, so the values do not blow up with the matrix width.
    const float scale = 1.0f / std::sqrt(static_cast<float>(rows));
    for (auto& v : t.floats) v = normal(rng) * scale;
    return t;
  };
  std::map<std::string, FixtureTensor> buffers;
  // The work a real model does on every call: all cache, FIFO and chunk frames through the
  // layers; its result only nudges the embeddings by a negligible amount so it is not skipped.
  std::string extra = "h = torch.cat([spk, fifo, embs], dim=0)\n";
  // Each layer widens from d to width, applies relu, narrows back to d and adds the result to h.
  // The buffer names here must match the self.w1_ and self.w2_ names in the text.
  for (int l = 0; l < layers; ++l) {
    buffers["w1_" + std::to_string(l)] = weights(d, width);
    buffers["w2_" + std::to_string(l)] = weights(width, d);
    extra += "    h = h + torch.relu(h.matmul(self.w1_" + std::to_string(l) + ")).matmul(self.w2_" +
             std::to_string(l) + ")\n";
  }
  // The factor 0.0 leaves the embeddings unchanged while h is finite; an infinite h would turn
  // them into NaN. The probabilities are computed from pooled, not embs, so they do not depend on
  // the layers.
  extra += "    embs = embs + 0.0 * h[0:1, :]";
  FixtureModelSpec model = sortformerSpec(spec, extra);
  model.buffers = std::move(buffers);
  return writeFixtureModel(folder, model);
}

}  // namespace vornic::testing
