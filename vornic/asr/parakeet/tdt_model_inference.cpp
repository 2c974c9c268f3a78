/*
 * Moves single hidden vectors between model tensors whose axis order and strides vary, so that a
 * decoding step can work on plain float columns. A frame view settles the encoder tensor's layout
 * once, at construction, and later frame copies only do offset arithmetic with the stored strides.
 * The decoder projection is examined anew on each call and written into a [1, 640, 1] array. Both
 * paths end in the same strided copy, and input that doesn't fit raises a processing error before
 * anything is written.
 */
#include "vornic/asr/parakeet/tdt_model_inference.h"

#include <climits>
#include <cstring>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/shape_text.h"

namespace vornic {

std::string shapeString(const MultiArray& array) {
  std::string text;
  for (size_t k = 0; k < array.shape().size(); ++k) {
    if (k) text += "x";
    text += std::to_string(array.shape()[k]);
  }
  return text;
}

namespace {

bool fitsInt32(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Single-precision strided copy; a plain block move for unit strides.
void stridedCopy(int64_t n, const float* source, int64_t sourceStride, float* destination, int64_t destinationStride) {
  // Adjacent values on both sides can move as one block; memmove also tolerates overlapping
  // ranges.
  if (sourceStride == 1 && destinationStride == 1) {
    std::memmove(destination, source, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  for (int64_t i = 0; i < n; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

}  // namespace

EncoderFrameView::EncoderFrameView(const MultiArray& encoderOutput, int validLength, int expectedHiddenSize) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // The middle axis is tested first, so a tensor with both axes equal to the expected size is read
  // as [1, hidden, time].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis_ = 2;
    timeAxis_ = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const auto& strides = encoderOutput.strides();
  timeStride_ = strides[timeAxis_];
  hiddenStride_ = strides[hiddenAxis_];
  hiddenSize_ = expectedHiddenSize;
  // Padding frames past the valid length stay out of reach: 188 frames with a valid length of 150
  // give 150, and a valid length of 300 gives 188. A zero or negative length is refused below.
  count_ = static_cast<int>(std::min<int64_t>(shape[timeAxis_], validLength));
  if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != MultiArrayDataType::Float32)
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(toString(encoderOutput.dataType())));
  array_ = encoderOutput;
  basePointer_ = encoderOutput.data<float>();
  timeBaseOffset_ = timeStride_ < 0 ? (shape[timeAxis_] - 1) * timeStride_ : 0;
}

// The index is checked against the valid count, not the full time axis. The destination must have
// room for hiddenSize_ values spaced destinationStride apart; its size isn't checked here.
void EncoderFrameView::copyFrame(int index, float* destination, int64_t destinationStride) const {
  if (index < 0 || index >= count_)
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  // In a packed [1, 640, 188] tensor the time stride is 1 and the hidden stride 188, so value 2 of
  // frame 3 lies at 3 + 2 * 188 = 379. Packed as [1, 188, 640], frame 3 starts at 1920 and its
  // values are adjacent.
  const float* source = basePointer_ + static_cast<int64_t>(index) * timeStride_ + timeBaseOffset_;
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  stridedCopy(hiddenSize_, source, hiddenStride_, destination, destinationStride);
}

MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection,
                                                         const std::optional<MultiArray>& destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  if (projection.dataType() != MultiArrayDataType::Float32)
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(toString(projection.dataType())));
  int hiddenAxis;
  int timeAxis;
  // Testing the last axis first does no harm when both are 640: the time axis check below then
  // refuses the tensor.
  if (shape[2] == decoderHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == decoderHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
  }
  if (shape[timeAxis] != 1)
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));

  MultiArray target;
  // An absent destination and an empty array both lead to a new allocation. A given array shares
  // its storage with target, so the caller sees the values written in place.
  if (destination && *destination) {
    target = *destination;
    if (target.dataType() != MultiArrayDataType::Float32 ||
        target.shape() != std::vector<int64_t>{1, decoderHiddenSize, 1})
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + shapeString(target));
  } else {
    target = ANEMemoryUtils::createAlignedArray({1, decoderHiddenSize, 1}, MultiArrayDataType::Float32, true);
  }
  // The other axes have length 1, so stepping along the hidden axis alone reaches all 640 values.
  int64_t sourceStride = projection.strides()[hiddenAxis];
  int64_t destinationStride = target.strides()[1];
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  stridedCopy(decoderHiddenSize, projection.data<float>(), sourceStride, target.data<float>(), destinationStride);
  return target;
}

// The index is a class number, not a duration: with bins {0, 2, 4}, index 1 means 2 frames. An
// empty list refuses every index.
int TdtDurationMapping::mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
  if (binIndex < 0 || binIndex >= static_cast<int>(durationBins.size()))
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
  return durationBins[static_cast<size_t>(binIndex)];
}

}  // namespace vornic
