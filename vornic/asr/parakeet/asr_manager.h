#pragma once
// The batch speech recogniser: 16 kHz mono audio of any length to text with token timings and
// a confidence, through the preprocessor, encoder, decoder and joint models.
//
// Thread safety: every operation may be called from any thread. Transcriptions of one
// AudioSource take turns (they share that source's decoder state); transcriptions of
// different sources run side by side. Model predictions are never made under the recogniser's
// own lock, so the long-audio chunker can call back into the window pipeline freely.
// The progress stream belongs to the long transcription that took it: only that one reports
// to it and ends it. A long transcription of the other source that starts meanwhile runs
// beside it without touching the stream, so its own progress is not reported.
// Exit (vornic/core/exit_rule.h): once it begins, a transcription, window or priming fails with
// ASRError::processingFailed("Transcription not started: the process is exiting"), one under
// way at its next window or model, and exit waits for those under way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/tdt_decoder.h"
#include "vornic/audio/audio_format.h"
#include "vornic/audio/audio_source.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/async_stream.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/progress_emitter.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/model.h"

namespace vornic {

class AudioConverter;
class AudioSampleSource;

class AsrManager {
 public:
  // Samples of one model window (15 s at 16 kHz).
  static constexpr int windowSamples = 240000;
  static constexpr int samplesPerFrame = 1280;

  // Throws ASRError::processingFailed for an invalid configuration or when the decoder states
  // cannot be allocated.
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  const ASRConfig& config() const { return config_; }

  // ---- Models ----
  // Installs the bundle and fresh, unprimed decoder states of its layer count.
  void loadModels(const AsrModels& models);
  bool isAvailable() const;
  std::optional<AsrModels> asrModels() const;
  std::shared_ptr<Model> preprocessorModel() const;
  std::shared_ptr<Model> encoderModel() const;
  std::shared_ptr<Model> decoderModel() const;
  std::shared_ptr<Model> jointModel() const;
  int decoderLayerCount() const;
  std::shared_ptr<const AsrVocabulary> vocabulary() const;

  // ---- Decoder states (one per source; copies share the arrays) ----
  TdtDecoderState decoderState(AudioSource source) const;
  void setDecoderState(TdtDecoderState state, AudioSource source);
  TdtDecoderState microphoneDecoderState() const { return decoderState(AudioSource::microphone); }
  TdtDecoderState systemDecoderState() const { return decoderState(AudioSource::system); }
  // Zeroes the source's state and runs the decoder once on token 0.
  void initializeDecoderState(AudioSource source);
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  // Fresh unprimed states; the models stay loaded; the shared array pool is emptied. Waits
  // for running transcriptions of either source, as cleanup() and loadModels() do.
  void reset();
  // Drops the models (the vocabulary stays) and re-creates the states.
  void cleanup();

  // The stream of progress fractions of long transcriptions (more than one window): read it
  // before starting one; it ends (with 1.0, or with the error) when that transcription ends, on
  // its caller's thread. Once exit has begun, the first transcription that fails (refused) ends it
  // with that error (none would take it again), unless one under way holds it.
  AsyncStream<double> transcriptionProgressStream();

  // ---- Transcription ----
  // Mono float samples at 16 kHz. Fewer than config().sampleRate samples: invalidAudioData.
  ASRResult transcribe(std::span<const float> samples, AudioSource source = AudioSource::microphone);
  ASRResult transcribe(const std::vector<float>& samples, AudioSource source = AudioSource::microphone) {
    return transcribe(std::span<const float>(samples), source);
  }
  // Any PCM buffer, converted to 16 kHz mono first.
  ASRResult transcribe(const AudioPCMBuffer& buffer, AudioSource source = AudioSource::microphone);
  // Any audio file; long files (estimate above config().streamingThreshold) are converted into
  // a mapped temporary file and read window by window.
  ASRResult transcribe(const std::filesystem::path& file, AudioSource source = AudioSource::microphone);
  ASRResult transcribeDiskBacked(const std::filesystem::path& file, AudioSource source = AudioSource::microphone);

  // ---- Window pipeline ----
  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };
  // One window: at most windowSamples samples, zero-padded to modelInputSamples(); longer
  // input is refused. Advances decoderState. Uses no per-source state, so it takes no turn.
  InferenceResult executeMLInferenceWithTimings(std::span<const float> audio, std::optional<int> originalLength,
                                                std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                int contextFrameAdjustment = 0, bool isLastChunk = false,
                                                int globalFrameOffset = 0);
  // One window of a stream (see TdtStreamWindow). The models run once; the decoder is called
  // again over the same frames while its token cap stops it before the window's emission end,
  // each time from the token where it broke, so dense speech loses no token.
  InferenceResult executeMLInferenceWithTimings(std::span<const float> audio, std::optional<int> originalLength,
                                                std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                const TdtStreamWindow& window, int globalFrameOffset = 0);
  // The preprocessor input length for `count` samples: the whole window for a fixed-shape model;
  // for one that takes a flexible audio length, the samples rounded up to whole encoder frames
  // (within the window and the lengths it accepts), so a short dictation costs its own length.
  static int modelInputSamples(const Model& preprocessor, int count);
  // Appends zeros up to the next multiple of 1280 when allowed and still within one window.
  static std::pair<std::vector<float>, int> frameAlignedAudio(std::span<const float> samples, bool allowAlignment);

  static MultiArray createScalarArray(int32_t value, const std::vector<int64_t>& shape = {1},
                                      MultiArrayDataType dataType = MultiArrayDataType::Int32);
  static std::shared_ptr<DictionaryFeatureProvider> createFeatureProvider(
      const std::vector<std::pair<std::string, MultiArray>>& features);
  static std::shared_ptr<DictionaryFeatureProvider> prepareDecoderInput(const MultiArray& hiddenState,
                                                                        const MultiArray& cellState);
  // The encoder's inputs by name from the preprocessor's output, else from its input.
  static std::shared_ptr<const FeatureProvider> prepareEncoderInput(
      const Model& encoder, const std::shared_ptr<const FeatureProvider>& preprocessorOutput,
      const FeatureProvider& originalInput);
  static MultiArray extractFeatureValue(const FeatureProvider& provider, const std::string& key,
                                        const std::string& errorMessage);
  static std::map<std::string, MultiArray> extractFeatureValues(const FeatureProvider& provider,
                                                                const std::vector<std::string>& keys);

  // ---- Tokens to text ----
  std::string convertTokensToText(const std::vector<int>& tokens) const;
  static std::string normalizedTimingToken(const std::string& piece);
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations = {}) const;
  float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  std::pair<std::vector<int>, int> removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                const std::vector<int>& current, int maxOverlap) const;

  // One window of a stream: the source's state carries over to the next window.
  struct ChunkResult {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    int encoderSequenceLength = 0;
  };
  ChunkResult transcribeChunk(std::span<const float> samples, AudioSource source,
                              const std::vector<int>& previousTokens, bool isLastChunk);
  // One window of a stream against the source's state, as `window` describes it: decoding
  // resumes where the previous window stopped and emission ends where the next resumes, so no
  // frame is decoded twice and none is skipped. At most windowSamples samples; timestamps count
  // from the window's first sample. The overlap de-duplication against previousTokens stays
  // as a guard for tokens placed before the resume frame.
  ChunkResult transcribeStreamingWindow(std::span<const float> samples, AudioSource source,
                                        const std::vector<int>& previousTokens, const TdtStreamWindow& window);

 private:
  struct Loaded {
    AsrModels models;
  };
  std::shared_ptr<const Loaded> loaded() const;
  static bool isAvailable(const Loaded* loaded);
  std::timed_mutex& turnFor(AudioSource source);
  // A source's turn. The progress stream is ended after it is let go: the stream's termination
  // handler is the caller's code, which may wait for the exiting thread, while cleanup(), reset()
  // and loadModels() wait for the turn.
  struct Turn {
    std::unique_lock<std::timed_mutex> lock;
  };
  // Waits for the source's turn; exit ends the wait with the work's error.
  Turn takeTurn(AudioSource source, const ExitRule::ModelWork& work);
  TdtDecoderState& stateSlot(AudioSource source);
  const TdtDecoderState& stateSlot(AudioSource source) const;

  // Callers hold the source's turn.
  void primeDecoderState(AudioSource source);
  ASRResult transcribeWithState(std::span<const float> samples, AudioSource source, bool reportsProgress);
  ASRResult transcribeLong(const AudioSampleSource& source, int64_t totalSamples,
                           std::chrono::steady_clock::time_point startTime, bool reportsProgress);
  // The progress stream and whether a long transcription holds it. A transcription keeps it from
  // its start: one that fails as exit destroys the recogniser still ends the stream with what the
  // call itself holds.
  struct ProgressSession {
    ProgressEmitter emitter;
    std::atomic<bool> claimed{false};
    // Takes the stream for one long transcription (starting a stream when there is none); false
    // while another long transcription holds it.
    bool claim();
    // Lets the taken stream go, finished or failed with the error, and hands back the end of it
    // (its termination handler, the caller's code) to be made once the turn is let go.
    std::function<void()> letGo(std::exception_ptr error);
  };
  // Runs a transcription that may take the progress stream as model work. One that fails once
  // exit has begun (refused, or cut before it took the stream) ends the stream with its error, on
  // the caller's thread, unless one under way holds it.
  template <class Body>
  ASRResult transcription(Body&& body);
  // The progress stream of this recogniser while it is alive; none once its destructor has begun
  // (a program's thread may call a recogniser as exit destroys it, or after).
  std::shared_ptr<ProgressSession> progressWhileAlive() const;
  ASRResult transcribeSamplesTakingTurn(const ExitRule::ModelWork& work, std::span<const float> samples,
                                        AudioSource source);
  ASRResult transcribeDiskBackedTakingTurn(const ExitRule::ModelWork& work, const std::filesystem::path& file,
                                           AudioSource source);
  ChunkResult transcribeChunkTakingTurn(const ExitRule::ModelWork& work, std::span<const float> samples,
                                        AudioSource source, const std::vector<int>& previousTokens, bool isLastChunk);
  ChunkResult transcribeStreamingWindowTakingTurn(const ExitRule::ModelWork& work, std::span<const float> samples,
                                                  AudioSource source,
                                                  const std::vector<int>& previousTokens,
                                                  const TdtStreamWindow& window);
  // The overlap de-duplication of a window's first tokens against the stream's earlier ones.
  void dropRepeatedStart(ChunkResult& chunk, const std::vector<int>& previousTokens) const;
  // Runs the preprocessor and encoder over one window and decodes their output with `decode`.
  using WindowDecode =
      std::function<TdtHypothesis(TdtDecoderV3& decoder, const MultiArray& encoder, int encoderSequenceLength,
                                  int audioFrames, const Model& decoderModel, const Model& jointModel)>;
  // `work` is the caller's: exit ends the window before each model.
  InferenceResult runWindow(const ExitRule::ModelWork& work, std::span<const float> audio,
                            std::optional<int> originalLength, std::optional<int> actualAudioFrames,
                            const WindowDecode& decode);
  ASRResult resultFromHypothesis(const TdtHypothesis& hypothesis, double duration, double processingTime) const;

  AppLogger logger_;
  const ASRConfig config_;
  std::unique_ptr<AudioConverter> audioConverter_;
  const std::shared_ptr<ProgressSession> progress_;
  PredictionOptions predictionOptions_;

  // Guards the fields below; never held across a model prediction.
  mutable std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
  std::shared_ptr<const AsrVocabulary> vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;

  // One turn per source, held for a whole transcription, window or priming of that source.
  std::timed_mutex microphoneTurn_;
  std::timed_mutex systemTurn_;
};

}  // namespace vornic
