#include "vornic/core/string_utils.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace vornic::StringUtils {

std::vector<std::string> graphemeClusters(const std::string& text) {
  std::vector<std::string> clusters;
  if (text.empty()) return clusters;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString ustr = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !it || !nfc) {
    for (char c : text) clusters.emplace_back(1, c);
    return clusters;
  }
  it->setText(ustr);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString piece = ustr.tempSubStringBetween(start, end);
    UErrorCode nstatus = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(piece, nstatus);
    std::string out;
    (U_SUCCESS(nstatus) ? composed : piece).toUTF8String(out);
    clusters.push_back(std::move(out));
  }
  return clusters;
}

int levenshteinDistance(const std::string& a, const std::string& b) {
  return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

}  // namespace vornic::StringUtils
