/*
 * Produces speech audio from text by feeding the synthesis engine with this object's models,
 * voices and lexicons. Initialisation registers the models, obtains the lexicon and voice files,
 * loads the phoneme dictionary and the models, and sets isInitialized_ last; a synthesis is
 * refused before that and after cleanup. The public synthesis calls open a SynthesisInProgress and
 * hand over to speak, which prepares the text, settles the voice and runs the engine inside
 * withCollaborators. A running synthesis keeps the voice and custom lexicon it read under mutex_,
 * even when another thread changes them.
 */
#include "vornic/tts/kokoro/kokoro_tts_manager.h"

#include <cstdlib>

#include <fmt/format.h>

#include "vornic/core/character_sets.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_synthesizer.h"
#include "vornic/tts/kokoro/lexicon_cache.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_resource_downloader.h"
#include "vornic/tts/text/tts_text_preprocessor.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace fs = std::filesystem;

namespace vornic {
namespace {

std::string trimWhitespaceAndNewlines(const std::string& s) {
  return CharacterSets::trim(s, CharacterSets::Set::unicodeWhiteSpace);
}

// Writes bytes to a new file beside `target` and renames it over the target. The file is
// created with mode 0666 for the kernel to apply the caller's umask, as any new file gets it.
void writeReplacing(const fs::path& target, const std::vector<uint8_t>& bytes) {
  // The new file sits beside the target because a rename works only within one file system.
  PrivateTemporaryFile file = PrivateTemporaryFile::unnamedBeside(target, 0666);
  file.write(bytes.data(), bytes.size());
  // Moving comes last, so an exception from the write leaves the target untouched.
  file.moveTo(target);
}

}  // namespace

KokoroTtsManager::KokoroTtsManager(const std::string& defaultVoice, int defaultSpeakerId,
                                   std::optional<fs::path> directory, ComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : KokoroTtsManager(defaultVoice, defaultSpeakerId, std::move(directory), computeUnits, std::move(modelCache),
                       std::make_shared<LexiconAssetManager>(), std::move(customLexicon)) {}

// Members are initialised in the order the class declares them, not the order written here.
// modelCache_ has to stay declared before directory_: it reads the directory argument, which
// directory_ then moves from.
KokoroTtsManager::KokoroTtsManager(const std::string& defaultVoice, int defaultSpeakerId,
                                   std::optional<fs::path> directory, ComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::shared_ptr<LexiconAssetManager> lexiconAssets,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : modelCache_(modelCache ? std::move(modelCache) : std::make_shared<KokoroModelCache>(directory, computeUnits)),
      lexiconAssets_(lexiconAssets ? std::move(lexiconAssets) : std::make_shared<LexiconAssetManager>()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      defaultVoice_(normalizeVoice(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::make_shared<const std::optional<TtsCustomLexicon>>(std::move(customLexicon))) {}

// Blanks around a name are dropped, so " af_heart\n" and "af_heart" count as one voice in
// ensuredVoices_. The name is not checked against the list of voices.
std::string KokoroTtsManager::normalizeVoice(const std::string& voice) {
  std::string trimmed = trimWhitespaceAndNewlines(voice);
  return trimmed.empty() ? std::string(TtsConstants::recommendedVoice) : trimmed;
}

bool KokoroTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

std::string KokoroTtsManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

int KokoroTtsManager::defaultSpeakerId() const {
  std::lock_guard lock(mutex_);
  return defaultSpeakerId_;
}

// The download runs between two short locks, so two threads may both request the same new voice;
// the set then simply keeps one entry. A name is recorded only after the download call returns, so
// a voice whose download threw is tried again next time.
void KokoroTtsManager::ensureVoice(const std::string& voice) {
  {
    std::lock_guard lock(mutex_);
    if (ensuredVoices_.count(voice)) return;
  }
  TtsResourceDownloader::ensureVoiceEmbedding(voice);
  std::lock_guard lock(mutex_);
  ensuredVoices_.insert(voice);
}

// The flag records that the fetch was attempted. As a failure is only a warning, later calls
// return early either way, until cleanup clears the flag.
void KokoroTtsManager::ensureAssets() {
  {
    std::lock_guard lock(mutex_);
    if (assetsReady_) return;
  }
  lexiconAssets_->ensureCoreAssets();  // never throws; a failure is a warning
  std::lock_guard lock(mutex_);
  assetsReady_ = true;
}

void KokoroTtsManager::preloadVoiceEmbeddings(const std::optional<VoiceSet>& voices) {
  VoiceSet all = voices.value_or(VoiceSet{});
  all.insert(defaultVoice());
  // Two spellings that normalise to one name cost one download, since the second finds the voice
  // in ensuredVoices_. The first voice that fails ends the loop with its exception.
  for (const auto& v : all) ensureVoice(normalizeVoice(v));
}

// The download belongs to the model work too, so the ModelWork opens here, and the other overload
// opens its own inside it.
void KokoroTtsManager::initialize(const std::optional<VoiceSet>& preloadVoices) {
  const ExitRule::ModelWork work(throwKokoroExiting);
  work.run([&] {
    initialize(
        TtsModels::download(std::nullopt, std::string(TtsConstants::defaultRepository), directory_, computeUnits_),
        preloadVoices);
  });
}

void KokoroTtsManager::initialize(const TtsModels& models, const std::optional<VoiceSet>& preloadVoices) {
  // Model work: the lexicon, voice and vocabulary downloads and the grapheme-to-phoneme models
  // are the engine's, and exit waits for them (and cuts the downloads short) as for a synthesis.
  const ExitRule::ModelWork work(throwKokoroExiting);
  work.run([&] {
    {
      std::lock_guard lock(mutex_);
      ttsModels_ = models;
    }
    // Comes before loadModelsIfNeeded, so that the cache already has the given models when it is
    // asked for their variants.
    modelCache_->registerPreloadedModels(models);
    // The lexicon file has to be in place before loadSimplePhonemeDictionary, which throws when it
    // finds none.
    ensureAssets();
    work.step();
    preloadVoiceEmbeddings(preloadVoices);
    work.step();
    KokoroSynthesizer::loadSimplePhonemeDictionary();
    work.step();
    modelCache_->loadModelsIfNeeded(models.availableVariants());
    {
      std::lock_guard lock(mutex_);
      // Set after all the steps that can throw: a first initialisation that fails leaves the
      // manager refusing synthesis.
      isInitialized_ = true;
    }
  });
  logger_.notice("KokoroTtsManager initialized with provided models");
}

std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, int speakerId) const {
  if (voice) {
    std::string trimmed = trimWhitespaceAndNewlines(*voice);
    if (!trimmed.empty()) return trimmed;
  }
  // One lock covers both fields, so the id is compared with the very pair that setDefaultVoice
  // stored.
  std::lock_guard lock(mutex_);
  if (speakerId == defaultSpeakerId_) return defaultVoice_;
  // 64-bit magnitude: the most negative int has no 32-bit one.
  const int64_t magnitude = std::llabs(static_cast<int64_t>(speakerId));
  // The remainder is 0 to 53, so the list needs at least 54 voices. Speaker -55 gives index 1, and
  // -2147483648 gives 38. With default speaker id 0, speaker 54 gets the list's first voice, not
  // the default voice, because only an equal id selects the default.
  return std::string(TtsConstants::availableVoices[static_cast<size_t>(magnitude % 54)]);
}

// The return type is deduced, so this definition has to stay above speak and saysAnything, which
// call it.
template <class Operation>
auto KokoroTtsManager::withCollaborators(Operation&& operation) {
  std::shared_ptr<const std::optional<TtsCustomLexicon>> lexicon;
  {
    std::lock_guard lock(mutex_);
    // Copies the pointer only. A setCustomLexicon during the synthesis replaces the member, while
    // this copy keeps the old lexicon alive to the end.
    lexicon = customLexicon_;
  }
  return KokoroSynthesizer::withLexiconAssets(lexiconAssets_, [&] {
    return KokoroSynthesizer::withModelCache(modelCache_, [&] {
      // Bound by pointer: a large custom lexicon is not copied per synthesis.
      KokoroSynthesizer::Context context = KokoroSynthesizer::currentContext();
      // The context is copied inside both wrappers, so what they bind stays in it and just the
      // custom lexicon is replaced.
      context.customLexicon = lexicon;
      KokoroSynthesizer::ContextScope scope(std::move(context));
      return std::forward<Operation>(operation)();
    });
  });
}

KokoroTtsManager::SynthesisResult KokoroTtsManager::speak(const std::string& text,
                                                          const std::optional<std::string>& voice, float voiceSpeed,
                                                          int speakerId, std::optional<Variant> variantPreference,
                                                          bool deEss) {
  // Refuses before any download or text work is started.
  if (!isAvailable()) throw TTSError::modelNotFound("Kokoro model not initialized");
  ensureAssets();
  // A lexicon download that exit cut short is not worth going on for.
  KokoroSynthesizer::throwIfExiting();
  const TtsPreprocessingResult prepared = TtsTextPreprocessor::preprocessDetailed(text);
  // Throws when nothing is left to say, so such a text never causes a voice download.
  const std::string sanitized = KokoroSynthesizer::sanitizeInput(prepared.text);
  const std::string resolved = resolveVoice(voice, speakerId);
  // A voice that was not preloaded is fetched here on first use, before the engine runs.
  ensureVoice(resolved);
  return withCollaborators([&] {
    return KokoroSynthesizer::synthesizeDetailedInProgress(sanitized, resolved, voiceSpeed, variantPreference,
                                                           prepared.phoneticOverrides, deEss);
  });
}

// Repeats the steps of speak up to the engine call, so a change to the text handling there has to
// be made here too. It leaves out ensureVoice and asks the engine for a yes or no instead of
// audio.
bool KokoroTtsManager::saysAnything(const std::string& text, const std::optional<std::string>& voice, int speakerId,
                                    std::optional<Variant> variantPreference) {
  KokoroSynthesizer::SynthesisInProgress inProgress;
  return inProgress.run([&] {
    if (!isAvailable()) throw TTSError::modelNotFound("Kokoro model not initialized");
    ensureAssets();
    KokoroSynthesizer::throwIfExiting();
    const TtsPreprocessingResult prepared = TtsTextPreprocessor::preprocessDetailed(text);
    std::string sanitized;
    // The try holds this one call, so that errors from the steps around it reach the caller
    // instead of reading as "nothing to say".
    try {
      sanitized = KokoroSynthesizer::sanitizeInput(prepared.text);
    } catch (const TTSError&) {
      return false;  // it refuses only a text that is empty, or brackets and blanks
    }
    const std::string resolved = resolveVoice(voice, speakerId);
    return withCollaborators([&] {
      return KokoroSynthesizer::saysAnything(sanitized, resolved, variantPreference, prepared.phoneticOverrides);
    });
  });
}

KokoroTtsManager::SynthesisResult KokoroTtsManager::synthesizeDetailed(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       float voiceSpeed, int speakerId,
                                                                       std::optional<Variant> variantPreference,
                                                                       bool deEss) {
  KokoroSynthesizer::SynthesisInProgress inProgress;
  return inProgress.run([&] { return speak(text, voice, voiceSpeed, speakerId, variantPreference, deEss); });
}

std::vector<uint8_t> KokoroTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float voiceSpeed, int speakerId,
                                                  std::optional<Variant> variantPreference, bool deEss) {
  KokoroSynthesizer::SynthesisInProgress inProgress;
  return inProgress.run([&] { return speak(text, voice, voiceSpeed, speakerId, variantPreference, deEss).audio; });
}

void KokoroTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float voiceSpeed, int speakerId,
                                        std::optional<Variant> variantPreference, bool deEss) {
  KokoroSynthesizer::SynthesisInProgress inProgress;
  inProgress.run([&] {
    // Nothing at the destination changes until the audio is complete.
    const std::vector<uint8_t> wav = speak(text, voice, voiceSpeed, speakerId, variantPreference, deEss).audio;
    // Written inside run, so the synthesis counts as in progress until the file is in place.
    writeReplacing(outputURL, wav);
  });
  // Logs the file name without its folder.
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, int speakerId) {
  const std::string normalized = normalizeVoice(voice);
  // Has to come before the lock: ensureVoice locks mutex_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  ensureVoice(normalized);
  std::lock_guard lock(mutex_);
  defaultVoice_ = normalized;
  defaultSpeakerId_ = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) {
  // Built before locking. Having no lexicon is stored as a pointer to an empty optional, never as
  // a null pointer, so currentCustomLexicon can dereference it unchecked.
  auto value = std::make_shared<const std::optional<TtsCustomLexicon>>(std::move(lexicon));
  std::lock_guard lock(mutex_);
  customLexicon_ = std::move(value);
}

std::optional<TtsCustomLexicon> KokoroTtsManager::currentCustomLexicon() const {
  std::lock_guard lock(mutex_);
  return *customLexicon_;
}

// The default voice, its speaker id and the custom lexicon survive, so a later initialize goes on
// with them; assets and voices are ensured afresh.
void KokoroTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  ttsModels_.reset();
  isInitialized_ = false;
  assetsReady_ = false;
  ensuredVoices_.clear();
}

}  // namespace vornic
