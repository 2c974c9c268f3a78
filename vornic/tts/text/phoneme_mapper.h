#pragma once
// IPA symbols to the voice's phoneme tokens: keeps what the voice knows, joins pairs that
// form one token (affricates, diphthongs), maps close variants, drops the rest.
#include <string>
#include <unordered_map>
#include <vector>

namespace vornic::PhonemeMapper {

// IPA symbol or symbol pair → voice token (32 entries).
const std::unordered_map<std::string, std::string>& ipaTable();

// Every returned token is in `allowed` (any set of std::string with count()).
template <class AllowedSet>
std::vector<std::string> mapIPA(const std::vector<std::string>& tokens, const AllowedSet& allowed) {
  const auto& table = ipaTable();
  auto isAllowed = [&](const std::string& s) { return allowed.count(s) > 0; };
  auto mapped = [&](const std::string& s) -> const std::string* {
    auto it = table.find(s);
    return it != table.end() && isAllowed(it->second) ? &it->second : nullptr;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    if (isAllowed(t)) {
      out.push_back(t);
      ++i;
      continue;
    }
    if (i + 1 < tokens.size()) {
      std::string pair = t + tokens[i + 1];
      if (isAllowed(pair)) {
        out.push_back(std::move(pair));
        i += 2;
        continue;
      }
      if (const std::string* token = mapped(pair)) {
        out.push_back(*token);
        i += 2;
        continue;
      }
    }
    if (const std::string* token = mapped(t)) out.push_back(*token);
    ++i;
  }
  return out;
}

}  // namespace vornic::PhonemeMapper
