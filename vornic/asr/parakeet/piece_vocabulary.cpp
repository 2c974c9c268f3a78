#include "vornic/asr/parakeet/piece_vocabulary.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "vornic/core/json_text.h"
#include "vornic/core/private_temporary_file.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

using Kind = PieceVocabularyError::Kind;

PieceVocabularyError unreadable(Kind kind, const fs::path& file, int code) {
  return {kind, "Cannot read vocabulary file " + file.string() + ": " + std::strerror(code), file, {}, code};
}

}  // namespace

std::optional<int> parsePieceId(std::string_view name) {
  size_t at = 0;
  bool negative = false;
  if (at < name.size() && (name[at] == '+' || name[at] == '-')) negative = name[at++] == '-';
  if (at == name.size()) return std::nullopt;
  long long magnitude = 0;
  for (; at < name.size(); ++at) {
    const char c = name[at];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Ids beyond the range of int cannot name a token.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

PieceVocabulary parsePieceVocabulary(std::string_view text, PieceShapes shapes, const fs::path& file) {
  const std::string name = file.string();
  // Document order, so that of two names for one id the later one wins. Below a member's value
  // nothing is ever a piece: it is dropped while reading (the value stays a list or an object,
  // refused below as not text), which also keeps the ordered form's copies of its members cheap.
  using Json = nlohmann::ordered_json;
  Json json;
  try {
    json = parseShallow<Json>(text, 1);
  } catch (const nlohmann::json::exception& e) {
    throw PieceVocabularyError(Kind::notJson, "Vocabulary file " + name + " is not valid JSON: " + e.what(), file,
                               e.what());
  }
  const bool array = json.is_array() && shapes == PieceShapes::arrayOrObject;
  if (!array && !json.is_object()) {
    const char* expected =
        shapes == PieceShapes::objectOnly ? "a JSON object of id to piece" : "a JSON array or object of pieces";
    throw PieceVocabularyError(Kind::wrongShape,
                               "Vocabulary file " + name + " is not " + expected + " (it holds a JSON " +
                                   json.type_name() + ")",
                               file, {});
  }
  // Every value is checked before any is taken, and the first that is not text is named.
  size_t index = 0;
  for (const auto& [key, value] : json.items()) {
    const std::string member = array ? std::to_string(index) : key;
    ++index;
    if (!value.is_string()) {
      throw PieceVocabularyError(Kind::valueNotText,
                                 "Vocabulary file " + name + ": the value of \"" + member + "\" is not text", file,
                                 member);
    }
  }
  PieceVocabulary vocabulary;
  if (array) {
    int id = 0;
    for (const auto& piece : json) vocabulary[id++] = piece.get<std::string>();
    return vocabulary;
  }
  for (const auto& [key, value] : json.items()) {
    if (const auto id = parsePieceId(key)) vocabulary[*id] = value.get<std::string>();
  }
  return vocabulary;
}

PieceVocabulary loadPieceVocabulary(const fs::path& file, PieceShapes shapes) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) throw unreadable(Kind::missing, file, ec ? ec.value() : ENOENT);
  // A read error (a folder opens, then fails to read with EISDIR) is told as such rather than
  // as an empty document that is not JSON.
  std::string text;
  try {
    text = readFileContents(file);
  } catch (const fs::filesystem_error& e) {
    throw unreadable(Kind::cannotOpen, file, e.code().value() ? e.code().value() : EIO);
  }
  return parsePieceVocabulary(text, shapes, file);
}

std::string withWordMarksAsSpaces(std::string piece) {
  std::string spaced;
  spaced.reserve(piece.size());
  for (size_t at = 0; at < piece.size();) {
    if (piece.compare(at, kPieceWordMark.size(), kPieceWordMark) == 0) {
      spaced += ' ';
      at += kPieceWordMark.size();
    } else {
      spaced += piece[at++];
    }
  }
  return spaced;
}

std::string piecesToText(const std::vector<int>& ids, const PieceVocabulary& vocabulary,
                         const PieceTextOptions& options) {
  std::string joined;
  for (int id : ids) {
    if (id == options.skipId) continue;
    if (auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
  }
  return CharacterSets::trim(withWordMarksAsSpaces(std::move(joined)), options.trim);
}

}  // namespace vornic
