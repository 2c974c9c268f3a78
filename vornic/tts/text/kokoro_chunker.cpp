// The sentence level of the chunker: line breaks, sentences, merging and splitting, counting.
#include "vornic/tts/text/kokoro_chunker.h"

#include <unicode/brkiter.h>
#include <unicode/filteredbrk.h>
#include <unicode/rbbi.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic::KokoroChunker {
namespace {

using text::isLineBreak;
using text::trimmed;

// English sentence breaks that do not end a sentence after a title such as "Mr." or "Dr.":
// ICU's English suppressions plus a few titles its list lacks. Built once; each call clones it.
const icu::BreakIterator* sentencePrototype() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static const auto& prototype = *new std::unique_ptr<icu::BreakIterator>([] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> base(icu::BreakIterator::createSentenceInstance(icu::Locale::getEnglish(), status));
    if (U_FAILURE(status) || !base) return std::unique_ptr<icu::BreakIterator>();
    std::unique_ptr<icu::FilteredBreakIteratorBuilder> builder(
        icu::FilteredBreakIteratorBuilder::createInstance(icu::Locale::getEnglish(), status));
    if (U_FAILURE(status) || !builder) return base;
    for (const char* title : {"Dr.", "Jr.", "Sr.", "St.", "Mt.", "Ft.", "Lt.", "Gen.", "Gov.", "Sen.", "Rep."}) {
      UErrorCode ignored = U_ZERO_ERROR;
      builder->suppressBreakAfter(icu::UnicodeString(title), ignored);
    }
    icu::BreakIterator* raw = base.release();
    std::unique_ptr<icu::BreakIterator> filtered(builder->wrapIteratorWithFilter(raw, status));
    if (U_FAILURE(status) || !filtered) {
      status = U_ZERO_ERROR;
      return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createSentenceInstance(icu::Locale::getEnglish(), status));
    }
    return filtered;
  }());
  return prototype.get();
}

// A segment's token count, kept as the segment grows so that a join counts only what it adds.
// Text joined on can change the segment's last atom (a mark glued to its word, a combining mark
// taken into the space before it) but nothing before it, so what is kept is the count before
// that atom and the characters from it on; counting a join goes over those and the addition
// only, and the merges stay linear in the text.
struct RunningCount {
  // The whole segment's count; once above capacity, only the first value above it.
  int count = 0;
  // The count went above capacity before the last atom: so does every extension.
  bool overLimitEarly = false;
  int countBeforeLast = 0;
  bool spaceBeforeLast = false;
  // The characters from the last atom on, as text::characters writes them.
  std::string tail;
};

// Adds one atom to a count as the chunk builder would (overrides aside).
void countAtom(const AtomToken& atom, const WordResolution& context, int& count, bool& spacePending) {
  if (atom.kind == AtomKind::punctuation) {
    if (!context.allowed.count(atom.text)) return;
    count += 1;
    spacePending = false;
    return;
  }
  const std::string n = normalize(atom.text);
  if (n.empty()) return;
  Tokens tokens;
  if (context.customLexicon) {
    if (auto entry = context.customLexicon->phonemes(atom.text)) {
      for (const auto& t : *entry)
        if (context.allowed.count(t)) tokens.push_back(t);
    }
  }
  if (tokens.empty()) {
    std::set<std::string> missing;  // dropped: only the chunk builder reports missing words
    auto resolved = resolvePhonemes(atom.text, n, context.lexicon, context.caseSensitiveLexicon, context.allowed,
                                    missing, context.multilingualLanguage);
    if (!resolved || resolved->empty()) return;
    tokens = std::move(*resolved);
  }
  count += static_cast<int>(tokens.size()) + (spacePending ? 1 : 0);
  spacePending = true;
}

// The count of the base's text followed by `separator` and `addition` (of `addition` alone for
// an empty base), stopping just past capacity as tokenCountForSegment does.
RunningCount extended(const RunningCount& base, std::string_view separator, std::string_view addition,
                      const WordResolution& context, int capacity) {
  if (base.overLimitEarly) return base;
  std::string joined = base.tail;
  joined.append(separator).append(addition);
  const std::vector<std::string> chars = text::characters(joined);
  std::vector<size_t> starts;
  const std::vector<AtomToken> atoms = tokenizeAtoms(chars, &starts);
  RunningCount out;
  int count = base.countBeforeLast;
  bool spacePending = base.spaceBeforeLast;
  size_t tailStart = 0;
  out.countBeforeLast = count;
  out.spaceBeforeLast = spacePending;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const bool last = i + 1 == atoms.size();
    if (last) {
      out.countBeforeLast = count;
      out.spaceBeforeLast = spacePending;
      tailStart = starts[i];
    }
    countAtom(atoms[i], context, count, spacePending);
    if (count > capacity && !last) {
      out.count = count;
      out.overLimitEarly = true;
      return out;
    }
  }
  out.count = count;
  for (size_t i = tailStart; i < chars.size(); ++i) out.tail += chars[i];
  return out;
}

// What appendSegment puts between a segment and a trimmed, non-empty addition.
std::string_view separatorBefore(std::string_view addition) {
  return isNoPrespaceCharacter(text::characters(addition).front()) ? std::string_view() : std::string_view(" ");
}

}  // namespace

const AppLogger& logger() {
  static const auto* instance = new AppLogger("com.vornic.tts", "KokoroChunker");  // never destroyed
  return *instance;
}

int capacityFor(int targetTokens, bool hasLanguageToken) {
  // Computed wide and bounded, so absurd targets cannot overflow the token counts.
  const int64_t capacity = static_cast<int64_t>(targetTokens) - (hasLanguageToken ? 3 : 2) - 12;
  return static_cast<int>(std::clamp<int64_t>(capacity, 1, 1'000'000'000));
}

int mergeThreshold(int capacity) {
  return std::min(std::max(capacity, 1), TtsConstants::shortSentenceMergeTokenThreshold);
}

std::string collapseNewlines(const std::string& text) {
  const std::u32string scalars = text::scalars(text);
  if (std::none_of(scalars.begin(), scalars.end(), isLineBreak)) return text;
  // Splitting at CR and LF alike turns CR LF into one empty piece, which is dropped.
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (char32_t c : scalars) {
    if (isLineBreak(c)) {
      flush();
    } else {
      text::appendScalar(piece, c);
    }
  }
  flush();
  return out;
}

std::vector<std::string> splitIntoSentences(const std::string& text) {
  std::vector<std::string> sentences;
  const icu::UnicodeString u = text::fromUtf8(text);
  std::unique_ptr<icu::BreakIterator> it(sentencePrototype() ? sentencePrototype()->clone() : nullptr);
  if (it) {
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      std::string sentence = trimmed(text::toUtf8(u, start, end));
      if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
  }
  if (sentences.empty()) sentences.push_back(text);
  return sentences;
}

std::string appendSegment(const std::string& base, const std::string& addition) {
  const std::string add = trimmed(addition);
  if (add.empty()) return base;
  if (base.empty()) return add;
  std::string out = base;
  out.append(separatorBefore(add)).append(add);
  return out;
}

std::vector<std::string> splitByPunctuation(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const icu::UnicodeString u = text::fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
  if (U_FAILURE(status) || !it) return {text};
  it->setText(u);
  int32_t pieceStart = 0;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    // Punctuation tokens are the segments with no word status that are not white space.
    const int32_t ruleStatus = it->getRuleStatus();
    if (ruleStatus < UBRK_WORD_NONE || ruleStatus >= UBRK_WORD_NONE_LIMIT) continue;
    const icu::UnicodeString token = u.tempSubStringBetween(start, end);
    bool breaks = false;
    for (int32_t i = 0; i < token.length() && !breaks; ++i) {
      const char16_t c = token.charAt(i);
      breaks = c == u',' || c == u';' || c == u':';
    }
    if (!breaks) continue;
    std::string piece = trimmed(text::toUtf8(u, pieceStart, end));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    pieceStart = end;
  }
  if (pieceStart < u.length()) {
    std::string rest = trimmed(text::toUtf8(u, pieceStart, u.length()));
    if (!rest.empty()) pieces.push_back(std::move(rest));
  }
  if (pieces.empty()) pieces.push_back(text);
  return pieces;
}

int tokenCountForSegment(const std::string& segment, const WordResolution& context, int capacity) {
  return extended(RunningCount{}, {}, segment, context, capacity).count;
}

std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, const WordResolution& context,
                                             int capacity) {
  std::vector<std::string> result;
  if (sentences.empty()) return result;
  const int threshold = mergeThreshold(capacity);
  std::string buffer;
  RunningCount bufferCount;
  bool merged = false;
  auto flushBuffer = [&] {
    std::string kept = trimmed(buffer);
    if (!kept.empty()) result.push_back(std::move(kept));
    buffer.clear();
  };
  for (const auto& raw : sentences) {
    const std::string sentence = trimmed(raw);
    if (sentence.empty()) continue;
    // Counting stops just past the capacity; the threshold is never above it.
    RunningCount alone = extended(RunningCount{}, {}, sentence, context, capacity);
    if (alone.count > threshold) {
      flushBuffer();
      result.push_back(sentence);
    } else if (buffer.empty()) {
      buffer = sentence;
      bufferCount = std::move(alone);
    } else {
      // The buffer grows in place and only the join is counted: sentences that add no token
      // (emoji, words without a pronunciation) must not make the merge quadratic.
      const std::string_view separator = separatorBefore(sentence);
      RunningCount joined = extended(bufferCount, separator, sentence, context, capacity);
      if (joined.count <= threshold) {
        buffer.append(separator).append(sentence);
        bufferCount = std::move(joined);
        merged = true;
      } else {
        flushBuffer();
        buffer = sentence;
        bufferCount = std::move(alone);
      }
    }
  }
  flushBuffer();
  if (merged)
    logger().debug("Merged short sentences into " + std::to_string(result.size()) +
                   " segments (threshold=" + std::to_string(threshold) + " tokens)");
  return result;
}

std::vector<std::string> packPunctuationPieces(const std::string& segment, const WordResolution& context,
                                               int capacity) {
  std::vector<std::string> output;
  std::string current;
  RunningCount currentCount;
  for (const auto& rawPiece : splitByPunctuation(segment)) {
    const std::string piece = trimmed(rawPiece);
    if (piece.empty()) continue;
    if (current.empty()) {
      current = piece;
      currentCount = extended(RunningCount{}, {}, piece, context, capacity);
      continue;
    }
    // As in the merge of sentences: the piece grows in place, only the join is counted.
    const std::string_view separator = separatorBefore(piece);
    RunningCount joined = extended(currentCount, separator, piece, context, capacity);
    if (joined.count <= capacity) {
      current.append(separator).append(piece);
      currentCount = std::move(joined);
      continue;
    }
    output.push_back(trimmed(current));
    current = piece;
    currentCount = extended(RunningCount{}, {}, piece, context, capacity);
    if (currentCount.count > capacity) return {};
  }
  std::string rest = trimmed(current);
  if (!rest.empty()) output.push_back(std::move(rest));
  return output;
}

std::vector<TextChunk> chunk(const std::string& text, const Lexicon& wordToPhonemes, const Lexicon& caseSensitiveLexicon,
                             const std::optional<TtsCustomLexicon>& customLexicon, int targetTokens,
                             bool hasLanguageToken, const PhonemeSet& allowedPhonemes,
                             const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                             std::optional<MultilingualG2PLanguage> multilingualLanguage) {
  if (trimmed(text).empty()) return {};
  const int capacity = capacityFor(targetTokens, hasLanguageToken);
  const WordResolution context{wordToPhonemes, caseSensitiveLexicon, customLexicon ? &*customLexicon : nullptr,
                               allowedPhonemes, multilingualLanguage};

  std::vector<std::string> sentences;
  for (auto& s : splitIntoSentences(collapseNewlines(text))) {
    std::string t = trimmed(s);
    if (!t.empty()) sentences.push_back(std::move(t));
  }
  if (sentences.empty()) {
    logger().info("Kokoro chunker produced no segments after refinement");
    return {};
  }

  std::vector<std::string> segments = mergeShortSentences(sentences, context, capacity);
  if (segments.empty()) segments = sentences;

  std::vector<std::string> finalSegments;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    if (tokenCountForSegment(segment, context, capacity) <= capacity) {
      finalSegments.push_back(segment);
      continue;
    }
    std::vector<std::string> output = packPunctuationPieces(segment, context, capacity);
    if (output.empty()) {
      logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                       "]: no punctuation-based split within capacity; deferring to chunk builder");
      finalSegments.push_back(segment);
    } else {
      finalSegments.insert(finalSegments.end(), output.begin(), output.end());
    }
  }

  // Stable: overrides for one word keep the order they were given in.
  std::vector<TtsPhoneticOverride> overrides = phoneticOverrides;
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });

  std::vector<TextChunk> chunks;
  int wordIndex = 0;
  size_t overrideIndex = 0;
  for (const auto& segment : finalSegments) {
    auto built = buildChunks(segment, context, capacity, wordIndex, overrides, overrideIndex);
    chunks.insert(chunks.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  }

  if (overrideIndex < overrides.size()) {
    std::string words;
    for (size_t i = overrideIndex; i < overrides.size(); ++i) {
      if (i > overrideIndex) words += ", ";
      words += overrides[i].word;
    }
    logger().warning("Unused phonetic overrides for words: " + words);
  }
  return chunks;
}

}  // namespace vornic::KokoroChunker
