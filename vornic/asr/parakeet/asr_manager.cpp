#include "vornic/asr/parakeet/asr_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vornic/asr/parakeet/chunk_processor.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_file.h"
#include "vornic/audio/audio_sample_source.h"
#include "vornic/audio/audio_source_factory.h"
#include "vornic/core/asr_constants.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/ml_array_cache.h"

namespace vornic {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Samples already in memory, read in place by the long-audio chunker.
class SpanAudioSampleSource final : public AudioSampleSource {
 public:
  explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    if (count <= 0 || samples_.empty()) return;
    if (offset < 0) offset = 0;
    if (offset >= sampleCount()) return;
    int64_t n = std::min(count, sampleCount() - offset);
    std::memmove(destination, samples_.data() + offset, static_cast<size_t>(n) * sizeof(float));
  }

 private:
  std::span<const float> samples_;
};

// Returns a pooled array to the shared cache however the window ends.
struct PooledArrayReturn {
  MultiArray array;
  ~PooledArrayReturn() {
    if (array) sharedMLArrayCache().returnArray(array);
  }
};

bool isTrimmedSpace(unsigned char c) { return c == ' ' || c == '\t'; }

// Trims spaces and tabs (ASCII and the Unicode space separators) at both ends.
std::string trimSpaces(const std::string& text) {
  auto separatorLength = [&](size_t at) -> size_t {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (isTrimmedSpace(c)) return 1;
    // U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xA0) return 2;
    if (at + 2 < text.size()) {
      unsigned char c1 = static_cast<unsigned char>(text[at + 1]);
      unsigned char c2 = static_cast<unsigned char>(text[at + 2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xAF)) return 3;
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
    }
    return 0;
  };
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = separatorLength(begin);
    if (!n) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over one UTF-8 character and test it.
    size_t at = end - 1;
    while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    size_t n = separatorLength(at);
    if (!n || at + n != end) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

bool isBlankText(const std::string& text) {
  std::string t = trimSpaces(text);
  return t.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

void replaceWordMarks(std::string& text) {
  static const std::string mark = "\u2581";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) text.replace(at, mark.size(), " ");
}

std::string bracketed(std::span<const int> tokens) {
  std::string text = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(tokens[i]);
  }
  return text + "]";
}

}  // namespace

struct AsrManager::Loaded {
  AsrModels models;
};

AsrManager::AsrManager(ASRConfig config)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(std::make_unique<AudioConverter>()),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      vocabulary_(std::make_shared<AsrVocabulary>()),
      microphoneDecoderState_(2),
      systemDecoderState_(2) {
  config_.validate();
  // Cheap enough to do here rather than on a background thread.
  sharedMLArrayCache().prewarm({{{1, windowSamples}, MultiArrayDataType::Float32},
                                {{1}, MultiArrayDataType::Int32},
                                {{2, 1, 640}, MultiArrayDataType::Float32}});
  progressEmitter_->ensureSession();
}

AsrManager::~AsrManager() = default;

std::shared_ptr<const AsrManager::Loaded> AsrManager::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool AsrManager::isAvailable(const Loaded* loaded) {
  if (!loaded) return false;
  const AsrModels& m = loaded->models;
  if (!m.decoder || !m.joint) return false;
  if (m.usesSplitFrontend()) return m.preprocessor && m.encoder;
  return m.preprocessor != nullptr;
}

bool AsrManager::isAvailable() const { return isAvailable(loaded().get()); }

std::optional<AsrModels> AsrManager::asrModels() const {
  auto l = loaded();
  if (!l) return std::nullopt;
  return l->models;
}
std::shared_ptr<Model> AsrManager::preprocessorModel() const {
  auto l = loaded();
  return l ? l->models.preprocessor : nullptr;
}
std::shared_ptr<Model> AsrManager::encoderModel() const {
  auto l = loaded();
  return l ? l->models.encoder : nullptr;
}
std::shared_ptr<Model> AsrManager::decoderModel() const {
  auto l = loaded();
  return l ? l->models.decoder : nullptr;
}
std::shared_ptr<Model> AsrManager::jointModel() const {
  auto l = loaded();
  return l ? l->models.joint : nullptr;
}
int AsrManager::decoderLayerCount() const {
  auto l = loaded();
  return l ? l->models.version.decoderLayers() : 2;
}
std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

std::mutex& AsrManager::turnFor(AudioSource source) {
  return source == AudioSource::system ? systemTurn_ : microphoneTurn_;
}
TdtDecoderState& AsrManager::stateSlot(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}
const TdtDecoderState& AsrManager::stateSlot(AudioSource source) const {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
  std::lock_guard lock(mutex_);
  return stateSlot(source);
}

void AsrManager::setDecoderState(TdtDecoderState state, AudioSource source) {
  std::lock_guard lock(mutex_);
  stateSlot(source) = std::move(state);
}

void AsrManager::loadModels(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  auto next = std::make_shared<Loaded>();
  next->models = models;
  auto vocabulary = std::make_shared<AsrVocabulary>(models.vocabulary);
  int layers = models.version.decoderLayers();
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  {
    std::lock_guard lock(mutex_);
    loaded_ = std::move(next);
    vocabulary_ = std::move(vocabulary);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  logger_.info("AsrManager initialized successfully with provided models");
}

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progressEmitter_->ensureSession(); }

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

std::shared_ptr<DictionaryFeatureProvider> AsrManager::prepareDecoderInput(const MultiArray& hiddenState,
                                                                           const MultiArray& cellState) {
  return createFeatureProvider({{"targets", createScalarArray(0, {1, 1})},
                                {"target_length", createScalarArray(1, {1})},
                                {"h_in", hiddenState},
                                {"c_in", cellState}});
}

void AsrManager::primeDecoderState(AudioSource source) {
  auto l = loaded();
  if (!l || !l->models.decoder) throw ASRError::notInitialized();
  TdtDecoderState state = decoderState(source);
  state.reset();
  auto input = prepareDecoderInput(state.hiddenState, state.cellState);
  auto output = l->models.decoder->prediction(*input, predictionOptions_);
  state.update(*output);
  setDecoderState(std::move(state), source);
}

void AsrManager::initializeDecoderState(AudioSource source) {
  std::lock_guard turn(turnFor(source));
  primeDecoderState(source);
}

void AsrManager::resetDecoderState() {
  resetDecoderState(AudioSource::microphone);
  resetDecoderState(AudioSource::system);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(source); }

void AsrManager::reset() {
  int layers = decoderLayerCount();
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  {
    std::lock_guard lock(mutex_);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  sharedMLArrayCache().clear();
}

void AsrManager::cleanup() {
  int layers = decoderLayerCount();
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  {
    std::lock_guard lock(mutex_);
    loaded_.reset();
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  sharedMLArrayCache().clear();
  logger_.info("AsrManager resources cleaned up");
}

// ---- Window pipeline ----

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

MultiArray AsrManager::extractFeatureValue(const FeatureProvider& provider, const std::string& key,
                                           const std::string& errorMessage) {
  MultiArray array = provider.multiArray(key);
  if (!array) throw ASRError::processingFailed(errorMessage);
  return array;
}

std::map<std::string, MultiArray> AsrManager::extractFeatureValues(const FeatureProvider& provider,
                                                                   const std::vector<std::string>& keys) {
  std::map<std::string, MultiArray> values;
  for (const auto& key : keys) values[key] = extractFeatureValue(provider, key, "Missing feature: " + key);
  return values;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> audio,
                                                                      std::optional<int> originalLength,
                                                                      std::optional<int> actualAudioFrames,
                                                                      TdtDecoderState& decoderState,
                                                                      int contextFrameAdjustment, bool isLastChunk,
                                                                      int globalFrameOffset) {
  // A longer window would silently lose audio (or fail inside the model).
  if (audio.size() > static_cast<size_t>(windowSamples))
    throw ASRError::processingFailed("Audio window of " + std::to_string(audio.size()) +
                                     " samples exceeds the model input of " + std::to_string(windowSamples) +
                                     " samples");
  const int count = static_cast<int>(audio.size());
  auto l = loaded();

  // The model input is always one whole window; what the caller did not fill stays zero.
  PooledArrayReturn signal{sharedMLArrayCache().getArray({1, windowSamples}, MultiArrayDataType::Float32)};
  float* storage = signal.array.data<float>();
  if (count) std::memcpy(storage, audio.data(), static_cast<size_t>(count) * sizeof(float));
  std::fill(storage + count, storage + windowSamples, 0.0f);
  auto input = createFeatureProvider(
      {{"audio_signal", signal.array}, {"audio_length", createScalarArray(originalLength.value_or(count))}});

  if (!l || !l->models.preprocessor) throw ASRError::notInitialized();
  const AsrModels& models = l->models;
  std::shared_ptr<const FeatureProvider> encoderOutput = models.preprocessor->prediction(*input, predictionOptions_);
  if (models.encoder) {
    auto encoderInput = prepareEncoderInput(*models.encoder, encoderOutput, *input);
    encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
  }
  MultiArray encoder = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
  MultiArray encoderLength = extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
  int encoderSequenceLength = encoderLength.dataType() == MultiArrayDataType::Int32
                                  ? encoderLength.intAt(0)
                                  : static_cast<int>(encoderLength.floatAt(0));
  int frames = actualAudioFrames ? *actualAudioFrames
                                 : (originalLength.value_or(count) + samplesPerFrame - 1) / samplesPerFrame;
  if (!models.decoder || !models.joint) throw ASRError::notInitialized();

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
  InferenceResult result;
  result.hypothesis = decoder.decodeWithTimings(encoder, encoderSequenceLength, frames, *models.decoder, *models.joint,
                                                decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
  result.encoderSequenceLength = encoderSequenceLength;
  return result;
}

// ---- Tokens to text ----

std::string AsrManager::normalizedTimingToken(const std::string& piece) {
  std::string text = piece;
  replaceWordMarks(text);
  return text;
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokens) const {
  if (tokens.empty()) return {};
  auto vocab = vocabulary();
  std::string text;
  for (int id : tokens) {
    auto it = vocab->find(id);
    if (it == vocab->end() || it->second.empty()) continue;
    text += it->second;
  }
  replaceWordMarks(text);
  return trimSpaces(text);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokens,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
  if (tokens.empty() || timestamps.size() != tokens.size() || confidences.size() != tokens.size()) return {};
  const bool haveDurations = !tokenDurations.empty();
  size_t n = tokens.size();
  if (haveDurations) n = std::min(n, tokenDurations.size());
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return timestamps[a] < timestamps[b]; });

  auto vocab = vocabulary();
  constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  timings.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = order[k];
    double start = timestamps[i] * frameSeconds;
    int duration = haveDurations ? tokenDurations[i] : 0;
    double end;
    if (haveDurations && duration > 0) {
      end = start + std::max(duration * frameSeconds, frameSeconds);
    } else {
      end = start + frameSeconds;
      if (k + 1 < n) end = std::max(end, timestamps[order[k + 1]] * frameSeconds);
    }
    end = std::max(end, start + 0.001);
    auto it = vocab->find(tokens[i]);
    std::string piece = it != vocab->end() ? it->second : "token_" + std::to_string(tokens[i]);
    timings.push_back(TokenTiming{normalizedTimingToken(piece), tokens[i], start, end, confidences[i]});
  }
  return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  if (!tokenConfidences.empty() && tokenCount == static_cast<int>(tokenConfidences.size())) {
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    float mean = sum / static_cast<float>(tokenCount);
    return std::clamp(mean, ASRConstants::minConfidence, ASRConstants::maxConfidence);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                         const std::vector<int>& current,
                                                                         int maxOverlap) const {
  std::vector<int> rest = current;
  int removed = 0;
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      ASRConstants::isPunctuationToken(current.front())) {
    rest.erase(rest.begin());
    removed = 1;
  }
  const int p = static_cast<int>(previous.size());
  const int r = static_cast<int>(rest.size());
  const int a = std::min(r, maxOverlap);
  const int n = std::min(a, std::min(p, 15));
  if (p < 2 || a < 2) return {rest, removed};

  for (int i = n; i >= 2; --i) {
    if (std::equal(previous.end() - i, previous.end(), rest.begin())) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(i) + ": " +
                    bracketed(std::span<const int>(rest.data(), static_cast<size_t>(i))));
      return {std::vector<int>(rest.begin() + i, rest.end()), removed + i};
    }
  }

  const int searchFrames = config_.tdtConfig.boundarySearchFrames;
  const int o = std::min(p, 15);
  for (int length = n; length >= 2; --length) {
    for (int k = p - o; k <= p - length; ++k) {
      for (int j = 0; j < searchFrames && j + length <= r; ++j) {
        if (std::equal(previous.begin() + k, previous.begin() + k + length, rest.begin() + j)) {
          logger_.debug("Found duplicate sequence length=" + std::to_string(length) + " at currStart=" +
                        std::to_string(j) + ": " +
                        bracketed(std::span<const int>(rest.data() + j, static_cast<size_t>(length))) +
                        " (boundarySearch=" + std::to_string(searchFrames) + ")");
          return {std::vector<int>(rest.begin() + j + length, rest.end()), removed + j + length};
        }
      }
    }
  }
  return {rest, removed};
}

ASRResult AsrManager::resultFromHypothesis(const TdtHypothesis& hypothesis, double duration,
                                           double processingTime) const {
  ASRResult result;
  result.text = convertTokensToText(hypothesis.ySequence);
  result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                           hypothesis.tokenDurations);
  result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), isBlankText(result.text),
                                          hypothesis.tokenConfidences);
  result.duration = duration;
  result.processingTime = processingTime;
  return result;
}

AsrManager::ChunkResult AsrManager::transcribeChunk(std::span<const float> samples, AudioSource source,
                                                    const std::vector<int>& previousTokens, bool isLastChunk) {
  // A window longer than the model input used to be passed on and lose its tail.
  if (samples.size() > static_cast<size_t>(windowSamples))
    throw ASRError::processingFailed("Audio window of " + std::to_string(samples.size()) +
                                     " samples exceeds the model input of " + std::to_string(windowSamples) +
                                     " samples");
  std::lock_guard turn(turnFor(source));
  TdtDecoderState state = decoderState(source);
  auto [aligned, alignedLength] = frameAlignedAudio(samples, previousTokens.empty());
  auto inference = executeMLInferenceWithTimings(aligned, alignedLength, std::nullopt, state, 0, isLastChunk, 0);
  setDecoderState(state, source);

  ChunkResult chunk;
  chunk.tokens = std::move(inference.hypothesis.ySequence);
  chunk.timestamps = std::move(inference.hypothesis.timestamps);
  chunk.confidences = std::move(inference.hypothesis.tokenConfidences);
  chunk.encoderSequenceLength = inference.encoderSequenceLength;
  if (!previousTokens.empty() && !chunk.tokens.empty()) {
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
  return chunk;
}

// ---- Transcription ----

ASRResult AsrManager::transcribeLong(const AudioSampleSource& source, int64_t totalSamples, Clock::time_point startTime) {
  ChunkProcessor processor{source, totalSamples, AppLogger("ChunkProcessor"), 2.0, samplesPerFrame};
  std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
  return processor.process(*this, startTime, [emitter](double progress) {
    if (auto e = emitter.lock()) e->report(progress);
  });
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, AudioSource source) {
  if (!isAvailable()) throw ASRError::notInitialized();
  if (samples.size() < static_cast<size_t>(config_.sampleRate)) throw ASRError::invalidAudioData();
  auto start = Clock::now();
  const double duration = static_cast<double>(samples.size()) / config_.sampleRate;
  if (samples.size() > static_cast<size_t>(windowSamples)) {
    SpanAudioSampleSource inMemory(samples);
    return transcribeLong(inMemory, static_cast<int64_t>(samples.size()), start);
  }
  TdtDecoderState state = decoderState(source);
  int count = static_cast<int>(samples.size());
  int aligned = (count + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
  int processedLength = aligned <= windowSamples ? aligned : count;
  // The pipeline zero-fills the rest of the window, which covers the frame alignment.
  auto inference = executeMLInferenceWithTimings(samples, processedLength, std::nullopt, state, 0, true, 0);
  ASRResult result = resultFromHypothesis(inference.hypothesis, duration, secondsSince(start));
  setDecoderState(state, source);
  return result;
}

ASRResult AsrManager::transcribeSamplesTakingTurn(std::span<const float> samples, AudioSource source) {
  std::lock_guard turn(turnFor(source));
  const bool isLong = samples.size() > static_cast<size_t>(windowSamples);
  if (isLong) progressEmitter_->ensureSession();
  ASRResult result;
  try {
    result = transcribeWithState(samples, source);
    primeDecoderState(source);
  } catch (...) {
    if (isLong) progressEmitter_->failSession(std::current_exception());
    throw;
  }
  if (isLong) progressEmitter_->finishSession();
  return result;
}

ASRResult AsrManager::transcribe(std::span<const float> samples, AudioSource source) {
  return transcribeSamplesTakingTurn(samples, source);
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, AudioSource source) {
  std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
  return transcribeSamplesTakingTurn(samples, source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
  if (config_.streamingEnabled) {
    AudioFile audio(file);
    double rate = audio.processingFormat().sampleRate;
    double estimate = std::ceil(static_cast<double>(config_.sampleRate) / rate * static_cast<double>(audio.length()));
    if (estimate > static_cast<double>(config_.streamingThreshold)) return transcribeDiskBacked(file, source);
  }
  std::vector<float> samples = audioConverter_->resampleAudioFile(file);
  return transcribeSamplesTakingTurn(samples, source);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, AudioSource source) {
  if (!isAvailable()) throw ASRError::notInitialized();
  std::lock_guard turn(turnFor(source));
  auto start = Clock::now();
  AudioSourceFactory factory;
  auto made = factory.makeDiskBackedSource(file, static_cast<double>(config_.sampleRate));
  const DiskBackedAudioSampleSource& samples = made.source;
  const int64_t count = samples.sampleCount();
  if (count < config_.sampleRate) {
    samples.cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool isLong = count > windowSamples;
  if (isLong) progressEmitter_->ensureSession();
  ASRResult result;
  try {
    result = transcribeLong(samples, count, start);
  } catch (...) {
    samples.cleanup();
    if (isLong) progressEmitter_->failSession(std::current_exception());
    throw;
  }
  samples.cleanup();
  try {
    primeDecoderState(source);
  } catch (...) {
    if (isLong) progressEmitter_->failSession(std::current_exception());
    throw;
  }
  if (isLong) progressEmitter_->finishSession();
  return result;
}

}  // namespace vornic
