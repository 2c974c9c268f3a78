#pragma once
// The batch recogniser as the sliding-window recogniser drives it: one window at a time
// against the source's decoder state, plus the token-to-text helpers. Tests override the
// model calls to record windows and script their tokens.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_source.h"

namespace vornic {

class SlidingWindowBatchRecognizer {
 public:
  explicit SlidingWindowBatchRecognizer(const ASRConfig& config);
  virtual ~SlidingWindowBatchRecognizer() = default;
  SlidingWindowBatchRecognizer(const SlidingWindowBatchRecognizer&) = delete;
  SlidingWindowBatchRecognizer& operator=(const SlidingWindowBatchRecognizer&) = delete;

  virtual void loadModels(const AsrModels& models);
  virtual void initializeDecoderState(AudioSource source);
  // One window against the source's decoder state, decoded as `streamWindow` describes it
  // (AsrManager::transcribeStreamingWindow). A window longer than one model input is decoded as
  // consecutive model inputs, each with some context of its own, handing the position on in
  // the same way; timestamps count from the window's first sample.
  virtual AsrManager::ChunkResult transcribeChunk(std::span<const float> window, AudioSource source,
                                                  const std::vector<int>& previousTokens,
                                                  const TdtStreamWindow& streamWindow);
  virtual void cleanup();

  std::string convertTokensToText(const std::vector<int>& tokens) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences) const;
  float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& confidences) const;

  AsrManager& asrManager() { return *manager_; }

  // How a window is cut into model inputs, in frames from the window's first sample.
  struct ModelInput {
    int startFrame;  // first frame of the input
    int frames;      // frames of audio it holds (the last may end in a part frame)
    int resumeFrame;  // where its decoding starts (the frames before are its context)
    int stopFrame;    // where its decoding stops
    bool endsWindow;  // it holds the window's last sample
    bool operator==(const ModelInput&) const = default;
  };
  static std::vector<ModelInput> modelInputs(int64_t samples, int contextFrames, std::optional<int> emissionEndFrame);

 private:
  std::unique_ptr<AsrManager> manager_;
};

// Makes the batch recogniser for a configuration; the default makes the one above.
using SlidingWindowBatchRecognizerFactory =
    std::function<std::shared_ptr<SlidingWindowBatchRecognizer>(const ASRConfig&)>;

// Fetches and loads the batch models live recognition runs on.
using SlidingWindowModelLoader = std::function<AsrModels()>;
// The version-3 models: downloaded into the default cache unless there, then loaded.
AsrModels loadSlidingWindowModels();

}  // namespace vornic
