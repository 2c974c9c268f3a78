#pragma once
// A batch recogniser whose model calls are recorded and scripted, for the sliding-window
// recogniser's tests. Test audio holds each sample's absolute index as its value, so a
// recorded window tells where it starts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/fixture_transducer.h"
#include "tests/support/patience.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"

namespace vornic::streamtest {

struct WindowCall {
  WindowCall() = default;
  // A test names where the window lies and whether it is the last; the rest is what was recorded.
  WindowCall(int64_t start, int64_t length, bool isLastChunk, std::vector<int> previousTokens = {}, int recognizer = 0,
             TdtStreamWindow streamWindow = {})
      : start(start),
        length(length),
        isLastChunk(isLastChunk),
        previousTokens(std::move(previousTokens)),
        recognizer(recognizer),
        streamWindow(streamWindow) {}
  int64_t start = 0;
  int64_t length = 0;
  bool isLastChunk = false;
  std::vector<int> previousTokens;
  int recognizer = 0;  // which batch recogniser took it, from 1 in order of creation
  TdtStreamWindow streamWindow;
  bool operator==(const WindowCall& o) const {
    return start == o.start && length == o.length && isLastChunk == o.isLastChunk;
  }
};

// What the tests and the fake recogniser share.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WindowCall> calls;
  std::vector<std::string> events;  // "window N done", "prime"
  int primes = 0;
  int recognizersMade = 0;
  // Called with the 0-based number of each decoder priming; may throw to fail it.
  std::function<void(int index)> primeAnswer;
  // Answer for the n-th call (0-based); empty result by default. May throw.
  std::function<AsrManager::ChunkResult(size_t index, const WindowCall&)> answer;
  // While true, model calls wait in the middle.
  bool holdWindows = false;
  bool windowWaiting = false;

  bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::generous(timeout), condition);
  }
  void hold() {
    std::lock_guard lock(mutex);
    holdWindows = true;
  }
  void release() {
    std::lock_guard lock(mutex);
    holdWindows = false;
    changed.notify_all();
  }
  std::vector<WindowCall> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class ScriptedBatchRecognizer : public SlidingWindowBatchRecognizer {
 public:
  ScriptedBatchRecognizer(const ASRConfig& config, std::shared_ptr<Script> script)
      : SlidingWindowBatchRecognizer(config), script_(std::move(script)) {
    std::lock_guard lock(script_->mutex);
    id_ = ++script_->recognizersMade;
  }

  void initializeDecoderState(AudioSource) override {
    std::function<void(int)> answer;
    int index;
    {
      std::lock_guard lock(script_->mutex);
      index = script_->primes++;
      script_->events.push_back("prime");
      script_->changed.notify_all();
      answer = script_->primeAnswer;
    }
    if (answer) answer(index);
  }

  AsrManager::ChunkResult transcribeChunk(std::span<const float> window, AudioSource, const std::vector<int>& previous,
                                          const TdtStreamWindow& streamWindow) override {
    WindowCall call{window.empty() ? -1 : static_cast<int64_t>(window.front()),
                    static_cast<int64_t>(window.size()),
                    streamWindow.streamEndsWithAudio && !streamWindow.emissionEndFrame,
                    previous,
                    id_,
                    streamWindow};
    size_t index;
    std::function<AsrManager::ChunkResult(size_t, const WindowCall&)> answer;
    {
      std::unique_lock lock(script_->mutex);
      index = script_->calls.size();
      script_->calls.push_back(call);
      script_->windowWaiting = true;
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return !script_->holdWindows; });
      script_->windowWaiting = false;
      answer = script_->answer;
    }
    AsrManager::ChunkResult result;
    if (answer) result = answer(index, call);
    std::lock_guard lock(script_->mutex);
    script_->events.push_back("window " + std::to_string(index) + " done");
    script_->changed.notify_all();
    return result;
  }

 private:
  std::shared_ptr<Script> script_;
  int id_ = 0;
};

inline SlidingWindowBatchRecognizerFactory scriptedFactory(const std::shared_ptr<Script>& script) {
  return [script](const ASRConfig& config) { return std::make_shared<ScriptedBatchRecognizer>(config, script); };
}

// A bundle with only the fixture vocabulary: enough for the text helpers, no models.
inline AsrModels vocabularyOnlyModels() {
  AsrModels models;
  for (const auto& [id, piece] : testing::fixtureVocabulary()) models.vocabulary[id] = piece;
  return models;
}

// Samples [from, to) whose values are their absolute indices, in buffers of `step` samples.
inline void streamIndexedAudio(SlidingWindowAsrManager& manager, int64_t from, int64_t to, int64_t step = 16000) {
  for (int64_t begin = from; begin < to; begin += step) {
    const int64_t end = std::min(to, begin + step);
    std::vector<float> samples(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) samples[static_cast<size_t>(i - begin)] = static_cast<float>(i);
    manager.streamAudio(AudioPCMBuffer::fromMonoFloats(samples, 16000));
  }
}

// A chunk result of word-starting tokens (multiples of 3 read "t<id>") with one confidence.
inline AsrManager::ChunkResult tokens(std::vector<int> ids, float confidence) {
  AsrManager::ChunkResult result;
  result.tokens = ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    result.timestamps.push_back(static_cast<int>(i));
    result.confidences.push_back(confidence);
  }
  return result;
}

}  // namespace vornic::streamtest
