#include "vornic/asr/streaming/sliding_window_batch_recognizer.h"

#include <algorithm>

#include "vornic/core/asr_constants.h"

namespace vornic {

SlidingWindowBatchRecognizer::SlidingWindowBatchRecognizer(const ASRConfig& config)
    : manager_(std::make_unique<AsrManager>(config)) {}

void SlidingWindowBatchRecognizer::loadModels(const AsrModels& models) { manager_->loadModels(models); }

void SlidingWindowBatchRecognizer::initializeDecoderState(AudioSource source) {
  manager_->initializeDecoderState(source);
}

void SlidingWindowBatchRecognizer::cleanup() { manager_->cleanup(); }

AsrModels loadSlidingWindowModels() {
  const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
  return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
}

std::vector<SlidingWindowBatchRecognizer::ModelInput> SlidingWindowBatchRecognizer::modelInputs(
    int64_t samples, int contextFrames, std::optional<int> emissionEndFrame) {
  constexpr int frame = AsrManager::samplesPerFrame;
  // Whole frames only, so that every input starts on the window's frame grid.
  constexpr int inputFrames = AsrManager::windowSamples / frame;
  // Audio after an input's stop and before the next one's resume point, so that neither
  // decodes the edge of its input blind.
  constexpr int edgeFrames = ASRConstants::standardOverlapFrames;
  constexpr int maxContextFrames = (inputFrames - edgeFrames) / 2;
  const int total = static_cast<int>((samples + frame - 1) / frame);
  const int end = std::min(total, emissionEndFrame.value_or(total));
  std::vector<ModelInput> inputs;
  int position = std::max(0, contextFrames);
  if (samples <= AsrManager::windowSamples) return {{0, total, position, end, true}};
  while (true) {
    const int lastStart = std::max(0, total - inputFrames);
    // The input that holds the window's end, as soon as it still gives the position context.
    const int start = position >= lastStart ? lastStart : std::max(0, position - maxContextFrames);
    const int stop = start + inputFrames;
    const bool endsWindow = stop >= total;
    const int decodeEnd = endsWindow ? end : std::min(end, stop - edgeFrames);
    inputs.push_back({start, std::min(total, stop) - start, position, decodeEnd, endsWindow});
    if (endsWindow || decodeEnd >= end) break;
    position = decodeEnd;
  }
  return inputs;
}

AsrManager::ChunkResult SlidingWindowBatchRecognizer::transcribeChunk(std::span<const float> window,
                                                                      AudioSource source,
                                                                      const std::vector<int>& previousTokens,
                                                                      const TdtStreamWindow& streamWindow) {
  constexpr int frame = AsrManager::samplesPerFrame;
  if (window.size() <= static_cast<size_t>(AsrManager::windowSamples))
    return manager_->transcribeStreamingWindow(window, source, previousTokens, streamWindow);
  // Even where emission ends within the first input, the window is cut: the recogniser takes
  // no more than one model input.
  const auto inputs =
      modelInputs(static_cast<int64_t>(window.size()), streamWindow.resumeFrame, streamWindow.emissionEndFrame);

  AsrManager::ChunkResult combined;
  std::vector<int> previous = previousTokens;
  for (const auto& input : inputs) {
    const auto begin = static_cast<size_t>(input.startFrame) * frame;
    const size_t length = std::min(window.size() - begin, static_cast<size_t>(input.frames) * frame);
    // Only the input that holds the window's end holds the stream's end; an earlier one stops
    // where the next resumes, even when the window stops no earlier than its own end.
    const TdtStreamWindow inputWindow{input.resumeFrame - input.startFrame, input.stopFrame - input.startFrame,
                                      streamWindow.streamEndsWithAudio && input.endsWindow};
    auto part = manager_->transcribeStreamingWindow(window.subspan(begin, length), source, previous, inputWindow);
    for (int& t : part.timestamps) t += input.startFrame;
    previous.insert(previous.end(), part.tokens.begin(), part.tokens.end());
    combined.tokens.insert(combined.tokens.end(), part.tokens.begin(), part.tokens.end());
    combined.timestamps.insert(combined.timestamps.end(), part.timestamps.begin(), part.timestamps.end());
    combined.confidences.insert(combined.confidences.end(), part.confidences.begin(), part.confidences.end());
    combined.encoderSequenceLength = input.startFrame + part.encoderSequenceLength;
  }
  return combined;
}

std::string SlidingWindowBatchRecognizer::convertTokensToText(const std::vector<int>& tokens) const {
  return manager_->convertTokensToText(tokens);
}

std::vector<TokenTiming> SlidingWindowBatchRecognizer::createTokenTimings(const std::vector<int>& tokens,
                                                                          const std::vector<int>& timestamps,
                                                                          const std::vector<float>& confidences) const {
  return manager_->createTokenTimings(tokens, timestamps, confidences, {});
}

float SlidingWindowBatchRecognizer::calculateConfidence(int tokenCount, bool isEmpty,
                                                        const std::vector<float>& confidences) const {
  return manager_->calculateConfidence(tokenCount, isEmpty, confidences);
}

}  // namespace vornic
