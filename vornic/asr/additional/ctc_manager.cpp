/*
 * Runs speech through three models in a row, preprocessor, encoder and decoder, and turns the
 * decoder's logits into text with greedy CTC decoding. One recogniser holds that pipeline for both
 * languages, and the two managers own the loaded models and supply the feature names in which the
 * languages differ. A call passes through the exit rule, takes the recogniser's mutex and then
 * runs the models, so calls on one manager follow each other while separate managers do not block
 * one another.
 */
#include "vornic/asr/additional/ctc_manager.h"

#include "vornic/asr/additional/ctc_decoding.h"
#include "vornic/asr/additional/short_form_audio.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

namespace detail {

// Keeps the vocabulary by reference, so the caller's object must outlive the recogniser; the three
// models are shared and stay alive with it.
CtcRecognizer::CtcRecognizer(std::shared_ptr<Model> preprocessor, std::shared_ptr<Model> encoder,
                             std::shared_ptr<Model> decoder, const AsrVocabulary& vocabulary, int blankId,
                             int maxAudioSamples, int sampleRate, CtcFeatureNames names, const char* loggerCategory)
    : preprocessor_(std::move(preprocessor)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      vocabulary_(vocabulary),
      blankId_(blankId),
      maxAudioSamples_(maxAudioSamples),
      sampleRate_(sampleRate),
      names_(std::move(names)),
      logger_(loggerCategory) {}

std::string CtcRecognizer::transcribe(std::span<const float> audio, std::optional<int> audioLength) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    // Waits for the mutex as part of this call's work, which is why the work object exists before
    // the lock. The lock is held until the text is decoded.
    const auto lock = ExitRule::lockFor(mutex_, work);
    return run(audio, audioLength, work);
  });
}

std::string CtcRecognizer::transcribe(const std::filesystem::path& audioURL) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  return work.run([&] {
    // The file is read and converted before the mutex is taken, so slow file access does not hold
    // up another transcription.
    const std::vector<float> samples = readShortFormAudioFile(audioURL, sampleRate_);
    const auto lock = ExitRule::lockFor(mutex_, work);
    return run(samples, std::nullopt, work);
  });
}

// Must be called with the mutex held. Each model's output is checked before it is fed to the next,
// so a missing feature ends the call with a processingFailed error naming the stage it came from.
std::string CtcRecognizer::run(std::span<const float> audio, std::optional<int> audioLength,
                               const ExitRule::ModelWork& work) {
  // Fits the audio to maxAudioSamples_ and yields the sample array together with its length, which
  // the preprocessor takes as two separate inputs.
  const ShortFormInput input = makeShortFormInput(audio, audioLength, maxAudioSamples_, logger_);

  // Checked again before each of the three predictions, so that an exit during one model keeps the
  // next from starting.
  work.step();
  auto mel = preprocessor_->prediction(
      DictionaryFeatureProvider({{"audio_signal", input.audio}, {names_.lengthInput, input.length}}));
  MultiArray melFeatures = mel->multiArray(names_.melOutput);
  MultiArray melLength = mel->multiArray("mel_length");
  if (!melFeatures || !melLength) throw ASRError::processingFailed(names_.preprocessorMissing);

  work.step();
  // The mel length travels with the features, under input names that depend on the language:
  // Mandarin feeds the mel features in as "audio_signal", the name the preprocessor uses for raw
  // samples.
  auto encoded = encoder_->prediction(
      DictionaryFeatureProvider({{names_.encoderMelInput, melFeatures}, {names_.encoderLengthInput, melLength}}));
  MultiArray encoderOutput = encoded->multiArray("encoder_output");
  if (!encoderOutput) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");

  work.step();
  auto decoded = decoder_->prediction(DictionaryFeatureProvider({{"encoder_output", encoderOutput}}));
  MultiArray logits = decoded->multiArray("ctc_logits");
  if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
  return greedyCtcDecode(logits, vocabulary_, blankId_);
}

}  // namespace detail

// The recogniser takes a reference to models_.vocabulary, so models_ has to stay declared before
// recognizer_ in the class: members are built in declaration order and destroyed in reverse. The
// braced names are matched to CtcFeatureNames by position.
CtcJaManager::CtcJaManager(CtcJaModels models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)),
      recognizer_(models_.preprocessor, models_.encoder, models_.decoder, models_.vocabulary, models_.blankId,
                  maxAudioSamples, sampleRate,
                  {"length", "mel_features", "mel_features", "mel_length",
                   "Failed to extract mel_features or mel_length from preprocessor output"},
                  "CtcJaManager") {}

std::unique_ptr<CtcJaManager> CtcJaManager::load(const std::optional<ModelConfiguration>& configuration,
                                                 const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    const auto folder = CtcJaModels::download(std::nullopt, false, progressHandler);
    // 240000 samples at 16000 per second are 15 seconds of audio. The manager is built on the heap
    // because its recogniser holds a mutex and so cannot be moved.
    return std::make_unique<CtcJaManager>(CtcJaModels::load(folder, configuration, progressHandler), 240000, 16000);
  });
}

std::string CtcJaManager::transcribe(std::span<const float> audio, std::optional<int> audioLength) {
  return recognizer_.transcribe(audio, audioLength);
}

std::string CtcJaManager::transcribe(const std::filesystem::path& audioURL) { return recognizer_.transcribe(audioURL); }

CtcZhCnManager::CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)),
      recognizer_(models_.preprocessor, models_.encoder, models_.decoder, models_.vocabulary, models_.blankId,
                  maxAudioSamples, sampleRate,
                  {"audio_length", "mel", "audio_signal", "length",
                   "Failed to extract mel or mel_length from preprocessor output"},
                  "CtcZhCnManager") {}

std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<ModelConfiguration>& configuration,
                                                     const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    // The two false arguments ask for a single encoder and no forced download; the same
    // useInt8Encoder then goes to load, which picks the encoder by it.
    const auto folder = CtcZhCnModels::download(std::nullopt, useInt8Encoder, false, false, progressHandler);
    return std::make_unique<CtcZhCnManager>(CtcZhCnModels::load(folder, useInt8Encoder, configuration, progressHandler),
                                            240000, 16000);
  });
}

std::string CtcZhCnManager::transcribe(std::span<const float> audio, std::optional<int> audioLength) {
  return recognizer_.transcribe(audio, audioLength);
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) {
  return recognizer_.transcribe(audioURL);
}

}  // namespace vornic
