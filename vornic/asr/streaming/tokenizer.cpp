#include "vornic/asr/streaming/tokenizer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vornic {

namespace {

// An optional sign followed by decimal digits only, within 64 bits.
bool parseId(const std::string& name, int64_t& id) {
  const char* begin = name.data();
  const char* end = begin + name.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  if (begin == end) return false;
  for (const char* p = begin; p != end; ++p)
    if (*p < '0' || *p > '9') return false;
  // Parse the magnitude with the sign so that the most negative value fits.
  std::string text;
  if (negative) text.push_back('-');
  text.append(begin, end);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Length of the Unicode space separator or tab at the front of s, or 0.
size_t leadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == ' ' || s[0] == '\t') return 1;
  static const char* const others[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                       "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F",
                                       "\u205F", "\u3000"};
  for (const char* o : others)
    if (s.starts_with(o)) return std::strlen(o);
  return 0;
}

size_t trailingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  if (s.back() == ' ' || s.back() == '\t') return 1;
  static const char* const others[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                       "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F",
                                       "\u205F", "\u3000"};
  for (const char* o : others)
    if (s.ends_with(o)) return std::strlen(o);
  return 0;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  std::ifstream in(vocabPath, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw TokenizerError("Cannot read vocabulary file " + vocabPath.string() + ": " + std::strerror(err));
  }
  std::stringstream contents;
  contents << in.rdbuf();
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(contents.str());
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerError("Vocabulary file " + vocabPath.string() + " is not valid JSON: " + e.what());
  }
  if (!json.is_object())
    throw TokenizerError("Vocabulary file " + vocabPath.string() + " is not a JSON object of id to piece");
  std::map<std::string, std::string> vocab;
  std::map<int64_t, std::string> idToToken;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string())
      throw TokenizerError("Vocabulary file " + vocabPath.string() + ": the value of \"" + name + "\" is not text");
    vocab[name] = value.get<std::string>();
    int64_t id = 0;
    if (parseId(name, id)) idToToken[id] = value.get<std::string>();
  }
  vocab_ = std::move(vocab);
  idToToken_ = std::move(idToToken);
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
  std::string joined;
  for (int id : ids) {
    auto it = idToToken_.find(id);
    if (it != idToToken_.end()) joined += it->second;
  }
  static constexpr std::string_view mark = "\u2581";
  std::string spaced;
  spaced.reserve(joined.size());
  for (size_t at = 0; at < joined.size();) {
    if (std::string_view(joined).substr(at, mark.size()) == mark) {
      spaced.push_back(' ');
      at += mark.size();
    } else {
      spaced.push_back(joined[at++]);
    }
  }
  std::string_view view(spaced);
  while (size_t n = leadingSpaceLength(view)) view.remove_prefix(n);
  while (size_t n = trailingSpaceLength(view)) view.remove_suffix(n);
  return std::string(view);
}

}  // namespace vornic
