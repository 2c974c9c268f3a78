/*
 * Turns a repository folder into shared models, constants, voice prompts and decoder state, with
 * one mutex guarding the fields that are filled after construction. loadIfNeeded normally comes
 * first: it records the folder, then publishes the four models and the constants together, and the
 * accessors throw for whatever is not there yet. Voices and the decoder's initial state are filled
 * in on demand once the folder is known. Cloning has its own path, loadMimiEncoderIfNeeded and
 * then cloneVoice, which does not need the other models loaded. Models are handed out as shared
 * pointers, so callers run them without the lock.
 */
#include "vornic/tts/pocket/pocket_tts_model_store.h"

#include <fmt/format.h>

#include <chrono>

#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"
#include "vornic/tts/pocket/pocket_tts_resource_downloader.h"
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// Uses the steady clock, so a change of the system time during a load cannot distort the logged
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shared by the four synthesis models and the Mimi encoder; this choice keeps Core ML off the
// Neural Engine.
ModelConfiguration cpuAndGpu() {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuAndGPU;
  return configuration;
}

// Returns a reference to the guarded member itself, so call it with mutex_ held. The accessors
// return by value, and that copy is made before their lock_guard is released.
template <typename T>
const T& require(const T& field, const char* message) {
  if (!field) throw PocketTTSError::modelNotFound(message);
  return field;
}

}  // namespace

// directory_ is const from here on, which is why the load methods may read it without the lock.
PocketTtsModelStore::PocketTtsModelStore(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

// The slow parts (download, model loads, constant files) run outside the lock, so calls on what
// the store already holds never wait for them; the result is stored whole, so a load that fails
// part-way keeps nothing of it and the next call starts again from the beginning.
void PocketTtsModelStore::loadIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    // One pointer stands for all five fields, because they are written in a single locked block
    // below. Publishing them separately would make this test wrong.
    if (condStepModel_) return;
  }
  const fs::path repo = PocketTtsResourceDownloader::ensureModels(directory_);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the models load, so repoDir, voiceData and mimiInitialState can work even if
    // a load below throws.
    repoDirectory_ = repo;
  }
  logger_.info("Loading PocketTTS CoreML models...");
  const auto configuration = cpuAndGpu();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Model> models[4];
  // The order here fixes the meaning of each index: models[3] is the Mimi decoder and must match
  // the assignments at the end.
  const std::string_view names[4] = {ModelNames::PocketTTS::condStepFile, ModelNames::PocketTTS::flowlmStepFile,
                                     ModelNames::PocketTTS::flowDecoderFile, ModelNames::PocketTTS::mimiDecoderFile};
  for (int i = 0; i < 4; ++i) {
    PocketTtsExit::step(PocketTtsExit::Work::loading);
    models[i] = Model::load(repo / std::string(names[i]), configuration);
    logger_.info("Loaded " + std::string(names[i]));
  }
  logger_.info(fmt::format("All PocketTTS models loaded in {:.2f}s", secondsSince(start)));
  auto constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsResourceDownloader::ensureConstants(repo));
  {
    // Overlapping loads are not merged: the last to finish writes the fields.
    std::lock_guard lock(mutex_);
    condStepModel_ = models[0];
    flowlmStepModel_ = models[1];
    flowDecoderModel_ = models[2];
    mimiDecoderModel_ = models[3];
    constantsBundle_ = std::move(constants);
  }
  logger_.info("PocketTTS constants loaded");
}

std::shared_ptr<Model> PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  return require(condStepModel_, "PocketTTS cond_step model not loaded");
}
std::shared_ptr<Model> PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
std::shared_ptr<Model> PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
std::shared_ptr<Model> PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  return require(constantsBundle_, "PocketTTS constants not loaded");
}
fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *repoDirectory_;
}

// The lock is held through the read, so simultaneous first callers share one read. If the decoder
// model is not loaded yet, as after loadMimiEncoderIfNeeded alone, the shapes are not compared
// with its inputs, and the state kept then is not checked again later.
PocketTtsSynthesizer::MimiState PocketTtsModelStore::mimiInitialState() {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  if (!mimiInitialState_)
    mimiInitialState_ = PocketTtsSynthesizer::loadMimiInitialState(
        *repoDirectory_, mimiDecoderModel_ ? &mimiDecoderModel_->modelDescription() : nullptr);
  return *mimiInitialState_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  fs::path repo;
  {
    std::lock_guard lock(mutex_);
    if (auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    // Copied so that the fetch below can use the path after the lock is released.
    repo = *repoDirectory_;
  }
  // Read or fetched outside the lock: a slow hub holds up only this caller.
  PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, repo);
  std::lock_guard lock(mutex_);
  // Another caller may have stored the same name meanwhile; the later result replaces it, and each
  // caller still returns the data it read itself.
  voiceCache_.insert_or_assign(voice, data);
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  {
    std::lock_guard lock(mutex_);
    // The encoder sits directly inside the repository folder, so its parent is the same path
    // loadIfNeeded would record. This makes voiceData usable for a caller that only clones.
    if (!repoDirectory_) repoDirectory_ = encoder.parent_path();
  }
  logger_.info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  PocketTtsExit::step(PocketTtsExit::Work::cloning);
  auto model = Model::load(encoder, cpuAndGpu());
  {
    std::lock_guard lock(mutex_);
    mimiEncoderModel_ = std::move(model);
  }
  logger_.info(fmt::format("Mimi encoder loaded in {:.2f}s", secondsSince(start)));
}

// For callers that already hold mutex_. The mutex is not recursive, so they must not call
// mimiEncoder() instead.
std::shared_ptr<Model> PocketTtsModelStore::mimiEncoderLocked() const {
  return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

std::shared_ptr<Model> PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  return mimiEncoderLocked();
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) return false;
  // Looks only at the disk: true does not mean the encoder is loaded, and cloneVoice can still
  // throw.
  return DownloadUtils::isRepositoryCached(*repoDirectory_ / std::string(ModelNames::PocketTTS::mimiEncoderFile), {});
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
  // The encoder is taken under the lock; the encoding itself runs outside it.
  std::shared_ptr<Model> encoder;
  {
    std::lock_guard lock(mutex_);
    encoder = mimiEncoderLocked();
  }
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

// The span is only borrowed, so the caller's samples must stay alive until this returns. The local
// shared pointer keeps the encoder alive for the same time.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
  std::shared_ptr<Model> encoder;
  {
    std::lock_guard lock(mutex_);
    encoder = mimiEncoderLocked();
  }
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace vornic
