#pragma once
// Greedy token-and-duration transducer decoding over one window of encoder frames, with the
// per-stream state that carries the prediction network across windows.
#include <algorithm>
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
  // Windows of a stream only: a token the decoder has not consumed yet, whose duration ran past
  // its window's audio while the stream went on. The time jump points past its end.
  struct HeldToken {
    int token;
    float confidence;
    int duration;  // frames
  };
  std::optional<HeldToken> heldToken;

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

// One window of a stream that is decoded window by window (live audio), in frames counted from
// the window's first sample. Decoding resumes exactly where the previous window stopped, with
// or without context frames before that point; the long-audio convention of skipping frames
// after a seam does not apply.
//
// A token is emitted, as in a whole recording, only when the stream goes on past its end: one
// whose duration reaches the end of the stream is dropped (the end-of-stream pass may find it
// again). A window whose audio ends before the stream does cannot tell yet: such a token is
// held in the decoder state, undecided and not fed to the decoder, and a later window emits it
// on its own frame once its audio goes past the token's end, or drops it once the stream ends
// first.
struct TdtStreamWindow {
  // Where decoding starts: the frame where the previous window's emission ended (the state's
  // time jump adds what a token ran past it). The frames before are context only.
  int resumeFrame = 0;
  // Where emission ends; the next window resumes here. Absent: at the end of the window's audio.
  std::optional<int> emissionEndFrame;
  // The stream ends where the window's audio ends. A token running past the audio is then
  // dropped, and once emission reaches the audio's end the end-of-stream pass runs. Otherwise
  // the audio goes on in a later window, which decides such a token.
  bool streamEndsWithAudio = false;

  // Where emission ends in a window whose audio covers `audioFrames` frames.
  int emissionEnd(int audioFrames) const {
    return emissionEndFrame ? std::min(*emissionEndFrame, audioFrames) : audioFrames;
  }
  // The stream ends in this window: its end-of-stream pass runs whatever the window's length.
  bool endsStream(int audioFrames) const { return streamEndsWithAudio && emissionEnd(audioFrames) >= audioFrames; }
  // Whether a held token that ends at frame `tokenEnd` is decided here: emitted when the audio
  // goes past its end, dropped when the stream ends first.
  bool decidesHeldToken(int tokenEnd, int audioFrames) const { return tokenEnd < audioFrames || streamEndsWithAudio; }
};

// The greedy decoder for models with separate decoder and joint networks.
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config);

  const ASRConfig& config() const { return config_; }

  // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of one window,
  // advancing decoderState. Not for concurrent use on one decoder value or one state. The
  // long-audio convention: a window whose carried time jump and context are both 0 starts at
  // frame 25, the overlap the chunker gives its windows.
  TdtHypothesis decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                  const Model& decoderModel, const Model& jointModel, TdtDecoderState& decoderState,
                                  int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset);
  // Decodes one window of a stream as described by `window`. At most maxTokensPerChunk tokens
  // per call: a call that reaches the cap stops before the token where it broke and carries that
  // position (a negative time jump past the emission end) without the end-of-stream pass, so a
  // further call over the same frames, resuming at the emission end, goes on from that token.
  TdtHypothesis decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                  const Model& decoderModel, const Model& jointModel, TdtDecoderState& decoderState,
                                  const TdtStreamWindow& window, int globalFrameOffset);

 private:
  struct Pass;
  TdtHypothesis decode(const MultiArray& encoderOutput, int encoderSequenceLength, const Model& decoderModel,
                       const Model& jointModel, TdtDecoderState& decoderState, const Pass& pass, int globalFrameOffset);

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
