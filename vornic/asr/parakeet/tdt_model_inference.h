#pragma once
// Cheap, layout-independent pieces of one decoder or joint step: reading an encoder frame out
// of the encoder tensor, copying the decoder projection into the joint's input, handing the
// two prepared arrays to the joint without a new dictionary, and mapping duration classes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornic/ml/feature_value.h"
#include "vornic/ml/model.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// The shape joined by "x", e.g. "1x640x1".
std::string shapeString(const MultiArray& array);

// One encoder output tensor ([1, hidden, time] or [1, time, hidden], any strides) seen as
// frames. It holds the tensor so its storage stays alive; frames are copied only on request.
class EncoderFrameView {
 public:
  // Throws ASRError::processingFailed for an unusable tensor.
  EncoderFrameView(const MultiArray& encoderOutput, int validLength, int expectedHiddenSize);

  int hiddenSize() const { return hiddenSize_; }
  int count() const { return count_; }
  int timeAxis() const { return timeAxis_; }
  int hiddenAxis() const { return hiddenAxis_; }
  int64_t timeStride() const { return timeStride_; }
  int64_t hiddenStride() const { return hiddenStride_; }
  const MultiArray& array() const { return array_; }

  // Copies the hidden values of frame `index` to destination, destinationStride elements apart.
  void copyFrame(int index, float* destination, int64_t destinationStride) const;

 private:
  int hiddenSize_ = 0;
  int count_ = 0;
  MultiArray array_;
  int timeAxis_ = 2;
  int hiddenAxis_ = 1;
  int64_t timeStride_ = 0;
  int64_t hiddenStride_ = 0;
  int64_t timeBaseOffset_ = 0;
  const float* basePointer_ = nullptr;
};

// Hands the two prepared joint inputs to the joint model by reference; the decoder rewrites
// their contents before every step and passes the same provider each time.
class ReusableJointInputProvider : public FeatureProvider {
 public:
  ReusableJointInputProvider(MultiArray encoderStep, MultiArray decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

  std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
  std::optional<FeatureValue> featureValue(const std::string& name) const override {
    if (name == "encoder_step") return FeatureValue(encoderStep_);
    if (name == "decoder_step") return FeatureValue(decoderStep_);
    return std::nullopt;
  }
  const MultiArray& encoderStep() const { return encoderStep_; }
  const MultiArray& decoderStep() const { return decoderStep_; }

 private:
  MultiArray encoderStep_;
  MultiArray decoderStep_;
};

// The prediction options of one decoder, whose output backings are replaced before each
// decoder or joint prediction.
struct TdtModelInference {
  static constexpr int decoderHiddenSize = 640;

  PredictionOptions predictionOptions;

  // Copies the decoder's "decoder" output ([1, 640, 1] or [1, 1, 640]) into destination, which
  // must be a Float32 [1, 640, 1] array; without one a new aligned array is made.
  static MultiArray normalizeDecoderProjection(const MultiArray& projection,
                                               const std::optional<MultiArray>& destination = std::nullopt);
};

namespace TdtDurationMapping {
// The bin's frame count; throws ASRError::processingFailed for an index outside the bins.
int mapDurationBin(int binIndex, const std::vector<int>& durationBins);
}  // namespace TdtDurationMapping

}  // namespace vornic
