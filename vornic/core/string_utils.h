#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vornic::StringUtils {

// Edit distance with unit costs for insertion, deletion and substitution (no transposition).
template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t m = a.size();
  const size_t n = b.size();
  if (m == 0) return static_cast<int>(n);
  if (n == 0) return static_cast<int>(m);
  // Two rows are enough for the value; the full table is not needed.
  std::vector<int> prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= m; ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; ++j) {
      int cost = (a[i - 1] == b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[n];
}

// Case-sensitive distance over user-perceived characters (grapheme clusters, compared after
// canonical composition).
int levenshteinDistance(const std::string& a, const std::string& b);

// The grapheme clusters of a UTF-8 string, each in canonical composed form.
std::vector<std::string> graphemeClusters(const std::string& text);

// UTF-8 helpers shared by the recognition vocabulary and the speech text front end. Bytes that
// are not valid UTF-8 read as U+FFFD, so no input can stop a walk.

// User-perceived characters (extended grapheme clusters), each as written (no normalisation).
std::vector<std::string> characters(std::string_view text);
size_t characterCount(std::string_view text);
// Appends one Unicode scalar to a UTF-8 string.
void appendScalar(std::string& out, char32_t scalar);
// Unicode default lower-casing, independent of the process locale.
std::string lowercased(std::string_view text);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// U+000A..U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t c);

}  // namespace vornic::StringUtils
