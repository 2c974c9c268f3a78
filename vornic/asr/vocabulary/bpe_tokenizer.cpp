/*
 * Loads a BPE tokenizer from JSON and encodes text by applying its merge rules in rank order. load
 * reads the file and hands its text to fromJSON, which validates the model and fills the
 * vocabulary, merge, rank and added-token tables before returning the object as const. encode then
 * works from those tables without changing them: it normalizes the text, splits it into graphemes,
 * merges neighbouring pieces until no rule applies, and maps what remains to ids.
 */
#include "vornic/asr/vocabulary/bpe_tokenizer.h"

#include <fstream>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "vornic/asr/vocabulary/vocabulary_text.h"

namespace fs = std::filesystem;

namespace vornic {

namespace {

constexpr const char* kBoundary = "\u2581";

// The rank table's key for a pair: the left piece's length keeps any two pairs apart.
void pairKey(std::string& key, const std::string& left, const std::string& right) {
  // "ab" + "c" gives "2:abc" while "a" + "bc" gives "1:abc". The caller's buffer is reused, which
  // spares an allocation per lookup.
  key.clear();
  key += std::to_string(left.size());
  key += ':';
  key += left;
  key += right;
}

// "left right", leading spaces ignored; the right piece keeps any further spaces.
bool splitMerge(const std::string& rule, std::pair<std::string, std::string>& out) {
  // "  a b c" splits into "a" and "b c"; "a" and "a " have no right piece and are refused.
  size_t start = rule.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  const size_t space = rule.find(' ', start);
  if (space == std::string::npos || space + 1 >= rule.size()) return false;
  out.first = rule.substr(start, space - start);
  out.second = rule.substr(space + 1);
  return true;
}

// A token id names a column of the CTC model's log-probabilities: from 0 up, within an int, as
// written (the JSON reader would wrap 2^64 - 1 to -1, the spotter's wildcard, and cut 2^32 to 0).
std::optional<int> tokenId(const nlohmann::json& id) {
  // The library's is_number_integer is also true for unsigned values, so the unsigned case has to
  // be tested first. 3000000000 exceeds the int maximum of 2147483647 and gives nullopt, as does a
  // fraction or a string.
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(value);
  } else if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<int>::max()) return static_cast<int>(value);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  std::error_code ec;
  // With an error code, exists returns false instead of throwing, so a path that cannot be
  // examined is also reported as not found.
  if (!fs::exists(file, ec)) throw Error::fileNotFound(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open tokenizer file", file, std::make_error_code(std::errc::io_error));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("cannot read tokenizer file", file, std::make_error_code(std::errc::io_error));
  return fromJSON(buffer.str());
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::fromJSON(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text);
  if (!json.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  auto model = json.find("model");
  if (model == json.end() || !model->is_object()) throw Error::missingField("model");
  auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

  // The constructor is private, which rules out make_shared. The object stays mutable here and
  // becomes const on return.
  std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
  for (const auto& [piece, id] : vocab->items()) {
    const auto value = tokenId(id);
    // One unusable id rejects the whole model rather than leaving a gap in the vocabulary.
    if (!value) throw Error::missingField("model.vocab");
    tokenizer->vocab_[piece] = *value;
  }

  auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
  for (const auto& rule : *merges)
    if (!rule.is_string()) throw Error::missingField("model.merges");
  std::string key;
  for (const auto& rule : *merges) {
    std::pair<std::string, std::string> pair;
    // A rule that does not split is dropped and takes no rank, so ranks stay equal to positions in
    // merges_.
    if (!splitMerge(rule.get<std::string>(), pair)) continue;
    pairKey(key, pair.first, pair.second);
    // With rules "a b", "c d", "a b" the ranks are 0 and 1; the repeat still fills slot 2 of
    // merges_, so a later rule gets rank 3.
    tokenizer->ranks_.emplace(key, static_cast<int>(tokenizer->merges_.size()));  // first rule wins
    tokenizer->merges_.push_back(std::move(pair));
  }

  auto added = json.find("added_tokens");
  if (added != json.end() && added->is_array()) {
    for (const auto& entry : *added) {
      if (!entry.is_object()) continue;
      auto content = entry.find("content");
      auto id = entry.find("id");
      // Incomplete entries are passed over, but an integer id outside the int range, or below 0,
      // throws.
      if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) continue;
      const auto value = tokenId(*id);
      if (!value) throw Error::missingField("added_tokens");
      tokenizer->addedTokens_[content->get<std::string>()] = *value;
    }
  }
  return tokenizer;
}

int BpeTokenizer::rankOf(const std::string& left, const std::string& right, std::string& scratch) const {
  pairKey(scratch, left, right);
  auto it = ranks_.find(scratch);
  return it == ranks_.end() ? -1 : it->second;
}

int BpeTokenizer::idOf(const std::string& piece) const {
  // Added tokens override the vocabulary for the same piece. An unknown piece takes the id of
  // "<unk>", looked up in the same order, and 0 if neither table has it.
  if (auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
  if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
  return 0;
}

std::vector<int> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/) const {
  std::string normalized = vocabtext::nfkc(vocabtext::lowercased(text));
  // The leading mark makes the first word look like later ones and leaves at least one token even
  // for empty text. Spaces are replaced after normalization, so those it produces are marked too.
  std::string marked = kBoundary;
  for (char c : normalized) {
    if (c == ' ')
      marked += kBoundary;
    else
      marked += c;
  }
  std::vector<std::string> tokens = vocabtext::graphemes(marked);

  std::string scratch;
  // Each pass applies the lowest-ranked rule present. With "l o" at rank 0 and "lo w" at rank 1,
  // "low" goes from ▁ l o w to ▁ lo w to ▁ low. Every pass joins at least one pair, so the list
  // shrinks and the loop ends.
  while (tokens.size() >= 2) {
    int bestRank = -1;
    size_t bestAt = 0;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      const int rank = rankOf(tokens[i], tokens[i + 1], scratch);
      if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
        bestRank = rank;
        bestAt = i;
      }
    }
    if (bestRank < 0) break;
    // Copies, not references: the loop below moves strings out of tokens while still comparing
    // against these two.
    const std::string left = tokens[bestAt];
    const std::string right = tokens[bestAt + 1];
    std::vector<std::string> next;
    next.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size();) {
      // Merges the pair wherever it occurs, left to right without overlap: with the rule "a a",
      // the tokens a a a become aa a.
      if (i + 1 < tokens.size() && tokens[i] == left && tokens[i + 1] == right) {
        next.push_back(left + right);
        i += 2;
      } else {
        next.push_back(std::move(tokens[i]));
        ++i;
      }
    }
    tokens = std::move(next);
  }

  std::vector<int> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) ids.push_back(idOf(token));
  return ids;
}

}  // namespace vornic
