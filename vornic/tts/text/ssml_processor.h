#pragma once
// The SSML subset a voice understands: phoneme, sub and say-as, each one flat element
// with attributes and plain-text content. Any other markup stays in the text as written.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornic/tts/text/apostrophes.h"
#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic {

struct SSMLProcessingResult {
  // The text with every recognised element replaced by the words to speak.
  std::string text;
  // One per phoneme element, ascending wordIndex (words of `text`).
  std::vector<TtsPhoneticOverride> phoneticOverrides;

  bool operator==(const SSMLProcessingResult&) const = default;
};

struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  // "ipa" when absent; carried, never interpreted
    std::string ph;
    std::string content;
    bool operator==(const Phoneme&) const = default;
  };
  struct Sub {
    std::string alias;
    std::string content;
    bool operator==(const Sub&) const = default;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
    bool operator==(const SayAs&) const = default;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  // The whole element, from its "<" to the end of its closing tag, as UTF-8 byte
  // offsets [rangeStart, rangeEnd) in the parsed text.
  std::size_t rangeStart = 0;
  std::size_t rangeEnd = 0;
};

namespace SSMLTagParser {
// The recognised elements of the text, ordered by start, last first.
std::vector<SSMLParsedTag> parse(std::string_view text);
}  // namespace SSMLTagParser

namespace SSMLProcessor {
// Replaces each recognised element by its words; never fails.
SSMLProcessingResult process(std::string_view text);
}  // namespace SSMLProcessor

// Characters that count as part of a word when words are counted: ' ’ ʼ ‛ ‵ ′.
inline constexpr const std::array<char32_t, 6>& phoneticApostropheCharacters = text::apostropheScalars;
bool isPhoneticApostrophe(char32_t c);

// True when any scalar of the character (one grapheme cluster, UTF-8) has the Emoji or
// Emoji_Presentation property; digits, "#", "*", «©» and «®» pass too.
bool isEmoji(std::string_view character);

}  // namespace vornic
