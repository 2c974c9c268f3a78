/*
 * Joins vocabulary pieces into one UTF-8 string and trims white space at both ends. The text is
 * handled as bytes throughout: a helper recognises a white-space character by its encoded bytes
 * and reports its length, and the trimming loops move by that length.
 */
#include "vornic/asr/additional/piece_text.h"

namespace vornic::detail {

namespace {

// Length in bytes of the white-space character starting at `at`, 0 when there is none.
size_t whitespaceLength(const std::string& text, size_t at, Trim trim) {
  // Gives 0 past the end of the text, so the lookahead for two and three byte characters needs no
  // bounds checks of its own.
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned char c = byte(at);
  if (c == ' ' || c == '\t') return 1;
  if (trim == Trim::spacesAndLineBreaks && (c == '\n' || c == '\r' || c == '\v' || c == '\f')) return 1;
  if (c == 0xC2 && byte(at + 1) == 0xA0) return 2;  // U+00A0
  if (trim == Trim::spacesAndLineBreaks && c == 0xC2 && byte(at + 1) == 0x85) return 2;  // NEL
  const unsigned c1 = byte(at + 1), c2 = byte(at + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                      // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xAF)) return 3;     // U+2000-200A, U+202F
  if (trim == Trim::spacesAndLineBreaks && c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                      // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                      // U+3000
  return 0;
}

}  // namespace

std::string piecesToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary, Trim trim, int skipId) {
  std::string text;
  for (int id : ids) {
    if (id == skipId) continue;
    auto it = vocabulary.find(id);
    if (it == vocabulary.end()) continue;
    // The word-start mark U+2581 becomes a space.
    const std::string& piece = it->second;
    for (size_t at = 0; at < piece.size();) {
      // The mark takes three bytes in UTF-8. Near the end of a piece compare sees fewer bytes and
      // reports a mismatch.
      if (piece.compare(at, 3, "\u2581") == 0) {
        text += ' ';
        at += 3;
      } else {
        text += piece[at++];
      }
    }
  }

  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = whitespaceLength(text, begin, trim);
    if (!n) break;
    begin += n;
  }
  size_t end = text.size();
  // Trims backwards by stepping over continuation bytes to a lead byte, then accepts the character
  // if it ends exactly at the current end. A trailing U+3000, bytes E3 80 80, moves back two bytes
  // and matches with length 3. Text that is all white space was used up by the forward loop and
  // gives an empty string.
  while (end > begin) {
    size_t at = end - 1;
    while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    const size_t n = whitespaceLength(text, at, trim);
    if (!n || at + n != end) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vornic::detail
