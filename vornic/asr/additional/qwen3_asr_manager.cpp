/*
 * Turns audio samples or a mel spectrogram into text by running the recogniser's stages in a fixed
 * order. The public transcription calls meet in transcribeLocked, which encodes the audio, builds
 * a prompt sized by the encoder's result, replaces the prompt's audio placeholders with the
 * encoded frames, lets the decoder generate token ids and turns those into text. The model bundle
 * is a member shared by loading and transcription, so both hold the same mutex while they use it.
 * The stages themselves are static and receive the models as an argument, so they work on a bundle
 * without touching the manager's state.
 */
#include "vornic/asr/additional/qwen3_asr_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "vornic/asr/additional/qwen3_generation.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/character_sets.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/feature_value.h"

namespace vornic {

namespace {

using Language = Qwen3AsrConfig::Language;
// Equal to the decoder's hidden size (both 1,024), which is what lets embedAndMerge put an audio
// frame where a token embedding was.
constexpr int64_t kFrameWidth = Qwen3AsrConfig::encoderOutputDim;

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Code points of UTF-8 text that is known to be valid (it came from parsed JSON).
std::vector<char32_t> scalarsOf(const std::string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and its remaining low bits start the value. For C4 A0 the
    // length is 2, C4 & 1F = 4, and 4 << 6 | 20 (hex) gives U+0120, the character that
    // bpeUnicodeToByte maps back to a space.
    const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t scalar = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < length && i + k < text.size(); ++k)
      scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(scalar);
    i += length;
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is not one.
size_t validSequenceLength(const std::string& bytes, size_t at) {
  // Reads without a bounds check: the caller guarantees byte 0, and the length test below must
  // pass before any later byte is read.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte without a lead, or a value that can't begin a sequence (C0, C1, F5 to
    // FF).
    return 0;
  }
  // A sequence cut off by the end of the text. This must stay ahead of the reads of the second and
  // later bytes.
  if (at + length > bytes.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

// Keeps every well-formed sequence and drops the bytes that belong to none, so one cut
// character does not cost the rest of the text.
std::string dropInvalidUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = validSequenceLength(bytes, i);
    if (length == 0) {
      // Advances one byte, not the length the lead announced, so a good character right after a
      // broken one survives. In E4 BD 41 the first two bytes are dropped one by one and "A" is
      // kept.
      ++i;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, ComputeUnits computeUnits) {
  const ExitRule::ModelWork work(throwQwen3LoadingExiting);
  work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    // The assignment happens after load has returned, so an exception leaves the earlier bundle
    // installed. Until then both bundles can be in memory. The lock is held for the whole load, so
    // transcriptions wait for it.
    models_ = Qwen3AsrModels::load(folder, computeUnits);
    logger_.info("Qwen3-ASR models (2-model pipeline) loaded successfully");
  });
}

void Qwen3AsrManager::loadModels(Qwen3AsrModels models) {
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  logger_.info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// Waits for the mutex like the other operations, so it can block for as long as a running load or
// transcription takes.
bool Qwen3AsrManager::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                                        int64_t maxNewTokens) {
  // Checked before the lock is requested, so bad input fails at once even while another
  // transcription runs.
  if (!allFinite(audioSamples)) throw Qwen3AsrError::generationFailed("Audio holds NaN or infinite samples");
  const ExitRule::ModelWork work(throwQwen3TranscriptionExiting);
  return work.run([&] {
    // Taken before the mel computation because the extractor is a member shared by concurrent
    // callers.
    const auto lock = ExitRule::lockFor(mutex_, work);
    const auto mel = melExtractor_.compute(audioSamples);
    // Has to be refused here: transcribeLocked accepts an empty spectrogram and would answer a
    // prompt without audio.
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    work.step();
    return transcribeLocked(mel, language, maxNewTokens);
  });
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, std::optional<Language> language,
                                        int64_t maxNewTokens) {
  // The English name is one of the spellings Language::from accepts, so it resolves to the same
  // language later. Passing an optional string also selects the string overload instead of calling
  // this one again.
  return transcribe(audioSamples, language ? std::optional<std::string>(language->englishName()) : std::nullopt,
                    maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
  const ExitRule::ModelWork work(throwQwen3TranscriptionExiting);
  return work.run([&] {
    const auto lock = ExitRule::lockFor(mutex_, work);
    return transcribeLocked(melSpectrogram, language, maxNewTokens);
  });
}

// The caller must hold mutex_. The mutex is not recursive, so nothing in here may call a public
// method that locks it, such as isLoaded.
std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                                              const std::optional<std::string>& language, int64_t maxNewTokens) {
  if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
  // Missing rows would otherwise be encoded as zeros by createMelInput. Rows beyond 128 pass this
  // test and are ignored there.
  if (!melSpectrogram.empty() && static_cast<int64_t>(melSpectrogram.size()) < Qwen3AsrConfig::numMelBins)
    throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(melSpectrogram.size()) +
                                          " rows, expected " + std::to_string(Qwen3AsrConfig::numMelBins));
  const auto started = std::chrono::steady_clock::now();
  std::optional<Language> resolved;
  if (language) {
    resolved = Language::from(*language);
    // Leaves `resolved` empty, so the prompt carries no language instruction.
    if (!resolved) logger_.error("Unknown language '" + *language + "', using automatic detection");
  }

  auto stage = std::chrono::steady_clock::now();
  const auto features = encodeAudio(melSpectrogram, *models_);
  const double audioTime = secondsSince(stage);
  // Needs the encoder's result, since the prompt holds one placeholder per feature frame. For 250
  // mel frames the encoder gives 13 + 13 + 7 = 33 frames, and the prompt without a language has 15
  // + 33 = 48 tokens.
  const auto prompt = buildPromptTokens(static_cast<int64_t>(features.size()), resolved);
  stage = std::chrono::steady_clock::now();
  const auto embeddings = embedAndMerge(prompt, features, *models_);
  const double embedTime = secondsSince(stage);
  stage = std::chrono::steady_clock::now();
  const auto ids = Qwen3Generation::generate(embeddings, static_cast<int64_t>(prompt.size()), maxNewTokens, *models_,
                                             rope_, logger_);
  const double genTime = secondsSince(stage);
  std::string text = decodeTokens(ids, models_->vocabulary);
  logger_.debug("Timing: audio=" + formatted("%.2f", audioTime) + "s embed=" + formatted("%.2f", embedTime) +
                "s gen=" + formatted("%.2f", genTime) + "s total=" + formatted("%.2f", secondsSince(started)) +
                "s prompt=" + std::to_string(prompt.size()) + " decoded=" + std::to_string(ids.size()));
  return text;
}

MultiArray Qwen3AsrManager::createMelInput(const std::vector<std::vector<float>>& melSpectrogram, int64_t offset,
                                           int64_t windowSize, int64_t padTo) {
  const int64_t bins = Qwen3AsrConfig::numMelBins;
  MultiArray input({1, bins, padTo}, MultiArrayDataType::Float32);
  float* out = input.data<float>();
  const int64_t rows = std::min<int64_t>(bins, static_cast<int64_t>(melSpectrogram.size()));
  for (int64_t m = 0; m < rows; ++m) {
    const auto& row = melSpectrogram[m];
    // Clamping at 0 covers a row that ends before the offset, and the upper bound keeps a row from
    // spilling into the next one. With 250 frames, offset 200, a window of 50 and padTo 100, 50
    // values are copied and columns 50 to 99 stay zero.
    const int64_t available = std::clamp<int64_t>(static_cast<int64_t>(row.size()) - offset, 0, std::min(windowSize, padTo));
    if (available > 0) std::copy_n(row.begin() + offset, available, out + m * padTo);
  }
  return input;
}

std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(const std::vector<std::vector<float>>& melSpectrogram,
                                                             const Qwen3AsrModels& models) {
  // This stage can be called without transcribe, so it opens its own model work; the step in the
  // loop lets process exit end a long recording between windows.
  const ExitRule::ModelWork work(throwQwen3TranscriptionExiting);
  // The first row sets the length for all bins; a shorter row is filled up with zeros by
  // createMelInput.
  const int64_t frames = melSpectrogram.empty() ? 0 : static_cast<int64_t>(melSpectrogram.front().size());
  const int64_t window = Qwen3AsrConfig::melWindowSize;
  std::vector<std::vector<float>> features;
  for (int64_t start = 0; start < frames; start += window) {
    const int64_t n = std::min(window, frames - start);
    work.step();
    DictionaryFeatureProvider input;
    // A short last window is still padded to 100 frames, so the encoder sees one input shape
    // throughout.
    input.set("mel_input", FeatureValue::fromMultiArray(createMelInput(melSpectrogram, start, n, window)));
    const auto output = models.audioEncoder->prediction(input);
    const MultiArray audio = output->multiArray("audio_features");
    if (!audio) throw Qwen3AsrError::encoderFailed("No audio_features output");
    // Frames past this count stem from zero padding and are left out. The rounding up gives (50 +
    // 7) / 8 = 7 for 50 mel frames and 1 for a single one; for a full window it would give 13 as
    // well.
    const int64_t valid = n == window ? Qwen3AsrConfig::outputFramesPerWindow
                                      : (n + Qwen3AsrConfig::convDownsampleFactor - 1) / Qwen3AsrConfig::convDownsampleFactor;
    // Must precede the copy below, which reads through a raw pointer. A larger output is accepted,
    // and its surplus ignored.
    if (audio.count() < valid * kFrameWidth)
      throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(audio.count()) + " values, expected " +
                                         std::to_string(valid * kFrameWidth) + " for " + std::to_string(valid) +
                                         " frames of " + std::to_string(kFrameWidth));
    for (int64_t f = 0; f < valid; ++f) {
      std::vector<float> frame(kFrameWidth);
      // The block copy is valid for densely packed 32-bit floats; other types or layouts are read
      // value by value through floatAt.
      if (audio.dataType() == MultiArrayDataType::Float32 && audio.isContiguous()) {
        std::copy_n(audio.data<float>() + f * kFrameWidth, kFrameWidth, frame.begin());
      } else {
        for (int64_t k = 0; k < kFrameWidth; ++k) frame[k] = audio.floatAt(f * kFrameWidth + k);
      }
      features.push_back(std::move(frame));
    }
  }
  return features;
}

// The two tables below are never destroyed: a transcription that exit waits for may still read
// them while exit destroys static objects.
const std::vector<int32_t>& Qwen3AsrManager::taskTokens(Language language) {
  static const auto* table = new std::map<int, std::vector<int32_t>>([] {
    const std::map<int, std::vector<int32_t>> own = {
        {Language::chinese, {8449}},       {Language::english, {6364}},     {Language::cantonese, {56782, 26730}},
        {Language::arabic, {17900}},       {Language::german, {6581}},      {Language::french, {8620}},
        {Language::spanish, {14610}},      {Language::portuguese, {42322}}, {Language::indonesian, {66986}},
        {Language::italian, {15333}},      {Language::korean, {15791}},     {Language::russian, {10479}},
        {Language::thai, {40764}},         {Language::vietnamese, {48416}}, {Language::japanese, {11411}},
        {Language::turkish, {38703}},      {Language::hindi, {43083}},      {Language::malay, {80985}},
        {Language::dutch, {19227}},        {Language::swedish, {54259}},    {Language::danish, {39093}},
        {Language::finnish, {56391}},      {Language::polish, {34827}},     {Language::czech, {51728}},
        {Language::filipino, {66847}},     {Language::persian, {59181}},    {Language::greek, {18173}},
        {Language::hungarian, {57751}},    {Language::macedonian, {17067, 103881}}, {Language::romanian, {56949}},
    };
    std::map<int, std::vector<int32_t>> out;
    for (const auto& [language, ids] : own) {
      // Shared opening, then the language's own ids, then a shared ending. French becomes 3246,
      // 56541, 279, 7461, 311, 8620, 1467, 13.
      std::vector<int32_t> tokens = {3246, 56541, 279, 7461, 311};
      tokens.insert(tokens.end(), ids.begin(), ids.end());
      tokens.insert(tokens.end(), {1467, 13});
      out[language] = std::move(tokens);
    }
    return out;
  }());
  // Throws std::out_of_range for a language without an entry, so a case added to the enum needs a
  // row in this table too.
  return table->at(static_cast<int>(language));
}

std::vector<int32_t> Qwen3AsrManager::buildPromptTokens(int64_t numAudioFrames, std::optional<Language> language) {
  // The literals here and below repeat the token constants of Qwen3AsrConfig and must change with
  // them. The system turn is opened even without a language and then stays empty.
  std::vector<int32_t> tokens = {151644, 8948, 198};
  if (language) {
    const auto& task = taskTokens(*language);
    tokens.insert(tokens.end(), task.begin(), task.end());
  }
  tokens.insert(tokens.end(), {151645, 198, 151644, 872, 198, 151669});
  // A negative count is raised to 0 because the conversion to size_t would turn it into a huge
  // one.
  tokens.insert(tokens.end(), static_cast<size_t>(std::max<int64_t>(numAudioFrames, 0)),
                static_cast<int32_t>(Qwen3AsrConfig::audioTokenId));
  // Closes the audio and the user turn, then opens the assistant turn, so what the decoder
  // generates next is the answer.
  tokens.insert(tokens.end(), {151670, 151645, 198, 151644, 77091, 198});
  return tokens;
}

std::vector<std::vector<float>> Qwen3AsrManager::embedAndMerge(const std::vector<int32_t>& promptTokens,
                                                               const std::vector<std::vector<float>>& audioFeatures,
                                                               const Qwen3AsrModels& models) {
  auto rows = models.embeddingWeights->embeddings(promptTokens);
  size_t next = 0;
  for (size_t i = 0; i < promptTokens.size(); ++i) {
    // Placeholders are filled in order, the first with the first frame. If the frames run out, the
    // remaining placeholders keep their token embedding; surplus frames go unused.
    if (promptTokens[i] == Qwen3AsrConfig::audioTokenId && next < audioFeatures.size()) rows[i] = audioFeatures[next++];
  }
  return rows;
}

const std::unordered_map<uint32_t, uint8_t>& Qwen3AsrManager::bpeUnicodeToByte() {
  static const auto* table = new std::unordered_map<uint32_t, uint8_t>([] {
    std::unordered_map<uint32_t, uint8_t> out;
    uint32_t shifted = 256;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // The 188 printable bytes map to themselves and the other 68 take 256 to 323 in ascending
      // order, so the loop order matters: newline (10) is 266 and space (32) is 288.
      out[printable ? b : shifted++] = static_cast<uint8_t>(b);
    }
    return out;
  }());
  return *table;
}

std::string Qwen3AsrManager::decodeTokens(const std::vector<int32_t>& ids, const Qwen3Vocabulary& vocabulary) {
  auto begin = ids.begin();
  // Whatever was generated up to and including the first marker is dropped; if the marker is the
  // last id, the text is empty.
  if (auto marker = std::find(ids.begin(), ids.end(), static_cast<int32_t>(Qwen3AsrConfig::asrTextTokenId));
      marker != ids.end())
    begin = marker + 1;
  std::string joined;
  for (auto it = begin; it != ids.end(); ++it) {
    // An id without a vocabulary entry adds nothing to the text.
    if (auto piece = vocabulary.find(*it); piece != vocabulary.end()) joined += piece->second;
  }
  const auto& table = bpeUnicodeToByte();
  std::string bytes;
  bytes.reserve(joined.size());
  // Pieces are joined before this mapping and validated after it, because one character's bytes
  // may be spread over several tokens. Checking piece by piece would discard both halves.
  for (char32_t scalar : scalarsOf(joined)) {
    if (auto byte = table.find(static_cast<uint32_t>(scalar)); byte != table.end())
      bytes.push_back(static_cast<char>(byte->second));
  }
  // Trimming comes last, on well-formed text, and also removes the space that a first piece may
  // begin with.
  return CharacterSets::trim(dropInvalidUtf8(bytes), CharacterSets::Set::unicodeWhiteSpace);
}

}  // namespace vornic
