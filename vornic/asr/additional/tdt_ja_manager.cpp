/*
 * Turns up to one model window of Japanese speech into text by running preprocessor, encoder and a
 * token-and-duration decoder in sequence, each fed with the arrays the one before it returned.
 * Both public transcription calls end in the same private routine, which expects the mutex to be
 * held and the audio to be at 16 kHz. Decoding works on a state local to the call, so nothing
 * carries over from one recording to the next.
 */
#include "vornic/asr/additional/tdt_ja_manager.h"

#include "vornic/asr/additional/short_form_audio.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/piece_vocabulary.h"

namespace vornic {

ASRConfig TdtJaManager::japaneseConfig() {
  ASRConfig config;
  config.sampleRate = 16000;
  config.encoderHiddenSize = 1024;
  config.streamingEnabled = true;
  config.streamingThreshold = 480000;
  config.tdtConfig.includeTokenDuration = true;
  config.tdtConfig.maxSymbolsPerStep = 10;
  config.tdtConfig.durationBins = {0, 1, 2, 3, 4};
  // TdtJaModels::blankId defaults to this same constant. Decoder and text conversion must agree on
  // the blank, or blanks would reach the text or a real token would vanish from it.
  config.tdtConfig.blankId = TdtJaModels::kBlankId;
  config.tdtConfig.boundarySearchFrames = 20;
  config.tdtConfig.maxTokensPerChunk = 150;
  config.tdtConfig.consecutiveBlankLimit = 5;
  return config;
}

// `config_` is declared before `tdtDecoder_`, and members are initialised in declaration order, so
// the decoder is built from finished settings. Keep that order in the class.
TdtJaManager::TdtJaManager(TdtJaModels models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)),
      maxAudioSamples_(maxAudioSamples),
      sampleRate_(sampleRate),
      config_(japaneseConfig()),
      tdtDecoder_(config_),
      decoderState_(2) {}

// Download and loading share one piece of model work, and the progress handler is passed to both
// stages. The window is 240000 samples, which at 16000 per second is 15 s.
std::unique_ptr<TdtJaManager> TdtJaManager::load(const std::optional<ModelConfiguration>& configuration,
                                                 const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    const auto folder = TdtJaModels::download(std::nullopt, false, progressHandler);
    return std::make_unique<TdtJaManager>(TdtJaModels::load(folder, configuration, progressHandler), 240000, 16000);
  });
}

std::string TdtJaManager::transcribe(std::span<const float> audio, std::optional<int> audioLength) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    // The lock is waited for inside the model work, so that exit can end the wait for another
    // transcription.
    const auto lock = ExitRule::lockFor(mutex_, work);
    return run(audio, audioLength, work);
  });
}

std::string TdtJaManager::transcribe(const std::filesystem::path& audioURL) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    // The recogniser always takes 16 kHz, whatever sampleRate says.
    const std::vector<float> samples = detail::readShortFormAudioFile(audioURL, 16000);
    // Taken only after the file has been read and converted, so slow file work does not hold up
    // another transcription.
    const auto lock = ExitRule::lockFor(mutex_, work);
    return run(samples, std::nullopt, work);
  });
}

void TdtJaManager::resetDecoderState() {
  // Waits for a running transcription to finish, because that call also replaces the stored state
  // at its end.
  std::lock_guard lock(mutex_);
  decoderState_ = TdtDecoderState(2);
}

std::string TdtJaManager::run(std::span<const float> audio, std::optional<int> audioLength,
                              const ExitRule::ModelWork& work) {
  const detail::ShortFormInput input = detail::makeShortFormInput(audio, audioLength, maxAudioSamples_, logger_);

  work.step();
  auto mel = models_.preprocessor->prediction(
      DictionaryFeatureProvider({{"audio_signal", input.audio}, {"length", input.length}}));
  MultiArray melFeatures = mel->multiArray("mel_features");
  MultiArray melLength = mel->multiArray("mel_length");
  // A missing output shows up as an empty array and is reported here, before it could be passed to
  // the next model.
  if (!melFeatures || !melLength) throw ASRError::processingFailed("Failed to get preprocessor output");

  work.step();
  auto encoded = models_.encoder->prediction(
      DictionaryFeatureProvider({{"mel_features", melFeatures}, {"mel_length", melLength}}));
  MultiArray encoderOutput = encoded->multiArray("encoder_output");
  MultiArray encoderLength = encoded->multiArray("encoder_length");
  if (!encoderOutput || !encoderLength) throw ASRError::processingFailed("Failed to get encoder output");
  // The encoder may report its length as an integer or as a float; 188.0 becomes 188 frames.
  const int frames = encoderLength.dataType() == MultiArrayDataType::Int32 ? encoderLength.intAt(0)
                                                                          : static_cast<int>(encoderLength.floatAt(0));

  // The stored state is always fresh, so a fresh working state equals a copy of it; its arrays
  // are written in place by the decoder and must not be shared with the stored one.
  TdtDecoderState working(2);
  work.step();
  const TdtHypothesis hypothesis = tdtDecoder_.decodeWithTimings(encoderOutput, frames, frames, *models_.decoder,
                                                                 *models_.joint, working, 0, true, 0);
  // Only the first 20 ids are logged, which keeps the line short for long speech.
  std::string listed = "[";
  for (size_t i = 0; i < hypothesis.ySequence.size() && i < 20; ++i) {
    listed += (i ? ", " : "") + std::to_string(hypothesis.ySequence[i]);
  }
  logger_.info("Decoded tokens: " + listed + "]");
  const std::string text = tokensToText(hypothesis.ySequence);
  logger_.info("Final text: '" + text + "'");
  // An exception further up skips this line without harm: the decoder wrote only to `working`, so
  // the stored state is still fresh.
  decoderState_ = TdtDecoderState(2);
  return text;
}

std::string TdtJaManager::tokensToText(const std::vector<int>& ids) const {
  return piecesToText(ids, models_.vocabulary,
                      {.trim = CharacterSets::Set::spaceSeparatorOrTab, .skipId = models_.blankId});
}

}  // namespace vornic
