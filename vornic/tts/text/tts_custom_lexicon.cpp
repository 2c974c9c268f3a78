/*
 * Holds words with their phoneme tokens and finds a word even when its case, apostrophe or
 * punctuation differs from the entry. load reads and checks a file, parse turns its lines into
 * entries, and the constructor builds two further indexes from them, by lower-cased and by lookup
 * form. phonemes tries the exact entries, then those two in turn. The indexes are built only in
 * the constructor, so merged makes a new lexicon instead of adding to one.
 */
#include "vornic/tts/text/tts_custom_lexicon.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "vornic/core/private_temporary_file.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic {

using text::fromUtf8;
using text::toUtf8;

namespace {

using text::isLineBreak;
using text::lowercased;

// Points into entries_ and owns nothing, so it is of use only while the constructor runs.
struct Candidate {
  const std::string* key;
  const std::vector<std::string>* phonemes;
  bool isCanonical;
};

// Canonical candidates first; among them the key that sorts first by code point (UTF-8
// byte order is code-point order).
const Candidate& selectPreferred(const std::vector<Candidate>& group) {
  // The group must not be empty; the constructor makes one only by adding to it. For NASA and Nasa
  // alone, neither is canonical and NASA wins, as A sorts before a; add nasa and that one wins.
  const Candidate* best = nullptr;
  bool anyCanonical = false;
  for (const auto& c : group) anyCanonical = anyCanonical || c.isCanonical;
  for (const auto& c : group) {
    if (anyCanonical && !c.isCanonical) continue;
    if (!best || *c.key < *best->key) best = &c;
  }
  return *best;
}

[[noreturn]] void formatError(std::size_t line, const std::string& what) {
  throw TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(line) + ": " + what);
}

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(Entries entries) : entries_(std::move(entries)) {
  std::map<std::string, std::vector<Candidate>> byLowercase;
  std::map<std::string, std::vector<Candidate>> byLookupForm;
  // Walks entries_ in unspecified hash order, so colliding words are gathered first and
  // selectPreferred picks by key, which gives the same winner on each run.
  for (const auto& [word, tokens] : entries_) {
    std::string lower = lowercased(word);
    byLowercase[lower].push_back(Candidate{&word, &tokens, word == lower});
    std::string form = normalizeForLookup(word);
    // Words of punctuation alone have no lookup form; filed under an empty key they would all
    // share one pronunciation.
    if (!form.empty()) byLookupForm[form].push_back(Candidate{&word, &tokens, word == form});
  }
  for (const auto& [lower, group] : byLowercase) lowercaseEntries_[lower] = *selectPreferred(group).phonemes;
  for (const auto& [form, group] : byLookupForm) normalizedEntries_[form] = *selectPreferred(group).phonemes;
}

std::string TtsCustomLexicon::normalizeForLookup(std::string_view word) {
  icu::UnicodeString lower = fromUtf8(word);
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  for (int32_t i = 0; i < lower.length();) {
    UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (text::isPhoneticApostropheScalar(c)) {
      out.append(static_cast<UChar32>(0x27));
      continue;
    }
    const uint32_t gc = U_GET_GC_MASK(c);
    if ((gc & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0) out.append(c);
  }
  return toUtf8(out);
}

std::vector<std::string> TtsCustomLexicon::parsePhonemes(std::string_view phonemes) {
  icu::UnicodeString u = fromUtf8(phonemes);
  std::vector<std::string> tokens;
  bool pendingSpace = false;
  text::forEachGrapheme(u, [&](int32_t start, int32_t end) {
    if (u_isUWhiteSpace(u.char32At(start))) {
      pendingSpace = true;
      return;
    }
    // A space is written only before a following token, so white space at either end vanishes: two
    // spaces, a, two spaces, b, space gives a, one space, b.
    if (pendingSpace && !tokens.empty()) tokens.emplace_back(" ");
    pendingSpace = false;
    tokens.push_back(toUtf8(icu::UnicodeString(u, start, end - start)));
  });
  return tokens;
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view textIn) {
  icu::UnicodeString all = fromUtf8(textIn);
  Entries entries;
  std::size_t lineNumber = 0;
  int32_t lineStart = 0;
  const int32_t n = all.length();
  while (lineStart <= n) {
    int32_t lineEnd = lineStart;
    while (lineEnd < n && !isLineBreak(static_cast<char32_t>(all.char32At(lineEnd)))) {
      lineEnd += U16_LENGTH(all.char32At(lineEnd));
    }
    ++lineNumber;
    icu::UnicodeString line = text::trimSpacesAndTabs(icu::UnicodeString(all, lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;  // every separator, a CR before an LF included, ends one line
    if (line.isEmpty() || line.startsWith(u"#")) {
      if (lineEnd >= n) break;
      continue;
    }
    // Only the first = separates; later ones belong to the phonemes.
    int32_t eq = line.indexOf(u'=');
    if (eq < 0) formatError(lineNumber, "missing '=' separator");
    std::string word = toUtf8(text::trimSpacesAndTabs(icu::UnicodeString(line, 0, eq)));
    std::string phonemeText = toUtf8(text::trimSpacesAndTabs(icu::UnicodeString(line, eq + 1)));
    if (word.empty()) formatError(lineNumber, "empty word");
    if (phonemeText.empty()) formatError(lineNumber, "empty phonemes for '" + word + "'");
    std::vector<std::string> tokens = parsePhonemes(phonemeText);
    if (tokens.empty()) formatError(lineNumber, "no valid phonemes for '" + word + "'");
    // A word given twice keeps the later line's tokens.
    entries[word] = std::move(tokens);
    if (lineEnd >= n) break;
  }
  return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& from) {
  std::string bytes;
  try {
    bytes = readFileContents(from);
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::filesystem::filesystem_error("cannot read lexicon file", from, e.code());
  }
  // Reject malformed UTF-8 rather than guess at it.
  if (!text::isValidUTF8(bytes)) {
    throw std::filesystem::filesystem_error("lexicon file is not valid UTF-8", from,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::string_view content(bytes);
  // Left in place, the mark would become part of the first line, in front of its word or its #.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // byte-order mark
  return parse(content);
}

const TtsCustomLexicon& TtsCustomLexicon::empty() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static const auto& lexicon = *new TtsCustomLexicon();
  return lexicon;
}

// With an entry don't, the word Don’t! misses as written and lower-cased, then matches once its
// lookup form drops the ! and straightens the apostrophe.
std::optional<std::vector<std::string>> TtsCustomLexicon::phonemes(std::string_view word) const {
  if (auto it = entries_.find(std::string(word)); it != entries_.end()) return it->second;
  if (auto it = lowercaseEntries_.find(lowercased(word)); it != lowercaseEntries_.end()) return it->second;
  std::string form = normalizeForLookup(word);
  if (!form.empty()) {
    if (auto it = normalizedEntries_.find(form); it != normalizedEntries_.end()) return it->second;
  }
  return std::nullopt;
}

// Words differing only in case are separate keys, so both sides' spellings stay, and the
// constructor chooses between them anew.
TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
  Entries combined = entries_;
  for (const auto& [word, tokens] : other.entries_) combined[word] = tokens;
  return TtsCustomLexicon(std::move(combined));
}

}  // namespace vornic
