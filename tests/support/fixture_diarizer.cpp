/*
 * Writes diarizer models that react only to simple sums and mean levels of their input, and builds
 * recordings with exactly those levels. The segmentation and speaker models average absolute
 * samples over blocks of 270, the same block length the recording builder uses, so both sides have
 * to change together. Sizes and lookup values travel as model buffers, which lets the sources stay
 * fixed text.
 */
#include "tests/support/fixture_diarizer.h"

#include "tests/support/fixture_model.h"

namespace vornic::testing {

namespace {
// Serves as class centres with scale 0.1 and as plain axis numbers with scale 1.
std::vector<float> range(int64_t n, float scale) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i) * scale;
  return v;
}
}  // namespace

// The score is the negative distance to each centre: level 0.2 gives class 2 about 0 and its
// neighbours about -0.1. The frame count is read from the size of frame_ones, and frames * 270
// must fit in 160000 samples; 589 frames use 159030 and the rest is ignored.
std::filesystem::path writeSegmentationFixture(const std::filesystem::path& folder, int64_t frames, int64_t classes) {
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = x["audio"].reshape(-1)
    f = self.frame_ones.size(0)
    level = audio[: f * 270].abs().reshape(f, 270).mean(1)
    scores = -(level.unsqueeze(1) - self.centres.unsqueeze(0)).abs()
    out: Dict[str, Tensor] = {}
    out["segments"] = scores.unsqueeze(0)
    return out
)";
  spec.buffers["frame_ones"] = {{frames}, std::vector<float>(static_cast<size_t>(frames), 1.0f), {}};
  spec.buffers["centres"] = {{classes}, range(classes, 0.1f), {}};
  spec.description.inputs = {feature("audio", {1, 1, 160000})};
  spec.description.outputs = {feature("segments", {1, frames, classes})};
  return writeFixtureModel(folder, spec);
}

// Only the first waveform and mask rows count; the other two embeddings are zero. The clamp on the
// weight makes an empty mask yield level 0 and axis 0 instead of a division by zero. Levels above
// 2.55 all land on axis 255.
std::filesystem::path writeSpeakerEmbeddingFixture(const std::filesystem::path& folder, int64_t frames) {
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    w = x["waveform"][0]
    m = x["mask"][0]
    f = m.size(0)
    level = w[: f * 270].abs().reshape(f, 270).mean(1)
    weight = m.sum()
    mean_level = (level * m).sum() / torch.clamp(weight, min=1e-6)
    axis = torch.clamp(torch.round(mean_level * 100.0), 0.0, 255.0)
    row = (self.positions == axis).float()
    zero = torch.zeros_like(row)
    out: Dict[str, Tensor] = {}
    out["embedding"] = torch.stack([row, zero, zero])
    return out
)";
  spec.buffers["positions"] = {{256}, range(256, 1.0f), {}};
  spec.description.inputs = {feature("waveform", {3, 160000}), feature("mask", {3, frames})};
  spec.description.outputs = {feature("embedding", {3, 256})};
  return writeFixtureModel(folder, spec);
}

std::filesystem::path writeProbeEmbeddingFixture(const std::filesystem::path& folder, int64_t frames) {
  FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    w = x["waveform"]
    m = x["mask"]
    head = torch.stack([m[0].sum(), w[0].sum(), w[1].sum(), m[1].sum()])
    row = torch.cat([head, self.ones])
    zero = torch.zeros_like(row)
    out: Dict[str, Tensor] = {}
    out["embedding"] = torch.stack([row, zero, zero])
    return out
)";
  // Fills the row up to the declared width: 4 sums + 252 ones = 256.
  spec.buffers["ones"] = {{252}, std::vector<float>(252, 1.0f), {}};
  spec.description.inputs = {feature("waveform", {3, 160000}), feature("mask", {3, frames})};
  spec.description.outputs = {feature("embedding", {3, 256})};
  return writeFixtureModel(folder, spec);
}

void writeDiarizerRepository(const std::filesystem::path& folder) {
  writeSegmentationFixture(folder / "pyannote_segmentation.mlmodelc");
  writeSpeakerEmbeddingFixture(folder / "wespeaker_v2.mlmodelc");
}

// The alternating sign keeps the mean absolute level at the run's level while the samples of a
// frame cancel out. 270 is even, so each frame starts on the positive side. A run of zero frames
// adds nothing.
std::vector<float> levelRecording(const std::vector<LevelRun>& runs) {
  std::vector<float> samples;
  for (const auto& run : runs) {
    for (int64_t i = 0; i < run.frames * kDiarizerFrameSamples; ++i)
      samples.push_back(static_cast<float>((i % 2 == 0) ? run.level : -run.level));
  }
  return samples;
}

}  // namespace vornic::testing
