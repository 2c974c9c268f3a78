/*
 * Turns one window of audio samples into decoded tokens with their frame positions and
 * confidences. The public entry points wrap their work in an exit-aware ModelWork, check the
 * samples, take a turn for the audio source and copy its decoder state. runWindow then pads the
 * audio and runs the preprocessor, the encoder if there is one, and finally a decode callback
 * supplied by the caller. The updated state is stored only after decoding succeeds, while the turn
 * is still held, and tokens that repeat the previous window's are cut from the front of the
 * result.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/tdt_model_inference.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/ml_array_cache.h"

namespace vornic {

namespace {

// Returns a pooled array to the shared cache however the window ends.
struct PooledArrayReturn {
  MultiArray array;
  // Runs on a throw as well as on a normal return, so a failed prediction still gives the array
  // back. The check skips an empty handle.
  ~PooledArrayReturn() {
    if (array) sharedMLArrayCache().returnArray(array);
  }
};

// A NaN in the frames the decoder reads would come out as some token or as blank, silently.
void requireFiniteFrames(const MultiArray& encoder, int encoderSequenceLength, int frames, int hiddenSize) {
  // With fewer than two encoder frames or no audio frames there is nothing to check, and leaving
  // here also avoids building a view over such an output.
  if (encoderSequenceLength < 2 || frames < 1) return;  // the decoder reads nothing
  EncoderFrameView view(encoder, encoderSequenceLength, hiddenSize);
  std::vector<float> frame(static_cast<size_t>(view.hiddenSize()));
  // Frames at or past the caller's limit are not checked, so a bad value in the padding after the
  // real audio does not fail the window.
  for (int f = 0; f < std::min(frames, view.count()); ++f) {
    view.copyFrame(f, frame.data(), 1);
    if (!allFinite(frame))
      throw ASRError::processingFailed("Encoder output at frame " + std::to_string(f) +
                                       " holds a value that is not finite");
  }
}

}  // namespace

// Writes element 0 only, so the shape must hold exactly one element, as {1} and {1, 1} do; further
// elements would not be set here. Types other than Int32 go through a float conversion.
MultiArray AsrManager::createScalarArray(int32_t value, const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
  MultiArray array(shape, dataType);
  if (dataType == MultiArrayDataType::Int32) {
    array.data<int32_t>()[0] = value;
  } else {
    array.setFloat(0, static_cast<float>(value));
  }
  return array;
}

std::shared_ptr<DictionaryFeatureProvider> AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, MultiArray>>& features) {
  auto provider = std::make_shared<DictionaryFeatureProvider>();
  for (const auto& [name, array] : features) provider->set(name, array);
  return provider;
}

// Builds the input of a single decoder step: one target token, id 0, with length 1, plus the two
// recurrent states passed in by the caller.
std::shared_ptr<DictionaryFeatureProvider> AsrManager::prepareDecoderInput(const MultiArray& hiddenState,
                                                                           const MultiArray& cellState) {
  return createFeatureProvider({{"targets", createScalarArray(0, {1, 1})},
                                {"target_length", createScalarArray(1, {1})},
                                {"h_in", hiddenState},
                                {"c_in", cellState}});
}


// Pads with zeros up to a whole number of frames and returns the padded length as the audio
// length. For example, 2.5 frames of samples become 3 full frames. Audio that already ends on a
// frame boundary, is empty, or would need more than 187 frames comes back unchanged with its own
// count.
std::pair<std::vector<float>, int> AsrManager::frameAlignedAudio(std::span<const float> samples, bool allowAlignment) {
  std::vector<float> out(samples.begin(), samples.end());
  int count = static_cast<int>(samples.size());
  if (allowAlignment) {
    int frames = (count + samplesPerFrame - 1) / samplesPerFrame;
    if (frames * samplesPerFrame > count && frames <= 187) {
      out.resize(static_cast<size_t>(frames) * samplesPerFrame, 0.0f);
      return {std::move(out), frames * samplesPerFrame};
    }
  }
  return {std::move(out), count};
}

// Picks how many samples to hand the preprocessor. A negative second dimension in its audio_signal
// shape marks a flexible length; a fixed, missing or differently shaped input gets the full
// window. For a flexible one the count is rounded up to whole frames, at least one even for empty
// audio, and capped at the window. The model's own accepts() has the last word, with the full
// window as fallback.
int AsrManager::modelInputSamples(const Model& preprocessor, int count) {
  const FeatureDescription* signal = preprocessor.modelDescription().input("audio_signal");
  if (!signal || signal->shape.size() != 2 || signal->shape[1] >= 0) return windowSamples;
  const int frames = std::max(1, (count + samplesPerFrame - 1) / samplesPerFrame);
  const int samples = std::min(frames * samplesPerFrame, windowSamples);
  return signal->accepts({1, samples}) ? samples : windowSamples;
}

// Collects what the encoder declares as inputs. When the preprocessor output has them all it is
// passed through as it is; otherwise a new provider is filled name by name, with the
// preprocessor's value preferred and the preprocessor's own input as fallback. The first name
// found in neither throws, listing what both offered.
std::shared_ptr<const FeatureProvider> AsrManager::prepareEncoderInput(
    const Model& encoder, const std::shared_ptr<const FeatureProvider>& preprocessorOutput,
    const FeatureProvider& originalInput) {
  const auto& inputs = encoder.modelDescription().inputs;
  bool complete = true;
  for (const auto& f : inputs) complete = complete && preprocessorOutput->has(f.name);
  if (complete) return preprocessorOutput;

  auto provider = std::make_shared<DictionaryFeatureProvider>();
  for (const auto& f : inputs) {
    if (auto v = preprocessorOutput->featureValue(f.name)) {
      provider->set(f.name, *v);
    } else if (auto w = originalInput.featureValue(f.name)) {
      provider->set(f.name, *w);
    } else {
      auto join = [](const std::set<std::string>& names) {
        std::string text;
        for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
        return text;
      };
      throw ASRError::processingFailed("Missing required encoder input: " + f.name + ". Available inputs: " +
                                       join(preprocessorOutput->featureNames()) + ", " +
                                       "fallback inputs: " + join(originalInput.featureNames()));
    }
  }
  return provider;
}

// Turns an empty array into an ASRError carrying the caller's message, so later code can read the
// result without testing it.
MultiArray AsrManager::extractFeatureValue(const FeatureProvider& provider, const std::string& key,
                                           const std::string& errorMessage) {
  MultiArray array = provider.multiArray(key);
  if (!array) throw ASRError::processingFailed(errorMessage);
  return array;
}

// All or nothing: the first missing key throws and no partial map is returned. A repeated key is
// simply looked up again.
std::map<std::string, MultiArray> AsrManager::extractFeatureValues(const FeatureProvider& provider,
                                                                   const std::vector<std::string>& keys) {
  std::map<std::string, MultiArray> values;
  for (const auto& key : keys) values[key] = extractFeatureValue(provider, key, "Missing feature: " + key);
  return values;
}

// The shared path of both executeMLInferenceWithTimings overloads, which differ only in the decode
// callback. originalLength is the length reported to the model and defaults to the sample count;
// actualAudioFrames limits decoding and defaults to that length rounded up to frames. work.step()
// is called before the preprocessor, the encoder and the decoder, so a process exit can end the
// window between these stages.
AsrManager::InferenceResult AsrManager::runWindow(const ExitRule::ModelWork& work, std::span<const float> audio,
                                                  std::optional<int> originalLength,
                                                  std::optional<int> actualAudioFrames, const WindowDecode& decode) {
  work.step();
  // A longer window would silently lose audio (or fail inside the model).
  if (audio.size() > static_cast<size_t>(windowSamples))
    throw ASRError::processingFailed("Audio window of " + std::to_string(audio.size()) +
                                     " samples exceeds the model input of " + std::to_string(windowSamples) +
                                     " samples");
  const int count = static_cast<int>(audio.size());
  // models refers into the object behind l, so l has to stay in scope until the last use of
  // models.
  auto l = loaded();
  if (!l || !l->models.preprocessor) throw ASRError::notInitialized();
  const AsrModels& models = l->models;

  // What the caller did not fill stays zero.
  const int inputSamples = modelInputSamples(*models.preprocessor, count);
  // The pooled array has the full window shape even when the model gets less, so arrays of one
  // shape go back to the cache. It is declared before the borrowed view and the input provider,
  // which are therefore destroyed first, before the storage is returned.
  PooledArrayReturn signal{sharedMLArrayCache().getArray({1, windowSamples}, MultiArrayDataType::Float32)};
  float* storage = signal.array.data<float>();
  // Empty audio may have a null data pointer, which memcpy must not be given even for zero bytes.
  if (count) std::memcpy(storage, audio.data(), static_cast<size_t>(count) * sizeof(float));
  // inputSamples is never below count, because the count is rounded up to frames and was checked
  // against the window above. Samples past inputSamples are not cleared; the model sees only the
  // shorter view, so they do not matter.
  std::fill(storage + count, storage + inputSamples, 0.0f);
  MultiArray audioSignal = inputSamples == windowSamples
                               ? signal.array
                               : MultiArray::borrowing(storage, {1, inputSamples}, MultiArrayDataType::Float32,
                                                       {inputSamples, 1});
  auto input = createFeatureProvider(
      {{"audio_signal", audioSignal}, {"audio_length", createScalarArray(originalLength.value_or(count))}});

  std::shared_ptr<const FeatureProvider> encoderOutput = models.preprocessor->prediction(*input, predictionOptions_);
  // Without a separate encoder model, the preprocessor's own output has to carry encoder and
  // encoder_length.
  if (models.encoder) {
    auto encoderInput = prepareEncoderInput(*models.encoder, encoderOutput, *input);
    work.step();
    encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
  }
  MultiArray encoder = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
  MultiArray encoderLength = extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
  // The length may come as an integer or as a float; a float is cut to its whole part.
  int encoderSequenceLength = encoderLength.dataType() == MultiArrayDataType::Int32
                                  ? encoderLength.intAt(0)
                                  : static_cast<int>(encoderLength.floatAt(0));
  int frames = actualAudioFrames ? *actualAudioFrames
                                 : (originalLength.value_or(count) + samplesPerFrame - 1) / samplesPerFrame;
  if (!models.decoder || !models.joint) throw ASRError::notInitialized();
  requireFiniteFrames(encoder, encoderSequenceLength, std::min(frames, encoderSequenceLength),
                      models.version.encoderHiddenSize());

  // Works on a copy, since the hidden size follows the loaded model version and not the manager's
  // settings. For v2 and tdtCtc110m the settings are further adjusted by TdtDecoderV2, of which
  // only the config is used: TdtDecoderV3 does the decoding for every version that gets past the
  // switch.
  ASRConfig decoderConfig = config_;
  decoderConfig.encoderHiddenSize = models.version.encoderHiddenSize();
  switch (models.version) {
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
      decoderConfig = TdtDecoderV2(decoderConfig).config;
      break;
    case AsrModelVersion::v3:
    case AsrModelVersion::tdtJa:
      break;
    case AsrModelVersion::ctcZhCn:
      throw ASRError::processingFailed(
          "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    case AsrModelVersion::ctcJa:
      throw ASRError::processingFailed("CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager instead.");
  }
  TdtDecoderV3 decoder(decoderConfig);
  work.step();
  InferenceResult result;
  result.hypothesis = decode(decoder, encoder, encoderSequenceLength, frames, *models.decoder, *models.joint);
  result.encoderSequenceLength = encoderSequenceLength;
  return result;
}

// Decodes the window in one pass. decoderState is updated in place, so a caller that must keep the
// old state on failure passes a copy, as transcribeChunkTakingTurn does.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> audio, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    return runWindow(work, audio, originalLength, actualAudioFrames,
                     [&](TdtDecoderV3& decoder, const MultiArray& encoder, int encoderSequenceLength, int frames,
                         const Model& decoderModel, const Model& jointModel) {
                       return decoder.decodeWithTimings(encoder, encoderSequenceLength, frames, decoderModel,
                                                        jointModel, decoderState, contextFrameAdjustment, isLastChunk,
                                                        globalFrameOffset);
                     });
  });
}

// Decodes a streaming window, repeating the decoder over the same encoder output while it stops
// short of the emission end. The model stages run once; only decoding is repeated, and the passes
// are joined into one hypothesis.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> audio, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, const TdtStreamWindow& window, int globalFrameOffset) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    return runWindow(
        work, audio, originalLength, actualAudioFrames,
        [&](TdtDecoderV3& decoder, const MultiArray& encoder, int encoderSequenceLength, int frames,
            const Model& decoderModel, const Model& jointModel) {
          auto decode = [&](const TdtStreamWindow& part) {
            return decoder.decodeWithTimings(encoder, encoderSequenceLength, frames, decoderModel, jointModel,
                                             decoderState, part, globalFrameOffset);
          };
          // The absolute frame where the first pass starts, needed to measure progress. It has to
          // be worked out before decoding, which changes the time jump. With a resume frame of 25,
          // a jump of -3 gives 22 and a jump of -30 is held at 0.
          int position =
              decoderState.timeJump ? std::max(0, window.resumeFrame + *decoderState.timeJump) : window.resumeFrame;
          TdtHypothesis hypothesis = decode(window);
          // The rest of the window resumes at its emission end, which the state's
          // negative time jump points back from to the token where the cap broke.
          TdtStreamWindow rest = window;
          rest.resumeFrame = window.emissionEnd(std::min(frames, encoderSequenceLength));
          // Say the emission end is 100 and the first pass began at 22. A jump of -40 means
          // decoding stopped at 60, so another pass runs from there. If that pass leaves -40
          // again, 60 is no advance and the loop ends, with the negative jump still in the state
          // for the next window. An absent or non-negative jump means the end was reached.
          while (decoderState.timeJump && *decoderState.timeJump < 0) {
            const int resumeAt = rest.resumeFrame + *decoderState.timeJump;
            if (resumeAt <= position) break;  // no progress: leave it to the next window
            position = resumeAt;
            work.step();
            TdtHypothesis more = decode(rest);
            auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
            append(hypothesis.ySequence, more.ySequence);
            append(hypothesis.timestamps, more.timestamps);
            append(hypothesis.tokenDurations, more.tokenDurations);
            append(hypothesis.tokenConfidences, more.tokenConfidences);
            hypothesis.score += more.score;
            // A later pass that emits nothing must not wipe out the last token of an earlier one.
            if (more.lastToken) hypothesis.lastToken = more.lastToken;
          }
          return hypothesis;
        });
  });
}

namespace {

// Takes over the token, timestamp and confidence lists without copying them; token durations,
// score and last token are not carried into the chunk.
AsrManager::ChunkResult chunkFrom(AsrManager::InferenceResult inference) {
  AsrManager::ChunkResult chunk;
  chunk.tokens = std::move(inference.hypothesis.ySequence);
  chunk.timestamps = std::move(inference.hypothesis.timestamps);
  chunk.confidences = std::move(inference.hypothesis.tokenConfidences);
  chunk.encoderSequenceLength = inference.encoderSequenceLength;
  return chunk;
}

void refuseLongWindow(std::span<const float> samples) {
  // A window longer than the model input used to be passed on and lose its tail.
  if (samples.size() > static_cast<size_t>(AsrManager::windowSamples))
    throw ASRError::processingFailed("Audio window of " + std::to_string(samples.size()) +
                                     " samples exceeds the model input of " +
                                     std::to_string(AsrManager::windowSamples) + " samples");
}

}  // namespace

// Removes from the front of the chunk whatever removeDuplicateTokenSequence finds repeated from
// previousTokens, then shortens the other lists equally so that index i still means the same
// token. With tokens 7, 8, 9 and two removed, token 9 keeps the third timestamp and confidence.
// Lists shorter than the removed count are just emptied, which lets a caller pass a chunk holding
// tokens alone.
void AsrManager::dropRepeatedStart(ChunkResult& chunk, const std::vector<int>& previousTokens) const {
  if (previousTokens.empty() || chunk.tokens.empty()) return;
  auto [deduped, removed] = removeDuplicateTokenSequence(previousTokens, chunk.tokens, 12);
  chunk.tokens = std::move(deduped);
  if (removed >= 1) {
    auto drop = [removed](auto& list) {
      list.erase(list.begin(), list.begin() + std::min<size_t>(static_cast<size_t>(removed), list.size()));
    };
    drop(chunk.timestamps);
    drop(chunk.confidences);
  }
}

AsrManager::ChunkResult AsrManager::transcribeChunk(std::span<const float> samples, AudioSource source,
                                                    const std::vector<int>& previousTokens, bool isLastChunk) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] { return transcribeChunkTakingTurn(work, samples, source, previousTokens, isLastChunk); });
}

AsrManager::ChunkResult AsrManager::transcribeChunkTakingTurn(const ExitRule::ModelWork& work,
                                                              std::span<const float> samples, AudioSource source,
                                                              const std::vector<int>& previousTokens,
                                                              bool isLastChunk) {
  refuseLongWindow(samples);
  if (!allFinite(samples)) throw ASRError::invalidAudioData();
  // The turn has to span both the reading of the source's state and its storing below; otherwise
  // another call on the same source could decode from the same state and one update would be lost.
  const auto turn = takeTurn(source, work);
  TdtDecoderState state = decoderState(source);
  // Padding to a frame boundary happens only when there are no previous tokens. The padded length
  // is then passed on as the audio length, so the added zeros count as audio for the model and the
  // decoder.
  auto [aligned, alignedLength] = frameAlignedAudio(samples, previousTokens.empty());
  auto inference = executeMLInferenceWithTimings(aligned, alignedLength, std::nullopt, state, 0, isLastChunk, 0);
  // Reached only if inference did not throw, so a failed window does not replace the source's
  // stored state.
  setDecoderState(state, source);
  ChunkResult chunk = chunkFrom(std::move(inference));
  dropRepeatedStart(chunk, previousTokens);
  return chunk;
}

AsrManager::ChunkResult AsrManager::transcribeStreamingWindow(std::span<const float> samples, AudioSource source,
                                                              const std::vector<int>& previousTokens,
                                                              const TdtStreamWindow& window) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run(
      [&] { return transcribeStreamingWindowTakingTurn(work, samples, source, previousTokens, window); });
}

// Unlike transcribeChunkTakingTurn, this passes the samples unpadded with an explicit frame count,
// and it looks for repeats only among tokens placed before the resume frame.
AsrManager::ChunkResult AsrManager::transcribeStreamingWindowTakingTurn(const ExitRule::ModelWork& work,
                                                                        std::span<const float> samples,
                                                                        AudioSource source,
                                                                        const std::vector<int>& previousTokens,
                                                                        const TdtStreamWindow& window) {
  refuseLongWindow(samples);
  if (!allFinite(samples)) throw ASRError::invalidAudioData();
  const int contextFrames = window.resumeFrame;
  if (contextFrames < 0) throw ASRError::processingFailed("Context frames must not be negative");
  const int count = static_cast<int>(samples.size());
  const auto turn = takeTurn(source, work);
  // The guard limit below must be computed before decoding changes this state. With a resume frame
  // of 25, a jump of -3 and a held token lasting 4 frames, the limit is 25 - 3 - 4 = 18, so the
  // held token at 18 is kept out of the duplicate check. With a jump of +10 the sum is 31 and the
  // limit stays 25.
  TdtDecoderState state = decoderState(source);
  // A token held over from the previous window is new here, though it lies before the resume
  // frame (on the time jump's position less its duration).
  const int guardEnd = state.heldToken && state.timeJump
                           ? std::min(contextFrames, contextFrames + *state.timeJump - state.heldToken->duration)
                           : contextFrames;
  // The real samples and the frames they cover.
  auto inference =
      executeMLInferenceWithTimings(samples, count, (count + samplesPerFrame - 1) / samplesPerFrame, state, window);
  setDecoderState(state, source);
  ChunkResult chunk = chunkFrom(std::move(inference));
  // Decoding resumes where the previous window stopped, so only a token placed in the left
  // context can repeat one already given; the guard never looks past it, or words really said
  // twice across a window boundary would be dropped.
  const auto inContext = static_cast<size_t>(
      std::find_if(chunk.timestamps.begin(), chunk.timestamps.end(), [&](int t) { return t >= guardEnd; }) -
      chunk.timestamps.begin());
  // Only the leading tokens before the limit go through the duplicate check. With timestamps 18,
  // 22, 25, 30 and a limit of 25, the first two are tested; if both are repeats, all three lists
  // lose two entries and the tokens at 25 and 30 stay, even if they match earlier ones.
  if (inContext > 0) {
    ChunkResult head;
    head.tokens.assign(chunk.tokens.begin(), chunk.tokens.begin() + static_cast<std::ptrdiff_t>(inContext));
    dropRepeatedStart(head, previousTokens);
    // head holds tokens only, so the number removed is read from how much it shrank and then
    // applied to the chunk's full lists.
    const auto removed = static_cast<std::ptrdiff_t>(inContext - head.tokens.size());
    chunk.tokens.erase(chunk.tokens.begin(), chunk.tokens.begin() + removed);
    chunk.timestamps.erase(chunk.timestamps.begin(), chunk.timestamps.begin() + removed);
    chunk.confidences.erase(chunk.confidences.begin(),
                            chunk.confidences.begin() + std::min<std::ptrdiff_t>(removed, std::ssize(chunk.confidences)));
  }
  return chunk;
}

}  // namespace vornic
