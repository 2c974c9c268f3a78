// Word pronunciation: lexicons, suffix rules, grapheme-to-phoneme models, spelled-out numbers
// and letter names.
#include <unicode/uchar.h>

#include <charconv>

#include "vornic/tts/text/g2p_model.h"
#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/phoneme_mapper.h"
#include "vornic/tts/text/say_as_interpreter.h"

namespace vornic::KokoroChunker {
namespace {

using text::characters;

// Keeps order and repeats. An empty result is the signal used further down that nothing of a
// pronunciation is usable.
Tokens filtered(const Tokens& tokens, const PhonemeSet& allowed) {
  Tokens out;
  for (const auto& t : tokens)
    if (allowed.count(t)) out.push_back(t);
  return out;
}

const Tokens* find(const Lexicon& lexicon, const std::string& key) {
  auto it = lexicon.find(key);
  return it == lexicon.end() ? nullptr : &it->second;
}

// The first user-perceived character of a token ("əl" -> "ə").
std::string firstCharacter(const std::string& token) {
  auto chars = characters(token);
  return chars.empty() ? std::string() : chars.front();
}

bool endsWith(const std::vector<std::string>& chars, std::initializer_list<const char*> suffix) {
  if (chars.size() < suffix.size()) return false;
  size_t i = chars.size() - suffix.size();
  for (const char* s : suffix)
    if (chars[i++] != s) return false;
  return true;
}

std::string joinFirst(const std::vector<std::string>& chars, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < chars.size(); ++i) out += chars[i];
  return out;
}

// A stem found in the lexicon gives its filtered tokens with the suffix, or nothing at all
// when none of its tokens is allowed.
std::optional<Tokens> takeStem(const Tokens& entry, const PhonemeSet& allowed, Tokens (*append)(Tokens)) {
  // Filtering comes before the suffix, so that the suffix rule looks at the last token that is
  // kept. The tokens it adds are not checked here; resolvePhonemes() filters again.
  Tokens base = filtered(entry, allowed);
  if (base.empty()) return std::nullopt;
  return append(std::move(base));
}

// The grapheme-to-phoneme answer for a text, already restricted to `allowed`; empty for none.
Tokens modelFallback(const std::string& text, const PhonemeSet& allowed,
                     std::optional<MultilingualG2PLanguage> language) {
  if (!language) {
    auto answer = G2PModel::shared().phonemize(text);
    return answer ? filtered(*answer, allowed) : Tokens{};
  }
  auto answer = MultilingualG2PModel::shared().phonemize(text, *language);
  return answer ? PhonemeMapper::mapIPA(*answer, allowed) : Tokens{};
}

}  // namespace

// Sounds after which a final "t" turns into "ɾ" when appendEdSuffix() or appendIngSuffix() adds
// its ending. They are compared with the first character of a token, so "əl" counts through its
// "ə".
const std::unordered_set<std::string>& usTaus() {
  // Never destroyed, as every table and pattern here: a synthesis may use them while exit runs.
  static const auto& taus =
      *new std::unordered_set<std::string>{"A", "I", "O", "W", "Y", "i", "u", "æ", "ɑ", "ə", "ɛ", "ɪ", "ɹ", "ʊ", "ʌ"};
  return taus;
}

// Keys are single lower-case letters, so callers must look up lower-cased text.
const std::unordered_map<std::string, Tokens>& letterPronunciations() {
  static const auto& letters = *new std::unordered_map<std::string, Tokens>{
      {"a", {"e", "ɪ"}},
      {"b", {"b", "i"}},
      {"c", {"s", "i"}},
      {"d", {"d", "i"}},
      {"e", {"i"}},
      {"f", {"ɛ", "f"}},
      {"g", {"ʤ", "i"}},
      {"h", {"e", "ɪ", "ʧ"}},
      {"i", {"a", "ɪ"}},
      {"j", {"ʤ", "e"}},
      {"k", {"k", "e"}},
      {"l", {"ɛ", "l"}},
      {"m", {"ɛ", "m"}},
      {"n", {"ɛ", "n"}},
      {"o", {"o"}},
      {"p", {"p", "i"}},
      {"q", {"k", "j", "u"}},
      {"r", {"ɑ", "r"}},
      {"s", {"ɛ", "s"}},
      {"t", {"t", "i"}},
      {"u", {"j", "u"}},
      {"v", {"v", "i"}},
      {"w", {"d", "ʌ", "b", "əl", "j", "u"}},
      {"x", {"ɛ", "k", "s"}},
      {"y", {"w", "a", "ɪ"}},
      {"z", {"z", "i"}},
  };
  return letters;
}

// The last sound picks the ending: "k æ t" gains "s", "b ʌ s" gains "ᵻ z" and "d ɔ ɡ" gains "z".
// Empty input comes back unchanged.
Tokens appendSSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string c = firstCharacter(tokens.back());
  static const auto& voiceless = *new std::unordered_set<std::string>{"p", "t", "k", "f", "θ"};
  static const auto& sibilant = *new std::unordered_set<std::string>{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
  if (voiceless.count(c)) {
    tokens.push_back("s");
  } else if (sibilant.count(c)) {
    tokens.push_back("ᵻ");
    tokens.push_back("z");
  } else {
    tokens.push_back("z");
  }
  return tokens;
}

Tokens appendEdSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string c = firstCharacter(tokens.back());
  // "s", "ʃ" and "ʧ" count as voiceless here, while appendSSuffix() gives them an extra vowel. "t"
  // is left out of the set because it has its own branch.
  static const auto& voiceless = *new std::unordered_set<std::string>{"p", "k", "f", "θ", "ʃ", "s", "ʧ"};
  if (voiceless.count(c)) {
    tokens.push_back("t");
  } else if (c == "d") {
    tokens.push_back("ᵻ");
    tokens.push_back("d");
  } else if (c == "t") {
    // A "t" after one of the usTaus() sounds is replaced: "w e ɪ t" becomes "w e ɪ ɾ ᵻ d", but "æ
    // k t" becomes "æ k t ᵻ d". The size test keeps the index of the token before it in range.
    if (tokens.size() >= 2 && usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
      tokens.back() = "ɾ";
      tokens.push_back("ᵻ");
      tokens.push_back("d");
    } else {
      tokens.push_back("ᵻ");
      tokens.push_back("d");
    }
  } else {
    tokens.push_back("d");
  }
  return tokens;
}

Tokens appendIngSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  if (firstCharacter(tokens.back()) == "t" && tokens.size() >= 2 &&
      usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
    tokens.back() = "ɾ";
  }
  tokens.push_back("ɪ");
  tokens.push_back("ŋ");
  return tokens;
}

// Tries the longest stem first. The first one found in the lexicon decides, even when takeStem()
// then returns nothing because no token is allowed.
std::optional<Tokens> stemS(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed) {
  const auto chars = characters(word);
  const size_t n = chars.size();
  if (n < 3 || chars.back() != "s") return std::nullopt;
  // A double s is part of the word: "glass" must not be looked up as "glas".
  if (!endsWith(chars, {"s", "s"})) {
    if (const Tokens* e = find(lexicon, joinFirst(chars, n - 1))) return takeStem(*e, allowed, appendSSuffix);
  }
  // "dog's" arrives here when "dog'" was not found and gives "dog"; "boxes" gives "box" after
  // "boxe". Words in "-ies" are kept for the next rule, so "flies" is not cut to "fli".
  if (endsWith(chars, {"'", "s"}) || (n >= 5 && endsWith(chars, {"e", "s"}) && !endsWith(chars, {"i", "e", "s"}))) {
    if (const Tokens* e = find(lexicon, joinFirst(chars, n - 2))) return takeStem(*e, allowed, appendSSuffix);
  }
  // "flies" becomes "fl" plus "y". "ties", with four characters, is below the limit and has just
  // the "tie" lookup above.
  if (n >= 5 && endsWith(chars, {"i", "e", "s"})) {
    if (const Tokens* e = find(lexicon, joinFirst(chars, n - 3) + "y")) return takeStem(*e, allowed, appendSSuffix);
  }
  return std::nullopt;
}

std::optional<Tokens> stemEd(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed) {
  const auto chars = characters(word);
  const size_t n = chars.size();
  if (n < 5 || !endsWith(chars, {"e", "d"})) return std::nullopt;
  // Dropping the "d" alone comes first, so "baked" finds "bake"; "walked" finds no "walke" and
  // goes on to "walk".
  if (const Tokens* e = find(lexicon, joinFirst(chars, n - 1))) return takeStem(*e, allowed, appendEdSuffix);
  // "speed" stops here instead of being tried as "spe"; "agreed" has had its chance with "agree"
  // above.
  if (endsWith(chars, {"e", "e", "d"})) return std::nullopt;
  if (const Tokens* e = find(lexicon, joinFirst(chars, n - 2))) return takeStem(*e, allowed, appendEdSuffix);
  return std::nullopt;
}

std::optional<Tokens> stemIng(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed) {
  const auto chars = characters(word);
  const size_t n = chars.size();
  if (n < 5 || !endsWith(chars, {"i", "n", "g"})) return std::nullopt;
  const std::string base = joinFirst(chars, n - 3);
  // A two-character base is not looked up as it stands: "using" could match "us", so it goes
  // straight to "use".
  if (n >= 6) {
    if (const Tokens* e = find(lexicon, base)) return takeStem(*e, allowed, appendIngSuffix);
  }
  if (const Tokens* e = find(lexicon, base + "e")) return takeStem(*e, allowed, appendIngSuffix);
  if (n < 6) return std::nullopt;
  static const auto& doubled =
      *new std::unordered_set<std::string>{"b", "c", "d", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "x", "z"};
  const size_t b = n - 3;  // characters in base, at least 3
  // "running" has n = 7 and b = 4: the base "runn" ends in a doubled "n", so "run" is looked up.
  const bool doubledLast = chars[b - 1] == chars[b - 2] && doubled.count(chars[b - 1]);
  // "panicking" leaves "panick", whose "k" is dropped to find "panic".
  const bool endsInCk = chars[b - 2] == "c" && chars[b - 1] == "k";
  if (doubledLast || endsInCk) {
    if (const Tokens* e = find(lexicon, joinFirst(chars, b - 1))) return takeStem(*e, allowed, appendIngSuffix);
  }
  return std::nullopt;
}

// Turns a run of digits into the words of its spoken form: if the formatter gives "forty-two" for
// 42, the result is {"forty", "two"}. A sign, a decimal point or a letter gives nothing.
std::optional<std::vector<std::string>> spelledOutTokens(const std::string& word) {
  if (word.empty()) return std::nullopt;
  for (char32_t c : text::scalars(word))
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  // Only ASCII digits parse as a number; other decimal digits give nothing.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  auto text = spellOutFormatter().string(value);
  if (!text) return std::nullopt;
  std::vector<std::string> pieces;
  std::string current;
  for (char32_t c : text::scalars(text::lowercased(*text))) {
    if (c == U'-' || text::isWhitespaceOrNewline(static_cast<UChar32>(c))) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it must be cleared before the next piece.
      current.clear();
    } else {
      text::appendScalar(current, c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

// The steps run in a fixed order and the first usable answer wins. word serves the case-sensitive
// lookup alone; the rest uses normalized, which is also what goes into missing. Each nullopt
// return goes through absent(), so a caller can rely on the word being recorded.
std::optional<Tokens> resolvePhonemes(const std::string& word, const std::string& normalized, const Lexicon& lexicon,
                                      const Lexicon& caseSensitiveLexicon, const PhonemeSet& allowed,
                                      std::set<std::string>& missing,
                                      std::optional<MultilingualG2PLanguage> multilingualLanguage) {
  auto absent = [&]() -> std::optional<Tokens> {
    missing.insert(normalized);
    return std::nullopt;
  };

  // 1. Lexicon entry; a present entry ends the search even when nothing of it is allowed.
  const Tokens* entry = find(caseSensitiveLexicon, word);
  if (!entry) entry = find(caseSensitiveLexicon, normalized);
  if (!entry) entry = find(lexicon, normalized);
  if (entry) {
    Tokens tokens = filtered(*entry, allowed);
    if (tokens.empty()) return absent();
    return tokens;
  }

  // 2. Suffix rules.
  for (auto rule : {stemS, stemEd, stemIng}) {
    // A rule whose stem has no allowed token returns nothing, so the search goes on, unlike for a
    // lexicon entry. Stems are looked up in lexicon alone, not in caseSensitiveLexicon.
    if (auto tokens = rule(normalized, lexicon, allowed)) {
      Tokens kept = filtered(*tokens, allowed);
      if (kept.empty()) return absent();
      return kept;
    }
  }

  // 3. Model.
  if (Tokens answer = modelFallback(normalized, allowed, multilingualLanguage); !answer.empty()) return answer;

  // 4. Spelled-out number, one word at a time.
  if (auto words = spelledOutTokens(normalized)) {
    Tokens joined;
    bool complete = true;
    for (size_t i = 0; i < words->size() && complete; ++i) {
      const std::string& w = (*words)[i];
      Tokens pronunciation;
      if (const Tokens* e = find(lexicon, w)) {
        pronunciation = filtered(*e, allowed);
      } else {
        pronunciation = modelFallback(w, allowed, multilingualLanguage);
        if (pronunciation.empty()) {
          auto letter = letterPronunciations().find(w);
          if (letter != letterPronunciations().end()) pronunciation = filtered(letter->second, allowed);
        }
      }
      if (pronunciation.empty()) {
        // One word without a pronunciation discards the whole number, so that it is not read with
        // a gap.
        complete = false;
        break;
      }
      if (i > 0) joined.push_back(" ");
      joined.insert(joined.end(), pronunciation.begin(), pronunciation.end());
    }
    // The words were filtered already; this pass removes the separating " " when it is not
    // allowed.
    if (complete) return filtered(joined, allowed);
  }

  // 5. Letter name.
  if (auto letter = letterPronunciations().find(normalized); letter != letterPronunciations().end()) {
    Tokens tokens = filtered(letter->second, allowed);
    if (!tokens.empty()) return tokens;
  }
  return absent();
}

}  // namespace vornic::KokoroChunker
