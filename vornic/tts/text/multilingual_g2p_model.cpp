/*
 * Turns a word into phoneme characters with an encoder and a decoder model that work on bytes, and
 * ties language codes to Kokoro voice prefixes. phonemize() takes the mutex, loads both models
 * when needed and calls run(), which puts the language in front of the word, encodes it once and
 * decodes one id per step. The mutex is held through loading and prediction, so calls run one at a
 * time.
 */
#include "vornic/tts/text/multilingual_g2p_model.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "vornic/ml/model.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/text/g2p_greedy_step.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic {
namespace fs = std::filesystem;

namespace {

struct LanguageInfo {
  std::string_view code;
  std::string_view female;
  std::string_view male;
};

// value_ indexes this table, so the row order must match the numbering of the languages.
constexpr std::array<LanguageInfo, 9> kLanguages = {{
    {"eng-us", "af", "am"},
    {"eng-uk", "bf", "bm"},
    {"spa", "ef", "em"},
    {"fra", "ff", "fm"},
    {"hin", "hf", "hm"},
    {"ita", "if", "im"},
    {"jpn", "jf", "jm"},
    {"por-bz", "pf", "pm"},
    {"cmn", "zf", "zm"},
}};

}  // namespace

const std::array<MultilingualG2PLanguage, 9>& MultilingualG2PLanguage::allCases() {
  static const std::array<MultilingualG2PLanguage, 9> cases = {
      americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese};
  return cases;
}

std::string_view MultilingualG2PLanguage::rawValue() const { return kLanguages[value_].code; }

// For "spa" this gives "<spa>: ", the text run() puts before the word.
std::string MultilingualG2PLanguage::prefix() const { return "<" + std::string(rawValue()) + ">: "; }

std::array<std::string_view, 2> MultilingualG2PLanguage::voicePrefixes() const {
  return {kLanguages[value_].female, kLanguages[value_].male};
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view code) {
  for (auto language : allCases())
    if (language.rawValue() == code) return language;
  return std::nullopt;
}

// The first two characters decide: "ef_x" gives the "spa" language; an unknown pair or a shorter
// name gives nothing.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
  auto chars = text::characters(voice);
  if (chars.size() < 2) return std::nullopt;
  const std::string head = chars[0] + chars[1];
  for (auto language : allCases())
    for (auto p : language.voicePrefixes())
      if (head == p) return language;
  return std::nullopt;
}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static auto& instance = *new MultilingualG2PModel();
  return instance;
}

MultilingualG2PModel::MultilingualG2PModel() = default;
MultilingualG2PModel::~MultilingualG2PModel() = default;

void MultilingualG2PModel::unloadForTesting() {
  std::lock_guard lock(mutex_);
  encoder_.reset();
  decoder_.reset();
}

void MultilingualG2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

// The caller must hold mutex_. If the decoder fails to load after the encoder was stored, the test
// below fails on the next call and both are loaded again.
void MultilingualG2PModel::loadIfNeeded() {
  if (encoder_ && decoder_) return;
  const fs::path folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory());
  const fs::path encoderPath = folder / encoderFileName;
  const fs::path decoderPath = folder / decoderFileName;
  std::error_code ec;
  if (!fs::exists(encoderPath, ec))
    throw MultilingualG2PError::modelLoadFailed(std::string(encoderFileName) + " not found at " + encoderPath.string());
  if (!fs::exists(decoderPath, ec))
    throw MultilingualG2PError::modelLoadFailed(std::string(decoderFileName) + " not found at " + decoderPath.string());
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  encoder_ = Model::load(encoderPath, configuration);
  decoder_ = Model::load(decoderPath, configuration);
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
  bool loadFailed = false;
  std::optional<std::vector<std::string>> answer;
  try {
    std::lock_guard lock(mutex_);
    // Raised for the time of loading only, so the handler can tell a load failure from a failed
    // prediction.
    loadFailed = true;
    loadIfNeeded();
    loadFailed = false;
    if (encoder_ && decoder_) answer = run(word, language);
  } catch (...) {
    // Only a load failure with CI set, to whatever value, becomes an empty answer; other errors go
    // on to the caller.
    if (!loadFailed || std::getenv("CI") == nullptr) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  return answer;
}

std::optional<std::vector<std::string>> MultilingualG2PModel::run(const std::string& word,
                                                                  MultilingualG2PLanguage language) {
  const std::string text = language.prefix() + word;
  std::vector<int32_t> inputIds;
  inputIds.reserve(text.size());
  // One id per UTF-8 byte, not per character: "<spa>: sí" is 10 bytes and gives 10 ids.
  for (unsigned char byte : text) inputIds.push_back(static_cast<int32_t>(byte) + byteOffset);
  const std::vector<int64_t> inputShape{1, static_cast<int64_t>(inputIds.size())};
  // All ones, as a single text has no padding; the decoder steps reuse it.
  MultiArray attentionMask = MultiArray::fromInts(std::vector<int32_t>(inputIds.size(), 1), inputShape);

  DictionaryFeatureProvider encoderInput;
  encoderInput.set("input_ids", MultiArray::fromInts(inputIds, inputShape));
  encoderInput.set("attention_mask", attentionMask);
  MultiArray hidden;
  try {
    hidden = encoder_->prediction(encoderInput)->multiArray("last_hidden_state");
  } catch (const std::exception&) {
    throw MultilingualG2PError::encoderPredictionFailed();
  }
  if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

  std::vector<int32_t> produced;
  // Each step feeds the start token and everything produced so far again, so the input grows by
  // one id. Reaching maxDecodeSteps is not an error: what was produced until then is used.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    std::vector<int32_t> decoderIds{padTokenId};
    decoderIds.insert(decoderIds.end(), produced.begin(), produced.end());
    const int64_t length = static_cast<int64_t>(decoderIds.size());
    DictionaryFeatureProvider decoderInput;
    decoderInput.set("decoder_input_ids", MultiArray::fromInts(decoderIds, {1, length}));
    decoderInput.set("encoder_hidden_states", hidden);
    decoderInput.set("encoder_attention_mask", attentionMask);
    std::optional<int32_t> next;
    try {
      next = G2PGreedyStep::nextId(decoder_->prediction(decoderInput)->multiArray("logits"), length);
    } catch (const std::exception&) {
      throw MultilingualG2PError::decoderPredictionFailed();
    }
    if (!next) throw MultilingualG2PError::decoderPredictionFailed();
    if (*next == eosTokenId) break;
    produced.push_back(*next);
  }

  std::string bytes;
  for (int32_t id : produced) {
    int32_t byte = id - byteOffset;
    // Undoes the shift made on input; ids outside the byte range are dropped.
    if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
  }
  // Checked on the joined bytes because one character may span several ids: "ə" is 0xC9 0x99. A
  // sequence cut off at the step limit makes the whole answer nothing.
  if (bytes.empty() || !text::isValidUTF8(bytes)) return std::nullopt;

  std::vector<std::string> characters;
  for (auto& c : text::characters(bytes)) {
    bool onlyBlank = true;
    // Characters made of spaces and tabs are dropped, so a blank answer gives an empty list rather
    // than nullopt.
    for (char ch : c) onlyBlank = onlyBlank && (ch == ' ' || ch == '\t');
    if (!onlyBlank) characters.push_back(std::move(c));
  }
  return characters;
}

}  // namespace vornic
