/*
 * Turns encoder frames into token ids by running two models in a loop: the decoder model predicts
 * from the last token and the recurrent state, and the joint model picks a token from that
 * prediction and one encoder frame. Each emitted token and the state that came with it feed the
 * next decoder run, within a call and across calls. A new stream therefore needs resetState()
 * first, or it continues from the previous one.
 */
#include "vornic/asr/streaming/rnnt_decoder.h"

#include <algorithm>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/streaming/streaming_chunk_driver.h"
#include "vornic/ml/feature_value.h"

namespace vornic {

RnntDecoder::RnntDecoder(std::shared_ptr<Model> decoderModel, std::shared_ptr<Model> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
  resetState();
}

void RnntDecoder::resetState() {
  hState_ = MultiArray({layers, 1, hiddenSize}, MultiArrayDataType::Float32);
  cState_ = MultiArray({layers, 1, hiddenSize}, MultiArrayDataType::Float32);
  lastToken_ = blankId;
}

// The three values belong together: the last token is the decoder's next input, to be run from
// exactly these two states.
void RnntDecoder::restore(State state) {
  hState_ = std::move(state.hState);
  cState_ = std::move(state.cState);
  lastToken_ = state.lastToken;
}

DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                        std::optional<int> validOutLen) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Encoder output must be [1, H, T], got " + encoderOutput.describeShape());
  const int64_t hidden = shape[1];
  const int64_t frames = shape[2];
  // With T = 10, a validOutLen of 8 and a skipFrames of 2 decode frames 2 to 7; a validOutLen of
  // 12 is capped at 10.
  const int64_t bound = validOutLen ? std::min<int64_t>(frames, *validOutLen) : frames;

  DecodeResult result;
  // Nothing left to decode is not an error: the result is empty and the state stays as it was.
  if (bound <= skipFrames) return result;

  const int32_t one = 1;
  for (int64_t t = std::max(0, skipFrames); t < bound; ++t) {
    MultiArray frame({1, hidden, 1}, MultiArrayDataType::Float32);
    auto* out = frame.data<float>();
    for (int64_t i = 0; i < hidden; ++i) out[i] = encoderOutput.floatAt({0, i, t});

    // If the joint gives 5 and then 9, both are emitted and the next frame follows without a
    // blank, so a frame cannot loop for ever.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      const int32_t token = lastToken_;
      DictionaryFeatureProvider decoderInput({{"targets", MultiArray::fromInts({&token, 1}, {1, 1})},
                                              {"target_length", MultiArray::fromInts({&one, 1}, {1})},
                                              {"h_in", hState_},
                                              {"c_in", cState_}});
      auto decoded = decoderModel_->prediction(decoderInput);
      MultiArray prediction = decoded->multiArray("decoder");
      if (!prediction) throw RnntDecoderError::missingOutput("decoder");
      requireFiniteOutput(prediction, "Decoder output decoder");
      const auto& p = prediction.shape();
      if (p.size() == 3 && p[2] >= 2) {
        // Only the prediction after the last step feeds the joint.
        MultiArray last({1, p[1], 1}, MultiArrayDataType::Float32);
        auto* dst = last.data<float>();
        for (int64_t i = 0; i < p[1]; ++i) dst[i] = prediction.floatAt({0, i, p[2] - 1});
        prediction = last;
      }
      DictionaryFeatureProvider jointInput({{"encoder_step", frame}, {"decoder_step", prediction}});
      auto joint = jointModel_->prediction(jointInput);
      MultiArray tokenArray = joint->multiArray("token_id");
      if (!tokenArray) throw RnntDecoderError::missingOutput("token_id");
      if (tokenArray.count() == 0) throw ASRError::processingFailed("Joint returned no token id");
      const int k = tokenArray.intAt(0);
      // Returns at once: later frames are not visited, tokens already emitted are kept, and
      // neither the state nor the last token changes.
      if (k == eouId) {
        result.eouDetected = true;
        return result;
      }
      // A blank discards this decoder run's new state, so the next frame starts from the same
      // token and state.
      if (k == blankId) break;
      result.tokenIds.push_back(k);
      lastToken_ = k;
      MultiArray h = decoded->multiArray("h_out");
      if (!h) throw RnntDecoderError::missingOutput("h_out");
      MultiArray c = decoded->multiArray("c_out");
      if (!c) throw RnntDecoderError::missingOutput("c_out");
      // Both arrays are checked before either is stored, so a NaN or infinity never becomes the
      // input of a later step.
      requireFiniteOutput(h, "Decoder output h_out");
      requireFiniteOutput(c, "Decoder output c_out");
      hState_ = h;
      cState_ = c;
    }
  }
  return result;
}

}  // namespace vornic
