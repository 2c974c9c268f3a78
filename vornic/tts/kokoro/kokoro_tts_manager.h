#pragma once
// The Kokoro voice's public entry point: models, voices and pronunciation data for one caller,
// and text to 24 kHz 16-bit mono WAV.
//
//   KokoroTtsManager tts("af_heart");
//   tts.initialize();                      // fetches, loads and warms up both model variants
//   auto wav = tts.synthesize("Hello world.");
//
// Safe to call from several threads at once; initialisation and cleanup should not race a
// synthesis that depends on them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/ml/model_configuration.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/synthesis_types.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/text/lexicon_asset_manager.h"
#include "vornic/tts/text/tts_custom_lexicon.h"

namespace vornic {

class KokoroTtsManager {
 public:
  using Variant = ModelNames::TTS::Variant;
  using SynthesisResult = KokoroSynthesizer::SynthesisResult;
  using VoiceSet = std::set<std::string>;

  // A blank default voice becomes "af_heart". No directory: the synthesis cache folder. No
  // model cache: a new one for this manager. Does no work.
  explicit KokoroTtsManager(const std::string& defaultVoice = "af_heart", int defaultSpeakerId = 0,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            ComputeUnits computeUnits = ComputeUnits::all,
                            std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                            std::optional<TtsCustomLexicon> customLexicon = std::nullopt);
  KokoroTtsManager(const std::string& defaultVoice, int defaultSpeakerId, std::optional<std::filesystem::path> directory,
                   ComputeUnits computeUnits, std::shared_ptr<KokoroModelCache> modelCache,
                   std::shared_ptr<LexiconAssetManager> lexiconAssets, std::optional<TtsCustomLexicon> customLexicon);
  KokoroTtsManager(const KokoroTtsManager&) = delete;
  KokoroTtsManager& operator=(const KokoroTtsManager&) = delete;

  bool isAvailable() const;

  // Downloads (when needed), loads and warms up both variants, then initialises with them.
  void initialize(const std::optional<VoiceSet>& preloadVoices = std::nullopt);
  // Initialises with models already loaded: lexicon file, voice files (the default voice's
  // always), phoneme dictionary. Both are the engine's model work: once the process is exiting
  // they fail with the synthesis's exiting error, and exit waits for them.
  void initialize(const TtsModels& models, const std::optional<VoiceSet>& preloadVoices = std::nullopt);

  // No voice (or a blank one): the default voice when speakerId is the default speaker id,
  // else the voice at |speakerId| mod 54. No variant preference: 5 s or 15 s per chunk.
  std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                  float voiceSpeed = 1.0f, int speakerId = 0,
                                  std::optional<Variant> variantPreference = std::nullopt, bool deEss = true);
  SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                     float voiceSpeed = 1.0f, int speakerId = 0,
                                     std::optional<Variant> variantPreference = std::nullopt, bool deEss = true);
  // Whether synthesize with these arguments says anything of the text: false exactly where it
  // would fail for want of anything to say ("No valid words found in text", or a text empty once
  // brackets are stripped), so that a caller speaking many pieces can leave such a piece out.
  // Makes no audio. Throws where it cannot tell (not initialised, exit begun, a failing
  // pronunciation model).
  bool saysAnything(const std::string& text, const std::optional<std::string>& voice = std::nullopt, int speakerId = 0,
                    std::optional<Variant> variantPreference = std::nullopt);
  // Writes through a temporary file beside the destination, renamed into place: a failed
  // synthesis leaves an existing file as it was.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt, float voiceSpeed = 1.0f,
                        int speakerId = 0, std::optional<Variant> variantPreference = std::nullopt, bool deEss = true);

  // Fails (changing nothing) when the voice's file cannot be obtained.
  void setDefaultVoice(const std::string& voice, int speakerId);
  void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
  std::optional<TtsCustomLexicon> currentCustomLexicon() const;

  // Not initialised any more; loaded models stay in the model cache.
  void cleanup();

  std::string defaultVoice() const;
  int defaultSpeakerId() const;
  // The voice a synthesis with these arguments uses.
  std::string resolveVoice(const std::optional<std::string>& voice, int speakerId) const;

 private:
  static std::string normalizeVoice(const std::string& voice);
  void preloadVoiceEmbeddings(const std::optional<VoiceSet>& voices);
  void ensureVoice(const std::string& voice);
  void ensureAssets();
  // The steps of every synthesis, run inside its public call's one SynthesisInProgress.
  SynthesisResult speak(const std::string& text, const std::optional<std::string>& voice, float voiceSpeed,
                        int speakerId, std::optional<Variant> variantPreference, bool deEss);
  // Runs the operation with this manager's model cache, lexicon assets and custom lexicon bound.
  template <class Operation>
  auto withCollaborators(Operation&& operation);

  AppLogger logger_{"KokoroTtsManager"};
  const std::shared_ptr<KokoroModelCache> modelCache_;
  const std::shared_ptr<LexiconAssetManager> lexiconAssets_;
  const std::optional<std::filesystem::path> directory_;
  const ComputeUnits computeUnits_;

  // Guards the fields below; never held during synthesis, downloads or loads.
  mutable std::mutex mutex_;
  std::optional<TtsModels> ttsModels_;
  bool isInitialized_ = false;
  bool assetsReady_ = false;
  std::string defaultVoice_;
  int defaultSpeakerId_;
  VoiceSet ensuredVoices_;
  std::shared_ptr<const std::optional<TtsCustomLexicon>> customLexicon_;
};

}  // namespace vornic
