/*
 * Turns audio from memory, buffers or files into text with an installed model bundle, keeping one
 * decoder state per audio source. A transcription first registers as work that exit can refuse,
 * then takes its source's turn. Samples that fit one window run directly, while longer or
 * disk-backed audio goes through ChunkProcessor; after success the decoder state is primed for the
 * next call. Turns serialise the work of a source, and mutex_ covers just the short reads and
 * swaps of models and states, so a turn is always taken before mutex_. Models must be loaded
 * first, or transcribing fails with notInitialized.
 */
#include "vornic/asr/parakeet/asr_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "vornic/asr/parakeet/chunk_processor.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_file.h"
#include "vornic/audio/audio_sample_source.h"
#include "vornic/audio/audio_source_factory.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/ml_array_cache.h"

namespace vornic {

namespace {

// The recognisers alive now. A program's thread may call a recogniser that exit is destroying or
// has destroyed (a program-long one): the call takes its progress stream only from one still here.
// Never destroyed, for calls made at exit.
struct AliveRecognisers {
  std::mutex mutex;
  std::unordered_set<const AsrManager*> recognisers;
};

AliveRecognisers& alive() {
  static auto* recognisers = new AliveRecognisers;
  return *recognisers;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Samples already in memory, read in place by the long-audio chunker.
class SpanAudioSampleSource final : public AudioSampleSource {
 public:
  // Holds a view, not a copy: the caller's samples must outlive this object.
  explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  // Copies what exists and leaves the rest of the destination untouched: with 1000 samples, offset
  // 900 and count 200, 100 floats are written.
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

}  // namespace

AsrManager::AsrManager(ASRConfig config)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(std::make_unique<AudioConverter>()),
      progress_(std::make_shared<ProgressSession>()),
      vocabulary_(std::make_shared<AsrVocabulary>()),
      microphoneDecoderState_(2),
      systemDecoderState_(2) {
  config_.validate();
  // Cheap enough to do here rather than on a background thread.
  sharedMLArrayCache().prewarm({{{1, windowSamples}, MultiArrayDataType::Float32},
                                {{1}, MultiArrayDataType::Int32},
                                {{2, 1, 640}, MultiArrayDataType::Float32}});
  progress_->emitter.ensureSession();
  // Registered last: a constructor that throws runs no destructor, so an earlier entry would stay
  // in the set as a dangling pointer.
  std::lock_guard lock(alive().mutex);
  alive().recognisers.insert(this);
}

AsrManager::~AsrManager() {
  // First: a call from here on takes nothing of this recogniser, and one that took its progress
  // stream holds it.
  std::lock_guard lock(alive().mutex);
  alive().recognisers.erase(this);
}

// Until the set confirms it, this is used only as an address to look up. The destructor needs the
// same mutex to erase the entry, so progress_ cannot be destroyed while it is being copied here.
std::shared_ptr<AsrManager::ProgressSession> AsrManager::progressWhileAlive() const {
  std::lock_guard lock(alive().mutex);
  return alive().recognisers.contains(this) ? progress_ : nullptr;
}

// Hands out a snapshot: the caller's pointer keeps that bundle alive even if loadModels() or
// cleanup() replaces it right afterwards, so models are used without holding mutex_.
std::shared_ptr<const AsrManager::Loaded> AsrManager::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool AsrManager::isAvailable(const Loaded* loaded) {
  if (!loaded) return false;
  const AsrModels& m = loaded->models;
  if (!m.decoder || !m.joint) return false;
  // A split front end needs two models, preprocessor and encoder; otherwise the preprocessor alone
  // must be there, and a missing encoder is no obstacle.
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
  // Without models the count is 2, the same as the constructor gives both states.
  return l ? l->models.version.decoderLayers() : 2;
}
std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

// Must choose by the same test as stateSlot(), so that the turn a caller holds is the one that
// protects the state it works on.
std::timed_mutex& AsrManager::turnFor(AudioSource source) {
  return source == AudioSource::system ? systemTurn_ : microphoneTurn_;
}
AsrManager::Turn AsrManager::takeTurn(AudioSource source, const ExitRule::ModelWork& work) {
  return Turn{ExitRule::lockFor(turnFor(source), work)};
}
// The reference points at a field guarded by mutex_: callers hold that lock for as long as they
// use it.
TdtDecoderState& AsrManager::stateSlot(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}
const TdtDecoderState& AsrManager::stateSlot(AudioSource source) const {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

// The copy shares its arrays with the slot, so mutex_ alone does not keep two users apart; the
// source's turn does.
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
  // Everything that can fail to allocate is built before the locks, so a failure here leaves the
  // installed models and states as they were.
  auto next = std::make_shared<Loaded>();
  next->models = models;
  auto vocabulary = std::make_shared<AsrVocabulary>(models.vocabulary);
  int layers = models.version.decoderLayers();
  TdtDecoderState microphone(layers);
  TdtDecoderState system(layers);
  {
    // A running transcription would write its old state over the fresh ones: wait for it.
    std::scoped_lock turns(microphoneTurn_, systemTurn_);
    // Taken after the turns, never before: a transcription holding its turn locks mutex_ to read
    // or store its state, and the opposite order could deadlock with it.
    std::lock_guard lock(mutex_);
    loaded_ = std::move(next);
    vocabulary_ = std::move(vocabulary);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  logger_.info("AsrManager initialized successfully with provided models");
}

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progress_->emitter.ensureSession(); }

void AsrManager::primeDecoderState(AudioSource source) {
  auto l = loaded();
  if (!l || !l->models.decoder) throw ASRError::notInitialized();
  // mutex_ is held inside decoderState() and again inside setDecoderState(), but not during the
  // prediction between them.
  TdtDecoderState state = decoderState(source);
  state.reset();
  auto input = prepareDecoderInput(state.hiddenState, state.cellState);
  auto output = l->models.decoder->prediction(*input, predictionOptions_);
  state.update(*output);
  setDecoderState(std::move(state), source);
}

void AsrManager::initializeDecoderState(AudioSource source) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  work.run([&] {
    // The turn needs a name: an unnamed temporary would release the lock at the end of this
    // statement, before the priming.
    const auto turn = takeTurn(source, work);
    primeDecoderState(source);
  });
}

// The sources are primed one after the other, each under its own turn; if the microphone's priming
// throws, the system state is not touched.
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
    // scoped_lock takes the two turns without deadlock whatever order other threads hold them in.
    // The calling thread must hold neither turn already, since these mutexes are not recursive.
    std::scoped_lock turns(microphoneTurn_, systemTurn_);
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
    std::scoped_lock turns(microphoneTurn_, systemTurn_);
    std::lock_guard lock(mutex_);
    // Drops only this object's reference: a caller still holding a snapshot from loaded() keeps
    // the models until it lets go.
    loaded_.reset();
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  sharedMLArrayCache().clear();
  logger_.info("AsrManager resources cleaned up");
}

// ---- Transcription ----

bool AsrManager::ProgressSession::claim() {
  // Tests and sets in one atomic step, so of two long transcriptions starting together exactly one
  // gets true.
  if (claimed.exchange(true)) return false;
  try {
    emitter.ensureSession();
  } catch (...) {
    // Without this a failed start would leave the stream marked as taken, and no later
    // transcription could claim it.
    claimed = false;
    throw;
  }
  return true;
}

// A null error means the transcription finished normally. The returned function has to be called,
// or the stream is detached here but not ended.
std::function<void()> AsrManager::ProgressSession::letGo(std::exception_ptr error) {
  // The emitter lets the stream go first: a long transcription starting from here on takes a new
  // stream, never this one's.
  std::function<void()> end = emitter.endSessionLater(error);
  claimed = false;
  // Ending the stream runs its termination handler: caller code.
  return [end = std::move(end)] { ExitRule::callerCode(end); };
}

template <class Body>
ASRResult AsrManager::transcription(Body&& body) {
  // Taken as the call starts: once exit has begun it may destroy the recogniser at any moment
  // (once the work has ended, or at once when it refuses the work), and the call then touches only
  // what it holds.
  const std::shared_ptr<ProgressSession> progress = progressWhileAlive();
  try {
    const ExitRule::ModelWork work(throwTranscriptionExiting);
    return work.run([&] { return body(work); });
  } catch (...) {
    // Back from the stream's termination handler after exit went on without this thread: the
    // stream has ended.
    if (ExitRule::leftBehind() || !ExitRule::hasBegun()) throw;
    // No transcription takes the stream once exit has begun: one refused, or cut before it took
    // the stream, ends it unless one under way holds it (that one ends it).
    if (progress && !progress->claimed.exchange(true)) progress->letGo(std::current_exception())();
    // The caller still receives the original error, after any ending of the stream above.
    throw;
  }
}

// Takes no AudioSource, so the source's stored decoder state is not handed to the chunker; the
// callers prime that state afterwards.
ASRResult AsrManager::transcribeLong(const AudioSampleSource& source, int64_t totalSamples, Clock::time_point startTime,
                                     bool reportsProgress) {
  ChunkProcessor processor{source, totalSamples, AppLogger("ChunkProcessor"), 2.0, samplesPerFrame};
  if (!reportsProgress) return processor.process(*this, startTime);
  // The callback holds the session weakly, so it does not prolong its life, and a report made
  // after the session is gone is dropped.
  std::weak_ptr<ProgressSession> session = progress_;
  return processor.process(*this, startTime, [session](double progress) {
    if (auto s = session.lock()) s->emitter.report(progress);
  });
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, AudioSource source, bool reportsProgress) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // At a sample rate of 16000 this asks for at least one second of audio.
  if (samples.size() < static_cast<size_t>(config_.sampleRate)) throw ASRError::invalidAudioData();
  if (!allFinite(samples)) throw ASRError::invalidAudioData();
  auto start = Clock::now();
  const double duration = static_cast<double>(samples.size()) / config_.sampleRate;
  // Exactly 240000 samples still fit the single window; 240001 go to the chunker.
  // transcribeSamplesTakingTurn() uses the same comparison to decide on claiming the progress
  // stream, so change both together.
  if (samples.size() > static_cast<size_t>(windowSamples)) {
    SpanAudioSampleSource inMemory(samples);
    return transcribeLong(inMemory, static_cast<int64_t>(samples.size()), start, reportsProgress);
  }
  TdtDecoderState state = decoderState(source);
  int count = static_cast<int>(samples.size());
  // Rounds up to whole frames of 1280: 20000 samples give (20000 + 1279) / 1280 = 16 in integer
  // division, so 20480.
  int aligned = (count + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
  // The window is 187.5 frames long, so from 239361 samples up the rounded length would be 240640,
  // beyond the window; the real count is used instead.
  int processedLength = aligned <= windowSamples ? aligned : count;
  // The pipeline zero-fills the rest of the window, which covers the frame alignment.
  auto inference = executeMLInferenceWithTimings(samples, processedLength, std::nullopt, state, 0, true, 0);
  ASRResult result = resultFromHypothesis(inference.hypothesis, duration, secondsSince(start));
  // Stored only once the inference and the result have succeeded; the inference advanced this
  // local state by reference.
  setDecoderState(state, source);
  return result;
}

ASRResult AsrManager::transcribeSamplesTakingTurn(const ExitRule::ModelWork& work, std::span<const float> samples,
                                                  AudioSource source) {
  // These three outlive the block below, so that the turn is already released when the stream is
  // ended and the error rethrown.
  std::optional<ASRResult> result;
  std::exception_ptr failure;
  std::function<void()> endProgress;
  {
    Turn turn = takeTurn(source, work);
    // Claimed only once the turn is held, so a transcription still waiting does not keep the
    // stream from the other source. Short audio does not claim it at all.
    const bool ownsProgress = samples.size() > static_cast<size_t>(windowSamples) && progress_->claim();
    try {
      result = transcribeWithState(samples, source, ownsProgress);
      // Replaces the state this audio left behind, so the next transcription does not continue
      // from it. If priming fails, the whole call fails, even though a result exists.
      primeDecoderState(source);
    } catch (...) {
      // With no stream to end, the error can leave at once, and unwinding releases the turn.
      if (!ownsProgress) throw;
      failure = std::current_exception();
    }
    if (ownsProgress) endProgress = progress_->letGo(failure);
  }
  if (endProgress) endProgress();
  if (failure) std::rethrow_exception(failure);
  // The result is set here: whatever leaves it empty has thrown or been recorded as a failure
  // above.
  return std::move(*result);
}

ASRResult AsrManager::transcribe(std::span<const float> samples, AudioSource source) {
  return transcription(
      [&](const ExitRule::ModelWork& work) { return transcribeSamplesTakingTurn(work, samples, source); });
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, AudioSource source) {
  return transcription([&](const ExitRule::ModelWork& work) {
    // Converted before the turn is taken, so a slow conversion does not hold up other work of the
    // same source.
    std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return transcribeSamplesTakingTurn(work, samples, source);
  });
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
  return transcription([&](const ExitRule::ModelWork& work) {
    if (config_.streamingEnabled) {
      AudioFile audio(file);
      double rate = audio.processingFormat().sampleRate;
      // Predicts the sample count after resampling: 480001 frames at 32000 Hz give 0.5 * 480001 =
      // 240000.5, rounded up to 240001 for a target of 16000 Hz.
      double estimate = std::ceil(static_cast<double>(config_.sampleRate) / rate * static_cast<double>(audio.length()));
      // Only an estimate strictly above the threshold goes to disk. The call enters
      // transcription() again from inside this body, so the two registrations of work nest.
      if (estimate > static_cast<double>(config_.streamingThreshold)) return transcribeDiskBacked(file, source);
    }
    std::vector<float> samples = audioConverter_->resampleAudioFile(file);
    return transcribeSamplesTakingTurn(work, samples, source);
  });
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, AudioSource source) {
  return transcription(
      [&](const ExitRule::ModelWork& work) { return transcribeDiskBackedTakingTurn(work, file, source); });
}

ASRResult AsrManager::transcribeDiskBackedTakingTurn(const ExitRule::ModelWork& work,
                                                     const std::filesystem::path& file, AudioSource source) {
  if (!isAvailable()) throw ASRError::notInitialized();
  std::optional<ASRResult> result;
  std::exception_ptr failure;
  std::function<void()> endProgress;
  {
    Turn turn = takeTurn(source, work);
    // The clock starts once the turn is held, so the processing time leaves out the wait but
    // includes the conversion to disk, unlike the in-memory path, which starts after resampling.
    auto start = Clock::now();
    AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, static_cast<double>(config_.sampleRate));
    const DiskBackedAudioSampleSource& samples = made.source;
    const int64_t count = samples.sampleCount();
    if (count < config_.sampleRate) {
      // Cleaned up by hand because this throw comes before the inner try block whose handler would
      // do it.
      samples.cleanup();
      throw ASRError::invalidAudioData();
    }
    // Disk-backed audio of one window or less still goes through transcribeLong(), but without
    // progress reports.
    const bool ownsProgress = count > windowSamples && progress_->claim();
    try {
      // The inner block releases the converted audio before the error reaches the outer handler,
      // which either passes it on or keeps it for the stream.
      try {
        result = transcribeLong(samples, count, start, ownsProgress);
      } catch (...) {
        samples.cleanup();
        throw;
      }
      // Comes before the priming, so a priming that throws does not leave the converted audio
      // behind.
      samples.cleanup();
      primeDecoderState(source);
    } catch (...) {
      if (!ownsProgress) throw;
      failure = std::current_exception();
    }
    if (ownsProgress) endProgress = progress_->letGo(failure);
  }
  // Runs after the turn is released, and before the rethrow, so the stream has ended by the time
  // the caller sees the error.
  if (endProgress) endProgress();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace vornic
