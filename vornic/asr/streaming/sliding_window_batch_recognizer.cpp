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

std::vector<int64_t> SlidingWindowBatchRecognizer::modelInputStarts(int64_t samples) {
  constexpr int64_t input = AsrManager::windowSamples;
  constexpr int64_t frame = AsrManager::samplesPerFrame;
  // After a window that is not the last, the decoder resumes this many frames into the next
  // input; stepping by the input's frame count minus that distance decodes each frame once.
  constexpr int64_t stride = ((input + frame - 1) / frame - ASRConstants::standardOverlapFrames) * frame;
  std::vector<int64_t> starts{0};
  while (starts.back() + input < samples) starts.push_back(starts.back() + stride);
  return starts;
}

AsrManager::ChunkResult SlidingWindowBatchRecognizer::transcribeChunk(std::span<const float> window,
                                                                      AudioSource source,
                                                                      const std::vector<int>& previousTokens,
                                                                      bool isLastChunk) {
  const auto starts = modelInputStarts(static_cast<int64_t>(window.size()));
  if (starts.size() == 1) return manager_->transcribeChunk(window, source, previousTokens, isLastChunk);

  AsrManager::ChunkResult combined;
  std::vector<int> previous = previousTokens;
  for (size_t i = 0; i < starts.size(); ++i) {
    const auto begin = static_cast<size_t>(starts[i]);
    const size_t length = std::min(window.size() - begin, static_cast<size_t>(AsrManager::windowSamples));
    const bool last = i + 1 == starts.size();
    auto part = manager_->transcribeChunk(window.subspan(begin, length), source, previous, last && isLastChunk);
    const int offset = static_cast<int>(starts[i] / AsrManager::samplesPerFrame);
    for (int& t : part.timestamps) t += offset;
    previous.insert(previous.end(), part.tokens.begin(), part.tokens.end());
    combined.tokens.insert(combined.tokens.end(), part.tokens.begin(), part.tokens.end());
    combined.timestamps.insert(combined.timestamps.end(), part.timestamps.begin(), part.timestamps.end());
    combined.confidences.insert(combined.confidences.end(), part.confidences.begin(), part.confidences.end());
    combined.encoderSequenceLength = offset + part.encoderSequenceLength;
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
