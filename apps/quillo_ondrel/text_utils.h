#pragma once
// Unicode text helpers the service needs: trimming, user-perceived characters, case and
// ICU regular expressions.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornic::quillo {

bool isValidUtf8(std::string_view bytes);

// Removes Unicode white space and line breaks at both ends.
std::string trimWhitespace(std::string_view text);

// Counts extended grapheme clusters.
size_t characterCount(std::string_view text);
// The first `count` extended grapheme clusters.
std::string characterPrefix(std::string_view text, size_t count);

std::string lowercased(std::string_view text);
// Upper-cases the first character when it is a lower-case letter.
std::string capitalizingFirstLowercaseLetter(std::string_view text);

// True when an ICU regular expression matches somewhere in the text. The pattern is trusted.
bool regexFind(std::string_view pattern, std::string_view text);

// Replaces every match of an ICU regular expression; "$1" in the replacement is the first
// group. The pattern is trusted.
std::string regexReplaceAll(std::string_view pattern, std::string_view text, std::string_view replacement);

// Every occurrence of `placeholder` replaced by `value`, read literally (a prompt's "{RAW}").
std::string replacingPlaceholder(const std::string& text, const std::string& placeholder, const std::string& value);

// Byte ranges [begin, end) of every match of an ICU regular expression, in order.
std::vector<std::pair<size_t, size_t>> regexMatchRanges(std::string_view pattern, std::string_view text);

// Non-empty pieces of the text split at U+0020 only.
size_t blankSeparatedPieceCount(std::string_view text);

// Words: runs of characters between Unicode white space (blanks, tabs, line breaks, no-break
// spaces).
size_t wordCount(std::string_view text);

// Byte offsets of the end of every extended grapheme cluster, in order.
std::vector<size_t> characterEnds(std::string_view text);

}  // namespace vornic::quillo
