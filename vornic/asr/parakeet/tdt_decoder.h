#pragma once
// Greedy token-and-duration transducer decoding over one window of encoder frames, with the
// per-stream state that carries the prediction network across windows.
#include <memory>
#include <optional>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/tdt_model_inference.h"
#include "vornic/core/app_logger.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/model.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// The decoder state of one audio stream. The hidden and cell arrays are shared by every copy
// (the decoder model writes into them in place); the other fields are plain values.
struct TdtDecoderState {
  MultiArray hiddenState;  // [layers, 1, 640] Float32
  MultiArray cellState;    // [layers, 1, 640] Float32
  // Last token emitted with this state; absent at the start of a stream.
  std::optional<int> lastToken;
  // Decoder output for lastToken over the current hidden and cell state, so the next window
  // need not feed that token to the decoder a second time.
  std::optional<MultiArray> predictorOutput;
  // Frames the previous window's decoding passed the end of its frames.
  std::optional<int> timeJump;

  // Two zeroed aligned arrays. Throws ASRError::processingFailed("Failed to allocate decoder
  // state: ...") when memory runs out.
  explicit TdtDecoderState(int decoderLayers = 2);

  int layers() const { return hiddenState ? static_cast<int>(hiddenState.shape()[0]) : 0; }
  // Zeroes both arrays in place and forgets the last token, cached output and time jump.
  void reset();
  // Takes "h_out" and "c_out" of a decoder prediction as the new hidden and cell arrays.
  void update(const FeatureProvider& decoderOutput);
};

// The result of decoding one window.
struct TdtHypothesis {
  float score = 0;
  std::vector<int> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<int> timestamps;      // global encoder frame per token
  std::vector<int> tokenDurations;  // frames per token
  std::vector<float> tokenConfidences;
  std::optional<int> lastToken;

  bool isEmpty() const { return ySequence.empty(); }
};

// The greedy decoder for models with separate decoder and joint networks.
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config);

  const ASRConfig& config() const { return config_; }

  // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of one window,
  // advancing decoderState. Not for concurrent use on one decoder value or one state.
  //
  // emissionEndFrame (ignored for a last chunk): decoding stops there although real audio goes
  // on, as in a live window whose right context belongs to the next window. A token before it
  // is kept even when its duration runs past it (the audio is there), and the state's time
  // jump then points past it, where the next window, given its context frames, resumes.
  TdtHypothesis decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                  const Model& decoderModel, const Model& jointModel, TdtDecoderState& decoderState,
                                  int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                  std::optional<int> emissionEndFrame = std::nullopt);

 private:
  AppLogger logger_;
  ASRConfig config_;
  TdtModelInference modelInference_;
};

// Configuration adapter for the models whose blank token is 1024; decoding is done by
// TdtDecoderV3 with its configuration.
struct TdtDecoderV2 {
  ASRConfig config;
  explicit TdtDecoderV2(const ASRConfig& given);
};

}  // namespace vornic
