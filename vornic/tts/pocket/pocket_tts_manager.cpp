/*
 * Puts the application's calls through the same gate before they reach the synthesizer. A
 * synthesis, stream or session call enters PocketTtsExit::run, checks that initialize() has
 * succeeded, and then runs the synthesizer inside withModelStore with this manager's store.
 * Cloning goes to the store directly and does not need initialize(), and saving or loading a voice
 * file uses neither the store nor the exit rule. The mutex guards just the flag and the default
 * voice and is released before any model work, so a long synthesis does not block isAvailable() or
 * setDefaultVoice().
 */
#include "vornic/tts/pocket/pocket_tts_manager.h"

#include "vornic/hub/asset_downloader.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"

namespace vornic {

namespace S = PocketTtsSynthesizer;
using PocketTtsExit::Work;

// Only creates the store; the models are loaded by initialize().
PocketTtsManager::PocketTtsManager(std::string defaultVoice, std::optional<std::filesystem::path> directory)
    : modelStore_(std::make_shared<PocketTtsModelStore>(std::move(directory))), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize() {
  PocketTtsExit::run(Work::loading, [&] {
    // Runs without the mutex, so other calls can still read the flag during a long load. If it
    // throws, the flag is not set, and a manager that was not initialized stays so.
    modelStore_->loadIfNeeded();
    {
      std::lock_guard lock(mutex_);
      isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
  });
}

void PocketTtsManager::checkInitialized() const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Reads the flag and the default voice under one lock and returns a copy, so a later
// setDefaultVoice() can't change an operation already started. A given voice wins over the
// default, even when it is an empty string.
std::string PocketTtsManager::checkedVoice(const std::optional<std::string>& voice) const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
  return voice ? *voice : defaultVoice_;
}

// Has no checks of its own, since synthesizeDetailed makes them.
std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float temperature, bool deEss) {
  return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, bool deEss) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    // With voice data given there is no name to resolve, so only the flag is checked.
    checkInitialized();
    return S::withModelStore(modelStore_,
                             [&] { return S::synthesize(text, voiceData, temperature, std::nullopt, deEss).audio; });
  });
}

S::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                        float temperature, bool deEss) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    const std::string chosen = checkedVoice(voice);
    return S::withModelStore(modelStore_,
                             [&] { return S::synthesize(text, chosen, temperature, std::nullopt, deEss); });
  });
}

// The exit rule's hold covers only the set-up here: it ends when the stream is returned, while
// frames may still be generated on the stream's own thread.
AsyncStream<S::AudioFrame> PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                 const std::optional<std::string>& voice,
                                                                 float temperature) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    const std::string chosen = checkedVoice(voice);
    return S::withModelStore(modelStore_, [&] { return S::synthesizeStreaming(text, chosen, temperature); });
  });
}

AsyncStream<S::AudioFrame> PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                 const PocketTtsVoiceData& voiceData,
                                                                 float temperature) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    checkInitialized();
    return S::withModelStore(modelStore_, [&] { return S::synthesizeStreaming(text, voiceData, temperature); });
  });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<uint64_t> seed) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    const std::string chosen = checkedVoice(voice);
    // Resolves the name to voice data first, so both overloads build their session in the same
    // way.
    return buildSession(modelStore_->voiceData(chosen), temperature, seed);
  });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<uint64_t> seed) {
  return PocketTtsExit::run(Work::synthesis, [&] {
    checkInitialized();
    return buildSession(voiceData, temperature, seed);
  });
}

// Checks neither the flag nor the exit rule; callers must be inside PocketTtsExit::run and have
// checked the flag.
std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData,
                                                                 float temperature, std::optional<uint64_t> seed) {
  return S::withModelStore(modelStore_, [&] { return S::makeSession(voiceData, temperature, seed); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
  // Nothing touches the destination until the audio exists.
  const auto bytes = synthesize(text, voice, temperature, deEss);
  // Reached only when synthesis has succeeded, and by then its hold on the exit rule has ended, so
  // the write is not part of the model work.
  AssetDownloader::defaultDataWriter(std::string(bytes.begin(), bytes.end()), outputURL);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Affects calls that read the default afterwards; the name is not checked here.
void PocketTtsManager::setDefaultVoice(const std::string& voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

// Calls that have passed their check carry on with the store. A later initialize() makes the
// manager usable again.
void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

// Asks the store, so the answer does not depend on initialize().
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Loads the encoder on demand, apart from the models that initialize() loads.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  return PocketTtsExit::run(Work::cloning, [&] {
    modelStore_->loadMimiEncoderIfNeeded();
    // Exit may have begun during the load, so it is checked again before the cloning starts.
    PocketTtsExit::step(Work::cloning);
    return modelStore_->cloneVoice(audioFile);
  });
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
  return PocketTtsExit::run(Work::cloning, [&] {
    modelStore_->loadMimiEncoderIfNeeded();
    PocketTtsExit::step(Work::cloning);
    return modelStore_->cloneVoice(samples);
  });
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

// Cloning comes first, so a failed clone writes no file. If saving throws, the caller does not get
// the cloned voice either.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& voiceFile) {
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
  return voice;
}

// Needs only the file, so it works before initialize() and after cleanup().
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace vornic
