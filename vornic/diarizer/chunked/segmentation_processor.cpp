/*
 * Feeds one chunk of audio to the segmentation model and turns its class scores into 0/1 activity
 * for three local speakers. getSegments wraps the run as model work that fails with the diarizer's
 * exiting error, segments builds the input and checks the output's shape, and powersetDecode picks
 * the winning class of each frame. No state is kept between chunks, and the model is passed in on
 * each call.
 */
#include "vornic/diarizer/chunked/segmentation_processor.h"

#include <algorithm>
#include <array>
#include <string>

#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/diarizer_error.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

namespace {
// Local speakers of each powerset class.
constexpr std::array<std::array<bool, 3>, 7> kPowerset{{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};
}  // namespace

// The scores must hold at least frames x classes values, row by row. With no classes, every frame
// is returned as silent.
SpeakerActivities SegmentationProcessor::powersetDecode(const std::vector<float>& scores, int64_t frames,
                                                        int64_t classes) {
  SpeakerActivities out(1, std::vector<std::vector<float>>(static_cast<size_t>(frames), std::vector<float>(3, 0.0f)));
  if (classes <= 0) return out;
  for (int64_t f = 0; f < frames; ++f) {
    const float* row = scores.data() + f * classes;
    int64_t best = 0;
    // The strict comparison keeps the lower class on a tie. Scores of 0.1, 0.7, 0.2, 0, 0.7, 0, 0
    // choose class 1, so only speaker 0 is active, although class 4 scored the same.
    for (int64_t c = 1; c < classes; ++c)
      if (row[c] > row[best]) best = c;
    // Checked on the winner rather than on the class count, so a wider output is accepted as long
    // as its extra classes never win. Without the check kPowerset would be read past its end.
    if (best >= powersetClassCount)
      throw DiarizerError::processingFailed("Segmentation frame " + std::to_string(f) + " has best class " +
                                            std::to_string(best) + ", outside the 7 powerset classes");
    for (int k = 0; k < 3; ++k)
      if (kPowerset[static_cast<size_t>(best)][static_cast<size_t>(k)]) out[0][static_cast<size_t>(f)][k] = 1.0f;
  }
  return out;
}

SegmentationOutput SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                      const Model& segmentationModel, int64_t chunkSize) const {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&] { return segments(audioChunk, segmentationModel, chunkSize); });
}

SegmentationOutput SegmentationProcessor::segments(std::span<const float> audioChunk, const Model& segmentationModel,
                                                   int64_t chunkSize) const {
  MultiArray input({1, 1, chunkSize}, MultiArrayDataType::Float32);  // aligned, zero-filled
  // Longer audio is cut at chunkSize, and shorter audio leaves the zeros of the new array as
  // padding.
  const size_t copied = std::min(static_cast<size_t>(chunkSize), audioChunk.size());
  std::copy_n(audioChunk.data(), copied, input.data<float>());

  ZeroCopyDiarizerFeatureProvider provider({{"audio", FeatureValue(input)}});
  std::shared_ptr<FeatureProvider> output = segmentationModel.prediction(provider);
  const MultiArray segments = output->multiArray("segments");
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const auto& shape = segments.shape();
  // Must come before shape[1] and shape[2] are read.
  if (shape.size() < 3)
    throw DiarizerError::processingFailed("Segments output has shape " + segments.describeShape() +
                                          ", expected [1, frames, classes]");
  const int64_t frames = shape[1];
  const int64_t classes = shape[2];
  // The first batch, row-major (strides and half precision handled by the array).
  std::vector<float> scores = segments.toFloatVector();
  // Drops whatever follows the first batch: a [2, 589, 7] output gives 8,246 values, of which the
  // first 4,123 are kept.
  scores.resize(static_cast<size_t>(frames * classes));
  return {powersetDecode(scores, frames, classes), std::move(output)};
}

}  // namespace vornic
