#include "vornic/tts/text/spoken_word_count.h"

#include <unicode/uchar.h>

#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/tts_text_preprocessor.h"
#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/word_positions.h"

namespace vornic::TtsTextPreprocessor {

std::size_t spokenWordCount(std::string_view input) {
  const icu::UnicodeString prepared = text::fromUtf8(preprocessDetailed(input).text);
  std::size_t words = 0;
  text::forEachWord(prepared, [&](int32_t start, int32_t end) {
    // Only a word of digits alone can be spelled out: the rest are one word each.
    if (u_isdigit(prepared.char32At(start))) {
      const auto spelled =
          KokoroChunker::spelledOutTokens(KokoroChunker::normalize(text::toUtf8(prepared, start, end)));
      if (spelled) {
        words += spelled->size();
        return;
      }
    }
    ++words;
  });
  return words;
}

}  // namespace vornic::TtsTextPreprocessor
