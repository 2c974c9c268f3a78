#include "vornic/tts/pocket/pocket_tts_text_chunking.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <string_view>

#include "vornic/core/character_sets.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"

namespace vornic::PocketTtsSynthesizer {

namespace {

constexpr std::array<std::string_view, 35> kAbbreviations = {
    "dr",  "mr",  "mrs",  "ms",    "prof", "sr",  "jr",  "st",  "vs",  "etc", "inc", "ltd",
    "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
    "cpl", "pvt", "capt", "lt",  "col", "maj", "cmdr", "adm", "rev", "sen", "rep"};

UChar32 firstScalar(std::string_view s) {
  if (s.empty()) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Extended grapheme clusters of a UTF-8 text found by ICU, appended as views into it.
void appendClustersByIcu(std::string_view text, std::vector<std::string_view>& out) {
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator && U_SUCCESS(status)) iterator->setText(ut, status);
  if (!iterator || U_FAILURE(status)) {
    utext_close(ut);
    // No break data: one scalar a character is the closest safe reading.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, n, c);
      out.push_back(text.substr(start, i - start));
    }
    return;
  }
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  utext_close(ut);
}

// Extended grapheme clusters of a UTF-8 text, as views into it. Between two ASCII characters
// there is always a boundary but inside CR LF, so only the stretches around other characters
// go through ICU: most text never does.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  const auto isAscii = [&](size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const bool nextIsPlain = i + 1 >= n || isAscii(i + 1);
    if (isAscii(i) && nextIsPlain) {
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
        out.push_back(text.substr(i, 2));
        i += 2;
      } else {
        out.push_back(text.substr(i, 1));
        i += 1;
      }
      continue;
    }
    // A stretch from here to the first ASCII character that is followed by ASCII (or the end)
    // and is no CR before LF: boundaries at both of its ends are certain.
    size_t end = i + 1;
    while (end < n) {
      if (isAscii(end) && (end + 1 >= n || isAscii(end + 1)) && !(text[end] == '\r' && end + 1 < n && text[end + 1] == '\n')) {
        ++end;
        break;
      }
      ++end;
    }
    appendClustersByIcu(text.substr(i, end - i), out);
    i = end;
  }
  return out;
}

// Space separators and the tab.
bool isWhitespace(UChar32 c) {
  return CharacterSets::contains(CharacterSets::Set::spaceSeparatorOrTab, static_cast<char32_t>(c));
}


std::string trimWhitespace(std::string_view s) {
  return CharacterSets::trim(s, CharacterSets::Set::spaceSeparatorOrTab);
}
// The line breaks with the space separators and the tab make up Unicode's White_Space.
std::string trimWhitespaceAndNewlines(std::string_view s) {
  return CharacterSets::trim(s, CharacterSets::Set::unicodeWhiteSpace);
}

// Every white space separates words, line breaks and Unicode spaces as much as " ": a list
// written one word a line has as many words (and frames to say them in) as the same list on
// one line.
bool isWordSeparator(UChar32 c) {
  return CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, static_cast<char32_t>(c));
}

// Runs of characters other than white space; empty runs dropped. Bytes that are not UTF-8
// belong to words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0 || !isWordSeparator(c)) continue;
    if (at > start) out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
    start = i;
  }
  if (n > start) out.push_back(s.substr(static_cast<size_t>(start)));
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

bool isNumeric(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isLetter(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}
bool isUppercaseLetter(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 && u_isUUppercase(c);
}

std::string caseMapped(std::string_view s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

size_t tokenCount(const std::string& text, const SentencePieceTokenizer& tokenizer) {
  return text.empty() ? 0 : tokenizer.encode(text).size();
}

bool fits(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
  return static_cast<long long>(tokenCount(text, tokenizer)) <= maxTokens;
}

bool isAbbreviation(const std::string& word) {
  const std::string lower = caseMapped(word, false);
  for (auto a : kAbbreviations)
    if (lower == a) return true;
  return false;
}

// Whether a full stop after `last` (the last word of the sentence before it) leaves the
// sentence open: an abbreviation or a single upper-case initial.
bool wordKeepsSentenceOpen(std::string_view last) {
  // No abbreviation is longer than six letters; lower-casing never shortens a scalar.
  if (last.size() <= 24 && isAbbreviation(std::string(last))) return true;
  const auto lastChars = characters(last);
  return lastChars.size() == 1 && isUppercaseLetter(lastChars[0]);
}

}  // namespace

namespace detail {

std::vector<std::string> splitSentences(const std::string& text) {
  std::vector<std::string> sentences;
  const auto chars = characters(text);
  std::string current;
  // Kept up to date as characters are appended, so that judging a full stop costs no walk over
  // the sentence: where its content starts (after leading white space), and the last run of
  // characters other than white space (the last word).
  constexpr size_t none = std::string::npos;
  size_t contentStart = none, runStart = none, wordBegin = none, wordEnd = none;
  // The word judged at the last full stop that left the sentence open. When the same word is
  // still the last one, it now holds that full stop: neither an abbreviation nor one character.
  size_t judgedWord = none;
  auto finish = [&] {
    std::string trimmed = trimWhitespace(current);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
    current.clear();
    contentStart = runStart = wordBegin = wordEnd = judgedWord = none;
  };
  auto append = [&](std::string_view c) {
    const size_t at = current.size();
    current.append(c);
    if (contentStart == none) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(c.data());
      const int32_t n = static_cast<int32_t>(c.size());
      for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 scalar;
        U8_NEXT(bytes, i, n, scalar);
        if (scalar < 0 || !isWhitespace(scalar)) {
          contentStart = at + static_cast<size_t>(start);
          break;
        }
      }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.data());
    const int32_t n = static_cast<int32_t>(c.size());
    for (int32_t i = 0; i < n;) {
      const size_t scalarStart = at + static_cast<size_t>(i);
      UChar32 scalar;
      U8_NEXT(bytes, i, n, scalar);
      if (scalar >= 0 && isWordSeparator(scalar)) {
        runStart = none;
        continue;
      }
      if (runStart == none) runStart = scalarStart;
      wordBegin = runStart;
      wordEnd = at + static_cast<size_t>(i);
    }
  };
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string_view c = chars[i];
    if (c == ".") {
      // The sentence so far, trimmed, is the body; its last word decides.
      bool open = false;
      if (contentStart != none && wordEnd != none && wordEnd > contentStart) {
        const size_t begin = std::max(wordBegin, contentStart);
        if (begin != judgedWord) {
          open = wordKeepsSentenceOpen(std::string_view(current).substr(begin, wordEnd - begin));
          judgedWord = begin;
        }
      }
      // A digit after the full stop makes it a decimal point.
      if (!open && i + 1 < chars.size() && isNumeric(chars[i + 1])) open = true;
      append(c);
      if (!open) finish();
      continue;
    }
    append(c);
    if (c == "!" || c == "?") finish();
  }
  finish();
  return sentences;
}

std::vector<std::string> splitAtClauseBoundaries(const std::string& text) {
  std::vector<std::string> clauses;
  const auto chars = characters(text);
  std::string current;
  auto finish = [&] {
    std::string trimmed = trimWhitespace(current);
    if (!trimmed.empty()) clauses.push_back(std::move(trimmed));
    current.clear();
  };
  for (size_t i = 0; i < chars.size(); ++i) {
    current.append(chars[i]);
    const std::string_view c = chars[i];
    if (c == ";" || c == ":") {
      finish();
    } else if (c == ",") {
      // A comma between two digits is a thousands separator.
      const bool between = i > 0 && i + 1 < chars.size() && isNumeric(chars[i - 1]) && isNumeric(chars[i + 1]);
      if (!between) finish();
    }
  }
  finish();
  return clauses;
}

std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens) {
  const auto ws = words(text);
  if (ws.size() < 2) return {text};
  std::vector<std::string> pieces;
  std::vector<std::string_view> current;
  for (auto word : ws) {
    auto candidate = current;
    candidate.push_back(word);
    if (!fits(joined(candidate), tokenizer, maxTokens) && !current.empty()) {
      pieces.push_back(joined(current));
      current = {word};
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back(joined(current));
  return pieces;
}

std::vector<std::string> splitOversizedSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens) {
  std::vector<std::string> pieces;
  std::string current;
  for (const auto& clause : splitAtClauseBoundaries(sentence)) {
    std::string candidate = current.empty() ? clause : current + " " + clause;
    if (fits(candidate, tokenizer, maxTokens)) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) pieces.push_back(current);
    if (!fits(clause, tokenizer, maxTokens)) {
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
      current.clear();
    } else {
      current = clause;
    }
  }
  if (!current.empty()) pieces.push_back(current);
  if (pieces.empty()) return {sentence};
  return pieces;
}

}  // namespace detail

using namespace detail;

std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
  const std::string t = trimWhitespaceAndNewlines(text);
  if (fits(t, tokenizer, maxTokens)) return {t};
  std::vector<std::string> pieces;
  for (auto& sentence : splitSentences(t)) {
    if (fits(sentence, tokenizer, maxTokens)) {
      pieces.push_back(std::move(sentence));
    } else {
      for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    }
  }
  std::vector<std::string> chunks;
  std::string current;
  for (const auto& piece : pieces) {
    std::string candidate = current.empty() ? piece : current + " " + piece;
    if (!fits(candidate, tokenizer, maxTokens)) {
      if (!current.empty()) chunks.push_back(current);
      current = piece;
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) chunks.push_back(current);
  if (chunks.empty()) return {t};
  return chunks;
}

NormalizedText normalizeText(const std::string& text) {
  std::string trimmed = trimWhitespaceAndNewlines(text);
  // Every run of pattern white space becomes one space.
  std::string folded = CharacterSets::collapseRuns(trimmed, CharacterSets::Set::patternSpace);
  while (!folded.empty() && (folded.back() == ',' || folded.back() == ';' || folded.back() == ':')) folded.pop_back();
  std::string result = trimWhitespace(folded);
  const auto chars = characters(result);
  if (!chars.empty() && isLetter(chars[0])) {
    const size_t firstLength = chars[0].size();
    result = caseMapped(chars[0], true) + result.substr(firstLength);
  }
  if (!result.empty()) {
    const char last = result.back();
    if (last != '.' && last != '!' && last != '?') result += '.';
  }
  if (words(result).size() >= static_cast<size_t>(PocketTtsConstants::shortTextWordThreshold))
    return {result, PocketTtsConstants::longTextExtraFrames};
  return {std::string(8, ' ') + result, PocketTtsConstants::shortTextPadFrames};
}

std::string trimmedText(std::string_view text) { return trimWhitespaceAndNewlines(text); }

int estimateMaxFrames(const std::string& text) {
  const double n = static_cast<double>(words(text).size());
  return static_cast<int>((n + 2.0) * 12.5);
}

}  // namespace vornic::PocketTtsSynthesizer
