#include "vornic/asr/additional/qwen3_streaming_manager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/own_class.h"

namespace vornic {

namespace {

constexpr double kRate = static_cast<double>(Qwen3AsrConfig::sampleRate);

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The first `count` characters (code points) of UTF-8 text.
std::string prefixOf(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(at, text.size()));
}

int64_t samplesFor(double seconds) { return static_cast<int64_t>(seconds * kRate); }

}  // namespace

void Qwen3StreamingConfig::validate() const {
  // Beyond 2^62 samples the product no longer converts to a sample count safely.
  constexpr double kLimit = 4.0e18;
  const auto check = [](const char* field, double seconds) {
    if (!std::isfinite(seconds) || std::abs(seconds * kRate) >= kLimit)
      throw Qwen3AsrError::generationFailed(std::string("Streaming ") + field +
                                            " must be a finite number of seconds that fits a sample count, got " +
                                            formatted("%g", seconds));
  };
  check("minAudioSeconds", minAudioSeconds);
  check("chunkSeconds", chunkSeconds);
  check("maxAudioSeconds", maxAudioSeconds);
  if (maxAudioSeconds < 0)
    throw Qwen3AsrError::generationFailed("Streaming maxAudioSeconds must not be negative, got " +
                                          formatted("%g", maxAudioSeconds));
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3Transcriber> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
  config_.validate();
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
  config.validate();
  std::unique_lock lock(mutex_);
  awaitTurnLocked(lock, nullptr);
  config_ = config;
}

void Qwen3StreamingManager::reset() {
  std::unique_lock lock(mutex_);
  awaitTurnLocked(lock, nullptr);
  resetLocked();
}

void Qwen3StreamingManager::awaitTurnLocked(std::unique_lock<std::timed_mutex>& lock, const ExitRule::ModelWork* work) {
  // The transcription may be the caller's recogniser waiting for the exiting thread, and never end.
  while (transcribing_) {
    if (turnEnded_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !transcribing_; })) return;
    if (work)
      work->step();
    else if (ExitRule::hasBegun())
      return;
  }
}

std::string Qwen3StreamingManager::transcribeBufferUnlocked(std::unique_lock<std::timed_mutex>& lock) {
  // The recogniser may be the caller's own (an override of Qwen3Transcriber): it runs on a copy
  // of the buffer with the lock let go, while the turn keeps every other operation waiting.
  const std::vector<float> audio = audioBuffer_;
  const auto language = languageName();
  transcribing_ = true;
  lock.unlock();
  const auto retake = [&] {
    lock.lock();
    transcribing_ = false;
    turnEnded_.notify_all();
  };
  std::string text;
  try {
    text = transcribeOnce(audio, language);
  } catch (...) {
    // Back from the caller's recogniser after exit went on without this thread: exit may have
    // destroyed this manager meanwhile.
    if (ExitRule::leftBehind()) throw;
    retake();
    throw;
  }
  retake();
  return text;
}

std::string Qwen3StreamingManager::transcribeOnce(std::span<const float> audio,
                                                  const std::optional<std::string>& language) {
  // Only the toolkit's own recogniser is model work; any other (an override included) is the
  // caller's code, which may wait for the exiting thread: exit waits for it only a short time.
  if (isExactlyOneOf<Qwen3AsrManager>(*asrManager_)) return asrManager_->transcribe(audio, language, kMaxNewTokens);
  return ExitRule::callerCode([&] { return asrManager_->transcribe(audio, language, kMaxNewTokens); });
}

void Qwen3StreamingManager::resetLocked() {
  audioBuffer_.clear();
  lastTranscript_.clear();
  lastTranscribeTime_ = 0;
  samplesSinceLastTranscribe_ = 0;
}

std::optional<std::string> Qwen3StreamingManager::languageName() const {
  if (!config_.language) return std::nullopt;
  return std::string(config_.language->englishName());
}

void Qwen3StreamingManager::trimToLimitLocked() {
  const int64_t limit = samplesFor(config_.maxAudioSeconds);
  if (static_cast<int64_t>(audioBuffer_.size()) <= limit) return;
  const int64_t dropped = static_cast<int64_t>(audioBuffer_.size()) - limit;
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + dropped);
  logger_.debug("Trimmed " + std::to_string(dropped) + " samples to stay under " +
                formatted("%f", config_.maxAudioSeconds) + "s limit");
}

// Each call is model work as a whole, its lock taken inside it: once exit has begun it fails at
// once, and exit waits for it before anything it uses is destroyed (this manager too, when it
// lives for the program). The recogniser runs with the lock let go: a recogniser of the caller's
// may wait for the exiting thread while a getter or a destructor that exit runs waits for the lock.
std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
  // Refused whole before it joins the buffer, which every later transcription reads again.
  if (!allFinite(samples)) throw Qwen3AsrError::generationFailed("Audio holds NaN or infinite samples");
  const ExitRule::ModelWork work(throwQwen3TranscriptionExiting);
  return work.run([&]() -> std::optional<Qwen3StreamingResult> {
    auto lock = ExitRule::lockFor(mutex_, work);
    awaitTurnLocked(lock, &work);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<int64_t>(samples.size());
    const double buffered = static_cast<double>(audioBuffer_.size()) / kRate;
    const double fresh = static_cast<double>(samplesSinceLastTranscribe_) / kRate;
    if (!(config_.minAudioSeconds <= buffered && config_.chunkSeconds <= fresh)) return std::nullopt;

    trimToLimitLocked();
    // A failure leaves transcript and counter as they were.
    std::string text = transcribeBufferUnlocked(lock);
    lastTranscript_ = text;
    lastTranscribeTime_ =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    samplesSinceLastTranscribe_ = 0;
    const double duration = static_cast<double>(audioBuffer_.size()) / kRate;
    lock.unlock();
    logger_.debug("Streaming update: " + formatted("%.1f", duration) + "s audio -> \"" + prefixOf(text, 50) + "...\"");
    return Qwen3StreamingResult{std::move(text), duration, false};
  });
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  const ExitRule::ModelWork work(throwQwen3TranscriptionExiting);
  return work.run([&] {
    auto lock = ExitRule::lockFor(mutex_, work);
    awaitTurnLocked(lock, &work);
    if (samplesSinceLastTranscribe_ > 0 &&
        static_cast<int64_t>(audioBuffer_.size()) >= samplesFor(config_.minAudioSeconds)) {
      // The bound every update keeps: more audio than that would not fit the generation cache,
      // and the final transcript would then be lost for good. A failure keeps the trimmed buffer.
      trimToLimitLocked();
      lastTranscript_ = transcribeBufferUnlocked(lock);
    }
    const double duration = static_cast<double>(audioBuffer_.size()) / kRate;
    Qwen3StreamingResult result{lastTranscript_, duration, true};
    resetLocked();
    lock.unlock();
    logger_.info("Streaming finished: " + formatted("%.1f", duration) + "s audio");
    return result;
  });
}

std::string Qwen3StreamingManager::currentTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(audioBuffer_.size()) / kRate;
}

Qwen3StreamingConfig Qwen3StreamingManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

}  // namespace vornic
