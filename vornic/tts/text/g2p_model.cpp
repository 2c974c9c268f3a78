/*
 * Turns a word into phoneme tokens by running an encoder once and a decoder repeatedly, taking the
 * best-scoring id each time. phonemize takes the mutex, has loadIfNeeded read the vocabulary and
 * both models from the Kokoro folder on first need, and then calls run, which maps characters to
 * ids, decodes and maps the ids back. The mutex guards the vocabulary, the special ids and the
 * models, and is held through the predictions, so calls on one instance run one at a time. Nothing
 * is downloaded here: the files must already be in the folder.
 */
#include "vornic/tts/text/g2p_model.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vornic/core/private_temporary_file.h"
#include "vornic/core/string_utils.h"
#include "vornic/ml/model.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/text/g2p_greedy_step.h"

namespace vornic {
namespace fs = std::filesystem;

namespace {

// An optional sign, then decimal digits, within 32 bits.
std::optional<int32_t> parseDecimalId(const std::string& key) {
  // An empty key and a lone sign both have start equal to the size and are refused on the next
  // line, which also makes reading key[0] further down valid.
  size_t start = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
  if (start == key.size()) return std::nullopt;
  for (size_t i = start; i < key.size(); ++i)
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  int64_t value = 0;
  // std::from_chars accepts a leading minus but not a plus, so a plus is stepped over: "+12" gives
  // 12 and "-12" gives -12.
  const char* first = key.data() + (key[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, key.data() + key.size(), value);
  if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool fitsInt32(const nlohmann::json& v) {
  // Large unsigned values are compared as uint64_t, because reading them as int64_t first could
  // turn them negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (!v.is_number_integer()) return false;
  int64_t x = v.get<int64_t>();
  return x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
}

// Only the variable's presence counts, whatever its value, even an empty one.
bool ciEnvironment() { return std::getenv("CI") != nullptr; }

}  // namespace

G2PModel& G2PModel::shared() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static auto& instance = *new G2PModel();
  return instance;
}

G2PModel::G2PModel() = default;
G2PModel::~G2PModel() = default;

void G2PModel::unloadForTesting() {
  std::lock_guard lock(mutex_);
  graphemeToId_.reset();
  idToPhoneme_.reset();
  bosTokenId_ = 1;
  eosTokenId_ = 2;
  unkTokenId_ = 3;
  encoder_.reset();
  decoder_.reset();
}

void G2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

void G2PModel::loadIfNeeded() {
  // idToPhoneme_ needs no test because it is set together with graphemeToId_. If a model failed to
  // load earlier, the vocabulary is read again as well.
  if (graphemeToId_ && encoder_ && decoder_) return;
  const fs::path folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory());
  const fs::path vocabPath = folder / vocabFileName;
  std::error_code ec;
  if (!fs::exists(vocabPath, ec))
    throw G2PModelError::vocabLoadFailed(std::string(vocabFileName) + " not found at " + vocabPath.string());

  // Throws the reason of the failing call itself.
  nlohmann::json json = nlohmann::json::parse(readFileContents(vocabPath));  // parse errors propagate

  auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
  if (!json.is_object()) throw invalid();
  auto g2i = json.find("grapheme_to_id");
  auto i2p = json.find("id_to_phoneme");
  if (g2i == json.end() || !g2i->is_object() || i2p == json.end() || !i2p->is_object()) throw invalid();
  for (const auto& [key, value] : g2i->items())
    if (!value.is_number_integer()) throw invalid();
  for (const auto& [key, value] : i2p->items())
    if (!value.is_string()) throw invalid();

  // Everything is collected in locals first, so a bad id throws before any member has changed.
  std::unordered_map<std::string, int32_t> graphemes;
  for (const auto& [key, value] : g2i->items()) {
    auto chars = StringUtils::graphemeClusters(key);
    // Lookups in run go one grapheme cluster at a time, so a longer key could never match and is
    // left out.
    if (chars.size() != 1) continue;
    if (!fitsInt32(value)) throw G2PModelError::vocabLoadFailed("id of '" + key + "' is outside 32 bits");
    graphemes[chars[0]] = static_cast<int32_t>(value.get<int64_t>());
  }
  std::unordered_map<int32_t, std::string> phonemes;
  for (const auto& [key, value] : i2p->items()) {
    if (auto id = parseDecimalId(key)) phonemes[*id] = value.get<std::string>();
  }
  // Starts from the current ids, so a key that is absent or not an integer keeps the value it had,
  // 1, 2 or 3 on a fresh instance.
  int32_t special[] = {bosTokenId_, eosTokenId_, unkTokenId_};
  const char* specialNames[] = {"bos_token_id", "eos_token_id", "unk_token_id"};
  for (size_t i = 0; i < 3; ++i) {
    auto it = json.find(specialNames[i]);
    if (it == json.end() || !it->is_number_integer()) continue;
    // The ids go to the encoder as 32-bit integers: one beyond them is refused, not replaced.
    if (!fitsInt32(*it)) throw G2PModelError::vocabLoadFailed(std::string(specialNames[i]) + " is outside 32 bits");
    special[i] = static_cast<int32_t>(it->get<int64_t>());
  }
  // Counted before the maps are moved from, for the log line below.
  const size_t graphemeCount = graphemes.size();
  const size_t phonemeCount = phonemes.size();
  graphemeToId_ = std::move(graphemes);
  idToPhoneme_ = std::move(phonemes);
  bosTokenId_ = special[0];
  eosTokenId_ = special[1];
  unkTokenId_ = special[2];
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " +
               std::to_string(phonemeCount) + " phonemes)");

  const fs::path encoderPath = folder / encoderFileName;
  const fs::path decoderPath = folder / decoderFileName;
  if (!fs::exists(encoderPath, ec))
    throw G2PModelError::modelLoadFailed(std::string(encoderFileName) + " not found at " + encoderPath.string());
  if (!fs::exists(decoderPath, ec))
    throw G2PModelError::modelLoadFailed(std::string(decoderFileName) + " not found at " + decoderPath.string());

  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  encoder_ = Model::load(encoderPath, configuration);
  // If this load throws, encoder_ is set but decoder_ stays null, so the next call does not take
  // the early return and loads again.
  decoder_ = Model::load(decoderPath, configuration);
  logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
  bool loadFailed = false;
  std::optional<std::vector<std::string>> answer;
  try {
    std::lock_guard lock(mutex_);
    // True only while loadIfNeeded runs, so the handler can tell a loading failure, which CI may
    // swallow, from a prediction failure, which is rethrown everywhere.
    loadFailed = true;
    loadIfNeeded();
    loadFailed = false;
    if (graphemeToId_ && idToPhoneme_ && encoder_ && decoder_) answer = run(word);
  } catch (...) {
    if (!loadFailed || !ciEnvironment()) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  return answer;
}

std::optional<std::vector<std::string>> G2PModel::run(const std::string& word) {
  std::vector<int32_t> inputIds{bosTokenId_};
  // A character the vocabulary lacks becomes the unknown id instead of failing the word. With the
  // default special ids, a three-letter word gives five ids: 1, the three letters, 2.
  for (const auto& c : StringUtils::graphemeClusters(word)) {
    auto it = graphemeToId_->find(c);
    inputIds.push_back(it == graphemeToId_->end() ? unkTokenId_ : it->second);
  }
  inputIds.push_back(eosTokenId_);

  DictionaryFeatureProvider encoderInput;
  encoderInput.set("input_ids", MultiArray::fromInts(inputIds, {1, static_cast<int64_t>(inputIds.size())}));
  MultiArray hidden;
  try {
    hidden = encoder_->prediction(encoderInput)->multiArray("encoder_hidden_states");
  } catch (const std::exception&) {
    throw G2PModelError::encoderPredictionFailed();
  }
  if (!hidden) throw G2PModelError::encoderPredictionFailed();

  std::vector<int32_t> outputIds{bosTokenId_};
  // Each step feeds the whole sequence so far back to the decoder and appends one id. The loop
  // ends at the end id or after maxDecodeSteps, which leaves at most 65 ids including the start
  // id.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const int64_t length = static_cast<int64_t>(outputIds.size());
    std::vector<int32_t> positions(static_cast<size_t>(length));
    // Positions count from 2, so a sequence of three ids gets 2, 3, 4.
    for (int64_t i = 0; i < length; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(i + 2);
    MultiArray mask({1, length, length}, MultiArrayDataType::Float32);
    float* m = mask.data<float>();
    // Puts a large negative value in the cells above the diagonal, so that a position cannot
    // attend to later ones. For length 3 these are the flat indexes 1, 2 and 5.
    for (int64_t i = 0; i < length; ++i)
      for (int64_t j = i + 1; j < length; ++j) m[i * length + j] = -10000.0f;

    DictionaryFeatureProvider decoderInput;
    decoderInput.set("decoder_input_ids", MultiArray::fromInts(outputIds, {1, length}));
    decoderInput.set("encoder_hidden_states", hidden);
    decoderInput.set("position_ids", MultiArray::fromInts(positions, {1, length}));
    decoderInput.set("causal_mask", mask);
    std::optional<int32_t> next;
    try {
      // The scores of the last position choose the next id, hence the current length is passed
      // along.
      next = G2PGreedyStep::nextId(decoder_->prediction(decoderInput)->multiArray("logits"), length);
    } catch (const std::exception&) {
      throw G2PModelError::decoderPredictionFailed();
    }
    // No id means the logits had an unusable shape; this is an error, unlike a word that yields no
    // tokens.
    if (!next) throw G2PModelError::decoderPredictionFailed();
    if (*next == eosTokenId_) break;
    outputIds.push_back(*next);
  }

  std::vector<std::string> tokens;
  for (int32_t id : outputIds) {
    // Drops the start id that seeded the sequence and any special id or 0 the decoder chose along
    // the way. An id without a phoneme entry is skipped below without an error.
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    auto it = idToPhoneme_->find(id);
    if (it != idToPhoneme_->end()) tokens.push_back(it->second);
  }
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

}  // namespace vornic
