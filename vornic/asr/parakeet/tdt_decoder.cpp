#include "vornic/asr/parakeet/tdt_decoder.h"

#include <algorithm>
#include <cmath>

#include "vornic/core/asr_constants.h"
#include "vornic/ml/ane_memory.h"

namespace vornic {

namespace {

constexpr int kDecoderHidden = TdtModelInference::decoderHiddenSize;

MultiArray allocateStateArray(int layers) {
  try {
    return ANEMemoryUtils::createAlignedArray({layers, 1, kDecoderHidden}, MultiArrayDataType::Float32, true);
  } catch (const std::bad_alloc& e) {
    throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + e.what());
  } catch (const Error& e) {
    throw ASRError::processingFailed("Failed to allocate decoder state: " + e.errorDescription());
  }
}

void zeroFloats(const MultiArray& array) {
  if (!array) return;
  float* p = array.data<float>();
  std::fill(p, p + array.storageExtent(), 0.0f);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers) {
  hiddenState = allocateStateArray(decoderLayers);
  cellState = allocateStateArray(decoderLayers);
  zeroFloats(hiddenState);
  zeroFloats(cellState);
}

void TdtDecoderState::reset() {
  zeroFloats(hiddenState);
  zeroFloats(cellState);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
  heldToken.reset();
}

void TdtDecoderState::update(const FeatureProvider& decoderOutput) {
  if (MultiArray h = decoderOutput.multiArray("h_out")) hiddenState = h;
  if (MultiArray c = decoderOutput.multiArray("c_out")) cellState = c;
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& given) : config(given) {
  if (given.tdtConfig.blankId != 1024) {
    TdtConfig tdt = given.tdtConfig;
    tdt.blankId = 1024;
    config = ASRConfig{given.sampleRate, tdt, given.encoderHiddenSize, true, 480000};
  }
}

namespace {

// The per-call machinery: working arrays, the joint provider and the two model runs.
class DecodeCall {
 public:
  DecodeCall(const ASRConfig& config, const EncoderFrameView& frames, const Model& decoderModel,
             const Model& jointModel, TdtDecoderState& state)
      : tdt_(config.tdtConfig),
        frames_(frames),
        decoderModel_(decoderModel),
        jointModel_(jointModel),
        state_(state),
        targets_({1, 1}, MultiArrayDataType::Int32),
        targetLength_({1}, MultiArrayDataType::Int32),
        encoderStep_(ANEMemoryUtils::createAlignedArray({1, config.encoderHiddenSize, 1}, MultiArrayDataType::Float32,
                                                        true)),
        decoderStep_(ANEMemoryUtils::createAlignedArray({1, kDecoderHidden, 1}, MultiArrayDataType::Float32, true)),
        tokenIdBacking_({1, 1, 1}, MultiArrayDataType::Int32),
        tokenProbBacking_({1, 1, 1}, MultiArrayDataType::Float32),
        durationBacking_({1, 1, 1}, MultiArrayDataType::Int32),
        jointInput_(encoderStep_, decoderStep_),
        encoderDestinationStride_(encoderStep_.strides()[1]) {
    targetLength_.data<int32_t>()[0] = 1;
    decoderInput_.set("targets", targets_);
    decoderInput_.set("target_length", targetLength_);
    jointOptions_.outputBackings = {
        {"token_id", tokenIdBacking_}, {"token_prob", tokenProbBacking_}, {"duration", durationBacking_}};
  }

  // Runs the decoder on a label; the new hidden and cell state land in the state's arrays.
  MultiArray runDecoder(int label) {
    targets_.data<int32_t>()[0] = label;
    decoderInput_.set("h_in", state_.hiddenState);
    decoderInput_.set("c_in", state_.cellState);
    decoderOptions_.outputBackings = {{"h_out", state_.hiddenState}, {"c_out", state_.cellState}};
    auto output = decoderModel_.prediction(decoderInput_, decoderOptions_);
    state_.update(*output);
    MultiArray projection = output->multiArray("decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return projection;
  }

  void loadDecoderStep(const MultiArray& projection) {
    TdtModelInference::normalizeDecoderProjection(projection, decoderStep_);
    requireFinite(decoderStep_, decoderStep_.strides()[1], kDecoderHidden, "Decoder output");
  }

  struct JointResult {
    int token;
    float confidence;
    int duration;
  };

  JointResult jointStep(int frame) {
    frames_.copyFrame(frame, encoderStep_.data<float>(), encoderDestinationStride_);
    prefetchToNeuralEngine(encoderStep_);
    prefetchToNeuralEngine(decoderStep_);
    auto output = jointModel_.prediction(jointInput_, jointOptions_);
    MultiArray tokenId = output->multiArray("token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    MultiArray tokenProb = output->multiArray("token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    MultiArray duration = output->multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1)
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    int token = tokenId.intAt(0);
    float p = tokenProb.floatAt(0);
    float confidence = 0;
    if (std::isfinite(p)) {
      confidence = std::min(p, 1.0f);
      if (confidence < 0) confidence = 0;
    }
    int frames = TdtDurationMapping::mapDurationBin(duration.intAt(0), tdt_.durationBins);
    return {token, confidence, frames};
  }

 private:
  // A NaN in the joint's decoder input would come out as some token or as blank, silently.
  static void requireFinite(const MultiArray& step, int64_t stride, int values, const std::string& what) {
    const float* p = step.data<float>();
    for (int i = 0; i < values; ++i)
      if (!std::isfinite(p[i * stride])) throw ASRError::processingFailed(what + " holds a value that is not finite");
  }

  const TdtConfig& tdt_;
  const EncoderFrameView& frames_;
  const Model& decoderModel_;
  const Model& jointModel_;
  TdtDecoderState& state_;
  MultiArray targets_;
  MultiArray targetLength_;
  MultiArray encoderStep_;
  MultiArray decoderStep_;
  MultiArray tokenIdBacking_;
  MultiArray tokenProbBacking_;
  MultiArray durationBacking_;
  ReusableJointInputProvider jointInput_;
  int64_t encoderDestinationStride_;
  DictionaryFeatureProvider decoderInput_;
  PredictionOptions decoderOptions_;
  PredictionOptions jointOptions_;
};

}  // namespace

// What one call decodes, in frames of its window.
struct TdtDecoderV3::Pass {
  int start;       // first frame decoded
  int limit;       // emission ends here
  int audioLimit;  // the window's audio ends here
  // A window of a stream, whose rules the call follows; absent for the long-audio convention,
  // where the audio always ends the window's stream and only `isLastChunk` ends the recording.
  const TdtStreamWindow* stream;
  bool isLastChunk;
};

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const Model& decoderModel, const Model& jointModel,
                                              TdtDecoderState& decoderState, int contextFrameAdjustment,
                                              bool isLastChunk, int globalFrameOffset) {
  if (encoderSequenceLength < 2) {
    TdtHypothesis hypothesis;
    hypothesis.decState = decoderState;
    return hypothesis;
  }
  int start;
  if (!decoderState.timeJump) {
    start = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    start = ASRConstants::standardOverlapFrames;
  } else {
    start = std::max(0, *decoderState.timeJump + contextFrameAdjustment);
  }
  const int audioLimit = std::min(actualAudioFrames, encoderSequenceLength);
  return decode(encoderOutput, encoderSequenceLength, decoderModel, jointModel, decoderState,
                Pass{start, audioLimit, audioLimit, nullptr, isLastChunk}, globalFrameOffset);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const Model& decoderModel, const Model& jointModel,
                                              TdtDecoderState& decoderState, const TdtStreamWindow& window,
                                              int globalFrameOffset) {
  const int audioLimit = std::min(actualAudioFrames, encoderSequenceLength);
  const int start =
      decoderState.timeJump ? std::max(0, window.resumeFrame + *decoderState.timeJump) : window.resumeFrame;
  const Pass pass{start, window.emissionEnd(audioLimit), audioLimit, &window, false};
  if (encoderSequenceLength < 2 && !(decoderState.heldToken && start < audioLimit)) {
    // Nothing to decode, but the position still moves on to the next window (and a held token
    // is dropped once the stream ends within it).
    const bool endsStream = window.endsStream(audioLimit);
    if (!endsStream && start >= 0) decoderState.timeJump = start - pass.limit;
    if (decoderState.heldToken && window.decidesHeldToken(start, audioLimit)) decoderState.heldToken.reset();
    TdtHypothesis hypothesis;
    hypothesis.decState = decoderState;
    return hypothesis;
  }
  return decode(encoderOutput, encoderSequenceLength, decoderModel, jointModel, decoderState, pass, globalFrameOffset);
}

TdtHypothesis TdtDecoderV3::decode(const MultiArray& encoderOutput, int encoderSequenceLength,
                                   const Model& decoderModel, const Model& jointModel, TdtDecoderState& decoderState,
                                   const Pass& pass, int globalFrameOffset) {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;
  const int start = pass.start;
  const int limit = pass.limit;
  const int audioLimit = pass.audioLimit;
  const TdtStreamWindow* stream = pass.stream;
  // Where the window's audio ends the stream, a token whose step reaches that end is dropped,
  // as in a whole recording; where the stream goes on, such a token is held for a later window.
  const bool audioEndsStream = !stream || stream->streamEndsWithAudio;
  // The end-of-stream pass runs and no position is carried on.
  const bool endsStream = stream ? stream->endsStream(audioLimit) : pass.isLastChunk;

  TdtHypothesis hypothesis;
  hypothesis.decState = decoderState;

  EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

  // A token held over from the previous window, with the position after it: emitted once this
  // window's audio goes past its end, dropped once the stream ends first, else held on.
  std::optional<TdtDecoderState::HeldToken> held;
  if (stream && decoderState.heldToken && stream->decidesHeldToken(start, audioLimit)) {
    if (start < audioLimit) held = decoderState.heldToken;
    decoderState.heldToken.reset();
  }

  if (start >= limit && !held && !(stream && endsStream)) {
    // A window that ends before the carried position: the next one resumes that much further.
    if (stream && start >= 0) decoderState.timeJump = start - limit;
    return hypothesis;
  }
  if (start < 0) throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(start));

  DecodeCall call(config_, frames, decoderModel, jointModel, decoderState);

  if (!decoderState.lastToken && !decoderState.predictorOutput) {
    zeroFloats(decoderState.hiddenState);
    zeroFloats(decoderState.cellState);
    decoderState.predictorOutput = call.runDecoder(blank);
    TdtDecoderState primed = decoderState;
    primed.predictorOutput.reset();
    hypothesis.decState = primed;
  }

  auto emit = [&](int token, float confidence, int frame, int duration) {
    hypothesis.ySequence.push_back(token);
    hypothesis.score += confidence;
    hypothesis.timestamps.push_back(frame + globalFrameOffset);
    hypothesis.tokenConfidences.push_back(confidence);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.lastToken = token;
  };

  // The decoder output for the current label over the current state. Once computed it is
  // kept: running the decoder again on the same label would advance its state twice.
  auto currentProjection = [&](int label) -> MultiArray {
    if (!decoderState.predictorOutput) decoderState.predictorOutput = call.runDecoder(label);
    return *decoderState.predictorOutput;
  };

  std::optional<int> label = decoderState.lastToken;
  int emittedAtFrame = 0;
  int lastEmissionFrame = -1;
  int tokensThisCall = 0;

  // Emits a token decided at frame t whose step leads to `next`; returns where decoding goes on.
  auto take = [&](int token, float confidence, int t, int step, int next) {
    ++tokensThisCall;
    emit(token, confidence, t, step);
    decoderState.predictorOutput = call.runDecoder(token);
    label = token;

    bool forceAdvance = false;
    if (t == lastEmissionFrame) {
      ++emittedAtFrame;
      if (emittedAtFrame >= tdt.maxSymbolsPerStep) forceAdvance = true;
    } else if (tdt.maxSymbolsPerStep > 1) {
      emittedAtFrame = 1;
      lastEmissionFrame = t;
    } else {
      forceAdvance = true;
    }
    if (forceAdvance) {
      emittedAtFrame = 0;
      lastEmissionFrame = -1;
      next = audioEndsStream ? std::min(audioLimit - 1, next + 1) : next + 1;
    }
    return next;
  };

  int t = start;
  int next = start;
  bool capped = false;
  // Held tokens are decided by the audio, never by the cap: each is its call's first token.
  if (held) t = next = take(held->token, held->confidence, start - held->duration, held->duration, start);

  while (t < limit) {
    call.loadDecoderStep(currentProjection(label.value_or(blank)));
    auto joint = call.jointStep(t);
    if (joint.token != blank && joint.duration == 0 && t == lastEmissionFrame) joint.duration = 1;
    int step = joint.token == blank ? std::max(1, joint.duration) : joint.duration;
    next = t + step;
    while (joint.token == blank && next < limit) {
      t = next;
      joint = call.jointStep(t);
      step = joint.token == blank ? std::max(1, joint.duration) : joint.duration;
      next = t + step;
    }
    if (joint.token == blank || (audioEndsStream && next >= audioLimit)) {
      t = next;
      continue;
    }
    if (tokensThisCall + 1 > tdt.maxTokensPerChunk) {
      // A stream window's next call goes on from this token; the long-audio convention ends
      // the call past it.
      if (stream) {
        capped = true;
        next = t;
      }
      break;
    }
    if (next >= audioLimit) {
      // The stream goes on past this window's audio, but may yet end before this token does.
      decoderState.heldToken = TdtDecoderState::HeldToken{joint.token, joint.confidence, step};
      break;
    }
    t = next = take(joint.token, joint.confidence, t, step, next);
  }
  const int endPosition = next;
  const bool runsEndPass = endsStream && !capped;

  if (runsEndPass) {
    if (tdt.maxSymbolsPerStep >= 1) {
      const int c = frames.count();
      const int candidates[3] = {0, std::min(c - 1, limit - 1), std::min(c - 1, std::max(0, limit - 2))};
      int q = endPosition;
      int blanks = 0;
      for (int i = 0; i < tdt.maxSymbolsPerStep; ++i) {
        if (blanks >= tdt.consecutiveBlankLimit) break;
        call.loadDecoderStep(currentProjection(label.value_or(blank)));
        int frame = i % 3 == 0 ? std::min(c - 1, q) : candidates[i % 3];
        auto joint = call.jointStep(frame);
        if (joint.token == blank) {
          ++blanks;
        } else {
          emit(joint.token, joint.confidence, std::min(limit - 1, q), joint.duration);
          decoderState.predictorOutput = call.runDecoder(joint.token);
          label = joint.token;
          blanks = 0;
        }
        q = std::min(limit, q + std::max(1, joint.duration));
      }
    }
    decoderState.predictorOutput.reset();
  }

  // Write-back: the arrays already hold the state after the last decoder run.
  decoderState.lastToken = label;
  if (label && ASRConstants::isPunctuationToken(*label)) decoderState.predictorOutput.reset();
  if (runsEndPass) {
    decoderState.timeJump.reset();
  } else {
    decoderState.timeJump = endPosition - limit;
  }
  return hypothesis;
}

}  // namespace vornic
