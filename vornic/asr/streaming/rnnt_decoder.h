#pragma once
// Greedy transducer decoder of the end-of-utterance streaming model: every encoder frame is
// visited, at most two tokens are emitted per frame, blank (1026) ends a frame and the
// end-of-utterance token (1024) ends the whole decode. The recurrent state carries over
// between calls, so consecutive chunks decode as one sequence.
//
// Not thread-safe: it belongs to one engine, which calls it one chunk at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/ml/model.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

struct DecodeResult {
  // Emitted tokens, without blank and end-of-utterance.
  std::vector<int> tokenIds;
  // The decode stopped at the end-of-utterance token.
  bool eouDetected = false;
};

class RnntDecoderError : public Error {
 public:
  enum class Kind { missingOutput };
  static RnntDecoderError missingOutput(const std::string& name) {
    return RnntDecoderError(Kind::missingOutput, "RNNT decoder missing expected output: " + name, name);
  }
  Kind kind() const { return kind_; }
  const std::string& outputName() const { return name_; }

 private:
  RnntDecoderError(Kind kind, std::string description, std::string name)
      : Error(std::move(description)), kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

class RnntDecoder {
 public:
  static constexpr int blankId = 1026;
  static constexpr int eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  // The recurrent state, for callers that must undo a failed decode.
  struct State {
    MultiArray hState;
    MultiArray cState;
    int lastToken = blankId;
  };

  RnntDecoder(std::shared_ptr<Model> decoderModel, std::shared_ptr<Model> jointModel);

  // Zero state, blank as the last token.
  void resetState();

  // encoderOutput is [1, H, T]. Frames [skipFrames, min(T, validOutLen)) are decoded.
  // timeOffset is accepted for callers that count frames and not used. Throws
  // ASRError::processingFailed for an output that is not three-dimensional, an empty token
  // output or a decoder output holding NaN or infinity, RnntDecoderError for a missing model
  // output, and the models' own errors; on failure the state keeps what the tokens decoded
  // before it changed.
  DecodeResult decodeWithEOU(const MultiArray& encoderOutput, int timeOffset = 0, int skipFrames = 0,
                             std::optional<int> validOutLen = std::nullopt);
  std::vector<int> decode(const MultiArray& encoderOutput, int timeOffset = 0, int skipFrames = 0,
                          std::optional<int> validOutLen = std::nullopt) {
    return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
  }

  State state() const { return {hState_, cState_, lastToken_}; }
  void restore(State state);
  int lastToken() const { return lastToken_; }
  const MultiArray& hState() const { return hState_; }
  const MultiArray& cState() const { return cState_; }

 private:
  std::shared_ptr<Model> decoderModel_;
  std::shared_ptr<Model> jointModel_;
  MultiArray hState_;
  MultiArray cState_;
  int lastToken_ = blankId;
};

}  // namespace vornic
